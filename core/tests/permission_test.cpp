// Access rules of the core: the user context, role-list evaluation, model
// read/write checks, readable and writable sets, and the owner condition.
#include "permission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>
#include "case_name.hpp"
#include "json_print.hpp"


namespace orvane::permission {
namespace {

using schema::FieldDef;
using schema::Schema;
using Strings = std::vector<std::string>;

// A failing case is reported by its name rather than as raw bytes.
template <class Case>
  requires requires(const Case& c) { c.name; }
// The requires clause limits this overload to types with a name member, so argument-dependent
// lookup picks it for each case struct below and for no other type here.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Case names must be valid GoogleTest identifiers.
using ::orvane::test::case_name;

// Arguments follow the RoleRules member order: roles that bypass rules, roles refused any write,
// then the posture that decides absent or empty rule lists.
RoleRules rules_of(UnconfiguredPolicy posture, Strings exempt = {}, Strings deny = {}) {
  return RoleRules{std::move(exempt), std::move(deny), posture};
}

constexpr auto Open = UnconfiguredPolicy::Open;
constexpr auto Closed = UnconfiguredPolicy::Closed;

// ---------------------------------------------------------------- context

struct ContextCase {
  std::string name;
  Json value;
  // Whether context_from_value yields a context. Only JSON objects do, and the other members are
  // checked only when it does.
  bool present;
  // The expected result of effective(), in order.
  Strings effective;
  bool internal;
};

class ContextFromValue : public testing::TestWithParam<ContextCase> {};

TEST_P(ContextFromValue, ReadsShapeAndEffectiveRoles) {
  const auto& c = GetParam();
  auto ctx = context_from_value(c.value);
  ASSERT_EQ(ctx.has_value(), c.present);
  if (!c.present) return;
  EXPECT_EQ(effective(*ctx), c.effective);
  EXPECT_EQ(ctx->internal, c.internal);
}

// Effective roles come from the string entries of an array "roles", kept in order. If there are
// none, they come from a string "role"; otherwise the context has the single role "". So an empty
// object still has one role, "", which a rule entry "" matches. Only the JSON value true sets
// internal.
INSTANTIATE_TEST_SUITE_P(
    Permission, ContextFromValue,
    testing::Values(
        ContextCase{"StringIsNoContext", "admin", false, {}, false},
        ContextCase{"NumberIsNoContext", 7, false, {}, false},
        ContextCase{"ArrayIsNoContext", Json::array({"admin"}), false, {}, false},
        ContextCase{"NullIsNoContext", nullptr, false, {}, false},
        ContextCase{"EmptyObjectHasEmptyRole", Json::object(), true, {""}, false},
        ContextCase{"EmptyRolesFallsToRole", {{"roles", Json::array()}, {"role", "admin"}}, true, {"admin"}, false},
        ContextCase{"RolesWinOverRole", {{"roles", {"a"}}, {"role", "b"}}, true, {"a"}, false},
        ContextCase{"NonArrayRolesIgnored", {{"roles", "admin"}}, true, {""}, false},
        ContextCase{"NonStringRolesDropped", {{"roles", {"a", 1, nullptr, "b"}}}, true, {"a", "b"}, false},
        ContextCase{"NoStringRolesFallsToRole", {{"roles", {1}}, {"role", "x"}}, true, {"x"}, false},
        ContextCase{"NonStringRoleIgnored", {{"role", 5}}, true, {""}, false},
        ContextCase{"InternalTrue", {{"internal", true}}, true, {""}, true},
        ContextCase{"InternalFalse", {{"internal", false}}, true, {""}, false},
        // Truthy non-booleans must not turn a caller into a system call.
        ContextCase{"InternalStringFalseIsPlain", {{"internal", "false"}}, true, {""}, false},
        ContextCase{"InternalStringTrueIsPlain", {{"internal", "true"}}, true, {""}, false},
        ContextCase{"InternalOneIsPlain", {{"internal", 1}}, true, {""}, false},
        ContextCase{"InternalObjectIsPlain", {{"internal", Json::object()}}, true, {""}, false}),
    case_name<ContextCase>);

// A string userId is kept even when empty, so presence and emptiness stay distinct, while a number
// id leaves userId unset. The object on the last line yields a context, which is why it is
// dereferenced without a check.
TEST(PermissionContext, KeepsUserIdIncludingEmpty) {
  auto ctx = context_from_value({{"userId", ""}, {"role", "r"}});
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->userId);
  EXPECT_EQ(*ctx->userId, "");
  EXPECT_FALSE(context_from_value({{"userId", 12}})->userId);
}

// has_any is true when any listed name is an effective role. An empty list never matches, and a
// context without roles matches {""} through its effective role "".
TEST(PermissionContext, HasAny) {
  auto ctx = *context_from_value({{"roles", {"a", "b"}}});
  EXPECT_TRUE(has_any(ctx, {"x", "b"}));
  EXPECT_FALSE(has_any(ctx, {"x"}));
  EXPECT_FALSE(has_any(ctx, {}));
  EXPECT_TRUE(has_any(*context_from_value(Json::object()), {""}));
}

// Only the exact lowercase words parse, with no trimming or case folding. The error message quotes
// the rejected text between a fixed prefix and a note naming the two accepted words.
TEST(PermissionPosture, ParsesExactTextOnly) {
  EXPECT_EQ(unconfigured_from_str_or_err("open").value(), Open);
  EXPECT_EQ(unconfigured_from_str_or_err("closed").value(), Closed);
  EXPECT_EQ(unconfigured_name(Closed), "closed");
  EXPECT_EQ(unconfigured_name(Open), "open");
  for (const char* bad : {"Open", " open", "closed ", ""}) {
    auto r = unconfigured_from_str_or_err(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("未知 unconfigured_policy: ") + bad + "（仅 open / closed）");
  }
}

// ---------------------------------------------------------------- evaluate

enum class Check { Assume, Deny, AgainstDoc };

struct EvaluateCase {
  std::string name;
  RoleRules rules;
  Json ctx;  // not an object: no context
  // std::nullopt is an absent rule list, distinct from a present empty one.
  RuleList rule;
  // Chooses the CreatorCheck: assume takes a "creator" entry as met, deny as unmet, and
  // against_doc decides it from doc.
  Check check;
  Json doc;  // for AgainstDoc
  bool expected;
};

class Evaluate : public testing::TestWithParam<EvaluateCase> {};

TEST_P(Evaluate, Decides) {
  const auto& c = GetParam();
  auto ctx = context_from_value(c.ctx);
  CreatorCheck check = c.check == Check::Assume ? CreatorCheck::assume()
                       : c.check == Check::Deny ? CreatorCheck::deny()
                                                : CreatorCheck::against_doc(c.doc);
  // A non-object ctx yields no context and is passed as a null pointer.
  EXPECT_EQ(evaluate(c.rules, ctx ? &*ctx : nullptr, c.rule, check), c.expected);
}

// Shared fixtures: kNone gives no context, kEmpty a context with only the role "", kUser the user
// "u1" with role "member", and kOwnDoc a document created by "u1".
const Json kNone = nullptr;
const Json kEmpty = Json::object();
const Json kUser = {{"userId", "u1"}, {"role", "member"}};
const Json kOwnDoc = {{"createdBy", "u1"}};

// The table fixes the order. No context, internal true or an exempt role passes before the rule is
// read. Then an absent or empty list gives true under open and false under closed. Then any entry
// equal to an effective role passes. The entry "creator" is met only by the check mode. Against a
// document it needs an object whose createdBy is a string equal to a non-empty string userId: "u1"
// against "u1" passes, "" against "" fails, and "1" against the number 1 fails.
INSTANTIATE_TEST_SUITE_P(
    Permission, Evaluate,
    testing::Values(
        // Who passes before the rule is looked at.
        EvaluateCase{"NoContextPassesClosed", rules_of(Closed), kNone, Strings{"admin"}, Check::Deny, {}, true},
        EvaluateCase{"InternalPasses", rules_of(Closed), {{"internal", true}}, Strings{"admin"}, Check::Deny, {}, true},
        EvaluateCase{"TruthyInternalIsPlain", rules_of(Open), {{"internal", "false"}}, Strings{"admin"}, Check::Assume, {}, false},
        EvaluateCase{"ExemptPasses", rules_of(Closed, {"ops"}), {{"roles", {"x", "ops"}}}, Strings{"admin"}, Check::Deny, {}, true},
        EvaluateCase{"EmptyObjectFailsRoleRule", rules_of(Open), kEmpty, Strings{"admin"}, Check::Assume, {}, false},
        // Absent and empty rules follow the posture.
        EvaluateCase{"AbsentRuleOpen", rules_of(Open), kEmpty, std::nullopt, Check::Deny, {}, true},
        EvaluateCase{"AbsentRuleClosed", rules_of(Closed), kEmpty, std::nullopt, Check::Assume, {}, false},
        EvaluateCase{"EmptyRuleOpen", rules_of(Open), kEmpty, Strings{}, Check::Deny, {}, true},
        EvaluateCase{"EmptyRuleClosed", rules_of(Closed), kEmpty, Strings{}, Check::Assume, {}, false},
        EvaluateCase{"EmptyRuleClosedExempt", rules_of(Closed, {"ops"}), {{"role", "ops"}}, Strings{}, Check::Assume, {}, true},
        EvaluateCase{"EmptyRuleClosedInternal", rules_of(Closed), {{"internal", true}}, Strings{}, Check::Assume, {}, true},
        // Role matching is exact, and "" matches a context without roles.
        EvaluateCase{"RoleMatches", rules_of(Closed), {{"roles", {"x", "admin"}}}, Strings{"admin"}, Check::Deny, {}, true},
        EvaluateCase{"RoleIsCaseSensitive", rules_of(Open), {{"role", "Admin"}}, Strings{"admin"}, Check::Assume, {}, false},
        EvaluateCase{"EmptyEntryMatchesNoRole", rules_of(Open), kEmpty, Strings{""}, Check::Deny, {}, true},
        EvaluateCase{"EmptyEntrySkipsNamedRole", rules_of(Open), {{"role", "x"}}, Strings{""}, Check::Deny, {}, false},
        EvaluateCase{"RoleBeatsCreatorDeny", rules_of(Open), {{"role", "admin"}}, Strings{"creator", "admin"}, Check::Deny, {}, true},
        // The creator entry under each check mode.
        EvaluateCase{"CreatorAssume", rules_of(Open), kEmpty, Strings{"creator"}, Check::Assume, {}, true},
        EvaluateCase{"CreatorDeny", rules_of(Open), kUser, Strings{"creator"}, Check::Deny, {}, false},
        EvaluateCase{"CreatorDocMatches", rules_of(Open), kUser, Strings{"admin", "creator"}, Check::AgainstDoc, kOwnDoc, true},
        EvaluateCase{"CreatorDocOtherOwner", rules_of(Open), kUser, Strings{"creator"}, Check::AgainstDoc, {{"createdBy", "u2"}}, false},
        EvaluateCase{"CreatorDocNoUserId", rules_of(Open), {{"role", "member"}}, Strings{"creator"}, Check::AgainstDoc, kOwnDoc, false},
        EvaluateCase{"CreatorDocEmptyUserId", rules_of(Open), {{"userId", ""}}, Strings{"creator"}, Check::AgainstDoc, {{"createdBy", ""}}, false},
        EvaluateCase{"CreatorDocNumberOwner", rules_of(Open), {{"userId", "1"}}, Strings{"creator"}, Check::AgainstDoc, {{"createdBy", 1}}, false},
        EvaluateCase{"CreatorDocNotObject", rules_of(Open), kUser, Strings{"creator"}, Check::AgainstDoc, Json::array({kOwnDoc}), false},
        EvaluateCase{"CreatorDocNoOwner", rules_of(Open), kUser, Strings{"creator"}, Check::AgainstDoc, kEmpty, false},
        // A role named "creator" is no claim to be the creator.
        EvaluateCase{"CreatorRoleDeny", rules_of(Open), {{"role", "creator"}}, Strings{"creator"}, Check::Deny, {}, false},
        EvaluateCase{"CreatorRoleOtherDoc", rules_of(Open), {{"userId", "u1"}, {"role", "creator"}}, Strings{"creator"}, Check::AgainstDoc, {{"createdBy", "u2"}}, false},
        EvaluateCase{"CreatorRoleNoUserIdDoc", rules_of(Open), {{"roles", {"creator"}}}, Strings{"creator"}, Check::AgainstDoc, kOwnDoc, false},
        EvaluateCase{"CreatorRoleOwnDoc", rules_of(Open), {{"userId", "u1"}, {"role", "creator"}}, Strings{"creator"}, Check::AgainstDoc, kOwnDoc, true},
        EvaluateCase{"CreatorRoleAssume", rules_of(Open), {{"role", "creator"}}, Strings{"creator"}, Check::Assume, {}, true}),
    case_name<EvaluateCase>);

// ---------------------------------------------------------------- model checks

struct ModelCase {
  std::string name;
  RoleRules rules;
  // Read and write lists set on the schema; nullopt leaves the list absent.
  RuleList read;
  RuleList write;
  Json ctx;
  // Expected answers of can_read_schema and can_write_schema.
  bool can_read;
  bool can_write;
};

class ModelChecks : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelChecks, ReadAndWrite) {
  const auto& c = GetParam();
  // The schema carries only a name and the two model lists, so no field, relation or compute rule
  // plays a part.
  Schema s;
  s.name = "Post";
  s.read = c.read;
  s.write = c.write;
  auto ctx = context_from_value(c.ctx);
  const Context* p = ctx ? &*ctx : nullptr;
  EXPECT_EQ(can_read_schema(c.rules, s, p), c.can_read);
  EXPECT_EQ(can_write_schema(c.rules, s, p), c.can_write);
}

