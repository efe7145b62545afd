// Insert planning: the write gate, the insert document (writable data,
// identifier, owner, timestamps), single and many inserts, and the small
// decisions other write planners share.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "error_texts.hpp"
#include "json_text.hpp"
#include "outcome.hpp"
#include "command/mutate/shared.hpp"
#include "command/mutate/many.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "json_print.hpp"
#include "model_registries.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using permission::Context;
using schema::registry::Registry;

using ::orvane::test::J;

// Fixture models: Doc has a defaulted int n, a secret field only admin may write and a computed
// label from fnRef "lbl"; Mine reads by creator; Kept writes by creator or admin; Seq has an
// autoincrement int _id; Bare has no idPrefix; Closed admits admin; Shut has an empty write rule;
// Hooked inserts a Doc on each insert. Seq, Bare and Hooked turn timestamps off.
const char* const kWritePlanModels[] = {
    R"({"name": "Doc", "idPrefix": "d", "fields": {"title": "string", "n": {"type": "int", "default": 7},
        "secret": {"type": "string", "write": ["admin"]}}, "computes": {"label": {"fn": true, "fnRef": "lbl"}}})",
    R"({"name": "Mine", "idPrefix": "m", "read": ["creator"], "fields": {"title": "string", "createdBy": "string"}})",
    R"({"name": "Kept", "idPrefix": "k", "write": ["creator", "admin"], "fields": {"createdBy": "string"}})",
    R"({"name": "Seq", "timestamps": false, "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "v": "int"}})",
    R"({"name": "Bare", "timestamps": false, "fields": {"v": "int"}})",
    R"({"name": "Closed", "idPrefix": "c", "write": ["admin"]})",
    R"({"name": "Shut", "idPrefix": "s", "write": []})",
    R"({"name": "Hooked", "idPrefix": "h", "timestamps": false, "triggers": {"insert": [
        {"name": "audit", "op": "insert", "into": "Doc", "data": {"title": "{{root._id}}"}}]}})",
};

// Each case gets a fresh registry, so set_rbac, deny roles and policy edits never leak between
// cases.
Registry write_plan_fixture() { return ::orvane::test::registry_of(kWritePlanModels); }

// A null text gives no context; other texts are parsed into a permission context.
std::optional<Context> ctx_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  return permission::context_from_value(J(text));
}

// A host stand-in: "lbl" answers with the document's title in capitals, or
// fails when the title is "boom".
class LabelFns final : public computes::FnRegistry {
 public:
  // Only fnRef "lbl" is known. A title of "boom" fails with text the planner passes on unchanged
  // (ComputeFailureEndsThePlan); otherwise the title is upper-cased byte by byte, casting through
  // unsigned char so no byte reaches toupper as a negative value. A missing title reads as "", so
  // "hi" gives "HI" and {} gives "".
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    if (fn_ref != "lbl") return fail("no " + std::string(fn_ref));
    std::string title = input.value("title", "");
    if (title == "boom") return fail("ValueError: boom");
    for (auto& ch : title) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return Json(title);
  }
  // Every async call fails.
  Status call_async(std::string_view) override { return fail("async"); }
};

// ---------------------------------------------------------------- write gate

struct GateCase {
  // One gate case: the model name, optional context and RBAC texts, the action and the expected
  // refusal.
  std::string name;
  const char* model;
  const char* ctx;       // nullptr: no context
  const char* rbac;      // nullptr: no policy
  permission::WriteAction action;
  const char* expected;  // nullptr: passes
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class WriteGate : public testing::TestWithParam<GateCase> {};

TEST_P(WriteGate, RefusesWithTheCallersTextThenRbac) {
  const auto& c = GetParam();
  Registry r = write_plan_fixture();
  // viewer is a deny-write role for every case, refused even when internal.
  r.set_deny_write_roles({"viewer"});
  if (c.rbac != nullptr) {
    Json policy = J(c.rbac);
    ASSERT_TRUE(r.set_rbac(&policy).ok());
  }
  const auto ctx = ctx_of(c.ctx);
  // The gate asks the model's write rule first, refusing with the text given here, and only then
  // RBAC, whose refusal has its own text (RuleBeforeRbac).
  auto st = write::write_gate(r, *r.get(c.model).value(), ctx ? &*ctx : nullptr, c.action, "REFUSED");
  if (c.expected == nullptr) {
    EXPECT_TRUE(st.ok()) << st.error();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.expected);
  }
}

