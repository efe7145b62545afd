// Planning relation-aggregate predicates: the rewritten condition, the rights
// the predicates need, and one $lookup per predicate.
#include <utility>

#include "pipeline/lookup.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"
#include "rbac.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::relation_filter {

namespace {

// The one refusal text shared by every access check in this file, so a refused field, relation or
// model all give the caller the same answer.
constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";
// The let variables of predicate and drill-down lookups are these prefixes
// and the local field.
constexpr std::string_view kPredicateLet = "rel_";
constexpr std::string_view kDrillDownLet = "nrel_";


// Only first-level names match: a dotted key such as "orders.total" is not a relation name, so
// callers test its root separately.
bool is_relation(const schema::Schema& schema, std::string_view name) {
  return schema.relations.find(name) != schema.relations.end();
}

Fail too_deep() { return fail(fmt("条件嵌套过深（超过 {} 层）", {std::to_string(kMaxConditionDepth)})); }

// A predicate's place in the rewritten condition tests its lookup array's first element. For
// lookup_as "x", a plain predicate becomes {"x.0": {"$exists": true}} and a negated one becomes
// {"x.0": {"$exists": false}}, which keeps only the rows with no match (an anti-join).
Json proxy_entry(const RelPredicate& pred) { return proxy_cond(pred.negated); }

// Keys are handled in order. Logical groups are rewritten recursively. "$not" must wrap exactly
// one relation key. A relation key becomes a predicate plus its proxy entry. A dotted path through
// a relation is refused. Every other key and its value is copied unchanged. Depth and stack were
// already checked by rewrite_value.
Result<Json> rewrite_object(const schema::Schema& schema, const Registry& registry, const Json& value,
                            std::vector<RelPredicate>& predicates, std::size_t depth) {
  Json out = Json::object();
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    if (util::is_logical_group(key)) {
      if (!item.value().is_array()) return fail(fmt("{} 需要数组", {key}));
      auto rewritten = rewrite_value(schema, registry, item.value(), predicates, depth + 1);
      if (!rewritten) return rewritten;
      out[key] = std::move(rewritten).value();
    } else if (key == "$not") {
      const Json& inner = item.value();
      if (!inner.is_object()) return fail("$not 需要对象（仅支持包裹单个关系聚合谓词）");
      if (inner.size() != 1) return fail("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
      const std::string& inner_key = inner.begin().key();
      if (!is_relation(schema, inner_key)) {
        return fail(fmt("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"{}\"", {inner_key}));
      }
      if (auto s = build_pred(schema, registry, inner_key, inner.begin().value(), true, predicates); !s) {
        return std::move(s).failure();
      }
      // Reads predicates.back(), so it relies on the successful build_pred call having pushed this
      // predicate last; the proxy key and the stage built later both use its lookup_as.
      out[predicates.back().lookup_as + ".0"] = proxy_entry(predicates.back());
    } else if (is_relation(schema, key)) {
      if (auto s = build_pred(schema, registry, key, item.value(), false, predicates); !s) {
        return std::move(s).failure();
      }
      out[predicates.back().lookup_as + ".0"] = proxy_entry(predicates.back());
    } else if (const auto dot = key.find('.'); dot != std::string::npos && is_relation(schema, key.substr(0, dot))) {
      return fail(fmt("二级关系路径 \"{}\" 首批不支持（关系聚合谓词仅支持一级关系）", {key}));
    } else {
      // Copied without descent: operator objects under a field, such as {"$gt": 1}, are kept
      // exactly as written.
      out[key] = item.value();
    }
  }
  return out;
}

// A filter that is not an object passes. Arrays under "$and"/"$or"/"$nor" are checked element by
// element. A logical key holding a non-array is skipped. Every field key must pass the static read
// rule and the RBAC overlay, and must not reach the hidden join field.
Status check_fields(const Registry& registry, const schema::Schema& model, const Context* ctx, const Json& filter,
                    std::string_view hidden, std::size_t depth) {
  if (!filter.is_object()) return ok_status();
  if (depth >= kMaxConditionDepth) return too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();
  const auto& policy = registry.policy();
  for (const auto& item : filter.items()) {
    const std::string& key = item.key();
    if (util::is_logical_group(key)) {
      if (!item.value().is_array()) continue;
      for (const auto& element : item.value()) {
        if (auto s = check_fields(registry, model, ctx, element, hidden, depth + 1); !s) return s;
      }
      continue;
    }
    // Other operator keys ("$expr" and the like) are skipped whole; their contents are not checked
    // here.
    if (!key.empty() && key.front() == '$') continue;
    if (!permission::is_field_readable(policy.roleRules, model, ctx, key) ||
        !rbac::is_field_readable_overlay(policy, model, ctx, key) || rbac::reaches_hidden_join(model, key, hidden)) {
      return fail(std::string(kNoAccess));
    }
  }
  return ok_status();
}

// Unlike check_fields, hitting the depth limit returns the filter unchanged rather than failing.
// Example with prefix "d.": {"s": 1, "$or": [{"n": 2}]} becomes {"d.s": 1, "$or": [{"d.n": 2}]}.
Result<Json> prefix_at(const Json& filter, std::string_view prefix, std::size_t depth) {
  if (!filter.is_object() || depth >= kMaxConditionDepth) return filter;
  if (stack::exhausted()) return stack::exhausted_failure();
  Json out = Json::object();
  for (const auto& item : filter.items()) {
    const std::string& key = item.key();
    if (util::is_logical_group(key) && item.value().is_array()) {
      Json parts = Json::array();
      for (const auto& element : item.value()) {
        auto part = prefix_at(element, prefix, depth + 1);
        if (!part) return part;
        parts.push_back(std::move(part).value());
      }
      out[key] = std::move(parts);
    } else if (!key.empty() && key.front() == '$') {
      out[key] = item.value();
    } else {
      std::string prefixed(prefix);
      prefixed += key;
      out[std::move(prefixed)] = item.value();
    }
  }
  return out;
}

// The relation may be read, and so may the model behind it: its read rule
// (a "creator" entry assumed, the owner condition narrows the rows) and its
// RBAC read action.
Status check_model_readable(const Registry& registry, const schema::Schema& model, const Context* ctx) {
  if (!permission::evaluate(registry.policy().roleRules, ctx, model.read, permission::CreatorCheck::assume())) {
    return fail(std::string(kNoAccess));
  }
  return rbac::ensure_read(registry.policy(), model.name, ctx);
}

// The predicate's filters compare the related models' fields with the
// caller's values, whatever the context.
Status check_predicate_numbers(const Registry& registry, const RelPredicate& pred) {
  // A predicate with no filter of its own skips straight to its drill-downs, each checked against
  // its own model's schema.
  if (pred.filter) {
    auto entry = registry.get_entry(pred.model);
    if (!entry) return std::move(entry).failure();
    if (auto s = types::check_condition_numbers(entry.value()->schema, *pred.filter); !s) return s;
  }
  for (const auto& nested : pred.nested) {
    auto inner = registry.get_entry(nested.model);
    if (!inner) return std::move(inner).failure();
    if (auto s = types::check_condition_numbers(inner.value()->schema, nested.filter); !s) return s;
  }
  return ok_status();
}

// `schema` declares the predicate's relation; `hidden` is its own hidden
// join field.
Status check_predicate(const Registry& registry, const schema::Schema& schema, std::string_view hidden,
                       const RelPredicate& pred, const Context* ctx) {
  // Each hidden join field derives from the one above it. pred_hidden comes from the parent's
  // `hidden`, and each nested_hidden comes from pred_hidden. Filters are checked against the field
  // their level hides.
  auto entry = registry.get_entry(pred.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& model = entry.value()->schema;
  const auto& policy = registry.policy();
  // Yields the foreign field when the local field is unreadable, or itself reaches the parent's
  // hidden field, and empty otherwise. Filtering on that foreign field would otherwise reveal the
  // hidden local value.
  const std::string_view pred_hidden =
      rbac::hidden_join_field(policy, schema, ctx, pred.local_field, pred.foreign_field, hidden);
  if (pred.filter) {
    if (auto s = check_filter_readable(registry, model, ctx, *pred.filter, pred_hidden); !s) return s;
  }
  for (const auto& nested : pred.nested) {
    if (!permission::is_relation_readable(policy.roleRules, model, ctx, nested.relation)) {
      return fail(std::string(kNoAccess));
    }
    auto inner = registry.get_entry(nested.model);
    if (!inner) return std::move(inner).failure();
    const std::string_view nested_hidden =
        rbac::hidden_join_field(policy, model, ctx, nested.local_field, nested.foreign_field, pred_hidden);
    if (auto s = check_filter_readable(registry, inner.value()->schema, ctx, nested.filter, nested_hidden); !s) {
      return s;
    }
  }
  for (const auto& [alias, def] : pred.aggs) {
    // An aggregate without a field reads no column, so only field-bearing aggregates are checked.
    if (!def.field) continue;
    if (!permission::is_field_readable(policy.roleRules, model, ctx, *def.field) ||
        !rbac::is_field_readable_overlay(policy, model, ctx, *def.field) ||
        rbac::reaches_hidden_join(model, *def.field, pred_hidden)) {
      return fail(std::string(kNoAccess));
    }
  }
  if (auto s = rbac::ensure_read(policy, model.name, ctx); !s) return s;
  // Counting or comparing a model's documents reads them: a model the context
  // may not read is closed to predicates as it is to selections.
  if (auto s = check_model_readable(registry, model, ctx); !s) return s;
  for (const auto& nested : pred.nested) {
    auto inner = registry.get_entry(nested.model);
    if (!inner) return std::move(inner).failure();
    if (auto s = check_model_readable(registry, inner.value()->schema, ctx); !s) return s;
  }
  return ok_status();
}

// Callers always push the join expression first, so the list holds at least one condition; a
// single one is returned bare, without "$and".
Json and_of(Json::array_t list) {
  if (list.size() == 1) return std::move(list.front());
  return Json{{"$and", Json(std::move(list))}};
}

// Builds {"$lookup": {from, let: {variable: let_value}, pipeline, as}}, with a single let variable
// per stage.
Json lookup_stage(const std::string& from, std::string variable, Json let_value, Json::array_t pipeline,
                  const std::string& as) {
  Json stage = Json::object();
  stage["from"] = from;
  stage["let"] = Json{{std::move(variable), std::move(let_value)}};
  stage["pipeline"] = Json(std::move(pipeline));
  stage["as"] = as;
  return Json{{"$lookup", std::move(stage)}};
}

// The inner pipeline runs in this order: the drill-down lookups, so their arrays exist for the
// prefixed filters; one $match; a $group keyed by the foreign field; then a $match on the having
// condition. The outer array is non-empty only when some group meets the having condition.
Result<Json> predicate_stage(const schema::Schema& schema, const Registry& registry, const Context* ctx,
                             const RelPredicate& pred) {
  auto entry = registry.get_entry(pred.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& model = entry.value()->schema;

  Json::array_t pipeline;
  Json::array_t prefixed;
  for (const auto& nested : pred.nested) {
    auto inner = registry.get_entry(nested.model);
    if (!inner) return std::move(inner).failure();
    const schema::Schema& inner_model = inner.value()->schema;
    // Whether the local field is an array selects the form of the match and let expressions on
    // both levels.
    const bool is_array = lookup::is_array_local_field(model, nested.local_field);
    std::string variable = lookup::let_variable(kDrillDownLet, nested.local_field);
    Json::array_t conditions;
    conditions.push_back(lookup::rel_match_expr(nested.foreign_field, variable, is_array));
    lookup::push_row_conditions(conditions, inner_model, registry, ctx);
    Json let_value = lookup::rel_let_expr(nested.local_field, is_array);
    pipeline.push_back(lookup_stage(inner_model.collection, std::move(variable), std::move(let_value),
                                    {Json{{"$match", and_of(std::move(conditions))}}}, nested.lookup_as));
    // Prefixed with the drill-down's lookup_as, so {"state": "x"} with lookup_as "d" tests
    // {"d.state": "x"} against the joined array.
    auto filter = prefix_filter(nested.filter, nested.lookup_as + ".");
    if (!filter) return filter;
    prefixed.push_back(std::move(filter).value());
  }

  const bool is_array = lookup::is_array_local_field(schema, pred.local_field);
  std::string variable = lookup::let_variable(kPredicateLet, pred.local_field);
  Json::array_t conditions;
  conditions.push_back(lookup::rel_match_expr(pred.foreign_field, variable, is_array));
  // The caller's filters come behind the row conditions; they hold field
  // conditions only, no "$expr" that a reordering store could run early.
  lookup::push_row_conditions(conditions, model, registry, ctx);
  if (pred.filter) conditions.push_back(*pred.filter);
  for (auto& filter : prefixed) conditions.push_back(std::move(filter));

  // With no matched rows $group emits nothing, so the lookup array stays empty and a plain
  // predicate's proxy fails.
  Json group = Json{{"_id", "$" + pred.foreign_field}};
  for (const auto& [alias, def] : pred.aggs) group[alias] = group::acc_expr(def);
  pipeline.push_back(Json{{"$match", and_of(std::move(conditions))}});
  pipeline.push_back(Json{{"$group", std::move(group)}});
  pipeline.push_back(Json{{"$match", pred.having}});
  Json let_value = lookup::rel_let_expr(pred.local_field, is_array);
  return lookup_stage(model.collection, std::move(variable), std::move(let_value), std::move(pipeline),
                      pred.lookup_as);
}

}  // namespace

Json proxy_cond(bool negated) { return Json{{"$exists", !negated}}; }

Result<Json> prefix_filter(const Json& filter, std::string_view prefix) { return prefix_at(filter, prefix, 0); }

Status check_filter_readable(const Registry& registry, const schema::Schema& model, const Context* ctx,
                             const Json& filter, std::string_view hidden) {
  return check_fields(registry, model, ctx, filter, hidden, 0);
}

// Arrays are rewritten element by element at depth + 1. Objects go to rewrite_object at the same
// depth. Scalars are returned as they are. Predicates accumulate in `predicates` across the whole
// walk.
Result<Json> rewrite_value(const schema::Schema& schema, const Registry& registry, const Json& value,
                           std::vector<RelPredicate>& predicates, std::size_t depth) {
  if (depth >= kMaxConditionDepth) return too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) {
      auto rewritten = rewrite_value(schema, registry, element, predicates, depth + 1);
      if (!rewritten) return rewritten;
      out.push_back(std::move(rewritten).value());
    }
    return out;
  }
  if (value.is_object()) return rewrite_object(schema, registry, value, predicates, depth);
  return value;
}