// In evaluate an empty list under open passes, but here a present empty write list refuses a plain
// caller. Internal needs the boolean true, so {internal: 1} is refused that list. No context
// bypasses even a deny-write entry "". An internal context is refused by that entry, because its
// effective role is "". A caller whose only role is "creator" passes ["creator"] lists for both
// read and write.
INSTANTIATE_TEST_SUITE_P(
    Permission, ModelChecks,
    testing::Values(
        ModelCase{"AbsentRulesOpen", rules_of(Open), std::nullopt, std::nullopt, kEmpty, true, true},
        ModelCase{"AbsentRulesClosed", rules_of(Closed), std::nullopt, std::nullopt, kEmpty, false, false},
        ModelCase{"EmptyReadClosedPlain", rules_of(Closed), Strings{}, std::nullopt, kEmpty, false, false},
        ModelCase{"EmptyReadClosedNoContext", rules_of(Closed), Strings{}, Strings{}, kNone, true, true},
        // A present empty write list shuts out plain callers under either posture.
        ModelCase{"EmptyWriteOpenPlain", rules_of(Open), std::nullopt, Strings{}, {{"role", "admin"}}, true, false},
        ModelCase{"EmptyWriteClosedPlain", rules_of(Closed), Strings{"admin"}, Strings{}, {{"role", "admin"}}, true, false},
        ModelCase{"EmptyWriteExempt", rules_of(Closed, {"ops"}), Strings{}, Strings{}, {{"role", "ops"}}, true, true},
        ModelCase{"EmptyWriteInternal", rules_of(Closed), Strings{}, Strings{}, {{"internal", true}}, true, true},
        ModelCase{"EmptyWriteTruthyInternal", rules_of(Open), std::nullopt, Strings{}, {{"internal", 1}}, true, false},
        // Deny-write roles block writes before internal and exempt, never reads.
        ModelCase{"DenyWritePlain", rules_of(Open, {}, {"viewer"}), std::nullopt, Strings{"viewer"}, {{"roles", {"viewer"}}}, true, false},
        ModelCase{"DenyWriteInternal", rules_of(Open, {}, {"viewer"}), std::nullopt, std::nullopt, {{"internal", true}, {"role", "viewer"}}, true, false},
        ModelCase{"DenyWriteExempt", rules_of(Open, {"ops"}, {"viewer"}), Strings{}, Strings{}, {{"roles", {"ops", "viewer"}}}, true, false},
        ModelCase{"DenyWriteEmptyRoleHitsInternal", rules_of(Open, {}, {""}), std::nullopt, std::nullopt, {{"internal", true}}, true, false},
        ModelCase{"DenyWriteNoContext", rules_of(Open, {}, {""}), std::nullopt, Strings{}, kNone, true, true},
        ModelCase{"WriteRoleListed", rules_of(Closed), Strings{"editor"}, Strings{"editor"}, {{"role", "editor"}}, true, true},
        ModelCase{"WriteRoleNotListed", rules_of(Open), Strings{"viewer"}, Strings{"editor"}, {{"role", "viewer"}}, true, false},
        ModelCase{"CreatorWriteAssumed", rules_of(Closed), Strings{"creator"}, Strings{"creator"}, {{"role", "creator"}}, true, true}),
    case_name<ModelCase>);

