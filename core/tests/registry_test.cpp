// The core registry: lookups, name order, clearing, copy-on-write sharing
// with policy views, the meta-policy gate and the policy setters.
#include "schema/registry/registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#include "case_name.hpp"

namespace orvane::schema::registry {
namespace {

using Strings = std::vector<std::string>;

using ::orvane::test::case_name;

// Registers one JSON definition and records a failure carrying the registry's error text. Because
// ASSERT_TRUE inside a void helper returns only from the helper, the calling test keeps running
// after a failed registration.
void register_ok(Registry& r, const char* definition) {
  auto st = r.register_(Json::parse(definition));
  ASSERT_TRUE(st.ok()) << st.error();
}

// Makes a policy view with no overrides. The value() call assumes with_policy succeeds for an
// empty override set. The tests below show that such a view starts out sharing the base's
// catalogue object.
Registry view_of(const Registry& from) { return from.with_policy(PolicyOverrides{}).value(); }

TEST(RegistryLookup, UnregisteredNamesFailAndLookupIsExact) {
  Registry r;
  register_ok(r, R"({"name": "Post", "collection": "posts"})");

  // get_entry yields the whole catalogue entry. get yields a pointer into that same entry, as the
  // address comparison further down checks.
  auto entry = r.get_entry("Post");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry.value()->schema.collection, "posts");
  auto schema = r.get("Post");
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(schema.value(), &entry.value()->schema);

  // Lookup is by exact name, so a case change, a trailing space, an unknown name and the empty
  // string all miss. get_entry, get and has agree on each miss, and get_entry and get give the
  // same error text.
  for (const char* name : {"post", "Post ", "Ghost", ""}) {
    SCOPED_TRACE(name);
    auto missing = r.get_entry(name);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::string("Schema 未注册: ") + name);
    EXPECT_EQ(r.get(name).error(), missing.error());
    EXPECT_FALSE(r.has(name));
  }
  EXPECT_TRUE(r.has("Post"));
  // Registering Post also makes PostDeleted known, though only Post was declared.
  EXPECT_TRUE(r.has("PostDeleted"));
}

TEST(RegistryLookup, NamesKeepFirstRegistrationOrder) {
  Registry r;
  register_ok(r, R"({"name": "A"})");
  register_ok(r, R"({"name": "B"})");
  // Registering A again replaces its definition but keeps A's first position. list therefore gives
  // each model followed by its Deleted companion: four names for two declarations.
  register_ok(r, R"({"name": "A", "collection": "a2"})");
  EXPECT_EQ(r.list(), (Strings{"A", "ADeleted", "B", "BDeleted"}));
  EXPECT_EQ(r.get("A").value()->collection, "a2");
  // The companion's collection is derived from the replacement: "a2" gives "a2_deleted".
  EXPECT_EQ(r.get("ADeleted").value()->collection, "a2_deleted");
  EXPECT_EQ(r.catalog().entries.size(), 4u);
}

// ---------------------------------------------------------------- sharing

TEST(RegistryViews, AViewKeepsTheCatalogueAsItWasWhenMade) {
  Registry base;
  register_ok(base, R"({"name": "A"})");
  // This view is taken while only A and ADeleted exist, so the later registration of C stays out
  // of it.
  Registry before = view_of(base);
  register_ok(base, R"({"name": "C"})");
  Registry after = view_of(base);

  EXPECT_FALSE(before.has("C"));
  EXPECT_TRUE(after.has("C"));
  EXPECT_EQ(before.list(), (Strings{"A", "ADeleted"}));

  // Clearing the base empties only the base. Each view still lists the names it held when it was
  // made.
  ASSERT_TRUE(base.clear().ok());
  EXPECT_TRUE(base.list().empty());
  EXPECT_FALSE(base.has("A"));
  EXPECT_EQ(before.list(), (Strings{"A", "ADeleted"}));
  EXPECT_EQ(after.list(), (Strings{"A", "ADeleted", "C", "CDeleted"}));
  EXPECT_TRUE(after.get("C").ok());
}

TEST(RegistryViews, TheBaseCopiesOnlyWhileAViewSharesItsCatalogue) {
  Registry base;
  register_ok(base, R"({"name": "A"})");
  // The catalogue's address is the probe for copy-on-write. An unchanged address means the change
  // was made in place; a new address means a copy was made first.
  const Catalog* own = &base.catalog();
  register_ok(base, R"({"name": "B"})");
  EXPECT_EQ(&base.catalog(), own) << "an unshared catalogue is changed in place";

  const Catalog* shared = nullptr;
  {
    // For the life of this scope the view shares the base's catalogue. The next registration must
    // copy before changing, and the view keeps the old object without C.
    Registry view = view_of(base);
    shared = &view.catalog();
    EXPECT_EQ(shared, own);
    register_ok(base, R"({"name": "C"})");
    EXPECT_NE(&base.catalog(), shared) << "a shared catalogue is copied before the change";
    EXPECT_EQ(&view.catalog(), shared);
    EXPECT_FALSE(view.has("C"));
  }
  // Once the view's destructor has run, the base is the only holder of its copy, so registering D
  // no longer copies.
  const Catalog* copy = &base.catalog();
  register_ok(base, R"({"name": "D"})");
  EXPECT_EQ(&base.catalog(), copy) << "once the view is gone the copy is private again";
  EXPECT_EQ(base.list(), (Strings{"A", "ADeleted", "B", "BDeleted", "C", "CDeleted", "D", "DDeleted"}));
}

