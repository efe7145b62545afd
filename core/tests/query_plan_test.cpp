// Read planning: which mode a query gets, how a paged query with lookups is
// split into two phases, and the access checks and owner binding on the way.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "command/query.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::query {
namespace {

using ::orvane::test::case_name;
using permission::Context;
using schema::registry::Registry;

using ::orvane::test::J;

// Built once on first use by a function-local static and returned by const reference, so every
// test shares one registry and none can change it. User is read by creator, admin and staff;
// salary only by admin. posts leads to Post, with its admin-only draft; boss is a one-relation
// back to User through bossId; audit leads to Audit, which only admin reads.
const Registry& query_fixture() {
  static const Registry reg = [] {
    Registry r;
    const char* const models[] = {
        R"({"name": "User", "read": ["creator", "admin", "staff"], "timestamps": false,
            "fields": {"name": "string", "createdBy": "string", "salary": {"type": "int", "read": ["admin"]},
                       "meta": {"type": "object", "fields": {"k": "string"}}},
            "relations": {"posts": {"model": "Post", "foreignField": "uid"},
                          "boss": {"model": "User", "type": "one", "localField": "bossId"},
                          "audit": {"model": "Audit"}}})",
        R"({"name": "Post", "timestamps": false, "fields": {"title": "string", "uid": "string",
            "draft": {"type": "string", "read": ["admin"]}}})",
        R"({"name": "Audit", "read": ["admin"], "timestamps": false, "fields": {"what": "string"}})",
    };
    for (const char* m : models) {
      // A refused model is an EXPECT failure inside the initializer; the registry is still
      // returned, so later tests fail on content rather than crash.
      auto st = r.register_(J(m));
      EXPECT_TRUE(st.ok()) << st.error();
    }
    return r;
  }();
  return reg;
}

// What a plan is, in short: its mode, the stage keys of each command ("find"
// for a find command) and its sort.
Json summary(const QueryPlan& plan) {
  // Reduces a plan to its mode, one entry per command and its sort. A find command becomes "find";
  // any other lists its pipeline's operators, so a case pins the stage order without the stage
  // bodies.
  Json commands = Json::array();
  for (const auto& c : plan.commands) {
    if (c["kind"] == "find") {
      commands.push_back("find");
      continue;
    }
    Json keys = Json::array();
    // Each stage is an object with one key, so its first key is the stage operator.
    for (const auto& stage : c["pipeline"]) keys.push_back(stage.begin().key());
    commands.push_back(std::move(keys));
  }
  // The mode is taken from to_value(); an absent sort becomes null so it still compares.
  return Json{{"mode", plan.to_value()["mode"]}, {"commands", std::move(commands)},
              {"sort", plan.sort ? *plan.sort : Json(nullptr)}};
}

struct ModeCase {
  std::string name;
  std::string gql;
  std::string params;
  // With fails set this is the exact failure text; otherwise a summary, as JSON text.
  std::string expected;  // the summary, or the failure text
  bool fails = false;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class Mode : public testing::TestWithParam<ModeCase> {};

TEST_P(Mode, PicksTheModeAndSplits) {
  const auto& c = GetParam();
  // Planned with no context, so these cases exercise mode choice and splitting only.
  auto plan = plan_query(c.gql, J(c.params), query_fixture(), nullptr);
  if (c.fails) {
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), c.expected);
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(summary(plan.value()), J(c.expected));
}

// Condition on name, sort on name, skip 10 and limit 5: paging with a plain sort key.
const std::string kPaged = R"({"c": {"name": "a"}, "s": {"name": 1}, "k": 10, "l": 5})";
// posts adds a relation to the paged query, which is what splits it into two phases.
const std::string kPagedQuery = "User(condition: @c, sort: @s, skip: @k, limit: @l) { name posts { title } }";

