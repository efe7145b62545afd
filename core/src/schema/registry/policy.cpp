// Policy bundle enumerations and the reader of the policy-override object.
#include "schema/registry/policy.hpp"

#include "text.hpp"

namespace orvane::schema::registry {

namespace {

// Every unknown-key failure from the three object readers below starts with this prefix, so a
// caller can tell a key it does not know from a value it rejects.
constexpr std::string_view kUnknownKeyPrefix = "ERR_POLICY_VIEW_READONLY:";

// A role list under a known key: the array must be there before its
// elements are judged, so the two failures name different faults.
Result<std::vector<std::string>> role_list(const Json& value, std::string_view path) {
  if (!value.is_array()) return fail(fmt("{} 必须是字符串数组", {path}));
  return str_list_strict(value, path);
}

// A role list that grants rights: exempt roles, meta-policy roles.
Result<std::vector<std::string>> granting_role_list(const Json& value, std::string_view path) {
  auto roles = role_list(value, path);
  if (!roles.ok()) return roles;
  // Only lists that grant rights pass through permission::check_no_empty_role, with the same path,
  // so its failure names the key that held the list.
  if (auto st = permission::check_no_empty_role(roles.value(), path); !st) return std::move(st).failure();
  return roles;
}

// Each known key fills its own optional, and a key left out stays absent. An empty object
// therefore yields an override that changes nothing. The first bad key ends the read, and nothing
// read before it is returned.
Result<RoleRulesOverride> read_role_rules(const Json& value) {
  if (!value.is_object()) return fail("roleRules 必须是 JSON 对象");
  RoleRulesOverride rules;
  for (const auto& [key, item] : value.items()) {
    if (key == "denyWriteRoles") {
      // denyWriteRoles takes rights away, so it gets role_list without the empty-role check that
      // exemptRoles gets.
      auto roles = role_list(item, "roleRules.denyWriteRoles");
      if (!roles.ok()) return std::move(roles).failure();
      rules.denyWriteRoles = std::move(roles).value();
    } else if (key == "exemptRoles") {
      auto roles = granting_role_list(item, "roleRules.exemptRoles");
      if (!roles.ok()) return std::move(roles).failure();
      rules.exemptRoles = std::move(roles).value();
    } else if (key == "unconfigured") {
      if (!item.is_string()) return fail("roleRules.unconfigured 必须是字符串");
      // The posture text itself is judged by permission; the check above only keeps a non-string
      // from reaching it.
      auto posture = permission::unconfigured_from_str_or_err(item.get_ref<const std::string&>());
      if (!posture.ok()) return std::move(posture).failure();
      rules.unconfigured = posture.value();
    } else {
      return fail(fmt("{} 未知 roleRules 键 `{}`", {kUnknownKeyPrefix, key}));
    }
  }
  return rules;
}

// Follows the same rules as read_role_rules: an absent key inherits, and an unknown key fails with
// the shared prefix.
Result<MetaPolicyOverride> read_meta_policy(const Json& value) {
  if (!value.is_object()) return fail("metaPolicy 必须是 JSON 对象");
  MetaPolicyOverride meta;
  for (const auto& [key, item] : value.items()) {
    if (key == "closed") {
      if (!item.is_boolean()) return fail("metaPolicy.closed 必须是布尔");
      meta.closed = item.get<bool>();
    } else if (key == "roles") {
      auto roles = granting_role_list(item, "metaPolicy.roles");
      if (!roles.ok()) return std::move(roles).failure();
      meta.roles = std::move(roles).value();
    } else {
      return fail(fmt("{} 未知 metaPolicy 键 `{}`", {kUnknownKeyPrefix, key}));
    }
  }
  return meta;
}

// The match is exact and case-sensitive: "Reject" or "primaryonly" fails with the list of accepted
// spellings.
Result<WriteLinkPolicy> write_link_policy_from_str(std::string_view text) {
  if (text == "reject") return WriteLinkPolicy::Reject;
  if (text == "primaryOnly") return WriteLinkPolicy::PrimaryOnly;
  return fail(fmt("未知 writeLinkPolicy: {}（仅 reject / primaryOnly）", {text}));
}

}  // namespace

// A present list replaces the base even when it is empty. For example, exemptRoles [] over a base
// of ["ops"] yields [], while an absent exemptRoles keeps ["ops"].
permission::RoleRules RoleRulesOverride::over(const permission::RoleRules& base) const {
  permission::RoleRules rules;
  rules.exemptRoles = exemptRoles ? *exemptRoles : base.exemptRoles;
  rules.denyWriteRoles = denyWriteRoles ? *denyWriteRoles : base.denyWriteRoles;
  rules.unconfigured = unconfigured.value_or(base.unconfigured);
  return rules;
}

MetaPolicy MetaPolicyOverride::over(const MetaPolicy& base) const {
  MetaPolicy meta;
  meta.roles = roles ? *roles : base.roles;
  meta.closed = closed.value_or(base.closed);
  return meta;
}

// Like write_link_policy_from_str, only the two exact spellings are accepted.
Result<Profile> profile_from_str_or_err(std::string_view text) {
  if (text == "standard") return Profile::Standard;
  if (text == "text2query") return Profile::Text2Query;
  return fail(fmt("未知 profile: {}（仅 standard / text2query）", {text}));
}

// Any value other than Text2Query prints as "standard".
std::string_view profile_name(Profile profile) {
  return profile == Profile::Text2Query ? "text2query" : "standard";
}

std::string_view write_link_policy_name(WriteLinkPolicy policy) {
  return policy == WriteLinkPolicy::PrimaryOnly ? "primaryOnly" : "reject";
}

// An empty array gives an empty list. For ["a", 1] the read fails at the 1, and "a" is not
// returned.
Result<std::vector<std::string>> str_list_strict(const Json& values, std::string_view path) {
  if (!values.is_array()) return fail(fmt("{} 必须是字符串数组", {path}));
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (!v.is_string()) return fail(fmt("{} 的元素必须都是字符串", {path}));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<PolicyOverrides> PolicyOverrides::from_value(const Json& value) {
  if (!value.is_object()) return fail("策略覆盖必须是 JSON 对象");
  PolicyOverrides out;
  // Keys arrive in ascending byte order, which decides the reported failure
  // when several keys are wrong.
  for (const auto& [key, item] : value.items()) {
    if (key == "metaPolicy") {
      auto meta = read_meta_policy(item);
      if (!meta.ok()) return std::move(meta).failure();
      out.metaPolicy = std::move(meta).value();
    } else if (key == "profile") {
      if (!item.is_string()) return fail("profile 必须是字符串");
      auto profile = profile_from_str_or_err(item.get_ref<const std::string&>());
      if (!profile.ok()) return std::move(profile).failure();
      out.profile = profile.value();
    } else if (key == "rbac") {
      // Null differs from an absent key. An absent key leaves rbac empty, so with_policy keeps the
      // registry's policy. Null stores an empty inner optional, which with_policy copies, so the
      // view has no RBAC.
      if (item.is_null()) {
        out.rbac.emplace(std::nullopt);  // RBAC off in the view
      } else {
        // Only the JSON shape is judged here. with_policy later checks the grants' models against
        // the catalogue before making the view.
        auto policy = RbacPolicy::from_json(item);
        if (!policy.ok()) return std::move(policy).failure();
        out.rbac.emplace(std::move(policy).value());
      }
    } else if (key == "requireContext") {
      if (!item.is_boolean()) return fail("requireContext 必须是布尔");
      out.requireContext = item.get<bool>();
    } else if (key == "roleRules") {
      auto rules = read_role_rules(item);
      if (!rules.ok()) return std::move(rules).failure();
      out.roleRules = std::move(rules).value();
    } else if (key == "writeLinkPolicy") {
      // The type is checked before the text, so a number and an unknown word fail with different
      // messages.
      if (!item.is_string()) return fail("writeLinkPolicy 必须是字符串");
      auto policy = write_link_policy_from_str(item.get_ref<const std::string&>());
      if (!policy.ok()) return std::move(policy).failure();
      out.writeLinkPolicy = policy.value();
    } else {
      return fail(fmt("{} 未知策略覆盖键 `{}`", {kUnknownKeyPrefix, key}));
    }
  }
  return out;
}

}  // namespace orvane::schema::registry
