// Extended JSON wrappers, identifier keys and value key texts.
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

// The text by which two values are the same key: numbers (JSON numbers and
// the $numberLong and $numberDecimal wrappers) by their exact value, so 1,
// 1.0 and {"$numberLong": "1"} share one and 2^53 + 1 keeps its own; every
// other value by its type and content, object keys written as JSON strings.
// Written without recursion, so any depth is safe.
std::string value_text(const Json& value);

// Refuses an update document two of whose paths, under $set, $inc, $unset
// and $setOnInsert, touch the same place: equal paths, or one inside the other
// ("a" and "a.b"). The store refuses such an update; applied one operator
// after another it would give each executor its own answer.
Status check_update_paths(const Json& update);

}  // namespace orvane::bson
