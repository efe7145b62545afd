// The RBAC policy: its reader, decisions, row conditions and their merge into
// filters, field overlays, the check of a write against a stored document,
// the probe fields, and the strict JSON equality that check relies on.
#include "rbac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "schema/registry/builder.hpp"
#include "schema/registry/policy.hpp"
#include "case_name.hpp"
#include "json_print.hpp"


namespace orvane::rbac {
namespace {

using ::orvane::test::case_name;
using permission::Names;
using permission::NameSet;
using schema::registry::PolicyBundle;
using Strings = std::vector<std::string>;

// gtest looks up a PrintTo overload by argument-dependent lookup, and the parameter structs share
// this namespace. Any case type with a name member prints as that name in failure output instead
// of as raw bytes.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Copies the set into a vector and sorts it, so comparisons against expected JSON don't depend on
// TextSet iteration order. For example {"b", "a"} becomes ["a", "b"].
Json sorted(const TextSet& names) {
  Strings out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// An absent set prints as JSON null, so "no list", which means unrestricted, stays distinct from
// an empty list [].
Json sorted(const std::optional<TextSet>& names) { return names ? sorted(*names) : Json(nullptr); }

// The parsed policy as one JSON value, field sets sorted.
Json describe(const RbacPolicy& p) {
  // Actions stay in stored order here, unlike in the decision form below. The
  // WriteExpandsInPlaceWithoutDuplicates case depends on seeing that order.
  Json grants = Json::array();
  for (const auto& g : p.grants) {
    Json one = {{"role", g.role}, {"model", g.model}, {"actions", g.actions},
                {"readFields", sorted(g.readFields)}, {"writeFields", sorted(g.writeFields)},
                {"ownerOnly", g.ownerOnly}};
    // The key is added only when a condition exists. So parsed_grant's form without "condition"
    // matches a grant that has none, and with_condition must add it explicitly.
    if (g.condition) one["condition"] = *g.condition;
    grants.push_back(std::move(one));
  }
  // Any mode other than Enforce prints as "overlay". Roles print as a sorted array even though the
  // reader takes them as an object keyed by role name.
  return {{"mode", p.mode == RbacMode::Enforce ? "enforce" : "overlay"}, {"roles", sorted(p.roles)},
          {"grants", std::move(grants)}};
}

// Null stands for "no decision", meaning the model is ungoverned for this context. An empty
// actions array instead means governed with nothing allowed.
Json describe(const std::optional<ModelDecision>& d) {
  if (!d) return nullptr;
  // Actions are sorted here, so expected decisions must list them alphabetically. For example, the
  // "*"/write case expects insert, remove, update.
  return {{"actions", sorted(d->actions)}, {"readFields", sorted(d->readFields)},
          {"writeFields", sorted(d->writeFields)}};
}

// A bundle holding the policy written as JSON text; "" means no policy.
PolicyBundle bundle_of(const std::string& policy_text, Strings exempt = {}) {
  // Exempt roles are set before the early return, so even a bundle with no policy carries them
  // into the permission rules.
  PolicyBundle bundle;
  bundle.roleRules.exemptRoles = std::move(exempt);
  if (policy_text.empty()) return bundle;
  auto policy = RbacPolicy::from_json(Json::parse(policy_text));
  // A parse refusal records a non-fatal failure and leaves bundle.rbac unset. Callers that
  // dereference *bundle.rbac need every case's text to parse.
  EXPECT_TRUE(policy.ok()) << policy.error();
  if (policy.ok()) bundle.rbac = std::move(policy).value();
  return bundle;
}

// The context of a JSON value; null gives none.
struct Ctx {
  // Owns the context so the pointer from get() stays valid for the whole test body.
  std::optional<permission::Context> value;
  explicit Ctx(const Json& v) : value(permission::context_from_value(v)) {}
  // nullptr is how the functions under test are told there is no request context at all.
  const permission::Context* get() const { return value ? &*value : nullptr; }
};

// Written as a case's ctx to mean "no context"; Ctx turns it into a null pointer.
const Json kNoCtx = nullptr;

// ---------------------------------------------------------------- reader

struct RefusalCase {
  std::string name;
  // Full policy JSON text, parsed directly by from_json without bundle_of.
  std::string policy;
  // The complete expected error text, compared byte for byte.
  std::string message;
};

class RbacReaderRefusal : public testing::TestWithParam<RefusalCase> {};

// Errors are compared whole, so rewording any reader message breaks these cases. ASSERT_FALSE
// stops the test before error() is read from a success.
TEST_P(RbacReaderRefusal, GivesTheExactMessage) {
  const auto& c = GetParam();
  auto r = RbacPolicy::from_json(Json::parse(c.policy));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.message);
}

// The body is pasted between the brackets unchanged, so it may hold several comma-separated
// grants, as SecondGrantReportsPosition1 does.
std::string grant(const std::string& body) { return R"({"grants": [)" + body + "]}"; }
// A valid role and model, so cases built on it get past those checks and reach later keys.
constexpr const char* kRoleModel = R"("role": "r", "model": "m")";
// For example, grant_with(R"("ownerOnly": true)") gives {"grants": [{"role": "r", "model": "m",
// "ownerOnly": true}]}, which lacks actions.
std::string grant_with(const std::string& rest) { return grant(std::string("{") + kRoleModel + ", " + rest + "}"); }

// Besides the texts, these cases fix the order of checks. Mode is judged before roles, and the
// enforce/roles check fires even when grants is 5. Unknown keys come before a missing role, role
// before model, and readFields before condition. Within a grant list, the index of the first bad
// grant is reported. Role values in the roles object are never inspected, only the keys.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacReaderRefusal,
    testing::Values(
        RefusalCase{"NotAnObject", "[]", "RBAC 策略必须是对象"},
        RefusalCase{"ModeCapitalised", R"({"mode": "Enforce"})", R"(RBAC mode "Enforce" 非法（仅支持 overlay / enforce）)"},
        RefusalCase{"ModeNumber", R"({"mode": 1})", "RBAC mode 1 非法（仅支持 overlay / enforce）"},
        RefusalCase{"ModeBeforeRoles", R"({"mode": 1, "roles": []})", "RBAC mode 1 非法（仅支持 overlay / enforce）"},
        RefusalCase{"RolesArray", R"({"roles": []})", "RBAC roles 必须是对象，实际 []"},
        RefusalCase{"RolesEmptyKey", R"({"roles": {"a": 1, "": 2}})", "RBAC roles 含空角色名"},
        RefusalCase{"EnforceWithoutRoles", R"({"mode": "enforce"})",
                    "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"},
        RefusalCase{"EnforceWithEmptyRoles", R"({"mode": "enforce", "roles": {}, "grants": 5})",
                    "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"},
        RefusalCase{"GrantsObject", R"({"grants": {}})", "RBAC grants 必须是数组，实际 {}"},
        RefusalCase{"GrantNotObject", grant(R"("x")"), "RBAC grants[0] 必须是对象"},
        RefusalCase{"SecondGrantReportsPosition1",
                    grant(std::string("{") + kRoleModel + R"(, "actions": ["read"]}, {"role": "r"})"),
                    "RBAC grants[1].model 必须是非空字符串"},
        RefusalCase{"RoleBeforeModel", grant("{}"), "RBAC grants[0].role 必须是非空字符串"},
        RefusalCase{"RoleEmpty", grant(R"({"role": "", "model": "m"})"), "RBAC grants[0].role 必须是非空字符串"},
        RefusalCase{"RoleNotString", grant(R"({"role": 1, "model": "m"})"), "RBAC grants[0].role 必须是非空字符串"},
        RefusalCase{"ActionsMissing", grant_with(R"("ownerOnly": true)"), "RBAC grants[0].actions 必须是非空数组"},
        // Ignored, a misspelt limit would leave the grant without it.
        RefusalCase{"MisspeltKey", grant_with(R"("actions": ["read"], "readfields": ["a"])"),
                    "RBAC grants[0] 含未知键 \"readfields\"（仅支持 role / model / actions / readFields / writeFields / "
                    "ownerOnly / condition）"},
        RefusalCase{"UnknownKeyBeforeMissingRole", grant(R"({"conditon": {"a": 1}})"),
                    "RBAC grants[0] 含未知键 \"conditon\"（仅支持 role / model / actions / readFields / writeFields / "
                    "ownerOnly / condition）"},
        RefusalCase{"OwnerOnlyText", grant_with(R"("actions": ["read"], "ownerOnly": "yes")"),
                    R"(RBAC grants[0].ownerOnly 必须是布尔值，实际 "yes")"},
        RefusalCase{"OwnerOnlyNumber", grant_with(R"("actions": ["read"], "ownerOnly": 0)"),
                    "RBAC grants[0].ownerOnly 必须是布尔值，实际 0"},
        RefusalCase{"ActionsString", grant_with(R"("actions": "read")"), "RBAC grants[0].actions 必须是非空数组"},
        RefusalCase{"ActionsEmpty", grant_with(R"("actions": [])"),
                    "RBAC grants[0].actions 不能为空（不授权请移除该 grant）"},
        RefusalCase{"ActionNotString", grant_with(R"("actions": ["read", 5])"), "RBAC grants[0].actions 含非字符串项 5"},
        RefusalCase{"ActionCapitalised", grant_with(R"("actions": ["Read"])"),
                    R"(RBAC grants[0].actions 含非法值 "Read"（仅支持 read/insert/update/remove/write）)"},
        RefusalCase{"ReadFieldsEmpty", grant_with(R"("actions": ["read"], "readFields": [])"),
                    "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）"},
        RefusalCase{"ReadFieldsEmptyName", grant_with(R"("actions": ["read"], "readFields": ["a", ""])"),
                    R"(RBAC grants[0].readFields 含非法项 ""（须非空字符串）)"},
        RefusalCase{"ReadFieldsNumber", grant_with(R"("actions": ["read"], "readFields": [1])"),
                    "RBAC grants[0].readFields 含非法项 1（须非空字符串）"},
        RefusalCase{"ReadFieldsString", grant_with(R"("actions": ["read"], "readFields": "a")"),
                    R"(RBAC grants[0].readFields 必须是字符串数组，实际 "a")"},
        RefusalCase{"WriteFieldsObject", grant_with(R"("actions": ["read"], "writeFields": {"a": 1})"),
                    R"(RBAC grants[0].writeFields 必须是字符串数组，实际 {"a":1})"},
        RefusalCase{"ReadFieldsBeforeCondition", grant_with(R"("actions": ["read"], "readFields": [], "condition": 1)"),
                    "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）"},
        RefusalCase{"ConditionArray", grant_with(R"("actions": ["read"], "condition": [])"),
                    "RBAC grants[0].condition 必须是对象（等值条件），实际 []"},
        RefusalCase{"ConditionOperatorKey", grant_with(R"("actions": ["read"], "condition": {"$or": 1})"),
                    R"(RBAC grants[0].condition 键 "$or" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）)"},
        RefusalCase{"ConditionEmptyKey", grant_with(R"("actions": ["read"], "condition": {"": 1})"),
                    R"(RBAC grants[0].condition 键 "" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）)"},
        RefusalCase{"ConditionArrayValue", grant_with(R"("actions": ["read"], "condition": {"tags": ["a", 1]})"),
                    R"(RBAC grants[0].condition["tags"] 必须是标量（string/number/bool/null），实际 ["a",1])"},
        // Entries are judged in key order: "a" sorts before "z".
        RefusalCase{"ConditionFirstKeyReported",
                    grant_with(R"("actions": ["read"], "condition": {"z": {}, "a": [1]})"),
                    R"(RBAC grants[0].condition["a"] 必须是标量（string/number/bool/null），实际 [1])"}),
    case_name<RefusalCase>);

struct ReadCase {
  std::string name;
  std::string policy;
  // Compared against describe(), so field sets here must already be sorted and deduplicated.
  Json expected;  // describe() of the parsed policy
};

class RbacReaderAccepts : public testing::TestWithParam<ReadCase> {};

// The whole parsed form is compared at once, so any extra or missing key in describe's output
// fails the case.
TEST_P(RbacReaderAccepts, ParsesTheForm) {
  const auto& c = GetParam();
  auto r = RbacPolicy::from_json(Json::parse(c.policy));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(describe(r.value()), c.expected);
}

// The expected form of a grant for role "r" on model "m". Null lists mean unrestricted, and there
// is no "condition" key; add one with with_condition.
Json parsed_grant(Json actions, Json read = nullptr, Json write = nullptr, bool owner = false) {
  return {{"role", "r"}, {"model", "m"}, {"actions", std::move(actions)}, {"readFields", std::move(read)},
          {"writeFields", std::move(write)}, {"ownerOnly", owner}};
}

// Takes the grant by value and returns the modified copy, so a shared base form is never changed.
Json with_condition(Json g, Json condition) {
  g["condition"] = std::move(condition);
  return g;
}

// The defaults describe an idle overlay. Roles is an array because describe prints sorted role
// names; the reader takes roles as an object, so {"auditor": null} prints as ["auditor"].
Json policy_form(Json grants, const char* mode = "overlay", Json roles = Json::array()) {
  return {{"mode", mode}, {"roles", std::move(roles)}, {"grants", std::move(grants)}};
}

// These cases show several rules. Nulls read as absent. "write" expands at its own position into
// insert and remove after the already-present update, and later duplicates are dropped: ["update",
// "write", "read", "update"] becomes update, insert, remove, read. Field lists lose duplicates.
// Conditions are kept whole, including dotted keys and null values. An empty condition object is
// kept rather than treated as absent.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacReaderAccepts,
    testing::Values(
        ReadCase{"EmptyObjectIsAnIdleOverlay", "{}", policy_form(Json::array())},
        ReadCase{"NullsAreAbsent", R"({"mode": null, "roles": null, "grants": null})", policy_form(Json::array())},
        ReadCase{"EnforceWithOneRole", R"({"mode": "enforce", "roles": {"auditor": null}, "grants": []})",
                 policy_form(Json::array(), "enforce", {"auditor"})},
        ReadCase{"WriteExpandsInPlaceWithoutDuplicates",
                 grant_with(R"("actions": ["update", "write", "read", "update"])"),
                 policy_form({parsed_grant({"update", "insert", "remove", "read"})})},
        ReadCase{"StarModelAndFieldSets",
                 grant(R"({"role": "r", "model": "*", "actions": ["read"], "readFields": ["b", "a", "a"],
                           "writeFields": null})"),
                 policy_form({{{"role", "r"}, {"model", "*"}, {"actions", {"read"}}, {"readFields", {"a", "b"}},
                               {"writeFields", nullptr}, {"ownerOnly", false}}})},
        ReadCase{"ScalarConditionKeptWhole",
                 grant_with(R"("actions": ["read"], "condition": {"status": "s", "level": 3, "flag": null, "x.y": true})"),
                 policy_form({with_condition(parsed_grant({"read"}),
                                             {{"status", "s"}, {"level", 3}, {"flag", nullptr}, {"x.y", true}})})},
        ReadCase{"EmptyConditionIsKept", grant_with(R"("actions": ["read"], "condition": {})"),
                 policy_form({with_condition(parsed_grant({"read"}), Json::object())})}),
    case_name<ReadCase>);

