// The condition and sort validators that run before anything is planned.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "schema/registry/registry.hpp"
#include "types.hpp"

namespace orvane::types {
namespace {

using ::orvane::test::case_name;

// `tags` is an array field, `meta` an object field, `author` a relation.
const schema::Schema& model() {
  // Built once and kept static, so every case reads the same schema. Registration failure throws,
  // because no case could run without the model.
  static const schema::registry::Registry reg = [] {
    schema::registry::Registry r;
    auto st = r.register_(Json::parse(R"({"name": "Post", "fields": {"title": "string", "tags": "array",
        "meta": {"type": "object", "fields": {"k": "string"}}}, "relations": {"author": {"model": "User"}}})"));
    if (!st) throw std::runtime_error(st.error());
    return r;
  }();
  // The returned reference points into the static registry and so lives for the whole run.
  return *reg.get("Post").value();
}

// Exact text that validation reports for an empty $or group.
const std::string kEmptyOr = "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
// Exact text reported when $where appears anywhere in a condition.
const std::string kWhere = "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件";

// Selects which validator a case runs. The Standard and T2q variants differ only in the boolean
// passed to the shape and sort validators.
enum class Check { Condition, ShapeStandard, ShapeT2q, SortStandard, SortT2q, Pipeline };

struct CheckCase {
  std::string name;
  Check check;
  std::string value;
  std::string error;  // empty: passes
};
// Names each parameterized case by its name field in test output.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ConditionCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ConditionCheck, PassesOrReportsTheFirstFault) {
  const auto& c = GetParam();
  const Json value = Json::parse(c.value);
  Status st = ok_status();
  switch (c.check) {
    case Check::Condition: st = validate_condition(value); break;
    case Check::ShapeStandard: st = validate_condition_shape(model(), value, false); break;
    case Check::ShapeT2q: st = validate_condition_shape(model(), value, true); break;
    case Check::SortStandard: st = validate_sort_shape(model(), value, false); break;
    case Check::SortT2q: st = validate_sort_shape(model(), value, true); break;
    // Pipeline cases must hold a JSON array, since the value is read as an array of stages.
    case Check::Pipeline: st = validate_pipeline_stages(value.get<Json::array_t>()); break;
  }
  // An empty expected error means the check must pass; otherwise only the first fault's message is
  // compared.
  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  }
}

// Prefix shared by every refusal of the text2query mode; the trailing space separates it from the
// rule tag that follows.
const std::string kT2q = "ERR_TEXT2QUERY:text2query 档功能收缩 ";

