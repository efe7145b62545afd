// Extended JSON wrappers and identifier keys.
#pragma once

#include <string>

#include "json.hpp"

namespace orvane::bson {

// An object with exactly one key among $oid, $date, $binary, $numberLong and
// $numberDecimal; the member's value is not examined.
bool is_extended(const Json& value);

// A text that two equal identifiers share, whether held as a plain string or
// wrapped as {"$oid": ...}.
std::string id_key(const Json& value);

}  // namespace orvane::bson