// Enforced policy granting clerk read and update on every model through "*", but not insert.
constexpr const char* kEnforceClerk =
    R"({"mode": "enforce", "roles": {"clerk": 1}, "grants": [{"role": "clerk", "model": "*", "actions": ["read", "update"]}]})";

// No context passes any model; a present empty rule refuses even admin yet lets an internal
// context through; Mine, whose read rule names creator and which has no write rule, admits a
// caller with only a userId.
INSTANTIATE_TEST_SUITE_P(
    Gate, WriteGate,
    testing::Values(
        GateCase{"NoContextPassesEvenAClosedModel", "Shut", nullptr, nullptr, permission::WriteAction::Insert, nullptr},
        GateCase{"RuleWithoutTheRole", "Closed", R"({"role": "user"})", nullptr, permission::WriteAction::Insert, "REFUSED"},
        GateCase{"RuleWithTheRole", "Closed", R"({"role": "admin"})", nullptr, permission::WriteAction::Insert, nullptr},
        GateCase{"PresentEmptyRule", "Shut", R"({"role": "admin"})", nullptr, permission::WriteAction::Insert, "REFUSED"},
        GateCase{"PresentEmptyRuleInternal", "Shut", R"({"internal": true})", nullptr, permission::WriteAction::Insert, nullptr},
        GateCase{"DenyWriteRoleEvenInternal", "Doc", R"({"internal": true, "role": "viewer"})", nullptr,
                 permission::WriteAction::Insert, "REFUSED"},
        GateCase{"CreatorRuleIsAssumed", "Mine", R"({"userId": "u1"})", nullptr, permission::WriteAction::Insert, nullptr},
        GateCase{"RbacActionMissing", "Doc", R"({"role": "clerk"})", kEnforceClerk, permission::WriteAction::Insert,
                 "ERR_PERMISSION:RBAC:角色对 [Doc] 无 [insert] 权限"},
        GateCase{"RbacActionGranted", "Doc", R"({"role": "clerk"})", kEnforceClerk, permission::WriteAction::Update, nullptr},
        // The rule is asked first: its refusal hides the RBAC one.
        GateCase{"RuleBeforeRbac", "Closed", R"({"role": "clerk"})", kEnforceClerk, permission::WriteAction::Insert,
                 "REFUSED"}),
    case_name<GateCase>);

// ---------------------------------------------------------------- insert document

struct DocCase {
  // One insert-document case: the model, context text, data, the single host-supplied new_id and
  // the expected document or failure.
  std::string name;
  const char* model;
  const char* ctx;
  const char* data;
  const char* new_id;
  const char* expected;  // the document, or the failure text
  bool fails = false;
};
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

class InsertDoc : public testing::TestWithParam<DocCase> {};

TEST_P(InsertDoc, BuildsTheStoredDocument) {
  const auto& c = GetParam();
  Registry r = write_plan_fixture();
  const auto ctx = ctx_of(c.ctx);
  // Builds with now fixed at 100, so timestamps written by the builder read 100; an empty new_id
  // means the host gave none.
  auto doc = write::build_insert_doc(r, *r.get(c.model).value(), ctx ? &*ctx : nullptr, J(c.data), 100, c.new_id);
  ::orvane::test::expect_outcome(doc, c.fails, c.expected);
}

// A truthy _id wins over new_id, an empty one takes it, and with no new_id the build fails. A
// model without idPrefix needs a truthy _id of its own; an autoincrement model never writes _id
// and drops a falsy one. Data that is not an object starts as {}.
INSTANTIATE_TEST_SUITE_P(
    Identifier, InsertDoc,
    testing::Values(
        DocCase{"TruthyIdKeptNewIdIgnored", "Doc", nullptr, R"({"_id": "x1", "title": "a"})", "d-9",
                R"({"_id": "x1", "title": "a", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"EmptyIdTakesNewId", "Doc", nullptr, R"({"_id": ""})", "d-9",
                R"({"_id": "d-9", "createdAt": 100, "updatedAt": 100})"},
        // Without an identifier every such document would share `_id` "".
        DocCase{"MissingNewIdRefused", "Doc", nullptr, R"({"_id": ""})", "", "Host 供给的 newId 数量不足", true},
        DocCase{"NoPrefixNoIdRefused", "Bare", nullptr, "{}", "x",
                "schema \"Bare\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix", true},
        DocCase{"NoPrefixTruthyIdPasses", "Bare", nullptr, R"({"_id": 5})", "", R"({"_id": 5})"},
        DocCase{"AutoincrementWritesNoId", "Seq", nullptr, R"({"v": 1})", "", R"({"v": 1})"},
        DocCase{"AutoincrementDropsFalsyId", "Seq", nullptr, R"({"_id": null, "v": 1})", "", R"({"v": 1})"},
        DocCase{"NonObjectDataStartsEmpty", "Doc", nullptr, R"("text")", "d-1",
                R"({"_id": "d-1", "createdAt": 100, "updatedAt": 100})"}),
    case_name<DocCase>);

