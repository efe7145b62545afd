// Extended JSON wrappers and identifier keys.
#pragma once

#include <string>

#include "error.hpp"
#include "json.hpp"

namespace orvane::bson {

// An object with exactly one key among $oid, $date, $binary, $numberLong and
// $numberDecimal; the member's value is not examined.
bool is_extended(const Json& value);

// A text that two equal identifiers share, whether held as a plain string or
// wrapped as {"$oid": ...}.
std::string id_key(const Json& value);

// Refuses an update document two of whose paths, under $set, $inc, $unset
// and $setOnInsert, touch the same place: equal paths, or one inside the other
// ("a" and "a.b"). The store refuses such an update; applied one operator
// after another it would give each executor its own answer.
Status check_update_paths(const Json& update);

}  // namespace orvane::bson
