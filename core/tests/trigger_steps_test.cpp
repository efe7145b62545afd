// Trigger expansion: step names and bodies, the write gate and data check of
// command steps, the owner and row conditions of their filters, blank
// conditions, the stored fields update triggers read, and schedule listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "json_text.hpp"
#include "outcome.hpp"
#include "command/triggers.hpp"
#include "json_print.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::triggers {
namespace {

using ::orvane::test::case_name;
using permission::Context;
using schema::registry::Registry;

using ::orvane::test::J;

// Audit is the target of most command triggers below. Its declared fields ref and n are the only
// plain data keys a trigger may write to it, so writing total is refused while operator keys such
// as $inc pass the data check.
constexpr const char* kAudit =
    R"({"name": "Audit", "idPrefix": "a", "read": ["creator"], "fields": {"ref": "string", "n": "int"}})";
// Locked has an empty write list. A command trigger aimed at it under a role-bearing context is
// refused at the write gate, as in TargetWriteRuleRefuses and the merge test below.
constexpr const char* kLocked = R"({"name": "Locked", "idPrefix": "l", "write": []})";

// A model "Order" whose triggers for `event` are `triggers`, beside Audit and
// Locked as targets.
Registry with_order(const char* event, const char* triggers) {
  // Each call builds a fresh registry, so cases never share registered models, a policy or a
  // profile change.
  Registry r;
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros return from the enclosing
  // function and need a void return type. A failed registration is reported and the registry is
  // still returned.
  for (const char* def : {kAudit, kLocked}) EXPECT_TRUE(r.register_(J(def)).ok());
  Json order = J(R"({"name": "Order", "idPrefix": "o", "fields": {"status": "string", "total": "int"}})");
  // Only the chosen event key is set, so Order's other events have no triggers. The triggers text
  // is parsed as JSON and passed on as it stands.
  order["triggers"][event] = J(triggers);
  auto st = r.register_(order);
  // The error text is streamed so that a model failing to register shows its reason, instead of
  // only a later and less clear expansion mismatch.
  EXPECT_TRUE(st.ok()) << st.error();
  return r;
}

// One expansion case holds Order's triggers for one event, the caller's context and RBAC policy as
// JSON text, and either the expected step array or the exact failure text.
struct ExpandCase {
  std::string name;
  const char* event;
  const char* triggers;
  const char* ctx;       // nullptr: no context
  const char* rbac;      // nullptr: no policy
  const char* expected;  // the steps, or the failure text
  // When set, expected is compared with the error text instead of the step array.
  bool fails = false;
  // When set, the registry profile is switched to Text2Query after registration and before
  // expansion.
  bool text2query = false;
};
// gtest calls this to print a parameter, so failures show the case name instead of the struct's
// raw bytes.
void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

class ExpandTriggers : public testing::TestWithParam<ExpandCase> {};

// The registry is built inside the test, so a policy or profile set here is seen by this case
// only.
TEST_P(ExpandTriggers, BuildsStepsOrRefuses) {
  const auto& c = GetParam();
  Registry r = with_order(c.event, c.triggers);
  // No policy means no RBAC rule applies; kOwnerOnlyUpdate is the only policy the cases install.
  if (c.rbac != nullptr) {
    Json policy = J(c.rbac);
    ASSERT_TRUE(r.set_rbac(&policy).ok());
  }
  // The profile changes after Order is registered, so registration accepts the triggers and only
  // expansion decides. A present trigger is refused, while an empty list still yields [].
  if (c.text2query) r.policy().profile = schema::registry::Profile::Text2Query;
  std::optional<Context> ctx;
  // The context comes from its JSON form; for example {"userId": "u1", "role": "user"} gives the
  // user whose id becomes the createdBy value of owner conditions.
  if (c.ctx != nullptr) ctx = permission::context_from_value(J(c.ctx));
  // A missing context is passed as a null pointer. Under it, as under a context marked internal,
  // the filter is the trigger's condition as written.
  auto steps = expand_triggers(r, ctx ? &*ctx : nullptr, "Order", c.event);
  ::orvane::test::expect_outcome(steps, c.fails, c.expected);
}

// Command documents on Audit, by kind and payload.
#define AUDIT R"("collection": "Audit", "source": "default", "database": null, "schema": null)"

// Clerks may update and remove Audit rows they own but have no insert action, so an insert trigger
// run as a clerk is refused by RBAC. A remove gains a second createdBy condition, each condition
// adding one nested $and.
constexpr const char* kOwnerOnlyUpdate =
    R"({"roles": {"clerk": 1}, "grants": [{"role": "clerk", "model": "Audit", "actions": ["update", "remove"],
        "ownerOnly": true}]})";

