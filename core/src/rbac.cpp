// The role-based access policy: reading it, deciding for a context, and
// applying the decision to rows, fields and stored documents.
#include "rbac.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "path_reach.hpp"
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

// Whether a grant speaks of the model; `primary` is inherited_from(model).
bool names(const Grant& grant, std::string_view model, std::string_view primary) {
  return grant.model == model || grant.model == "*" || (!primary.empty() && grant.model == primary);
}

// names(), asked by position through the policy's index: the grants a model
// is named by, as model numbers.
class ModelNumbers {
 public:
  ModelNumbers(const RbacPolicy& policy, std::string_view model)
      : index_(policy.index),
        model_(index_.model_number(model)),
        every_(index_.model_number("*")),
        primary_(index_.model_number(inherited_from(policy, model))) {}
  bool named_by(std::size_t position) const {
    const std::uint32_t m = index_.model_of(position);
    return m != GrantIndex::kNoModel && (m == model_ || m == every_ || m == primary_);
  }

 private:
  const GrantIndex& index_;
  std::uint32_t model_, every_, primary_;
};

// What a request keeps, in its context's memo, of the answers below: the
// positions of the grants that apply to the context, model by model, for one
// policy. Positions rather than pointers: a copy of the policy (a policy
// view's) holds the same grants at the same places.
struct GrantMemo {
  struct OfPolicy {
    std::optional<bool> managed;  // enforce mode: whether the context holds a managed role
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> applicable;
  };
  // By RbacPolicy::serial. Entries are never dropped while the request runs:
  // decisions in progress read them.
  std::unordered_map<std::uint64_t, OfPolicy> policies;
  std::unordered_set<std::string_view> roles;  // the effective roles, once a decision needs them hashed
};

// Puts grant positions in ascending order, each once. Past a few, they are
// marked in a bitmap of the policy's grants and read back in order, unless
// the policy is so much larger than they are that a sort costs less.
void in_policy_order(std::vector<std::uint32_t>& at, std::size_t grants) {
  constexpr std::size_t kFew = 64;
  if (!std::is_sorted(at.begin(), at.end())) {
    if (at.size() < kFew || grants / 64 > at.size() * 8) {
      std::sort(at.begin(), at.end());
    } else {
      std::vector<std::uint64_t> marks((grants + 63) / 64);
      for (std::uint32_t p : at) marks[p / 64] |= std::uint64_t{1} << (p % 64);
      at.clear();
      for (std::size_t w = 0; w < marks.size(); ++w) {
        for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1) {
          at.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        }
      }
      return;
    }
  }
  at.erase(std::unique(at.begin(), at.end()), at.end());
}

// The positions of the grants of the context's roles that name the model,
// ascending: found through the policy's index by role, so a context pays for
// its roles and their grants, not for every grant once a role.
std::vector<std::uint32_t> find_applicable(const RbacPolicy& policy, Roles roles, std::string_view model) {
  const ModelNumbers named(policy, model);
  std::vector<std::uint32_t> at;
  const GrantIndex& index = policy.index;
  // The roles' hashes first, so that each role's slot is fetched some roles
  // before it is probed: once the index outgrows the cache, each probe would
  // otherwise wait for memory in turn.
  std::vector<std::uint64_t> hashes(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) hashes[i] = GrantIndex::hash(roles[i]);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i + kAhead < roles.size()) index.prefetch(hashes[i + kAhead]);
    for (std::uint32_t p : index.of_role(roles[i], hashes[i])) {
      if (named.named_by(p)) at.push_back(p);
    }
  }
  in_policy_order(at, policy.grants.size());
  return at;
}

