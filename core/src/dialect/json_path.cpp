// JSON path segments and the two path notations built from them.
#include "dialect/json_path.hpp"

#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the segment can stand unquoted after "$.": a key that starts with a
// digit or holds "-" or a non-ASCII character is refused unquoted by some
// engines' path parsers.
bool plain_identifier(std::string_view seg) {
  if (seg.empty() || ascii_digit(seg.front())) return false;
  for (char c : seg) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

Status validate_json_path_seg(std::string_view segment) {
  if (segment.empty()) return fail("ERR_GQL_PARSE:JSON 点号路径段为空（非法路径段）");
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i];
    if (ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-') {
      ++i;
      continue;
    }
    const CodePoint cp = decode_utf8(segment, i);
    if (!cp.valid || cp.value < 0x4E00 || cp.value > 0x9FFF) {
      return fail(fmt("ERR_GQL_PARSE:JSON 点号路径段 \"{}\" 含非法字符（仅允许字母/数字/下划线/连字符/中文）", {segment}));
    }
    i += cp.length;
  }
  return ok_status();
}

Status validate_json_path(Backend backend, std::string_view key, const std::vector<std::string>& segments) {
  const BackendTraits& traits = backend.traits();
  for (const std::string& segment : segments) {
    if (auto st = validate_json_path_seg(segment); !st) return st;
    if (!traits.json_path_reads_dash_key && segment.front() == '-') {
      return fail(fmt("{} 的 JSON 路径读不到以 \"-\" 开头的键（引号内也读不到）：字段 \"{}\" 的路径段 \"{}\"，拒绝翻译",
                      {traits.name, key, segment}));
    }
  }
  return ok_status();
}

void append_json_path_dollar(std::string& out, const std::vector<std::string>& segments) {
  out.push_back('$');
  for (const auto& seg : segments) {
    out.push_back('.');
    // Valid segments hold no quote or backslash, so quoting needs no escapes.
    if (plain_identifier(seg)) {
      out += seg;
    } else {
      out.push_back('"');
      out += seg;
      out.push_back('"');
    }
  }
}

Result<std::string> json_path_dollar(const std::vector<std::string>& segments) {
  for (const auto& seg : segments) {
    if (auto st = validate_json_path_seg(seg); !st) return std::move(st).failure();
  }
  std::string out;
  append_json_path_dollar(out, segments);
  return out;
}

std::string pg_array_literal_seg(std::string_view segment) {
  bool bare = !segment.empty();
  for (char c : segment) {
    if (c == ' ' || c == '"' || c == ',' || c == '\\' || c == '{' || c == '}') {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(segment);
  std::string out = "\"";
  for (char c : segment) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane::dialect
