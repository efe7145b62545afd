// Read statements: the helpers the SELECT translators share, the find and
// count statements, and the read dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/ir.hpp"
#include "dialect/locate.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::select {

// The read side's column resolver: every key maps through field_column_ref.
filter::ColumnResolver col_fn(const schema::Schema& model);

// A declared field a projection outputs, with the parts of its JSON value
// that it keeps or drops (dotted paths below the value).
struct OutputField {
  std::string name;
  std::vector<std::string> keep;  // empty: the whole value
  std::vector<std::string> drop;
};

// What a projection asks of a model's documents, read as the local evaluator
// reads it: booleans and the numbers 0 and 1 only, inclusion or exclusion
// (besides "_id"), dotted paths below JSON fields.
struct Projection {
  bool id = true;                   // "_id" is output
  std::vector<OutputField> fields;  // declared fields other than "_id", in the field map's order
  bool inclusion = false;
  // Relations and computed fields the projection names: kept when it
  // includes, left out when it excludes.
  std::set<std::string, std::less<>> names;

  // Whether a relation's or computed field's value stays in the documents.
  bool keeps(std::string_view name) const;

  // How much of the value at `path` (a field of `model`, a path below one,
  // a relation or a computed field) the documents still hold after the
  // projection.
  enum class Reach : unsigned char { Whole, Part, None };
  Reach reach(const schema::Schema& model, std::string_view path) const;
};

// The columns a condition may read after `projection` (nullptr: before any):
// a value it left out, or kept only in part, is in no column the documents
// still show, so the condition is refused rather than read from the table.
filter::ColumnResolver readable_columns(const schema::Schema& model, const Projection* projection);

// Absent or null: every declared field. Refuses what the local evaluator
// refuses, and names SQL cannot serve as a document store would: an
// undeclared one, one that reaches a declared field's column under another
// spelling, the presence column. `stage`: a $project stage, whose other
// members compute values.
Result<Projection> read_projection(const schema::Schema& model, const Json* projection, bool stage);

// The row column of a projected field's value under `alias` at `path`.
ir::RowCol field_row_col(const schema::Schema& model, const OutputField& field, std::string alias,
                         std::vector<std::string> path);

// The LIMIT/OFFSET tail and its parameters (limit first); `counter` holds
// the placeholders written before it.
struct LimitOffset {
  std::string sql;
  Json::array_t params;
};
LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter);

// The aggregate "$sum", "$avg", "$min" or "$max" of `column`, the column of
// `model`'s field `field`: a sum without numbers is 0, a mean a double, as
// the documents' are. Refused: a field the model does not declare (no
// column holds it), and a sum or mean of a field declared as text or
// boolean, whose values the documents skip (a sum of 0, no mean) where the
// engines cast them ("42" sums to 42, true to 1) or fail. The extremes of
// booleans are the backend's boolean aggregates. The result names the
// aggregate's SQL with the kind of its values and how it holds numbers: a
// sum of whole numbers is a whole number, a mean a double, an extreme the
// field's own.
Result<ColumnRef::Plain> value_aggregate(Backend backend, const schema::Schema& model, std::string_view op,
                                         std::string_view field, const std::string& column);

// Refuses a name `model` declares no field for (its head, for a path), "_id"
// aside: no column holds it, and the engines fail where the documents read
// null. `what` says where the name stands.
Status check_declared(const schema::Schema& model, std::string_view name, std::string_view what);

// The field counted by {"$cond": [{"$eq": [{"$ifNull": ["$f", …]}, null]}, 0, 1]}.
std::optional<std::string> count_field_pattern(const Json& expression);

// The ORDER BY item (direction included) of a sort key on the model's own
// row under the alias "t": a plain column, or a path inside a JSON field.
// Empty when the key reaches neither (a relation, a whole JSON field, a
// path below a plain field); a spelling of a field is refused.
Result<std::string> root_order_item(Backend backend, const schema::Schema& model, std::string_view key,
                                    bool descending);

// The ORDER BY list of a statement that picks one row (a sorted findOne, a
// findOneAndUpdate): each key of `sort` (the object form in the byte order
// of its keys, or the array form), then t."_id" unless the sort names it;
// t."_id" alone for a null sort. A key that orders by no column of the row
// is refused, since the statement would pick another row than the local
// evaluator.
Result<std::string> one_row_order(Backend backend, const schema::Schema& model, const Json& sort);

// One SELECT of the model's rows with a row shape (find and findOne). With a
// `sort` (findOne only) the rows are ordered by one_row_order and only the
// first is read.
Result<std::vector<ir::SqlStmt>> translate_find(Backend backend, const LocatedModel& located, const Json& filter,
                                                const Json* projection, std::vector<std::string>& warnings,
                                                const Json* sort = nullptr);
// The one column of the count statement, named alike on every engine (each
// would name a bare COUNT(*) its own way).
inline constexpr std::string_view kCountAlias = "count";
// One SELECT COUNT(*) of the rows the filter keeps, under kCountAlias.
Result<std::vector<ir::SqlStmt>> translate_count(Backend backend, const LocatedModel& located, const Json& filter,
                                                 std::vector<std::string>& warnings);

// The read dispatcher: locates the command's model and hands the command to
// the translator of its kind.
Result<std::vector<ir::SqlStmt>> translate_select(Backend backend, const Json& command,
                                                  const schema::registry::Registry& registry,
                                                  std::vector<std::string>& warnings,
                                                  std::vector<ir::UnsupportedEntry>& unsupported);

}  // namespace orvane::dialect::select
