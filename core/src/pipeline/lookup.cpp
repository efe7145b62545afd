// Relation lookups and their shared expression builders.
#include "pipeline/lookup.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "pipeline/projection.hpp"
#include "pipeline/query_checks.hpp"
#include "pipeline/util.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::lookup {

namespace {

using ast::resolve_param;

std::string dollar(std::string_view field) {
  std::string out = "$";
  out += field;
  return out;
}

bool is_text2query(const Registry& registry) {
  return registry.policy().profile == schema::registry::Profile::Text2Query;
}

// One condition alone, or all of them under "$and".
Json match_of(Json::array_t conditions) {
  if (conditions.size() == 1) return object_of("$match", std::move(conditions.front()));
  return object_of("$match", object_of("$and", Json(std::move(conditions))));
}

// A sort that reaches into a joined relation (author.name) can only run once
// the nested lookups have placed their documents.
bool sort_needs_joins(const Json* sort) {
  if (sort == nullptr) return false;
  auto paths = types::sort_paths(*sort);
  return paths && std::any_of(paths->begin(), paths->end(),
                              [](std::string_view path) { return path.find('.') != std::string_view::npos; });
}

// Whether a federated merge joins through the hidden field: the lookup
// fetches it then, and the merge removes it.
bool joins_through(std::span<const std::string> join_keys, const schema::Schema& target, std::string_view hidden) {
  return std::any_of(join_keys.begin(), join_keys.end(),
                     [&](const std::string& key) { return rbac::reaches_hidden_join(target, key, hidden); });
}

// The $project stages at the end of a lookup: "_id", the selected fields and
// computes (undeclared names read nothing and are left out) and nested
// relations, and the inputs of the selected synchronous computes, each once,
// less what the context may not read. A selection without a declared field
// means every field, as at the root: every field the context may read, or
// no projection when nothing narrows the fields. Documents reached through a
// link whose key the context may not read (`hidden`, the link's foreign
// field) never carry it, "_id" included: "_id": 0 beside what is kept, or
// after a projection that keeps nothing else (alone, "_id": 0 would keep
// every other field).
void push_projection(Json::array_t& stages, const ast::RelAst& rel, const schema::Schema& target,
                     std::string_view hidden, const Registry& registry, const Context* ctx) {
  if (!hidden.empty() && joins_through(rel.join_keys, target, hidden)) hidden = {};
  const bool hides_id = !hidden.empty() && types::root_segment(hidden) == "_id";
  const rbac::ReadableNames allowed = projection::readable_field_set(target, ctx, registry);
  std::optional<Json> every;
  if (projection::reads_every_field(rel.fields, target)) {
    every = projection::every_readable_field(target, allowed);
    if (!every) {
      if (!hidden.empty()) {
        stages.push_back(object_of("$project", object_of(std::string(types::root_segment(hidden)), 0)));
      }
      return;
    }
  }
  Json keep = every ? std::move(*every) : Json::object();
  keep["_id"] = 1;
  for (const auto& field : rel.fields) {
    const bool computed = std::any_of(target.computes.begin(), target.computes.end(),
                                      [&](const auto& entry) { return entry.first == field; });
    if (computed || target.fields.contains(types::root_segment(field))) keep[field] = 1;
  }
  for (const auto& nested : rel.relations) keep[nested.first] = 1;
  for (const auto& field : rel.fields) {
    for (const auto& [name, def] : target.computes) {
      if (name != field) continue;
      if (def.fn) {
        for (const auto& dep : def.depends) keep[dep] = 1;
      }
      break;
    }
  }
  projection::keep_readable(keep, target, allowed);
  projection::drop_hidden_join(keep, target, hidden);
  projection::add_join_keys(keep, rel.join_keys);
  const bool keeps_more_than_id = keep.size() > 1;
  if (hides_id && keeps_more_than_id) keep["_id"] = 0;
  stages.push_back(object_of("$project", std::move(keep)));
  if (hides_id && !keeps_more_than_id) stages.push_back(object_of("$project", object_of("_id", 0)));
}

Status refuse_depth(bool text2query, std::size_t depth, std::size_t max_depth, std::size_t paging_depth) {
  const std::string d = std::to_string(depth), m = std::to_string(max_depth), p = std::to_string(paging_depth),
                    pm = std::to_string(kMaxPagingDepth);
  if (text2query) {
    return fail(fmt("ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）", {d, m, p, pm}));
  }
  return fail(fmt("关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）——拒绝静默降级", {d, m, p, pm}));
}

}  // namespace

Json unwind_stage(std::string_view name) {
  Json spec = object_of("path", dollar(name));
  spec.get_ref<Json::object_t&>().emplace("preserveNullAndEmptyArrays", true);
  return object_of("$unwind", std::move(spec));
}

std::string let_variable(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.reserve(prefix.size() + name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits, "_" and every byte of a non-ASCII character are
    // what a variable name may hold after its first letter.
    const bool kept = u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out.push_back(kept ? c : '_');
  }
  return out;
}

Json rel_let_expr(std::string_view field, bool is_array) {
  const std::string f = dollar(field);
  if (is_array) return object_of("$cond", array_of(object_of("$isArray", f), f, Json::array()));
  return object_of("$ifNull", array_of(f, nullptr));
}

