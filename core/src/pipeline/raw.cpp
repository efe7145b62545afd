// Raw-mode pipeline assembly.
#include "pipeline/raw.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// Stages whose documents are new ones: every field of the input is gone or
// recomputed.
constexpr std::string_view kReshapingStages[] = {"$group",  "$replaceRoot", "$replaceWith", "$count",
                                                  "$bucket", "$bucketAuto",  "$sortByCount",  "$facet"};

bool is_reshaping(std::string_view name) {
  return std::find(std::begin(kReshapingStages), std::end(kReshapingStages), name) != std::end(kReshapingStages);
}

// Whether a projection value keeps its field as it was, read as a document
// store reads it (true, or any number but 0), not by types::projection_flag:
// a field a store keeps must not pass for rewritten, or the guard behind it
// would be the weaker pin.
bool keeps(const Json& value) {
  return (value.is_boolean() && value.get<bool>()) || (value.is_number() && value != 0);
}

bool drops(const Json& value) {
  return (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0);
}

// Whether a caller stage surely replaces or removes one of `fields` on the
// documents it passes on, as every store sees it: only then may a later
// "$match" read them through the pin of row_guard::reading. A stage this
// does not know is taken as keeping them, so the exact guard stays.
bool rewrites(const Json& stage, const std::vector<std::string>& fields) {
  if (!stage.is_object() || stage.size() != 1) return false;
  const std::string& name = stage.begin().key();
  const Json& spec = stage.begin().value();
  auto names_one = [&](std::string_view path) {
    return std::any_of(fields.begin(), fields.end(), [&](const std::string& f) { return types::paths_overlap(path, f); });
  };
  if (is_reshaping(name)) return true;
  if ((name == "$addFields" || name == "$set") && spec.is_object()) {
    return std::any_of(spec.items().begin(), spec.items().end(), [&](const auto& item) { return names_one(item.key()); });
  }
  if (name == "$unset") {
    if (spec.is_string()) return names_one(spec.get_ref<const std::string&>());
    return spec.is_array() && std::any_of(spec.begin(), spec.end(), [&](const Json& path) {
             return path.is_string() && names_one(path.get_ref<const std::string&>());
           });
  }
  if (name == "$unwind") {
    const Json* path = spec.is_object() ? member(spec, "path") : &spec;
    return path != nullptr && path->is_string() && path->get_ref<const std::string&>().starts_with('$') &&
           names_one(std::string_view(path->get_ref<const std::string&>()).substr(1));
  }
  if (name != "$project" || !spec.is_object()) return false;
  const bool inclusion = std::any_of(spec.items().begin(), spec.items().end(),
                                     [](const auto& item) { return item.key() != "_id" && !drops(item.value()); });
  // "_id" stays unless the projection gives it another value; another field
  // stays in an inclusion only where it is kept as it is, and in an
  // exclusion unless a key reaches it.
  return std::any_of(fields.begin(), fields.end(), [&](const std::string& field) {
    const Json* value = member(spec, field);
    if (field == "_id") return value != nullptr && !keeps(*value);
    if (inclusion) return value == nullptr || !keeps(*value);
    return std::any_of(spec.items().begin(), spec.items().end(),
                       [&](const auto& item) { return types::paths_overlap(item.key(), field); });
  });
}

// Guards every caller "$expr" of a "$match" stage by the access condition,
// wherever the stage stands: a store moves a "$match" ahead of "$sort",
// "$project" or "$addFields" stages it does not depend on, and then folds
// it into the access "$match" and may reorder the whole. Where the access
// fields still hold what they held, the guard is the access condition as an
// expression; behind a stage that rewrites one of them it is the pin, which
// keeps the stage where it is (it cannot be moved past that stage) and so
// behind the access "$match", and keeps the caller's answers there.
void guard_caller_exprs(Json::array_t& stages, const Json& access) {
  std::optional<Json> exact = row_guard::expression_of(std::span<const Json>(&access, 1));
  // An access condition without an expression form leaves them unguarded.
  if (!exact) return;
  const std::vector<std::string> fields = row_guard::fields_tested(access);
  std::optional<Json> pin;
  bool rewritten = false;
  for (Json& stage : stages) {
    auto match = stage.is_object() && stage.size() == 1 ? stage.find("$match") : stage.end();
    if (match == stage.end()) {
      rewritten = rewritten || rewrites(stage, fields);
      continue;
    }
    if (!rewritten) {
      row_guard::guard_exprs(*match, *exact);
      continue;
    }
    if (!pin) pin = row_guard::reading(fields);
    row_guard::guard_exprs(*match, *pin);
  }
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

// The caller's "$match" stages that read the model's own documents: those
// ahead of the first stage that reshapes them, after which a name is the
// pipeline's, not a field's.
Status check_leading_matches(const Json::array_t& stages, const schema::Schema& schema) {
  for (const Json& stage : stages) {
    if (!stage.is_object() || stage.size() != 1) return ok_status();
    const std::string& key = stage.begin().key();
    if (key == "$match") {
      if (auto s = types::check_condition_numbers(schema, stage.begin().value()); !s) return s;
    } else if (key != "$sort" && key != "$skip" && key != "$limit") {
      return ok_status();
    }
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
  // Every caller's stages, at any depth, before anything is built on them:
  // build_pipeline hands its pipeline on as plan_query does, and a document
  // store runs a write stage or server-side code wherever it stands.
  if (auto s = types::validate_pipeline_stages(raw.pipeline.get_ref<const Json::array_t&>()); !s) {
    return std::move(s).failure();
  }

  Json::array_t stages(raw.pipeline.begin(), raw.pipeline.end());
  if (ast::is_given(raw.condition)) {
    if (auto s = types::validate_condition(*raw.condition); !s) return std::move(s).failure();
    build::override_or_append(stages, "$match", *raw.condition);
  }
  if (ast::is_given(raw.sort)) build::override_or_append(stages, "$sort", *raw.sort);
  // The page is cut from the list the caller's stages give: put in place of
  // the caller's own $limit, a page past its first would read rows that
  // limit leaves out, and a $skip after it would skip what the page keeps.
  if (ast::is_given(raw.skip)) stages.push_back(Json{{"$skip", *raw.skip}});
  if (ast::is_given(raw.limit)) stages.push_back(Json{{"$limit", *raw.limit}});
  if (auto s = check_leading_matches(stages, schema); !s) return std::move(s).failure();

  // Ahead of every caller stage: a stage placed before it could reshape the
  // documents ($addFields, $replaceRoot, $group) and defeat the test.
  if (auto access = access_condition(schema, registry, ctx)) {
    guard_caller_exprs(stages, *access);
    stages.insert(stages.begin(), Json{{"$match", std::move(*access)}});
  }
  return stages;
}

}  // namespace orvane::pipeline::raw
