// Grouped queries and relation-aggregate predicates end to end: query text
// and parameters to the stages or the first failure, under both profiles,
// with and without a context and an RBAC policy.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jsonl_cases.hpp"
#include "model_registries.hpp"
#include "pipeline/build.hpp"
#include "pipeline/group.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline {
namespace {

using schema::registry::Registry;

// A clerk sees only gold customers; a viewer reads few Order fields; a
// stranger may read orders and items but not customers.
constexpr const char* kGroupPolicy = R"({
  "grants": [
    {"role": "clerk", "model": "Order", "actions": ["read"]},
    {"role": "clerk", "model": "Customer", "actions": ["read"], "condition": {"tier": "gold"}},
    {"role": "viewer", "model": "Order", "actions": ["read"], "readFields": ["_id", "status", "price"]},
    {"role": "viewer", "model": "Customer", "actions": ["read"]},
    {"role": "clerk", "model": "Item", "actions": ["read"]},
    {"role": "stranger", "model": "Order", "actions": ["read"]},
    {"role": "stranger", "model": "Item", "actions": ["read"]}
  ],
  "roles": {"clerk": 1, "viewer": 1, "stranger": 1},
  "mode": "enforce"
})";

const Registry& group_registry(const std::string& kind) {
  static const test::ModelRegistries registries("group_models.json", kGroupPolicy);
  return registries.get(kind);
}

// Each case gives the query text, its parameters, an optional context and
// registry, and the stages ("pipeline") or the failure ("error").
class QueryPipeline : public testing::TestWithParam<Json> {};

// Builds the stages from the parsed query, then either compares the failure text with "error" or
// compares the stages with "pipeline". A case may set "ctx" to build under a context; otherwise a
// null context is passed. Here "params" is read with at(), so every case in these files must carry
// it.
TEST_P(QueryPipeline, BuildsStagesOrFailsFirstFault) {
  const Json& c = GetParam();
  const Registry& reg = group_registry(c.value("registry", "standard"));
  std::optional<permission::Context> ctx;
  // The context is created only when the case has "ctx". Otherwise it stays empty and a null
  // pointer is passed to the builder.
  if (const Json* value = member(c, "ctx")) ctx = permission::context_from_value(*value);

  auto ast = parse::parse_gql(c.at("gql").get<std::string>());
  ASSERT_TRUE(ast.ok()) << ast.error();
  // Snapshots the parsed tree before the build, so the last check can show that building did not
  // rewrite the selection.
  const Json parsed = ast->to_value();
  auto stages = build::build_pipeline(ast.value(), c.at("params"), reg, ctx ? &*ctx : nullptr);
  if (const Json* error = member(c, "error")) {
    // The streamed message is evaluated only when the assertion fails, which means the build
    // succeeded, so value() is safe to print there.
    ASSERT_FALSE(stages.ok()) << Json(stages.value()).dump();
    EXPECT_EQ(stages.error(), error->get<std::string>());
    return;
  }
  ASSERT_TRUE(stages.ok()) << stages.error();
  EXPECT_EQ(Json(stages.value()), c.at("pipeline"));
  // Grouping reads the selection as parsed and leaves it so.
  EXPECT_EQ(ast->to_value(), parsed);
}

// Both instantiations run the same body over different case files. The "Cases" and "Predicates"
// prefixes keep the generated test names apart.
INSTANTIATE_TEST_SUITE_P(Cases, QueryPipeline, testing::ValuesIn(test::jsonl_cases("pipeline_group_cases.jsonl")),
                         test::jsonl_case_name);
INSTANTIATE_TEST_SUITE_P(Predicates, QueryPipeline,
                         testing::ValuesIn(test::jsonl_cases("pipeline_predicate_cases.jsonl")), test::jsonl_case_name);

// ---------------------------------------------------------------- helpers

struct NestedCase {
  std::string name;
  // Order matters. A text value set first blocks a later longer path through it, and a shorter
  // path set later overwrites the object built before it.
  std::vector<std::vector<std::string_view>> paths;  // inserted in this order
  const char* expected;
};

class GroupInsertNested : public testing::TestWithParam<NestedCase> {};

// Each path is inserted with the value "$" followed by its dotted form, so {"a", "b"} inserts
// "$a.b". The expected object therefore shows which paths survived.
TEST_P(GroupInsertNested, BuildsObjectsAndDropsBlockedPaths) {
  Json object = Json::object();
  for (const auto& path : GetParam().paths) {
    std::string value = "$";
    // Joins the segments with "." between them but not before the first one.
    for (std::size_t i = 0; i < path.size(); ++i) value += (i ? "." : "") + std::string(path[i]);
    group::insert_nested(object, path, value);
  }
  EXPECT_EQ(object, Json::parse(GetParam().expected));
}

