// Identifier lengths against an engine's limit.
#include "naming/ident_limit.hpp"

#include "text.hpp"

namespace orvane::naming {

namespace {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) ++n;
  return n;
}

}  // namespace

bool ident_fits(IdentLimit limit, std::string_view ident) {
  if (limit.max == 0) return true;
  // A name within the limit in bytes is within it in characters too.
  if (ident.size() <= limit.max) return true;
  return limit.in_chars && char_count(ident) <= limit.max;
}

std::string describe(IdentLimit limit) {
  return std::to_string(limit.max) + (limit.in_chars ? " 个字符" : " 字节");
}

}  // namespace orvane::naming
