// Pipeline assembly end to end: query text to stages and projection over a
// shared set of models, in normal and raw modes, under both profiles, with
// and without a context; the nesting limits; the projection forms; and the
// relation-aggregate compute stages on definitions registration would refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "json_print.hpp"
#include "jsonl_cases.hpp"
#include "model_registries.hpp"
#include "pipeline/build.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline {
namespace {

using schema::registry::Registry;

// Post rows of a clerk are those with status "open"; a guest reads only its
// own comments; a viewer reads only a few User fields.
constexpr const char* kBuildPolicy = R"({
  "grants": [
    {"role": "clerk", "model": "Post", "actions": ["read"], "condition": {"status": "open"}},
    {"role": "clerk", "model": "Comment", "actions": ["read"], "ownerOnly": true},
    {"role": "clerk", "model": "User", "actions": ["read"]},
    {"role": "viewer", "model": "User", "actions": ["read"], "readFields": ["_id", "name", "age", "postCount"]},
    {"role": "viewer", "model": "Post", "actions": ["read"]},
    {"role": "clerk", "model": "Note", "actions": ["read"], "condition": {"status": "open"}},
    {"role": "nopost", "model": "User", "actions": ["read"]}
  ],
  "roles": {"clerk": 1, "viewer": 1, "nopost": 1},
  "mode": "enforce"
})";

const Registry& build_registry(const std::string& kind) {
  static const test::ModelRegistries registries("pipeline_models.json", kBuildPolicy);
  return registries.get(kind);
}

std::optional<permission::Context> context_of(const Json& c) {
  const Json* ctx = member(c, "ctx");
  return ctx == nullptr ? std::nullopt : permission::context_from_value(*ctx);
}

const Json& params_of(const Json& c) {
  static const Json empty = Json::object();
  const Json* p = member(c, "params");
  return p == nullptr ? empty : *p;
}

// Each case gives the query text, its params, an optional context and
// registry ("standard", "text2query" or "rbac"), and the stages
// ("pipeline") or the failure ("error"). "projection" (null for none) and
// "fields" (the root fields once the build has flattened them) are checked
// when given, the projection from the tree the build left behind, as the
// Python method does.
class PipelineBuild : public testing::TestWithParam<Json> {};