// Step shapes, traced. The first unnamed insert trigger becomes Order.insert[0] and a named one
// Order.insert.notify, and absent args become null. An update's plain data is wrapped in $set. A
// filter gaining an owner condition becomes {"$and": [owner, condition]}, so the {{root._id}}
// placeholder moves to path filter.$and[1].ref. An insert without _id gets {{newId.Audit}},
// flagged as identity.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExpandTriggers,
    testing::Values(
        ExpandCase{"NamesByNameOrPosition", "insert",
                   R"([{"fnRef": "a"}, {"name": "notify", "fnRef": "b", "args": [1]}, {"fnRef": "c", "onFields": ["status"],
                       "when": {"status": "paid"}}])",
                   nullptr, nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null, "callback": {"fnRef": "a", "args": null}},
                       {"name": "Order.insert.notify", "onFields": [], "when": null, "callback": {"fnRef": "b", "args": [1]}},
                       {"name": "Order.insert[2]", "onFields": ["status"], "when": {"status": "paid"},
                        "callback": {"fnRef": "c", "args": null}}])"},
        ExpandCase{"NoTriggersForTheEventEvenUnderText2Query", "update", "[]", R"({"role": "user"})", nullptr, "[]",
                   false, true},
        ExpandCase{"Text2QueryRefusesPresentTriggers", "insert", R"([{"fnRef": "a"}])", R"({"role": "user"})", nullptr,
                   "ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）", true, true},
        ExpandCase{"CallbacksAreNotGated", "insert", R"([{"fnRef": "a"}])", R"({"role": "viewer"})", nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null, "callback": {"fnRef": "a", "args": null}}])"},
        // No identifier, owner or timestamps are added to a trigger's insert.
        ExpandCase{"InsertCommandCarriesDataUnchanged", "insert",
                   R"([{"op": "insert", "into": "Audit", "data": {"_id": "{{root._id}}", "ref": "x"}}])", nullptr, nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null,
                        "command": {"kind": "insertOne", )" AUDIT R"(, "doc": {"_id": "{{root._id}}", "ref": "x"}},
                        "placeholders": [{"identity": true, "path": ["command", "doc", "_id"], "text": "{{root._id}}"}]}])"},
        ExpandCase{"UpdateFilterGetsOwnerCondition", "insert",
                   R"([{"op": "update", "into": "Audit", "condition": {"ref": "{{root._id}}"}, "data": {"$inc": {"n": 1}}}])",
                   R"({"userId": "u1", "role": "user"})", nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null,
                        "command": {"kind": "updateMany", )" AUDIT R"(,
                         "filter": {"$and": [{"createdBy": "u1"}, {"ref": "{{root._id}}"}]}, "update": {"$inc": {"n": 1}}},
                        "placeholders": [{"path": ["command", "filter", "$and", 1, "ref"], "text": "{{root._id}}"}]}])"},
        ExpandCase{"RemoveFilterGetsRowCondition", "insert",
                   R"([{"op": "remove", "into": "Audit", "condition": {"ref": "{{root._id}}"}}])",
                   R"({"userId": "u1", "role": "clerk"})", kOwnerOnlyUpdate,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null,
                        "command": {"kind": "deleteMany", )" AUDIT R"(,
                         "filter": {"$and": [{"createdBy": "u1"},
                                             {"$and": [{"createdBy": "u1"}, {"ref": "{{root._id}}"}]}]}},
                        "placeholders": [{"path": ["command", "filter", "$and", 1, "$and", 1, "ref"],
                                          "text": "{{root._id}}"}]}])"},
        ExpandCase{"InternalContextFilterIsTheCondition", "remove",
                   R"([{"op": "update", "into": "Audit", "condition": {"ref": 1}, "data": {"n": 2}}])",
                   R"({"internal": true})", nullptr,
                   R"([{"name": "Order.remove[0]", "onFields": [], "when": null,
                        "command": {"kind": "updateMany", )" AUDIT R"(, "filter": {"ref": 1}, "update": {"$set": {"n": 2}}}}])"},
        ExpandCase{"TargetWriteRuleRefuses", "insert", R"([{"op": "insert", "into": "Locked", "data": {}}])",
                   R"({"role": "user"})", nullptr, "ERR_PERMISSION:无写入权限", true},
        ExpandCase{"TargetRbacRefusesTheOpsAction", "insert", R"([{"op": "insert", "into": "Audit", "data": {}}])",
                   R"({"userId": "u1", "role": "clerk"})", kOwnerOnlyUpdate,
                   "ERR_PERMISSION:RBAC:角色对 [Audit] 无 [insert] 权限", true},
        ExpandCase{"UnregisteredTarget", "insert", R"([{"op": "insert", "into": "Ghost", "data": {}}])", nullptr, nullptr,
                   "Schema 未注册: Ghost", true},
        ExpandCase{"OperatorKeysPassTheDataCheck", "insert",
                   R"([{"op": "update", "into": "Audit", "condition": {"ref": 1}, "data": {"$inc": {"zzz": 1}}}])",
                   nullptr, nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null,
                        "command": {"kind": "updateMany", )" AUDIT R"(, "filter": {"ref": 1},
                         "update": {"$inc": {"zzz": 1}}}}])"},
        ExpandCase{"UndeclaredDataKey", "insert",
                   R"([{"fnRef": "a"}, {"name": "t", "op": "insert", "into": "Audit", "data": {"ref": 1, "total": 1}}])",
                   nullptr, nullptr, "触发器 \"Order.insert.t\" 的 data 字段 \"total\" 未在目标 schema \"Audit\" 中声明",
                   true}),
    case_name<ExpandCase>);