TEST(RegistryViews, ClearOnAViewIsRefusedAndClearOnTheBaseKeepsThePolicy) {
  Registry base;
  register_ok(base, R"({"name": "A"})");
  ASSERT_TRUE(base.set_exempt_roles({"ops"}).ok());
  ASSERT_TRUE(base.set_meta_policy(false, {"admin"}).ok());
  // policy() gives the base writable access, so the profile is set directly instead of through a
  // setter.
  base.policy().profile = Profile::Text2Query;
  Registry view = view_of(base);

  // A view refuses clear with the read-only error, and neither registry loses any model.
  auto st = view.clear();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）");
  EXPECT_TRUE(view.has("A"));
  EXPECT_TRUE(base.has("A"));

  // Clearing the base removes its models but keeps exempt roles, meta-policy roles and profile.
  // The view still sees A through its own catalogue.
  ASSERT_TRUE(base.clear().ok());
  EXPECT_TRUE(view.has("A"));
  EXPECT_TRUE(base.catalog().entries.empty());
  EXPECT_EQ(base.policy().roleRules.exemptRoles, (Strings{"ops"}));
  EXPECT_EQ(base.policy().metaPolicy.roles, (Strings{"admin"}));
  EXPECT_EQ(base.policy().profile, Profile::Text2Query);

  // The base still registers after clearing, starting a fresh name list.
  register_ok(base, R"({"name": "B"})");
  EXPECT_EQ(base.list(), (Strings{"B", "BDeleted"}));
}

// ---------------------------------------------------------------- meta gate

struct GateCase {
  std::string name;
  // Passed to set_meta_policy as the closed flag, with roles as the admitted meta roles.
  bool closed;
  Strings roles;
  std::optional<Json> ctx;  // none: no context
  // The result expected from can_register for this context.
  bool allowed;
};

class RegistryCanRegister : public testing::TestWithParam<GateCase> {};

TEST_P(RegistryCanRegister, FollowsTheMetaPolicy) {
  const auto& c = GetParam();
  Registry r;
  ASSERT_TRUE(r.set_meta_policy(c.closed, c.roles).ok());
  std::optional<permission::Context> ctx;
  // A case without ctx passes nullptr to can_register. Otherwise the JSON is turned into a context
  // by context_from_value.
  if (c.ctx) ctx = permission::context_from_value(*c.ctx);
  EXPECT_EQ(r.can_register(ctx ? &*ctx : nullptr), c.allowed);
}

// An open policy admits everyone, even without a context. A closed policy admits internal only
// when it is the boolean true, not 1. It also admits a context holding a listed role through role
// or roles. An empty context, or a closed policy with no meta roles, admits nobody but internal.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryCanRegister,
    testing::Values(
        GateCase{"OpenWithoutContext", false, {}, std::nullopt, true},
        GateCase{"OpenForAnyContext", false, {"admin"}, Json{{"role", "guest"}}, true},
        GateCase{"ClosedWithoutContext", true, {"admin"}, std::nullopt, false},
        GateCase{"ClosedInternal", true, {}, Json{{"internal", true}}, true},
        GateCase{"ClosedTruthyInternalIsNotInternal", true, {"admin"}, Json{{"internal", 1}}, false},
        GateCase{"ClosedMetaRoleBySingleRole", true, {"admin"}, Json{{"role", "admin"}}, true},
        GateCase{"ClosedMetaRoleInRoles", true, {"admin"}, Json{{"roles", {"x", "admin"}}}, true},
        // roles, when non-empty, hide role.
        GateCase{"ClosedRolesHideRole", true, {"admin"}, Json{{"roles", {"x"}}, {"role", "admin"}}, false},
        GateCase{"ClosedOtherRoles", true, {"admin"}, Json{{"roles", {"editor"}}}, false},
        GateCase{"ClosedNoMetaRoles", true, {}, Json{{"role", "admin"}}, false},
        GateCase{"ClosedEmptyContext", true, {"admin"}, Json::object(), false}),
    case_name<GateCase>);

// ---------------------------------------------------------------- setters