Json rel_match_expr(std::string_view field, std::string_view variable, bool is_array) {
  std::string v = "$$";
  v += variable;
  return object_of("$expr", object_of(is_array ? "$in" : "$eq", array_of(dollar(field), std::move(v))));
}

void push_row_conditions(Json::array_t& conditions, const schema::Schema& schema, const Registry& registry,
                         const Context* ctx) {
  const auto& policy = registry.policy();
  if (auto owner = permission::owner_condition(policy.roleRules, schema, ctx)) conditions.push_back(std::move(*owner));
  if (auto row = rbac::row_condition(policy, schema.name, ctx, "read")) conditions.push_back(std::move(*row));
}

bool is_array_local_field(const schema::Schema& schema, std::string_view field) {
  auto it = schema.fields.find(field);
  return it != schema.fields.end() && it->second.type == "array";
}

Result<Json> build_lookup(const LookupSite& site, const Json& params, std::size_t depth, std::size_t paging_depth,
                          const Registry& registry, const Context* ctx) {
  const bool text2query = is_text2query(registry);
  const schema::Schema& target = site.target.schema;
  const ast::ParamMap& own = site.rel.params;

  const Json* condition = resolve_param(own, "condition", params);
  const Json* sort = resolve_param(own, "sort", params);
  const Json* skip = resolve_param(own, "skip", params);
  const Json* limit = resolve_param(own, "limit", params);
  const std::string let_name = let_variable(kLetPrefix, site.def.localField);

  Json capped_limit;
  if (text2query && limit != nullptr && limit->is_number()) {
    if (auto refused = checks::refuse_negative_t2q_limit(true, *limit); !refused) return std::move(refused).failure();
    capped_limit = checks::capped_t2q_limit(*limit);
    limit = &capped_limit;
  }

  const bool paged = ast::is_given(skip) || ast::is_given(limit);
  const std::size_t max_depth = text2query ? kMaxDepthT2q : kMaxDepth;
  if (depth >= max_depth || (paged && paging_depth >= kMaxPagingDepth)) {
    return refuse_depth(text2query, depth, max_depth, paging_depth).failure();
  }
  if (stack::exhausted()) return stack::exhausted_failure();

  const bool is_array = is_array_local_field(site.parent, site.def.localField);
  const std::string_view hidden = rbac::hidden_join_field(registry.policy(), site.parent, ctx, site.def.localField,
                                                          site.def.foreignField, site.parent_hidden);
  Json::array_t conditions;
  conditions.push_back(rel_match_expr(site.def.foreignField, let_name, is_array));
  push_row_conditions(conditions, target, registry, ctx);
  if (ast::is_given(condition)) {
    // Anything but an object would stand in the $match beside the join and
    // the row conditions as a value no store reads as a condition.
    if (!condition->is_object()) return fail(fmt("条件必须是对象，收到 {}", {condition->type_name()}));
    if (auto s = types::validate_condition(*condition); !s) return std::move(s).failure();
    if (auto s = types::validate_condition_shape(target, *condition, text2query); !s) return std::move(s).failure();
    if (auto s = checks::refuse_agg_compute_condition(target, *condition); !s) return std::move(s).failure();
    row_guard::append_behind(conditions, 1, *condition);
  }

  Json::array_t stages;
  stages.push_back(match_of(std::move(conditions)));

  if (ast::is_given(sort)) {
    if (auto s = types::validate_sort_shape(target, *sort, text2query); !s) return std::move(s).failure();
    if (auto s = checks::refuse_agg_compute_sort(target, *sort); !s) return std::move(s).failure();
  }
  const bool deferred = sort_needs_joins(sort);
  if (!deferred) util::append_order(stages, sort, skip, limit);

  for (const ast::NamedRel* selection : ast::last_of_each(site.rel.relations)) {
    const auto& [nested_name, nested_rel] = *selection;
    auto def = target.relations.find(nested_name);
    if (def == target.relations.end()) {
      return fail(fmt("关系 \"{}\" 未在 schema \"{}\" 中定义", {nested_name, target.name}));
    }
    auto entry = registry.get_entry(def->second.model);
    if (!entry) return std::move(entry).failure();
    const LookupSite nested{nested_name, nested_rel, def->second, *entry.value(), target, hidden};
    auto stage = build_lookup(nested, params, depth + 1, paged ? paging_depth + 1 : paging_depth, registry, ctx);
    if (!stage) return std::move(stage).failure();
    stages.push_back(std::move(stage).value());
    if (def->second.type == "one") stages.push_back(unwind_stage(nested_name));
  }

  if (deferred) util::append_order(stages, sort, skip, limit);
  push_projection(stages, site.rel, target, hidden, registry, ctx);

  Json lookup = Json::object();
  lookup["as"] = site.name;
  lookup["from"] = target.collection;
  lookup["let"] = object_of(let_name, rel_let_expr(site.def.localField, is_array));
  lookup["pipeline"] = Json(std::move(stages));
  return object_of("$lookup", std::move(lookup));
}

}  // namespace orvane::pipeline::lookup