// A trigger that updates or removes with a blank condition would act on the
// whole target collection, whoever calls. A condition that holds on every row
// is refused at registration; one of empty lists here.
INSTANTIATE_TEST_SUITE_P(
    BlankCondition, ExpandTriggers,
    testing::Values(
        ExpandCase{"EmptyArraysRemoveCondition", "update",
                   R"([{"op": "remove", "into": "Audit", "condition": {"ref": [], "n": []}}])", nullptr, nullptr,
                   "触发器 \"Order.update[0]\" 的 condition 为空：拒绝无条件的 remove（请在 condition 中给出至少一个条件）",
                   true},
        ExpandCase{"OwnerConditionDoesNotExcuseIt", "insert",
                   R"([{"op": "remove", "into": "Audit", "condition": {"ref": []}}])", R"({"userId": "u1", "role": "user"})",
                   nullptr,
                   "触发器 \"Order.insert[0]\" 的 condition 为空：拒绝无条件的 remove（请在 condition 中给出至少一个条件）",
                   true},
        ExpandCase{"InsertIgnoresItsCondition", "insert",
                   R"([{"op": "insert", "into": "Audit", "condition": {}, "data": {"ref": 1}}])", nullptr, nullptr,
                   R"([{"name": "Order.insert[0]", "onFields": [], "when": null,
                        "command": {"kind": "insertOne", )" AUDIT R"(, "doc": {"_id": "{{newId.Audit}}", "ref": 1}},
                        "placeholders": [{"identity": true, "path": ["command", "doc", "_id"], "text": "{{newId.Audit}}"}]}])"}),
    case_name<ExpandCase>);