TEST(RbacReader, OwnerOnlyIsABoolean) {
  // A null ownerOnly reads the same as leaving the key out.
  const std::vector<std::pair<std::string, bool>> cases = {{"true", true}, {"false", false}, {"null", false}};
  for (const auto& [value, expected] : cases) {
    // The value is appended after the key as raw JSON text, so "true" and "null" are JSON literals
    // here, not strings.
    auto r = RbacPolicy::from_json(Json::parse(grant_with(R"("actions": ["read"], "ownerOnly": )" + value)));
    ASSERT_TRUE(r.ok()) << value;
    EXPECT_EQ(r->grants[0].ownerOnly, expected) << value;
  }
}

TEST(RbacReader, WriteActionTexts) {
  // Each write action's name must parse back to the same action.
  for (auto action : {WriteAction::Insert, WriteAction::Update, WriteAction::Remove}) {
    auto back = write_action_from_str(write_action_name(action));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), action);
  }
  // "read" is refused because it is not a write action. Matching is exact and case-sensitive, with
  // no trimming, and an empty name is refused too.
  for (const char* bad : {"read", "Insert", " insert", ""}) {
    auto r = write_action_from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("RBAC action \"") + bad + "\" 非法（仅支持 read / insert / update / remove）");
  }
}

// ---------------------------------------------------------------- decide

struct DecideCase {
  std::string name;
  // Policy text; it must be non-empty and valid, because the test dereferences bundle.rbac.
  std::string policy;
  Json ctx;
  std::string model;
  // Null when the context is ungoverned for this model.
  Json expected;  // describe() of the decision; null for none
};

class RbacDecide : public testing::TestWithParam<DecideCase> {};

TEST_P(RbacDecide, Decides) {
  const auto& c = GetParam();
  // Every decide case treats "ops" as exempt, so a context holding "ops" among its roles escapes
  // the policy.
  auto bundle = bundle_of(c.policy, {"ops"});
  Ctx ctx(c.ctx);
  // decide takes the parsed policy and the exempt list separately, not the whole bundle.
  EXPECT_EQ(describe(decide(*bundle.rbac, bundle.roleRules.exemptRoles, ctx.get(), c.model)), c.expected);
}