// createdAt is kept only when truthy, so 5 stays and 0 becomes 100, while updatedAt is always set
// to now; with timestamps off neither is touched.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, InsertDoc,
    testing::Values(
        DocCase{"TruthyCreatedAtStaysUpdatedAtReplaced", "Doc", nullptr,
                R"({"_id": "a", "createdAt": 5, "updatedAt": 5})", "",
                R"({"_id": "a", "createdAt": 5, "updatedAt": 100})"},
        DocCase{"ZeroCreatedAtReplaced", "Doc", nullptr, R"({"_id": "a", "createdAt": 0})", "",
                R"({"_id": "a", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"OffWritesNone", "Bare", nullptr, R"({"_id": "a", "createdAt": 0})", "",
                R"({"_id": "a", "createdAt": 0})"}),
    case_name<DocCase>);

// A context keeps only declared fields its role may write, plus _id: secret (admin only) and
// undeclared are dropped for a user. Without a context the data passes whole.
INSTANTIATE_TEST_SUITE_P(
    Writable, InsertDoc,
    testing::Values(
        DocCase{"ContextKeepsWritableFieldsAndId", "Doc", R"({"role": "user"})",
                R"({"_id": "a", "title": "t", "secret": "s", "undeclared": 1})", "",
                R"({"_id": "a", "title": "t", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"NoContextKeepsEverything", "Doc", nullptr, R"({"_id": "a", "secret": "s", "undeclared": 1})", "",
                R"({"_id": "a", "secret": "s", "undeclared": 1, "createdAt": 100, "updatedAt": 100})"}),
    case_name<DocCase>);

// For models whose rules name creator: an ordinary caller always becomes createdBy, replacing an
// empty or given owner; a caller without a usable userId is refused unless a role named in the
// write rule admits them, and then createdBy is removed; internal callers keep a given owner and
// fill a missing one; no context keeps the data as given; models without a creator rule get no
// owner.
INSTANTIATE_TEST_SUITE_P(
    Owner, InsertDoc,
    testing::Values(
        DocCase{"EmptyCreatedByTakesUser", "Mine", R"({"userId": "u1"})", R"({"_id": "a", "createdBy": ""})", "",
                R"({"_id": "a", "createdBy": "u1", "createdAt": 100, "updatedAt": 100})"},
        // An ordinary caller may not hand a document to someone else.
        DocCase{"GivenOwnerReplacedForOrdinaryCaller", "Mine", R"({"userId": "u1"})",
                R"({"_id": "a", "createdBy": "u2"})", "",
                R"({"_id": "a", "createdBy": "u1", "createdAt": 100, "updatedAt": 100})"},
        // Nobody would own the document: only an internal caller could reach
        // it again.
        DocCase{"CallerWithoutUserIdRefused", "Mine", R"({"role": "user"})", R"({"_id": "a", "createdBy": "u2"})",
                "", "ERR_PERMISSION:无写入权限", true},
        DocCase{"EmptyUserIdRefused", "Kept", R"({"userId": "", "roles": ["member"]})", R"({"_id": "a"})", "",
                "ERR_PERMISSION:无写入权限", true},
        // A role the write rule names admits the caller on the model's terms.
        DocCase{"NamedRoleWithoutUserIdGetsNoOwner", "Kept", R"({"roles": ["admin"]})",
                R"({"_id": "a", "createdBy": "u2"})", "", R"({"_id": "a", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"InternalKeepsGivenOwner", "Mine", R"({"internal": true, "userId": "sys"})",
                R"({"_id": "a", "createdBy": "u2"})", "",
                R"({"_id": "a", "createdBy": "u2", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"InternalFillsMissingOwner", "Mine", R"({"internal": true, "userId": "sys"})", R"({"_id": "a"})", "",
                R"({"_id": "a", "createdBy": "sys", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"NoContextKeepsGivenOwner", "Mine", nullptr, R"({"_id": "a", "createdBy": "u2"})", "",
                R"({"_id": "a", "createdBy": "u2", "createdAt": 100, "updatedAt": 100})"},
        DocCase{"ModelWithoutCreatorRuleSetsNoOwner", "Doc", R"({"internal": true, "userId": "u1"})",
                R"({"_id": "a"})", "", R"({"_id": "a", "createdAt": 100, "updatedAt": 100})"}),
    case_name<DocCase>);

