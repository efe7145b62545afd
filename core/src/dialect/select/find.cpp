// The find statement (one SELECT with a row shape) and the count statement
// (one SELECT COUNT(*)); neither orders nor limits rows.
#include <algorithm>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "dialect/traits.hpp"

namespace orvane::dialect::select {

namespace {

bool is_computed(const schema::Schema& model, std::string_view name) {
  for (const auto& [n, def] : model.computes) {
    if (n == name) return true;
  }
  return false;
}

// "_id" leads unless listed already or excluded with 0 or false.
bool id_excluded(const Json* projection) {
  const Json* id = projection == nullptr ? nullptr : member(*projection, "_id");
  if (id == nullptr) return false;
  return (id->is_boolean() && !id->get<bool>()) || (id->is_number_integer() && id->get<std::int64_t>() == 0);
}

Result<filter::WhereClause> where_of(Backend backend, const schema::Schema& model, const Json& filter,
                                     std::size_t& counter, std::vector<std::string>& warnings) {
  filter::Ctx ctx{"t", col_fn(model), counter, nullptr, &warnings, backend};
  return ctx.root(filter);
}

std::string with_where(std::string text, const filter::WhereClause& where) {
  if (!where.sql.empty()) {
    text += " WHERE ";
    text += where.sql;
  }
  return text;
}

}  // namespace

Result<std::vector<ir::SqlStmt>> translate_find(Backend backend, const LocatedModel& located, const Json& filter,
                                                const Json* projection, std::vector<std::string>& warnings) {
  const schema::Schema& model = located.model;
  std::size_t counter = 0;
  auto where = where_of(backend, model, filter, counter, warnings);
  if (!where) return std::move(where).failure();
  if (auto st = check_projection_supported(model, projection); !st) return std::move(st).failure();

  std::vector<std::string> names = projection_fields(model, projection);
  const bool has_id = std::find(names.begin(), names.end(), "_id") != names.end();
  if (!has_id && !id_excluded(projection)) names.insert(names.begin(), "_id");

  const BackendTraits& traits = backend.traits();
  std::string items;
  ir::RowShape shape;
  for (const std::string& name : names) {
    if (is_computed(model, name)) continue;
    if (!items.empty()) items += ", ";
    ColumnRef ref = field_column_ref(model, name);
    if (auto* path = std::get_if<ColumnRef::JsonPath>(&ref.ref)) {
      auto col = checked_pcol(backend, path->column);
      if (!col) return std::move(col).failure();
      // The extraction validates the segments and refuses the bad ones.
      if (auto scalar = backend.json_extract_scalar("", path->path); !scalar) return std::move(scalar).failure();
      std::string alias = name;
      std::replace(alias.begin(), alias.end(), '.', '_');
      auto quoted = checked_ident(backend, alias);
      if (!quoted) return std::move(quoted).failure();
      // The JSON text of the value, so a sub-path keeps its JSON type.
      traits.json_text_at(items, "t." + col.value(), path->path);
      items += " AS ";
      items += quoted.value();
      std::vector<std::string> segs;
      segs.push_back(path->column);
      segs.insert(segs.end(), path->path.begin(), path->path.end());
      ir::RowCol rc = ir::RowCol::computed(std::move(alias), std::move(segs));
      rc.json = true;
      shape.columns.push_back(std::move(rc));
      continue;
    }
    auto col = checked_pcol(backend, name);
    if (!col) return std::move(col).failure();
    items += "t.";
    items += col.value();
    ir::RowCol rc = ir::RowCol::computed(physical_of(name), {name});
    if (std::holds_alternative<ColumnRef::Json>(ref.ref)) {
      rc.json = true;
    } else {
      rc.bool_ = field_is_bool(model, name);
    }
    shape.columns.push_back(std::move(rc));
  }
  if (!items.empty()) items += ", ";
  items += "t." + backend.quote_ident("__present") + " AS __present";
  shape.present = "__present";

  auto table = checked_table(backend, located.database, located.schema, model.collection);
  if (!table) return std::move(table).failure();
  ir::SqlStmt stmt;
  stmt.text = with_where("SELECT " + items + " FROM " + table.value() + " t", where.value());
  stmt.params = std::move(where->params);
  stmt.rowShape = std::move(shape);
  std::vector<ir::SqlStmt> out;
  out.push_back(std::move(stmt));
  return out;
}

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
