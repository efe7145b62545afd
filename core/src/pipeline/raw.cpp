// Raw-mode pipeline assembly.
#include "pipeline/raw.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "command/t2q.hpp"
#include "pipeline/build.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::raw {

namespace {

using schema::registry::Registry;

// The first cross-collection stage key anywhere inside the stages, in
// document order. The walk keeps its stack on the heap: stages nest as deep
// as the caller's value does.
const std::string* cross_collection_key(const Json& stages) {
  std::vector<const Json*> pending;
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (const auto& member : value->get_ref<const Json::object_t&>()) {
        const std::string& key = member.first;
        if (std::find(std::begin(kCrossCollectionStages), std::end(kCrossCollectionStages), key) !=
            std::end(kCrossCollectionStages)) {
          return &key;
        }
      }
    }
    if (value->is_structured()) {
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    }
  }
  return nullptr;
}

// The rows the context may read: its owner condition and its RBAC read row
// condition, both when both apply.
std::optional<Json> access_condition(const schema::Schema& schema, const Registry& registry,
                                     const permission::Context* ctx) {
  const auto& policy = registry.policy();
  auto owner = permission::owner_condition(policy.roleRules, schema, ctx);
  auto row = rbac::row_condition(policy, schema.name, ctx, "read");
  if (owner && row) return Json{{"$and", Json::array({std::move(*owner), std::move(*row)})}};
  if (owner) return owner;
  return row;
}

Status refuse_for_context(const Json& stages, const schema::Schema& schema, const Registry& registry,
                          const permission::Context* ctx) {
  if (ctx == nullptr || ctx->internal) return ok_status();
  if (!rbac::reads_whole_model(registry.policy(), schema, ctx)) return fail("ERR_PERMISSION:无访问权限");
  if (const std::string* key = cross_collection_key(stages)) {
    return fail(fmt("ERR_PERMISSION:`$pipeline` 直通模式禁止跨集合阶段 {}（仅内部调用可用；请改用关系查询）", {*key}));
  }
  return ok_status();
}

}  // namespace

Result<Json::array_t> build_raw(ast::Ast& ast, const schema::Schema& schema, const RawParams& raw,
                                const Registry& registry, const permission::Context* ctx) {
  if (auto s = command::forbid_t2q(registry, "$pipeline 直通"); !s) return std::move(s).failure();
  build::flatten_object_fields_impl(ast.fields, ast.relations, schema);
  if (!schema.relations.empty()) {
    for (const auto& rel : ast.relations) {
      if (schema.relations.find(rel.first) == schema.relations.end()) continue;
      return fail(fmt("`$pipeline` 直通模式不支持关系字段 [{}]（自定义 pipeline 与关系下推不能并用）", {rel.first}));
    }
  }
  if (auto s = refuse_for_context(raw.pipeline, schema, registry, ctx); !s) return std::move(s).failure();

  Json::array_t stages(raw.pipeline.begin(), raw.pipeline.end());
  if (ast::is_given(raw.condition)) {
    if (auto s = types::validate_condition(*raw.condition); !s) return std::move(s).failure();
    build::override_or_append(stages, "$match", *raw.condition);
  }
  if (ast::is_given(raw.sort)) build::override_or_append(stages, "$sort", *raw.sort);
  if (ast::is_given(raw.skip)) build::override_or_append(stages, "$skip", *raw.skip);
  if (ast::is_given(raw.limit)) build::override_or_append(stages, "$limit", *raw.limit);

  // Ahead of every caller stage: a stage placed before it could reshape the
  // documents ($addFields, $replaceRoot, $group) and defeat the test.
  if (auto access = access_condition(schema, registry, ctx)) {
    // A store may fold the caller's leading "$match" stages into this one
    // and reorder the whole: their "$expr" waits on the access condition.
    std::optional<Json> guard;
    for (Json& stage : stages) {
      auto match = stage.is_object() && stage.size() == 1 ? stage.find("$match") : stage.end();
      if (match == stage.end()) break;
      if (!guard) guard = row_guard::expression_of(std::span<const Json>(&*access, 1));
      if (!guard) break;
      row_guard::guard_exprs(*match, *guard);
    }
    stages.insert(stages.begin(), Json{{"$match", std::move(*access)}});
  }
  return stages;
}

}  // namespace orvane::pipeline::raw
