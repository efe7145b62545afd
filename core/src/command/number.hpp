// The lenient number reading of paging parameters.
#pragma once

#include "json.hpp"

namespace orvane::command::cmd {

// Absent, null, arrays and objects read as 0; booleans as 1 or 0; numbers
// truncated toward zero (infinities kept, NaN 0); texts, trimmed of Unicode
// white space, as a signed 64-bit integer when they are one (0 when out of
// range), else as a decimal floating-point literal or inf/infinity/nan in
// any case; any other text, and NaN, reads as 0. Never fails.
double to_number(const Json* value);

}  // namespace orvane::command::cmd
