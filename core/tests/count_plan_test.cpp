// Paged lists with their count, the count of a model and the existence test:
// how the page's skip and limit reach the list, that the count filters the
// same rows the list does, and the order of the refusals.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "command/count.hpp"
#include "command/write.hpp"
#include "error_texts.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using schema::registry::Registry;

using ::orvane::test::J;

// The exact text each permission refusal in these cases must equal; the rbac refusal of Post is
// checked further down by its prefix only.
constexpr const char* kDenied = "ERR_PERMISSION:无访问权限";
using ::orvane::test::kNoContext;
// User u1 with the single role member, which User's read list does not name; as the filter cases
// show, reading User with it adds the owner condition createdBy u1.
constexpr const char* kMember = R"({"userId": "u1", "roles": ["member"]})";
// Staff is in User's read list, so the NoOwnerRuleForStaff case expects no owner condition for
// this context.
constexpr const char* kStaff = R"({"userId": "u1", "roles": ["staff"]})";
// Clerk only has rights through the rbac grants below, so it is used with the "rbac" registry.
constexpr const char* kClerk = R"({"userId": "u1", "roles": ["clerk"]})";

// Registries under test: "standard", "rbac" (clerks read orders of their
// area only) and "strict" (requireContext on).
const Registry& count_registry(const std::string& kind) {
  // A function-local static built by an immediately called lambda, so the models are registered
  // once, on the first call, and every later call returns the same object; a failed registration
  // is reported through EXPECT_TRUE, but the registry is still returned.
  static const Registry standard = [] {
    Registry r;
    // User hides salary from all but admin (the hidden-field refusals) and relates to Post through
    // uid (the relation-predicate refusals), Audit is readable by admin only, and Order carries
    // the area field the rbac grant filters on.
    const char* const models[] = {
        R"({"name": "User", "read": ["creator", "admin", "staff"], "timestamps": false,
            "fields": {"name": "string", "email": "string", "createdBy": "string",
                       "salary": {"type": "int", "read": ["admin"]}, "tags": "array"},
            "relations": {"posts": {"model": "Post", "foreignField": "uid"}}})",
        R"({"name": "Post", "timestamps": false, "fields": {"title": "string", "uid": "string"}})",
        R"({"name": "Audit", "read": ["admin"], "timestamps": false, "fields": {"what": "string"}})",
        R"({"name": "Order", "timestamps": false,
            "fields": {"area": "string", "total": "int"}})",
    };
    for (const char* m : models) {
      auto st = r.register_(J(m));
      EXPECT_TRUE(st.ok()) << st.error();
    }
    return r;
  }();
  static const Registry rbac = [] {
    // standard is const, so the rbac registry is taken from with_policy with empty overrides and
    // set_rbac is then called on that returned Registry.
    Registry view = standard.with_policy(schema::registry::PolicyOverrides{}).value();
    // Clerks may read Order only where area is "n" and User only where name is "shown"; Post gets
    // no grant, which RefusesWithoutGrantByRbacMessage relies on.
    const Json policy = J(R"({"mode": "enforce", "roles": {"clerk": {}}, "grants": [
        {"role": "clerk", "model": "Order", "actions": ["read"], "condition": {"area": "n"}},
        {"role": "clerk", "model": "User", "actions": ["read"], "condition": {"name": "shown"}}]})");
    auto st = view.set_rbac(&policy);
    EXPECT_TRUE(st.ok()) << st.error();
    return view;
  }();
  static const Registry strict = [] {
    schema::registry::PolicyOverrides o;
    // With requireContext on, a call without a context fails with kNoContext, so the strict cases
    // can show which checks run before the context check and which after.
    o.requireContext = true;
    return standard.with_policy(o).value();
  }();
  // Any other kind text, "standard" included, falls through to the standard registry.
  if (kind == "rbac") return rbac;
  if (kind == "strict") return strict;
  return standard;
}

std::optional<permission::Context> context(const std::string& text) {
  // An empty text stands for no context; callers then pass nullptr to the planner.
  if (text.empty()) return std::nullopt;
  return permission::context_from_value(J(text));
}

