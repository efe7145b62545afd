// INSERT statements of insertOne and insertMany, each keeping the presence
// list of the document's fields beside its columns.
#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/ident.hpp"
#include "dialect/traits.hpp"
#include "dialect/write.hpp"
#include "text.hpp"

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
std::vector<Column> document_columns(const schema::Schema& model, const Json& document) {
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
    const bool json = def.type == "array" || def.type == "object";
    out.push_back({&name, json ? Json(filter::json_text(member->second)) : member->second});
  }
  return out;
}

Json value_or_null(const Json& document, const std::string& key) {
  const Json* v = member(document, key);
  return v == nullptr ? Json() : *v;
}

}  // namespace

Json present_value(const schema::Schema& model, const Json& document) {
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
  std::vector<Column> columns = document_columns(model.model, document);
  Binder binder{{}, backend};
  binder.params.reserve(columns.size() + 1);
  ir::SqlStmt stmt;
  stmt.isWrite = true;
  if (columns.empty()) {
    stmt.text = "INSERT INTO " + table.value() + " (__present) VALUES (" +
                binder.bind(present_value(model.model, document)) + ")";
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
  marks += binder.bind(present_value(model.model, document));
  const std::string present = backend.quote_ident(kPresentColumn);
  stmt.text.reserve(table->size() + names.size() + present.size() + marks.size() + 24);
  stmt.text += "INSERT INTO ";
  stmt.text += table.value();
  stmt.text += " (";
  stmt.text += names;
  stmt.text += present;
  stmt.text += ") VALUES (";
  stmt.text += marks;
  stmt.text += ')';
  if (!has_id && model.model.id_is_autoincrement() && backend.traits().has_returning) {
    stmt.text += " RETURNING " + backend.quote_ident("_id");
  }
  stmt.params = std::move(binder.params);
  return stmt;
}

Result<ir::SqlStmt> build_insert_many(Backend backend, const LocatedModel& model, const Json& documents,
                                      bool upsert_by_id) {
  if (!documents.is_array() || documents.empty()) return fail("insertMany 无文档");
  auto table = tname(backend, model);
  if (!table) return std::move(table).failure();
  std::vector<const Json*> docs;
  docs.reserve(documents.size());
  for (const Json& d : documents) docs.push_back(&d);
  // Replacing a stored document assigns every declared column, null where
  // the new document lacks it, so nothing of the old one survives beside
  // the new presence list.
  std::vector<std::string> columns = columns_of(model.model, docs, upsert_by_id);
  if (columns.empty()) return fail("insertMany 无标量可写字段");
  auto names = quote_join(backend, model.model, columns);
  if (!names) return std::move(names).failure();
  const std::string present = backend.quote_ident(kPresentColumn);
  Binder binder{{}, backend};
  std::string rows;
  for (const Json* d : docs) {
    if (!rows.empty()) rows += ", ";
    rows += '(';
    for (const std::string& column : columns) {
      rows += binder.bind(bind_value(model.model, column, value_or_null(*d, column)));
      rows += ", ";
    }
    rows += binder.bind(present_value(model.model, *d));
    rows += ')';
  }
  ir::SqlStmt stmt;
  stmt.text = "INSERT INTO " + table.value() + " (" + names.value() + ", " + present + ") VALUES " + rows;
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
  return stmt;
}

}  // namespace orvane::dialect::write::insert
