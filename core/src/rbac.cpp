// The role-based access policy: reading it, deciding for a context, and
// applying the decision to rows, fields and stored documents.
#include "rbac.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "row_guard.hpp"
#include "schema/reach.hpp"
#include "schema/registry/policy.hpp"
#include "types.hpp"

namespace orvane::rbac {

namespace {

constexpr std::string_view kRead = "read";
constexpr std::string_view kWriteActions[] = {"insert", "update", "remove"};
// Every key a grant may hold.
constexpr std::string_view kGrantKeys[] = {"role",       "model",     "actions",  "readFields",
                                           "writeFields", "ownerOnly", "condition"};
// Every key a policy may hold.
constexpr std::string_view kPolicyKeys[] = {"grants", "mode", "roles"};

using Roles = std::span<const std::string>;

// ---------------------------------------------------------------- reading

Result<RbacMode> read_mode(const Json* value) {
  if (value == nullptr || value->is_null()) return RbacMode::Overlay;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text == "overlay") return RbacMode::Overlay;
    if (text == "enforce") return RbacMode::Enforce;
  }
  return fail(fmt("RBAC mode {} 非法（仅支持 overlay / enforce）", {compact(*value)}));
}

Result<TextSet> read_roles(const Json* value) {
  TextSet roles;
  if (value == nullptr || value->is_null()) return roles;
  if (!value->is_object()) return fail(fmt("RBAC roles 必须是对象，实际 {}", {compact(*value)}));
  // Keys arrive in byte order, so the empty key is always met first.
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.key().empty()) return fail("RBAC roles 含空角色名");
    roles.insert(it.key());
  }
  return roles;
}

Result<std::string> read_name(const Json& grant, std::string_view key, const std::string& at) {
  const std::string* text = non_empty_text(grant, key);
  if (text == nullptr) return fail(fmt("RBAC grants[{}].{} 必须是非空字符串", {at, key}));
  return *text;
}

bool is_action(std::string_view text) {
  return text == kRead || std::find(std::begin(kWriteActions), std::end(kWriteActions), text) != std::end(kWriteActions);
}

Result<std::vector<std::string>> read_actions(const Json* value, const std::string& at) {
  if (value == nullptr || !value->is_array()) return fail(fmt("RBAC grants[{}].actions 必须是非空数组", {at}));
  if (value->empty()) return fail(fmt("RBAC grants[{}].actions 不能为空（不授权请移除该 grant）", {at}));
  std::vector<std::string> actions;
  auto add = [&actions](std::string_view name) {
    if (std::find(actions.begin(), actions.end(), name) == actions.end()) actions.emplace_back(name);
  };
  for (const auto& element : *value) {
    if (!element.is_string()) return fail(fmt("RBAC grants[{}].actions 含非字符串项 {}", {at, compact(element)}));
    const auto& text = element.get_ref<const std::string&>();
    if (text == "write") {
      for (auto name : kWriteActions) add(name);
    } else if (is_action(text)) {
      add(text);
    } else {
      return fail(fmt("RBAC grants[{}].actions 含非法值 \"{}\"（仅支持 read/insert/update/remove/write）", {at, text}));
    }
  }
  return actions;
}

Result<std::optional<TextSet>> read_field_list(const Json* value, std::string_view key, const std::string& at) {
  if (value == nullptr || value->is_null()) return std::optional<TextSet>();
  if (!value->is_array()) {
    return fail(fmt("RBAC grants[{}].{} 必须是字符串数组，实际 {}", {at, key, compact(*value)}));
  }
  // An empty list would silently forbid every field; the host must say so by
  // removing the grant instead.
  if (value->empty()) return fail(fmt("RBAC grants[{}].{} 不能为空数组（全禁请移除该 grant）", {at, key}));
  TextSet names;
  for (const auto& element : *value) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) {
      return fail(fmt("RBAC grants[{}].{} 含非法项 {}（须非空字符串）", {at, key, compact(element)}));
    }
    names.insert(element.get<std::string>());
  }
  return std::optional<TextSet>(std::move(names));
}