TEST_P(PipelineBuild, BuildsStagesAndProjection) {
  const Json& c = GetParam();
  const Registry& reg = build_registry(c.value("registry", "standard"));
  const auto ctx = context_of(c);
  const permission::Context* context = ctx ? &*ctx : nullptr;

  auto ast = parse::parse_gql(c.at("gql").get<std::string>());
  ASSERT_TRUE(ast.ok()) << ast.error();
  auto stages = build::build_pipeline(ast.value(), params_of(c), reg, context);
  if (const Json* error = member(c, "error")) {
    ASSERT_FALSE(stages.ok()) << Json(stages.value()).dump();
    EXPECT_EQ(stages.error(), error->get<std::string>());
    return;
  }
  ASSERT_TRUE(stages.ok()) << stages.error();
  if (const Json* expected = member(c, "pipeline")) {
    EXPECT_EQ(Json(stages.value()), *expected);
  }
  if (const Json* fields = member(c, "fields")) {
    EXPECT_EQ(Json(ast->fields), *fields);
  }
  if (const Json* expected = member(c, "projection")) {
    auto schema = reg.get(ast->model);
    ASSERT_TRUE(schema.ok());
    auto projection = projection::build_projection(ast.value(), *schema.value(), context, reg);
    EXPECT_EQ(projection ? *projection : Json(nullptr), *expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineBuild, testing::ValuesIn(test::jsonl_cases("pipeline_build_cases.jsonl")),
                         test::jsonl_case_name);

// The plain projection of raw pipelines: declared top-level names only, and
// with a context only those it may read.
class PipelineProjection : public testing::TestWithParam<Json> {};

TEST_P(PipelineProjection, KeepsDeclaredReadableNames) {
  const Json& c = GetParam();
  const Registry& reg = build_registry(c.value("registry", "standard"));
  const auto ctx = context_of(c);
  auto ast = parse::parse_gql(c.at("gql").get<std::string>());
  ASSERT_TRUE(ast.ok()) << ast.error();
  auto schema = reg.get(ast->model);
  ASSERT_TRUE(schema.ok());
  auto projection = projection::build_pipeline_projection(ast.value(), *schema.value(), ctx ? &*ctx : nullptr, reg);
  EXPECT_EQ(projection ? *projection : Json(nullptr), c.at("projection"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineProjection,
                         testing::ValuesIn(test::jsonl_cases("pipeline_projection_cases.jsonl")),
                         test::jsonl_case_name);

// A cross-collection stage buried deep in a caller stage is found without
// exhausting the stack.
TEST(PipelineRaw, DeepCallerStageIsWalkedOnTheHeap) {
  Json inner = Json{{"$graphLookup", 1}};
  for (int i = 0; i < 100000; ++i) inner = Json::array({Json{{"k", std::move(inner)}}});
  const Json params = {{"p", Json::array({Json{{"$match", std::move(inner)}}})}};
  auto ast = parse::parse_gql("User(pipeline: @p) { name }");
  ASSERT_TRUE(ast.ok());
  const permission::Context admin{std::nullopt, std::nullopt, "admin", false};
  auto stages = build::build_pipeline(ast.value(), params, build_registry("standard"), &admin);
  ASSERT_FALSE(stages.ok());
  EXPECT_EQ(stages.error(),
            "ERR_PERMISSION:`$pipeline` 直通模式禁止跨集合阶段 $graphLookup（仅内部调用可用；请改用关系查询）");
}

// ---------------------------------------------------------------- nesting

// A chain of Post.comments / Comment.post selections `levels` deep below
// User.posts, with a limit on the relations at the given depths.
std::string chain(std::size_t levels, const std::vector<std::size_t>& limited) {
  std::string text = "User { ";
  for (std::size_t depth = 0; depth < levels; ++depth) {
    text += depth == 0 ? "posts" : (depth % 2 == 1 ? "comments" : "post");
    if (std::find(limited.begin(), limited.end(), depth) != limited.end()) text += "(limit: @n)";
    text += " { ";
  }
  for (std::size_t depth = 0; depth < levels; ++depth) text += "} ";
  return text + "}";
}

struct NestingCase {
  std::string name;
  std::size_t levels;
  std::vector<std::size_t> limited;
  std::string registry;
  std::string error;  // empty: built
};

class PipelineNesting : public testing::TestWithParam<NestingCase> {};

TEST_P(PipelineNesting, BoundsDepthAndPaging) {
  const auto& c = GetParam();
  auto ast = parse::parse_gql(chain(c.levels, c.limited));
  ASSERT_TRUE(ast.ok()) << ast.error();
  const Json params = {{"n", 5}};
  auto stages = build::build_pipeline(ast.value(), params, build_registry(c.registry), nullptr);
  if (c.error.empty()) {
    EXPECT_TRUE(stages.ok()) << stages.error();
  } else {
    ASSERT_FALSE(stages.ok());
    EXPECT_EQ(stages.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineNesting,
    testing::Values(
        NestingCase{"TenLevelsBuild", 10, {}, "standard", ""},
        NestingCase{"EleventhLevelRefused", 11, {}, "standard",
                    "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"},
        NestingCase{"DepthRefusalCarriesPagingDepth", 11, {0, 2}, "standard",
                    "关系嵌套超限（深度 10 ≥ 10 / 分页深度 2 ≥ 4）——拒绝静默降级"},
        NestingCase{"ThreeLevelsUnderT2q", 3, {}, "text2query", ""},
        NestingCase{"FourthLevelRefusedUnderT2q", 4, {}, "text2query",
                    "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 0 ≥ 4）"},
        NestingCase{"FourPagedLevels", 5, {0, 1, 2, 3}, "standard", ""},
        NestingCase{"UnpagedBelowFourPagedLevels", 6, {0, 1, 2, 3}, "standard", ""},
        NestingCase{"FifthPagedLevelRefused", 5, {0, 1, 2, 3, 4}, "standard",
                    "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"},
        NestingCase{"PagedLevelRefusedFarBelow", 8, {0, 2, 4, 6, 7}, "standard",
                    "关系嵌套超限（深度 7 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"}),
    test::case_name<NestingCase>);

// ---------------------------------------------------------------- agg shapes

// Registration refuses these definitions; the builder re-tests them so that a
// model built another way fails cleanly rather than producing stages.
struct AggShapeCase {
  std::string name;
  const char* agg;
  std::string error;
};

class PipelineAggShape : public testing::TestWithParam<AggShapeCase> {};

TEST_P(PipelineAggShape, RefusesMalformedAggregates) {
  const auto& c = GetParam();
  const Registry& reg = build_registry("standard");
  schema::Schema user = *reg.get("User").value();
  schema::ComputeDef def;
  def.agg = Json::parse(c.agg);
  user.computes.insert(user.computes.begin(), {"bad", std::move(def)});
  auto stages = lookup::build_agg_stages(user, {}, reg, nullptr, {"bad", "postCount"});
  ASSERT_FALSE(stages.ok());
  EXPECT_EQ(stages.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineAggShape,
    testing::Values(
        AggShapeCase{"NotAnObject", R"("posts")", R"(计算列 "bad" 的 agg 定义非法（须为 {"$op": "<关系路径>"}）)"},
        AggShapeCase{"EmptyObject", "{}", R"(计算列 "bad" 的 agg 定义非法（须为 {"$op": "<关系路径>"}）)"},
        AggShapeCase{"UnknownRelation", R"({"$count": "nope.x"})",
                     R"(计算列 "bad" 的 agg 引用的关系 "nope" 未在 schema 中定义)"},
        AggShapeCase{"PathNotText", R"({"$count": 5})", R"(计算列 "bad" 的 agg 引用的关系 "" 未在 schema 中定义)"},
        AggShapeCase{"UnregisteredModel", R"({"$count": "ghosts"})", "Schema 未注册: Ghost"},
        AggShapeCase{"OperatorNotAllowed", R"({"$push": "posts.title", "$sum": "posts.likes"})",
                     "计算列 \"bad\" 的 agg 算子 $push 不在白名单（$count/$sum/$avg/$min/$max）"}),
    test::case_name<AggShapeCase>);

}  // namespace
}  // namespace orvane::pipeline
