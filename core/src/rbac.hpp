// The role-based access policy: its reader, what it decides for a context on a
// model (actions, row conditions, field limits), and the check of a write
// against a stored document. Decisions only; no command is built here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace orvane::schema::registry {
struct PolicyBundle;
}

namespace orvane::rbac {

using permission::Context;
using permission::WriteAction;
using schema::registry::PolicyBundle;

// Names looked up on every planned request; hashed, and searchable by view.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

enum class RbacMode { Overlay, Enforce };

struct Grant {
  std::string role;                        // compared exactly with the effective roles
  std::string model;                       // a model name, or "*" for every model
  std::vector<std::string> actions;        // read/insert/update/remove, first-seen order, no duplicates
  std::optional<TextSet> readFields;       // absent: reads not narrowed; never empty
  std::optional<TextSet> writeFields;      // absent: writes not narrowed; never empty
  bool ownerOnly = false;                  // only documents whose createdBy is the caller
  std::optional<Json> condition;           // field -> scalar equalities; may be {}
};

// The grants of a policy by role, with what a decision asks of each before
// it reads the grant itself, in flat arrays: a context holding thousands of
// roles looks each one up and weighs each of their grants, and a pointer
// chased for each would be a cache miss once the policy outgrows the cache.
class GrantIndex {
 public:
  // What a grant lists and holds, one bit each.
  enum Trait : std::uint16_t {
    kReads = 1,
    kInserts = 2,
    kUpdates = 4,
    kRemoves = 8,
    kWrites = kInserts | kUpdates | kRemoves,
    kOwnerOnly = 16,
    kCondition = 32,        // a condition, {} included
    kFilledCondition = 64,  // a condition naming a field
    kReadFields = 128,
    kWriteFields = 256,
  };

  GrantIndex() = default;
  explicit GrantIndex(const std::vector<Grant>& grants);

  // The positions of the grants of `role`, whose hash() is `hash`, ascending.
  std::span<const std::uint32_t> of_role(std::string_view role, std::uint64_t hash) const;
  static std::uint64_t hash(std::string_view role) { return TextHash{}(role); }
  // Starts fetching what of_role reads first for a role of this hash.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // The number that stands for the model a grant names ("*" included), or
  // kNoModel for a name no grant gives.
  std::uint32_t model_number(std::string_view model) const;
  // The model_number of the grant at `position`.
  std::uint32_t model_of(std::size_t position) const { return models_of_[position]; }
  std::uint16_t traits_of(std::size_t position) const { return traits_of_[position]; }
  // The trait of an action name; 0 for a name no grant lists.
  static std::uint16_t action_trait(std::string_view action);

  static constexpr std::uint32_t kNoModel = UINT32_MAX;

 private:
  struct Role {
    std::uint32_t key_at = 0;  // its text in keys_
    std::uint32_t key_size = 0;
    std::uint32_t first = 0;   // its positions in positions_
    std::uint32_t count = 0;
  };
  // A slot holds the top half of a role's hash and its number plus one (0:
  // empty), so that a probe reads eight bytes until the hashes match.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t role = 0;
  };
  std::vector<Slot> slots_;               // a power of two, at most half full; probed in turn
  std::vector<Role> roles_;               // first-seen order
  std::string keys_;                      // the roles' texts, one after another
  std::vector<std::uint32_t> positions_;  // grouped by role, ascending within one
  std::vector<std::uint32_t> models_of_;  // by position
  std::vector<std::uint16_t> traits_of_;  // by position
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> model_numbers_;
};

struct RbacPolicy {
  TextSet roles;              // the managed roles; never holds ""
  std::vector<Grant> grants;  // policy order: row conditions list restrictions in it
  TextSet models;             // the models the grants name ("*" included)
  RbacMode mode = RbacMode::Overlay;
  GrantIndex index;           // of `grants`
  // Tells this policy from every other one read (a copy keeps it, and holds
  // the same grants): what a request keeps of its answers is filed under it.
  // 0 for a policy not read by from_json, whose answers are not kept.
  std::uint64_t serial = 0;

  static Result<RbacPolicy> from_json(const Json& value);
};

// The grant at position `index` of "grants".
Result<Grant> parse_grant(std::size_t index, const Json& value);

