// The text2query row cap and the refusal of relation-aggregate computes in
// conditions and sorts.
#include "pipeline/query_checks.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <string>

#include "command/t2q.hpp"
#include "rbac.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::checks {

namespace {

// Only signed integers and floats can lie below zero; an unsigned number, or a value that is no
// number at all, reads as not negative.
bool is_negative(const Json& number) {
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>() < 0;
  if (number.is_number_float()) return number.get<double>() < 0;
  return false;
}

// Keys are offered in any order; the compute reported is the first, in the
// model's order (ascending names), that any key names, so the message does
// not depend on the walk.
template <class ForEachKey>
Status refuse_named_agg(const schema::Schema& schema, ForEachKey&& for_each_key) {
  // Holds the least aggregate-compute name seen so far, so keys "b.x" and "a" that name aggregate
  // computes "b" and "a" report "a" whatever order the keys come in.
  std::optional<std::string> first;
  for_each_key([&](std::string_view key) {
    for_each_compute_named(schema, key, [&](std::string_view name, const schema::ComputeDef& def) {
      if (def.agg && (!first || name < *first)) first = std::string(name);
    });
  });
  if (!first) return ok_status();
  return fail(fmt("关系聚合计算列 \"{}\" 不能用于条件或排序（其值在匹配与排序之后才计算；按关系聚合过滤请用关系聚合谓词）",
                  {*first}));
}

// A quick exit: on a model without any relation-aggregate compute, conditions and sorts are not
// walked at all.
bool has_agg_compute(const schema::Schema& schema) {
  for (const auto& entry : schema.computes) {
    if (entry.second.agg) return true;
  }
  return false;
}

}  // namespace

// One compute can be named by several keys ("a" and "a.b" both yield "a"), so sorting and then
// unique leaves each name once. The views point into `keys`, which must outlive the result.
std::vector<std::string_view> computes_named(const schema::Schema& schema, std::span<const std::string> keys) {
  std::vector<std::string_view> names;
  for (const std::string& key : keys) {
    for_each_compute_named(schema, key, [&](std::string_view name, const schema::ComputeDef&) { names.push_back(name); });
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Status refuse_negative_t2q_limit(bool text2query, const Json& limit) {
  if (!text2query || !is_negative(limit)) return ok_status();
  return command::forbid_t2q_shape(true, "负数 limit", fmt("limit 不能为负数（实际 {}）", {compact(limit)}));
}

// Traced: unsigned 5000 gives 1000; signed -3 stays -3, since negatives are refused separately by
// refuse_negative_t2q_limit; a float 12.9 gives 12; a float -1e30 gives the int64 minimum.
Json capped_t2q_limit(const Json& number) {
  if (number.is_number_unsigned()) return std::min<std::uint64_t>(number.get<std::uint64_t>(), kT2qMaxLimit);
  if (number.is_number_integer()) return std::min<std::int64_t>(number.get<std::int64_t>(), kT2qMaxLimit);
  const double value = number.get<double>();
  // NaN is handled first because std::min(NaN, 1000.0) returns the NaN, which no later comparison
  // would catch.
  if (std::isnan(value)) return kT2qMaxLimit;
  const double capped = std::min(value, static_cast<double>(kT2qMaxLimit));
  // -2^63 is exact as a double; anything at or below it saturates.
  constexpr double kLowest = -9223372036854775808.0;
  // Converting a double below the int64 range is undefined behaviour, so those values saturate
  // here; the high end is already capped at kT2qMaxLimit.
  if (capped <= kLowest) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(capped));
}

Status refuse_agg_compute_condition(const schema::Schema& schema, const Json& condition) {
  if (!has_agg_compute(schema)) return ok_status();
  // Every key the logical walk visits is offered by name; the decision is left to refuse_named_agg
  // rather than made inside the walk.
  return refuse_named_agg(schema, [&](auto&& offer) {
    types::any_logical_key(condition, false, [&](const std::string& key, const Json&) {
      offer(key);
      return false;
    });
  });
}

Status refuse_agg_compute_sort(const schema::Schema& schema, const Json& sort) {
  if (!has_agg_compute(schema)) return ok_status();
  // A malformed sort fails here, with its own error, before any compute is looked up.
  auto paths = types::sort_paths(sort);
  if (!paths) return std::move(paths).failure();
  return refuse_named_agg(schema, [&](auto&& offer) {
    for (std::string_view path : paths.value()) offer(path);
  });
}

// True when the related model is not registered, when the context may not read all of it, or when
// hidden_join_field reports a hidden field for this relation's join pair.
bool joins_unreadable(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const permission::Context* ctx, std::string_view path, std::string_view hidden) {
  auto rel = schema.relations.find(types::root_segment(path));
  if (rel == schema.relations.end()) return false;
  const auto& policy = registry.policy();
  auto target = registry.get_entry(rel->second.model);
  return !target || !rbac::reads_whole_model(policy, target.value()->schema, ctx) ||
         !rbac::hidden_join_field(policy, schema, ctx, rel->second.localField, rel->second.foreignField, hidden)
              .empty();
}

}  // namespace orvane::pipeline::checks
