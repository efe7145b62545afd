// How long an identifier an engine keeps whole, and the test of a name
// against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::naming {

// Longer identifiers are cut by the engine without an error, into a name
// that may be another table's or column's.
struct IdentLimit {
  std::size_t max = 0;    // 0: no limit
  bool in_chars = false;  // counted in characters rather than bytes
};

// Whether the engine keeps `ident` whole.
bool ident_fits(IdentLimit limit, std::string_view ident);
// "63 字节" or "64 个字符".
std::string describe(IdentLimit limit);

}  // namespace orvane::naming
