// Trigger declarations of a definition, the placeholder refusal of schedule
// triggers, and five-field cron validation.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/triggers.hpp"
#include "schema_model_json.hpp"
#include "case_name.hpp"

namespace orvane::schema::triggers {
namespace {

using ::orvane::test::case_name;

// The refusal of a condition that holds on every row, for a trigger of
// `event` (index 0) whose op is `op`.
#define EVERY_ROW_AT(event, condition, op)                                                    \
  "Order.triggers." event "[0] 的 condition " condition " 匹配目标集合的每一行：拒绝无条件的 " op \
  "（请在 condition 中给出只匹配部分行的字段条件）"
// Most every-row cases are remove triggers, so this shorthand fixes the event to remove; the op
// still comes from the case.
#define EVERY_ROW(condition, op) EVERY_ROW_AT("remove", condition, op)

// ---- trigger parsing ----------------------------------------------------------

struct TriggersCase {
  // One parse case: the definition object, and either the described trigger map or the exact
  // error.
  std::string name;
  const char* definition;   // the whole definition object
  const char* expected;     // described trigger map, when it succeeds
  // An empty string means the parse must succeed; the test tells the two outcomes apart by this
  // string's first character.
  const char* error = "";   // exact message, when it fails
  // These are the names declared on the model for the onFields check; OnFieldsWithoutModelFields
  // passes {} to declare none.
  std::vector<std::string> fields = {"status", "createdAt", "updatedAt"};
};

// gtest calls this to print a parameter, so listings show the case name.
void PrintTo(const TriggersCase& c, std::ostream* os) { *os << c.name; }

class TriggersParse : public ::testing::TestWithParam<TriggersCase> {};

// The cases fix these rules. A name that is not text becomes empty. when must be an object but may
// be empty, and cascade of any value is refused. cron is allowed only on schedule, where it is
// required and validated. Schedule values may use {{now}} but not root or before references,
// checked before the body and never in keys. A remove takes null or absent data, an update needs a
// condition object, and data must not mix operator and field keys.
TEST_P(TriggersParse, ReadsAndChecksDeclarations) {
  const auto& c = GetParam();
  FieldMap fields;
  // Each name becomes a declared field of type string; the cases rely only on which names are
  // declared.
  for (const auto& f : c.fields) fields[f].type = "string";
  auto r = parse_triggers(Json::parse(c.definition), "Order", fields);
  if (*c.error != '\0') {
    // gtest evaluates the streamed message only when the assertion fails, that is when r holds a
    // value, so reading r.value() there is valid.
    ASSERT_FALSE(r.ok()) << model_json::describe_triggers(r.value()).dump();
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  // The described map must match exactly, including the empty name, empty onFields and null args
  // the parser fills in.
  ASSERT_TRUE(r.ok()) << r.error();
  // Update and remove conditions are judged, and any spelling matching every row is refused: an
  // empty object, $and of empties, $or with an empty branch, $nor of an empty $or, $expr of
  // constants, $$ROOT, a field equal to itself, and $alwaysTrue. $where is refused as well. A
  // condition that names a field, reads the row or never matches is kept, and an insert's
  // condition is kept as given.
  EXPECT_EQ(model_json::describe_triggers(*r), Json::parse(c.expected));
}

// A triggers value that is not an object yields no triggers. Event keys are checked in key order,
// so afterSave is named before onCreate, and insert's error comes before update's. An event with
// an empty list is kept. A trigger must be either a command (into, op, data) or a callback
// (fnRef), and a key present with null counts as given. onFields drops non-strings and keeps
// duplicates. It lets $-prefixed names pass undeclared and checks the rest, dotted paths included,
// against the model's fields before when is read.
INSTANTIATE_TEST_SUITE_P(
    Schema, TriggersParse,
    ::testing::Values(
        // ---- the "triggers" value and its events
        TriggersCase{"NoTriggers", "{}", "{}"},
        TriggersCase{"TriggersArray", R"({"triggers": [{"fnRef": "f"}]})", "{}"},
        TriggersCase{"TriggersText", R"({"triggers": "insert"})", "{}"},
        TriggersCase{"EmptyEventKept", R"({"triggers": {"insert": [], "remove": []}})",
                     R"({"insert": [], "remove": []})"},
        TriggersCase{"BadEventFirstInOrder", R"({"triggers": {"onCreate": [], "afterSave": []}})", "",
                     R"(schema "Order" 的 triggers 事件键 "afterSave" 非法（仅 insert/update/remove/schedule）)"},
        TriggersCase{"EventNotArray", R"({"triggers": {"update": {}}})", "",
                     R"(schema "Order" 的 triggers.update 必须是数组)"},
        TriggersCase{"ElementNotObject", R"({"triggers": {"insert": [{"fnRef": "f"}, "x"]}})", "",
                     R"(schema "Order" 的 triggers.insert[1] 必须是对象)"},
        TriggersCase{"EventsCheckedInKeyOrder",
                     R"({"triggers": {"update": [{}], "insert": [{"op": "insert"}]}})", "",
                     "Order.triggers.insert[0] 缺少 into"},

        // ---- kind
        TriggersCase{"EmptyTrigger", R"({"triggers": {"insert": [{}]}})", "",
                     "Order.triggers.insert[0] 必须二选一：命令式（into+op+data）或回调式（fnRef），不可同给或同缺"},
        TriggersCase{"IntoAndFnRef", R"({"triggers": {"insert": [{"fnRef": "f", "into": "Log"}]}})", "",
                     "Order.triggers.insert[0] 必须二选一：命令式（into+op+data）或回调式（fnRef），不可同给或同缺"},
        TriggersCase{"NullDataAndFnRef", R"({"triggers": {"remove": [{"fnRef": "f", "data": null}]}})", "",
                     "Order.triggers.remove[0] 必须二选一：命令式（into+op+data）或回调式（fnRef），不可同给或同缺"},
        TriggersCase{"OnlyOpIsCommand", R"({"triggers": {"insert": [{"op": "insert"}]}})", "",
                     "Order.triggers.insert[0] 缺少 into"},

        // ---- onFields, when, cascade
        TriggersCase{"OnFieldsKeepsStrings",
                     R"({"triggers": {"update": [{"fnRef": "f", "onFields": ["status", 3, "$any", "createdAt", "status"]}]}})",
                     R"({"update": [{"name": "", "onFields": ["status", "$any", "createdAt", "status"],
                                     "body": {"fnRef": "f", "args": null}}]})"},
        TriggersCase{"OnFieldsNotArray", R"({"triggers": {"update": [{"fnRef": "f", "onFields": "nope"}]}})",
                     R"({"update": [{"name": "", "onFields": [], "body": {"fnRef": "f", "args": null}}]})"},
        TriggersCase{"OnFieldsDottedPath",
                     R"({"triggers": {"update": [{"fnRef": "f", "onFields": ["status.code"]}]}})", "",
                     R"(Order.triggers.update[0] 的 onFields 字段 "status.code" 未在 schema 中声明)"},
        TriggersCase{"OnFieldsWithoutModelFields",
                     R"({"triggers": {"update": [{"fnRef": "f", "onFields": ["$set", "status"]}]}})", "",
                     R"(Order.triggers.update[0] 的 onFields 字段 "status" 未在 schema 中声明)", {}},
        TriggersCase{"OnFieldsBeforeWhen",
                     R"({"triggers": {"update": [{"fnRef": "f", "onFields": ["nope"], "when": 1}]}})", "",
                     R"(Order.triggers.update[0] 的 onFields 字段 "nope" 未在 schema 中声明)"},
        TriggersCase{"WhenNull", R"({"triggers": {"insert": [{"fnRef": "f", "when": null}]}})", "",
                     "Order.triggers.insert[0] 的 when 必须是对象"},
        TriggersCase{"WhenKept",
                     R"({"triggers": {"insert": [{"fnRef": "f", "when": {}, "name": 7, "args": [1]}]}})",
                     R"({"insert": [{"name": "", "onFields": [], "when": {},
                                     "body": {"fnRef": "f", "args": [1]}}]})"},
        TriggersCase{"CascadeAnyValue", R"({"triggers": {"insert": [{"fnRef": "f", "cascade": false}]}})", "",
                     "Order.triggers.insert[0] 不支持 cascade（首批触发链只展开一层）"},

        // ---- cron and schedule
        TriggersCase{"CronOnInsert", R"({"triggers": {"insert": [{"fnRef": "f", "cron": "* * * * *"}]}})", "",
                     "Order.triggers.insert[0] 的 cron 仅 schedule 事件可配"},
        TriggersCase{"CronNotText", R"({"triggers": {"insert": [{"fnRef": "f", "cron": 5}]}})", "",
                     "Order.triggers.insert[0] 的 cron 必须是字符串"},
        TriggersCase{"ScheduleWithoutCron", R"({"triggers": {"schedule": [{"fnRef": "f"}]}})", "",
                     "Order.triggers.schedule[0] 的 schedule 触发器缺少 cron"},
        TriggersCase{"ScheduleBadCron",
                     R"({"triggers": {"schedule": [{"fnRef": "f", "cron": "0 25 * * *"}]}})", "",
                     R"(Order.triggers.schedule[0] 的 cron "0 25 * * *" 非法：段 "25" 的 25 超出范围 0-23)"},
        TriggersCase{"ScheduleNowAllowed",
                     R"({"triggers": {"schedule": [{"name": "daily", "cron": " 0 3 * * * ",
                         "into": "Report", "op": "insert", "data": {"at": "{{now}}"}}]}})",
                     R"({"schedule": [{"name": "daily", "onFields": [], "cron": " 0 3 * * * ",
                         "body": {"into": "Report", "op": "insert", "data": {"at": "{{now}}"}}}]})"},
        TriggersCase{"ScheduleRootInData",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "into": "Log", "op": "insert",
                         "data": {"owner": "{{root.createdBy}}"}}]}})", "",
                     "Order.triggers.schedule[0] 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）"},
        TriggersCase{"ScheduleBeforeNestedInCondition",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "into": "Log", "op": "remove",
                         "condition": {"$or": [{"s": "x"}, {"s": ["a", "was {{before.status}}"]}]}}]}})", "",
                     "Order.triggers.schedule[0] 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）"},
        TriggersCase{"ScheduleRootInArgs",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "fnRef": "f", "args": ["{{root._id}}"]}]}})", "",
                     "Order.triggers.schedule[0] 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）"},
        // The placeholder check runs before the body is read.
        TriggersCase{"SchedulePlaceholderBeforeBody",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "op": "insert", "when": {"a": "{{root.a}}"}}]}})", "",
                     "Order.triggers.schedule[0] 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）"},
        TriggersCase{"ScheduleKeysNotExamined",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "fnRef": "f",
                         "args": {"{{root.x}}": 1, "y": "{{root}}"}}]}})",
                     R"({"schedule": [{"name": "", "onFields": [], "cron": "* * * * *",
                         "body": {"fnRef": "f", "args": {"{{root.x}}": 1, "y": "{{root}}"}}}]})"},
        TriggersCase{"UpdateMayUseBefore",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "condition": {"k": 1},
                         "data": {"was": "{{before.status}}"}}]}})",
                     R"({"update": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "update",
                         "condition": {"k": 1}, "data": {"was": "{{before.status}}"}}}]})"},

        // ---- command body
        TriggersCase{"IntoEmpty", R"({"triggers": {"insert": [{"into": "", "op": "insert", "data": {}}]}})", "",
                     "Order.triggers.insert[0] 缺少 into"},
        TriggersCase{"OpNotText", R"({"triggers": {"insert": [{"into": "Log", "op": 1, "data": {}}]}})", "",
                     "Order.triggers.insert[0] 缺少 op"},
        TriggersCase{"OpCaseMatters", R"({"triggers": {"insert": [{"into": "Log", "op": "Insert", "data": {}}]}})", "",
                     R"(Order.triggers.insert[0] 的 op "Insert" 不在白名单（insert/update/remove）)"},
        TriggersCase{"OpEmpty", R"({"triggers": {"insert": [{"into": "Log", "op": "", "data": {}}]}})", "",
                     R"(Order.triggers.insert[0] 的 op "" 不在白名单（insert/update/remove）)"},
        TriggersCase{"RemoveNullData",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "data": null, "condition": {"b": 2}},
                                                 {"into": "Log", "op": "remove", "condition": {"a": 1}}]}})",
                     R"({"remove": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "remove",
                                     "condition": {"b": 2}, "data": null}},
                                    {"name": "", "onFields": [], "body": {"into": "Log", "op": "remove",
                                     "condition": {"a": 1}, "data": null}}]})"},
        TriggersCase{"RemoveWithData",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "data": {}, "condition": {}}]}})", "",
                     "Order.triggers.remove[0] 的 op=remove 不接受 data"},
        TriggersCase{"InsertWithoutData", R"({"triggers": {"insert": [{"into": "Log", "op": "insert"}]}})", "",
                     "Order.triggers.insert[0] 的命令式触发缺 data（须为对象）"},
        TriggersCase{"UpdateArrayData",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "data": [], "condition": {}}]}})", "",
                     "Order.triggers.update[0] 的命令式触发缺 data（须为对象）"},
        // No executor runs an update document of operators and field values.
        TriggersCase{"UpdateMixesOperatorsAndFields",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "condition": {"a": 1},
                                                  "data": {"_id": "{{root._id}}", "$inc": {"n": 1}}}]}})",
                     "", "Order.triggers.update[0] 的 data 混用了操作符键与字段键 \"_id\"：请把字段放进 $set（没有执行端接受这样的更新文档）"},
        TriggersCase{"UpdateWithoutCondition",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "data": {}}]}})", "",
                     "Order.triggers.update[0] 的 op=update 必须提供 condition（对象）"},
        TriggersCase{"RemoveNullCondition",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": null}]}})", "",
                     "Order.triggers.remove[0] 的 op=remove 必须提供 condition（对象）"},
        // A condition that holds on every row, in any spelling, would change
        // the whole target collection whenever the trigger fires.
        TriggersCase{"EveryRowEmpty", R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {}}]}})",
                     "", EVERY_ROW("{}", "remove")},
        TriggersCase{"EveryRowAndOfEmpty",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "data": {"a": 1},
                                                  "condition": {"$and": [{}]}}]}})",
                     "", EVERY_ROW_AT("update", R"({"$and":[{}]})", "update")},
        TriggersCase{"EveryRowOrWithAnEmptyBranch",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$or": [{"a": 1}, {}]}}]}})",
                     "", EVERY_ROW(R"({"$or":[{"a":1},{}]})", "remove")},
        TriggersCase{"EveryRowNestedEmptyAnd",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$and": [{"$and": []}]}}]}})",
                     "", EVERY_ROW(R"({"$and":[{"$and":[]}]})", "remove")},
        TriggersCase{"EveryRowNorOfNothing",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$nor": [{"$or": []}]}}]}})",
                     "", EVERY_ROW(R"({"$nor":[{"$or":[]}]})", "remove")},
        TriggersCase{"EveryRowExprTrue",
                     R"({"triggers": {"schedule": [{"cron": "* * * * *", "into": "Log", "op": "update",
                                                    "data": {"a": 1}, "condition": {"$expr": true}}]}})",
                     "", EVERY_ROW_AT("schedule", R"({"$expr":true})", "update")},
        TriggersCase{"EveryRowExprConstants",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition":
                         {"$expr": {"$and": [1, "x", {"$literal": true}, {"$not": [0]}, {"$or": [null, [0]]}]},
                          "$comment": "all"}}]}})",
                     "",
                     EVERY_ROW(R"({"$comment":"all","$expr":{"$and":[1,"x",{"$literal":true},{"$not":[0]},{"$or":[null,[0]]}]}})",
                               "remove")},
        // The row itself, and a place of it compared with itself, hold on
        // every row too.
        TriggersCase{"EveryRowTheRowItself",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$expr": "$$ROOT"}}]}})",
                     "", EVERY_ROW(R"({"$expr":"$$ROOT"})", "remove")},
        TriggersCase{"EveryRowFieldEqualsItself",
                     R"({"triggers": {"update": [{"into": "Log", "op": "update", "data": {"a": 1},
                                                  "condition": {"$expr": {"$eq": ["$a", "$a"]}}}]}})",
                     "", EVERY_ROW_AT("update", R"({"$expr":{"$eq":["$a","$a"]}})", "update")},
        TriggersCase{"EveryRowAlwaysTrue",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$alwaysTrue": 1}}]}})",
                     "", EVERY_ROW(R"({"$alwaysTrue":1})", "remove")},
        // The condition reaches a document store as written.
        TriggersCase{"ServerCodeRefused",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$where": "true"}}]}})",
                     "", "Order.triggers.remove[0] 的 condition：条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"},
        // A condition that names a field, or reads the row, is kept.
        TriggersCase{"FieldBesideAlwaysKept",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove",
                                                  "condition": {"$and": [{}], "a": {"$exists": true}}}]}})",
                     R"({"remove": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "remove",
                                     "condition": {"$and": [{}], "a": {"$exists": true}}, "data": null}}]})"},
        TriggersCase{"ExprOnAFieldKept",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove",
                                                  "condition": {"$expr": {"$or": [false, "$done"]}}}]}})",
                     R"({"remove": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "remove",
                                     "condition": {"$expr": {"$or": [false, "$done"]}}, "data": null}}]})"},
        TriggersCase{"NeverMatchingKept",
                     R"({"triggers": {"remove": [{"into": "Log", "op": "remove", "condition": {"$or": [{"$expr": 0}]}}]}})",
                     R"({"remove": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "remove",
                                     "condition": {"$or": [{"$expr": 0}]}, "data": null}}]})"},
        TriggersCase{"InsertConditionKeptAsGiven",
                     R"({"triggers": {"insert": [{"into": "Log", "op": "insert", "data": {}, "condition": 5},
                                                 {"into": "Log", "op": "insert", "data": {"a": 1}}]}})",
                     R"({"insert": [{"name": "", "onFields": [], "body": {"into": "Log", "op": "insert",
                                     "condition": 5, "data": {}}},
                                    {"name": "", "onFields": [], "body": {"into": "Log", "op": "insert",
                                     "data": {"a": 1}}}]})"},

        // ---- callback body
        TriggersCase{"FnRefEmpty", R"({"triggers": {"insert": [{"fnRef": ""}]}})", "",
                     "Order.triggers.insert[0] 的 fnRef 须为非空字符串"},
        TriggersCase{"FnRefNotText", R"({"triggers": {"insert": [{"fnRef": null}]}})", "",
                     "Order.triggers.insert[0] 的 fnRef 须为非空字符串"}),
    case_name<TriggersCase>);

