// Text helpers: message formatting, the compact JSON text that messages and
// keys show, UTF-8 decoding, and a hash for text-keyed containers.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace orvane {

// The text an optional holds, or nullptr: views a configuration's optional
// names without copying them.
inline const std::string* opt_ptr(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

// Hash of a text key that lets string_view lookups skip building a string.
// Not noexcept, on purpose: libstdc++ keeps each key's hash in its node only
// for a hasher that may throw. Without it, a lookup that walks a bucket
// hashes the text of every key it passes to find where the bucket ends, and
// in the catalogue of a large registry each of those keys is a cache miss.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Fills each "{}" of the template with the next argument, in order. Other
// braces are copied as they stand, so message texts keep their literal
// JSON examples ({"internal": true}) and placeholder syntax ({{now}}).
std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Compact JSON text: no blanks, object keys in ascending byte order. Invalid
// UTF-8 inside strings is replaced rather than refused, so it never fails;
// it does not recurse, so any depth is written on any stack.
std::string compact(const Json& value);

// Debug form of a text in messages: "value" in double quotes, with quote,
// backslash and control characters escaped.
std::string debug_str(std::string_view value);
// Debug form of an optional text in conflict and lookup messages: None, or
// Some("value") escaped as debug_str does.
std::string debug_opt(const std::string* value);

// One character of UTF-8 text: its code point and length in bytes. A
// malformed or overlong sequence reads as one byte with `valid` false.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};
CodePoint decode_utf8(std::string_view text, std::size_t at);
void append_utf8(std::string& out, char32_t cp);
// ASCII case folding: names of dialects and types are matched without regard
// to ASCII case, and nothing beyond ASCII folds onto their letters.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
// Unicode White_Space: the ASCII blanks and the separators beyond ASCII.
// The edits (a byte added, dropped, changed, or two neighbours swapped)
// that turn `a` into `b`, or `limit` + 1 when more are needed.
std::size_t edits_within(std::string_view a, std::string_view b, std::size_t limit);

bool is_unicode_space(char32_t c);
// The text without the Unicode white space at either end; bytes that are not
// valid UTF-8 count as text, never as white space.
std::string_view trim_unicode_space(std::string_view text);
// Lower case of a whole text by the Unicode case mappings, character by
// character (so Σ always gives σ); bytes that are not valid UTF-8 are kept as
// they stand. Names of naming targets and of data-source kinds are matched,
// and shown in refusals, in this form.
std::string lower_unicode(std::string_view text);

}  // namespace orvane