// The grants that apply to a context on a model, in policy order (those whose
// role is one of its effective roles and that name the model), and whether
// the policy governs the context there at all: a decision exists. Every
// decision starts from it. Worked out once per request and model: the answer
// is kept in the context's memo for the policy it was asked of.
class Applicable {
 public:
  Applicable(const RbacPolicy* policy, const std::vector<std::string>& exempt, const Context* ctx,
             std::string_view model)
      : policy_(policy) {
    if (policy == nullptr || ctx == nullptr || ctx->internal) return;
    const Roles roles = permission::effective_view(*ctx);
    // A policy that did not come from from_json has no serial to key on.
    GrantMemo* memo = policy->serial != 0 ? &ctx->memo.get<GrantMemo>() : nullptr;
    if (holds_exempt(roles, exempt, memo)) return;
    GrantMemo::OfPolicy* mine = memo != nullptr ? &memo->policies[policy->serial] : nullptr;
    if (mine == nullptr) {
      own_ = find_applicable(*policy, roles, model);
      at_ = own_;
    } else {
      auto it = mine->applicable.find(model);
      if (it == mine->applicable.end()) {
        it = mine->applicable.emplace(std::string(model), find_applicable(*policy, roles, model)).first;
      }
      at_ = it->second;
    }
    if (policy->mode == RbacMode::Enforce) {
      // A managed role is governed on every model, even with no grant for
      // it: what no grant allows is refused.
      auto managed = [&] {
        return std::any_of(roles.begin(), roles.end(), [&](const std::string& r) { return policy->roles.contains(r); });
      };
      if (mine == nullptr) {
        governed_ = managed();
      } else {
        if (!mine->managed) mine->managed = managed();
        governed_ = *mine->managed;
      }
    } else {
      governed_ = !at_.empty();
    }
  }
  Applicable(const PolicyBundle& bundle, std::string_view model, const Context* ctx)
      : Applicable(bundle.rbac ? &*bundle.rbac : nullptr, bundle.roleRules.exemptRoles, ctx, model) {}
  // It may view its own positions.
  Applicable(const Applicable&) = delete;
  Applicable& operator=(const Applicable&) = delete;

  bool governed() const { return governed_; }

  // One applicable grant and its traits (GrantIndex::Trait): most decisions
  // read only the traits, and the grant itself where they must.
  struct Applied {
    const Grant& grant;
    std::uint16_t traits;

    bool has(std::uint16_t trait) const { return (traits & trait) != 0; }
  };

  class Iterator {
   public:
    Iterator(const RbacPolicy* policy, const std::uint32_t* at) : policy_(policy), at_(at) {}
    Applied operator*() const { return {policy_->grants[*at_], policy_->index.traits_of(*at_)}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    const RbacPolicy* policy_;
    const std::uint32_t* at_;
  };
  // The applicable grants; none where the policy does not govern.
  Iterator begin() const { return {policy_, governed_ ? at_.data() : nullptr}; }
  Iterator end() const { return {policy_, governed_ ? at_.data() + at_.size() : nullptr}; }

 private:
  // Whether one of the roles is exempt. Asked of a context with many roles
  // again and again, so they are hashed once for the request.
  static bool holds_exempt(Roles roles, const std::vector<std::string>& exempt, GrantMemo* memo) {
    if (exempt.empty()) return false;
    constexpr std::size_t kScan = 64;
    if (memo == nullptr || roles.size() * exempt.size() <= kScan) {
      return std::any_of(exempt.begin(), exempt.end(),
                         [&](const std::string& e) { return std::find(roles.begin(), roles.end(), e) != roles.end(); });
    }
    if (memo->roles.empty()) memo->roles.insert(roles.begin(), roles.end());
    return std::any_of(exempt.begin(), exempt.end(), [&](const std::string& e) { return memo->roles.contains(e); });
  }

  const RbacPolicy* policy_;
  std::span<const std::uint32_t> at_;
  std::vector<std::uint32_t> own_;  // the positions, where they are not kept in the memo
  bool governed_ = false;
};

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
  const Applicable grants(bundle, model, ctx);
  if (!grants.governed()) return ok_status();
  const std::uint16_t listed = GrantIndex::action_trait(action);
  for (const auto g : grants) {
    if (g.has(listed)) return ok_status();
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
const Json kNull;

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
    const Json& wanted = row_guard::is_stored_null(it.value()) ? kNull : it.value();
    if (!path_meets(doc, it.key(), wanted)) return false;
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
  static std::atomic<std::uint64_t> last_serial{0};
  RbacPolicy policy;
  policy.serial = ++last_serial;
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
  policy.index = GrantIndex(policy.grants);
  return policy;
}

GrantIndex::GrantIndex(const std::vector<Grant>& grants) {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_role;
  std::vector<std::string_view> order;  // first-seen order
  models_of_.reserve(grants.size());
  traits_of_.reserve(grants.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const Grant& grant = grants[i];
    auto [at, added] = by_role.try_emplace(grant.role);
    if (added) order.push_back(grant.role);
    at->second.push_back(static_cast<std::uint32_t>(i));
    auto model = model_numbers_.try_emplace(grant.model, static_cast<std::uint32_t>(model_numbers_.size())).first;
    models_of_.push_back(model->second);
    std::uint16_t traits = 0;
    for (const std::string& action : grant.actions) traits |= action_trait(action);
    if (grant.ownerOnly) traits |= kOwnerOnly;
    if (grant.condition) traits |= kCondition;
    if (grant.condition && !grant.condition->empty()) traits |= kFilledCondition;
    if (grant.readFields) traits |= kReadFields;
    if (grant.writeFields) traits |= kWriteFields;
    traits_of_.push_back(traits);
  }
  std::size_t size = 2;
  while (size < order.size() * 2) size *= 2;
  slots_.resize(size);
  roles_.reserve(order.size());
  positions_.reserve(grants.size());
  for (std::string_view role : order) {
    const std::vector<std::uint32_t>& mine = by_role[role];
    roles_.push_back(Role{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(role.size()),
                          static_cast<std::uint32_t>(positions_.size()), static_cast<std::uint32_t>(mine.size())});
    keys_ += role;
    positions_.insert(positions_.end(), mine.begin(), mine.end());
    const std::uint64_t hash = TextHash{}(role);
    std::size_t at = hash & (size - 1);
    while (slots_[at].role != 0) at = (at + 1) & (size - 1);
    slots_[at] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(roles_.size())};
  }
}

