// What a condition holds on every row whatever the row holds: judged by
// meaning, so that "every row" is recognised in any spelling.
#pragma once

#include "error.hpp"
#include "json.hpp"

namespace orvane::condition_truth {

// What a condition, or an aggregation expression, comes to on any row.
enum class Truth {
  Always,   // holds on every row
  Never,    // holds on none
  Depends,  // depends on what a row holds, or is not understood here
};

// Logical groups and "$expr" are followed this many levels deep at most; a
// condition nested deeper is refused rather than judged.
inline constexpr int kMaxTruthDepth = 256;

// Folds a condition: "$and", "$or" and "$nor" of their parts (an empty
// "$and" or "$nor" holds on every row, an empty "$or" on none), "$expr" of
// an expression that is a constant ("$literal", a value that is no field
// path, "$and", "$or" and "$not" of such), "$comment" and an empty
// "$jsonSchema", which test nothing. A condition that names a field, or an
// operator not listed here, depends on the row. Fails only past
// kMaxTruthDepth.
Result<Truth> condition_truth(const Json& condition);

}  // namespace orvane::condition_truth