Result<std::optional<Json>> read_condition(const Json* value, const std::string& at) {
  if (value == nullptr || value->is_null()) return std::optional<Json>();
  if (!value->is_object()) {
    return fail(fmt("RBAC grants[{}].condition 必须是对象（等值条件），实际 {}", {at, compact(*value)}));
  }
  // Only flat equalities: this keeps a condition a plain filter on any
  // backend and lets the document check compare values directly.
  for (auto it = value->begin(); it != value->end(); ++it) {
    const std::string& key = it.key();
    if (key.empty() || key.front() == '$') {
      return fail(fmt("RBAC grants[{}].condition 键 \"{}\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）", {at, key}));
    }
    if (it->is_structured()) {
      return fail(fmt("RBAC grants[{}].condition[\"{}\"] 必须是标量（string/number/bool/null），实际 {}",
                      {at, key, compact(*it)}));
    }
  }
  return std::optional<Json>(*value);
}

// ---------------------------------------------------------------- grants

bool lists(const Grant& grant, std::string_view action) {
  return std::find(grant.actions.begin(), grant.actions.end(), action) != grant.actions.end();
}

bool lists_write(const Grant& grant) {
  return std::any_of(std::begin(kWriteActions), std::end(kWriteActions),
                     [&grant](std::string_view action) { return lists(grant, action); });
}

// The model whose grants govern an archive twin that no grant names, or ""
// when the model is not such a twin. A twin holds its model's removed
// documents, so in overlay mode the model's grants narrow it as well: archiving
// a document must not lift the row conditions and field limits it was read
// under.
std::string_view inherited_from(const RbacPolicy& policy, std::string_view model) {
  using schema::kArchiveSuffix;
  if (policy.mode != RbacMode::Overlay || model.size() <= kArchiveSuffix.size() || !model.ends_with(kArchiveSuffix) ||
      policy.models.contains(model)) {
    return {};
  }
  return model.substr(0, model.size() - kArchiveSuffix.size());
}

// Whether a grant speaks of the model.
bool names(const RbacPolicy& policy, const Grant& grant, std::string_view model) {
  if (grant.model == model || grant.model == "*") return true;
  const std::string_view primary = inherited_from(policy, model);
  return !primary.empty() && grant.model == primary;
}

bool applies(const RbacPolicy& policy, const Grant& grant, Roles roles, std::string_view model) {
  if (!names(policy, grant, model)) return false;
  return std::find(roles.begin(), roles.end(), grant.role) != roles.end();
}

// An applicable grant that also lists the action.
bool applies_to(const RbacPolicy& policy, const Grant& grant, Roles roles, std::string_view model,
                std::string_view action) {
  return applies(policy, grant, roles, model) && lists(grant, action);
}

// Whether the policy governs the context on the model at all (a decision
// exists). Checked without building the decision's sets, since most calls
// need only this and the grants.
bool governs(const RbacPolicy& policy, const std::vector<std::string>& exempt, const Context* ctx,
             std::string_view model) {
  if (ctx == nullptr || ctx->internal) return false;
  if (permission::has_any(*ctx, exempt)) return false;
  Roles roles = permission::effective_view(*ctx);
  if (policy.mode == RbacMode::Enforce) {
    // A managed role is governed on every model, even with no grant for it:
    // what no grant allows is refused.
    return std::any_of(roles.begin(), roles.end(), [&](const std::string& r) { return policy.roles.contains(r); });
  }
  return std::any_of(policy.grants.begin(), policy.grants.end(),
                     [&](const Grant& g) { return applies(policy, g, roles, model); });
}

// The union of the field lists of the grants serving one kind of access.
class FieldUnion {
 public:
  void add(const std::optional<TextSet>& fields) {
    if (unrestricted_) return;
    if (!fields) {
      // One grant without a list lifts the limit of all the others.
      unrestricted_ = true;
      names_.clear();
      return;
    }
    names_.insert(fields->begin(), fields->end());
  }
  std::optional<TextSet> take() && {
    if (unrestricted_ || names_.empty()) return std::nullopt;
    return std::move(names_);
  }

 private:
  bool unrestricted_ = false;
  TextSet names_;
};

std::string denied_message(std::string_view model, std::string_view action) {
  return fmt("ERR_PERMISSION:RBAC:角色对 [{}] 无 [{}] 权限", {model, action});
}

