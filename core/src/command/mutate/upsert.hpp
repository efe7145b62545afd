// Upserts: one findOneAndUpdate with "upsert" whose update separates what is
// written in both cases ("$set") from what only a new document gets
// ("$setOnInsert": identifier, creation time, owner), and the builders the
// nested-mutation planner uses for every document it upserts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::mutate::upsert {

inline constexpr std::string_view kRelPredUpsert =
    "upsert 不支持关系聚合谓词条件：upsert 的定位条件无法表达关系谓词，请先用 query 取得 _id 再按 _id upsert";
// A locating value that is an object or an array would act as an operator
// in the upsert's filter and could match any stored document.
inline constexpr std::string_view kLocatorNotScalar =
    "mutation 定位字段 \"{}\" 的值必须是标量或 {\"$oid\": 24 位十六进制}（拒绝对象/数组，防止条件注入）";

inline constexpr std::string_view kNullKey =
    "upsert 的唯一键 \"{}\" 为 null：null 不与任何已存文档冲突，各执行端会各自插入或更新不同的文档（拒绝）";

// {"$set": set part} plus "$setOnInsert" when the insert-only part holds
// anything.
Json upsert_update_doc(Json set, Json on_insert);

// The update document of an upserted document whose data the caller has
// already reduced to writable fields: nulls dropped, a usable `_id` (else
// `new_id`, when not empty and the model has an idPrefix) and `createdAt`
// only on insert (the data's own only from an internal call), `updatedAt`
// when the model keeps timestamps, and the owner of a model whose rules list
// "creator" taken from the context. `condition` is the upsert's: what it
// seeds must fit the declared types, and with the data must keep the new
// row inside the caller's grants (write::bound_upserted_row), as the update
// must keep a stored one (check_written_update). Fails when the document
// would have no owner (write::check_insert_owner), or on an `_id` no new
// document may take (bson::is_new_identifier).
Result<Json> build_upsert_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                                 const permission::Context* ctx, Json data, std::string_view new_id,
                                 std::int64_t now, const Json& condition);

// The same document for the "one" child of a nested mutation. The owner rule
// is the same as for any other upsert: the creator must be able to reach
// what it just wrote.
Result<Json> upsert_one_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                               const permission::Context* ctx, Json data, std::string_view new_id,
                               std::int64_t now, const Json& condition);

// Equality conditions that identify one document: the usable `_id`, then
// each unique index (with at least one key) whose key fields the data all
// holds, in definition order. Fails when a locating value is neither a
// scalar nor {"$oid": 24 hexadecimal digits}.
Result<Json::array_t> build_upsert_conditions(const schema::Schema& schema, const Json& data);

// What an upsert's condition seeds a new document with must identify it:
// an `_id` a new document may take (bson::is_new_identifier), and no unique key
// (`_id` or a field of a unique index) held as null, which no stored
// document conflicts with: the SQL engines would insert a second row where
// a document store updates the first document without the field.
Status check_upsert_keys(const schema::Schema& schema, const Json& condition);

// An upsert may overwrite a stored document, so beyond the insert gate it
// needs the RBAC "update" action, and its filter is narrowed to what the
// context may update.
Result<Json> upsert_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json filter);

// The insert rules of a document that an update with the "upsert" option
// may create: for every caller the creation time under "$setOnInsert"
// (unless the update writes one, which only internal calls keep), the
// condition's seeds of the declared types, and the new row inside the
// caller's insert grants (write::bound_upserted_row); for a non-internal
// context also the owner under "$setOnInsert" (it never writes the owner
// when upsert_keeps_owner holds), and a model that names its documents with
// an idPrefix needs the condition to name the `_id` (an update takes no host
// identifier). Fails when the document would have no owner
// (write::check_insert_owner).
Result<Json> with_insert_rules(const schema::registry::Registry& registry, const schema::Schema& schema,
                               const permission::Context* ctx, Json update, const Json& condition,
                               std::int64_t now);

// {command: findOneAndUpdate with "upsert"} plus the write links.
Result<Json> plan_upsert(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, Json data, const Json& options,
                         std::int64_t now, std::string_view new_id);

}  // namespace orvane::command::mutate::upsert
