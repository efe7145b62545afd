// Shared pieces of the write planners that act on existing documents: the
// condition checks, the update document made from the caller's data, and
// the split of a write whose condition filters on a relation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::mutate {

// The placeholder the host replaces with the `_id` values the preCommand of
// a relation-predicate write returned.
inline constexpr std::string_view kRelPredIds = "__REL_PRED_IDS__";
inline constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";
inline constexpr std::string_view kMixedUpdate =
    "更新数据混用了操作符键与字段键 \"{}\"：请把字段放进 $set（没有执行端接受这样的更新文档）";

// Whether the condition selects every document: null, an empty array, or an
// object that is empty or whose every value is an empty array ({"a": []}).
// Booleans, numbers and strings are not blank.
bool is_blank_condition(const Json& condition);

// The checks every write on existing documents opens with, after the model
// lookup: condition validation and shape, then a blank condition refused as
// a bulk write, then a condition that is not an object refused (it could
// only be dropped, which would widen the write to every document), then a
// condition that holds on every row (condition_truth's rule) refused as a
// blank one, and one whose constant $expr cannot be decided refused.
Status check_write_condition(const schema::registry::Registry& registry, const schema::Schema& schema,
                             const Json& condition);

// An object without its top-level null entries, the others kept where they
// are; other values unchanged.
Json remove_undefined(Json value);

// Whether the data is an object with a key starting with "$".
bool has_raw_operators(const Json& data);

// The "$set" content: the writable data without nulls and without `_id`,
// the owner and the timestamps as build_raw_update drops them.
Json build_set_data(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const permission::Context* ctx, Json data);

// The caller's raw update (operator -> object): `_id` dropped from every
// operator, with a context only writable fields kept, the owner of a
// "creator" model and (write::stamps_for) the timestamps dropped for a
// non-internal context, and `updatedAt` set under "$set" when the model
// keeps timestamps.
Json build_raw_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const permission::Context* ctx, Json data, std::int64_t now);

// The update document (operator -> object) without an entry that writes,
// unsets or renames into or out of the owner field.
void drop_update_owner_paths(Json& update);

inline constexpr std::string_view kNoArrayFilter =
    "更新路径 \"{}\" 的 $[{}] 在 arrayFilters 中没有对应条目（文档库拒绝该更新，其他执行端无法按它执行）";

// A path below a field's top ("secret.x") meets what the stored field holds:
// a document store refuses it over a text and quotes the element it found,
// the local evaluator names its type. Every such path of an update document
// (operator -> object; "$rename" targets too) must be readable by the
// context as a condition would be; "$setOnInsert", which meets no stored
// document, and "$unset", which passes over what it does not find, aside.
// A positional segment ("$", "$[]", "$[name]") picks elements by what the
// array holds, so the field it passes through must be readable under every
// operator, "$unset" and "$setOnInsert" included; and a "$[name]" needs an
// entry of `array_filters` (the update's "arrayFilters", nullptr when it
// takes none) for that name, whatever the context (kNoArrayFilter). Refused with
// "ERR_PERMISSION:无访问权限".
Status check_paths_below_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                                  const permission::Context* ctx, const Json& update, const Json* array_filters);

// The update document of either kind; `require_fields` refuses a "$set"
// with nothing in it (checked before `updatedAt` is added). Data that mixes
// operator keys with field keys is refused (kMixedUpdate). Its paths pass
// check_paths_below_readable with `array_filters`.
Result<Json> build_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx, Json data, std::int64_t now, bool require_fields,
                          const Json* array_filters);

// The checks every update document passes once built, the one place its
// operators are judged: no number wrapper in what it stores
// (write::check_update_number_wrappers), paths check_paths_below_readable admits, rows kept
// inside the grants that allow the update (write::check_updated_rows), and
// values of the declared types under every operator
// (write::check_update_types, which writes a whole float of an "int" field
// as that integer).
Status check_written_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, Json& update, const Json* array_filters);

// The filter narrowed to the documents the context may update: the rows of
// write::write_row_conditions for "update" ahead of it (row_guard::behind),
// or those rows alone for a null or empty filter. A context the write rule
// admits only through its "creator" entry and without a user id is refused
// with `refusal`; a filter that is not an object is refused.
Result<Json> restrict_update_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                                    const permission::Context* ctx, Json filter, std::string_view refusal);

// Whether the owner of what an upsert writes is the planner's to set: an
// upsert both inserts and updates, so write::keeps_owner for either action
// makes the document the caller's own.
bool upsert_keeps_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                        const permission::Context* ctx);

// The (key, value) pairs an upsert's condition seeds a new document with:
// equalities at the top, inside "$and" and a one-branch "$or"; a value is
// the plain value, an Extended JSON wrapper, a literal sub-document, the
// operand of "$eq", or the one element of "$in"/"$all". The values point
// into `condition`.
std::vector<std::pair<std::string_view, const Json*>> upsert_seeds(const Json& condition);

// An upsert's condition seeds the document it may create with its
// equalities (top level, inside "$and", a one-branch "$or"): each seeded
// field other than `_id` must be writable by the context, judged by the field
// the name reaches (schema/reach.hpp), and the owner of a "creator" model is
// never seeded by an ordinary caller. Refused with "ERR_PERMISSION:无写入权限".
// Internal and context-free calls pass.
Status check_seeds_writable(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, const Json& condition);

// The projection a findOneAndUpdate carries for a non-internal context: what
// it may read of the model ({"_id": 1} alone when it may not read the model),
// none when it may read every field or there is no such context.
std::optional<Json> write_projection(const schema::registry::Registry& registry, const schema::Schema& schema,
                                     const permission::Context* ctx);

// A findOneAndUpdate's options made safe for the context: its "sort", which
// picks the document written, is judged like a read sort and becomes
// cmd::sort_with_id's, and write_projection replaces any projection the
// caller gave; a projection that is no object (nor null) is refused.
Status apply_write_options(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json& options);

// The option keys of plan_update and plan_upsert: "sort", "projection",
// "upsert", "returnDocument" and "arrayFilters" from every caller (and
// `also`, the planner's own key, when not empty); "collation", "hint",
// "maxTimeMS", "comment", "let", "bypassDocumentValidation" and
// "writeConcern" only from internal calls and calls without a context. Any
// other key (a context passed one argument too early, a misspelling) is
// refused, naming it, and so is a "returnDocument" other than "before" or
// "after" (types::returns_before).
Status check_write_option_keys(const permission::Context* ctx, const Json& options, std::string_view also);

// {"returnDocument": "after"} with the caller's option entries copied over.
Json find_one_and_update_options(const Json& options);

// The value itself when an object, else an empty object.
Json object_of(const Json& value);

// The (preCommand, filter) pair of a write whose condition filters on a
// relation of the model. `rows` (write_row_conditions) go ahead of the
// condition and of the predicate lookups. The filter holds kRelPredIds
// marked (placeholders.hpp): the plan holding it settles it.
Result<std::pair<Json, Json>> plan_rel_pred_mutation(const schema::Schema& schema,
                                                     const schema::registry::Registry& registry,
                                                     const permission::Context* ctx, const Json& condition,
                                                     Json::array_t rows);

}  // namespace orvane::command::mutate
