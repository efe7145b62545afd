// The document an upsert inserts before its update runs: the equalities of
// its filter, as a document store seeds it. Every executor starts an
// upserted row from this one document.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::upsert_seed {

// One equality of a filter: its key as written (a dotted path) and the value.
using Equality = std::pair<std::string_view, const Json*>;

// Every equality of `filter`, an object, in the order they are met, the
// members of "$and" in place: a plain value, an Extended JSON wrapper, a
// sub-document without operators, the "$eq" of an operator object. Range
// and set operators, "$or" and the other groups add nothing.
Result<std::vector<Equality>> equalities(const Json& filter);

// The equalities written at their dotted paths as nested objects (the empty
// key names a member). Two on the same path, or on a path and one below it,
// are refused: which of them the document holds would be a guess. The
// caller bounds the paths' length first.
Result<Json> document(const std::vector<Equality>& equalities);

}  // namespace orvane::upsert_seed