// ---------------------------------------------------------------- plan_insert

struct InsertCase {
  // One plan_insert case: model, context text, data, new_id and expected; require_context and
  // text2query set the registry's requireContext and Text2Query profile before planning.
  std::string name;
  const char* model;
  const char* ctx;
  const char* data;
  const char* new_id;
  const char* expected;  // the plan, or the failure text
  bool fails = false;
  bool require_context = false;
  bool text2query = false;
};
void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class PlanInsert : public testing::TestWithParam<InsertCase> {};

TEST_P(PlanInsert, PlansOrRefuses) {
  const auto& c = GetParam();
  Registry r = write_plan_fixture();
  // Both policy switches are set per case on the fresh registry.
  r.policy().requireContext = c.require_context;
  if (c.text2query) r.policy().profile = schema::registry::Profile::Text2Query;
  const auto ctx = ctx_of(c.ctx);
  LabelFns fns;
  // now is 100 and LabelFns answers the compute in Doc.
  auto plan = write::plan_insert(r, c.model, ctx ? &*ctx : nullptr, J(c.data), 100, c.new_id, &fns);
  ::orvane::test::expect_outcome(plan, c.fails, c.expected);
}

using ::orvane::test::kNoContext;

// Refusal order shown here: requireContext before the Text2Query profile check, then the profile's
// context and trigger refusals, then the write gate, and the gate before the identifier check. A
// trigger step inserts into Doc with "{{newId.Doc}}" as its _id and records where each placeholder
// text sits, the identifier one marked identity.
INSTANTIATE_TEST_SUITE_P(
    Insert, PlanInsert,
    testing::Values(
        // The command carries the document as built; only `returns` holds
        // defaults and computed fields.
        InsertCase{"CommandWithoutDefaultsReturnsWithThem", "Doc", nullptr, R"({"title": "hi"})", "d-1",
                   R"({"command": {"kind": "insertOne", "collection": "Doc", "source": "default", "database": null,
                        "schema": null, "doc": {"_id": "d-1", "title": "hi", "createdAt": 100, "updatedAt": 100}},
                       "returns": {"_id": "d-1", "title": "hi", "n": 7, "secret": "", "label": "HI",
                        "createdAt": 100, "updatedAt": 100}})"},
        InsertCase{"ComputeFailureEndsThePlan", "Doc", nullptr, R"({"title": "boom"})", "d-1", "ValueError: boom", true},
        InsertCase{"TriggerStepsAttached", "Hooked", nullptr, R"({})", "h-1",
                   R"({"command": {"kind": "insertOne", "collection": "Hooked", "source": "default", "database": null,
                        "schema": null, "doc": {"_id": "h-1"}},
                       "returns": {"_id": "h-1"},
                       "triggers": [{"name": "Hooked.insert.audit", "onFields": [], "when": null,
                        "command": {"kind": "insertOne", "collection": "Doc", "source": "default", "database": null,
                         "schema": null, "doc": {"_id": "{{newId.Doc}}", "title": "{{root._id}}"}},
                        "placeholders": [{"identity": true, "path": ["command", "doc", "_id"], "text": "{{newId.Doc}}"},
                                         {"path": ["command", "doc", "title"], "text": "{{root._id}}"}]}]})"},
        InsertCase{"UnregisteredModel", "Nope", nullptr, "{}", "", "Schema 未注册: Nope", true},
        InsertCase{"RequireContextRefusesNone", "Doc", nullptr, "{}", "d-1", kNoContext, true, true},
        InsertCase{"RequireContextBeforeProfile", "Doc", nullptr, "{}", "d-1", kNoContext, true, true, true},
        InsertCase{"Text2QueryRefusesNone", "Doc", nullptr, "{}", "d-1",
                   "ERR_TEXT2QUERY:text2query 档必须携带用户上下文", true, false, true},
        InsertCase{"Text2QueryRefusesTriggers", "Hooked", R"({"role": "user"})", "{}", "h-1",
                   "ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）", true, false, true},
        InsertCase{"RefusedByWriteRule", "Closed", R"({"role": "user"})", "{}", "c-1", "ERR_PERMISSION:无写入权限", true},
        // The gate comes before the identifier check.
        InsertCase{"GateBeforeIdentifier", "Shut", R"({"role": "user"})", "{}", "", "ERR_PERMISSION:无写入权限", true}),
    case_name<InsertCase>);

