// The write gate: the stateless write-permission check that inserts, upserts,
// bulk updates, trigger commands and nested mutations pass before they build
// a command.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::write {

// Refusal texts the write planners hand to the gate.
inline constexpr std::string_view kWriteDenied = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kBulkWriteDenied = "ERR_PERMISSION:无批量写入权限";
inline constexpr std::string_view kRemoveDenied = "ERR_PERMISSION:无删除权限";

// The model's write rule (deny-write roles, a present empty rule, the rule
// with "creator" assumed to pass) refused with `refusal`, then the RBAC
// action, refused with the RBAC message. Without a context both pass. An
// archive twin is refused with `refusal` first (writes_archive_twin).
Status write_gate(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx, permission::WriteAction action, std::string_view refusal);

// What the host reports about the permission probe of an earlier call.
struct ProbeState {
  enum class Kind { NotProbed, NotFound, Found };
  Kind kind = Kind::NotProbed;
  Json doc;  // the stored document, for Found

  static ProbeState not_probed() { return {}; }
  static ProbeState not_found() { return {Kind::NotFound, Json()}; }
  static ProbeState found(Json doc) { return {Kind::Found, std::move(doc)}; }
};

// The outcome of check_write_perm: allowed, refused with a text, or a probe
// (a findOne command) the host must run before asking again.
struct WriteCheck {
  enum class Kind { Allowed, Denied, Probe };
  Kind kind = Kind::Allowed;
  std::string refusal;  // Denied
  Json probe;           // Probe

  static WriteCheck allowed() { return {}; }
  static WriteCheck denied(std::string text) { return {Kind::Denied, std::move(text), Json()}; }
  static WriteCheck probe_with(Json command) { return {Kind::Probe, std::string(), std::move(command)}; }
};

// The decision of a single-document update or remove, which may need the
// stored document: the "creator" entry of the write rule, an RBAC row
// restriction, or the fields update triggers read as before-values. Never
// fails: every refusal is a Denied.
WriteCheck check_write_perm(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, const Json& condition, std::string_view refusal,
                            const ProbeState& probe, permission::WriteAction action,
                            const std::vector<std::string>& before_fields);

using permission::kOwnerField;

// The rows a write of `action` may reach for the context, as conditions to
// put ahead of the caller's: its owner condition when the write rule admits
// it only as "creator", then its RBAC row condition for the action (the owner
// once, when an owner-only grant already names it). Empty without a context.
Json::array_t write_row_conditions(const schema::registry::Registry& registry, const schema::Schema& schema,
                                   const permission::Context* ctx, permission::WriteAction action);

// Whether the write inserts into or updates a model's archive twin for a
// context that is not internal. Archive copies come only from the removal
// plan (plan_archive_docs): a copy planted under the `_id` of another user's
// live document would make that user's removal fail at its archive step, and
// a restore by `_id` would find the decoy. Removing a copy stays the
// model's rules' to decide.
bool writes_archive_twin(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, permission::WriteAction action);

// Whether the model's read or write rule holds the entry "creator".
bool has_creator_permission(const schema::Schema& schema);

// Whether the owner field is the planner's to set for this caller: a context
// that is not internal, on a model whose rules list "creator" or under an
// owner-only RBAC grant that limits `action` (rbac::owner_limited). Such a
// caller owns what it creates and never hands a document over, since its own
// rows, and every other user's, are found by that field.
bool keeps_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                 const permission::Context* ctx, permission::WriteAction action);

// The owner rule of a new document, for every path that may insert one: on a
// model whose rules list "creator" a document is owned by the user id of the
// context that creates it. A context that is not internal and has no user id
// (a misspelt `userID`) would store a document that no one owns, which only
// an internal caller could reach again; it is refused with kWriteDenied
// unless a role admits it outright (an exempt role, or a role the write rule
// names), since such a caller writes on the model's own terms. A caller whose
// inserts an owner-only RBAC grant limits (rbac::owner_limited) is refused
// alike: no role admits it past the grant.
Status check_insert_owner(const schema::registry::PolicyBundle& policy, const schema::Schema& schema,
                          const permission::Context* ctx);

// The write answers of the permission methods, as the write planners decide
// them: on an archive twin a context that is not internal writes nothing
// (writes_archive_twin), whatever the rules say, so it cannot write the
// model and has no writable field; elsewhere the rules' own answers
// (`with_rbac` adds the RBAC overlay of writable fields), without the
// timestamps the planner writes for the context (stamps_for).
bool can_write_model(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const permission::Context* ctx);
permission::NameSet writable_field_set(const schema::registry::Registry& registry, const schema::Schema& schema,
                                       const permission::Context* ctx, bool with_rbac);
// rbac::ensure_write's answer, false on a twin for insert and update.
bool rbac_allows_write(const schema::registry::Registry& registry, const schema::Schema& schema,
                       const permission::Context* ctx, permission::WriteAction action);
// permission::filter_writable_data, keeping only "_id" on a twin.
Result<Json> writable_data(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json data);

// A grant's condition bounds the rows its writes leave, not only the rows
// they reach: a member whose grant says {"team": "red"} neither creates a
// blue task nor moves a red one out of its team, and a grant meaning "only
// drafts may be edited" keeps an edited row a draft. The checks below apply
// rbac::written_row_bound; without one they pass untouched.

// The value a new row gets in a field a grant's condition names, so that
// every executor's filter reads it as meeting `wanted`: `wanted` itself, or
// on a field declared "array" a one-element array of it, a value of the
// field's type.
Json condition_seed(const schema::Schema& schema, std::string_view field, const Json& wanted);

// Puts a seed into `on_insert` (the fields of "$setOnInsert", made an object
// when it is none): a dotted field as the object it lies in
// ({"meta": {"team": …}}), since SQL writes no path inside a column. False
// when something other than an object stands on the way.
bool put_seed(Json& on_insert, std::string_view field, const Json& value);

// A new row (an insert, a nested mutation's insert step, a trigger's insert):
// a field the bound's conditions agree on is seeded where the document
// leaves it out (the data must name it where they disagree; condition_seed),
// and the row must then meet one allowing grant's condition: equal values,
// numbers by value, and on a field declared "array" an array holding the
// value (or the value itself). Refused naming the field.
Status bound_new_row(const schema::registry::Registry& registry, const schema::Schema& schema,
                     const permission::Context* ctx, permission::WriteAction action, Json& doc);

// The row an upsert inserts: what the condition seeds (`seeds`: the
// condition's equalities), then "$set" and "$setOnInsert" of `update`. A
// field they give two values, or a value outside every allowing insert
// grant, is refused; a field they leave out is seeded under "$setOnInsert"
// as bound_new_row seeds it (put_seed), unless the update writes another
// path of the object a dotted field lies in.
Status bound_upserted_row(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx,
                          const std::vector<std::pair<std::string_view, const Json*>>& seeds, Json& update);

// An update of stored rows (every operator but "$setOnInsert"): the rows it
// reaches meet one allowing update grant's condition, and each must still
// meet one after it. A condition field set to a value no grant keeps, or
// written by any other operator ($unset, $rename, $inc, a path inside it),
// is refused, naming the field.
Status check_updated_rows(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx, const Json& update);

}  // namespace orvane::command::write