// ---------------------------------------------------------------- name sets

// A model with a spread of field, relation and compute rules.
Schema sample_schema(RuleList model_write) {
  Schema s;
  s.name = "Post";
  s.write = std::move(model_write);
  // title has no rules of its own, so the model verdict alone decides its writing, and every
  // caller in the tables can read it.
  s.fields["title"] = FieldDef{};
  // secret is readable only to admin, but with no write rule it is writable wherever the model
  // allows, as PlainOpen shows.
  s.fields["secret"].read = Strings{"admin"};
  // An empty read list follows the posture: draft is readable under open and hidden under closed,
  // even from admin.
  s.fields["draft"].read = Strings{};
  s.fields["note"].write = Strings{"editor"};
  // An empty field write list also follows the posture. locked is writable under open even where
  // the model write list is empty, and no plain caller can write it under closed.
  s.fields["locked"].write = Strings{};
  // address.city in the path and filter tests is judged by this root field.
  s.fields["address"].read = Strings{"admin"};
  s.fields["address"].write = Strings{"admin"};
  s.relations["author"].model = "User";
  // audit is hidden from callers without admin, while author has no rule and is readable in every
  // case below.
  s.relations["audit"].model = "Audit";
  s.relations["audit"].read = Strings{"admin"};
  s.computes.emplace_back("score", schema::ComputeDef{});
  s.computes.emplace_back("risk", schema::ComputeDef{});
  // risk lists admin and "creator", and with no document to check, the creator entry lets every
  // caller in the tables read it.
  s.computes.back().second.read = Strings{"admin", "creator"};
  return s;
}

