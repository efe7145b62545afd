// How GoogleTest prints a JSON value in a failure message.
#pragma once

#include <ostream>

#include "json.hpp"

// Without this GoogleTest prints a JSON value as a container and recurses on
// scalars, which iterate over themselves.
namespace nlohmann {
inline void PrintTo(const ::orvane::Json& value, std::ostream* os) { *os << value.dump(); }
}  // namespace nlohmann