// build_trigger_step takes the trigger index from its caller, here 3, which shows in the name
// Order.insert[3].
TEST(BuildTriggerStep, UnsupportedOpRefusedAfterTheGate) {
  Registry r = with_order("insert", "[]");
  schema::TriggerDef def;
  // The body is built directly, so an op that registration would refuse reaches the step builder;
  // with no context it is refused as unsupported.
  def.body = schema::CommandBody{"Audit", "merge", J(R"({"ref": 1})"), J("{}")};
  auto step = build_trigger_step(r, nullptr, "Order", "insert", 3, def);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), "触发器 \"Order.insert[3]\" 的 op \"merge\" 不支持");
  // The same op, now aimed at Locked under a user context, returns the write refusal instead of
  // the op refusal. This shows the write gate runs before the op is judged.
  def.body = schema::CommandBody{"Locked", "merge", J(R"({"ref": 1})"), J("{}")};
  const Context user = *permission::context_from_value(J(R"({"role": "user"})"));
  step = build_trigger_step(r, &user, "Order", "insert", 3, def);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), "ERR_PERMISSION:无写入权限");
}

// ---------------------------------------------------------------- before fields

struct BeforeCase {
  // One case of stored-field collection: Order's update triggers, and the field names expected in
  // the order they are first met.
  std::string name;
  const char* triggers;  // update triggers of Order
  std::vector<std::string> expected;
};
void PrintTo(const BeforeCase& c, std::ostream* os) { *os << c.name; }

class BeforeProbeFields : public testing::TestWithParam<BeforeCase> {};

// The list holds each onFields entry and the first path segment of each {{before....}} reference
// in a trigger's values.
TEST_P(BeforeProbeFields, NamesStoredFieldsInFirstOccurrenceOrder) {
  const auto& c = GetParam();
  Registry r = with_order("update", c.triggers);
  // with_order always sets the update key, so at() finds it, and value() relies on Order having
  // registered.
  const auto& triggers = r.get("Order").value()->triggers.at("update");
  EXPECT_EQ(before_probe_fields(triggers), c.expected);
}

// Rules the cases pin. Within a trigger, onFields come first, then when, then data, then
// condition. Objects are walked in key order, so args a (total, b) precedes b (tags). Blanks after
// "before." are skipped and only the first segment is kept, so {{before. city.name }} gives city.
// A blank before "before", an empty name, an unclosed reference, root references and non-strings
// give nothing. A name already listed is never added again.
INSTANTIATE_TEST_SUITE_P(
    Before, BeforeProbeFields,
    testing::Values(
        BeforeCase{"OnFieldsThenDataReferences",
                   R"([{"op": "update", "into": "Audit", "onFields": ["status"], "condition": {"ref": 1},
                        "data": {"$set": {"old": "{{before.status}}", "c": "{{before. city.name }}"}}}])",
                   {"status", "city"}},
        BeforeCase{"WhenThenDataThenCondition",
                   R"([{"op": "update", "into": "Audit", "when": {"x": "{{before.w}}"}, "data": {"d": "{{before.d}}"},
                        "condition": {"ref": "{{before.c}}"}}])",
                   {"w", "d", "c"}},
        BeforeCase{"CallbackArgsInKeyOrder",
                   R"([{"fnRef": "f", "args": {"b": ["{{before.tags[0]}}"], "a": "x {{before.total}} y {{before.b}}"}}])",
                   {"total", "b", "tags"}},
        BeforeCase{"DuplicatesAcrossTriggersOnce",
                   R"([{"fnRef": "f", "onFields": ["total"]}, {"fnRef": "g", "args": "{{before.total}}{{before.status}}"}])",
                   {"total", "status"}},
        BeforeCase{"NoReferences",
                   R"([{"fnRef": "f", "args": ["{{ before.a}}", "{{before.}}", "{{before.a", "{{root.b}}", 5, null]}])",
                   {}}),
    case_name<BeforeCase>);

// collect_before_refs appends to the given vector. "kept" is already there and is not added twice,
// and the unclosed {{before.b ends that string's scan after a.
TEST(CollectBeforeRefs, UnclosedReferenceEndsTheScanOfThatString) {
  std::vector<std::string> names{"kept"};
  collect_before_refs(J(R"(["{{before.a}} {{before.b", "{{before.c}}", "{{before.kept}}"])"), names);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "a", "c"}));
}