struct SetsCase {
  std::string name;
  RoleRules rules;
  RuleList model_write;
  Json ctx;
  // nullopt means no narrowing at all, and the single-name checks below read it as every name
  // allowed.
  std::optional<Names> readable;
  std::optional<Names> writable;
  std::optional<Names> relations;
  std::optional<Names> computes;
};

class NameSets : public testing::TestWithParam<SetsCase> {};

TEST_P(NameSets, Narrow) {
  const auto& c = GetParam();
  const Schema s = sample_schema(c.model_write);
  auto ctx = context_from_value(c.ctx);
  const Context* p = ctx ? &*ctx : nullptr;
  EXPECT_EQ(get_readable_fields(c.rules, s, p), c.readable);
  EXPECT_EQ(get_writable_fields(c.rules, s, p), c.writable);
  EXPECT_EQ(get_readable_relations(c.rules, s, p), c.relations);
  EXPECT_EQ(get_readable_computes(c.rules, s, p), c.computes);
  // The single-name answers agree with the sets.
  for (const auto& [field, def] : s.fields) {
    // A dotted path is judged by its root field, so "title.x" must agree with whether title is in
    // the readable set.
    EXPECT_EQ(is_field_readable(c.rules, s, p, field + ".x"), !c.readable || c.readable->contains(field)) << field;
  }
  for (const auto& [rel, def] : s.relations) {
    EXPECT_EQ(is_relation_readable(c.rules, s, p, rel), !c.relations || c.relations->contains(rel)) << rel;
  }
}