Status ensure_action(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                     std::string_view action) {
  if (!bundle.rbac) return ok_status();
  const RbacPolicy& policy = *bundle.rbac;
  if (!governs(policy, bundle.roleRules.exemptRoles, ctx, model)) return ok_status();
  Roles roles = permission::effective_view(*ctx);
  for (const Grant& g : policy.grants) {
    if (applies_to(policy, g, roles, model, action)) return ok_status();
  }
  return fail(denied_message(model, action));
}

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned == b_unsigned) {
    return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                      : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Json& signed_one = a_unsigned ? b : a;
  const Json& unsigned_one = a_unsigned ? a : b;
  const auto value = signed_one.get<std::int64_t>();
  return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
}

// Whether a stored document meets a row restriction. Restrictions are built
// by grant_row_restriction, and a grant's condition never holds a "$" key, so
// "$and" nests at most once.
bool satisfies(const Json& doc, const Json& restriction) {
  if (!doc.is_object() || !restriction.is_object()) return false;
  if (restriction.size() == 1) {
    auto all = restriction.find("$and");
    if (all != restriction.end() && all->is_array()) {
      return std::all_of(all->begin(), all->end(), [&doc](const Json& part) { return satisfies(doc, part); });
    }
  }
  for (auto it = restriction.begin(); it != restriction.end(); ++it) {
    // A dotted key is a path, as the filter that found the document read it;
    // a SQL probe hands a double column's 1 back as 1.0.
    const Json* found = member_at_path(doc, it.key());
    if (found == nullptr) return false;
    if (row_guard::is_stored_null(it.value()) ? !found->is_null() : !holds_value(*found, it.value())) return false;
  }
  return true;
}


}  // namespace

// ---------------------------------------------------------------- reader

Result<RbacPolicy> RbacPolicy::from_json(const Json& value) {
  if (!value.is_object()) return fail("RBAC 策略必须是对象");
  // A misspelt "grants" or "mode" would leave an overlay policy without a
  // grant, which limits nobody: the policy would open what it meant to close.
  for (const auto& [key, ignored] : value.items()) {
    if (std::find(std::begin(kPolicyKeys), std::end(kPolicyKeys), key) != std::end(kPolicyKeys)) continue;
    return fail(fmt("RBAC 策略含未知键 \"{}\"（仅支持 mode / roles / grants）", {key}));
  }
  RbacPolicy policy;
  auto mode = read_mode(member(value, "mode"));
  if (!mode) return std::move(mode).failure();
  policy.mode = mode.value();
  auto roles = read_roles(member(value, "roles"));
  if (!roles) return std::move(roles).failure();
  policy.roles = std::move(roles).value();
  if (policy.mode == RbacMode::Enforce && policy.roles.empty()) {
    return fail("RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）");
  }
  const Json* grants = member(value, "grants");
  if (grants == nullptr || grants->is_null()) return policy;
  if (!grants->is_array()) return fail(fmt("RBAC grants 必须是数组，实际 {}", {compact(*grants)}));
  policy.grants.reserve(grants->size());
  for (std::size_t i = 0; i < grants->size(); ++i) {
    auto grant = parse_grant(i, (*grants)[i]);
    if (!grant) return std::move(grant).failure();
    // Enforce mode governs the listed roles only: a caller holding an unlisted
    // role alone is limited by nothing, its grant's limits included.
    if (policy.mode == RbacMode::Enforce && !policy.roles.contains(grant.value().role)) {
      return fail(fmt("RBAC grants[{}] 的角色 \"{}\" 不在 roles 中：enforce 模式只管 roles 列出的角色，"
                      "只持有该角色的调用方不受任何限制，grant 的限制也不生效（拒绝；请把 \"{}\" 列入 roles）",
                      {std::to_string(i), grant.value().role, grant.value().role}));
    }
    policy.models.insert(grant.value().model);
    policy.grants.push_back(std::move(grant).value());
  }
  return policy;
}

