// Prints JSON values as compact text in GoogleTest messages. Without it a
// failing comparison prints a value as a container and recurses on scalars,
// which iterate over themselves.
#pragma once

#include <ostream>

#include "json.hpp"

namespace nlohmann {
inline void PrintTo(const ::orvane::Json& value, std::ostream* os) { *os << value.dump(); }
}  // namespace nlohmann