// An overlay policy: clerk may only read Order, and other models stay outside the policy for
// clerk.
const std::string kClerkRead = R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"]}]})";
// Enforce mode with clerk managed; the value 1 under "clerk" is never read. A managed role may act
// only where a grant says so.
const std::string kEnforceClerk = R"({"mode": "enforce", "roles": {"clerk": 1},
    "grants": [{"role": "clerk", "model": "Invoice", "actions": ["read"]}]})";
// A context with a single role and no user id.
const Json kClerk = {{"role", "clerk"}};

// The expected decision form; actions must be listed sorted to match describe.
Json decision(Json actions, Json read = nullptr, Json write = nullptr) {
  return {{"actions", std::move(actions)}, {"readFields", std::move(read)}, {"writeFields", std::move(write)}};
}

// Null results come from no context, an internal context, any exempt role, a model without a grant
// in overlay mode, a role differing only in case, or no role at all. A "roles" array takes
// precedence over "role". "*" matches any model. Read lists of several grants are unioned. A grant
// without a list removes the limit. Write fields come only from grants with a write action, and
// read fields only from read grants. In enforce mode, a managed role on an ungranted model gets an
// empty decision, while unmanaged roles stay null.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacDecide,
    testing::Values(
        DecideCase{"NoContext", kClerkRead, kNoCtx, "Order", nullptr},
        DecideCase{"Internal", kClerkRead, {{"role", "clerk"}, {"internal", true}}, "Order", nullptr},
        DecideCase{"ExemptRole", kClerkRead, {{"roles", {"clerk", "ops"}}}, "Order", nullptr},
        DecideCase{"OverlayGrantApplies", kClerkRead, kClerk, "Order", decision({"read"})},
        DecideCase{"OverlayOtherModelUngoverned", kClerkRead, kClerk, "Invoice", nullptr},
        DecideCase{"RoleComparedExactly", kClerkRead, {{"role", "Clerk"}}, "Order", nullptr},
        DecideCase{"NoRoleNeverGoverned", kClerkRead, Json::object(), "Order", nullptr},
        DecideCase{"RolesWinOverRole", kClerkRead, {{"roles", {"x"}}, {"role", "clerk"}}, "Order", nullptr},
        DecideCase{"StarModel", R"({"grants": [{"role": "clerk", "model": "*", "actions": ["write"]}]})", kClerk,
                   "Anything", decision({"insert", "remove", "update"})},
        DecideCase{"ReadFieldsUnion",
                   R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "readFields": ["x"]},
                                  {"role": "b", "model": "M", "actions": ["read"], "readFields": ["y"]}]})",
                   {{"roles", {"a", "b"}}}, "M", decision({"read"}, {"x", "y"})},
        DecideCase{"GrantWithoutListLiftsTheLimit",
                   R"({"grants": [{"role": "a", "model": "M", "actions": ["read"], "readFields": ["x"]},
                                  {"role": "a", "model": "*", "actions": ["read"]}]})",
                   {{"role", "a"}}, "M", decision({"read"})},
        DecideCase{"WriteFieldsOnlyFromWriteGrants",
                   R"({"grants": [{"role": "a", "model": "M", "actions": ["update"], "writeFields": ["x"], "readFields": ["r"]},
                                  {"role": "a", "model": "M", "actions": ["read"], "writeFields": ["w"]}]})",
                   {{"role", "a"}}, "M", decision({"read", "update"}, nullptr, {"x"})},
        DecideCase{"EnforceManagedWithoutGrantMayDoNothing", kEnforceClerk, kClerk, "Order", decision(Json::array())},
        DecideCase{"EnforceManagedWithGrant", kEnforceClerk, {{"roles", {"other", "clerk"}}}, "Invoice",
                   decision({"read"})},
        DecideCase{"EnforceUnmanagedUngoverned", kEnforceClerk, {{"role", "guest"}}, "Order", nullptr}),
    case_name<DecideCase>);

// ---------------------------------------------------------------- action checks

struct CheckCase {
  std::string name;
  // Empty text builds a bundle with no policy, so bundle.rbac stays unset.
  std::string policy;  // "" for none
  Json ctx;
  std::string model;
  // Any name other than "read" goes through write_action_from_str, whose value() the test takes
  // without checking.
  std::string action;   // read, insert, update or remove
  // An empty string stands for Status ok, since ok statuses carry no error text.
  std::string message;  // "" when allowed
};

class RbacEnsure : public testing::TestWithParam<CheckCase> {};

// Reads and writes use separate entry points. Comparing st.error() only on failure keeps an ok
// status from being asked for its error.
TEST_P(RbacEnsure, AllowsOrRefuses) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy, {"ops"});
  Ctx ctx(c.ctx);
  Status st = c.action == "read" ? ensure_read(bundle, c.model, ctx.get())
                                 : ensure_write(bundle, c.model, ctx.get(), write_action_from_str(c.action).value());
  EXPECT_EQ(st.ok() ? std::string() : st.error(), c.message);
}

// In overlay mode, a model with no grant for the role is left to the other rules and passes. In
// enforce mode, a managed role is refused on any model it has no grant for. An unmanaged role
// passes, and with no policy even a remove passes.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacEnsure,
    testing::Values(
        CheckCase{"NoPolicy", "", kClerk, "Order", "remove", ""},
        CheckCase{"NoContext", kEnforceClerk, kNoCtx, "Order", "read", ""},
        CheckCase{"ExemptContext", kEnforceClerk, {{"roles", {"clerk", "ops"}}}, "Order", "read", ""},
        CheckCase{"GrantedRead", kClerkRead, kClerk, "Order", "read", ""},
        CheckCase{"UngrantedInsert", kClerkRead, kClerk, "Order", "insert",
                  "ERR_PERMISSION:RBAC:角色对 [Order] 无 [insert] 权限"},
        CheckCase{"OverlayLeavesOtherModels", kClerkRead, kClerk, "Invoice", "insert", ""},
        CheckCase{"EnforceRefusesEverythingUngranted", kEnforceClerk, kClerk, "Order", "read",
                  "ERR_PERMISSION:RBAC:角色对 [Order] 无 [read] 权限"},
        CheckCase{"EnforceGrantedModel", kEnforceClerk, kClerk, "Invoice", "read", ""},
        CheckCase{"EnforceUnmanaged", kEnforceClerk, {{"role", "guest"}}, "Order", "remove", ""}),
    case_name<CheckCase>);

// ---------------------------------------------------------------- row conditions

struct RowCase {
  std::string name;
  std::string policy;
  Json ctx;
  std::string action;
  // nullopt means no row restriction; an empty object means a restriction that is present but
  // imposes nothing.
  std::optional<Json> expected;
};

class RbacRowCondition : public testing::TestWithParam<RowCase> {};

// Always asked about model Order. The action is passed as text, so names that no grant lists, such
// as "write", can also be asked about.
TEST_P(RbacRowCondition, Restricts) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy, {"ops"});
  Ctx ctx(c.ctx);
  EXPECT_EQ(row_condition(bundle, "Order", ctx.get(), c.action), c.expected);
}

// A single ownerOnly read grant, whose condition is kMine.
const std::string kOwnerRead = R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"], "ownerOnly": true}]})";
// Clerk's first grant limits both read and update to area n. The second covers every model for
// read only, and needs both ownership and status open. Boss reads Order with no limit.
const std::string kTwoRestricted = R"({"grants": [
    {"role": "clerk", "model": "Order", "actions": ["read", "update"], "condition": {"area": "n"}},
    {"role": "clerk", "model": "*", "actions": ["read"], "ownerOnly": true, "condition": {"status": "open"}},
    {"role": "boss", "model": "Order", "actions": ["read"]}]})";
// A clerk context with a user id, which ownerOnly grants compare against createdBy.
const Json kU1 = {{"role", "clerk"}, {"userId", "u1"}};
// The owner term produced for user u1: createdBy equal to the context's userId.
const Json kMine = {{"createdBy", "u1"}};
// An empty $in that matches no _id. It is used when ownerOnly applies but the context has no
// usable user id, including an empty one.
const Json kImpossible = {{"_id", {{"$in", Json::array()}}}};
const Json kArea = {{"area", "n"}};
// An ownerOnly grant with a condition joins both under $and, owner term first, then the condition
// object.
const Json kOpenMine = {{"$and", {kMine, {{"status", "open"}}}}};