Result<Grant> parse_grant(std::size_t index, const Json& value) {
  const std::string at = std::to_string(index);
  if (!value.is_object()) return fail(fmt("RBAC grants[{}] 必须是对象", {at}));
  // A grant is the unit of access: a key it ignores ("readfields",
  // "conditon") can only have been meant as a limit, and ignored it widens
  // the grant.
  for (const auto& [key, ignored] : value.items()) {
    if (std::find(std::begin(kGrantKeys), std::end(kGrantKeys), key) != std::end(kGrantKeys)) continue;
    return fail(fmt("RBAC grants[{}] 含未知键 \"{}\"（仅支持 role / model / actions / readFields / writeFields / ownerOnly / "
                    "condition）",
                    {at, key}));
  }
  Grant grant;
  auto role = read_name(value, "role", at);
  if (!role) return std::move(role).failure();
  grant.role = std::move(role).value();
  auto model = read_name(value, "model", at);
  if (!model) return std::move(model).failure();
  grant.model = std::move(model).value();
  auto actions = read_actions(member(value, "actions"), at);
  if (!actions) return std::move(actions).failure();
  grant.actions = std::move(actions).value();
  auto reads = read_field_list(member(value, "readFields"), "readFields", at);
  if (!reads) return std::move(reads).failure();
  grant.readFields = std::move(reads).value();
  auto writes = read_field_list(member(value, "writeFields"), "writeFields", at);
  if (!writes) return std::move(writes).failure();
  grant.writeFields = std::move(writes).value();
  // Only a boolean: "yes" or 0 from a loosely typed host would otherwise
  // decide whether the grant covers every row.
  const Json* owner_only = member(value, "ownerOnly");
  if (owner_only != nullptr && !owner_only->is_null() && !owner_only->is_boolean()) {
    return fail(fmt("RBAC grants[{}].ownerOnly 必须是布尔值，实际 {}", {at, compact(*owner_only)}));
  }
  grant.ownerOnly = owner_only != nullptr && owner_only->is_boolean() && owner_only->get<bool>();
  auto condition = read_condition(member(value, "condition"), at);
  if (!condition) return std::move(condition).failure();
  grant.condition = std::move(condition).value();
  return grant;
}

Result<WriteAction> write_action_from_str(std::string_view text) {
  if (text == "insert") return WriteAction::Insert;
  if (text == "update") return WriteAction::Update;
  if (text == "remove") return WriteAction::Remove;
  return fail(fmt("RBAC action \"{}\" 非法（仅支持 read / insert / update / remove）", {text}));
}

std::string_view write_action_name(WriteAction action) {
  switch (action) {
    case WriteAction::Insert: return kWriteActions[0];
    case WriteAction::Update: return kWriteActions[1];
    case WriteAction::Remove: return kWriteActions[2];
  }
  return kWriteActions[0];
}

// ---------------------------------------------------------------- decisions

std::optional<ModelDecision> decide(const RbacPolicy& policy, const std::vector<std::string>& exempt,
                                    const Context* ctx, std::string_view model) {
  if (!governs(policy, exempt, ctx, model)) return std::nullopt;
  Roles roles = permission::effective_view(*ctx);
  ModelDecision decision;
  FieldUnion reads;
  FieldUnion writes;
  for (const Grant& g : policy.grants) {
    if (!applies(policy, g, roles, model)) continue;
    decision.actions.insert(g.actions.begin(), g.actions.end());
    if (lists(g, kRead)) reads.add(g.readFields);
    if (lists_write(g)) writes.add(g.writeFields);
  }
  decision.readFields = std::move(reads).take();
  decision.writeFields = std::move(writes).take();
  // When its document was archived is the twin's own field, which the
  // model's grants cannot list.
  if (decision.readFields && !inherited_from(policy, model).empty()) decision.readFields->insert("deletedAt");
  return decision;
}

Status ensure_read(const PolicyBundle& bundle, std::string_view model, const Context* ctx) {
  return ensure_action(bundle, model, ctx, kRead);
}

bool may_round(const RbacPolicy& policy) {
  return std::any_of(policy.grants.begin(), policy.grants.end(), [](const Grant& grant) {
    return grant.condition && std::any_of(grant.condition->begin(), grant.condition->end(), [](const Json& value) {
             return schema::rounds_in_column("number", value);
           });
  });
}

Status check_grant_numbers(const RbacPolicy& policy, const schema::Schema& model) {
  for (std::size_t i = 0; i < policy.grants.size(); ++i) {
    const Grant& grant = policy.grants[i];
    if (!grant.condition || (grant.model != "*" && grant.model != model.name)) continue;
    for (auto it = grant.condition->begin(); it != grant.condition->end(); ++it) {
      auto field = model.fields.find(it.key());
      if (field == model.fields.end() || !schema::rounds_in_column(field->second.type, it.value())) continue;
      return fail(fmt("RBAC grants[{}].condition[\"{}\"] 的整数 {} 超出 ±2^53，而模型 {} 的该字段声明为 {}"
                      "（列中存双精度浮点数，只能存其近似值）：行条件在各执行器上的结果不一致，拒绝",
                      {std::to_string(i), it.key(), compact(it.value()), model.name, field->second.type}));
    }
  }
  return ok_status();
}