std::span<const std::uint32_t> GrantIndex::of_role(std::string_view role, std::uint64_t hash) const {
  if (slots_.empty()) return {};
  const std::uint32_t top = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask; slots_[at].role != 0; at = (at + 1) & mask) {
    if (slots_[at].hash != top) continue;
    const Role& found = roles_[slots_[at].role - 1];
    if (std::string_view(keys_).substr(found.key_at, found.key_size) == role) {
      return std::span<const std::uint32_t>(positions_).subspan(found.first, found.count);
    }
  }
  return {};
}

std::uint16_t GrantIndex::action_trait(std::string_view action) {
  if (action == kRead) return kReads;
  if (action == kWriteActions[0]) return kInserts;
  if (action == kWriteActions[1]) return kUpdates;
  if (action == kWriteActions[2]) return kRemoves;
  return 0;
}

std::uint32_t GrantIndex::model_number(std::string_view model) const {
  auto it = model_numbers_.find(model);
  return it == model_numbers_.end() ? kNoModel : it->second;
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
  const Applicable grants(&policy, exempt, ctx, model);
  if (!grants.governed()) return std::nullopt;
  ModelDecision decision;
  FieldUnion reads;
  FieldUnion writes;
  for (const auto [g, traits] : grants) {
    decision.actions.insert(g.actions.begin(), g.actions.end());
    if ((traits & GrantIndex::kReads) != 0) reads.add(g.readFields);
    if ((traits & GrantIndex::kWrites) != 0) writes.add(g.writeFields);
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
  const Applicable grants(bundle, model, ctx);
  const std::uint16_t listed = GrantIndex::action_trait(action);
  std::size_t restricted = 0;
  for (const auto g : grants) {
    if (!g.has(listed)) continue;
    // One grant that covers every row makes the others' limits moot.
    if (!g.has(GrantIndex::kOwnerOnly | GrantIndex::kCondition)) return std::nullopt;
    ++restricted;
  }
  if (restricted == 0) return std::nullopt;
  Json restrictions = Json::array();
  restrictions.get_ref<Json::array_t&>().reserve(restricted);
  for (const auto g : grants) {
    if (g.has(listed)) restrictions.push_back(*grant_row_restriction(g.grant, ctx->userId));
  }
  if (restrictions.size() == 1) return std::move(restrictions[0]);
  return Json{{"$or", std::move(restrictions)}};
}

bool owner_limited(const PolicyBundle& bundle, std::string_view model, const Context* ctx, WriteAction action) {
  const std::uint16_t listed = GrantIndex::action_trait(write_action_name(action));
  bool owner_only = false;
  for (const auto g : Applicable(bundle, model, ctx)) {
    if (!g.has(listed)) continue;
    // A grant that reaches every row lets the caller write any row anyway.
    if (!g.has(GrantIndex::kOwnerOnly | GrantIndex::kCondition)) return false;
    owner_only = owner_only || g.has(GrantIndex::kOwnerOnly);
  }
  return owner_only;
}

const Json* WrittenRowBound::agreed(std::string_view field) const {
  auto it = agreement.find(field);
  return it == agreement.end() ? nullptr : it->second;
}

std::optional<WrittenRowBound> written_row_bound(const PolicyBundle& bundle, std::string_view model,
                                                 const Context* ctx, WriteAction action) {
  const std::uint16_t listed = GrantIndex::action_trait(write_action_name(action));
  WrittenRowBound bound;
  for (const auto g : Applicable(bundle, model, ctx)) {
    if (!g.has(listed)) continue;
    // A grant without a condition (or with {}) admits any row it writes.
    if (!g.has(GrantIndex::kFilledCondition)) return std::nullopt;
    bound.conditions.push_back(&*g.grant.condition);
  }
  if (bound.conditions.empty()) return std::nullopt;
  for (const Json* condition : bound.conditions) {
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      auto [at, added] = bound.agreement.try_emplace(it.key(), &*it);
      if (!added && at->second != nullptr && !json_equal(*at->second, *it)) at->second = nullptr;
    }
  }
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
  for (const auto g : Applicable(bundle, model, ctx)) {
    if (!g.has(reads ? GrantIndex::kReads : GrantIndex::kWrites)) continue;
    if (!g.has(reads ? GrantIndex::kReadFields : GrantIndex::kWriteFields)) return {};
    out.push_back(reads ? &*g.grant.readFields : &*g.grant.writeFields);
  }
  return out;
}