// Several applicable grants join under $or in policy order, not role order. Only grants listing
// the asked action count. One unrestricted grant among those held, such as boss's, lifts every
// restriction. Identical restrictions are each kept. In NullIsAStoredNull, a null value becomes
// {$eq: null, $exists: true} inside the condition object, while the other keys stay plain
// equalities.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacRowCondition,
    testing::Values(
        RowCase{"NoPolicy", "", kU1, "read", std::nullopt},
        RowCase{"NoContext", kOwnerRead, kNoCtx, "read", std::nullopt},
        RowCase{"Internal", kOwnerRead, {{"role", "clerk"}, {"internal", true}}, "read", std::nullopt},
        RowCase{"Exempt", kOwnerRead, {{"roles", {"clerk", "ops"}}, {"userId", "u1"}}, "read", std::nullopt},
        RowCase{"OwnerOnly", kOwnerRead, kU1, "read", kMine},
        RowCase{"OwnerOnlyWithoutUserId", kOwnerRead, kClerk, "read", kImpossible},
        RowCase{"OwnerOnlyWithEmptyUserId", kOwnerRead, {{"role", "clerk"}, {"userId", ""}}, "read", kImpossible},
        // Whether the action is allowed is not this operation's business.
        RowCase{"NoGrantForTheAction", kOwnerRead, kU1, "update", std::nullopt},
        RowCase{"SeveralUnderOrInPolicyOrder", kTwoRestricted, kU1, "read", Json{{"$or", {kArea, kOpenMine}}}},
        RowCase{"OnlyGrantsListingTheAction", kTwoRestricted, kU1, "update", kArea},
        RowCase{"UnrestrictedGrantLiftsAll", kTwoRestricted, {{"roles", {"clerk", "boss"}}, {"userId", "u1"}}, "read",
                std::nullopt},
        RowCase{"EmptyConditionIsPresent",
                R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"], "condition": {}}]})", kU1,
                "read", Json::object()},
        RowCase{"EqualRestrictionsAllKept",
                R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["remove"], "ownerOnly": true},
                               {"role": "clerk", "model": "*", "actions": ["write"], "ownerOnly": true}]})",
                kU1, "remove", Json{{"$or", {kMine, kMine}}}},
        // "write" stands for the actions it lists when a grant is read; asked
        // by that name, no grant lists it.
        RowCase{"WriteIsNoActionOfItsOwn",
                R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["write"], "ownerOnly": true}]})", kU1,
                "write", std::nullopt},
        RowCase{"InsertIsAnActionLikeAnyOther",
                R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["insert"], "ownerOnly": true}]})", kU1,
                "insert", kMine},
        RowCase{"EnforceWithoutGrantHasNoCondition", kEnforceClerk, kU1, "read", std::nullopt},
        // A document store would read {"area": null} as "null or missing".
        RowCase{"NullIsAStoredNull",
                R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"], "ownerOnly": true,
                               "condition": {"area": null, "n": 1}}]})",
                kU1, "read",
                Json{{"$and", {kMine, {{"area", {{"$eq", nullptr}, {"$exists", true}}}, {"n", 1}}}}}}),
    case_name<RowCase>);

// Contexts of many roles: grant j is role "r<j / perRole>"'s read of Order
// (of every model when j % 3 == 1, of Invoice when j % 3 == 2), with the
// condition {"team": j}. The context's roles come in any order, some twice.
struct ManyRolesCase {
  std::string name;
  // How many grants the policy holds, numbered from 0.
  std::size_t grants;
  // How many consecutive grants share one role; with 4, grants 0 to 3 belong to r0.
  std::size_t perRole;
  // May repeat numbers or name roles with no grants; neither changes the expected restriction.
  std::vector<std::size_t> roles;  // role numbers of the context
};

class RbacManyRoles : public testing::TestWithParam<ManyRolesCase> {};

// The test rebuilds the expected answer from the same numbering as the policy. For example,
// FewOutOfOrder holds 40, 7, 33, 7 and 2. Grants 7 and 40 (j % 3 == 1, "*") and 33 (Order) apply,
// while 2 is an Invoice grant. The result is $or of team 7, 33, 40 in policy order.
TEST_P(RbacManyRoles, FindTheirGrantsInPolicyOrder) {
  const auto& c = GetParam();
  Json grants = Json::array();
  for (std::size_t j = 0; j < c.grants; ++j) {
    const char* model = j % 3 == 0 ? "Order" : j % 3 == 1 ? "*" : "Invoice";
    // Each condition is unique per grant, so the expected list shows exactly which grants were
    // picked and in what order.
    grants.push_back({{"role", "r" + std::to_string(j / c.perRole)}, {"model", model}, {"actions", {"read"}},
                      {"condition", {{"team", j}}}});
  }
  auto bundle = bundle_of(Json{{"grants", std::move(grants)}}.dump());
  Json roles = Json::array();
  for (std::size_t r : c.roles) roles.push_back("r" + std::to_string(r));
  // Always a "roles" array, even for a single role, plus a user id the conditions never use.
  Ctx ctx(Json{{"roles", roles}, {"userId", "u1"}});
  Json restrictions = Json::array();
  for (std::size_t j = 0; j < c.grants; ++j) {
    // Held is decided by role number alone, so duplicate roles in the context can't add a grant
    // twice.
    const bool held = std::find(c.roles.begin(), c.roles.end(), j / c.perRole) != c.roles.end();
    // Invoice grants never apply to Order. "*" and Order grants do.
    if (held && j % 3 != 2) restrictions.push_back({{"team", j}});
  }
  std::optional<Json> expected;
  // A single restriction is returned bare, without an $or wrapper.
  if (restrictions.size() == 1) expected = restrictions[0];
  if (restrictions.size() > 1) expected = Json{{"$or", restrictions}};
  EXPECT_EQ(row_condition(bundle, "Order", ctx.get(), "read"), expected);
  // Asked again of the same context, the answer is the one it kept.
  EXPECT_EQ(row_condition(bundle, "Order", ctx.get(), "read"), expected);
  // Read is always allowed: either a held grant covers Order, or, in overlay mode, roles without
  // an Order grant leave it ungoverned, as in NoneOfTheirs.
  EXPECT_EQ(ensure_read(bundle, "Order", ctx.get()).ok(), true);
}

// Gives count numbers from from downward. For example, numbers_down(299, 3) gives 299, 298, 297.
// Every call here keeps count at most from + 1.
std::vector<std::size_t> numbers_down(std::size_t from, std::size_t count) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(from - i);
  return out;
}

// AgainstThePolicyOrder holds all 300 roles highest first. SeveralGrantsARole gives four grants to
// each of roles r0 to r9.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacManyRoles,
    testing::Values(
        ManyRolesCase{"AgainstThePolicyOrder", 300, 1, numbers_down(299, 300)},
        ManyRolesCase{"SomeTwice", 300, 1, [] {
                        // The roles from 299 down to 150, followed by the even numbers 0 to 198.
                        // So the even roles 150 to 198 appear twice.
                        auto roles = numbers_down(299, 150);
                        for (std::size_t r = 0; r < 100; ++r) roles.push_back(r * 2);
                        return roles;
                      }()},
        ManyRolesCase{"FewOutOfOrder", 60, 1, {40, 7, 33, 7, 2}},
        ManyRolesCase{"SeveralGrantsARole", 40, 4, {5, 1, 1, 9}},
        ManyRolesCase{"InPolicyOrder", 200, 2, {3, 4, 5, 90, 99}},
        ManyRolesCase{"OneGrant", 9, 1, {6}},
        ManyRolesCase{"NoneOfTheirs", 9, 1, {100, 200}}),
    case_name<ManyRolesCase>);

// What a context keeps of one policy's answers is not another policy's, nor
// another context's: a copy starts afresh.
TEST(RbacManyRoles, KeptAnswersBelongToTheirPolicyAndContext) {
  // Clerk's and boss's grants carry different conditions, so the answer shows which role was
  // applied.
  auto first = bundle_of(R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"], "condition": {"a": 1}},
                                        {"role": "boss", "model": "Order", "actions": ["read"], "condition": {"b": 1}}]})");
  // The same role and model with a different condition, so an answer carried over from the first
  // policy would show.
  auto second = bundle_of(R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["read"], "condition": {"c": 1}}]})");
  Ctx ctx(kU1);
  EXPECT_EQ(row_condition(first, "Order", ctx.get(), "read"), Json({{"a", 1}}));
  // The second policy's answer, even though the same context was just asked about the first.
  EXPECT_EQ(row_condition(second, "Order", ctx.get(), "read"), Json({{"c", 1}}));
  // Asking the first policy again still gives {"a": 1}, not the second policy's answer.
  EXPECT_EQ(row_condition(first, "Order", ctx.get(), "read"), Json({{"a", 1}}));
  // A view's copy of the policy holds the same grants.
  PolicyBundle view = first;
  view.roleRules.exemptRoles = {"clerk"};
  EXPECT_EQ(row_condition(view, "Order", ctx.get(), "read"), std::nullopt);
  // The copy keeps the user id but swaps the roles, so it must be judged as boss rather than reuse
  // clerk's answer.
  permission::Context boss = *ctx.get();
  boss.roles = Strings{"boss"};
  EXPECT_EQ(row_condition(first, "Order", &boss, "read"), Json({{"b", 1}}));
  // Changing the copy's roles leaves the original context's answer untouched.
  EXPECT_EQ(row_condition(first, "Order", ctx.get(), "read"), Json({{"a", 1}}));
}

