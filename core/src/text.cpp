// Message formatting, compact JSON text, UTF-8 and lower-casing.
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include "text_lower_table.hpp"

namespace orvane {

std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::size_t size = tmpl.size();
  for (std::string_view a : args) size += a.size();
  std::string out;
  out.reserve(size);
  // Copy the text between holes in runs: SQL texts are built through here
  // on every translation.
  auto arg = args.begin();
  std::size_t from = 0;
  while (arg != args.end()) {
    const std::size_t hole = tmpl.find("{}", from);
    if (hole == std::string_view::npos) break;
    out.append(tmpl.substr(from, hole - from)).append(*arg++);
    from = hole + 2;
  }
  out.append(tmpl.substr(from));
  return out;
}

std::string compact(const Json& value) {
  // The library's writer recurses once per level, a frame of about a
  // kilobyte in a sanitized build: a value written from deep inside a walk
  // (a condition's operand, a stored JSON field, a message) would overflow a
  // small thread stack before any depth check could stop it. Containers are
  // walked here with a stack on the heap; the library writes the scalars
  // and the keys, so the text is the one it writes.
  using Writer = nlohmann::detail::serializer<Json>;
  std::string out;
  Writer writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace);
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  Json key = std::string();  // each key in turn, written as a string value
  auto write = [&](const Json& v) {
    if (!v.is_structured()) {
      writer.dump(v, false, false, 0);
    } else if (v.empty()) {
      out.append(v.is_object() ? "{}" : "[]");
    } else {
      out.push_back(v.is_object() ? '{' : '[');
      open.push_back({&v, v.cbegin()});
    }
  };
  write(value);
  while (!open.empty()) {
    Open& top = open.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      out.push_back(object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out.push_back(',');
    if (object) {
      key.get_ref<std::string&>() = top.next.key();
      writer.dump(key, false, false, 0);
      out.push_back(':');
    }
    const Json& member = *top.next++;
    write(member);  // may grow `open`: `top` is not used past here
  }
  return out;
}

std::string debug_str(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string debug_opt(const std::string* value) {
  if (value == nullptr) return "None";
  return "Some(" + debug_str(*value) + ")";
}

CodePoint decode_utf8(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1, true};
  const CodePoint bad{0xFFFD, 1, false};
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
  }
  if (len == 0 || at + len > text.size()) return bad;
  char32_t cp = b0 & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    if (!(cp.valid && is_unicode_space(cp.value))) {
      if (!seen) begin = i;
      seen = true;
      end = i + cp.length;
    }
    i += cp.length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The simple lower case of one code point; the character itself when it has
// none. Greek capital sigma always gives σ: the final form ς depends on the
// letters around it, which a per-character mapping does not look at.
char32_t lower_char(char32_t c) {
  using lower_table::kRuns;
  // The last run that starts at or before c.
  const auto* run = std::upper_bound(std::begin(kRuns), std::end(kRuns), c,
                                     [](char32_t cp, const lower_table::Run& r) { return cp < r.first; });
  if (run == std::begin(kRuns)) return c;
  --run;
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const CodePoint cp = decode_utf8(text, i);
    i += cp.length;
    if (!cp.valid) {  // a stray byte is kept as it stands
      out.push_back(text[i - 1]);
      continue;
    }
    const auto* expansion = std::find_if(std::begin(lower_table::kExpansions), std::end(lower_table::kExpansions),
                                         [&](const auto& e) { return e.code_point == cp.value; });
    if (expansion != std::end(lower_table::kExpansions)) {
      out += expansion->lower;
    } else {
      append_utf8(out, lower_char(cp.value));
    }
  }
  return out;
}


std::size_t edits_within(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  // Rows of the distance table: two back, one back, this one.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    std::size_t least = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
      least = std::min(least, row[j]);
    }
    if (least > limit) return limit + 1;  // every later row is at least this far
    std::swap(before, prev);
    std::swap(prev, row);
  }
  return std::min(prev[b.size()], limit + 1);
}

}  // namespace orvane