// Condition checks walk depth first with keys in byte order, so "alpha"'s empty $or is reported
// before "zeta"'s $where. A group that is not an array is not checked for emptiness. The T2q shape
// check also refuses whole array fields, object fields and object dotted paths, but only looks
// through $and/$or groups, not $not, $expr or values under fields. Pipeline checks refuse $out and
// $merge even inside nested $lookup, $unionWith and $facet pipelines.
INSTANTIATE_TEST_SUITE_P(
    Types, ConditionCheck,
    testing::Values(
        CheckCase{"EmptyGroupAtTop", Check::Condition, R"({"$or": []})", kEmptyOr},
        CheckCase{"EmptyGroupUnderOperator", Check::Condition, R"({"a": {"$not": {"$and": []}}})",
                  "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
        CheckCase{"EmptyGroupInArray", Check::Condition, R"([{"a": 1}, {"$nor": []}])",
                  "$nor 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
        CheckCase{"GroupOfOneEmptyObject", Check::Condition, R"({"$or": [{}]})", ""},
        CheckCase{"GroupNotAnArray", Check::Condition, R"({"$or": {"a": 1}})", ""},
        CheckCase{"WhereAnyValue", Check::Condition, R"({"$where": null})", kWhere},
        CheckCase{"WhereThreeDeep", Check::Condition, R"({"a": {"b": [{"$where": "1"}]}})", kWhere},
        CheckCase{"FunctionDenied", Check::Condition, R"({"$expr": {"$function": {}}})",
                  "条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件"},
        CheckCase{"PlainFieldNamedWhere", Check::Condition, R"({"where": 1, "accumulator": {"x": 2}})", ""},
        CheckCase{"FirstInByteOrderWins", Check::Condition, R"({"zeta": {"$where": 1}, "alpha": {"$or": []}})",
                  kEmptyOr},
        // Depth first: everything under "a" comes before the key "b".
        CheckCase{"DepthFirstOrder", Check::Condition, R"({"b": {"$where": 1}, "a": [{"x": {"$or": []}}]})",
                  kEmptyOr},
        CheckCase{"Scalars", Check::Condition, R"([null, 1, "x", true])", ""},

        CheckCase{"ArrayIndexPath", Check::ShapeStandard, R"({"tags.0": 1})",
                  "数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
        CheckCase{"ArrayDottedPath", Check::ShapeStandard, R"({"$and": [{"tags.name": 1}]})",
                  "数组字段索引路径 \"tags.name\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
        CheckCase{"WholeArrayStandard", Check::ShapeStandard, R"({"tags": "x", "meta": {}, "meta.k": 1})", ""},
        CheckCase{"WholeArrayT2q", Check::ShapeT2q, R"({"tags": "x"})",
                  kT2q + "[U1 数组字段条件]：数组字段 \"tags\" 不支持过滤条件（U1/D2）"},
        CheckCase{"ObjectT2q", Check::ShapeT2q, R"({"meta": {}})",
                  kT2q + "[U2 对象字段条件]：对象字段 \"meta\" 不支持过滤条件（U2/D2）"},
        CheckCase{"ObjectPathInOrT2q", Check::ShapeT2q, R"({"$or": [{"title": 1}, {"meta.k": 1}]})",
                  kT2q + "[U3 对象点号路径条件]：对象点号路径 \"meta.k\" 不支持过滤条件（U3/D2）"},
        CheckCase{"OtherOperatorsNotSearched", Check::ShapeT2q, R"({"$not": {"meta.k": 1}, "$expr": {"tags.0": 1}})",
                  ""},
        CheckCase{"RelationAndUndeclaredPass", Check::ShapeT2q, R"({"author": {"n": 1}, "other.x": 1, "title": 1})",
                  ""},
        CheckCase{"ValuesUnderFieldsNotSearched", Check::ShapeT2q, R"({"title": {"$or": [{"meta": 1}]}})", ""},
        CheckCase{"ShapeOfNonObject", Check::ShapeT2q, R"([{"meta": 1}])", ""},

        CheckCase{"SortObjectPathT2q", Check::SortT2q, R"({"title": 1, "meta.k": -1})",
                  kT2q + "[U4 对象点号路径排序]：对象点号路径 \"meta.k\" 不支持排序（U4/D2）"},
        CheckCase{"SortObjectPathStandard", Check::SortStandard, R"({"meta.k": -1})", ""},
        CheckCase{"SortWholeObjectT2q", Check::SortT2q, R"({"meta": 1, "tags.0": 1, "author.name": 1})", ""},
        CheckCase{"SortArrayForm", Check::SortStandard, R"([["meta.k", 1], ["name", -1]])", ""},
        CheckCase{"SortArrayFormT2q", Check::SortT2q, R"([["name", 1], ["meta.k", -1]])",
                  "ERR_TEXT2QUERY:text2query 档功能收缩 [U4 对象点号路径排序]：对象点号路径 \"meta.k\" 不支持排序（U4/D2）"},
        CheckCase{"SortListOfObjects", Check::SortT2q, R"([{"meta.k": 1}])",
                  "sort 数组的每一项必须是 [路径, 方向]，收到 {\"meta.k\":1}"},
        CheckCase{"SortText", Check::SortStandard, R"("name")", "sort 必须是对象或 [[路径, 方向], …] 数组，收到 \"name\""},

        CheckCase{"OutSecondStage", Check::Pipeline, R"([{"$match": {"a": 1}}, {"$out": "copy"}])",
                  "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
        CheckCase{"MergeStage", Check::Pipeline, R"([{"$merge": {"into": "x"}}])",
                  "聚合阶段 $merge（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
        // A document store runs a write stage inside another stage's
        // pipeline as it runs one at the top.
        CheckCase{"OutInLookupPipeline", Check::Pipeline,
                  R"([{"$lookup": {"from": "x", "pipeline": [{"$out": "y"}], "as": "z"}}])",
                  "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
        CheckCase{"MergeInFacetInUnionWith", Check::Pipeline,
                  R"([{"$match": {"a": 1}}, {"$unionWith": {"coll": "x", "pipeline": [{"$facet": {"f": [{"$limit": 1}],
                      "g": [{"$facet": {"h": [{"$merge": {"into": "y"}}]}}]}}]}}])",
                  "聚合阶段 $merge（写副作用）被拒绝：不允许在查询/聚合中写落盘"},
        // A key that is no stage (a field compared with a document) stays data.
        CheckCase{"OutAsMatchedValuePasses", Check::Pipeline,
                  R"([{"$match": {"a": {"$out": "y"}}}, {"$facet": {"f": [{"$match": {"$out": 1}}]}}])", ""},
        CheckCase{"MatchWithEmptyOr", Check::Pipeline, R"([{"$match": {"$or": []}}])", kEmptyOr},
        // Keys of one stage in byte order: "$merge" sorts after "$addFields".
        CheckCase{"StageKeysInByteOrder", Check::Pipeline, R"([{"$merge": 1, "$addFields": {"$where": 1}}])",
                  kWhere},
        CheckCase{"ArrayStageAsConditions", Check::Pipeline, R"([[{"a": 1}, {"$where": 1}], 3, "x"])", kWhere},
        CheckCase{"EmptyPipeline", Check::Pipeline, "[]", ""}),
    case_name<CheckCase>);

// A relation counts only as a top-level key or under $and/$or/$nor arrays and $not. A dotted path,
// a non-array group, a value under another field, a top-level array and null all give false.
TEST(TypesRelationPredicate, LooksThroughLogicalGroupsAndNot) {
  struct Case {
    const char* condition;
    bool expected;
  };
  const Case cases[] = {
      {R"({"author": {"$exists": true}})", true},
      {R"({"title": 1, "$and": [{"x": 1}, {"author": 1}]})", true},
      {R"({"$not": {"author": 1}})", true},
      {R"({"$nor": [{"$not": {"$or": [{"author": 1}]}}]})", true},
      {R"({"author.name": 1})", false},
      {R"({"$or": {"author": 1}})", false},
      {R"({"title": {"author": 1}})", false},
      {R"([{"author": 1}])", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_relation_predicate(model(), Json::parse(c.condition)), c.expected) << c.condition;
}

TEST(TypesConditionDepth, HostileNestingIsWalkedWithoutRecursion) {
  Json deep = Json::parse(R"({"$where": 1})");
  // Each round moves the previous condition into a one-element $or, building 100,000 levels
  // without copying.
  for (int i = 0; i < 100000; ++i) deep = Json{{"$or", Json::array({std::move(deep)})}};
  // The $where at the bottom must still be found through every level.
  auto st = validate_condition(deep);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), kWhere);
  // In T2q mode the shape check passes, since only $where sits at the bottom; the relation search
  // also reaches the bottom and finds no "author".
  EXPECT_TRUE(validate_condition_shape(model(), deep, true).ok());
  EXPECT_FALSE(has_relation_predicate(model(), deep));
}

}  // namespace
}  // namespace orvane::types