// A condition is judged to the nesting bound and refused past it; a
// condition nested far deeper costs no more stack.
TEST(TriggersCondition, NestingIsJudgedToItsBound) {
  // nested_and(n) wraps an empty object in n single-element $and lists inside a remove trigger on
  // Log; for example, n = 2 gives {"$and": [{"$and": [{}]}]}.
  auto nested_and = [](int levels) {
    Json condition = Json::object();
    for (int i = 0; i < levels; ++i) condition = Json{{"$and", Json::array({std::move(condition)})}};
    return Json{{"triggers", {{"remove", Json::array({Json{{"into", "Log"}, {"op", "remove"},
                                                              {"condition", std::move(condition)}}})}}}};
  };
  // An empty field map is enough because no trigger here names onFields.
  FieldMap fields;
  // At 256 levels the condition is still judged, and it is found to match every row.
  auto at_bound = parse_triggers(nested_and(256), "Order", fields);
  ASSERT_FALSE(at_bound.ok());
  EXPECT_NE(at_bound.error().find("匹配目标集合的每一行"), std::string::npos) << at_bound.error();
  // The refusal text is the same at 257 and at 100,000 levels: any depth past 256 is refused
  // rather than judged.
  for (int levels : {257, 100000}) {
    auto past = parse_triggers(nested_and(levels), "Order", fields);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "Order.triggers.remove[0] 的 condition：条件嵌套超过 256 层，无法判定其是否匹配每一行（拒绝）");
  }
}