// Every field name of sample_schema, in sorted order.
const Names kAllFields = {"address", "draft", "locked", "note", "secret", "title"};

// With no context all four answers are nullopt. Under open a member reads all fields but the
// admin-only ones, and writes locked by posture but not note or address. Under closed the absent
// model write list refuses the member every field, and locked still follows closed. Admin passes
// the model list [admin], yet draft and locked stay shut by posture, and note needs editor.
// Internal and exempt callers get every name.
INSTANTIATE_TEST_SUITE_P(
    Permission, NameSets,
    testing::Values(
        SetsCase{"NoContextUnrestricted", rules_of(Closed), Strings{}, kNone,
                 std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        SetsCase{"PlainOpen", rules_of(Open), std::nullopt, {{"role", "member"}},
                 Names{"draft", "locked", "note", "title"}, Names{"draft", "locked", "secret", "title"},
                 Names{"author"}, Names{"risk", "score"}},
        // Fields without a read list stay readable under "closed".
        SetsCase{"PlainClosed", rules_of(Closed), std::nullopt, {{"role", "member"}},
                 Names{"locked", "note", "title"}, Names{},
                 Names{"author"}, Names{"risk", "score"}},
        SetsCase{"AdminClosed", rules_of(Closed), Strings{"admin"}, {{"role", "admin"}},
                 Names{"address", "locked", "note", "secret", "title"}, Names{"address", "draft", "secret", "title"},
                 Names{"audit", "author"}, Names{"risk", "score"}},
        SetsCase{"InternalGetsAll", rules_of(Closed), Strings{}, {{"internal", true}},
                 kAllFields, kAllFields, Names{"audit", "author"}, Names{"risk", "score"}},
        SetsCase{"ExemptGetsAll", rules_of(Closed, {"ops"}), Strings{}, {{"role", "ops"}},
                 kAllFields, kAllFields, Names{"audit", "author"}, Names{"risk", "score"}},
        // A field's own write rule replaces a refusing model verdict (an
        // empty field rule follows the posture).
        SetsCase{"EditorOnClosedModel", rules_of(Open), Strings{}, {{"role", "editor"}},
                 Names{"draft", "locked", "note", "title"}, Names{"locked", "note"},
                 Names{"author"}, Names{"risk", "score"}},
        SetsCase{"DenyWriteKeepsFieldRules", rules_of(Open, {}, {"viewer"}), std::nullopt, {{"roles", {"viewer", "editor"}}},
                 Names{"draft", "locked", "note", "title"}, Names{"locked", "note"},
                 Names{"author"}, Names{"risk", "score"}}),
    case_name<SetsCase>);

TEST(PermissionFieldPath, UnknownRootsAndModelsWithoutFields) {
  const auto rules = rules_of(Closed);
  const auto ctx = *context_from_value({{"role", "member"}});
  const Schema s = sample_schema(std::nullopt);
  // Only the root before the first dot counts. A member is refused both address.city and address,
  // an unknown root is allowed, and a schema with no fields allows any path.
  EXPECT_FALSE(is_field_readable(rules, s, &ctx, "address.city"));
  EXPECT_FALSE(is_field_readable(rules, s, &ctx, "address"));
  EXPECT_TRUE(is_field_readable(rules, s, &ctx, "unknown.x"));
  EXPECT_TRUE(is_field_readable(rules, s, &ctx, "title.sub.deeper"));
  EXPECT_TRUE(is_field_readable(rules, Schema{}, &ctx, "anything"));
  // A name that is no relation is refused to a caller.
  EXPECT_FALSE(is_relation_readable(rules, s, &ctx, "nope"));
  // Without a context the same unknown relation name is allowed.
  EXPECT_TRUE(is_relation_readable(rules, s, nullptr, "nope"));
}

// ---------------------------------------------------------------- writable data

struct FilterCase {
  std::string name;
  Json ctx;
  Json data;
  Json expected;      // when the data is accepted
  // An empty error marks a case whose data is accepted and compared with expected.
  std::string error;  // the failure otherwise
};

class FilterWritable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterWritable, KeepsWritableRoots) {
  const auto& c = GetParam();
  const Schema s = sample_schema(std::nullopt);
  auto ctx = context_from_value(c.ctx);
  // Rules are open and the model write list absent, so only field rules and unknown roots narrow
  // the data.
  auto r = filter_writable_data(rules_of(Open), s, ctx ? &*ctx : nullptr, c.data);
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), c.expected);
}