// Refuses a grant that governs `model` (named, or "*") whose condition
// compares a field of it with a value its column would hold rounded
// (schema::rounds_in_column): the row condition would admit a neighbouring
// value on some engines and not on the other executors.
Status check_grant_numbers(const RbacPolicy& policy, const schema::Schema& model);
// Whether some grant's condition holds a value a double column would round,
// whatever model declares it.
bool may_round(const RbacPolicy& policy);

Result<WriteAction> write_action_from_str(std::string_view text);
std::string_view write_action_name(WriteAction action);

// What the policy allows one context on one model.
struct ModelDecision {
  TextSet actions;                     // may be empty: the context may do nothing
  std::optional<TextSet> readFields;   // absent: reads not narrowed
  std::optional<TextSet> writeFields;  // absent: writes not narrowed
};

// None when the policy does not govern the context on the model.
std::optional<ModelDecision> decide(const RbacPolicy& policy, const std::vector<std::string>& exempt,
                                    const Context* ctx, std::string_view model);

// Refuse with "ERR_PERMISSION:RBAC:..." an action the decision lacks.
Status ensure_read(const PolicyBundle& bundle, std::string_view model, const Context* ctx);
Status ensure_write(const PolicyBundle& bundle, std::string_view model, const Context* ctx, WriteAction action);

// The rows one grant covers for a caller with this user id, or none when the
// grant covers every row. A null in the grant's condition is written as
// row_guard::stored_null(), which every executor reads as a stored null.
std::optional<Json> grant_row_restriction(const Grant& grant, const std::optional<std::string>& userId);

// The condition the rows of `action` must meet, or none when RBAC does not
// restrict them. Does not check that the action is allowed.
std::optional<Json> row_condition(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                                  std::string_view action);

// What every row a context writes by one action must meet: the condition of
// at least one grant that allows the action, as a row-security policy checks
// new rows. Holds pointers into the policy's grants.
struct WrittenRowBound {
  std::vector<const Json*> conditions;  // each allowing grant's condition, in policy order; never empty
  // Each field a condition names, with the value every condition naming it
  // gives it, or nullptr where they disagree.
  std::unordered_map<std::string_view, const Json*> agreement;

  // The value every condition that names `field` gives it (a null as null),
  // or nullptr when they disagree.
  const Json* agreed(std::string_view field) const;
};

// None when the policy does not bound the context's written rows: no policy,
// not governed, or one allowing grant without a condition (an owner-only
// grant's owner is the planner's, see owner_limited). Does not check that
// the action is allowed.
std::optional<WrittenRowBound> written_row_bound(const PolicyBundle& bundle, std::string_view model,
                                                 const Context* ctx, WriteAction action);

// Whether the rows of `action` are restricted for the context (row_condition
// has one) and one of the grants that admit it is owner-only: such a caller
// reaches its own rows through the owner field, so it must not choose what
// that field holds.
bool owner_limited(const PolicyBundle& bundle, std::string_view model, const Context* ctx, WriteAction action);

// The caller's filter narrowed by the row condition: {"$and": [row condition,
// filter]} (the filter behind it, row_guard::behind), or either alone. An
// absent, null or {} filter counts as none;
// any other filter that is not an object is refused, since dropping it would
// widen the read or write to every row.
Result<std::optional<Json>> merge_row_condition(const PolicyBundle& bundle, std::string_view model,
                                                const Context* ctx, std::string_view action,
                                                std::optional<Json> filter);

// The static name sets of the permission module narrowed by the decision;
// absent stays absent when RBAC does not narrow.
permission::NameSet overlay_readable_fields(const PolicyBundle& bundle, std::string_view model,
                                            const Context* ctx, permission::NameSet static_set);
permission::NameSet overlay_writable_fields(const PolicyBundle& bundle, std::string_view model,
                                            const Context* ctx, permission::NameSet static_set);

// The fields and computed fields the context may read on a model, schema
// rules and RBAC together, asked name by name: what
// overlay_readable_fields(…, get_readable_fields(…)) holds (and its
// counterpart for computes), without building either set. Made once per
// request; a name then costs a lookup in the model and in the lists of the
// grants that serve the context's reads, whatever the model's width. Holds
// references to its arguments.
class ReadableNames {
 public:
  ReadableNames(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx);
  // False without a context, where every name is readable.
  bool narrows() const { return ctx_ != nullptr; }
  // Whether the set holds `name`, a declared field or computed field.
  bool field(std::string_view name) const;
  bool compute(std::string_view name) const;
  // Whether the readable fields are every declared field; every_member adds
  // the relations and computed fields.
  bool every_field() const;
  bool every_member() const;

