// Relation-aggregate predicates in SQL: a "__rp" lookup of an aggregate
// pipeline read into a predicate, and its [NOT] EXISTS subquery over the
// related table, grouped and tested by HAVING.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::select::relation_agg {

// One drill-down lookup inside a predicate's sub-pipeline: the related rows'
// own relation, one level further.
struct SqlNested {
  std::string as;            // "__rn{i}__{relation}"
  std::string rel;           // relation of the predicate's target model
  std::string model;         // its target model
  std::string localField;    // on the predicate's target model
  std::string foreignField;  // on the nested model
  std::optional<Json> extra;  // conditions of the inner lookup's own pipeline (row rules)
  std::optional<Json> cond;   // the predicate's conditions on the nested rows, "as." removed
};

struct SqlRelPredicate {
  std::string as;            // "__rp{N}__{relation}", the proxy key's prefix
  std::string rel;           // relation of the aggregated model
  std::string model;         // its target model
  std::string localField;    // on the aggregated model
  std::string foreignField;  // on the target model
  std::vector<SqlNested> nested;
  std::vector<std::pair<std::string, ColumnRef::Plain>> aggs;  // accumulator alias, SQL aggregate and its kind
  Json having;               // over the accumulator aliases
  std::optional<Json> cond;  // on the target's own rows
};

// Reads one "__rp" $lookup stage value of a pipeline over `model`.
Result<SqlRelPredicate> parse(const Json& lookup, const schema::Schema& model,
                              const schema::registry::Registry& registry, Backend backend);

// The SQL aggregate of one $group accumulator over the related rows "c",
// with the JSON kind of its values.
Result<ColumnRef::Plain> acc_to_sql(Backend backend, const schema::Schema& target, const Json& accumulator);

// Moves the conjuncts of `cond` keyed "{as}.field" into the `cond` of their
// nested entry (without the prefix); gives what remains for the target rows.
Result<std::optional<Json>> split_nested_keys(const std::optional<Json>& cond, std::vector<SqlNested>& nested);

// The [NOT] EXISTS test of the predicate on rows of `model` under
// `outer_alias`; its placeholders continue `counter`.
Result<filter::WhereClause> exists_clause(Backend backend, std::string_view outer_alias, const schema::Schema& model,
                                          const schema::registry::Registry& registry, const SqlRelPredicate& pred,
                                          bool negate, std::size_t& counter, std::vector<std::string>* warnings);

}  // namespace orvane::dialect::select::relation_agg