// Keys are judged by their root before the first dot. A member keeps _id, title and title.sub.
// _id.x and createdBy are dropped as roots that are not fields, while address.city and note need
// admin and editor. _id itself survives although sample_schema has no such field.
const Json kWriteDoc = {{"_id", "p1"},
                        {"_id.x", 1},
                        {"title", "t"},
                        {"title.sub", 2},
                        {"address.city", "c"},
                        {"note", "n"},
                        {"createdBy", "u9"}};
const Json kMember = {{"role", "member"}};

// Without a context the data comes back unchanged, even as an array. With a context only an object
// or null is accepted, and null is returned as null.
INSTANTIATE_TEST_SUITE_P(
    Permission, FilterWritable,
    testing::Values(
        FilterCase{"NoContextUnchanged", kNone, kWriteDoc, kWriteDoc, ""},
        FilterCase{"NoContextListUnchanged", kNone, Json::array({kWriteDoc}), Json::array({kWriteDoc}), ""},
        FilterCase{"Member", kMember, kWriteDoc, {{"_id", "p1"}, {"title", "t"}, {"title.sub", 2}}, ""},
        FilterCase{"AdminAndEditor", {{"roles", {"admin", "editor"}}}, kWriteDoc,
                   {{"_id", "p1"}, {"title", "t"}, {"title.sub", 2}, {"address.city", "c"}, {"note", "n"}}, ""},
        // Handing a batch back whole would pass unwritable fields off as filtered.
        FilterCase{"ListRefused", kMember, Json::array({kWriteDoc}), nullptr, "data 必须是 dict"},
        FilterCase{"ScalarRefused", kMember, 5, nullptr, "data 必须是 dict"},
        FilterCase{"NullStaysNull", kMember, nullptr, nullptr, ""}),
    case_name<FilterCase>);

