// What a condition holds on every row whatever the row holds: judged by
// meaning, so that "every row" is recognised in any spelling.
#pragma once

#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::condition_truth {

// What a condition, or an aggregation expression, comes to on any row.
enum class Truth {
  Always,             // holds on every row
  Never,              // holds on none
  Depends,            // depends on what a row holds, or is not understood here
  AlwaysForSomeFill,  // holds on every row for some values of its placeholders
};

// Which texts of a condition are placeholders, values a host fills in later
// with any scalar, null included (a trigger's condition); null where every
// text is data (a caller's condition).
using IsPlaceholder = bool (*)(std::string_view text);

// Logical groups and "$expr" are followed this many levels deep at most; a
// condition nested deeper is refused rather than judged.
inline constexpr int kMaxTruthDepth = 256;

// Folds a condition by one rule, the rule every write planner and trigger
// registration refuse "every row" by:
// - "$and" holds on every row when all its parts do, "$or" when one part
//   does, "$nor" when every part holds on none (an empty "$and" or "$nor"
//   holds on every row, an empty "$or" on none); "$comment", an empty
//   "$jsonSchema" and "$alwaysTrue" test nothing, "$alwaysFalse" holds on
//   none;
// - "$expr" of a constant: a value that is no "$path" or "$$variable" text
//   (an object literal or an array is true whatever it holds), "$and",
//   "$or" and "$not" folded part by part, and any other expression that
//   reads nothing of the row, evaluated by the local evaluator; true as
//   the local evaluator reads truth. "$$ROOT" and "$$CURRENT" alone are the
//   row, an object, true on every row; "$eq", "$gte" and "$lte" of one row
//   reference with itself ("$x" and "$x") hold on every row, "$ne", "$gt"
//   and "$lt" on none;
// - any field with "$nin": [] holds on every row, with "$in": [] on none;
// - "_id", present on every row and never null: "$exists" true, "$ne":
//   null and "$nin" of nulls only hold on every row; a null, "$eq": null,
//   "$exists" false and "$in" of nulls only on none;
// - "$not" of a field's operators holds where they do not.
// Anything else (a field compared with a value, an operator not listed, an
// expression that reads the row) depends on the row. With `placeholder`
// given, a placeholder may be null ({"_id": {"$ne": "{{root.a}}"}} holds on
// every row when a is null) and an expression that reads nothing of the row
// but holds a placeholder is true or false on every row: a condition that
// holds on every row for some filling comes to AlwaysForSomeFill. Fails past kMaxTruthDepth, and for
// an expression that reads nothing of the row but that the local evaluator
// cannot evaluate, which a document store may still take as true on every
// row.
Result<Truth> condition_truth(const Json& condition, IsPlaceholder placeholder = nullptr);

}  // namespace orvane::condition_truth
