// Pipeline assembly: the mode a query asks for, and normal mode.
#include "pipeline/build.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/query_checks.hpp"
#include "pipeline/raw.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"
#include "row_guard.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::build {

// The new stage is built first. The scan replaces the whole first stage that has a member `key`,
// which drops that stage's other members. Stages [{$match}, {$limit: 5}] with key "$limit" and
// value 10 become [{$match}, {$limit: 10}].
void override_or_append(Json::array_t& stages, std::string_view key, Json value) {
  Json stage = Json::object();
  stage[std::string(key)] = std::move(value);
  for (auto& existing : stages) {
    if (member(existing, key) != nullptr) {
      existing = std::move(stage);
      return;
    }
  }
  stages.push_back(std::move(stage));
}

namespace {

// This is true only for a declared field of type "object" whose nested declarations
// types::is_truthy accepts. An undeclared name gives false.
bool is_nested_object_field(const schema::Schema& schema, const std::string& name) {
  auto it = schema.fields.find(name);
  if (it == schema.fields.end()) return false;
  const auto& def = it->second;
  return def.type == "object" && def.fields && types::is_truthy(*def.fields);
}

}  // namespace

// A selection "addr" with fields [city, zip] adds "addr.city" and "addr.zip". Every selection of a
// flattened name adds its fields, and erase_if then removes every entry of that name. Selections
// that name no nested object field stay as relations.
void flatten_object_fields_impl(std::vector<std::string>& fields, ast::RelList& relations,
                                const schema::Schema& schema) {
  if (relations.empty() || schema.fields.empty()) return;
  std::set<std::string, std::less<>> flattened;
  for (const auto& [name, rel] : relations) {
    if (!is_nested_object_field(schema, name)) continue;
    for (const auto& sub : rel.fields) fields.push_back(name + "." + sub);
    flattened.insert(name);
  }
  if (flattened.empty()) return;
  std::erase_if(relations, [&](const auto& entry) { return flattened.count(entry.first) != 0; });
}

namespace {

using schema::registry::Registry;

// The root parameters, resolved once; nullptr where the query names none or
// the request lacks the value. `limit` may point at `forced_limit`, so the
// object stays where it was made.
struct RootParams {
  // Resolved in the order condition, group, having, sort, skip, limit,
  // pipeline.
  RootParams(const ast::ParamMap& own, const Json& params)
      : condition(ast::resolve_param(own, "condition", params)),
        group(ast::resolve_param(own, "group", params)),
        having(ast::resolve_param(own, "having", params)),
        sort(ast::resolve_param(own, "sort", params)),
        skip(ast::resolve_param(own, "skip", params)),
        limit(ast::resolve_param(own, "limit", params)),
        pipeline(ast::resolve_param(own, "pipeline", params)) {}

  // These point into the caller's `params`, or, for limit, at forced_limit, so `params` must
  // outlive this object.
  const Json* condition;
  const Json* group;
  const Json* having;
  const Json* sort;
  const Json* skip;
  const Json* limit;
  const Json* pipeline;
  Json forced_limit;  // the limit text2query imposes, when it does

  // Copies are deleted because `limit` may point at this object's own forced_limit, and a copy
  // would still point at the original's.
  RootParams(const RootParams&) = delete;
  RootParams& operator=(const RootParams&) = delete;
};

// Under text2query every read is capped: a numeric limit is cut to the cap,
// anything else (none, null, text) becomes the cap.
Status force_t2q_limit(RootParams& root, bool text2query) {
  // Outside text2query, nothing changes. A numeric limit is first checked for a negative value,
  // then replaced by the capped value. A missing, null or non-numeric limit becomes kT2qMaxLimit.
  // In every text2query case, limit ends up pointing at forced_limit.
  if (!text2query) return ok_status();
  if (root.limit != nullptr && root.limit->is_number()) {
    if (auto s = checks::refuse_negative_t2q_limit(true, *root.limit); !s) return s;
    root.forced_limit = checks::capped_t2q_limit(*root.limit);
  } else {
    root.forced_limit = checks::kT2qMaxLimit;
  }
  root.limit = &root.forced_limit;
  return ok_status();
}

// The checks run in the order shape, condition, then aggregate-compute refusal, and the first
// failure is returned.
Status check_root_condition(const schema::Schema& schema, const Json& condition, bool text2query) {
  if (auto s = types::validate_condition_shape(schema, condition, text2query); !s) return s;
  if (auto s = types::validate_condition(condition); !s) return s;
  return checks::refuse_agg_compute_condition(schema, condition);
}

// The names of the model's computes that the selection asks for, by the name
// or a path below it.
lookup::ComputeNames requested_computes(const schema::Schema& schema, const std::vector<std::string>& fields) {
  const auto named = checks::computes_named(schema, fields);
  return lookup::ComputeNames(named.begin(), named.end());
}

// A given $having fails here because grouping never reaches this path. Sort is validated only when
// it is given. Flattening happens before the lookups, so object-field selections are never looked
// up as relations, and it changes the caller's ast.
Result<Json::array_t> build_normal(ast::Ast& ast, const schema::Schema& schema, const RootParams& root,
                                   std::optional<relation_filter::RelationFilterPlan> predicates,
                                   const Json& params, const Registry& registry, const permission::Context* ctx,
                                   bool text2query) {
  if (ast::is_given(root.having)) return fail("$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）");
  if (ast::is_given(root.sort)) {
    if (auto s = types::validate_sort_shape(schema, *root.sort, text2query); !s) return std::move(s).failure();
    if (auto s = checks::refuse_agg_compute_sort(schema, *root.sort); !s) return std::move(s).failure();
  }
  flatten_object_fields_impl(ast.fields, ast.relations, schema);

  Json::array_t stages;
  if (predicates) {
    // The predicate lookups fill the arrays the rewritten condition tests.
    // They run the caller's filters for every document they meet, so the
    // row conditions go ahead of them: no hidden document sets them off.
    Json::array_t rows;
    lookup::push_row_conditions(rows, schema, registry, ctx);
    // The row-guard $match is added only when push_row_conditions produced conditions, and
    // all_rows combines them into one.
    if (!rows.empty()) stages.push_back(object_of("$match", row_guard::all_rows(std::move(rows))));
    for (auto& stage : predicates->stages) stages.push_back(std::move(stage));
    // The rewritten condition is moved out of the plan, which this function owns by value.
    stages.push_back(object_of("$match", std::move(predicates->condition)));
  } else if (ast::is_given(root.condition)) {
    stages.push_back(object_of("$match", *root.condition));
  }
  if (auto s = root_lookup_stages(ast.relations, schema, ast.hidden_join, params, stages, registry, ctx); !s) {
    return std::move(s).failure();
  }
  // The sort, skip and limit stages come after the lookups, so a sort can use the looked-up
  // relation fields.
  util::append_order(stages, root.sort, root.skip, root.limit);

  // The compute stages are appended after the order stages, so in the pipeline they see only the
  // documents that the skip and limit leave.
  auto computes =
      lookup::build_agg_stages(schema, ast.hidden_join, registry, ctx, requested_computes(schema, ast.fields));
  if (!computes) return std::move(computes).failure();
  for (auto& stage : computes.value()) stages.push_back(std::move(stage));
  return stages;
}

// Grouping mode: the grouping builds the whole pipeline from the selection as
// parsed; nothing of normal mode is added.
Result<Json::array_t> build_grouped(const ast::Ast& ast, const schema::Schema& schema, const RootParams& root,
                                    const Registry& registry, const permission::Context* ctx) {
  // root.group is dereferenced without a check because build_pipeline calls this only when the
  // group is given. Relation selections are not built here; build_stages is told only whether
  // there are any.
  auto spec = group::parse(*root.group, schema, registry);
  if (!spec) return std::move(spec).failure();
  if (auto s = group::validate_read_permission(registry, schema, ctx, spec.value()); !s) {
    return std::move(s).failure();
  }
  const group::GroupParams params{root.condition, root.having, root.sort, root.skip, root.limit};
  return group::build_stages(spec.value(), ast.fields, ast.relations.empty(), params, schema, registry, ctx);
}

}  // namespace

