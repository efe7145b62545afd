// What every write statement shares: the binder, the stored form of a value,
// the table name, the column resolver and the WHERE suffix; and the delete
// statement, which needs nothing more.
#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "text.hpp"

namespace orvane::dialect::write {

std::string Binder::bind(Json value) {
  params.push_back(std::move(value));
  std::string out;
  backend.placeholder(out, params.size());
  return out;
}

Json bind_value(const schema::Schema& model, std::string_view field, const Json& value) {
  if (!value.is_null()) {
    auto it = model.fields.find(field);
    if (it != model.fields.end() && (it->second.type == "array" || it->second.type == "object")) {
      return Json(filter::json_text(value));
    }
  }
  return value;
}

Result<std::string> tname(Backend backend, const LocatedModel& model) {
  return checked_table(backend, model.database, model.schema, model.model.collection);
}

filter::ColumnResolver col_map(const schema::Schema& model) {
  return [&model](std::string_view key) -> std::optional<ColumnRef> { return field_column_ref(model, key); };
}

Result<std::string> where_of(Binder& binder, const schema::Schema& model, const Json& filter, std::string_view alias) {
  std::size_t counter = binder.params.size();
  filter::Ctx ctx{std::string(alias), col_map(model), counter, nullptr, nullptr, binder.backend, model};
  auto where = ctx.root(filter);
  if (!where) return std::move(where).failure();
  if (where->sql.empty()) return std::string();
  for (Json& p : where->params) binder.params.push_back(std::move(p));
  return " WHERE " + where->sql;
}

Result<std::string> quote_join(Backend backend, const schema::Schema& model, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    auto col = checked_pcol(backend, model, name);
    if (!col) return std::move(col).failure();
    if (!out.empty()) out += ", ";
    out += col.value();
  }
  return out;
}

Result<std::vector<ir::SqlStmt>> translate_delete(Backend backend, const LocatedModel& model, const Json& filter) {
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  Binder binder{{}, backend};
  auto where = where_of(binder, model.model, filter);
  if (!where) return std::move(where).failure();
  ir::SqlStmt stmt;
  stmt.text = fmt(backend.traits().delete_head, {table.value()}) + where.value();
  stmt.params = std::move(binder.params);
  stmt.isWrite = true;
  std::vector<ir::SqlStmt> out;
  out.push_back(std::move(stmt));
  return out;
}

}  // namespace orvane::dialect::write
