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

}  // namespace orvane::local::update