bool in_any(const std::vector<const TextSet*>& lists, std::string_view name) {
  return std::any_of(lists.begin(), lists.end(), [&](const TextSet* list) { return list->contains(name); });
}

// Whether the decision's readFields, if any, hold `name`: field_lists'
// walk, asked of one name without keeping the lists.
bool rbac_reads_name(const PolicyBundle& bundle, std::string_view model, const Context* ctx, std::string_view name) {
  bool narrowed = false;
  for (const auto g : Applicable(bundle, model, ctx)) {
    if (!g.has(GrantIndex::kReads)) continue;
    if (!g.has(GrantIndex::kReadFields) || g.grant.readFields->contains(name)) return true;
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
  const Applicable grants(bundle, model, ctx);
  if (!grants.governed()) return ok_status();
  const std::string_view action_text = write_action_name(action);
  const std::uint16_t listed = GrantIndex::action_trait(action_text);
  bool allowed = false;
  for (const auto g : grants) {
    if (!g.has(listed)) continue;
    allowed = true;
    auto restriction = grant_row_restriction(g.grant, ctx->userId);
    if (!restriction || satisfies(doc, *restriction)) return ok_status();
  }
  if (!allowed) return fail(denied_message(model, action_text));
  return fail(fmt("ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于本人/条件内文档", {model, action_text}));
}

namespace {

// The fields grants' row restrictions read, each once, in first-seen order.
struct RestrictedFields {
  std::vector<std::string> names;
  TextSet seen;

  // Adds the owner of an owner-only grant and the keys of its condition.
  void add(const Grant& grant) {
    if (grant.ownerOnly) add(permission::kOwnerField);
    if (!grant.condition) return;
    for (auto it = grant.condition->begin(); it != grant.condition->end(); ++it) add(it.key());
  }
  void add(std::string_view field) {
    if (seen.emplace(field).second) names.emplace_back(field);
  }
};

}  // namespace

std::vector<std::string> probe_condition_fields(const PolicyBundle& bundle, std::string_view model,
                                                const Context* ctx, std::string_view action) {
  RestrictedFields fields;
  const std::uint16_t listed = GrantIndex::action_trait(action);
  for (const auto g : Applicable(bundle, model, ctx)) {
    if (g.has(listed)) fields.add(g.grant);
  }
  return std::move(fields.names);
}

std::vector<std::string> row_fields(const PolicyBundle& bundle, std::string_view model, std::string_view action) {
  RestrictedFields fields;
  if (!bundle.rbac) return {};
  const std::string_view primary = inherited_from(*bundle.rbac, model);
  for (const Grant& g : bundle.rbac->grants) {
    if (names(g, model, primary) && lists(g, action)) fields.add(g);
  }
  return std::move(fields.names);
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
  return path_reach::read_by_equality(stored, [&](const Json& v) { return values_equal(v, wanted); });
}

bool path_meets(const Json& doc, std::string_view path, const Json& wanted) {
  bool met = false;
  path_reach::each_value(doc, path, [&](const Json& reached) { met = met || holds_value(reached, wanted); });
  return met;
}


}  // namespace orvane::rbac