Status ensure_write(const PolicyBundle& bundle, std::string_view model, const Context* ctx, WriteAction action) {
  return ensure_action(bundle, model, ctx, write_action_name(action));
}

namespace {

// A grant's condition as a filter: a null becomes the stored-null test, the
// one reading every executor shares.
std::optional<Json> condition_filter(const Grant& grant) {
  if (!grant.condition) return std::nullopt;
  Json out = *grant.condition;
  for (auto& value : out) {
    if (value.is_null()) value = row_guard::stored_null();
  }
  return out;
}

}  // namespace

std::optional<Json> grant_row_restriction(const Grant& grant, const std::optional<std::string>& userId) {
  if (!grant.ownerOnly) return condition_filter(grant);
  // A caller without a user id owns nothing: the impossible marker keeps it
  // from every row instead of letting it see all of them.
  Json owner = permission::owner_part(userId);
  if (!grant.condition) return owner;
  Json both = Json::array();
  both.push_back(std::move(owner));
  both.push_back(*condition_filter(grant));
  return Json{{"$and", std::move(both)}};
}

std::optional<Json> row_condition(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                                  std::string_view action) {
  if (!bundle.rbac) return std::nullopt;
  const RbacPolicy& policy = *bundle.rbac;
  if (!governs(policy, bundle.roleRules.exemptRoles, ctx, model)) return std::nullopt;
  Roles roles = permission::effective_view(*ctx);
  Json restrictions = Json::array();
  for (const Grant& g : policy.grants) {
    if (!applies_to(policy, g, roles, model, action)) continue;
    auto restriction = grant_row_restriction(g, ctx->userId);
    // One grant that covers every row makes the others' limits moot.
    if (!restriction) return std::nullopt;
    restrictions.push_back(std::move(*restriction));
  }
  if (restrictions.empty()) return std::nullopt;
  if (restrictions.size() == 1) return std::move(restrictions[0]);
  return Json{{"$or", std::move(restrictions)}};
}

bool owner_limited(const PolicyBundle& bundle, std::string_view model, const Context* ctx, WriteAction action) {
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return false;
  const std::string_view action_text = write_action_name(action);
  Roles roles = permission::effective_view(*ctx);
  bool owner_only = false;
  for (const Grant& g : bundle.rbac->grants) {
    if (!applies_to(*bundle.rbac, g, roles, model, action_text)) continue;
    // A grant that reaches every row lets the caller write any row anyway.
    if (!g.ownerOnly && !g.condition) return false;
    owner_only = owner_only || g.ownerOnly;
  }
  return owner_only;
}

const Json* WrittenRowBound::agreed(std::string_view field) const {
  const Json* value = nullptr;
  for (const Json* condition : conditions) {
    auto it = condition->find(field);
    if (it == condition->end()) continue;
    if (value != nullptr && !json_equal(*value, *it)) return nullptr;
    value = &*it;
  }
  return value;
}

std::optional<WrittenRowBound> written_row_bound(const PolicyBundle& bundle, std::string_view model,
                                                 const Context* ctx, WriteAction action) {
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return std::nullopt;
  const std::string_view action_text = write_action_name(action);
  Roles roles = permission::effective_view(*ctx);
  WrittenRowBound bound;
  for (const Grant& g : bundle.rbac->grants) {
    if (!applies_to(*bundle.rbac, g, roles, model, action_text)) continue;
    // A grant without a condition (or with {}) admits any row it writes.
    if (!g.condition || g.condition->empty()) return std::nullopt;
    bound.conditions.push_back(&*g.condition);
  }
  if (bound.conditions.empty()) return std::nullopt;
  return bound;
}