// Exempt roles among many, and enforce mode's managed roles, asked of a
// context again and again.
TEST(RbacManyRoles, ExemptAndManagedRolesAmongMany) {
  Strings roles;
  // 200 roles, x0 to x199; the last is exempt below.
  for (int i = 0; i < 200; ++i) roles.push_back("x" + std::to_string(i));
  // Only x150 has a grant, an ownerOnly read, and x199 is exempt.
  auto overlay = bundle_of(R"({"grants": [{"role": "x150", "model": "Order", "actions": ["read"], "ownerOnly": true}]})",
                           {"ops", "x199"});
  Ctx exempt(Json{{"roles", roles}, {"userId", "u1"}});
  // Asked twice, the exempt context gets no condition both times.
  EXPECT_EQ(row_condition(overlay, "Order", exempt.get(), "read"), std::nullopt);
  EXPECT_EQ(row_condition(overlay, "Order", exempt.get(), "read"), std::nullopt);
  // Removes x199, leaving no exempt role. The new Ctx below therefore becomes governed through
  // x150.
  roles.pop_back();
  Ctx governed(Json{{"roles", roles}, {"userId", "u1"}});
  EXPECT_EQ(row_condition(overlay, "Order", governed.get(), "read"), kMine);
  // x7 is managed and may only read Invoice, so any other model is refused for a context holding
  // x7.
  auto enforce = bundle_of(R"({"mode": "enforce", "roles": {"x7": 1},
                               "grants": [{"role": "x7", "model": "Invoice", "actions": ["read"]}]})");
  EXPECT_EQ(ensure_read(enforce, "Order", governed.get()).error(), "ERR_PERMISSION:RBAC:角色对 [Order] 无 [read] 权限");
  EXPECT_TRUE(ensure_read(enforce, "Invoice", governed.get()).ok());
  // Asked again after Invoice, Order is still refused, so the Invoice answer didn't carry over to
  // another model.
  EXPECT_EQ(ensure_read(enforce, "Order", governed.get()).error(), "ERR_PERMISSION:RBAC:角色对 [Order] 无 [read] 权限");
}

struct MergeCase {
  std::string name;
  std::string policy;
  // The caller's filter; nullopt means none was given.
  std::optional<Json> filter;
  std::optional<Json> expected;  // when it merges
  // Non-empty only for cases that expect a refusal; expected is then unused.
  std::string message;           // when it refuses
};

class RbacMergeRowCondition : public testing::TestWithParam<MergeCase> {};

// Every merge case uses user u1 as clerk reading Order, so kOwnerRead's condition becomes kMine.
TEST_P(RbacMergeRowCondition, MergesOrRefuses) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy);
  Ctx ctx(kU1);
  auto r = merge_row_condition(bundle, "Order", ctx.get(), "read", c.filter);
  // Refusal cases end here; the expected value is checked only on success.
  if (!c.message.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), c.expected);
}

// A plain caller filter that doesn't overlap the owner condition.
const Json kA1 = {{"a", 1}};

// The row condition comes first in $and, then the filter. An empty-object or null filter is
// dropped the same as an absent one. With neither, the result is nullopt. Arrays, strings, numbers
// and booleans are refused even without a policy, and the message names the JSON type.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacMergeRowCondition,
    testing::Values(
        MergeCase{"FilterAloneWithoutPolicy", "", kA1, kA1, ""},
        MergeCase{"FilterAloneWithoutCondition", kClerkRead, kA1, kA1, ""},
        MergeCase{"ConditionFirstThenFilter", kOwnerRead, kA1, Json{{"$and", {kMine, kA1}}}, ""},
        MergeCase{"EmptyFilterDropped", kOwnerRead, Json::object(), kMine, ""},
        MergeCase{"NullFilterDropped", kOwnerRead, Json(nullptr), kMine, ""},
        MergeCase{"AbsentFilter", kOwnerRead, std::nullopt, kMine, ""},
        MergeCase{"NothingAtAll", kClerkRead, Json::object(), std::nullopt, ""},
        // Dropping these would run the request over every row.
        MergeCase{"ArrayRefused", kOwnerRead, Json::array({kA1}), std::nullopt, "条件必须是对象，收到 array"},
        MergeCase{"StringRefused", "", Json("a"), std::nullopt, "条件必须是对象，收到 string"},
        MergeCase{"NumberRefused", kClerkRead, Json(0), std::nullopt, "条件必须是对象，收到 number"},
        MergeCase{"BooleanRefused", kOwnerRead, Json(false), std::nullopt, "条件必须是对象，收到 boolean"}),
    case_name<MergeCase>);

// ---------------------------------------------------------------- field overlays

struct OverlayCase {
  std::string name;
  std::string policy;
  Json ctx;
  // The static set from the field rules; nullopt means no static limit.
  NameSet static_set;
  NameSet readable;
  // Both expectations come from the same static set, once through the read overlay and once
  // through the write overlay.
  NameSet writable;
};

class RbacOverlay : public testing::TestWithParam<OverlayCase> {};

// Always asks about model User, the model kUserFields' grants name.
TEST_P(RbacOverlay, NarrowsStaticSets) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy);
  Ctx ctx(c.ctx);
  EXPECT_EQ(overlay_readable_fields(bundle, "User", ctx.get(), c.static_set), c.readable);
  EXPECT_EQ(overlay_writable_fields(bundle, "User", ctx.get(), c.static_set), c.writable);
}

// Role a may read only email and phone, and may update only status.
const std::string kUserFields = R"({"grants": [
    {"role": "a", "model": "User", "actions": ["read"], "readFields": ["email", "phone"]},
    {"role": "a", "model": "User", "actions": ["update"], "writeFields": ["status"]}]})";
// A single-role context matching kUserFields.
const Json kRoleA = {{"role", "a"}};

// A listed set is intersected with the static set. _id survives only when the static set holds it.
// An absent static set becomes the list plus _id. Grants without lists, a role with no User grant,
// or no policy leave the static set as it is. With no context, the absent set stays absent.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacOverlay,
    testing::Values(
        OverlayCase{"NoPolicyKeepsAbsent", "", kRoleA, std::nullopt, std::nullopt, std::nullopt},
        OverlayCase{"NoPolicyKeepsSet", "", kRoleA, Names{"name"}, Names{"name"}, Names{"name"}},
        OverlayCase{"NoContextStaysAbsent", kUserFields, kNoCtx, std::nullopt, std::nullopt, std::nullopt},
        OverlayCase{"UngovernedKeepsSet", kUserFields, {{"role", "b"}}, Names{"name"}, Names{"name"}, Names{"name"}},
        OverlayCase{"IntersectionKeepsListedId", kUserFields, kRoleA, Names{"_id", "email", "name", "status"},
                    Names{"_id", "email"}, Names{"_id", "status"}},
        OverlayCase{"IntersectionWithoutId", kUserFields, kRoleA, Names{"email", "name"}, Names{"email"}, Names{}},
        OverlayCase{"AbsentStaticTakesTheListPlusId", kUserFields, kRoleA, std::nullopt,
                    Names{"_id", "email", "phone"}, Names{"_id", "status"}},
        OverlayCase{"UnlistedKindKeepsSet",
                    R"({"grants": [{"role": "a", "model": "User", "actions": ["read", "insert"]}]})", kRoleA,
                    Names{"name"}, Names{"name"}, Names{"name"}}),
    case_name<OverlayCase>);

// A model whose "secret" field only admins may read and "locked" field
// nobody may write.
schema::Schema user_schema() {
  schema::Schema s;
  s.name = "User";
  // A default FieldDef carries no read or write roles, so these three fields follow only the
  // overlay.
  s.fields["name"] = schema::FieldDef{};
  s.fields["profile"] = schema::FieldDef{};
  s.fields["status"] = schema::FieldDef{};
  // The subscript inserts a default FieldDef and then sets only its read roles.
  s.fields["secret"].read = Strings{"admin"};
  s.fields["locked"].write = Strings{"admin"};
  return s;
}