// Validation and rewriting come first. A condition with no relation key yields an empty optional
// and discards the rewrite. Otherwise relation access is checked, then per-predicate access (with
// a context), then numbers. Stages are built last, and the condition is stored only once all of
// that has succeeded.
Result<std::optional<RelationFilterPlan>> plan(const schema::Schema& schema, const Registry& registry,
                                               const Context* ctx, const Json& condition, std::string_view hidden) {
  if (auto s = types::validate_condition(condition); !s) return std::move(s).failure();
  RelationFilterPlan out;
  auto rewritten = rewrite_value(schema, registry, condition, out.predicates);
  if (!rewritten) return std::move(rewritten).failure();
  if (out.predicates.empty()) return std::optional<RelationFilterPlan>();

  const permission::NameSet readable = permission::get_readable_relations(registry.policy().roleRules, schema, ctx);
  // An absent set leaves relation names unchecked here; a present one must contain every
  // predicate's relation.
  if (readable) {
    for (const auto& pred : out.predicates) {
      if (!readable->contains(pred.relation)) return fail(std::string(kNoAccess));
    }
  }
  // Without a context the per-predicate field and model checks are skipped; the number checks and
  // stages below still run.
  if (ctx != nullptr) {
    for (const auto& pred : out.predicates) {
      if (auto s = check_predicate(registry, schema, hidden, pred, ctx); !s) return std::move(s).failure();
    }
  }
  // Stages follow the order of out.predicates, the same order in which the proxy keys were written
  // into the condition.
  for (const auto& pred : out.predicates) {
    if (auto s = check_predicate_numbers(registry, pred); !s) return std::move(s).failure();
    auto stage = predicate_stage(schema, registry, ctx, pred);
    if (!stage) return std::move(stage).failure();
    out.stages.push_back(std::move(stage).value());
  }
  out.condition = std::move(rewritten).value();
  return std::optional<RelationFilterPlan>(std::move(out));
}

}  // namespace orvane::pipeline::relation_filter