Result<std::optional<Json>> merge_row_condition(const PolicyBundle& bundle, std::string_view model,
                                                const Context* ctx, std::string_view action,
                                                std::optional<Json> filter) {
  bool narrows = false;
  if (filter && !filter->is_null()) {
    // Dropping an array or scalar filter would run the request over every row
    // the row condition allows, or the whole collection.
    if (!filter->is_object()) return fail(fmt("条件必须是对象，收到 {}", {filter->type_name()}));
    narrows = !filter->empty();
  }
  auto condition = row_condition(bundle, model, ctx, action);
  if (!narrows) return condition;
  if (!condition) return filter;
  return std::optional<Json>(row_guard::behind(std::move(*condition), std::move(*filter)));
}

// ---------------------------------------------------------------- fields

namespace {

permission::NameSet narrow(const std::optional<TextSet>& limit, permission::NameSet static_set) {
  if (!limit) return static_set;
  if (!static_set) {
    permission::Names out(limit->begin(), limit->end());
    out.insert("_id");
    return out;
  }
  permission::Names out;
  for (const auto& name : *static_set) {
    if (name == "_id" || limit->contains(name)) out.insert(out.end(), name);
  }
  return out;
}

std::optional<ModelDecision> decision_for(const PolicyBundle& bundle, std::string_view model, const Context* ctx) {
  if (!bundle.rbac) return std::nullopt;
  return decide(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model);
}

}  // namespace

permission::NameSet overlay_readable_fields(const PolicyBundle& bundle, std::string_view model,
                                            const Context* ctx, permission::NameSet static_set) {
  auto decision = decision_for(bundle, model, ctx);
  if (!decision) return static_set;
  return narrow(decision->readFields, std::move(static_set));
}

permission::NameSet overlay_writable_fields(const PolicyBundle& bundle, std::string_view model,
                                            const Context* ctx, permission::NameSet static_set) {
  auto decision = decision_for(bundle, model, ctx);
  if (!decision) return static_set;
  return narrow(decision->writeFields, std::move(static_set));
}

namespace {

// The field lists that make decide()'s readFields (read) or writeFields
// (any write action): those of the grants that serve the context on the
// model; none when the policy does not govern it there or one such grant
// lists no fields, which lifts the limit of all the others.
std::vector<const TextSet*> field_lists(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                                        bool reads) {
  std::vector<const TextSet*> out;
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return out;
  const Roles roles = permission::effective_view(*ctx);
  for (const Grant& g : bundle.rbac->grants) {
    if (!applies(*bundle.rbac, g, roles, model) || !(reads ? lists(g, kRead) : lists_write(g))) continue;
    const std::optional<TextSet>& fields = reads ? g.readFields : g.writeFields;
    if (!fields) return {};
    out.push_back(&*fields);
  }
  return out;
}

bool in_any(const std::vector<const TextSet*>& lists, std::string_view name) {
  return std::any_of(lists.begin(), lists.end(), [&](const TextSet* list) { return list->contains(name); });
}

// Whether the decision's readFields, if any, hold `name`: field_lists'
// walk, asked of one name without keeping the lists.
bool rbac_reads_name(const PolicyBundle& bundle, std::string_view model, const Context* ctx, std::string_view name) {
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return true;
  const Roles roles = permission::effective_view(*ctx);
  bool narrowed = false;
  for (const Grant& g : bundle.rbac->grants) {
    if (!applies_to(*bundle.rbac, g, roles, model, kRead)) continue;
    if (!g.readFields || g.readFields->contains(name)) return true;
    narrowed = true;
  }
  return !narrowed || (name == "deletedAt" && !inherited_from(*bundle.rbac, model).empty());
}


}  // namespace

ReadableNames::ReadableNames(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx)
    : bundle_(bundle), schema_(schema), ctx_(ctx), lists_(field_lists(bundle, schema.name, ctx, true)) {
  // When its document was archived is the twin's own field, which the
  // model's grants cannot list.
  twin_ = !lists_.empty() && !inherited_from(*bundle.rbac, schema.name).empty();
}

// narrow()'s test: "_id" stays whatever the lists say.
bool ReadableNames::listed(std::string_view name) const {
  return lists_.empty() || name == "_id" || in_any(lists_, name) || (twin_ && name == "deletedAt");
}

bool ReadableNames::field(std::string_view name) const {
  if (!narrows()) return true;
  auto it = schema_.fields.find(name);
  return it != schema_.fields.end() && permission::field_readable(bundle_.roleRules, ctx_, it->second) &&
         listed(name);
}