// ---------------------------------------------------------------- plan_insert_many

struct ManyCase {
  // One insert-many case: the documents as a JSON array text and the identifiers the host
  // supplies.
  std::string name;
  const char* model;
  const char* docs;
  std::vector<std::string> new_ids;
  const char* expected;  // the written docs, the whole plan for no docs, or the failure text
  bool fails = false;
};
void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

class PlanInsertMany : public testing::TestWithParam<ManyCase> {};

TEST_P(PlanInsertMany, ConsumesIdentifiersInOrder) {
  const auto& c = GetParam();
  Registry r = write_plan_fixture();
  LabelFns fns;
  Json docs = J(c.docs);
  // No context is given; identifiers are taken in order, one for each document that needs one.
  auto plan = mutate::many::plan_insert_many(r, c.model, nullptr, docs.get<Json::array_t>(), 100, c.new_ids,
                                             &fns);
  if (c.fails) {
    ASSERT_FALSE(plan.ok()) << plan.value();
    EXPECT_EQ(plan.error(), c.expected);
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error();
  // Empty input is compared as a whole plan; otherwise only the written documents and the number
  // of returns.
  if (docs.empty()) {
    EXPECT_EQ(plan.value(), J(c.expected));
  } else {
    EXPECT_EQ(plan.value()["command"]["docs"], J(c.expected));
    EXPECT_EQ(plan.value()["returns"].size(), docs.size());
  }
}

// In SecondCarriesItsOwn the document with its own _id takes none, so id-a goes to the first and
// id-b to the third; with only id-a the third finds none left. An empty entry reached in the list
// counts as missing. Empty input returns {command: null, returns: []} without looking up the
// model, while one document on Nope fails. Bare fails because documents without an _id are
// present.
INSTANTIATE_TEST_SUITE_P(
    Many, PlanInsertMany,
    testing::Values(
        ManyCase{"NoPrefixRefusesADocWithoutId", "Bare", R"([{"v": 1}, {"_id": "own"}, {}])", {"id-a", "id-b"},
                 "schema \"Bare\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix", true},
        ManyCase{"AutoincrementTakesNoIds", "Seq", R"([{"v": 1}, {"_id": 9, "v": 2}])", {},
                 R"([{"v": 1}, {"_id": 9, "v": 2}])"},
        ManyCase{"SecondCarriesItsOwn", "Mine", R"([{"title": "a"}, {"_id": "own"}, {}])", {"id-a", "id-b"},
                 R"([{"_id": "id-a", "title": "a", "createdAt": 100, "updatedAt": 100},
                     {"_id": "own", "createdAt": 100, "updatedAt": 100},
                     {"_id": "id-b", "createdAt": 100, "updatedAt": 100}])"},
        ManyCase{"TooFewIds", "Mine", R"([{"title": "a"}, {"_id": "own"}, {}])", {"id-a"},
                 "Host 供给的 newId 数量不足", true},
        ManyCase{"EmptyIdEntryReached", "Mine", R"([{}, {}])", {"", "id-b"}, "Host 供给的 newId 数量不足", true},
        ManyCase{"NoDocsOnUnregisteredModel", "Nope", "[]", {}, R"({"command": null, "returns": []})"},
        ManyCase{"UnregisteredModel", "Nope", "[{}]", {}, "Schema 未注册: Nope", true}),
    case_name<ManyCase>);

