// INSERT statements of insertOne and insertMany, each keeping the presence
// list of the document's fields beside its columns.
#include <algorithm>
#include <span>
#include <unordered_map>

#include "bson.hpp"
#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/ident.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::write::insert {

namespace {

bool present_not_null(const Json& document, std::string_view key) {
  const Json* v = member(document, key);
  return v != nullptr && !v->is_null();
}

// Declared fields held (not null) by at least one document, or every
// declared field when `every`, in the field map's (byte) order, with "_id"
// in front when some document carries one.
std::vector<std::string> columns_of(const schema::Schema& model, const std::vector<const Json*>& documents,
                                    bool every = false) {
  std::vector<std::string> out;
  for (const auto& [name, def] : model.fields) {
    if (every) {
      out.push_back(name);
      continue;
    }
    for (const Json* d : documents) {
      if (present_not_null(*d, name)) {
        out.push_back(name);
        break;
      }
    }
  }
  if (std::find(out.begin(), out.end(), "_id") == out.end()) {
    for (const Json* d : documents) {
      if (present_not_null(*d, "_id")) {
        out.insert(out.begin(), "_id");
        break;
      }
    }
  }
  return out;
}

// A column of one document's INSERT: its name and the value it stores.
struct Column {
  const std::string* name;
  Json value;
};

// columns_of for one document with each column's bind_value: the
// document's members and the declared fields, both in byte order, are
// walked side by side instead of being searched for each other.
Result<std::vector<Column>> document_columns(Backend backend, const schema::Schema& model, const Json& document) {
  std::vector<Column> out;
  if (!document.is_object()) return out;
  const auto& members = document.get_ref<const Json::object_t&>();
  out.reserve(std::min(members.size(), model.fields.size() + 1));
  // A declared "_id" takes its place in the field order below.
  if (!model.fields.contains("_id")) {
    if (auto id = members.find("_id"); id != members.end() && !id->second.is_null()) {
      out.push_back({&id->first, id->second});
    }
  }
  auto member = members.begin();
  for (const auto& [name, def] : model.fields) {
    while (member != members.end() && member->first < name) ++member;
    if (member == members.end()) break;
    if (member->first != name || member->second.is_null()) continue;
    if (def.type != "array" && def.type != "object") {
      out.push_back({&name, member->second});
      continue;
    }
    auto stored = json_column_value(backend, name, member->second);
    if (!stored) return std::move(stored).failure();
    out.push_back({&name, std::move(stored).value()});
  }
  return out;
}

Json value_or_null(const Json& document, const std::string& key) {
  const Json* v = member(document, key);
  return v == nullptr ? Json() : *v;
}

// A dotted owner field (a grant's condition on "meta.team") is a path into
// a JSON column.
const Json& owner_or_null(const Json& document, std::string_view owner_field) {
  static const Json kNone;
  const Json* v = member_at_path(document, owner_field);
  return v == nullptr ? kNone : *v;
}

bool is_owner_path(const schema::Schema& model, std::string_view field) {
  const std::string_view root = types::root_segment(field);
  if (root.size() == field.size()) return false;
  auto it = model.fields.find(root);
  return it != model.fields.end() && it->second.type == "object";
}

// The first owner field whose values differ between the two documents, or
// an empty view when they agree on all.
std::string_view other_owner(const Json& a, const Json& b, std::span<const std::string_view> owner_fields) {
  for (std::string_view field : owner_fields) {
    if (owner_or_null(a, field) != owner_or_null(b, field)) return field;
  }
  return {};
}

// The documents an insertMany writes, in order. Replacing ones keep only the
// last of each `_id` (numbers by value), as replacing them one after another
// leaves it; the engines would each do something else with the same key
// twice in one statement. Under owner fields, copies of one `_id` with
// different owners are refused as the stored copy of another owner is.
Result<std::vector<const Json*>> replaced_in_order(const Json& documents, bool upsert_by_id,
                                                   std::span<const std::string_view> owner_fields) {
  std::vector<const Json*> out;
  out.reserve(documents.size());
  if (!upsert_by_id) {
    for (const Json& d : documents) out.push_back(&d);
    return out;
  }
  std::unordered_map<std::string, std::size_t> last;  // `_id` key -> position in `documents`
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Json* id = member(documents[i], "_id");
    if (id == nullptr || id->is_null()) continue;
    auto [it, fresh] = last.try_emplace(bson::value_text(*id), i);
    if (fresh) continue;
    if (std::string_view field = other_owner(documents[it->second], documents[i], owner_fields); !field.empty()) {
      return fail(fmt(bson::kOtherOwner, {compact(*id), field}));
    }
    it->second = i;
  }
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Json* id = member(documents[i], "_id");
    if (id == nullptr || id->is_null() || last.at(bson::value_text(*id)) == i) out.push_back(&documents[i]);
  }
  return out;
}

