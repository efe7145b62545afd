// Grouped queries: the grouping specification of a root query, the rights it
// needs, and the stages that answer it, with the having condition rewritten
// onto the group documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::group {

using permission::Context;
using schema::registry::Registry;

// One accumulator: op is "$count", "$sum", "$avg", "$min" or "$max"; field is
// empty only for a count of all grouped documents ("$count": "*").
struct AggDef {
  std::string op;
  std::optional<std::string> field;
};

// A validated grouping specification. `by` keeps the request's order and
// holds no key twice; `agg` is in ascending alias order. At least one of the
// two is non-empty. A query may group by thousands of keys and aliases, each
// looked up by name several times, so both are searched in ascending order.
struct GroupSpec {
  std::vector<std::string> by;
  std::vector<std::pair<std::string, AggDef>> agg;

  GroupSpec() = default;
  // `aggs` in ascending alias order, each alias once.
  GroupSpec(std::vector<std::string> keys, std::vector<std::pair<std::string, AggDef>> aggs);

  bool has_by(std::string_view key) const;
  bool has_alias(std::string_view alias) const;
  // The accumulator of `alias`, or nullptr.
  const AggDef* find_alias(std::string_view alias) const;

 private:
  std::vector<std::size_t> by_order_;  // positions in `by`, ascending by key
};

// Reads {by: [...], agg: {alias: {op: field}}} against the model; the first
// fault in request order of `by`, then ascending alias order, is reported.
Result<GroupSpec> parse(const Json& value, const schema::Schema& schema, const Registry& registry);

// Every grouping key and aggregated field must be readable by the context; a
// key through a relation needs the rights a selected relation needs. Without
// a context everything passes.
Status validate_read_permission(const Registry& registry, const schema::Schema& schema, const Context* ctx,
                                const GroupSpec& spec);

// The $group accumulator of one definition.
Json acc_expr(const AggDef& def);

// The root parameters a grouped query uses; nullptr or a JSON null where the
// query gives none.
struct GroupParams {
  const Json* condition = nullptr;
  const Json* having = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;
};

// The whole pipeline of a grouped query: lookups for grouping keys through
// relations, the condition, the $group (and the stages that give one document
// for an empty input when there is no key), the having, order and paging, and
// the final $project. `fields` are the selection as parsed; `no_relations`
// is false when the query selects any relation.
Result<Json::array_t> build_stages(const GroupSpec& spec, const std::vector<std::string>& fields,
                                   bool no_relations, const GroupParams& params, const schema::Schema& schema,
                                   const Registry& registry, const Context* ctx);

// A having may name only grouping keys and aliases, grouped by "$and", "$or"
// and "$nor", and compares in a range only values of one kind where the
// declared types of `schema` (the model grouped) fix the kind; the first
// fault in key order, depth first, is reported.
Status validate_having(const GroupSpec& spec, const Json& having, const schema::Schema& schema,
                       const Registry& registry);

// The having over the group documents: grouping keys move under "_id".
Json rewrite_having(const GroupSpec& spec, const Json& having);

// Places `value` in `object` along `segments`, making objects on the way; a
// path that meets a value other than an object drops `value`.
void insert_nested(Json& object, const std::vector<std::string_view>& segments, Json value);

}  // namespace orvane::pipeline::group