// The reference sits under 100,000 nested arrays, and the walk must reach it without one stack
// frame per level.
TEST(CollectBeforeRefs, DeepValueDoesNotExhaustTheStack) {
  Json deep = "{{before.bottom}}";
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  std::vector<std::string> names;
  collect_before_refs(deep, names);
  EXPECT_EQ(names, std::vector<std::string>{"bottom"});
}

// ---------------------------------------------------------------- schedules

TEST(ExpandScheduleTriggers, ListsModelsInRegistrationOrder) {
  // Audit is registered first but has no schedule triggers, so it contributes no items.
  Registry r;
  ASSERT_TRUE(r.register_(J(kAudit)).ok());
  ASSERT_TRUE(r.register_(J(R"({"name": "Zeta", "idPrefix": "z", "triggers": {"schedule": [
      {"cron": "0 * * * *", "fnRef": "tick", "args": {"at": "{{now}}"}},
      {"name": "purge", "cron": "0 3 * * *", "op": "remove", "into": "Audit", "condition": {"n": 0}}]}})")).ok());
  ASSERT_TRUE(r.register_(J(R"({"name": "Alpha", "idPrefix": "al", "triggers": {"schedule": [
      {"name": "nightly", "cron": "0 0 * * *", "fnRef": "n"}]}})")).ok());
  // With no context, the remove step's filter is the condition as written and carries no
  // placeholders. The callback's {{now}} argument is listed as a placeholder at callback.args.at.
  auto items = expand_schedule_triggers(r, nullptr);
  ASSERT_TRUE(items.ok()) << items.error();
  // Zeta precedes Alpha because models are listed in registration order, not by name. Each model's
  // schedule triggers keep their own order and are named Zeta.schedule[0] or Zeta.schedule.purge,
  // as for events.
  EXPECT_EQ(items.value(), J(R"([
      {"schema": "Zeta", "name": "Zeta.schedule[0]", "cron": "0 * * * *",
       "step": {"name": "Zeta.schedule[0]", "onFields": [], "when": null, "callback": {"fnRef": "tick", "args": {"at": "{{now}}"}},
                "placeholders": [{"path": ["callback", "args", "at"], "text": "{{now}}"}]}},
      {"schema": "Zeta", "name": "Zeta.schedule.purge", "cron": "0 3 * * *",
       "step": {"name": "Zeta.schedule.purge", "onFields": [], "when": null,
                "command": {"kind": "deleteMany", )" AUDIT R"(, "filter": {"n": 0}}}},
      {"schema": "Alpha", "name": "Alpha.schedule.nightly", "cron": "0 0 * * *",
       "step": {"name": "Alpha.schedule.nightly", "onFields": [], "when": null, "callback": {"fnRef": "n", "args": null}}}])"));

  // The first failing step ends the listing; no partial list comes back.
  const Context user = *permission::context_from_value(J(R"({"userId": "u1", "role": "user"})"));
  // Registration accepts a condition made of empty lists; expansion later treats it as blank.
  ASSERT_TRUE(r.register_(J(R"({"name": "Last", "idPrefix": "la", "triggers": {"schedule": [
      {"cron": "0 0 * * *", "op": "remove", "into": "Audit", "condition": {"ref": []}}]}})")).ok());
  // Zeta's and Alpha's steps would expand, yet only the error comes back.
  items = expand_schedule_triggers(r, &user);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(),
            "触发器 \"Last.schedule[0]\" 的 condition 为空：拒绝无条件的 remove（请在 condition 中给出至少一个条件）");

  // With schedule triggers present, the Text2Query profile refuses the whole listing.
  r.policy().profile = schema::registry::Profile::Text2Query;
  items = expand_schedule_triggers(r, &user);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(), "ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）");
}

// Only Audit is registered, and it has no schedule triggers, so the listing is empty and the
// profile has nothing to refuse.
TEST(ExpandScheduleTriggers, NoneRegisteredIsEmptyEvenUnderText2Query) {
  Registry r;
  ASSERT_TRUE(r.register_(J(kAudit)).ok());
  r.policy().profile = schema::registry::Profile::Text2Query;
  auto items = expand_schedule_triggers(r, nullptr);
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(items.value(), Json::array());
}

#undef AUDIT

}  // namespace
}  // namespace orvane::command::triggers