TEST(TriggersPlaceholders, DeepNestingIsWalkedWithoutRecursion) {
  // Levels alternate between one-element arrays and objects under key k, so both container kinds
  // are walked 100,000 deep around a {{before.x}} string.
  constexpr int kDepth = 100000;
  Json value = "{{before.x}}";
  for (int i = 0; i < kDepth; ++i) {
    Json wrapper = (i % 2 == 0) ? Json::array() : Json::object();
    if (i % 2 == 0) {
      wrapper.push_back(std::move(value));
    } else {
      wrapper["k"] = std::move(value);
    }
    value = std::move(wrapper);
  }
  // The label L is put before the fixed refusal text.
  auto st = forbid_root_before_refs(&value, "L");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "L 的 schedule 触发器不支持 {{root.}}/{{before.}} 占位符（仅 {{now}}）");
  // A null pointer, for a value that is absent, passes.
  EXPECT_TRUE(forbid_root_before_refs(nullptr, "L").ok());
}

// ---- cron validation ------------------------------------------------------------

struct CronCase {
  // One cron case; an empty reason means the expression must validate.
  std::string name;
  std::string text;
  std::string reason;  // empty when the expression is valid
};

void PrintTo(const CronCase& c, std::ostream* os) { *os << c.name; }

class TriggersCron : public ::testing::TestWithParam<CronCase> {};