// Only the part of a path before its first dot is compared with readFields. "profile.city" passes
// through "profile", and "_id" is refused because the list omits it.
TEST(RbacOverlay, FieldReadabilityJudgesTheRootAgainstReadFields) {
  const auto s = user_schema();
  auto bundle = bundle_of(R"({"grants": [{"role": "a", "model": "User", "actions": ["read"],
                                          "readFields": ["profile", "secret"]}]})");
  Ctx a(kRoleA);
  EXPECT_TRUE(is_field_readable_overlay(bundle, s, a.get(), "profile.city"));
  EXPECT_FALSE(is_field_readable_overlay(bundle, s, a.get(), "name"));
  EXPECT_FALSE(is_field_readable_overlay(bundle, s, a.get(), "_id"));  // listed only when readFields says so
  EXPECT_FALSE(is_field_readable_overlay(bundle, s, a.get(), "secret"));  // the field rule still refuses
  Ctx none(kNoCtx);
  // With no context the overlay doesn't apply, and name has no field rule, so it reads.
  EXPECT_TRUE(is_field_readable_overlay(bundle, s, none.get(), "name"));
  Ctx other(Json{{"role", "b"}});
  EXPECT_TRUE(is_field_readable_overlay(bundle, s, other.get(), "name"));
  // Role b has no User grant, but the field rule on secret still applies to its dotted subpath.
  EXPECT_FALSE(is_field_readable_overlay(bundle, s, other.get(), "secret.x"));
}

struct FilterCase {
  std::string name;
  std::string policy;
  Json ctx;
  // An object or an array; arrays are expected back unchanged.
  Json data;
  Json expected;
};

class RbacFilterWritable : public testing::TestWithParam<FilterCase> {};

TEST_P(RbacFilterWritable, KeepsIdAndWritableRoots) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy);
  Ctx ctx(c.ctx);
  const auto s = user_schema();
  EXPECT_EQ(filter_writable_data_overlay(bundle, s, ctx.get(), c.data), c.expected);
  // With no policy, the overlay result must equal the plain field-rule filter, so the overlay adds
  // nothing of its own.
  if (c.policy.empty()) {
    // Takes the roles part of the bundle only, and returns a result that can fail where the
    // overlay form doesn't.
    auto plain = permission::filter_writable_data(bundle.roleRules, s, ctx.get(), c.data);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain.value(), c.expected);
  }
}

// "write" expands to include update and insert. locked is listed, but its field rule allows only
// admins, so role a still can't write it.
const std::string kStatusWriter =
    R"({"grants": [{"role": "a", "model": "User", "actions": ["write"], "writeFields": ["status", "locked"]}]})";
// "status.note" has root status, so it goes with status; locked is write-restricted by the schema.
const Json kWriteData = {{"_id", 1}, {"status", "s"}, {"status.note", "n"}, {"name", "x"}, {"locked", true}};

// Without a policy, locked is dropped by its rule and name is kept. With kStatusWriter, name is
// dropped as unlisted and locked by its rule, keeping _id, status and status.note. When the only
// listed field is ruled out, just _id remains. With no context or an array, data is returned
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacFilterWritable,
    testing::Values(
        FilterCase{"NoPolicyFollowsFieldRules", "", kRoleA, kWriteData,
                   {{"_id", 1}, {"status", "s"}, {"status.note", "n"}, {"name", "x"}}},
        FilterCase{"NoPolicyNoContextUnchanged", "", kNoCtx, kWriteData, kWriteData},
        FilterCase{"OverlaidSet", kStatusWriter, kRoleA, kWriteData, {{"_id", 1}, {"status", "s"}, {"status.note", "n"}}},
        FilterCase{"EmptyOverlaidSetKeepsId",
                   R"({"grants": [{"role": "a", "model": "User", "actions": ["insert"], "writeFields": ["locked"]}]})",
                   kRoleA, kWriteData, {{"_id", 1}}},
        FilterCase{"ListUnchanged", kStatusWriter, kRoleA, Json::array({kWriteData}), Json::array({kWriteData})},
        FilterCase{"NoContextUnchanged", kStatusWriter, kNoCtx, kWriteData, kWriteData}),
    case_name<FilterCase>);

// ---------------------------------------------------------------- stored documents

struct DocCase {
  std::string name;
  std::string policy;
  Json ctx;
  // One of the enum values directly, not its name.
  WriteAction action;
  // The stored document being changed; null stands for none found.
  Json doc;
  std::string message;  // "" when the write passes
};

class RbacEnsureWriteOnDoc : public testing::TestWithParam<DocCase> {};

// Every document case is about model Order.
TEST_P(RbacEnsureWriteOnDoc, JudgesTheStoredDocument) {
  const auto& c = GetParam();
  auto bundle = bundle_of(c.policy);
  Ctx ctx(c.ctx);
  Status st = ensure_write_on_doc(bundle, "Order", ctx.get(), c.action, c.doc);
  EXPECT_EQ(st.ok() ? std::string() : st.error(), c.message);
}

// Clerk may update only documents whose createdBy equals the context's userId.
const std::string kOwnerUpdate =
    R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["update"], "ownerOnly": true}]})";
// Two conditions: level equal to 1, and the dotted path a.b equal to "x".
const std::string kLevelUpdate =
    R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"level": 1, "a.b": "x"}}]})";
// Both the owner test and the status condition must hold at once.
const std::string kOwnerOpenUpdate = R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["update"],
    "ownerOnly": true, "condition": {"status": "open"}}]})";
// The "*" write grant gives clerk unrestricted update, so the first grant's condition doesn't
// bind.
const std::string kRestrictedThenFree = R"({"grants": [
    {"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"status": "open"}},
    {"role": "clerk", "model": "*", "actions": ["write"]}]})";
// A null condition value, which a stored null meets but a missing field doesn't.
const std::string kNullUpdate =
    R"({"grants": [{"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"area": null}}]})";
// The refusal for a granted action when the document lies outside every restriction.
const std::string kLimited = "ERR_PERMISSION:RBAC:角色对 [Order] 的 [update] 限于本人/条件内文档";
constexpr auto Update = WriteAction::Update;

// Always meets a.b, so only the level value decides each case.
Json level_doc(Json level) { return {{"level", std::move(level)}, {"a", {{"b", "x"}}}}; }

// The action is checked before the document: an ungranted remove gets the "no permission" text,
// not kLimited. An owner of null, or an empty owner when the context has no user id, never
// matches. Signed and unsigned 1 both meet level 1. Text "1" doesn't. An array meets the condition
// when any element matches. A missing level fails. A literal "a.b" key doesn't meet the path. A
// null document fails a restriction but passes when an unrestricted grant also applies.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacEnsureWriteOnDoc,
    testing::Values(
        DocCase{"NoPolicy", "", kU1, Update, nullptr, ""},
        DocCase{"NoContext", kOwnerUpdate, kNoCtx, Update, nullptr, ""},
        DocCase{"Ungoverned", kOwnerUpdate, {{"role", "x"}}, Update, nullptr, ""},
        DocCase{"ActionNotGrantedBeforeTheDocument", kOwnerUpdate, kU1, WriteAction::Remove, {{"createdBy", "u1"}},
                "ERR_PERMISSION:RBAC:角色对 [Order] 无 [remove] 权限"},
        DocCase{"OwnDocument", kOwnerUpdate, kU1, Update, {{"_id", 1}, {"createdBy", "u1"}}, ""},
        DocCase{"OthersDocument", kOwnerUpdate, kU1, Update, {{"createdBy", "u2"}}, kLimited},
        DocCase{"NullOwner", kOwnerUpdate, kU1, Update, {{"createdBy", nullptr}}, kLimited},
        DocCase{"NoUserIdOwnsNothing", kOwnerUpdate, kClerk, Update, {{"createdBy", ""}}, kLimited},
        DocCase{"UnsignedIntegerLevel", kLevelUpdate, kClerk, Update, level_doc(std::uint64_t{1}), ""},
        DocCase{"SignedIntegerLevel", kLevelUpdate, kClerk, Update, level_doc(std::int64_t{1}), ""},
        // Numbers by value, as the probe's filter read them: a double column
        // hands 1 back as 1.0.
        DocCase{"FloatLevelMeets", kLevelUpdate, kClerk, Update, level_doc(1.0), ""},
        DocCase{"FractionLevelDiffers", kLevelUpdate, kClerk, Update, level_doc(1.5), kLimited},
        DocCase{"TextLevelDiffers", kLevelUpdate, kClerk, Update, level_doc("1"), kLimited},
        DocCase{"ArrayHoldingTheLevel", kLevelUpdate, kClerk, Update, level_doc(Json::array({2, 1})), ""},
        DocCase{"MissingLevel", kLevelUpdate, kClerk, Update, {{"a", {{"b", "x"}}}}, kLimited},
        // A dotted condition key is a path, as every filter reads it.
        DocCase{"DottedKeyIsAPath", kLevelUpdate, kClerk, Update, {{"level", 1}, {"a.b", "x"}}, kLimited},
        // A path reads an array on its way by its objects, one at its end by
        // its elements, never an array inside an array nor an object's values.
        DocCase{"PathThroughAnArray", kLevelUpdate, kClerk, Update,
                {{"level", 1}, {"a", Json::array({Json{{"b", "y"}}, Json{{"b", "x"}}})}}, ""},
        DocCase{"PathEndingInAnArray", kLevelUpdate, kClerk, Update,
                {{"level", 1}, {"a", {{"b", Json::array({"y", "x"})}}}}, ""},
        DocCase{"PathThroughANestedArray", kLevelUpdate, kClerk, Update,
                {{"level", 1}, {"a", Json::array({Json::array({Json{{"b", "x"}}})})}}, kLimited},
        DocCase{"PathEndingInANestedArray", kLevelUpdate, kClerk, Update,
                {{"level", 1}, {"a", {{"b", Json::array({Json::array({"x"})})}}}}, kLimited},
        DocCase{"PathEndingInAnObject", kLevelUpdate, kClerk, Update, {{"level", 1}, {"a", {{"b", {{"0", "x"}}}}}},
                kLimited},
        DocCase{"StoredNullInAnArrayMeetsANullCondition", kNullUpdate, kClerk, Update,
                {{"area", Json::array({1, nullptr})}}, ""},
        DocCase{"OwnerAndConditionBothMet", kOwnerOpenUpdate, kU1, Update, {{"createdBy", "u1"}, {"status", "open"}}, ""},
        DocCase{"OnlyOwnerMet", kOwnerOpenUpdate, kU1, Update, {{"createdBy", "u1"}, {"status", "shut"}}, kLimited},
        DocCase{"OnlyConditionMet", kOwnerOpenUpdate, kU1, Update, {{"createdBy", "u2"}, {"status", "open"}}, kLimited},
        DocCase{"LaterUnrestrictedGrantPasses", kRestrictedThenFree, kU1, Update, {{"status", "shut"}}, ""},
        DocCase{"StoredNullMeetsANullCondition", kNullUpdate, kClerk, Update, {{"area", nullptr}}, ""},
        DocCase{"MissingFieldFailsANullCondition", kNullUpdate, kClerk, Update, {{"other", nullptr}}, kLimited},
        DocCase{"NullDocumentFailsARestriction", kOwnerUpdate, kU1, Update, nullptr, kLimited},
        DocCase{"NullDocumentPassesUnrestricted", kRestrictedThenFree, kU1, Update, nullptr, ""}),
    case_name<DocCase>);