// The $skip and $limit of the list (null when it has none).
Json paging_of(const Json& command) {
  // Both keys start null, so a find command, or an aggregate without a $skip or $limit stage,
  // reports null for them.
  Json out = {{"skip", nullptr}, {"limit", nullptr}};
  if (command["kind"] != "aggregate") return out;
  // If a pipeline held the same stage twice, the later one would win here.
  for (const auto& stage : command["pipeline"]) {
    if (stage.contains("$skip")) out["skip"] = stage["$skip"];
    if (stage.contains("$limit")) out["limit"] = stage["$limit"];
  }
  return out;
}

// The root filter of the list: a find's, or an aggregate's leading $match.
Json list_filter(const Json& command) {
  // A find keeps its filter at the top level; anything else is read as an aggregate whose first
  // stage may be a $match.
  if (command["kind"] == "find") return command["filter"];
  // at(0) throws on an empty pipeline, so a list command reaching here needs at least one stage.
  const Json& first = command["pipeline"].at(0);
  // An aggregate that does not open with $match reports a null filter.
  return first.contains("$match") ? first["$match"] : Json(nullptr);
}

// ---------------------------------------------------------------- paging

struct PagingCase {
  std::string name;
  std::string gql;
  std::string params;
  std::string expected;  // {"skip", "limit"} of the list and the page
};
// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.name; }

class CountPaging : public testing::TestWithParam<PagingCase> {};