// Once _id is a field, _id.x follows its write rule. It is kept under open, where _id has no rule,
// and dropped under closed, where the absent model write list refuses the member. Dropping every
// key gives an empty object, not null.
TEST(PermissionFilterWritable, DottedIdKeptOnlyWhenIdWritable) {
  Schema s;
  s.fields["_id"] = FieldDef{};
  s.fields["name"].write = Strings{"admin"};
  const auto ctx = *context_from_value({{"role", "member"}});
  const Json data = {{"_id.x", 1}, {"name", "n"}};
  EXPECT_EQ(filter_writable_data(rules_of(Open), s, &ctx, data).value(), (Json{{"_id.x", 1}}));
  EXPECT_EQ(filter_writable_data(rules_of(Closed), s, &ctx, data).value(), Json::object());
}

// ---------------------------------------------------------------- owner condition

struct OwnerCase {
  std::string name;
  RoleRules rules;
  RuleList read;
  Json ctx;
  // nullopt means no filter is passed, as a null pointer, which differs from a present JSON null
  // filter. An expected nullopt means no filter comes back.
  std::optional<Json> filter;
  std::optional<Json> expected;
};

class OwnerCondition : public testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerCondition, Merges) {
  const auto& c = GetParam();
  Schema s;
  s.name = "Post";
  s.read = c.read;
  auto ctx = context_from_value(c.ctx);
  const Context* p = ctx ? &*ctx : nullptr;
  const Json* filter = c.filter ? &*c.filter : nullptr;
  auto merged = merge_owner_condition(c.rules, s, p, filter);
  EXPECT_EQ(merged, c.expected);
  // should_inject_owner_condition must be true exactly when merging changes the filter.
  EXPECT_EQ(should_inject_owner_condition(c.rules, s, p), merged != c.filter);
  // The in-place form gives the same answer.
  auto owned = c.filter;
  apply_owner_condition(c.rules, s, p, owned);
  EXPECT_EQ(owned, c.expected);
}

const Json kMine = {{"createdBy", "u1"}};
// An $in over an empty array matches no document.
const Json kImpossible = {{"_id", {{"$in", Json::array()}}}};
const Json kFilter = {{"status", "open"}};
const Json kU1 = {{"userId", "u1"}};

