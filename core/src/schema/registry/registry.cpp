// The core Registry: catalogue lookups, clearing, the meta-policy gate, the
// policy setters and policy views.
#include "schema/registry/registry.hpp"

#include "text.hpp"

namespace orvane::schema::registry {

Registry::Registry() : catalog_(std::make_shared<Catalog>()) {}

Result<const Entry*> Registry::get_entry(std::string_view name) const {
  auto it = catalog_->entries.find(name);
  if (it == catalog_->entries.end()) return fail(fmt("Schema 未注册: {}", {name}));
  return &it->second;
}

Result<const Schema*> Registry::get(std::string_view name) const {
  auto entry = get_entry(name);
  if (!entry.ok()) return std::move(entry).failure();
  return &entry.value()->schema;
}

bool Registry::has(std::string_view name) const {
  return catalog_->entries.find(name) != catalog_->entries.end();
}

std::vector<std::string> Registry::list() const { return catalog_->names; }

Catalog& Registry::catalog_for_change() {
  // A view still holding this catalogue must keep seeing it as it was when
  // the view was made, so the first change after sharing works on a copy.
  if (catalog_.use_count() > 1) catalog_ = std::make_shared<Catalog>(*catalog_);
  return *catalog_;
}

Status Registry::clear() {
  if (!is_base_) return fail(std::string(kViewReadOnlyMessage));
  if (catalog_.use_count() > 1) {
    // Copying a shared catalogue only to empty it would be wasted work.
    catalog_ = std::make_shared<Catalog>();
  } else {
    catalog_->names.clear();
    catalog_->entries.clear();
    catalog_->claims.clear();
    catalog_->id_askers.clear();
  }
  return ok_status();
}

bool Registry::can_register(const permission::Context* ctx) const {
  // A view registers nothing, whoever asks: answering by its meta policy
  // would tell a caller it may do what every registration on it refuses.
  if (!is_base_) return false;
  const MetaPolicy& meta = policy_.metaPolicy;
  if (!meta.closed) return true;
  if (ctx == nullptr) return false;
  if (ctx->internal) return true;
  return permission::has_any(*ctx, meta.roles);
}

Status Registry::set_meta_policy(bool closed, std::vector<std::string> roles) {
  if (auto st = permission::check_no_empty_role(roles, "metaPolicy.roles"); !st) return st;
  policy_.metaPolicy.closed = closed;
  policy_.metaPolicy.roles = std::move(roles);
  return ok_status();
}

Status Registry::set_exempt_roles(std::vector<std::string> roles) {
  if (auto st = permission::check_no_empty_role(roles, "exemptRoles"); !st) return st;
  policy_.roleRules.exemptRoles = std::move(roles);
  return ok_status();
}

void Registry::set_deny_write_roles(std::vector<std::string> roles) {
  policy_.roleRules.denyWriteRoles = std::move(roles);
}

Status Registry::set_rbac(const Json* policy) {
  if (policy == nullptr) {
    policy_.rbac.reset();
    return ok_status();
  }
  auto read = RbacPolicy::from_json(*policy);
  if (!read.ok()) return std::move(read).failure();
  if (auto st = check_grants(read.value()); !st) return st;
  policy_.rbac = std::move(read).value();
  return ok_status();
}

namespace {

// How far a registered name may be from a grant's model to be offered.
constexpr std::size_t kCloseNameEdits = 2;

// The registered name closest to `model` (letter case aside first), or
// empty when none is close. Read only when a grant is refused.
std::string_view close_name(const Catalog& catalog, std::string_view model) {
  std::string_view best;
  std::size_t best_edits = kCloseNameEdits + 1;
  for (const std::string& name : catalog.names) {
    if (ascii_iequals(name, model)) return name;
    const std::size_t edits = edits_within(name, model, kCloseNameEdits);
    if (edits < best_edits) {
      best = name;
      best_edits = edits;
    }
  }
  return best;
}

}  // namespace

Status Registry::check_grant_models(const RbacPolicy& policy) const {
  for (std::size_t i = 0; i < policy.grants.size(); ++i) {
    const std::string& model = policy.grants[i].model;
    if (model == "*" || has(model)) continue;
    const std::string_view close = close_name(*catalog_, model);
    const std::string hint = close.empty() ? "" : fmt("，或改为已注册的 \"{}\"", {close});
    return fail(fmt("RBAC grants[{}] 的模型 \"{}\" 未注册：该 grant 管不到任何模型，它的限制不会生效"
                    "（拒绝；请先注册模型再设置策略{}）",
                    {std::to_string(i), model, hint}));
  }
  return ok_status();
}

Status Registry::check_grants(const RbacPolicy& policy) const {
  if (auto st = check_grant_models(policy); !st) return st;
  // A view may be made on every request: the catalogue is walked only for
  // a policy that holds such an integer at all.
  if (!rbac::may_round(policy)) return ok_status();
  for (const std::string& name : catalog_->names) {
    if (auto st = rbac::check_grant_numbers(policy, catalog_->entries.find(name)->second.schema); !st) return st;
  }
  return ok_status();
}

Result<Registry> Registry::policy_view(const Json& overrides) const {
  auto read = PolicyOverrides::from_value(overrides);
  if (!read) return std::move(read).failure();
  return with_policy(read.value());
}

Registry::Registry(std::shared_ptr<Catalog> catalog, PolicyBundle policy)
    : catalog_(std::move(catalog)), policy_(std::move(policy)), is_base_(false) {}

Result<Registry> Registry::with_policy(const PolicyOverrides& overrides) const {
  if (overrides.rbac && *overrides.rbac) {
    if (auto st = check_grants(**overrides.rbac); !st) return std::move(st).failure();
  }
  PolicyBundle bundle;
  bundle.rbac = overrides.rbac ? *overrides.rbac : policy_.rbac;
  bundle.roleRules = overrides.roleRules ? overrides.roleRules->over(policy_.roleRules) : policy_.roleRules;
  bundle.metaPolicy = overrides.metaPolicy ? overrides.metaPolicy->over(policy_.metaPolicy) : policy_.metaPolicy;
  bundle.requireContext = overrides.requireContext.value_or(policy_.requireContext);
  bundle.profile = overrides.profile.value_or(policy_.profile);
  bundle.writeLinkPolicy = overrides.writeLinkPolicy.value_or(policy_.writeLinkPolicy);
  return Registry(catalog_, std::move(bundle));  // the catalogue is shared, not copied
}

}  // namespace orvane::schema::registry