TEST_P(CountPaging, BindsThePageIntoTheList) {
  const auto& c = GetParam();
  const Json params = J(c.params);
  // No context, so no owner or row conditions enter these plans and only paging is under test.
  auto plan = count::plan_query_with_count(c.gql, params, count_registry("standard"), nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The first command of the plan is the paged list whose skip and limit are compared.
  Json got = paging_of(plan->plan.commands.at(0));
  // The resolved page is added next to skip and limit so one comparison covers all three.
  got["page"] = plan->page.to_value();
  EXPECT_EQ(got, J(c.expected));
  // The reserved page and pageSize keys and the overridden s and l are not written back into the
  // caller's parameters.
  EXPECT_EQ(params, J(c.params));  // planned on a copy
}

// Worked numbers: page 3 of 10 gives skip 30; an offset of s 25 with l 10 gives page floor(25 /
// 10) = 2 and so skip 20; an offset without a limit keeps the default page size of 50 and starts
// at row 0; pageSize 0 means 50, 2.5 floors to 2, and page -4 clamps to 0; the texts "45" and " 20
// " are read as 45 and 20, so page 2 and skip 40.
INSTANTIATE_TEST_SUITE_P(
    CountPlan, CountPaging,
    testing::Values(
        PagingCase{"PageModeBindsReservedParameters", "User { name }", R"({"page": 3, "pageSize": 10})",
                   R"({"skip": 30, "limit": 10, "page": {"page": 3, "pageSize": 10}})"},
        PagingCase{"PageModeOverridesCallerSkipAndLimit", "User(skip: @s, limit: @l) { name }",
                   R"({"page": 1, "pageSize": 5, "s": 99, "l": 1})",
                   R"({"skip": 5, "limit": 5, "page": {"page": 1, "pageSize": 5}})"},
        PagingCase{"PageModeAddsOnlyTheMissingLimit", "User(skip: @s) { name }", R"({"page": 2, "pageSize": 10})",
                   R"({"skip": 20, "limit": 10, "page": {"page": 2, "pageSize": 10}})"},
        PagingCase{"OffsetSkipRoundedDownToAPage", "User(skip: @s, limit: @l) { name }", R"({"s": 25, "l": 10})",
                   R"({"skip": 20, "limit": 10, "page": {"page": 2, "pageSize": 10}})"},
        PagingCase{"OffsetSkipWithoutLimitStartsAtTheFirstRow", "User(skip: @s) { name }", R"({"s": 45})",
                   R"({"skip": 0, "limit": null, "page": {"page": 0, "pageSize": 50}})"},
        PagingCase{"OffsetTextValuesBoundAsNumbers", "User(skip: @s, limit: @l) { name }",
                   R"({"s": "45", "l": " 20 "})", R"({"skip": 40, "limit": 20, "page": {"page": 2, "pageSize": 20}})"},
        PagingCase{"ZeroPageSizeIsTheDefaultNotNoLimit", "User { name }", R"({"page": 1, "pageSize": 0})",
                   R"({"skip": 50, "limit": 50, "page": {"page": 1, "pageSize": 50}})"},
        PagingCase{"FractionalPageSizeFloored", "User { name }", R"({"page": 1, "pageSize": 2.5})",
                   R"({"skip": 2, "limit": 2, "page": {"page": 1, "pageSize": 2}})"},
        PagingCase{"NegativePageIsTheFirst", "User { name }", R"({"page": -4, "pageSize": 7})",
                   R"({"skip": 0, "limit": 7, "page": {"page": 0, "pageSize": 7}})"},
        PagingCase{"NoPagingLeavesTheListWhole", "User { name }", "{}",
                   R"({"skip": null, "limit": null, "page": {"page": 0, "pageSize": 50}})"}),
    case_name<PagingCase>);

// ---------------------------------------------------------------- count filter

struct FilterCase {
  std::string name;
  std::string kind;  // registry
  std::string gql;
  std::string params;
  std::string ctx;
  // Expected filter of the countDocuments command, as JSON text.
  std::string count;  // the count command's filter
  // Expected filter of the list itself, as read by list_filter; "null" means the list carries
  // none.
  std::string list;   // the list's own filter
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class CountFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(CountFilter, CountsWhatTheListReads) {
  const auto& c = GetParam();
  auto ctx = context(c.ctx);
  // The context lives in the optional ctx for the whole call, so passing &*ctx keeps the pointer
  // valid.
  auto plan = count::plan_query_with_count(c.gql, J(c.params), count_registry(c.kind), ctx ? &*ctx : nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // An ungrouped list is always counted with countDocuments in these cases; grouped lists get an
  // aggregate count instead.
  EXPECT_EQ(plan->countCommand["kind"], "countDocuments");
  EXPECT_EQ(plan->countCommand["filter"], J(c.count));
  // The two filters may differ in form but not in rows: with an owner and no condition the count
  // keeps {"$and": [owner, {}]} while the list keeps the owner condition alone, and with no
  // context and no condition the count uses {} and the list null.
  EXPECT_EQ(list_filter(plan->plan.commands.at(0)), J(c.list));
}

// Binds the whole condition from the parameter c, so a case can pass an object, null or a wrong
// type.
constexpr const char* kCond = "User(condition: @c) { name }";

// Under rbac the grant's row condition comes first and wraps whatever the owner rule and the
// caller's condition give, as OwnerAndRowCondition shows with two nested $and groups.
INSTANTIATE_TEST_SUITE_P(
    CountPlan, CountFilter,
    testing::Values(
        FilterCase{"NoContextNoCondition", "standard", "User { name }", R"({"page": 0})", "", "{}", "null"},
        FilterCase{"NoContextKeepsCondition", "standard", kCond, R"({"c": {"name": "a"}, "page": 0})", "",
                   R"({"name": "a"})", R"({"name": "a"})"},
        FilterCase{"OwnerWithCondition", "standard", kCond, R"({"c": {"name": "a"}})", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {"name": "a"}]})",
                   R"({"$and": [{"createdBy": "u1"}, {"name": "a"}]})"},
        FilterCase{"OwnerWithoutCondition", "standard", "User { name }", "{}", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {}]})", R"({"createdBy": "u1"})"},
        FilterCase{"NullConditionCountsAsNone", "standard", kCond, R"({"c": null})", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {}]})", R"({"createdBy": "u1"})"},
        FilterCase{"NoOwnerRuleForStaff", "standard", kCond, R"({"c": {"name": "a"}})", kStaff, R"({"name": "a"})",
                   R"({"name": "a"})"},
        FilterCase{"RowConditionWithCondition", "rbac", "Order(condition: @c) { total }",
                   R"({"c": {"total": 5}, "pageSize": 10})", kClerk, R"({"$and": [{"area": "n"}, {"total": 5}]})",
                   R"({"$and": [{"area": "n"}, {"total": 5}]})"},
        FilterCase{"RowConditionAlone", "rbac", "Order { total }", "{}", kClerk, R"({"area": "n"})",
                   R"({"area": "n"})"},
        FilterCase{"OwnerAndRowCondition", "rbac", kCond, R"({"c": {"email": "x"}})", kClerk,
                   R"({"$and": [{"name": "shown"}, {"$and": [{"createdBy": "u1"}, {"email": "x"}]}]})",
                   R"({"$and": [{"name": "shown"}, {"$and": [{"createdBy": "u1"}, {"email": "x"}]}]})"}),
    case_name<FilterCase>);

