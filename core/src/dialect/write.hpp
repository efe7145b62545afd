// Write statements: the binder every write statement binds through, the
// shared helpers, inserts and deletes, updates, upserts and the write
// dispatcher.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/ir.hpp"
#include "dialect/locate.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::write {

// The parameters of one statement under construction, in placeholder order.
struct Binder {
  Json::array_t params;
  Backend backend;

  // The placeholder of `value`, which joins `params`.
  std::string bind(Json value);
};

// The value a column stores: array and object fields hold their compact JSON
// text; everything else (nulls, undeclared names) is written as given. A
// JSON value holding a text with a NUL is refused on a backend whose JSON
// functions end a text there.
Result<Json> bind_value(Backend backend, const schema::Schema& model, std::string_view field, const Json& value);

// Refuses the `_id` of a document to store that no key column may hold
// (bson::check_document_id) or, in a text `_id` column, that the engines
// spell each their own way (check_text_identity).
Status check_stored_id(const schema::Schema& model, const Json& document);
// The text a JSON (array or object) column stores for `value`, refused as
// bind_value says.
Result<Json> json_column_value(Backend backend, std::string_view field, const Json& value);
// The quoted, qualified table of the located model (names checked).
Result<std::string> tname(Backend backend, const LocatedModel& model);
// The write side's column resolver: every key maps through field_column_ref.
filter::ColumnResolver col_map(const schema::Schema& model);
// " WHERE cond" (or "") of `filter` under `alias`; its values join the binder.
Result<std::string> where_of(Binder& binder, const schema::Schema& model, const Json& filter,
                             std::string_view alias = "t");
// The quoted physical columns of the model's field names joined with ", "
// (names checked).
Result<std::string> quote_join(Backend backend, const schema::Schema& model, const std::vector<std::string>& names);

// The refusal of an update path into a field (`attrs.color`): a SQL row
// holds the field as one column, which a write replaces whole.
Fail dotted_update(std::string_view path);

// DELETE of every row the filter keeps.
Result<std::vector<ir::SqlStmt>> translate_delete(Backend backend, const LocatedModel& model, const Json& filter);

namespace insert {

// ",a,b," of the document's "_id" and declared names, in byte order; a
// declared name holding "," is refused.
Result<Json> present_value(const schema::Schema& model, const Json& document);
Result<ir::SqlStmt> build_insert(Backend backend, const LocatedModel& model, const Json& document);
// The INSERT of insertMany. With `upsert_by_id` a stored row of equal `_id`
// is replaced, the last of a repeated `_id` winning; with `owner_fields`
// (those the model declares count) as well, a statement ahead of it fails on
// a stored row of equal `_id` that holds other values in one of them.
Result<std::vector<ir::SqlStmt>> build_insert_many(Backend backend, const LocatedModel& model,
                                                   const Json& documents, bool upsert_by_id,
                                                   std::span<const std::string_view> owner_fields);

}  // namespace insert

namespace update {

// One SET entry: the quoted column and the expression it receives.
using Assignment = std::pair<std::string, std::string>;
// The SET list of an update document, the presence upkeep last. `alias`
// qualifies every column the expressions read (empty: unqualified). Dotted
// names are refused.
Result<std::vector<Assignment>> build_assignments(Binder& binder, const schema::Schema& model, const Json& update,
                                                   std::string_view alias);
Result<std::vector<ir::SqlStmt>> translate_update_many(Backend backend, const LocatedModel& model,
                                                       const Json& filter, const Json& update);
// Changes the first row by "_id" that the filter keeps and returns it as it
// was ("before") or as written ("after", the default).
Result<std::vector<ir::SqlStmt>> translate_find_one_and_update(Backend backend, const LocatedModel& model,
                                                               const Json& filter, const Json& update,
                                                               const Json& options);

// What a findOneAndUpdate hands back: the columns it reads ("_id" unless
// the projection drops it, the declared fields the options' projection
// keeps in byte order, "__present") and the row shape that restores them,
// cut as the projection cuts a document. Without a projection every
// declared field; a projection the local evaluator refuses is refused.
struct Returning {
  std::vector<std::string> columns;
  ir::RowShape shape;
};
Result<Returning> returning_of(const schema::Schema& model, const Json& options);
// The quoted columns of the model's column names (names checked; the
// presence column as it is), read once for every list of them.
Result<std::vector<std::string>> quoted_columns(Backend backend, const schema::Schema& model,
                                                const std::vector<std::string>& columns);
// "alias.c1, alias.c2, …" of quoted columns (alias empty: unqualified).
std::string column_list(const std::vector<std::string>& quoted, std::string_view alias);
// Whether the caller asked for the document as it was before the write.
Result<bool> wants_before(const Json& options);

}  // namespace update

namespace upsert {

Result<std::vector<ir::SqlStmt>> translate_upsert(Backend backend, const LocatedModel& model, const Json& filter,
                                                  const Json& update, const Json& options);

}  // namespace upsert

// The write dispatcher: locates the model and hands the command to the
// translator of its kind.
Result<std::vector<ir::SqlStmt>> translate_write(Backend backend, const Json& command,
                                                 const schema::registry::Registry& registry);

}  // namespace orvane::dialect::write