 private:
  bool listed(std::string_view name) const;
  bool lists_every(bool computes) const;

  const PolicyBundle& bundle_;
  const schema::Schema& schema_;
  const Context* ctx_;
  std::vector<const TextSet*> lists_;  // of the grants serving reads; empty when none narrows them
  bool twin_ = false;                  // an archive twin of a model the grants name
};

// The fields the context may write on a model, schema rules and RBAC
// together, asked name by name: what overlay_writable_fields(…,
// get_writable_fields(…)) holds, without building it. Holds references to
// its arguments.
class WritableNames {
 public:
  WritableNames(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx);
  // False without a context, where every name is writable.
  bool narrows() const { return ctx_ != nullptr; }
  // Whether the set holds `name`, a declared field.
  bool field(std::string_view name) const;

 private:
  const PolicyBundle& bundle_;
  const schema::Schema& schema_;
  const Context* ctx_;
  bool model_verdict_ = true;          // can_write_schema
  std::vector<const TextSet*> lists_;  // of the grants serving writes; empty when none narrows them
};

// Whether the context may read the model at all: its read rule (with
// "creator" assumed to pass) and the RBAC read action.
bool reads_model(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx);

// Whether the context may read every field, relation and computed field of
// the model. A caller's own pipeline stages or expression variables can copy
// any field into a selected name, so such freedom is only for contexts that
// read everything.
bool reads_whole_model(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx);

// Field rules and the decision's readable fields, judged on the path's root.
// "_id" gets no exception here: a grant with readFields must list it. A root
// the model does not declare (no field, relation, "_id" or owner field) is
// readable only to a context that reads the whole model.
bool is_field_readable_overlay(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx,
                               std::string_view path);

// The field a relation's documents must not carry for the context: the
// relation's `foreign_field` (a view of it is returned) when the context may
// not read `local_field` on the parent, since every related document holds
// the local value there. The parent's documents may themselves have come
// through a link whose key the context may not read: `parent_hidden` names
// that key on the parent, hidden like a field the rules hide. Empty when the
// context may read the local field.
std::string_view hidden_join_field(const PolicyBundle& bundle, const schema::Schema& parent, const Context* ctx,
                                   std::string_view local_field, std::string_view foreign_field,
                                   std::string_view parent_hidden);

// Whether `path` on a model reads its hidden join field `hidden` (empty:
// none): the field, a path inside it, or a name a SQL source maps onto its
// column.
bool reaches_hidden_join(const schema::Schema& model, std::string_view path, std::string_view hidden);

// The data reduced to "_id" and the writable roots, or unchanged when nothing
// narrows it or it is not an object.
Json filter_writable_data_overlay(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx,
                                  Json data);

// The write against the document read by the permission probe: allowed when
// an applicable grant is unrestricted or its restriction holds on the
// document.
Status ensure_write_on_doc(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                           WriteAction action, const Json& doc);

// The fields the probe must read to judge a stored document for the
// context: "createdBy" for an owner-only grant and the condition keys, in
// first-seen order.
std::vector<std::string> probe_condition_fields(const PolicyBundle& bundle, std::string_view model,
                                                const Context* ctx, std::string_view action);

// The fields that decide which of the model's rows the grants listing
// `action` reach, whoever holds them: "createdBy" for an owner-only grant and
// each key of a grant's condition, in first-seen order. Empty without a
// policy or when no such grant restricts its rows.
std::vector<std::string> row_fields(const PolicyBundle& bundle, std::string_view model, std::string_view action);

// Strict JSON equality: same type and value, where an integer never equals a
// floating-point number and signed and unsigned integers compare by value.
bool json_equal(const Json& a, const Json& b);

// Equality as every executor's filter compares a condition's value: numbers
// by value (1 and 1.0, -0.0 and 0, never 2^53 + 1 and the double 2^53),
// anything else as json_equal.
bool values_equal(const Json& a, const Json& b);

// Whether a stored value meets the equality with a grant condition's
// `wanted`: equal by values_equal, or an array holding such an element (a
// null `wanted`: a stored null, or an array holding one).
bool holds_value(const Json& stored, const Json& wanted);

// Whether a document meets a grant condition's equality on the dotted `path`
// as every executor's filter reads it: some value the path reaches through
// objects and arrays (path_reach.hpp) holds `wanted` (holds_value).
bool path_meets(const Json& doc, std::string_view path, const Json& wanted);

}  // namespace orvane::rbac