bool ReadableNames::compute(std::string_view name) const {
  if (!narrows()) return true;
  const schema::ComputeDef* def = schema_.compute(name);
  return def != nullptr &&
         (!def->read || permission::evaluate(bundle_.roleRules, ctx_, def->read, permission::CreatorCheck::assume())) &&
         listed(name);
}

// The lists are searched name by name only when together they are as long
// as what they must cover.
bool ReadableNames::lists_every(bool computes) const {
  if (lists_.empty()) return true;
  std::size_t listed_count = twin_ ? 1 : 0;
  for (const TextSet* list : lists_) listed_count += list->size();
  const std::size_t needed = schema_.fields.size() - (schema_.fields.contains("_id") ? 1 : 0) +
                             (computes ? schema_.computes.size() : 0);
  if (listed_count < needed) return false;
  auto is_listed = [&](const auto& entry) { return listed(entry.first); };
  return std::all_of(schema_.fields.begin(), schema_.fields.end(), is_listed) &&
         (!computes || std::all_of(schema_.computes.begin(), schema_.computes.end(), is_listed));
}

bool ReadableNames::every_field() const {
  return !narrows() || (permission::reads_every_field(bundle_.roleRules, schema_, ctx_) && lists_every(false));
}

bool ReadableNames::every_member() const {
  return !narrows() || (permission::reads_every_member(bundle_.roleRules, schema_, ctx_) && lists_every(true));
}

WritableNames::WritableNames(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx)
    : bundle_(bundle), schema_(schema), ctx_(ctx), lists_(field_lists(bundle, schema.name, ctx, false)) {
  if (ctx != nullptr) model_verdict_ = permission::can_write_schema(bundle.roleRules, schema, ctx);
}

bool WritableNames::field(std::string_view name) const {
  if (!narrows()) return true;
  auto it = schema_.fields.find(name);
  return it != schema_.fields.end() &&
         permission::field_writable(bundle_.roleRules, ctx_, it->second, model_verdict_) &&
         (lists_.empty() || name == "_id" || in_any(lists_, name));
}

bool reads_model(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx) {
  return permission::evaluate(bundle.roleRules, ctx, schema.read, permission::CreatorCheck::assume()) &&
         ensure_read(bundle, schema.name, ctx);
}

bool reads_whole_model(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx) {
  return ReadableNames(bundle, schema, ctx).every_member();
}

namespace {

// Whether the model declares the path's root: a field, a relation (judged by
// its own rules where relation paths are), "_id" and the owner field, which
// the module writes itself (timestamps and an archive's deletedAt are
// declared fields). Map lookups only: the cost does not grow with the model.
bool declares(const schema::Schema& schema, std::string_view path) {
  const std::string_view root = types::root_segment(path);
  return root == "_id" || root == permission::kOwnerField || schema.fields.find(root) != schema.fields.end() ||
         schema.relations.find(root) != schema.relations.end();
}

}  // namespace

bool is_field_readable_overlay(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx,
                               std::string_view path) {
  if (!permission::is_field_readable(bundle.roleRules, schema, ctx, path)) return false;
  if (!rbac_reads_name(bundle, schema.name, ctx, types::root_segment(path))) return false;
  // An undeclared name reaches whatever a document or row holds under it,
  // which no selection returns: a condition or sort on it would read a value
  // the context never sees. Only a context that reads the whole model keeps
  // naming such values; asked only for undeclared names.
  if (ctx == nullptr || ctx->internal || declares(schema, path)) return true;
  return reads_whole_model(bundle, schema, ctx);
}

std::string_view hidden_join_field(const PolicyBundle& bundle, const schema::Schema& parent, const Context* ctx,
                                   std::string_view local_field, std::string_view foreign_field,
                                   std::string_view parent_hidden) {
  if (foreign_field.empty()) return {};
  if (reaches_hidden_join(parent, local_field, parent_hidden) ||
      !is_field_readable_overlay(bundle, parent, ctx, local_field)) {
    return foreign_field;
  }
  return {};
}

bool reaches_hidden_join(const schema::Schema& model, std::string_view path, std::string_view hidden) {
  if (hidden.empty()) return false;
  const std::string_view root = types::root_segment(hidden);
  if (types::root_segment(path) == root) return true;
  const std::string* column = schema::column_field(model, path);
  return column != nullptr && *column == root;
}