// A condition alone is a find; a null condition counts as none. Paging plus a relation splits in
// two: phase one matches, sorts, skips, limits and keeps ids, phase two matches those ids and
// looks up the relation, and the plan keeps the sort. A one-relation adds $unwind. A dotted sort
// key needs the lookup before sorting, so the query stays one aggregate. $out in a raw pipeline is
// refused.
INSTANTIATE_TEST_SUITE_P(
    ReadPlan, Mode,
    testing::Values(
        ModeCase{"NoConditionIsProjectionOnly", "User { name }", "{}",
                 R"({"mode": "aggregate", "commands": [["$project"]], "sort": null})"},
        ModeCase{"ConditionAloneIsFind", "User(condition: @c) { name }", R"({"c": {"name": "a"}})",
                 R"({"mode": "find", "commands": ["find"], "sort": null})"},
        ModeCase{"NullConditionIsNoCondition", "User(condition: @c) { name }", R"({"c": null})",
                 R"({"mode": "aggregate", "commands": [["$project"]], "sort": null})"},
        ModeCase{"PagedWithRelationIsTwoPhase", kPagedQuery, kPaged,
                 R"({"mode": "two_phase", "sort": {"$sort": {"name": 1}}, "commands": [
                     ["$match", "$sort", "$skip", "$limit", "$project"],
                     ["$match", "$lookup", "$project"]]})"},
        ModeCase{"TwoPhaseWithoutSort", "User(limit: @l) { name boss { name } }", R"({"l": 3})",
                 R"({"mode": "two_phase", "sort": null, "commands": [["$limit", "$project"],
                     ["$match", "$lookup", "$unwind", "$project"]]})"},
        ModeCase{"DottedSortStaysOneAggregate", kPagedQuery,
                 R"({"c": {"name": "a"}, "s": {"boss.name": 1}, "k": 10, "l": 5})",
                 R"({"mode": "aggregate", "sort": null, "commands": [
                     ["$match", "$lookup", "$sort", "$skip", "$limit", "$project"]]})"},
        ModeCase{"UnpagedWithRelationIsAggregate", "User(sort: @s) { name posts { title } }", R"({"s": {"name": 1}})",
                 R"({"mode": "aggregate", "sort": null, "commands": [["$lookup", "$sort", "$project"]]})"},
        ModeCase{"RawPipeline", "User(pipeline: @p, limit: @l) { name }", R"({"p": [{"$match": {"a": 1}}], "l": 2})",
                 R"({"mode": "aggregate", "sort": null, "commands": [["$match", "$limit", "$project"]]})"},
        ModeCase{"RawPipelineWithOut", "User(pipeline: @p) { name }", R"({"p": [{"$out": "x"}]})",
                 "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘", true},
        // Only an array is the caller's own pipeline; anything else plans
        // the normal query.
        ModeCase{"PipelineNotAnArray", "User(pipeline: @p, condition: @c) { name }",
                 R"({"p": {"$out": "x"}, "c": {"name": "a"}})",
                 R"({"mode": "find", "commands": ["find"], "sort": null})"},
        ModeCase{"ConditionNotAnObject", "User(condition: @c) { name }", R"({"c": false})",
                 "条件必须是对象，收到 boolean", true}),
    case_name<ModeCase>);

