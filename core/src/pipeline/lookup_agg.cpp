// The stages of relation-aggregate computes: one $lookup per compute into a
// temporary array, then one $addFields reducing every array to its value.
#include <string>
#include <utility>

#include "pipeline/lookup.hpp"
#include "rbac.hpp"
#include "text.hpp"

namespace orvane::pipeline::lookup {

namespace {

// One let variable serves every compute: each lookup has its own scope.
constexpr std::string_view kAggVariable = "aggv";
constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// The aggregate of a joined array `array` ("$_name") whose documents hold the
// aggregated field at `path` ("$_name.field"); null for an unknown operator.
Json agg_expression(std::string_view op, const std::string& array, const std::string& path) {
  Json size = Json{{"$size", Json{{"$ifNull", Json::array({array, Json::array()})}}}};
  if (op == "$count") return size;
  if (op == "$sum") {
    // A plain sum gives 0 for an empty relation; the other aggregates give
    // null there, and so does this one.
    Json empty = Json{{"$eq", Json::array({std::move(size), 0})}};
    return Json{{"$cond", Json::array({std::move(empty), nullptr, Json{{"$sum", path}}})}};
  }
  if (op == "$avg" || op == "$min" || op == "$max") return Json{{std::string(op), path}};
  return nullptr;
}

// The related model may be read through the relation, and so may the field
// the aggregate reads: not the relation's foreign field where the context
// may not read its local one (`hidden`), whose values are the local ones.
Status check_access(const schema::Schema& schema, const schema::Schema& related, std::string_view relation,
                    const std::string* field, std::string_view hidden, const Registry& registry,
                    const Context* ctx) {
  const auto& policy = registry.policy();
  const auto& rules = policy.roleRules;
  bool allowed = permission::is_relation_readable(rules, schema, ctx, relation) &&
                 permission::evaluate(rules, ctx, related.read, permission::CreatorCheck::assume());
  if (allowed && field != nullptr) {
    allowed = permission::is_field_readable(rules, related, ctx, *field) &&
              rbac::is_field_readable_overlay(policy, related, ctx, *field) &&
              !rbac::reaches_hidden_join(related, *field, hidden);
  }
  if (!allowed) return fail(std::string(kNoAccess));
  return rbac::ensure_read(policy, related.name, ctx);
}

}  // namespace

Result<Json::array_t> build_agg_stages(const schema::Schema& schema, std::string_view hidden,
                                       const Registry& registry, const Context* ctx, const ComputeNames& names) {
  Json::array_t stages;
  if (schema.computes.empty() || names.empty()) return stages;
  const rbac::ReadableNames readable(registry.policy(), schema, ctx);

  Json values = Json::object();
  for (const auto& [name, def] : schema.computes) {
    if (!names.contains(name) || !readable.compute(name) || !def.agg) continue;

    const Json& agg = *def.agg;
    if (!agg.is_object() || agg.empty()) {
      return fail(fmt("计算列 \"{}\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）", {name}));
    }
    const auto first = agg.begin();
    const std::string& op = first.key();
    const std::string path = first->is_string() ? first->get<std::string>() : std::string();
    const auto dot = path.find('.');
    const std::string relation = path.substr(0, dot);
    const std::string field = dot == std::string::npos ? std::string() : path.substr(dot + 1);

    auto rel = schema.relations.find(relation);
    if (rel == schema.relations.end()) {
      return fail(fmt("计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义", {name, relation}));
    }
    auto entry = registry.get_entry(rel->second.model);
    if (!entry) return std::move(entry).failure();
    const schema::Schema& related = entry.value()->schema;
    if (ctx != nullptr) {
      const std::string_view related_hidden = rbac::hidden_join_field(
          registry.policy(), schema, ctx, rel->second.localField, rel->second.foreignField, hidden);
      auto access = check_access(schema, related, relation, dot == std::string::npos ? nullptr : &field,
                                 related_hidden, registry, ctx);
      if (!access) return std::move(access).failure();
    }

    const bool is_array = is_array_local_field(schema, rel->second.localField);
    Json::array_t conditions;
    conditions.push_back(rel_match_expr(rel->second.foreignField, kAggVariable, is_array));
    push_row_conditions(conditions, related, registry, ctx);
    Json match = conditions.size() == 1 ? std::move(conditions.front()) : Json{{"$and", Json(std::move(conditions))}};

    const std::string array = "$_" + name;
    Json lookup = Json::object();
    lookup["as"] = "_" + name;
    lookup["from"] = related.collection;
    lookup["let"] = Json{{std::string(kAggVariable), rel_let_expr(rel->second.localField, is_array)}};
    lookup["pipeline"] = Json::array({Json{{"$match", std::move(match)}}});
    stages.push_back(Json{{"$lookup", std::move(lookup)}});

    Json value = agg_expression(op, array, array + "." + field);
    if (value.is_null()) {
      return fail(fmt("计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {name, op}));
    }
    values[name] = std::move(value);
  }
  if (!values.empty()) stages.push_back(Json{{"$addFields", std::move(values)}});
  return stages;
}

}  // namespace orvane::pipeline::lookup
