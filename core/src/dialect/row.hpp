// Row restoration: folds the flat result rows of a statement back into
// nested documents by the statement's row shape.
#pragma once

#include "dialect/ir.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::dialect::row {

// The documents of `rows` (a JSON array of row objects; anything else reads
// as no rows): one per distinct top-level "_id", in first-seen order, with
// relation columns gathered into elements. Fails only when a column's
// projection meets a value nested past the evaluator's depth bound.
Result<Json> restore_rows(const ir::RowShape& shape, const Json& rows);

// Reads the shape first, then restores.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

}  // namespace orvane::dialect::row
