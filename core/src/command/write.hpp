// Insert planning: the document to store (writable data, identifier, owner,
// timestamps) and the plan of a single insert; the scalar reads by model and
// condition (count, existence).
#pragma once

#include <cstdint>
#include <string_view>

#include "computes/fn_registry.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::write {

// A document needed a host identifier and got none (or an empty one).
inline constexpr std::string_view kNewIdShort = "Host 供给的 newId 数量不足";

// Written data holds top-level field values only: a key such as "$set"
// would be dropped as unwritable for a context, kept as a field name without
// one (which a document store refuses and SQL maps to a column), or land in
// an upsert's "$set" as a field; a key with a "." (or an empty one) is
// stored as a field named with dots by some executors and dropped by SQL.
// `write_kind` names the write in the message.
Status check_field_keys(const Json& data, std::string_view write_kind);

// Refuses a value of `object` (a document, or the fields of "$set") that
// contradicts the scalar type its field declares (schema::fit_to_declared_type),
// naming the field: each executor would store it differently, or not at all.
// A float without a fraction for an "int" or "long" field is written as that
// integer. `_id` is left to the identifier rules, and so is `stamp` (not
// empty): a timestamp the planner writes from the host's `now`.
Status check_declared_types(const schema::Schema& schema, Json& object, std::string_view stamp = {});
// The same for a value that is not written back (an upsert condition's seed);
// a seed's path below a field of a scalar type is refused.
Status check_declared_type(const schema::Schema& schema, std::string_view key, const Json& value);

// The declared types of an update document (operator -> object), with the
// planner's timestamps aside (check_declared_types' `stamp`): the values of
// "$set", "$setOnInsert", "$max" and "$min" as written data; the operand of
// "$inc" and "$mul" a number the field's column holds as given (a whole
// float of an "int" field written as that integer); on a field whose type
// fixes one kind of value ("string", the numbers, the booleans) no path
// below it, no "$push", "$addToSet" or "$currentDate",
// and a "$rename" into it only from a field of the same kind. Refused
// naming the field: every such write leaves a value of another type, or
// runs on some executors and is refused by others.
Status check_update_types(const schema::Schema& schema, Json& update);

// Refuses a number wrapper ({"$numberLong": "1"}, "$numberInt",
// "$numberDouble", "$numberDecimal") anywhere in a value written at `path`
// (a field, or a path inside one), naming the field and the path where it
// stands: the local evaluator reads it as the number it names, a document
// store and the SQL engines as an object, so a grant's condition or a
// caller's filter would find the row on one executor only. The inside of a
// "$date" wrapper is the date's own spelling and is left to it.
Status check_number_wrappers(std::string_view path, const Json& value);
// The same for each field of a document but `_id`, which the identifier
// rules judge.
Status check_document_number_wrappers(const Json& doc);
// The same for the operands an update document stores ("$set",
// "$setOnInsert", "$max", "$min", "$inc", "$mul", "$push", "$addToSet").
Status check_update_number_wrappers(const Json& update);

// Whether the planner sets the model's timestamps for this caller: every
// context that is not internal. Such a caller's `createdAt` and `updatedAt`
// are never its own (a member would backdate its documents); internal calls
// and the host's own calls without a context keep theirs.
bool stamps_for(const schema::Schema& schema, const permission::Context* ctx);

// The data reduced to what the context may write, with `_id` (kept when
// truthy, else left to the database, else `new_id`), `createdBy` and the
// timestamps set. A data value that is not an object starts an empty one.
// Fails on an operator key (check_field_keys), when the document would have no owner (check_insert_owner), or on
// an `_id` no new document may take (bson::is_new_identifier).
Result<Json> build_insert_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                              const permission::Context* ctx, Json data, std::int64_t now, std::string_view new_id);

// {command: insertOne, returns: the document with defaults and synchronous
// computes, as much of it as the context may read, triggers?} plus the write
// links.
Result<Json> plan_insert(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, Json data, std::int64_t now, std::string_view new_id,
                         computes::FnRegistry* fns);

// countDocuments over `condition` (none or null: every row) narrowed by the
// context's owner and RBAC read row conditions. The context needs the read
// rule, and may only filter on fields it can read.
Result<Json> plan_count(const schema::registry::Registry& registry, std::string_view model, const Json* condition,
                        const permission::Context* ctx);

// findOne of the first row matching `condition`, projected to `_id`. It takes
// no context and checks no access: the host's own existence tests only.
Result<Json> plan_exists(const schema::registry::Registry& registry, std::string_view model, Json condition);

// Whether inserting the document takes a host identifier: its `_id` is not
// truthy, the model has an idPrefix and its `_id` is not autoincrement.
bool needs_new_id(const schema::Schema& schema, const Json& document);

// Truthiness that reads a string as false when only white space remains.
bool has_trim_str(const Json& value);

}  // namespace orvane::command::write