// A grouped list pages over groups: its total counts them, under the same
// row condition and having, whatever the page and the order.
TEST(CountPlanValue, GroupedListCountsItsGroups) {
  // A clerk under rbac, so the Order grant's area condition must lead the count pipeline.
  auto ctx = context(kClerk);
  auto plan = count::plan_query_with_count(
      "Order(group: @g, having: @h, sort: @s) { total n }",
      J(R"({"g": {"by": ["total"], "agg": {"n": {"$count": "*"}}}, "h": {"n": {"$gt": 1}}, "s": {"n": -1},
            "page": 2, "pageSize": 5})"),
      count_registry("rbac"), &*ctx);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The count repeats the list's row match, grouping, having and projection, then folds the groups
  // into one count document; the $facet and $replaceRoot with $ifNull make it yield count 0 when
  // no group passes, and no sort, skip or limit stage appears.
  EXPECT_EQ(plan->countCommand, J(R"({"kind": "aggregate", "collection": "Order", "pipeline": [
      {"$match": {"area": "n"}}, {"$group": {"_id": "$total", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 1}}},
      {"$project": {"_id": 0, "n": 1, "total": "$_id"}},
      {"$group": {"_id": null, "count": {"$sum": 1}}}, {"$facet": {"__rows": [{"$match": {}}]}},
      {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "count": 0}]}}},
      {"$project": {"_id": 0, "count": 1}}],
      "source": "default", "database": null, "schema": null})"));
  // Page 2 of size 5 ends after (2 + 1) * 5 = 15 groups, so a total of 16 leaves more and a total
  // of 15 does not.
  EXPECT_TRUE(plan->has_more(16));
  EXPECT_FALSE(plan->has_more(15));
}

TEST(CountPlanValue, HoldsThePlanTheCountAndThePage) {
  auto plan = count::plan_query_with_count("Order { total }", J(R"({"page": 1, "pageSize": 4})"),
                                           count_registry("standard"), nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // to_value is called on the moved-out plan and flattens it into one JSON object.
  const Json value = std::move(plan).value().to_value();
  EXPECT_EQ(value["countCommand"], J(R"({"kind": "countDocuments", "collection": "Order", "filter": {},
                                         "source": "default", "database": null, "schema": null})"));
  EXPECT_EQ(value["page"], 1);
  EXPECT_EQ(value["pageSize"], 4);
  EXPECT_EQ(value["mode"], "aggregate");
  for (const char* key : {"collection", "commands", "postprocess", "sort"}) EXPECT_TRUE(value.contains(key)) << key;
  // Exactly eight keys: the four checked by value above and the four whose presence is checked in
  // the loop.
  EXPECT_EQ(value.size(), 8u);
}

// ---------------------------------------------------------------- refusals

struct CountRefusalCase {
  std::string name;
  std::string kind;
  std::string gql;
  std::string params;
  std::string ctx;
  std::string expected;
};
void PrintTo(const CountRefusalCase& c, std::ostream* os) { *os << c.name; }

class CountRefusal : public testing::TestWithParam<CountRefusalCase> {};

TEST_P(CountRefusal, RefusesInOrder) {
  const auto& c = GetParam();
  auto ctx = context(c.ctx);
  auto plan = count::plan_query_with_count(c.gql, J(c.params), count_registry(c.kind), ctx ? &*ctx : nullptr);
  // Every case here must fail; the text then tells which check refused first.
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), c.expected);
}