TEST(RegistrySetters, ListsAreReplacedAsGivenDuplicatesKept) {
  // Each setter replaces its list as given, duplicates included. An empty list clears the exempt
  // roles.
  Registry r;
  ASSERT_TRUE(r.set_exempt_roles({"a", "b", "a"}).ok());
  r.set_deny_write_roles({"x", "x"});
  ASSERT_TRUE(r.set_meta_policy(true, {"m", "m"}).ok());
  EXPECT_EQ(r.policy().roleRules.exemptRoles, (Strings{"a", "b", "a"}));
  EXPECT_EQ(r.policy().roleRules.denyWriteRoles, (Strings{"x", "x"}));
  EXPECT_TRUE(r.policy().metaPolicy.closed);
  EXPECT_EQ(r.policy().metaPolicy.roles, (Strings{"m", "m"}));
  ASSERT_TRUE(r.set_exempt_roles({}).ok());
  EXPECT_TRUE(r.policy().roleRules.exemptRoles.empty());
}

// "" is the effective role of every context without roles: listing it would
// exempt or admit every anonymous caller, so the granting lists refuse it.
TEST(RegistrySetters, GrantingListsRefuseTheEmptyRoleAndKeepTheirValue) {
  Registry r;
  // Sets known values first, so the test can show that refused calls leave them untouched.
  ASSERT_TRUE(r.set_exempt_roles({"ops"}).ok());
  ASSERT_TRUE(r.set_meta_policy(false, {"admin"}).ok());

  // One empty string among valid roles is enough to refuse the whole list.
  auto exempt = r.set_exempt_roles({"a", ""});
  ASSERT_FALSE(exempt.ok());
  EXPECT_EQ(exempt.error(), "exemptRoles 不能包含空字符串（无角色上下文的有效角色即空字符串）");
  auto meta = r.set_meta_policy(true, {""});
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error(), "metaPolicy.roles 不能包含空字符串（无角色上下文的有效角色即空字符串）");

  EXPECT_EQ(r.policy().roleRules.exemptRoles, (Strings{"ops"}));
  EXPECT_FALSE(r.policy().metaPolicy.closed);
  EXPECT_EQ(r.policy().metaPolicy.roles, (Strings{"admin"}));
  // An empty object yields a context without roles. Under a meta policy closed to admin, that
  // context is refused.
  const auto anonymous = *permission::context_from_value(Json::object());
  ASSERT_TRUE(r.set_meta_policy(true, {"admin"}).ok());
  EXPECT_FALSE(r.can_register(&anonymous));

  // Deny-write roles only take rights away, so "" stays accepted there.
  r.set_deny_write_roles({""});
  EXPECT_EQ(r.policy().roleRules.denyWriteRoles, (Strings{""}));
}

// A pointer to JSON installs a parsed RBAC policy, and nullptr removes it.
TEST(RegistrySetters, SetRbacInstallsAndClears) {
  Registry r;
  EXPECT_FALSE(r.policy().rbac.has_value());
  Json policy = Json::parse(R"({"mode": "overlay"})");
  ASSERT_TRUE(r.set_rbac(&policy).ok());
  EXPECT_TRUE(r.policy().rbac.has_value());
  ASSERT_TRUE(r.set_rbac(nullptr).ok());
  EXPECT_FALSE(r.policy().rbac.has_value());
}

TEST(RegistrySetters, SetRbacThatDoesNotReadKeepsThePrevious) {
  Registry r;
  // This grant lacks a model, so reading fails at grants[0]. A failed read leaves the previous
  // value: first no policy, later the Enforce one.
  Json bad = Json::parse(R"({"grants": [{"role": "r"}]})");
  auto st = r.set_rbac(&bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "RBAC grants[0].model 必须是非空字符串");
  EXPECT_FALSE(r.policy().rbac.has_value());

  Json good = Json::parse(R"({"mode": "enforce", "roles": {"a": 1}})");
  ASSERT_TRUE(r.set_rbac(&good).ok());
  EXPECT_FALSE(r.set_rbac(&bad).ok());
  ASSERT_TRUE(r.policy().rbac.has_value());
  EXPECT_EQ(r.policy().rbac->mode, rbac::RbacMode::Enforce);
}

TEST(RegistrySetters, ANewRegistryHasTheDefaultBundle) {
  // A fresh registry is a base with an empty catalogue. Its bundle has open unconfigured handling,
  // Standard profile, Reject write links, no RBAC and no required context.
  Registry r;
  const PolicyBundle& b = r.policy();
  EXPECT_TRUE(r.is_base());
  EXPECT_FALSE(b.rbac.has_value());
  EXPECT_TRUE(b.roleRules.exemptRoles.empty());
  EXPECT_TRUE(b.roleRules.denyWriteRoles.empty());
  EXPECT_EQ(b.roleRules.unconfigured, permission::UnconfiguredPolicy::Open);
  EXPECT_FALSE(b.metaPolicy.closed);
  EXPECT_TRUE(b.metaPolicy.roles.empty());
  EXPECT_FALSE(b.requireContext);
  EXPECT_EQ(b.profile, Profile::Standard);
  EXPECT_EQ(b.writeLinkPolicy, WriteLinkPolicy::Reject);
  EXPECT_TRUE(r.list().empty());
}

}  // namespace
}  // namespace orvane::schema::registry
