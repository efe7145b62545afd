// Canonical words of a name and the snake, camel and Pascal styles.
#include "naming/canonical.hpp"

namespace orvane::naming::canonical {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Walking bytes instead of decoded characters gives the same words: every
// byte of a multi-byte UTF-8 character is >= 0x80, so each one is a separator
// like the character it belongs to (closing an already empty word is a no-op),
// and the look-ahead of the capital rule only asks whether the next character
// is an ASCII small letter, which is a one-byte character.
std::vector<std::string> canonical(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  auto close = [&] {
    if (current.empty()) return;
    for (char& c : current) c = to_lower(c);
    words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_lower(c) || is_digit(c)) {
      current.push_back(c);
    } else if (is_upper(c)) {
      if (!current.empty()) {
        char last = current.back();
        // A capital run is one word up to its last capital before a small
        // letter: XMLParser splits as XML, Parser.
        bool next_lower = i + 1 < text.size() && is_lower(text[i + 1]);
        if (is_lower(last) || is_digit(last) || (is_upper(last) && next_lower)) close();
      }
      current.push_back(c);
    } else {
      close();
    }
  }
  close();
  return words;
}

std::string cap(std::string_view text) {
  std::string out(text);
  if (!out.empty() && is_lower(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string to_snake(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back('_');
    out += words[i];
  }
  return out;
}

std::string to_camel(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += i == 0 ? words[i] : cap(words[i]);
  return out;
}

std::string to_pascal(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += cap(w);
  return out;
}

namespace {

bool kept_as_written(std::string_view name) { return name == "_id" || (name.size() >= 2 && name.starts_with("__")); }

// The characters of to_snake(canonical(text)) handed to `emit` one by one,
// with no word list built: physical names are asked for on every column of
// every statement. Follows canonical() step by step: a word starts at its
// first letter or digit, "_" goes between words, a capital run splits as
// canonical() splits it. Stops early when `emit` returns false.
template <class Emit>
bool snake_chars(std::string_view text, Emit&& emit) {
  bool in_word = false;  // a word is open
  bool any = false;      // some word was opened
  char last = 0;         // the open word's last character as written
  auto put = [&](char c) {
    if (!in_word) {
      if (any && !emit('_')) return false;
      in_word = any = true;
    }
    last = c;
    return emit(to_lower(c));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_lower(c) || is_digit(c)) {
      if (!put(c)) return false;
    } else if (is_upper(c)) {
      if (in_word) {
        const bool next_lower = i + 1 < text.size() && is_lower(text[i + 1]);
        if (is_lower(last) || is_digit(last) || (is_upper(last) && next_lower)) in_word = false;
      }
      if (!put(c)) return false;
    } else {
      in_word = false;
    }
  }
  return true;
}

}  // namespace

std::string physical_name(std::string_view name) {
  if (kept_as_written(name)) return std::string(name);
  // Small letters and digits alone make one word, written as it stands.
  bool plain = true;
  for (char c : name) plain = plain && (is_lower(c) || is_digit(c));
  if (plain) return std::string(name);
  std::string out;
  out.reserve(name.size() + 4);
  snake_chars(name, [&](char c) {
    out.push_back(c);
    return true;
  });
  return out;
}

bool lower_physical_is(std::string_view name, std::string_view lowered) {
  if (kept_as_written(name)) {
    if (name.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (to_lower(name[i]) != lowered[i]) return false;
    }
    return true;
  }
  std::size_t at = 0;
  const bool same = snake_chars(name, [&](char c) { return at < lowered.size() && lowered[at++] == c; });
  return same && at == lowered.size();
}

namespace {

bool begins_lower(std::string_view name, std::string_view lowered) {
  if (name.size() < lowered.size()) return false;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (to_lower(name[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace

bool names_planner_key(std::string_view name) {
  return begins_lower(name, kPredicateLookupPrefix) || begins_lower(name, kRowNumberPrefix);
}

}  // namespace orvane::naming::canonical
