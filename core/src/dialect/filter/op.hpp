// Conditions on one field: on a scalar column, on a value inside a JSON
// column, and on a whole JSON column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialect/filter.hpp"

namespace orvane::dialect::filter::op {

// The field a condition reads.
struct Target {
  std::string column;  // SQL text of the column; for a JSON path its scalar text, used in messages
  // For a path inside a JSON column: the aliased column and the validated
  // segments below it; values there are read by the operand's JSON type.
  std::string json_column;
  const std::vector<std::string>* path = nullptr;
  std::string_view key;  // the filter key as written (presence test)
  int kind = -1;         // a plain column's declared JsonKind, -1 when unknown
};

// The placeholder of one more parameter; floating-point numbers in a
// float context where the dialect needs one.
std::string param_expr(Ctx& ctx, WhereClause& into, Json value);

// The presence test of the key (its name listed in the row's __present).
std::string presence_test(Ctx& ctx, WhereClause& into, std::string_view key);

// Refuses a text holding NUL compared with a value inside a JSON column
// where the dialect's JSON functions cut texts at their first NUL.
Status check_json_text(const Ctx& ctx, const Target& t, const Json& operand);

// A field key's value on a scalar column or a JSON path.
Result<WhereClause> cond_clause(Ctx& ctx, const Json& value, const Target& target);

// A field key's value on a whole JSON column (array or object field).
Result<WhereClause> json_cond(Ctx& ctx, const Json& value, const Target& target, bool is_array);

}  // namespace orvane::dialect::filter::op
