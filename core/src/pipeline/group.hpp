// Grouped queries: the grouping specification of a root query, the rights it
// needs, and the stages that answer it, with the having condition rewritten
// onto the group documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  GroupSpec(const GroupSpec& other);
  GroupSpec& operator=(const GroupSpec& other);
  GroupSpec(GroupSpec&&) noexcept = default;
  GroupSpec& operator=(GroupSpec&&) noexcept = default;
  ~GroupSpec() = default;

  bool has_by(std::string_view key) const { return by_at_.contains(key); }
  bool has_alias(std::string_view alias) const { return alias_at_.contains(alias); }
  // The position in `agg` of `alias`.
  std::optional<std::size_t> alias_at(std::string_view alias) const;

 private:
  void index();

  // Views into the texts of `by` and `agg`, which stay where they are when
  // the group is moved; a copy indexes its own.
  std::unordered_map<std::string_view, std::size_t> by_at_;
  std::unordered_map<std::string_view, std::size_t> alias_at_;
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

// The member that holds a count of groups (append_count_of_groups).
inline constexpr std::string_view kGroupCount = "count";

// Appends what turns the group documents the stages give into one document
// {"count": n}: one keyless group counting them, the document {"count": 0}
// where there are none (as a keyless group's answer, with its own default),
// and a $project of the count alone.
void append_count_of_groups(Json::array_t& stages);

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
