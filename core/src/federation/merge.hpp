// Joining the per-unit results of a federated plan into nested root documents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::federation::merge {

// Row limit of a unit when the plan names none (or names something that is
// not a non-negative integer).
inline constexpr std::uint64_t kDefaultMaxRowsPerSource = 100000;

// Checks `results` (one row array per unit of `plan["sources"]`, same order)
// against the plan, then hangs every edge's child rows under the parents that
// the edge's path reaches from the root documents, matched as the relation's
// lookup matches them (join fields read as field references read them, each
// element of an array local field, numbers by value) and also across the
// forms sources store keys in (an {"$oid"} and its text, a number and its
// text). Last it removes the join keys that the edges name for removal.
// Returns the root documents.
// `results` is taken by value: the root rows are moved out of it, never out of
// a caller's copy.
Result<Json> merge_federated(const Json& plan, Json::array_t results);

// Appends to `out` every value reached from `values` along `path`: a member
// that is an array continues with its elements. Values that are not objects,
// or lack the next key, contribute nothing. Walks level by level, so a long
// path costs no stack.
void collect_at_path(std::span<Json> values, std::span<const std::string> path, std::vector<Json*>& out);

}  // namespace orvane::federation::merge
