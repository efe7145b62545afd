// Relation-aggregate predicates: condition keys that name a relation and test
// aggregates over the related documents. Each becomes a $lookup whose array
// holds a document only when the aggregates meet the predicate, and a proxy
// test on that array in the rewritten condition. The "__rp"/"__rn" names are
// read back by the two-phase read split and the SQL translation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/group.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::relation_filter {

using permission::Context;
using schema::registry::Registry;

// Conditions and predicate filters nest logical groups at most this deep; the
// walks over them recurse.
inline constexpr std::size_t kMaxConditionDepth = 128;

inline constexpr std::string_view kPredicatePrefix = "__rp";
inline constexpr std::string_view kDrillDownPrefix = "__rn";

// A filter on a relation of the predicate's related model (one level down).
struct NestedRelFilter {
  std::string relation;
  std::string lookup_as;  // "__rn{i}__{relation}" once the predicate is assembled
  std::string model;
  std::string local_field;
  std::string foreign_field;
  Json filter;  // on the nested model's fields
};

struct RelPredicate {
  std::string relation;
  std::string lookup_as;  // "__rp{N}__{relation}"
  std::string model;
  std::string local_field;
  std::string foreign_field;
  std::optional<Json> filter;  // absent when none or empty
  std::vector<NestedRelFilter> nested;
  std::vector<std::pair<std::string, group::AggDef>> aggs;
  Json having;
  bool negated = false;
};

struct RelationFilterPlan {
  Json::array_t stages;  // one $lookup per predicate
  Json condition;            // predicates replaced by their proxy tests
  std::vector<RelPredicate> predicates;
};

// Parses the predicate under relation `key` and appends it, named after the
// predicates already collected; appends nothing on failure.
Status build_pred(const schema::Schema& schema, const Registry& registry, const std::string& key, const Json& value,
                  bool negated, std::vector<RelPredicate>& predicates);

// The predicate's filter on `target` without its drill-down paths, which are
// moved into `nested`. `in_or` marks parts under "$or" or "$nor".
Result<Json> parse_pred_filter(const schema::Schema& target, const Registry& registry, const std::string& name,
                               const Json& filter, bool text2query, std::vector<NestedRelFilter>& nested, bool in_or,
                               std::size_t depth = 0);

// The comparison of a shorthand aggregate operand.
struct PredValue {
  std::string op;
  Json value;
  std::optional<std::string> of;
};
Result<PredValue> parse_pred_value(const Json& value, bool needs_of, const std::string& name, const std::string& op);

Status validate_pred_field(const schema::Schema& target, const std::string& name, const std::string& field,
                           bool text2query);
Status validate_scalar_field(const schema::Schema& target, const std::string& name, const std::string& field);

// {alias: {op: value}}.
Json cond_obj(std::string_view alias, std::string_view op, const Json& value);

// {"$and": items}: the items of `a` when it is exactly an "$and" over an
// array, else `a` itself, followed by `b` unflattened.
Json merge_and(const Json& a, const Json& b);

// The relation of a drill-down lookup's "as" name ("__rn0__tags" gives
// "tags"); none for any other name.
std::optional<std::string> nested_rel_name_from_as(std::string_view name);

// Validates the condition and, when it holds predicates, the stages and the
// rewritten condition that plan them; none when it holds no predicate. A
// predicate may not test what the context may not read, its relation's
// hidden join field included; `hidden` is the model's own
// (ast::Ast::hidden_join).
Result<std::optional<RelationFilterPlan>> plan(const schema::Schema& schema, const Registry& registry,
                                               const Context* ctx, const Json& condition,
                                               std::string_view hidden = {});

// The condition with every predicate replaced by its proxy test.
Result<Json> rewrite_value(const schema::Schema& schema, const Registry& registry, const Json& value,
                           std::vector<RelPredicate>& predicates, std::size_t depth = 0);

// Every field key of the filter is one the context may read on `model`,
// and none reaches its hidden join field `hidden` (rbac::hidden_join_field).
Status check_filter_readable(const Registry& registry, const schema::Schema& model, const Context* ctx,
                             const Json& filter, std::string_view hidden);

// Field keys become prefix + key, also inside logical groups.
Result<Json> prefix_filter(const Json& filter, std::string_view prefix);

// {"$exists": !negated}.
Json proxy_cond(bool negated);

}  // namespace orvane::pipeline::relation_filter