// requireContext refuses even an empty batch on an unregistered model, so the context check runs
// before the empty shortcut.
TEST(PlanInsertMany, NoContextRefusalComesBeforeTheEmptyShortcut) {
  Registry r = write_plan_fixture();
  r.policy().requireContext = true;
  auto plan = mutate::many::plan_insert_many(r, "Nope", nullptr, {}, 0, {}, nullptr);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), kNoContext);
}

// Returns are built per document: a user's secret is dropped from the data and returned as "", n
// takes its default 7, and label is computed from each title, "a" giving "A" and a missing title
// giving "". Doc has no triggers, so the plan has no triggers key.
TEST(PlanInsertMany, ReturnsCarryDefaultsAndComputesPerDocument) {
  Registry r = write_plan_fixture();
  LabelFns fns;
  const Context ctx = *ctx_of(R"({"role": "user"})");
  auto plan = mutate::many::plan_insert_many(r, "Doc", &ctx, {J(R"({"title": "a", "secret": "x"})"), J("{}")}, 1,
                                             {"d-1", "d-2"}, &fns);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan.value()["returns"],
            J(R"([{"_id": "d-1", "title": "a", "n": 7, "secret": "", "label": "A", "createdAt": 1, "updatedAt": 1},
                  {"_id": "d-2", "title": "", "n": 7, "secret": "", "label": "", "createdAt": 1, "updatedAt": 1}])"));
  EXPECT_FALSE(plan.value().contains("triggers"));
}

// ---------------------------------------------------------------- shared decisions

TEST(InsertDecisions, NeedsNewId) {
  // needs_new_id is true for an idPrefix model whose data lacks a truthy _id, 0 and non-object
  // data included; it is false for a truthy _id, a model without idPrefix (Bare) and an
  // autoincrement one (Seq).
  Registry r = write_plan_fixture();
  const auto& doc = *r.get("Doc").value();
  EXPECT_TRUE(write::needs_new_id(doc, J("{}")));
  EXPECT_TRUE(write::needs_new_id(doc, J(R"({"_id": 0})")));
  EXPECT_TRUE(write::needs_new_id(doc, J("[1]")));
  EXPECT_FALSE(write::needs_new_id(doc, J(R"({"_id": "x"})")));
  EXPECT_FALSE(write::needs_new_id(*r.get("Bare").value(), J("{}")));
  EXPECT_FALSE(write::needs_new_id(*r.get("Seq").value(), J("{}")));
}

TEST(InsertDecisions, HasTrimStr) {
  // has_trim_str: null, false and zero are falsy; any other number is truthy; a string counts only
  // if something is left after trimming whitespace, the ideographic space U+3000 included; arrays
  // and objects count even when empty.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"true", true}, {"false", false}, {"0", false}, {"0.0", false}, {"-2", true},
      {R"("")", false}, {R"("  \t\n")", false}, {R"("\u3000")", false}, {R"(" a ")", true}, {"[]", true}, {"{}", true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(write::has_trim_str(J(value)), expected) << value;
}

TEST(InsertDecisions, HasCreatorPermission) {
  // A creator in any position of the write rule counts, and a model registered without idPrefix is
  // accepted here.
  Registry r = write_plan_fixture();
  EXPECT_TRUE(write::has_creator_permission(*r.get("Mine").value()));
  EXPECT_FALSE(write::has_creator_permission(*r.get("Closed").value()));
  ASSERT_TRUE(r.register_(J(R"({"name": "W", "write": ["admin", "creator"]})")).ok());
  EXPECT_TRUE(write::has_creator_permission(*r.get("W").value()));
}

TEST(BlankCondition, SelectsEverything) {
  // Blank means selecting every row: null, {}, [], and objects whose every value is an empty
  // array; [{}], an object with any other value, including {}, and scalars such as 0, false and ""
  // are not blank.
  const std::pair<const char*, bool> cases[] = {
      {"null", true},      {"{}", true},       {R"({"a": []})", true},  {R"({"a": [], "b": []})", true},
      {"[]", true},        {"[{}]", false},    {R"({"a": [], "b": 1})", false}, {R"({"a": [1]})", false},
      {R"({"a": {}})", false}, {"0", false},   {"false", false},        {R"("")", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(mutate::is_blank_condition(J(value)), expected) << value;
}

}  // namespace
}  // namespace orvane::command