TEST_P(TriggersCron, ValidatesFiveFields) {
  const auto& c = GetParam();
  // validate_cron returns only the reason; the trigger prefix seen in ScheduleBadCron is added by
  // the parser.
  auto st = validate_cron(c.text);
  if (c.reason.empty()) {
    EXPECT_TRUE(st.ok()) << st.error();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.reason);
  }
}

// Twenty nines exceed the largest signed 64-bit value, 9223372036854775807, which has nineteen
// digits, so this number overflows wherever a value or step is read.
const std::string k20Nines = "99999999999999999999";

// The five fields are minute 0-59, hour 0-23, day 1-31, month 1-12 and weekday 0-7. Fields split
// on Unicode white space but not on a zero-width space. Values are decimal, so 060 is reported as
// 60. Steps must be positive but are not range checked, and they are checked before the base, so
// 70/0 fails on its step. Only the first failing field is reported. A number up to the int64
// maximum fails its range, while one past it is an overflow.
INSTANTIATE_TEST_SUITE_P(
    Schema, TriggersCron,
    ::testing::Values(
        CronCase{"EveryMinute", "* * * * *", ""},
        CronCase{"SundayAsSeven", "0 0 * * 7", ""},
        CronCase{"ListsRangesSteps", "*/15 0-6,18-23 1,15 */2 1-5", ""},
        CronCase{"NumberWithStep", "5/10 * * * *", ""},
        CronCase{"RangeWithStep", "0-30/7 * * * *", ""},
        CronCase{"StepNotRangeChecked", "*/100 * * * *", ""},
        CronCase{"LeadingZeros", "0 05 * * 007", ""},
        CronCase{"RangeBounds", "0-59 0-23 1-31 1-12 0-7", ""},
        CronCase{"BlanksAndTab", "  0  0\t* *\n* ", ""},
        CronCase{"UnicodeSpaces", "0\u30000\u00a0*\u2003*\u2028*\u0085", ""},
        CronCase{"EmptyExpression", "", "必须为 5 段（分 时 日 月 周），实为 0 段"},
        CronCase{"OnlyBlanks", " \t ", "必须为 5 段（分 时 日 月 周），实为 0 段"},
        CronCase{"FourFields", "* * * *", "必须为 5 段（分 时 日 月 周），实为 4 段"},
        CronCase{"SixFields", "0 * * * * *", "必须为 5 段（分 时 日 月 周），实为 6 段"},
        // A zero-width space is not white space: it stays in the field.
        CronCase{"ZeroWidthSpaceIsNoSeparator", "0\u200b * * * *",
                 "段 \"0\u200b\" 含非法字符（仅 * , - / 与数字）"},
        CronCase{"MonthName", "0 0 1 JAN *", "段 \"JAN\" 含非法字符（仅 * , - / 与数字）"},
        CronCase{"QuestionMark", "0 0 ? * *", "段 \"?\" 含非法字符（仅 * , - / 与数字）"},
        CronCase{"NonAsciiDigit", "0 0 * * \uff11", "段 \"\uff11\" 含非法字符（仅 * , - / 与数字）"},
        CronCase{"MinuteTooLarge", "60 * * * *", "段 \"60\" 的 60 超出范围 0-59"},
        CronCase{"ValueShownInDecimal", "060 * * * *", "段 \"060\" 的 60 超出范围 0-59"},
        CronCase{"HourTooLarge", "* 24 * * *", "段 \"24\" 的 24 超出范围 0-23"},
        CronCase{"DayOfMonthZero", "* * 0 * *", "段 \"0\" 的 0 超出范围 1-31"},
        CronCase{"MonthTooLarge", "* * * 1,13 *", "段 \"1,13\" 的 13 超出范围 1-12"},
        CronCase{"DayOfWeekEight", "* * * * 8", "段 \"8\" 的 8 超出范围 0-7"},
        CronCase{"RangeStartOutOfRange", "* * * 0-5 *", "段 \"0-5\" 的 0 超出范围 1-12"},
        CronCase{"FirstBadFieldWins", "60 24 * * *", "段 \"60\" 的 60 超出范围 0-59"},
        CronCase{"DoubleComma", "1,,2 * * * *", "段 \"1,,2\" 存在空列表项"},
        CronCase{"TrailingComma", "1, * * * *", "段 \"1,\" 存在空列表项"},
        CronCase{"LeadingComma", ",1 * * * *", "段 \",1\" 存在空列表项"},
        CronCase{"StepZero", "*/0 * * * *", "段 \"*/0\" 的步进 \"0\" 须为正整数"},
        CronCase{"StepZeros", "*/00 * * * *", "段 \"*/00\" 的步进 \"00\" 须为正整数"},
        CronCase{"StepEmpty", "*/ * * * *", "段 \"*/\" 的步进 \"\" 须为正整数"},
        CronCase{"StepWithSlash", "*/5/2 * * * *", "段 \"*/5/2\" 的步进 \"5/2\" 须为正整数"},
        CronCase{"StepWithDash", "*/1-2 * * * *", "段 \"*/1-2\" 的步进 \"1-2\" 须为正整数"},
        CronCase{"StepOverflow", "*/" + k20Nines + " * * * *",
                 "段 \"*/" + k20Nines + "\" 的步进 \"" + k20Nines + "\" 越界"},
        // The step is checked before the base.
        CronCase{"StepBeforeBase", "70/0 * * * *", "段 \"70/0\" 的步进 \"0\" 须为正整数"},
        CronCase{"StartAfterEnd", "5-1 * * * *", "段 \"5-1\" 区间 \"5-1\" 起点大于终点"},
        CronCase{"StartAfterEndInList", "1,5-1/2 * * * *", "段 \"1,5-1/2\" 区间 \"5-1/2\" 起点大于终点"},
        CronCase{"RangeEmptyStart", "-5 * * * *", "段 \"-5\" 含非法形态 \"-5\""},
        CronCase{"RangeEmptyEnd", "1,5- * * * *", "段 \"1,5-\" 含非法形态 \"5-\""},
        CronCase{"RangeOfThree", "1-2-3 * * * *", "段 \"1-2-3\" 含非法形态 \"1-2-3\""},
        CronCase{"DoubleStar", "** * * * *", "段 \"**\" 含非法形态 \"**\""},
        CronCase{"StarRange", "*-5/2 * * * *", "段 \"*-5/2\" 含非法形态 \"*-5/2\""},
        CronCase{"SlashOnlyBase", "/5 * * * *", "段 \"/5\" 含非法形态 \"/5\""},
        // Too large for a 64-bit integer: an overflow, not a range failure.
        CronCase{"NumberOverflow", k20Nines + " * * * *",
                 "段 \"" + k20Nines + "\" 的 \"" + k20Nines + "\" 越界"},
        CronCase{"RangeEndOverflow", "0-" + k20Nines + " * * * *",
                 "段 \"0-" + k20Nines + "\" 的 \"" + k20Nines + "\" 越界"},
        CronCase{"LargestInt64IsRangeFailure", "9223372036854775807 * * * *",
                 "段 \"9223372036854775807\" 的 9223372036854775807 超出范围 0-59"},
        CronCase{"JustPastInt64", "9223372036854775808 * * * *",
                 "段 \"9223372036854775808\" 的 \"9223372036854775808\" 越界"}),
    case_name<CronCase>);

#undef EVERY_ROW
#undef EVERY_ROW_AT

}  // namespace
}  // namespace orvane::schema::triggers