// Refusal text for a relation predicate in query_with_count's condition.
constexpr const char* kQueryRelationPredicate =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";

// Under strict with no context, an unknown model and a relation predicate still produce their own
// errors, so both checks come before the context check; the permission cases use member, for whom
// salary is hidden and Audit unreadable.
INSTANTIATE_TEST_SUITE_P(
    CountPlan, CountRefusal,
    testing::Values(
        CountRefusalCase{"UnknownModelBeforeContext", "strict", "Nobody { name }", "{}", "", "Schema 未注册: Nobody"},
        CountRefusalCase{"RelationPredicateBeforeContext", "strict", kCond, R"({"c": {"posts": {"$size": 0}}})", "",
                    kQueryRelationPredicate},
        CountRefusalCase{"MissingContext", "strict", kCond, R"({"c": {"name": "a"}})", "", kNoContext},
        CountRefusalCase{"HiddenFieldInCondition", "standard", kCond, R"({"c": {"salary": 5}})", kMember, kDenied},
        CountRefusalCase{"UnreadableModel", "standard", "Audit { what }", "{}", kMember, kDenied},
        CountRefusalCase{"ConditionNotAnObject", "standard", kCond, R"({"c": "name"})", kMember,
                    "条件必须是对象，收到 string"}),
    case_name<CountRefusalCase>);

// ---------------------------------------------------------------- plan_count

struct ScalarCase {
  std::string name;
  std::string kind;
  std::string model;
  // Also the text "null" is given, which is a present JSON null rather than no condition.
  std::string condition;  // empty: none given
  std::string ctx;
  std::string expected;  // the command's filter, or the failure text
  // When true, expected holds the error text instead of a filter.
  bool fails = false;
};
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class PlanCount : public testing::TestWithParam<ScalarCase> {};

TEST_P(PlanCount, FiltersWhatTheContextMayCount) {
  const auto& c = GetParam();
  auto ctx = context(c.ctx);
  std::optional<Json> condition;
  // Only a non-empty text becomes a condition, so "" and "null" reach plan_count differently:
  // nullptr versus a pointer to JSON null, both giving {}.
  if (!c.condition.empty()) condition = J(c.condition);
  auto command =
      write::plan_count(count_registry(c.kind), c.model, condition ? &*condition : nullptr, ctx ? &*ctx : nullptr);
  if (c.fails) {
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error(), c.expected);
    return;
  }
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command.value()["kind"], "countDocuments");
  EXPECT_EQ(command.value()["filter"], J(c.expected));
}

constexpr const char* kCountRelationPredicate =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计";
// Refusal text for $where, which is rejected while validating the condition.
constexpr const char* kWhereRefused = "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件";

