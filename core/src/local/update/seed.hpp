// The document an upsert starts from: the equalities of its filter.
#pragma once

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"

namespace orvane::local::update {

// Every equality of `filter` (a plain value, an Extended JSON wrapper, a
// sub-document without operators, the $eq of an operator object), also
// inside $and, written at its dotted path as nested objects, so that the
// inserted document matches the filter that missed. Range and set operators
// add nothing. Two equalities on the same path, or on a path and one below
// it, are refused.
Result<Json> upsert_seed(const Json& filter, Scope& scope);

// Whether an upsert of `filter` and `update` gives a document it inserts an
// `_id`: an equality of the filter, or "$set"/"$setOnInsert" of the update,
// at `_id` or a path below it. The evaluator makes no identifiers.
Result<bool> upsert_names_id(const Json& filter, const Json& update);

}  // namespace orvane::local::update