TEST(RbacProbe, NamesTheFieldsOfApplicableGrantsInFirstSeenOrder) {
  // Clerk's applicable update grants are the first three. The remove grant and boss's grant differ
  // by action or role.
  auto bundle = bundle_of(R"({"grants": [
      {"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"status": "open", "area": "n"}},
      {"role": "clerk", "model": "*", "actions": ["update"], "ownerOnly": true},
      {"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"area": "s", "kind": 1}},
      {"role": "clerk", "model": "Order", "actions": ["remove"], "condition": {"gone": 1}},
      {"role": "boss", "model": "Order", "actions": ["update"], "condition": {"boss": 1}}]})");
  Ctx clerk(kClerk);
  // Fields come in first-seen order, each condition's keys in order (area before status). An
  // ownerOnly grant adds createdBy, and area from the third grant isn't repeated, giving area,
  // status, createdBy, kind.
  EXPECT_EQ(probe_condition_fields(bundle, "Order", clerk.get(), "update"),
            (Strings{"area", "status", "createdBy", "kind"}));
  // No grant lists read, so there is nothing to probe.
  EXPECT_EQ(probe_condition_fields(bundle, "Order", clerk.get(), "read"), Strings{});
  Ctx none(kNoCtx);
  // Without a context, or with an internal one, no grant applies and the list is empty.
  EXPECT_EQ(probe_condition_fields(bundle, "Order", none.get(), "update"), Strings{});
  Ctx internal(Json{{"role", "clerk"}, {"internal", true}});
  EXPECT_EQ(probe_condition_fields(bundle, "Order", internal.get(), "update"), Strings{});
  // Whoever holds them: the fields that set apart whose rows are whose.
  EXPECT_EQ(row_fields(bundle, "Order", "update"), (Strings{"area", "status", "createdBy", "kind", "boss"}));
  // row_fields ignores the context, so boss's field appears for update. Remove draws only on its
  // own grant.
  EXPECT_EQ(row_fields(bundle, "Order", "remove"), Strings{"gone"});
  // Item is reached only by the "*" grant, which contributes only its owner field.
  EXPECT_EQ(row_fields(bundle, "Item", "update"), Strings{"createdBy"});
  // An empty grant list gives an empty list.
  EXPECT_EQ(row_fields(bundle_of(R"({"grants": []})"), "Order", "update"), Strings{});
}

TEST(RbacOwnerLimited, HoldsWhenAnOwnerOnlyGrantLimitsTheAction) {
  // Clerk's insert and update are owner-limited. Boss may insert freely. Team's remove has only a
  // condition. "ops" is exempt.
  auto bundle = bundle_of(R"({"grants": [
      {"role": "clerk", "model": "Order", "actions": ["insert", "update"], "ownerOnly": true},
      {"role": "clerk", "model": "Order", "actions": ["update"], "condition": {"area": "n"}},
      {"role": "boss", "model": "Order", "actions": ["insert"]},
      {"role": "team", "model": "Order", "actions": ["remove"], "condition": {"area": "n"}}]})",
                          {"ops"});
  struct Row {
    std::string name;
    Json ctx;
    WriteAction action;
    bool expected;
  };
  // Holding both clerk and boss: boss's unrestricted insert reaches every row.
  const Json both = {{"roles", {"clerk", "boss"}}, {"userId", "u1"}};
  // True only where an applicable ownerOnly grant covers the action and no applicable grant is
  // unrestricted. A second grant with just a condition doesn't cancel the owner limit. No grant, a
  // condition alone, internal, exempt or no context all give false.
  for (const Row& r : std::vector<Row>{
           {"OwnerOnly", kU1, WriteAction::Insert, true},
           {"OwnerOnlyBesideACondition", kU1, WriteAction::Update, true},
           {"NoGrantForTheAction", kU1, WriteAction::Remove, false},
           {"AnotherGrantReachesEveryRow", both, WriteAction::Insert, false},
           {"AConditionAlone", {{"role", "team"}, {"userId", "u1"}}, WriteAction::Remove, false},
           {"Internal", {{"role", "clerk"}, {"internal", true}}, WriteAction::Insert, false},
           {"Exempt", {{"roles", {"clerk", "ops"}}, {"userId", "u1"}}, WriteAction::Insert, false},
           {"NoContext", kNoCtx, WriteAction::Insert, false}}) {
    Ctx ctx(r.ctx);
    EXPECT_EQ(owner_limited(bundle, "Order", ctx.get(), r.action), r.expected) << r.name;
  }
  Ctx clerk(kU1);
  // A default bundle carries no policy, so nothing is owner-limited.
  EXPECT_FALSE(owner_limited(PolicyBundle{}, "Order", clerk.get(), WriteAction::Insert));
}

// ---------------------------------------------------------------- equality

struct EqualCase {
  std::string name;
  Json a;
  Json b;
  bool equal;
};

class RbacJsonEqual : public testing::TestWithParam<EqualCase> {};

TEST_P(RbacJsonEqual, IsStrictAndSymmetric) {
  const auto& c = GetParam();
  // Each case is checked both ways, so an asymmetric comparison fails one of the two lines.
  EXPECT_EQ(json_equal(c.a, c.b), c.equal);
  EXPECT_EQ(json_equal(c.b, c.a), c.equal);
}

// Signed and unsigned integers compare by value, so -1 never equals the largest unsigned value.
// Integer against float, and boolean against integer, are unequal even for 1. Array order and
// length matter, and objects must have the same keys, with the number-kind rule applied at every
// depth.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacJsonEqual,
    testing::Values(
        EqualCase{"SignedAndUnsignedOne", std::int64_t{1}, std::uint64_t{1}, true},
        EqualCase{"NegativeAndHugeUnsigned", std::int64_t{-1}, UINT64_MAX, false},
        EqualCase{"IntegerAndFloat", 1, 1.0, false},
        EqualCase{"Floats", 0.5, 0.5, true},
        EqualCase{"BooleanAndInteger", true, 1, false},
        EqualCase{"Nulls", nullptr, nullptr, true},
        EqualCase{"Strings", "a", "a", true},
        EqualCase{"StringsDiffer", "a", "A", false},
        EqualCase{"NestedArrays", Json::array({1, Json::array({"x"})}), Json::array({1, Json::array({"x"})}), true},
        EqualCase{"ArrayOrderMatters", Json::array({1, 2}), Json::array({2, 1}), false},
        EqualCase{"ArrayLength", Json::array({1}), Json::array({1, 1}), false},
        EqualCase{"ObjectsDeep", {{"a", {{"b", 1}}}}, {{"a", {{"b", 1}}}}, true},
        EqualCase{"ObjectsNumberKindDeep", {{"a", {{"b", 1}}}}, {{"a", {{"b", 1.0}}}}, false},
        EqualCase{"ObjectsSameSizeOtherKeys", {{"a", 1}}, {{"b", 1}}, false}),
    case_name<EqualCase>);