// A statement that fails when a stored row shares an `_id` of the batch but
// not its owner (a value of one owner field): it inserts a copy of each such
// row, which the primary key refuses, before the replacing insert could
// overwrite it. It inserts nothing otherwise. An empty text when no document
// has an `_id`.
Result<ir::SqlStmt> owner_guard(Backend backend, const schema::Schema& model, const std::string& table,
                                const std::vector<std::string>& quoted, const std::vector<const Json*>& docs,
                                std::span<const std::string_view> owner_fields) {
  std::vector<std::string> owner_columns;
  owner_columns.reserve(owner_fields.size());
  for (std::string_view field : owner_fields) {
    if (is_owner_path(model, field)) {
      owner_columns.emplace_back();
      continue;
    }
    auto owner = checked_pcol(backend, model, field);
    if (!owner) return std::move(owner).failure();
    owner_columns.push_back("t." + owner.value());
  }
  const std::string id = "t." + backend.quote_ident("_id");
  Binder binder{{}, backend};
  std::string where;
  for (const Json* d : docs) {
    const Json* id_value = member(*d, "_id");
    if (id_value == nullptr || id_value->is_null()) continue;
    if (!where.empty()) where += " OR ";
    where += "(" + id + " = " + binder.bind(*id_value) + " AND ";
    if (owner_fields.size() > 1) where += "(";
    for (std::size_t i = 0; i < owner_fields.size(); ++i) {
      if (i > 0) where += " OR ";
      if (owner_columns[i].empty()) {
        // A path inside a JSON column: "$ne" reads it as the filters do,
        // a missing value as null. No filter compares an array or object
        // there: a copy stored under such an owner is taken for another's.
        const Json& owner = owner_or_null(*d, owner_fields[i]);
        if (owner.is_structured()) {
          where += backend.traits().always_true;
          continue;
        }
        const Json differs = Json{{std::string(owner_fields[i]), Json{{"$ne", owner}}}};
        auto predicate = where_of(binder, model, differs);
        if (!predicate) return std::move(predicate).failure();
        where += "(" + predicate.value().substr(std::string_view(" WHERE ").size()) + ")";
        continue;
      }
      auto owner = bind_value(backend, model, owner_fields[i], owner_or_null(*d, owner_fields[i]));
      if (!owner) return std::move(owner).failure();
      where += fmt(backend.traits().null_safe_ne, {owner_columns[i], binder.bind(std::move(owner).value())});
    }
    if (owner_fields.size() > 1) where += ")";
    where += ")";
  }
  ir::SqlStmt stmt;
  stmt.isWrite = true;
  if (where.empty()) return stmt;
  stmt.text = "INSERT INTO " + table + " (" + update::column_list(quoted, "") + ") SELECT " +
              update::column_list(quoted, "t") + " FROM " + table + " t WHERE " + where;
  stmt.params = std::move(binder.params);
  return stmt;
}

}  // namespace

Result<Json> present_value(const schema::Schema& model, const Json& document) {
  std::string names;
  if (document.is_object()) {
    const auto& members = document.get_ref<const Json::object_t&>();
    std::size_t size = 1;
    for (const auto& member : members) size += member.first.size() + 1;
    names.reserve(size);
    // The members and the declared fields, both in ascending byte order,
    // walked side by side.
    auto field = model.fields.begin();
    for (const auto& [key, value] : members) {
      while (field != model.fields.end() && field->first < key) ++field;
      const bool declared = field != model.fields.end() && field->first == key;
      if (key != "_id" && !declared) continue;
      // A null value has no column to refuse the name, yet is listed.
      if (auto st = check_listable_name(key); !st) return std::move(st).failure();
      names += ',';
      names += key;
    }
  }
  if (names.empty()) return Json(",,");
  names += ',';
  return Json(std::move(names));
}