// In TextBlocksLongerPath, "a" becomes "$a" first, so {"a","b"} finds text at "a" and is dropped.
// In ShortPathReplacesObject, {"a","b"} builds {"a": {"b": ...}} and then {"a"} replaces it whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupInsertNested,
    testing::Values(NestedCase{"SiblingsShareTheirParent", {{"a", "b"}, {"a", "c"}, {"d"}},
                               R"({"a": {"b": "$a.b", "c": "$a.c"}, "d": "$d"})"},
                    NestedCase{"TextBlocksLongerPath", {{"a"}, {"a", "b"}}, R"({"a": "$a"})"},
                    NestedCase{"ShortPathReplacesObject", {{"a", "b"}, {"a"}}, R"({"a": "$a"})"},
                    NestedCase{"BlockedDeepInside", {{"a", "b"}, {"a", "b", "c", "d"}}, R"({"a": {"b": "$a.b"}})"}),
    [](const auto& info) { return info.param.name; });

// A $count with no field sums 1 per row. A $count with a field sums 0 or 1: $ifNull turns a
// missing value into null, and $cond gives 0 for null and 1 otherwise, so only rows with a
// present, non-null value count. Other operators pass "$field" through unchanged.
TEST(GroupAccExpr, CountsPresentValuesAndPassesOthersThrough) {
  EXPECT_EQ(group::acc_expr({"$count", std::nullopt}), Json::parse(R"({"$sum": 1})"));
  EXPECT_EQ(group::acc_expr({"$count", "price"}),
            Json::parse(R"({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$price", null]}, null]}, 0, 1]}})"));
  EXPECT_EQ(group::acc_expr({"$avg", "price"}), Json::parse(R"({"$avg": "$price"})"));
}


// ---------------------------------------------------------------- predicate names

// The SQL translation reads these results back, so they must hold exactly.
struct MergeCase {
  std::string name;
  const char* a;
  const char* b;
  const char* expected;
};

class PredicateMergeAnd : public testing::TestWithParam<MergeCase> {};

// The "a" and "b" members are JSON texts, parsed here before merging.
TEST_P(PredicateMergeAnd, AppendsToAnAndListOrWrapsWhole) {
  const auto& c = GetParam();
  EXPECT_EQ(relation_filter::merge_and(Json::parse(c.a), Json::parse(c.b)), Json::parse(c.expected));
}

// "b" is appended whole, never spliced, and only when "a" is an object whose only member is "$and"
// holding an array. Every other "a", including null, is wrapped with "b" in a new "$and" list.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredicateMergeAnd,
    testing::Values(MergeCase{"NullFirst", "null", R"({"b": 1})", R"({"$and": [null, {"b": 1}]})"},
                    MergeCase{"AndListExtended", R"({"$and": [{"a": 1}]})", R"({"$and": [{"b": 1}]})",
                              R"({"$and": [{"a": 1}, {"$and": [{"b": 1}]}]})"},
                    MergeCase{"AndBesideOtherKeyWrapped", R"({"$and": [{"a": 1}], "c": 2})", R"({"b": 1})",
                              R"({"$and": [{"$and": [{"a": 1}], "c": 2}, {"b": 1}]})"},
                    MergeCase{"AndNotAnArrayWrapped", R"({"$and": {"a": 1}})", R"({"b": 1})",
                              R"({"$and": [{"$and": {"a": 1}}, {"b": 1}]})"}),
    [](const auto& info) { return info.param.name; });

// A "__rn<digits>__" prefix is stripped and the rest is returned as is, even when it holds "__". A
// "__rp" prefix, or no "__" after the number, yields nullopt.
TEST(PredicateNames, DrillDownRelationReadBackFromItsName) {
  EXPECT_EQ(relation_filter::nested_rel_name_from_as("__rn0__tags"), "tags");
  EXPECT_EQ(relation_filter::nested_rel_name_from_as("__rn12__a__b"), "a__b");
  EXPECT_EQ(relation_filter::nested_rel_name_from_as("__rp0__tags"), std::nullopt);
  EXPECT_EQ(relation_filter::nested_rel_name_from_as("__rn0"), std::nullopt);
}

}  // namespace
}  // namespace orvane::pipeline
