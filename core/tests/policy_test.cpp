// The policy-override reader and the policy views derived from a registry.
#include "schema/registry/policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/registry/registry.hpp"
#include "case_name.hpp"

namespace orvane::schema::registry {
namespace {

using Strings = std::vector<std::string>;

using ::orvane::test::case_name;

// The whole bundle as one JSON value, so a view can be compared in one line.
Json describe(const PolicyBundle& b) {
  // Each part of the bundle becomes one named member, and enums become their text names, so one
  // EXPECT_EQ compares every part and a mismatch prints as readable JSON. rbac is reduced to
  // whether a policy is present, so two different RBAC policies describe the same; a test that
  // must tell them apart reads policy().rbac itself.
  return Json{
      {"rbac", b.rbac.has_value()},
      {"exempt", b.roleRules.exemptRoles},
      {"denyWrite", b.roleRules.denyWriteRoles},
      {"unconfigured", std::string(permission::unconfigured_name(b.roleRules.unconfigured))},
      {"metaClosed", b.metaPolicy.closed},
      {"metaRoles", b.metaPolicy.roles},
      {"requireContext", b.requireContext},
      {"profile", std::string(profile_name(b.profile))},
      {"writeLinkPolicy", std::string(write_link_policy_name(b.writeLinkPolicy))},
  };
}

// A base registry whose every part differs from the defaults.
Registry configured_base() {
  // Starts from a default registry; each step below moves one part away from its default, so a
  // view that inherits shows the base's value and a view that overrides shows a change.
  Registry base;
  // An enforce-mode policy with a single role. set_rbac takes it by pointer, and a refusal here is
  // an EXPECT failure rather than an abort, so the registry is still returned.
  Json rbac = Json::parse(R"({"mode": "enforce", "roles": {"admin": 1}})");
  EXPECT_TRUE(base.set_rbac(&rbac).ok());
  EXPECT_TRUE(base.set_exempt_roles({"ops"}).ok());
  // set_deny_write_roles has no status checked here, unlike the other setters.
  base.set_deny_write_roles({"guest"});
  // The unconfigured posture, requireContext and profile have no setter in use here; they are
  // written straight into the bundle returned by policy().
  base.policy().roleRules.unconfigured = permission::UnconfiguredPolicy::Closed;
  EXPECT_TRUE(base.set_meta_policy(true, {"admin"}).ok());
  base.policy().requireContext = true;
  base.policy().profile = Profile::Text2Query;
  return base;
}

// Parses the override text, reads it as PolicyOverrides and derives a registry from `from` through
// with_policy. Both steps are expected to succeed, so callers pass only override texts that the
// refusal suite does not list.
Registry view_of(const Registry& from, const char* override_text) {
  auto overrides = PolicyOverrides::from_value(Json::parse(override_text));
  // The streamed error makes a refused override show its reader message in the test output.
  EXPECT_TRUE(overrides.ok()) << overrides.error();
  // with_policy is called on a const registry, so `from` cannot change; the view tests below also
  // check that the base keeps every value it had.
  return from.with_policy(overrides.value()).value();
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  // Used by case_name as the generated test name, so each name must be unique and a valid test
  // identifier.
  std::string name;
  // Parsed with Json::parse, so the text must be valid JSON even when it is not an object.
  std::string value;  // JSON text
  // Compared whole with EXPECT_EQ, so any change in the reader's wording must be copied here
  // character for character.
  std::string message;
};

class PolicyOverridesRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(PolicyOverridesRefusal, GivesTheExactMessage) {
  const auto& c = GetParam();
  // from_value is given the parsed value directly, so null, arrays and nested faults all reach the
  // same reader.
  auto r = PolicyOverrides::from_value(Json::parse(c.value));
  // ASSERT rather than EXPECT: error() is read only on a refused result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.message);
}

// The ordering cases pin which fault wins. Top-level keys are checked in byte order, so "profile"
// beats "zeta", the unknown "alpha" beats "profile", and "Profile" sorts before "metaPolicy"
// because capitals come first. "rbac" sorts before "roleRules", so the RBAC reader's own text
// surfaces. Inside roleRules, "denyWriteRoles" sorts before "exemptRoles", so its bad element wins
// over exemptRoles: 5.
INSTANTIATE_TEST_SUITE_P(
    Policy, PolicyOverridesRefusal,
    testing::Values(
        RefusalCase{"NullIsNotAnObject", "null", "策略覆盖必须是 JSON 对象"},
        RefusalCase{"ArrayIsNotAnObject", "[]", "策略覆盖必须是 JSON 对象"},
        // Keys are read in byte order, so the first faulty key decides.
        RefusalCase{"ProfileSortsBeforeZeta", R"({"zeta": 1, "profile": 5})", "profile 必须是字符串"},
        RefusalCase{"AlphaSortsBeforeProfile", R"({"alpha": 1, "profile": 5})",
                    "ERR_POLICY_VIEW_READONLY: 未知策略覆盖键 `alpha`"},
        RefusalCase{"UpperCaseSortsFirstAndIsUnknown", R"({"Profile": "standard", "metaPolicy": 1})",
                    "ERR_POLICY_VIEW_READONLY: 未知策略覆盖键 `Profile`"},
        RefusalCase{"MetaPolicySortsBeforeProfile", R"({"profile": 5, "metaPolicy": {"closed": 1}})",
                    "metaPolicy.closed 必须是布尔"},
        RefusalCase{"RoleRulesSortsBeforeWriteLinkPolicy", R"({"writeLinkPolicy": "x", "roleRules": 5})",
                    "roleRules 必须是 JSON 对象"},
        RefusalCase{"ProfileIsCaseSensitive", R"({"profile": "Standard"})",
                    "未知 profile: Standard（仅 standard / text2query）"},
        RefusalCase{"RequireContextNotBoolean", R"({"requireContext": 1})", "requireContext 必须是布尔"},
        RefusalCase{"WriteLinkPolicyNotString", R"({"writeLinkPolicy": true})", "writeLinkPolicy 必须是字符串"},
        RefusalCase{"WriteLinkPolicyUnknown", R"({"writeLinkPolicy": "primaryonly"})",
                    "未知 writeLinkPolicy: primaryonly（仅 reject / primaryOnly）"},
        RefusalCase{"ExemptRolesElementNotString", R"({"roleRules": {"exemptRoles": ["a", 1]}})",
                    "roleRules.exemptRoles 的元素必须都是字符串"},
        RefusalCase{"ExemptRolesNotArray", R"({"roleRules": {"exemptRoles": "a"}})",
                    "roleRules.exemptRoles 必须是字符串数组"},
        RefusalCase{"DenyWriteRolesNull", R"({"roleRules": {"denyWriteRoles": null}})",
                    "roleRules.denyWriteRoles 必须是字符串数组"},
        RefusalCase{"InnerKeysInByteOrder", R"({"roleRules": {"exemptRoles": 5, "denyWriteRoles": [1]}})",
                    "roleRules.denyWriteRoles 的元素必须都是字符串"},
        RefusalCase{"UnconfiguredNotString", R"({"roleRules": {"unconfigured": 1}})",
                    "roleRules.unconfigured 必须是字符串"},
        RefusalCase{"UnconfiguredUnknown", R"({"roleRules": {"unconfigured": "Open"}})",
                    "未知 unconfigured_policy: Open（仅 open / closed）"},
        RefusalCase{"RoleRulesUnknownKey", R"({"roleRules": {"admins": []}})",
                    "ERR_POLICY_VIEW_READONLY: 未知 roleRules 键 `admins`"},
        RefusalCase{"ProfileSortsBeforeRbac", R"({"rbac": {"mode": "x"}, "profile": 5})", "profile 必须是字符串"},
        RefusalCase{"RbacReaderMessageUnchanged", R"({"rbac": {"mode": "x"}, "roleRules": {}})",
                    "RBAC mode \"x\" 非法（仅支持 overlay / enforce）"},
        RefusalCase{"MetaPolicyNotObject", R"({"metaPolicy": []})", "metaPolicy 必须是 JSON 对象"},
        RefusalCase{"MetaRolesNotArray", R"({"metaPolicy": {"roles": {}}})", "metaPolicy.roles 必须是字符串数组"},
        RefusalCase{"MetaRolesElementNotString", R"({"metaPolicy": {"roles": [null]}})",
                    "metaPolicy.roles 的元素必须都是字符串"},
        RefusalCase{"MetaPolicyUnknownKey", R"({"metaPolicy": {"open": true}})",
                    "ERR_POLICY_VIEW_READONLY: 未知 metaPolicy 键 `open`"},
        // "" is the effective role of every context without roles.
        RefusalCase{"ExemptRolesEmptyName", R"({"roleRules": {"exemptRoles": ["ops", ""]}})",
                    "roleRules.exemptRoles 不能包含空字符串（无角色上下文的有效角色即空字符串）"},
        RefusalCase{"MetaRolesEmptyName", R"({"metaPolicy": {"closed": true, "roles": [""]}})",
                    "metaPolicy.roles 不能包含空字符串（无角色上下文的有效角色即空字符串）"}),
    case_name<RefusalCase>);

// ---------------------------------------------------------------- views

TEST(PolicyView, EmptyOverrideInheritsEverythingAndSharesTheCatalogue) {
  // The configured base makes every part non-default, so an inherited value cannot pass by
  // coinciding with a default.
  Registry base = configured_base();
  Registry view = view_of(base, "{}");
  EXPECT_EQ(describe(view.policy()), describe(base.policy()));
  // Compares addresses: the view refers to the base's catalogue object itself, so models
  // registered on the base are what the view sees.
  EXPECT_EQ(&view.catalog(), &base.catalog());
  // is_base tells a derived view from the registry it was made from; can_register below refuses
  // every caller on a view.
  EXPECT_FALSE(view.is_base());
  EXPECT_TRUE(base.is_base());
}

struct ViewCase {
  std::string name;
  std::string overrides;
  // Only the members that change; the test overlays them on the base's description, so an empty
  // object asserts that nothing changes.
  Json expected;  // members of describe() that must differ from the base's
};

class PolicyViewOverride : public testing::TestWithParam<ViewCase> {};

// The expected bundle is the base's description with the case's members written over it by
// Json::update, which replaces whole top-level members. For "RbacNullSwitchesItOff", {"rbac":
// false} replaces the base's true and every other member must still match the base.
TEST_P(PolicyViewOverride, ReplacesOnlyTheGivenParts) {
  const auto& c = GetParam();
  Registry base = configured_base();
  Json expected = describe(base.policy());
  expected.update(c.expected);
  // c_str() is taken from the parameter, which lives for the whole test, so the pointer stays
  // valid while view_of parses it.
  EXPECT_EQ(describe(view_of(base, c.overrides.c_str()).policy()), expected);
}

// Each part is partial: {"roleRules": {}} and {"metaPolicy": {}} keep the base whole; naming only
// exemptRoles replaces that list as given, duplicates included. "MetaRolesAloneStayClosed" changes
// the roles while closed keeps the base's true. An empty name is kept in denyWriteRoles, though
// the refusal cases reject it in exemptRoles and metaPolicy.roles.
INSTANTIATE_TEST_SUITE_P(
    Policy, PolicyViewOverride,
    testing::Values(
        ViewCase{"RbacNullSwitchesItOff", R"({"rbac": null})", {{"rbac", false}}},
        // A given part names only what it changes: a key it leaves out keeps
        // the base's value, so overriding one list never reopens the others.
        ViewCase{"EmptyRoleRulesKeepTheBase", R"({"roleRules": {}})", Json::object()},
        ViewCase{"PartialRoleRulesKeepDuplicates", R"({"roleRules": {"exemptRoles": ["a", "a"]}})",
                 {{"exempt", {"a", "a"}}}},
        // Deny-write roles only take rights away: "" is kept.
        ViewCase{"EmptyDenyWriteRoleKept", R"({"roleRules": {"denyWriteRoles": [""]}})", {{"denyWrite", {""}}}},
        ViewCase{"PostureAloneOpens", R"({"roleRules": {"unconfigured": "open"}})", {{"unconfigured", "open"}}},
        ViewCase{"EveryRoleRuleNamed",
                 R"({"roleRules": {"exemptRoles": [], "denyWriteRoles": [], "unconfigured": "open"}})",
                 {{"exempt", Json::array()}, {"denyWrite", Json::array()}, {"unconfigured", "open"}}},
        ViewCase{"EmptyMetaPolicyKeepsTheBase", R"({"metaPolicy": {}})", Json::object()},
        ViewCase{"MetaRolesAloneStayClosed", R"({"metaPolicy": {"roles": ["ops"]}})", {{"metaRoles", {"ops"}}}},
        ViewCase{"MetaOpened", R"({"metaPolicy": {"closed": false}})", {{"metaClosed", false}}},
        ViewCase{"ScalarsOverride",
                 R"({"requireContext": false, "profile": "standard", "writeLinkPolicy": "primaryOnly"})",
                 {{"requireContext", false}, {"profile", "standard"}, {"writeLinkPolicy", "primaryOnly"}}}),
    case_name<ViewCase>);

// Checks three callers on two views: no context, an internal context and an admin. Neither the
// inherited meta policy nor an opened one lets a view register, while the base, closed to role
// admin, accepts the internal and admin contexts.
TEST(PolicyView, RegistersNothingWhateverItsMetaPolicy) {
  Registry base = configured_base();
  // Built by position: no user, roles or third part, with the last flag set, the flag the test
  // treats as internal.
  const permission::Context internal{std::nullopt, std::nullopt, std::nullopt, true};
  const permission::Context admin{"u1", Strings{"admin"}, std::nullopt, false};
  // An empty override and one that opens the meta policy; both must refuse, so the refusal does
  // not come from the inherited closed policy.
  for (const char* overrides : {"{}", R"({"metaPolicy": {"closed": false}})"}) {
    Registry view = view_of(base, overrides);
    EXPECT_FALSE(view.can_register(nullptr)) << overrides;
    EXPECT_FALSE(view.can_register(&internal)) << overrides;
    EXPECT_FALSE(view.can_register(&admin)) << overrides;
  }
  // The base accepts both contexts, so the refusals above come from being a view, not from the
  // contexts themselves.
  EXPECT_TRUE(base.can_register(&internal));
  EXPECT_TRUE(base.can_register(&admin));
}

// A default base has no RBAC policy; an rbac object in the override gives the view one without
// touching the base, and a view of that view made with "{}" inherits it.
TEST(PolicyView, RbacObjectInstallsAPolicyTheBaseLacks) {
  Registry base;
  Registry view = view_of(base, R"({"rbac": {"mode": "overlay"}})");
  EXPECT_TRUE(view.policy().rbac.has_value());
  EXPECT_FALSE(base.policy().rbac.has_value());
  EXPECT_TRUE(view_of(view, "{}").policy().rbac.has_value());
}

// Chains two views. The second keeps writeLinkPolicy and profile from the first and adds
// requireContext, the first stays without requireContext, and the second still refers to the
// base's catalogue object.
TEST(PolicyView, ViewOfViewInheritsTheViewsBundleAndCatalogue) {
  Registry base;
  Registry first = view_of(base, R"({"writeLinkPolicy": "primaryOnly", "profile": "text2query"})");
  Registry second = view_of(first, R"({"requireContext": true})");
  EXPECT_EQ(second.policy().writeLinkPolicy, WriteLinkPolicy::PrimaryOnly);
  EXPECT_EQ(second.policy().profile, Profile::Text2Query);
  EXPECT_TRUE(second.policy().requireContext);
  EXPECT_FALSE(first.policy().requireContext);
  EXPECT_EQ(&second.catalog(), &base.catalog());
}

// Every setter is called on a view; the base's description must be unchanged afterwards, and a
// fresh view of the base still inherits the base's original values, so a view's setters work on a
// bundle of its own.
TEST(PolicyView, SettersChangeOnlyTheRegistryTheyAreCalledOn) {
  Registry base = configured_base();
  Json before = describe(base.policy());
  Registry view = view_of(base, "{}");
  ASSERT_TRUE(view.set_exempt_roles({"x"}).ok());
  view.set_deny_write_roles({});
  ASSERT_TRUE(view.set_meta_policy(false, {}).ok());
  // Passing no policy is accepted on a view; the base keeps its enforce policy, which describe()
  // reports as rbac true.
  EXPECT_TRUE(view.set_rbac(nullptr).ok());
  EXPECT_EQ(describe(base.policy()), before);

  Registry other = view_of(base, "{}");
  EXPECT_EQ(describe(other.policy()), before);
}

// ---------------------------------------------------------------- texts

TEST(PolicyTexts, ProfileAndWriteLinkNamesRoundTrip) {
  // Each profile's name parses back to the same enum value. The write-link names are pinned as
  // literal text, with the capital O in "primaryOnly".
  for (Profile p : {Profile::Standard, Profile::Text2Query}) {
    auto back = profile_from_str_or_err(profile_name(p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), p);
  }
  EXPECT_EQ(write_link_policy_name(WriteLinkPolicy::Reject), "reject");
  EXPECT_EQ(write_link_policy_name(WriteLinkPolicy::PrimaryOnly), "primaryOnly");
  // An empty text, a leading space and all capitals are each refused, so the parser neither trims
  // nor folds case, and the refusal embeds the input exactly as given.
  for (const char* text : {"", " standard", "TEXT2QUERY"}) {
    auto r = profile_from_str_or_err(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("未知 profile: ") + text + "（仅 standard / text2query）");
  }
}

TEST(PolicyTexts, StrListStrictKeepsOrderAndDuplicates) {
  // str_list_strict keeps order, duplicates and the empty string; rejecting "" is left to the
  // roleRules and metaPolicy readers, as the refusal cases show.
  auto r = str_list_strict(Json::array({"b", "a", "b", ""}), "p");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (Strings{"b", "a", "b", ""}));
  // The second argument is the path the error names, so "x.y" becomes the prefix of the message.
  auto bad = str_list_strict(Json::array({"a", Json::array()}), "x.y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "x.y 的元素必须都是字符串");
}

}  // namespace
}  // namespace orvane::schema::registry