Json filter_writable_data_overlay(const PolicyBundle& bundle, const schema::Schema& schema, const Context* ctx,
                                  Json data) {
  if (!data.is_object()) return data;
  const WritableNames writable(bundle, schema, ctx);
  if (!writable.narrows()) return data;
  return permission::keep_writable_roots(std::move(data), [&](std::string_view root) { return writable.field(root); });
}

// ---------------------------------------------------------------- documents

Status ensure_write_on_doc(const PolicyBundle& bundle, std::string_view model, const Context* ctx,
                           WriteAction action, const Json& doc) {
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return ok_status();
  const std::string_view action_text = write_action_name(action);
  Roles roles = permission::effective_view(*ctx);
  bool allowed = false;
  for (const Grant& g : bundle.rbac->grants) {
    if (!applies_to(*bundle.rbac, g, roles, model, action_text)) continue;
    allowed = true;
    auto restriction = grant_row_restriction(g, ctx->userId);
    if (!restriction || satisfies(doc, *restriction)) return ok_status();
  }
  if (!allowed) return fail(denied_message(model, action_text));
  return fail(fmt("ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于本人/条件内文档", {model, action_text}));
}

namespace {

// Appends, each once, the fields a grant's row restriction reads: the owner
// of an owner-only grant and the keys of its condition.
void add_restricted_fields(const Grant& grant, std::vector<std::string>& fields) {
  auto add = [&fields](std::string_view field) {
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.emplace_back(field);
  };
  if (grant.ownerOnly) add(permission::kOwnerField);
  if (!grant.condition) return;
  for (auto it = grant.condition->begin(); it != grant.condition->end(); ++it) add(it.key());
}

}  // namespace

std::vector<std::string> probe_condition_fields(const PolicyBundle& bundle, std::string_view model,
                                                const Context* ctx, std::string_view action) {
  std::vector<std::string> fields;
  if (!bundle.rbac || !governs(*bundle.rbac, bundle.roleRules.exemptRoles, ctx, model)) return fields;
  Roles roles = permission::effective_view(*ctx);
  for (const Grant& g : bundle.rbac->grants) {
    if (applies_to(*bundle.rbac, g, roles, model, action)) add_restricted_fields(g, fields);
  }
  return fields;
}

std::vector<std::string> row_fields(const PolicyBundle& bundle, std::string_view model, std::string_view action) {
  std::vector<std::string> fields;
  if (!bundle.rbac) return fields;
  for (const Grant& g : bundle.rbac->grants) {
    if (names(*bundle.rbac, g, model) && lists(g, action)) add_restricted_fields(g, fields);
  }
  return fields;
}

bool json_equal(const Json& a, const Json& b) {
  // A work list instead of recursion: documents come from the host and may
  // nest deeply.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_number_integer() && y->is_number_integer()) {
      if (!integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::null: break;
      case Json::value_t::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case Json::value_t::number_float:
        if (x->get<double>() != y->get<double>()) return false;
        break;
      case Json::value_t::string:
        if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
        break;
      case Json::value_t::array:
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      case Json::value_t::object:
        if (x->size() != y->size()) return false;
        for (auto it = x->begin(); it != x->end(); ++it) {
          auto other = y->find(it.key());
          if (other == y->end()) return false;
          pending.emplace_back(&it.value(), &*other);
        }
        break;
      default:
        if (*x != *y) return false;
        break;
    }
  }
  return true;
}

bool values_equal(const Json& a, const Json& b) {
  if (!a.is_number() || !b.is_number()) return json_equal(a, b);
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  const double d = (a.is_number_float() ? a : b).get<double>();
  const Json& whole = a.is_number_float() ? b : a;
  // Exactly: a double equals an integer only when it holds that integer, so
  // 2^53 never equals 2^53 + 1.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (whole.is_number_unsigned()) {
    return d >= 0 && d < 2 * kTwo63 && static_cast<std::uint64_t>(d) == whole.get<std::uint64_t>();
  }
  return d >= -kTwo63 && d < kTwo63 && static_cast<std::int64_t>(d) == whole.get<std::int64_t>();
}

bool holds_value(const Json& stored, const Json& wanted) {
  if (values_equal(stored, wanted)) return true;
  return stored.is_array() &&
         std::any_of(stored.begin(), stored.end(), [&](const Json& element) { return values_equal(element, wanted); });
}


}  // namespace orvane::rbac
