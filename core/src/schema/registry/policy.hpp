// The access configuration of a registry (PolicyBundle) and the reading of a
// policy-override object for policy views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "rbac.hpp"

namespace orvane::schema::registry {

enum class Profile { Standard, Text2Query };
enum class WriteLinkPolicy { Reject, PrimaryOnly };

Result<Profile> profile_from_str_or_err(std::string_view text);
std::string_view profile_name(Profile profile);
std::string_view write_link_policy_name(WriteLinkPolicy policy);

struct MetaPolicy {
  std::vector<std::string> roles;
  bool closed = false;
};

using rbac::RbacPolicy;

struct PolicyBundle {
  std::optional<RbacPolicy> rbac;
  permission::RoleRules roleRules;
  MetaPolicy metaPolicy;
  bool requireContext = false;
  Profile profile = Profile::Standard;
  WriteLinkPolicy writeLinkPolicy = WriteLinkPolicy::Reject;
};

// The keys a "roleRules" override names; a key it leaves out keeps the value
// of the registry the view is made from, so an override of one list never
// reopens what the others closed.
struct RoleRulesOverride {
  std::optional<std::vector<std::string>> exemptRoles;
  std::optional<std::vector<std::string>> denyWriteRoles;
  std::optional<permission::UnconfiguredPolicy> unconfigured;

  // `base` with the named keys replaced.
  permission::RoleRules over(const permission::RoleRules& base) const;
};

// The same for "metaPolicy".
struct MetaPolicyOverride {
  std::optional<std::vector<std::string>> roles;
  std::optional<bool> closed;

  MetaPolicy over(const MetaPolicy& base) const;
};

// Every part optional: absent means inherit from the registry the view is
// made from.
struct PolicyOverrides {
  std::optional<std::optional<RbacPolicy>> rbac;  // present-and-empty: RBAC off
  std::optional<Profile> profile;
  std::optional<bool> requireContext;
  std::optional<WriteLinkPolicy> writeLinkPolicy;
  std::optional<RoleRulesOverride> roleRules;
  std::optional<MetaPolicyOverride> metaPolicy;

  static Result<PolicyOverrides> from_value(const Json& value);
};

// The strings of an array in order; the first non-string fails with
// "{path} 的元素必须都是字符串".
Result<std::vector<std::string>> str_list_strict(const Json& values, std::string_view path);

}  // namespace orvane::schema::registry