Status root_lookup_stages(const ast::RelList& relations, const schema::Schema& schema, std::string_view hidden,
                          const Json& params, Json::array_t& stages, const Registry& registry,
                          const permission::Context* ctx) {
  // Only the last selection of each name gets a lookup. An undeclared relation fails and names
  // both the relation and the schema.
  for (const ast::NamedRel* selection : ast::last_of_each(relations)) {
    const auto& [name, rel] = *selection;
    auto def = schema.relations.find(name);
    if (def == schema.relations.end()) {
      return fail(fmt("关系 \"{}\" 未在 schema \"{}\" 中定义", {name, schema.name}));
    }
    auto entry = registry.get_entry(def->second.model);
    if (!entry) return std::move(entry).failure();
    const lookup::LookupSite site{name, rel, def->second, *entry.value(), schema, hidden};
    // The two zero arguments start the lookup at the root level of nesting.
    auto stage = lookup::build_lookup(site, params, 0, 0, registry, ctx);
    if (!stage) return std::move(stage).failure();
    stages.push_back(std::move(stage).value());
    // A "one" relation gets the stage from lookup::unwind_stage right after its lookup. A "many"
    // relation does not.
    if (def->second.type == "one") stages.push_back(lookup::unwind_stage(name));
  }
  return ok_status();
}

Result<Json::array_t> build_pipeline(ast::Ast& ast, const Json& params, const Registry& registry,
                                     const permission::Context* ctx) {
  auto entry = registry.get_entry(ast.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  // The text2query profile comes from the registry policy and affects both the limit cap and the
  // shape checks below.
  const bool text2query = registry.policy().profile == schema::registry::Profile::Text2Query;

  RootParams root(ast.params, params);
  // The cap is applied before the raw-mode branch, so a caller's own pipeline gets the same limit.
  if (auto s = force_t2q_limit(root, text2query); !s) return std::move(s).failure();

  // Raw mode takes over whenever "pipeline" resolves to an array. The condition check and planning
  // below are skipped.
  if (root.pipeline != nullptr && root.pipeline->is_array()) {
    const raw::RawParams raw{*root.pipeline, root.condition, root.sort, root.skip, root.limit};
    return raw::build_raw(ast, schema, raw, registry, ctx);
  }

  std::optional<relation_filter::RelationFilterPlan> predicates;
  // The condition is checked and planned before the grouping decision, so a grouped query still
  // has its condition validated.
  if (ast::is_given(root.condition)) {
    if (auto s = check_root_condition(schema, *root.condition, text2query); !s) return std::move(s).failure();
    auto planned = relation_filter::plan(schema, registry, ctx, *root.condition, ast.hidden_join);
    if (!planned) return std::move(planned).failure();
    predicates = std::move(planned).value();
  }
  if (ast::is_given(root.group)) {
    // A grouping cannot take a condition that needs relation predicates, so a plan together with
    // $group fails.
    if (predicates) return fail("$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）");
    return build_grouped(ast, schema, root, registry, ctx);
  }
  return build_normal(ast, schema, root, std::move(predicates), params, registry, ctx, text2query);
}

}  // namespace orvane::pipeline::build