// The owner condition comes first and the caller's filter second, inside one $and.
Json and_of(const Json& a, const Json& b) { return {{"$and", Json::array({a, b})}}; }

// Nothing is narrowed when there is no context, internal true or an exempt role. The same holds
// when the read list is absent, even under closed, when it lacks "creator", or when another entry
// already matches the caller. Otherwise reads are limited to createdBy equal to userId, even for a
// caller with the role "creator". A non-string userId or a non-boolean internal also yields
// kImpossible. A filter naming createdBy is still wrapped, so u1 with u2 matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Permission, OwnerCondition,
    testing::Values(
        OwnerCase{"NoContext", rules_of(Open), Strings{"creator"}, kNone, kFilter, kFilter},
        OwnerCase{"NoContextAbsentFilter", rules_of(Open), Strings{"creator"}, kNone, std::nullopt, std::nullopt},
        OwnerCase{"Internal", rules_of(Open), Strings{"creator"}, {{"internal", true}}, kFilter, kFilter},
        OwnerCase{"Exempt", rules_of(Open, {"ops"}), Strings{"creator"}, {{"userId", "u1"}, {"role", "ops"}}, kFilter, kFilter},
        OwnerCase{"ReadAbsent", rules_of(Closed), std::nullopt, kU1, kFilter, kFilter},
        OwnerCase{"ReadWithoutCreator", rules_of(Open), Strings{"admin"}, kU1, kFilter, kFilter},
        OwnerCase{"OtherEntryMatches", rules_of(Open), Strings{"creator", "member"}, {{"userId", "u1"}, {"role", "member"}}, kFilter, kFilter},
        OwnerCase{"Creator", rules_of(Open), Strings{"creator", "member"}, kU1, kFilter, and_of(kMine, kFilter)},
        OwnerCase{"CreatorRoleStillNarrowed", rules_of(Open), Strings{"creator"}, {{"userId", "u1"}, {"role", "creator"}}, kFilter, and_of(kMine, kFilter)},
        // Without a user id nothing may be read rather than everything.
        OwnerCase{"NoUserIdMatchesNothing", rules_of(Open), Strings{"creator"}, kEmpty, kFilter, and_of(kImpossible, kFilter)},
        OwnerCase{"EmptyUserIdMatchesNothing", rules_of(Open), Strings{"creator"}, {{"userId", ""}}, std::nullopt, kImpossible},
        OwnerCase{"NonStringUserIdMatchesNothing", rules_of(Open), Strings{"creator"}, {{"userId", 42}}, nullptr, kImpossible},
        OwnerCase{"TruthyInternalMatchesNothing", rules_of(Open), Strings{"creator"}, {{"internal", "yes"}}, std::nullopt, kImpossible},
        // Falsy filters are replaced, every other value is wrapped as is.
        OwnerCase{"AbsentFilter", rules_of(Open), Strings{"creator"}, kU1, std::nullopt, kMine},
        OwnerCase{"NullFilter", rules_of(Open), Strings{"creator"}, kU1, nullptr, kMine},
        OwnerCase{"FalseFilter", rules_of(Open), Strings{"creator"}, kU1, false, kMine},
        OwnerCase{"ZeroFilter", rules_of(Open), Strings{"creator"}, kU1, 0, kMine},
        OwnerCase{"EmptyStringFilter", rules_of(Open), Strings{"creator"}, kU1, "", kMine},
        OwnerCase{"EmptyObjectFilter", rules_of(Open), Strings{"creator"}, kU1, kEmpty, and_of(kMine, kEmpty)},
        OwnerCase{"ArrayFilter", rules_of(Open), Strings{"creator"}, kU1, Json::array(), and_of(kMine, Json::array())},
        OwnerCase{"FilterWithOwnerKeyWrapped", rules_of(Open), Strings{"creator"}, kU1, (Json{{"createdBy", "u2"}}),
                  and_of(kMine, {{"createdBy", "u2"}})}),
    case_name<OwnerCase>);

}  // namespace
}  // namespace orvane::permission