// The refusal order these cases pin: the condition is validated before the context check ($where
// under strict), the context check comes before the model lookup (Nobody under strict gives
// kNoContext), and the read rule comes before the relation predicate (Audit); an internal context
// reads the hidden salary field without a condition being added.
INSTANTIATE_TEST_SUITE_P(
    CountPlan, PlanCount,
    testing::Values(
        ScalarCase{"NoFilterNoContext", "standard", "User", "", "", "{}"},
        ScalarCase{"NullFilterIsEveryRow", "standard", "User", "null", "", "{}"},
        ScalarCase{"FilterKept", "standard", "User", R"({"name": "a"})", "", R"({"name": "a"})"},
        ScalarCase{"OwnerWithoutFilter", "standard", "User", "", kMember, R"({"$and": [{"createdBy": "u1"}, {}]})"},
        ScalarCase{"OwnerJoinsFilter", "standard", "User", R"({"name": "a"})", kMember,
                   R"({"$and": [{"createdBy": "u1"}, {"name": "a"}]})"},
        ScalarCase{"RowCondition", "rbac", "Order", R"({"total": 1})", kClerk,
                   R"({"$and": [{"area": "n"}, {"total": 1}]})"},
        ScalarCase{"InternalReadsEverything", "standard", "User", R"({"salary": 5})", R"({"internal": true})",
                   R"({"salary": 5})"},
        ScalarCase{"HiddenField", "standard", "User", R"({"$or": [{"name": "a"}, {"salary": 5}]})", kMember, kDenied,
                   true},
        ScalarCase{"UnreadableModel", "standard", "Audit", "", kMember, kDenied, true},
        ScalarCase{"FilterNotAnObject", "standard", "User", R"([{"name": "a"}])", kMember,
                   "条件必须是对象，收到 array", true},
        ScalarCase{"InvalidFilterBeforeContext", "strict", "User", R"({"$where": "1"})", "", kWhereRefused, true},
        ScalarCase{"MissingContextBeforeModel", "strict", "Nobody", "", "", kNoContext, true},
        ScalarCase{"UnknownModel", "standard", "Nobody", "", "", "Schema 未注册: Nobody", true},
        ScalarCase{"ReadRuleBeforeRelationPredicate", "standard", "Audit", R"({"posts": {"$size": 0}})", kMember,
                   kDenied, true},
        ScalarCase{"RelationPredicate", "standard", "User", R"({"$nor": [{"posts": {"$size": 0}}]})", kStaff,
                   kCountRelationPredicate, true}),
    case_name<ScalarCase>);

TEST(CountPlanCount, RefusesWithoutGrantByRbacMessage) {
  const Json filter = J("{}");
  auto ctx = context(kClerk);
  auto command = write::plan_count(count_registry("rbac"), "Post", &filter, &*ctx);
  ASSERT_FALSE(command.ok());
  // rfind with a start of 0 only matches at the beginning, so this checks that the error starts
  // with the RBAC permission prefix.
  EXPECT_EQ(command.error().rfind("ERR_PERMISSION:RBAC:", 0), 0u) << command.error();
}

// ---------------------------------------------------------------- plan_exists

class PlanExists : public testing::TestWithParam<ScalarCase> {};

TEST_P(PlanExists, FindsOneIdentifier) {
  const auto& c = GetParam();
  // plan_exists takes no context, so the ctx field of these cases goes unused.
  auto command = write::plan_exists(count_registry(c.kind), c.model, J(c.condition));
  if (c.fails) {
    ASSERT_FALSE(command.ok());
    EXPECT_EQ(command.error(), c.expected);
    return;
  }
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command.value()["kind"], "findOne");
  // The lookup projects only _id, enough to tell whether a row exists.
  EXPECT_EQ(command.value()["projection"], J(R"({"_id": 1})"));
  EXPECT_EQ(command.value()["filter"], J(c.expected));
}

// Unlike plan_count, a null condition stays a null filter here; InvalidCondition on the unknown
// Nobody fails on its empty $and, so the condition is checked before the model is looked up.
INSTANTIATE_TEST_SUITE_P(
    CountPlan, PlanExists,
    testing::Values(
        ScalarCase{"ConditionAsFilter", "standard", "User", R"({"email": "x"})", "", R"({"email": "x"})"},
        // No context, so no owner condition, even under requireContext.
        ScalarCase{"NoContextNeeded", "strict", "User", R"({"salary": 5})", "", R"({"salary": 5})"},
        ScalarCase{"NullStaysNull", "standard", "User", "null", "", "null"},
        ScalarCase{"InvalidCondition", "standard", "Nobody", R"({"$and": []})", "",
                   "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", true},
        ScalarCase{"UnknownModel", "standard", "Nobody", "{}", "", "Schema 未注册: Nobody", true},
        ScalarCase{"ArrayIndexPath", "standard", "User", R"({"tags.0": "a"})", "",
                   "数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）",
                   true},
        ScalarCase{"RelationPredicate", "standard", "User", R"({"posts": {"$size": 0}})", "",
                   "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果",
                   true}),
    case_name<ScalarCase>);

}  // namespace
}  // namespace orvane::command