Result<ir::SqlStmt> build_insert(Backend backend, const LocatedModel& model, const Json& document) {
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  if (auto st = check_stored_id(model.model, document); !st) return std::move(st).failure();
  auto present = present_value(model.model, document);
  if (!present) return std::move(present).failure();
  auto listed = document_columns(backend, model.model, document);
  if (!listed) return std::move(listed).failure();
  std::vector<Column> columns = std::move(listed).value();
  Binder binder{{}, backend};
  binder.params.reserve(columns.size() + 1);
  ir::SqlStmt stmt;
  stmt.isWrite = true;
  if (columns.empty()) {
    stmt.text = "INSERT INTO " + table.value() + " (__present) VALUES (" + binder.bind(std::move(present).value()) +
                ")";
    stmt.params = std::move(binder.params);
    return stmt;
  }
  bool has_id = false;
  std::string names;
  std::string marks;
  for (Column& column : columns) {
    has_id = has_id || *column.name == "_id";
    auto quoted = checked_pcol(backend, model.model, *column.name);
    if (!quoted) return std::move(quoted).failure();
    names += quoted.value();
    names += ", ";
    marks += binder.bind(std::move(column.value));
    marks += ", ";
  }
  marks += binder.bind(std::move(present).value());
  const std::string present_column = backend.quote_ident(kPresentColumn);
  stmt.text.reserve(table->size() + names.size() + present_column.size() + marks.size() + 24);
  stmt.text += "INSERT INTO ";
  stmt.text += table.value();
  stmt.text += " (";
  stmt.text += names;
  stmt.text += present_column;
  stmt.text += ") VALUES (";
  stmt.text += marks;
  stmt.text += ')';
  if (!has_id && model.model.id_is_autoincrement() && backend.traits().has_returning) {
    stmt.text += " RETURNING " + backend.quote_ident("_id");
  }
  stmt.params = std::move(binder.params);
  return stmt;
}

Result<std::vector<ir::SqlStmt>> build_insert_many(Backend backend, const LocatedModel& model,
                                                   const Json& documents, bool upsert_by_id,
                                                   std::span<const std::string_view> owner_fields) {
  if (!documents.is_array() || documents.empty()) return fail("insertMany 无文档");
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  const schema::Schema& schema = model.model;
  // An owner the table has no column for is stored by no row: every copy
  // then has the same (missing) value there, and replaces as before.
  std::vector<std::string_view> owners;
  for (std::string_view field : owner_fields) {
    if (schema.fields.contains(field) || is_owner_path(schema, field)) owners.push_back(field);
  }
  auto docs = replaced_in_order(documents, upsert_by_id, owners);
  if (!docs) return std::move(docs).failure();
  for (const Json* d : docs.value()) {
    if (auto st = check_stored_id(schema, *d); !st) return std::move(st).failure();
  }
  // Replacing a stored document assigns every declared column, null where
  // the new document lacks it, so nothing of the old one survives beside
  // the new presence list.
  std::vector<std::string> columns = columns_of(schema, docs.value(), upsert_by_id);
  if (columns.empty()) return fail("insertMany 无标量可写字段");
  columns.emplace_back(kPresentColumn);
  auto quoted = update::quoted_columns(backend, schema, columns);
  if (!quoted) return std::move(quoted).failure();
  columns.pop_back();
  const std::string& present = quoted->back();
  Binder binder{{}, backend};
  std::string rows;
  for (const Json* d : docs.value()) {
    if (!rows.empty()) rows += ", ";
    rows += '(';
    for (const std::string& column : columns) {
      auto value = bind_value(backend, schema, column, value_or_null(*d, column));
      if (!value) return std::move(value).failure();
      rows += binder.bind(std::move(value).value());
      rows += ", ";
    }
    auto listed = present_value(schema, *d);
    if (!listed) return std::move(listed).failure();
    rows += binder.bind(std::move(listed).value());
    rows += ')';
  }
  std::vector<ir::SqlStmt> out;
  if (upsert_by_id && !owners.empty()) {
    auto guard = owner_guard(backend, schema, table.value(), quoted.value(), docs.value(), owners);
    if (!guard) return std::move(guard).failure();
    if (!guard->text.empty()) out.push_back(std::move(guard).value());
  }
  ir::SqlStmt stmt;
  stmt.text = "INSERT INTO " + table.value() + " (" + update::column_list(quoted.value(), "") + ") VALUES " + rows;
  if (upsert_by_id) {
    std::vector<std::string> replaced;
    for (const std::string& column : columns) {
      if (column != "_id") replaced.push_back(backend.pcol(column));
    }
    replaced.push_back(present);
    backend.traits().replace_on_conflict(stmt.text, backend.quote_ident("_id"), replaced);
  }
  stmt.params = std::move(binder.params);
  stmt.isWrite = true;
  out.push_back(std::move(stmt));
  return out;
}

}  // namespace orvane::dialect::write::insert
