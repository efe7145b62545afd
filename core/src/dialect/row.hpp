// Row restoration: folds the flat result rows of a statement back into
// nested documents by the statement's row shape.
#pragma once

#include "dialect/ir.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::dialect::row {

// The documents of `rows` (a JSON array of row objects; anything else reads
// as no rows): one per distinct top-level "_id", in first-seen order, with
// relation columns gathered into elements. Fails when a column's projection
// meets a value nested past the evaluator's depth bound, and when a value
// would nest a document past what the module takes back (kMaxValueDepth,
// less the two lists a federated merge's results wrap it in): a document
// restored here is one every later step of a read accepts.
Result<Json> restore_rows(const ir::RowShape& shape, const Json& rows);

// Reads the shape first, then restores.
Result<Json> restore_rows_json(const Json& shape, const Json& rows);

}  // namespace orvane::dialect::row
