// Schema permissions: the user context, role rules, and the readable and
// writable sets and owner condition derived from them.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace orvane::permission {

using schema::RuleList;

// Room for what the access decisions of one request work out from its
// context (the RBAC grants that apply to it, model by model), so that an
// answer asked for again is not worked out again from every role. A context
// serves one request on one thread. A copy, or a context moved to, starts
// empty: what is kept may point into the context it was made from.
class ContextMemo {
 public:
  ContextMemo() = default;
  ContextMemo(const ContextMemo&) noexcept {}
  ContextMemo(ContextMemo&&) noexcept {}
  ContextMemo& operator=(const ContextMemo&) noexcept {
    clear();
    return *this;
  }
  ContextMemo& operator=(ContextMemo&&) noexcept {
    clear();
    return *this;
  }
  ~ContextMemo() = default;

  // The value of type T kept here, made empty on first use.
  template <class T>
  T& get() const {
    static constexpr char kTag = 0;
    if (tag_ != &kTag) {
      value_ = std::make_shared<T>();
      tag_ = &kTag;
    }
    return *static_cast<T*>(value_.get());
  }

 private:
  void clear() noexcept {
    value_.reset();
    tag_ = nullptr;
  }

  mutable std::shared_ptr<void> value_;
  mutable const void* tag_ = nullptr;  // which T value_ holds
};

struct Context {
  std::optional<std::string> userId;
  std::optional<std::vector<std::string>> roles;  // string elements only
  std::optional<std::string> role;
  bool internal = false;                          // only JSON true marks a system call
  ContextMemo memo;                               // never part of what the context says
};

enum class UnconfiguredPolicy { Open, Closed };

Result<UnconfiguredPolicy> unconfigured_from_str_or_err(std::string_view text);
std::string_view unconfigured_name(UnconfiguredPolicy policy);

struct RoleRules {
  std::vector<std::string> exemptRoles;
  std::vector<std::string> denyWriteRoles;
  UnconfiguredPolicy unconfigured = UnconfiguredPolicy::Open;
};

// How a "creator" entry of a rule list is decided.
struct CreatorCheck {
  enum class Mode { Assume, Deny, AgainstDoc };
  Mode mode = Mode::Assume;
  const Json* doc = nullptr;  // the stored document, for AgainstDoc

  static CreatorCheck assume() { return {Mode::Assume, nullptr}; }
  static CreatorCheck deny() { return {Mode::Deny, nullptr}; }
  static CreatorCheck against_doc(const Json& doc) { return {Mode::AgainstDoc, &doc}; }
};

enum class WriteAction { Insert, Update, Remove };

// Absent (unrestricted) exactly when the call has no context.
using Names = std::set<std::string, std::less<>>;
using NameSet = std::optional<Names>;

// A JSON object gives a context; any other value gives none.
std::optional<Context> context_from_value(const Json& value);

// A role list that grants rights (exempt roles, meta-policy roles) must not
// hold "": that is the effective role of every context without roles, so
// a host filling the list from an empty setting would open everything to
// anonymous callers. Fails naming `path`.
Status check_no_empty_role(const std::vector<std::string>& roles, std::string_view path);

// roles when present and non-empty, else [role], else [""]; never empty.
std::vector<std::string> effective(const Context& ctx);
// The same roles as a view into the context, for decisions that must not
// allocate; valid while the context lives.
std::span<const std::string> effective_view(const Context& ctx);
bool has_any(const Context& ctx, const std::vector<std::string>& list);
// Whether the context holds a deny-write role: among its effective roles, or
// as `role` beside a non-empty `roles`, where it is no effective role. A
// restriction counts wherever the host put it; read only as effective roles,
// {"roles": ["member"], "role": "banned"} would write. Every write check and
// permission answer asks this.
bool denies_write(const RoleRules& rules, const Context& ctx);

bool evaluate(const RoleRules& rules, const Context* ctx, const RuleList& rule, CreatorCheck check);
bool can_read_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
bool can_write_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);

NameSet get_readable_fields(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
NameSet get_writable_fields(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
// Whether get_readable_fields holds the declared field `def` (true without a
// context), asked of one field.
bool field_readable(const RoleRules& rules, const Context* ctx, const schema::FieldDef& def);
// Whether get_writable_fields holds the declared field `def` (true without a
// context), given can_write_schema's verdict on the model.
bool field_writable(const RoleRules& rules, const Context* ctx, const schema::FieldDef& def, bool model_verdict);
// A path is judged by its root field (what a document store reads) and by
// the field whose column it reaches on a SQL source (schema/reach.hpp), so
// any spelling of a hidden field is hidden too. Names that reach no declared
// field are readable.
bool is_field_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                       std::string_view path);
// The keys of a write document that the context may write. Without a context
// the data comes back as given. With one, data that is neither an object nor
// null fails with kWriteDataNotObject: handing back a list of documents
// unfiltered would let a caller take it for filtered data.
Result<Json> filter_writable_data(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                                  Json data);
inline constexpr std::string_view kWriteDataNotObject = "data 必须是 dict";
// An object reduced to the key "_id" and the keys whose root segment
// `writable(root)` admits; kept values are moved, not copied. Other values
// pass unchanged.
template <class Writable>
Json keep_writable_roots(Json object, const Writable& writable) {
  if (!object.is_object()) return object;
  // The members not kept are taken out where they stand: the kept ones are
  // neither copied nor moved.
  auto& members = object.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    if (it->first == "_id" || writable(types::root_segment(it->first))) {
      ++it;
    } else {
      it = members.erase(it);
    }
  }
  return object;
}
NameSet get_readable_relations(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
bool is_relation_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                          std::string_view name);
NameSet get_readable_computes(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
// Whether the read rules of every field (and, for reads_every_member, of
// every relation and computed field too) of the model let the context in:
// the readable sets above hold the whole of their maps. Judged by the
// model's distinct rules, not field by field.
bool reads_every_field(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
bool reads_every_member(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
bool should_inject_owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
// The filter behind the owner condition, {"$and": [owner condition, filter]}
// (row_guard::behind); the owner condition alone for a falsy filter, the
// filter as it is when no owner condition applies.
std::optional<Json> merge_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                          const Context* ctx, const Json* filter);

// The field that holds a document's owner: the one a "creator" entry and an
// RBAC owner-only grant judge.
inline constexpr std::string_view kOwnerField = "createdBy";

// The condition no row meets, by its meaning on every executor:
// {"_id": {"$in": []}}. A marker key tested for true would meet a document
// that stores that key, on the executors that compare it as a field.
Json no_rows();

// The caller's own documents: {"createdBy": userId}, or, without a non-empty
// user id, no_rows().
Json owner_part(const std::optional<std::string>& userId);

// The condition that narrows reads to the caller's own documents, or none when
// it does not apply: {"createdBy": userId}, or, for a caller without a user
// id, no_rows().
std::optional<Json> owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);

// merge_owner_condition on a filter the caller owns: merged in place, no copy.
void apply_owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                           std::optional<Json>& filter);

}  // namespace orvane::permission