// Phase one's $match is the caller's condition and its $skip the parameter's 10; its projection
// keeps only _id. Phase two matches _id against the "{{phase1.ids}}" placeholder, to be filled
// with phase one's ids, then looks up posts. The postprocess is present with no inject.
TEST(ReadPlanTwoPhase, PhasesHoldTheRightStages) {
  auto plan = plan_query(kPagedQuery, J(kPaged), query_fixture(), nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error();
  const Json& one = plan->commands[0]["pipeline"];
  const Json& two = plan->commands[1]["pipeline"];
  EXPECT_EQ(one[0], J(R"({"$match": {"name": "a"}})"));
  EXPECT_EQ(one[2], J(R"({"$skip": 10})"));
  EXPECT_EQ(one[4], J(R"({"$project": {"_id": 1}})"));
  EXPECT_EQ(two[0], J(R"({"$match": {"_id": {"$in": "{{phase1.ids}}"}}})"));
  EXPECT_EQ(two[1]["$lookup"]["as"], "posts");
  ASSERT_TRUE(plan->postprocess.has_value());
  EXPECT_EQ((*plan->postprocess)["inject"], Json(nullptr));
}

struct OneCase {
  std::string name;
  std::string gql;
  std::string params;
  // The pipeline's stages without its trailing $project, as JSON text.
  std::string order;  // the pipeline's stages before its projection
};
void PrintTo(const OneCase& c, std::ostream* os) { *os << c.name; }

class ReadPlanOne : public ::testing::TestWithParam<OneCase> {};

// One document of several is the first in a total order: the caller's sort,
// then "_id", with a limit of 1 unless the query gives its own.
TEST_P(ReadPlanOne, TakesTheFirstInATotalOrder) {
  // Plans one document and compares only the ordering stages; the params copy shows that
  // plan_query_one leaves its input unchanged.
  const OneCase& c = GetParam();
  Json params = J(c.params);
  const Json before = params;
  auto plan = plan_query_one(c.gql, params, query_fixture(), nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error();
  Json stages = plan->commands[0]["pipeline"];
  // The projection is dropped only when it is the last stage, so a stage order that differs
  // elsewhere still fails.
  if (!stages.empty() && stages.back().contains("$project")) stages.erase(stages.size() - 1);
  EXPECT_EQ(stages, J(c.order));
  EXPECT_EQ(params, before);  // the caller's params are never changed
}

// Without a sort the order is _id ascending with limit 1; a query's own limit, 7, replaces the 1.
// A caller sort without _id becomes the array form [["name", -1], ["_id", 1]], which keeps _id
// last; a sort that already names _id is kept as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPlanOne,
    ::testing::Values(
        OneCase{"NoSort", "User { name }", "{}", R"([{"$sort": {"_id": 1}}, {"$limit": 1}])"},
        OneCase{"OwnLimit", "User(limit: @l) { name }", R"({"l": 7})", R"([{"$sort": {"_id": 1}}, {"$limit": 7}])"},
        OneCase{"SortThenId", "User(sort: @s) { name }", R"({"s": {"name": -1}})",
                R"([{"$sort": [["name", -1], ["_id", 1]]}, {"$limit": 1}])"},
        OneCase{"SortWithIdKept", "User(sort: @s) { name }", R"({"s": {"_id": -1, "name": 1}})",
                R"([{"$sort": {"_id": -1, "name": 1}}, {"$limit": 1}])"}),
    case_name<OneCase>);

// ---------------------------------------------------------------- access

struct AccessCase {
  std::string name;
  std::string gql;
  std::string params;
  std::string ctx;
  // JSON text; "null" means the find command has no filter, because value() falls back to null.
  std::string expected;  // the root filter of the find, or the failure text
  bool fails = false;
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class Access : public testing::TestWithParam<AccessCase> {};

// The exact text of every field-level refusal in these cases.
constexpr const char* kDenied = "ERR_PERMISSION:无访问权限";
// member is not in User's read list, so its reads are bound to documents it created.
constexpr const char* kMember = R"({"userId": "u1", "roles": ["member"]})";
// staff reads User without an owner binding but not the admin-only salary: a partial reader.
constexpr const char* kStaff = R"({"userId": "u1", "roles": ["staff"]})";
// admin reads every field of User, so it is the one whole-model reader here.
constexpr const char* kAdmin = R"({"userId": "u1", "roles": ["admin"]})";

// Plans on a working copy so the parameters the planner may add are seen, then checks every
// original key still holds the caller's value.
TEST_P(Access, ChecksValuesAndBindsTheOwnerCondition) {
  const auto& c = GetParam();
  const Json params = J(c.params);
  // The context is parsed from the case's JSON; when parsing gives nothing, the planner gets
  // nullptr.
  auto ctx = permission::context_from_value(J(c.ctx));
  Json working = params;
  auto ast = pipeline::parse::parse_gql(c.gql);
  ASSERT_TRUE(ast.ok());
  auto plan = plan_query_ast_mut(std::move(ast).value(), working, query_fixture(), ctx ? &*ctx : nullptr);
  if (c.fails) {
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), c.expected);
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error();
  // Only the first command's filter is compared; value() gives null when it has none.
  EXPECT_EQ(plan->commands[0].value("filter", Json()), J(c.expected));
  // The caller's own parameter is never overwritten with the merged one.
  for (const auto& [key, value] : params.items()) EXPECT_EQ(working[key], value) << key;
}

// member's reads are bound to createdBy "u1", ahead of any caller condition. A caller $expr is
// wrapped in $cond so it runs only where createdBy equals or contains "u1". staff and member are
// refused a hidden field anywhere: a condition, an $expr path, under $not, another spelling of it,
// or a sort, dotted through a relation included. Variables, "$", leading-dot paths, $getField,
// $let, $objectToArray, $text, $jsonSchema and undeclared names pass only for admin; _id and
// createdBy pass. An internal context skips these checks.
INSTANTIATE_TEST_SUITE_P(
    ReadPlan, Access,
    testing::Values(
        AccessCase{"OwnerBoundUnderItsOwnName", "User { name }", "{}", kMember, R"({"createdBy": "u1"})"},
        AccessCase{"OwnerPrecedesCallerCondition", "User(condition: @c) { name }", R"({"c": {"name": "a"}})", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {"name": "a"}]})"},
        // The caller's expression runs only where the owner condition holds,
        // on a store that reorders "$and" too.
        AccessCase{"CallerExprWaitsOnTheOwner", "User(condition: @c) { name }",
                   R"({"c": {"$or": [{"$expr": {"$eq": ["$name", "a"]}}]}})", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {"$or": [{"$expr": {"$cond": [)"
                   R"({"$or": [{"$eq": ["$createdBy", "u1"]}, {"$in": ["u1", {"$cond": [{"$isArray": "$createdBy"},)"
                   R"( "$createdBy", []]}]}]}, {"$eq": ["$name", "a"]}, false]}}]}]})"},
        AccessCase{"NoOwnerRuleKeepsCondition", "User(condition: @c) { name }", R"({"c": {"name": "a"}})", kStaff,
                   R"({"name": "a"})"},
        AccessCase{"HiddenFieldInCondition", "User(condition: @c) { name }", R"({"c": {"salary": 5}})", kMember,
                   kDenied, true},
        AccessCase{"HiddenFieldInExpr", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$gt": ["$salary.x", 100]}}})", kMember, kDenied, true},
        AccessCase{"HiddenFieldUnderNotInOr", "User(condition: @c) { name }",
                   R"({"c": {"$or": [{"name": "a"}, {"$not": {"salary": 1}}]}})", kMember, kDenied, true},
        // Variables and opaque operators reach fields without naming them:
        // only a context that reads the whole model may use them.
        AccessCase{"VariablesForWholeModelReaders", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": ["$$NOW", "$name"]}}})", kAdmin,
                   R"({"$expr": {"$eq": ["$$NOW", "$name"]}})"},
        // "$" alone is the whole document, and a path that begins with "."
        // names no field: both are for contexts that read the whole model,
        // in an "$elemMatch" operand too.
        AccessCase{"WholeDocumentForWholeModelReaders", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": [{"$min": ["$", {"_id": "x"}]}, {"_id": "x"}]}}})", kAdmin,
                   R"({"$expr": {"$eq": [{"$min": ["$", {"_id": "x"}]}, {"_id": "x"}]}})"},
        AccessCase{"WholeDocumentForPartialReaders", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": [{"$min": ["$", {"_id": "x"}]}, {"_id": "x"}]}}})", kStaff, kDenied,
                   true},
        AccessCase{"LeadingDotPath", "User(condition: @c) { name }", R"({"c": {"$expr": {"$gt": ["$.salary", 5]}}})",
                   kStaff, kDenied, true},
        AccessCase{"RootVariableInElemMatch", "User(condition: @c) { name }",
                   R"({"c": {"name": {"$elemMatch": {"$expr": {"$eq": ["$$ROOT.salary", 5]}}}}})", kStaff, kDenied,
                   true},
        AccessCase{"WholeDocumentInNestedElemMatch", "User(condition: @c) { name }",
                   R"({"c": {"name": {"$not": {"$elemMatch": {"k": {"$elemMatch": {"$expr": {"$eq": ["$", 1]}}}}}}}})",
                   kStaff, kDenied, true},
        AccessCase{"ReadableFieldInElemMatch", "User(condition: @c) { name }",
                   R"({"c": {"name": {"$elemMatch": {"$expr": {"$eq": ["$name", "a"]}}}}})", kStaff,
                   R"({"name": {"$elemMatch": {"$expr": {"$eq": ["$name", "a"]}}}})"},
        AccessCase{"AnyVariableForPartialReaders", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": ["$$NOW", "$name"]}}})", kStaff, kDenied, true},
        AccessCase{"RootVariable", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": ["$$ROOT.salary", 5]}}})", kStaff, kDenied, true},
        AccessCase{"CurrentVariableInOr", "User(condition: @c) { name }",
                   R"({"c": {"$or": [{"name": "a"}, {"$expr": {"$gt": ["$$CURRENT.salary", 5]}}]}})", kStaff,
                   kDenied, true},
        AccessCase{"GetFieldOfReadableName", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$eq": [{"$getField": "name"}, "a"]}}})", kStaff, kDenied, true},
        AccessCase{"LetBindsNothingHidden", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$let": {"vars": {"n": 1}, "in": true}}}})", kStaff, kDenied, true},
        AccessCase{"ObjectToArray", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$gt": [{"$size": {"$objectToArray": "$meta"}}, 0]}}})", kStaff, kDenied,
                   true},
        AccessCase{"TextSearch", "User(condition: @c) { name }", R"({"c": {"$text": {"$search": "x"}}})", kStaff,
                   kDenied, true},
        AccessCase{"JsonSchemaUnderNot", "User(condition: @c) { name }",
                   R"({"c": {"$nor": [{"$jsonSchema": {"required": ["salary"]}}]}})", kStaff, kDenied, true},
        AccessCase{"JsonSchemaForWholeModelReaders", "User(condition: @c) { name }",
                   R"({"c": {"$jsonSchema": {"required": ["salary"]}}})", kAdmin,
                   R"({"$jsonSchema": {"required": ["salary"]}})"},
        // Another spelling of a hidden field reaches its SQL column.
        AccessCase{"UpperCaseSpelling", "User(condition: @c) { name }", R"({"c": {"SALARY": {"$gt": 5}}})", kStaff,
                   kDenied, true},
        AccessCase{"PaddedSpelling", "User(condition: @c) { name }", R"({"c": {"$and": [{"salary ": 5}]}})", kStaff,
                   kDenied, true},
        AccessCase{"ZeroWidthSpelling", "User(condition: @c) { name }", "{\"c\": {\"salary\u200b\": 5}}",
                   kStaff, kDenied, true},
        AccessCase{"SpelledInExpr", "User(condition: @c) { name }",
                   R"({"c": {"$expr": {"$gt": ["$_Salary", 5]}}})", kStaff, kDenied, true},
        AccessCase{"SpelledInRelationCondition", "User { name posts(condition: @pc) { title } }",
                   R"({"pc": {"DRAFT": "x"}})", kMember, kDenied, true},
        // A context that may not read the whole model names declared
        // fields only: another name reaches a value no selection returns.
        AccessCase{"SpellingOfReadableFieldRefused", "User(condition: @c) { name }", R"({"c": {"NAME": "a"}})",
                   kStaff, kDenied, true},
        AccessCase{"UndeclaredNameRefused", "User(condition: @c) { name }", R"({"c": {"nickname": "a"}})", kStaff,
                   kDenied, true},
        AccessCase{"UndeclaredNamePassesForWholeReader", "User(condition: @c) { name }",
                   R"({"c": {"nickname": "a"}})", kAdmin, R"({"nickname": "a"})"},
        AccessCase{"IdAndOwnerFieldPass", "User(condition: @c) { name }",
                   R"({"c": {"_id": "a", "createdBy": "u1"}})", kStaff, R"({"_id": "a", "createdBy": "u1"})"},
        AccessCase{"HiddenFieldInSort", "User(sort: @s, condition: @c) { name }",
                   R"({"s": {"salary": -1}, "c": {"name": "a"}})", kMember, kDenied, true},
        AccessCase{"SpelledFieldInSort", "User(sort: @s, condition: @c) { name }",
                   R"({"s": {"Salary": -1}, "c": {"name": "a"}})", kStaff, kDenied, true},
        AccessCase{"HiddenFieldInArraySort", "User(sort: @s, condition: @c) { name }",
                   R"({"s": [["name", 1], ["salary", -1]], "c": {"name": "a"}})", kStaff, kDenied, true},
        AccessCase{"ArraySortOfReadableFields", "User(sort: @s, condition: @c) { name }",
                   R"({"s": [["name", 1]], "c": {"name": "a"}})", kStaff, "null"},
        AccessCase{"SortThroughRelationToHiddenField", "User(sort: @s, condition: @c) { name boss { name } }",
                   R"({"s": {"boss.salary": 1}, "c": {"name": "a"}})", kStaff, kDenied, true},
        AccessCase{"SortThroughRelationInRelation", "User { name posts(sort: @ps) { title } }",
                   R"({"ps": [["draft", 1]]})", kMember, kDenied, true},
        AccessCase{"SortThroughUnreadableTarget", "User(sort: @s, condition: @c) { name }",
                   R"({"s": {"audit.what": 1}, "c": {"name": "a"}})", kStaff, kDenied, true},
        AccessCase{"SortThroughTargetForItsReader", "User(sort: @s, condition: @c) { name audit { what } }",
                   R"({"s": {"audit.what": 1}, "c": {"name": "a"}})", kAdmin, "null"},
        AccessCase{"SortThroughRelationToReadableField", "User(sort: @s, condition: @c) { name boss { name } }",
                   R"({"s": {"boss.name": 1}, "c": {"name": "a"}})", kStaff, "null"},
        AccessCase{"SortOfAnotherShape", "User(sort: @s, condition: @c) { name }",
                   R"({"s": "salary", "c": {"name": "a"}})", kStaff,
                   "sort 必须是对象或 [[路径, 方向], …] 数组，收到 \"salary\"", true},
        AccessCase{"HiddenFieldInRelationCondition", "User { name posts(condition: @pc) { title } }",
                   R"({"pc": {"draft": "x"}})", kMember, kDenied, true},
        AccessCase{"UnreadableRelationTarget", "User { name audit { what } }", "{}", kMember, kDenied, true},
        AccessCase{"InternalContextSkipsFieldChecks", "User(condition: @c) { name }", R"({"c": {"salary": 5}})",
                   R"({"internal": true})", R"({"salary": 5})"}),
    case_name<AccessCase>);

// ---------------------------------------------------------------- relation rules and grants

// Orders with a customer and an audit relation that only admins may follow
// (its model is open to all), under an enforced policy whose managed roles
// are clerk (orders only), agent (orders and customers) and viewer (orders,
// its status alone). member and admin are not managed. An order's own
// customerName, which only admins read, is the column a SQL source reaches
// for "customer.name".
const Registry& granted_fixture() {
  // Built once like query_fixture. Order's audit relation is admin-only though Note itself is
  // open; customerName is admin-only. Under enforce mode clerk may read Order, agent Order and
  // Customer, viewer Order with readFields limited to status; member and admin are not managed
  // roles.
  static const Registry reg = [] {
    Registry r;
    const char* const models[] = {
        R"({"name": "Order", "timestamps": false,
            "fields": {"status": "string", "total": "number", "secret": "string", "customerId": "string",
                       "customerName": {"type": "string", "read": ["admin"]}},
            "relations": {"customer": {"model": "Customer", "type": "one", "localField": "customerId"},
                          "audit": {"model": "Note", "foreignField": "orderId", "read": ["admin"]}}})",
        R"({"name": "Customer", "timestamps": false, "fields": {"name": "string"}})",
        R"({"name": "Note", "timestamps": false, "fields": {"note": "string", "orderId": "string"}})",
    };
    for (const char* m : models) {
      auto st = r.register_(J(m));
      EXPECT_TRUE(st.ok()) << st.error();
    }
    // A grant without readFields, as for clerk, leaves every field of its model readable, as
    // "GrantWithoutReadFields" shows.
    const Json policy = J(R"({"mode": "enforce", "roles": {"clerk": 1, "agent": 1, "viewer": 1}, "grants": [
        {"role": "clerk", "model": "Order", "actions": ["read"]},
        {"role": "agent", "model": "Order", "actions": ["read"]},
        {"role": "agent", "model": "Customer", "actions": ["read"]},
        {"role": "viewer", "model": "Order", "actions": ["read"], "readFields": ["status"]}]})");
    // A refused policy is an EXPECT failure here, not an abort.
    auto st = r.set_rbac(&policy);
    EXPECT_TRUE(st.ok()) << st.error();
    return r;
  }();
  return reg;
}

