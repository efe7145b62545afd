// What every write statement shares: the binder, the stored form of a value,
// the table name, the column resolver and the WHERE suffix; and the delete
// statement, which needs nothing more.
#include "bson.hpp"
#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/identity.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include <vector>

#include "text.hpp"

namespace orvane::dialect::write {

std::string Binder::bind(Json value) {
  params.push_back(std::move(value));
  std::string out;
  backend.placeholder(out, params.size());
  return out;
}

namespace {

// Whether a text anywhere in the value (a key included) holds a NUL. Walked
// with a stack: values nest as deep as the conversion lets them.
bool holds_nul(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* at = pending.back();
    pending.pop_back();
    if (at->is_string()) {
      if (at->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return true;
        pending.push_back(&*it);
      }
    } else if (at->is_array()) {
      for (const Json& element : *at) pending.push_back(&element);
    }
  }
  return false;
}

}  // namespace

Result<Json> json_column_value(Backend backend, std::string_view field, const Json& value) {
  // Stored so, the text would compare as cut at its NUL with every condition
  // ("a" would match "a\0b"), where the other executors compare it whole.
  if (backend.traits().json_text_ends_at_nul && holds_nul(value)) {
    return fail(fmt("{} 的 JSON 函数在 NUL 字符处截断文本：字段 \"{}\" 写入的 JSON 值里有含 NUL 的文本，存入后无法逐字节比较，拒绝翻译",
                    {backend.traits().name, field}));
  }
  // Deeper than the engine holds, the write would fail in the driver.
  const std::size_t most = backend.traits().json_max_depth;
  if (const std::size_t depth = most == 0 ? 0 : nesting_depth(value); depth > most) {
    return fail(fmt("{} 的 JSON 值最多嵌套 {} 层：字段 \"{}\" 写入的 JSON 值嵌套 {} 层，存不进去，拒绝翻译",
                    {backend.traits().name, std::to_string(most), field, std::to_string(depth)}));
  }
  return Json(filter::json_text(value));
}

Result<Json> bind_value(Backend backend, const schema::Schema& model, std::string_view field, const Json& value) {
  if (!value.is_null()) {
    auto it = model.fields.find(field);
    if (it != model.fields.end() && (it->second.type == "array" || it->second.type == "object")) {
      return json_column_value(backend, field, value);
    }
  }
  return value;
}

Status check_stored_id(const schema::Schema& model, const Json& document) {
  if (auto st = bson::check_document_id(document); !st) return st;
  const Json* id = member(document, "_id");
  if (id == nullptr || !id_is_text(model)) return ok_status();
  return check_text_identity(*id);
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

Fail dotted_update(std::string_view path) {
  const std::string_view field = path.substr(0, path.find('.'));
  return fail(fmt("SQL 后端不支持点号路径更新字段 \"{}\"：SQL 源把字段 \"{}\" 存为一整列，只能整体写入 —— "
                  "读出文档，在 Host 改好 \"{}\" 后用 $set 写入整个字段（拒绝只写其中一部分）",
                  {path, field, field}));
}

}  // namespace orvane::dialect::write