TEST(RbacJsonEqual, DeepNestingNeedsNoStack) {
  // Deep enough that comparing one level per call frame would need 100000 nested calls.
  constexpr int kDepth = 100000;
  Json a = 1;
  Json b = 1;
  for (int i = 0; i < kDepth; ++i) {
    // Each round wraps the previous value in a one-element array, so a holds 1 under 100000
    // arrays, and b the same.
    a = Json::array({std::move(a)});
    b = Json::array({std::move(b)});
  }
  // Both values have the same shape and leaf, so the comparison must reach the bottom and return
  // true.
  EXPECT_TRUE(json_equal(a, b));
}

// ReadableNames and WritableNames answer name by name what the sets built
// from the rules and the decision hold; each case checks every declared
// name against those sets, on the model as registration builds it (whose
// rules it keeps once, distinct) and as made field by field.
struct NamesCase {
  std::string name;
  // Empty text means no policy, as in bundle_of.
  std::string policy;
  Json ctx;
  std::string model = "User";  // "UserDeleted": an archive twin the grants of User narrow
  // Passed to bundle_of as the bundle's exempt roles.
  Strings exempt = {};
};

class RbacNames : public testing::TestWithParam<NamesCase> {};

// Fields (one readable by admins only, one writable by admins only, a
// declared "_id"), a relation and two computed fields, one of them admins'.
const Json kNamesModel = Json::parse(R"({
  "timestamps": false,
  "fields": {"_id": "string", "name": "string", "status": "string", "deletedAt": "number",
             "secret": {"type": "string", "read": ["admin"]}, "locked": {"type": "string", "write": ["admin"]}},
  "relations": {"team": {"model": "Team", "type": "one", "localField": "name", "read": ["a", "admin"]}},
  "computes": {"score": {"type": "number", "fn": true}, "hidden": {"type": "number", "fn": true, "read": ["admin"]}}
})");

template <class Entries>
bool all_listed(const Entries& entries, const NameSet& set) {
  // An absent set limits nothing, so it counts as listing every entry. Otherwise each map entry's
  // key must be in the set.
  return !set || std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return set->contains(e.first); });
}

TEST_P(RbacNames, AgreeWithTheSets) {
  const auto& c = GetParam();
  // Each case builds its own bundle and context, so nothing is shared between cases.
  const auto bundle = bundle_of(c.policy, c.exempt);
  const Ctx ctx(c.ctx);
  // Built from kNamesModel under the case's model name and collection "users".
  auto built = schema::registry::build_schema(kNamesModel, c.model, "users", schema::Location{});
  ASSERT_TRUE(built.ok()) << built.error();
  // The by-hand model copies the built model's fields, relations and computes one by one. Both
  // must give the same answers as the sets.
  schema::Schema by_hand;
  by_hand.name = c.model;
  for (const auto& [name, def] : built->fields) by_hand.fields[name] = def;
  by_hand.relations = built->relations;
  by_hand.computes = built->computes;
  for (const schema::Schema* model : {&built.value(), &by_hand}) {
    const auto& rules = bundle.roleRules;
    // Each expected set is the plain rule set narrowed by the overlay, the same two steps the name
    // objects are checked against.
    const NameSet fields = overlay_readable_fields(bundle, model->name, ctx.get(),
                                                   permission::get_readable_fields(rules, *model, ctx.get()));
    const NameSet computes = overlay_readable_fields(bundle, model->name, ctx.get(),
                                                     permission::get_readable_computes(rules, *model, ctx.get()));
    // Relations go through the field rules only, with no overlay step.
    const NameSet relations = permission::get_readable_relations(rules, *model, ctx.get());
    const NameSet writable = overlay_writable_fields(bundle, model->name, ctx.get(),
                                                     permission::get_writable_fields(rules, *model, ctx.get()));
    const ReadableNames readable(bundle, *model, ctx.get());
    const WritableNames writes(bundle, *model, ctx.get());
    const std::string where = model == &by_hand ? "by hand" : "built";
    for (const auto& [name, def] : model->fields) {
      // An absent set means every declared name passes; otherwise only its members do.
      EXPECT_EQ(readable.field(name), !fields || fields->contains(name)) << where << " read " << name;
      EXPECT_EQ(writes.field(name), !writable || writable->contains(name)) << where << " write " << name;
    }
    for (const auto& [name, def] : model->computes) {
      EXPECT_EQ(readable.compute(name), !computes || computes->contains(name)) << where << " compute " << name;
    }
    // every_field holds only when every declared field is in the read set.
    EXPECT_EQ(readable.every_field(), all_listed(model->fields, fields)) << where;
    // every_member additionally needs every relation and every computed field to be readable.
    EXPECT_EQ(readable.every_member(), all_listed(model->fields, fields) && all_listed(model->relations, relations) &&
                                           all_listed(model->computes, computes))
        << where;
    // reads_whole_model must give the same answer as every_member for the same bundle, model and
    // context.
    EXPECT_EQ(reads_whole_model(bundle, *model, ctx.get()), readable.every_member()) << where;
  }
}

// A user "u1" holding only role a, with no admin role.
const Json kUserA = {{"userId", "u1"}, {"roles", {"a"}}};
// Every field, relation and computed field but "secret" (a field rule
// hides it from "a" anyway) and "hidden".
const std::string kEveryName = R"(["name", "status", "deletedAt", "locked", "score"])";

// The cases cover no policy, no context, internal and exempt contexts, admins, grants without
// lists, short lists, lists naming every member, two lists joined, a list lifted by a grant
// without one, write-only lists, and the archive twin narrowed by User's grants.
INSTANTIATE_TEST_SUITE_P(
    Rbac, RbacNames,
    testing::Values(
        NamesCase{"NoPolicy", "", kUserA},
        NamesCase{"NoContext", kUserFields, kNoCtx},
        NamesCase{"Internal", kUserFields, {{"internal", true}}},
        NamesCase{"AdminReadsEverything", "", {{"roles", {"admin"}}}},
        NamesCase{"ExemptRole", kUserFields, kUserA, "User", {"a"}},
        NamesCase{"OwnerOnlyWithoutLists",
                  R"({"grants": [{"role": "a", "model": "*", "actions": ["read", "write"], "ownerOnly": true}]})",
                  {{"userId", "u1"}, {"roles", {"a", "admin"}}}},
        NamesCase{"ShortLists", kUserFields, kUserA},
        NamesCase{"ListsAsLongAsTheModel",
                  R"({"grants": [{"role": "a", "model": "User", "actions": ["read", "write"], "readFields": )" +
                      kEveryName + R"(, "writeFields": )" + kEveryName + "}]}",
                  {{"userId", "u1"}, {"roles", {"a", "admin"}}}},
        NamesCase{"ListsLongButOneShort",
                  R"({"grants": [{"role": "a", "model": "User", "actions": ["read"],
                                  "readFields": ["name", "status", "deletedAt", "locked", "secret", "x"]}]})",
                  {{"userId", "u1"}, {"roles", {"a", "admin"}}}},
        NamesCase{"TwoListsTogether",
                  R"({"grants": [{"role": "a", "model": "User", "actions": ["read"], "readFields": ["name", "status"]},
                                 {"role": "b", "model": "*", "actions": ["read", "update"],
                                  "readFields": ["deletedAt", "locked", "secret", "score", "hidden"],
                                  "writeFields": ["status"]}]})",
                  {{"userId", "u1"}, {"roles", {"a", "b", "admin"}}}},
        NamesCase{"AListLiftedByAGrantWithout",
                  R"({"grants": [{"role": "a", "model": "User", "actions": ["read"], "readFields": ["name"]},
                                 {"role": "b", "model": "User", "actions": ["read", "write"]}]})",
                  {{"roles", {"a", "b"}}}},
        NamesCase{"ListsOfWritesOnly", kStatusWriter, kUserA},
        NamesCase{"ArchiveTwinKeepsItsDeletedAt", kUserFields, kUserA, "UserDeleted"},
        NamesCase{"ArchiveTwinListsAsLongAsTheModel",
                  R"({"grants": [{"role": "a", "model": "User", "actions": ["read"],
                                  "readFields": ["name", "status", "locked", "secret", "score", "hidden"]}]})",
                  {{"roles", {"a", "admin"}}}, "UserDeleted"}),
    case_name<NamesCase>);

}  // namespace
}  // namespace orvane::rbac