// `expected` is the plan's summary, or the failure text.
class GrantedAccess : public testing::TestWithParam<AccessCase> {};

// Unlike Access, expected holds a whole summary. The context must parse, and on an unexpected
// success the plan is printed to show what was built.
TEST_P(GrantedAccess, RefusesWhatTheRuleOrGrantHides) {
  const auto& c = GetParam();
  auto ctx = permission::context_from_value(J(c.ctx));
  ASSERT_TRUE(ctx.has_value());
  auto plan = plan_query(c.gql, J(c.params), granted_fixture(), &*ctx);
  if (c.fails) {
    ASSERT_FALSE(plan.ok()) << plan.value().to_value();
    EXPECT_EQ(plan.error(), c.expected);
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(summary(plan.value()), J(c.expected));
}

constexpr const char* kClerk = R"({"userId": "u1", "roles": ["clerk"]})";
constexpr const char* kAgent = R"({"userId": "u1", "roles": ["agent"]})";
constexpr const char* kViewer = R"({"userId": "u1", "roles": ["viewer"]})";
// The summary of a plain find with no sort.
constexpr const char* kFound = R"({"mode": "find", "commands": ["find"], "sort": null})";

// The relation's read rule applies to a sort through it just as to a selection: member is refused
// both, admin gets a lookup in the selection case and only $sort and $project in the sort case.
INSTANTIATE_TEST_SUITE_P(
    RelationRule, GrantedAccess,
    testing::Values(
        AccessCase{"MemberRefused", "Order { total audit { note } }", "{}", kMember, kDenied, true},
        AccessCase{"AdminFollowsIt", "Order { total audit { note } }", "{}", kAdmin,
                   R"({"mode": "aggregate", "commands": [["$lookup", "$project"]], "sort": null})"},
        // A sort reads the relation as a selection does, though nothing of
        // it is returned.
        AccessCase{"MemberSortsThroughItRefused", "Order(sort: @s) { total }", R"({"s": {"audit.note": 1}})",
                   kMember, kDenied, true},
        AccessCase{"AdminSortsThroughIt", "Order(sort: @s) { total }", R"({"s": {"audit.note": 1}})", kAdmin,
                   R"({"mode": "aggregate", "commands": [["$sort", "$project"]], "sort": null})"}),
    case_name<AccessCase>);

// The target's grant is asked, not the root's; the root's own column that the
// path reaches on a SQL source is judged as well.
INSTANTIATE_TEST_SUITE_P(
    RbacRelationTarget, GrantedAccess,
    testing::Values(
        AccessCase{"RootGrantAloneRefused", "Order { total customer { name } }", "{}", kClerk,
                   "ERR_PERMISSION:RBAC:角色对 [Customer] 无 [read] 权限", true},
        AccessCase{"GrantOnBothAllows", "Order { total customer { name } }", "{}", kAgent,
                   R"({"mode": "aggregate", "commands": [["$lookup", "$unwind", "$project"]], "sort": null})"},
        AccessCase{"SortReachingAHiddenRootColumnRefused", "Order(sort: @s) { total customer { name } }",
                   R"({"s": {"customer.name": 1}})", kAgent, kDenied, true}),
    case_name<AccessCase>);

// Filtering or sorting on a field outside the grant's readFields would reveal
// its values one query at a time, though the schema lets everyone read it.
INSTANTIATE_TEST_SUITE_P(
    RbacReadFields, GrantedAccess,
    testing::Values(
        AccessCase{"ConditionOnUngrantedField", "Order(condition: @c) { status }", R"({"c": {"secret": "x"}})",
                   kViewer, kDenied, true},
        AccessCase{"ConditionOnGrantedField", "Order(condition: @c) { status }", R"({"c": {"status": "open"}})",
                   kViewer, kFound},
        AccessCase{"SortOnUngrantedField", "Order(sort: @s) { status }", R"({"s": {"secret": 1}})", kViewer,
                   kDenied, true},
        AccessCase{"SortOnGrantedField", "Order(sort: @s) { status }", R"({"s": {"status": -1}})", kViewer,
                   R"({"mode": "aggregate", "commands": [["$sort", "$project"]], "sort": null})"},
        AccessCase{"GrantWithoutReadFields", "Order(condition: @c) { status }", R"({"c": {"secret": "x"}})",
                   kClerk, kFound}),
    case_name<AccessCase>);

// A relation that reuses the root's parameter gets the caller's condition,
// not the root's access condition.
TEST(ReadPlanOwner, RelationReusingTheRootParameterKeepsTheCallerValue) {
  // Root and boss both read @c. member's owner binding is merged under "__core_owner__" while "c"
  // keeps the caller's value, so the boss relation gets only {"name": "a"} and not the root's
  // access condition.
  Json params = J(R"({"c": {"name": "a"}})");
  auto ctx = permission::context_from_value(J(kMember));
  auto ast = pipeline::parse::parse_gql("User(condition: @c) { name boss(condition: @c) { name } }");
  ASSERT_TRUE(ast.ok());
  auto plan = plan_query_ast_mut(std::move(ast).value(), params, query_fixture(), &*ctx);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(params["c"], J(R"({"name": "a"})"));
  EXPECT_EQ(params["__core_owner__"], J(R"({"$and": [{"createdBy": "u1"}, {"name": "a"}]})"));
}

// restore_sort_order puts items in phase one's id order only when a sort is given; with none, the
// order is kept. In the fourth case the listed ids come first, then the others, 5 included, in
// their original order. In the fifth case ids match across number and string forms, 7 with "7",
// and the repeated 7 places nothing twice.
TEST(ReadPlanRestore, OrdersByPhaseOneIdentifiers) {
  struct Case {
    const char* ids;
    const char* items;
    bool sorted;
    const char* expected;
  };
  const Case cases[] = {
      {"[3, 1, 2]", R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])", true, R"([{"_id": 3}, {"_id": 1}, {"_id": 2}])"},
      {"[3, 1, 2]", R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])", false, R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])"},
      {"[2]", R"([{"_id": 1}, {"_id": 2}])", true, R"([{"_id": 1}, {"_id": 2}])"},
      {R"(["a", "b"])", R"([{"_id": "b"}, {"_id": "x"}, 5, {"_id": "a"}])", true,
       R"([{"_id": "a"}, {"_id": "b"}, {"_id": "x"}, 5])"},
      {R"([7, "8", 7])", R"([{"_id": 8}, {"_id": "7"}])", true, R"([{"_id": "7"}, {"_id": 8}])"},
  };
  const Json sort = J(R"({"$sort": {"n": 1}})");
  for (const auto& c : cases) {
    auto items = J(c.items).get<Json::array_t>();
    restore_sort_order(items, J(c.ids).get<Json::array_t>(), c.sorted ? &sort : nullptr);
    EXPECT_EQ(Json(items), J(c.expected)) << c.ids << " " << c.items;
  }
}

// sorts_by_relation is true only for a {"$sort": object} with at least one dotted key; a plain
// key, an array body, a bare object without "$sort", a JSON null and nullptr are all false.
TEST(ReadPlanSort, SortsByRelationOnDottedKeysOnly) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"$sort": {"a": 1, "b.c": -1}})", true}, {R"({"$sort": {"a": 1}})", false},
      {R"({"$sort": []})", false},                 {R"({"a.b": 1})", false},
      {"null", false},
  };
  for (const auto& [value, expected] : cases) {
    const Json sort = J(value);
    EXPECT_EQ(sorts_by_relation(&sort), expected) << value;
  }
  EXPECT_FALSE(sorts_by_relation(nullptr));
}

}  // namespace
}  // namespace orvane::command::query
