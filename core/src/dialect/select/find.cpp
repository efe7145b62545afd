// The find statement (one SELECT with a row shape) and the count statement
// (one SELECT COUNT(*)); neither orders nor limits rows, but for a findOne
// with a sort.
#include <utility>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "dialect/traits.hpp"

namespace orvane::dialect::select {

namespace {

// The filter is compiled against alias "t" using the model's column mapping. The counter is passed
// by reference, so the caller's count carries over into later parts of the same statement.
Result<filter::WhereClause> where_of(Backend backend, const schema::Schema& model, const Json& filter,
                                     std::size_t& counter, std::vector<std::string>& warnings) {
  filter::Ctx ctx{"t", col_fn(model), counter, nullptr, &warnings, backend, model};
  return ctx.root(filter);
}

// A WHERE keyword is added only when the filter produced SQL, so an empty filter selects every
// row.
std::string with_where(std::string text, const filter::WhereClause& where) {
  if (!where.sql.empty()) {
    text += " WHERE ";
    text += where.sql;
  }
  return text;
}

}  // namespace

// The select list and the row shape are built in step, one column per item in the same order.
// "_id" comes first when the projection keeps it, then each projected field's physical column, and
// "__present" last.
Result<std::vector<ir::SqlStmt>> translate_find(Backend backend, const LocatedModel& located, const Json& filter,
                                                const Json* projection, std::vector<std::string>& warnings,
                                                const Json* sort) {
  const schema::Schema& model = located.model;
  std::size_t counter = 0;
  auto where = where_of(backend, model, filter, counter, warnings);
  if (!where) return std::move(where).failure();
  auto projected = read_projection(model, projection, false);
  if (!projected) return std::move(projected).failure();

  std::string items;
  ir::RowShape shape;
  if (projected->id) {
    items += "t." + backend.quote_ident("_id");
    shape.columns.push_back(ir::RowCol::computed("_id", {"_id"}));
  }
  for (const OutputField& field : projected->fields) {
    auto col = checked_pcol(backend, model, field.name);
    if (!col) return std::move(col).failure();
    if (!items.empty()) items += ", ";
    items += "t." + col.value();
    shape.columns.push_back(field_row_col(model, field, physical_of(model, field.name), {field.name}));
  }
  // "__present" is always selected and named as the shape's present column, so the list is never
  // empty even when the projection keeps nothing.
  if (!items.empty()) items += ", ";
  items += "t." + backend.quote_ident("__present") + " AS __present";
  shape.present = "__present";

  auto table = checked_table(backend, located.database, located.schema, model.collection);
  if (!table) return std::move(table).failure();
  ir::SqlStmt stmt;
  stmt.text = with_where("SELECT " + items + " FROM " + table.value() + " t", where.value());
  stmt.params = std::move(where->params);
  // A JSON null sort counts as no sort. Otherwise the rows are ordered and cut to one, which picks
  // the findOne's document.
  if (sort != nullptr && !sort->is_null()) {
    auto order = one_row_order(backend, model, *sort);
    if (!order) return std::move(order).failure();
    stmt.text += " ORDER BY " + order.value() + " LIMIT 1";
  }
  stmt.rowShape = std::move(shape);
  std::vector<ir::SqlStmt> out;
  out.push_back(std::move(stmt));
  return out;
}

// This gives one statement whose single row carries the matching count under kCountAlias, filtered
// by the same WHERE as a find.
Result<std::vector<ir::SqlStmt>> translate_count(Backend backend, const LocatedModel& located, const Json& filter,
                                                 std::vector<std::string>& warnings) {
  const schema::Schema& model = located.model;
  std::size_t counter = 0;
  auto where = where_of(backend, model, filter, counter, warnings);
  if (!where) return std::move(where).failure();
  auto table = checked_table(backend, located.database, located.schema, model.collection);
  if (!table) return std::move(table).failure();
  ir::SqlStmt stmt;
  stmt.text = with_where(
      "SELECT COUNT(*) AS " + backend.quote_ident(kCountAlias) + " FROM " + table.value() + " t", where.value());
  stmt.params = std::move(where->params);
  stmt.rowShape = ir::RowShape{};
  std::vector<ir::SqlStmt> out;
  out.push_back(std::move(stmt));
  return out;
}

}  // namespace orvane::dialect::select
