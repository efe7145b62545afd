// $group: one key evaluation, one key text and one hash lookup per document,
// then each accumulator walks its group's documents once.
#include "local/pipeline/group.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bson.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::local::pipeline {

namespace {

enum class Accumulator { Sum, Avg, Min, Max };

struct AccumulatorSpec {
  std::string_view output;
  Accumulator op;
  const Json* argument;
};

std::optional<Accumulator> accumulator_of(std::string_view key) {
  if (key == "$sum") return Accumulator::Sum;
  if (key == "$avg") return Accumulator::Avg;
  if (key == "$min") return Accumulator::Min;
  if (key == "$max") return Accumulator::Max;
  return std::nullopt;
}

Result<std::vector<AccumulatorSpec>> read_accumulators(const Json& spec) {
  std::vector<AccumulatorSpec> out;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    const std::string& name = it.key();
    if (name == "_id") continue;
    if (!it->is_object()) return fail(fmt("$group 累积器 \"{}\" 的定义必须是对象", {name}));
    if (it->size() != 1) return fail(fmt("$group 累积器 \"{}\" 必须恰有一个算子键", {name}));
    const std::string& op = it->begin().key();
    auto acc = accumulator_of(op);
    if (!acc) {
      return fail(fmt(
          "不支持的 $group 累积器算子 {}（本地求值器仅支持 $sum/$avg/$min/$max，$count 由 core 展开为 $sum，拒绝静默）",
          {op}));
    }
    out.push_back({name, *acc, &*it->begin()});
  }
  return out;
}

struct Group {
  Json key;
  std::vector<std::size_t> members;  // positions in the working list, in input order
};

// One accumulator's state over one group.
struct Running {
  number::Total total;
  std::size_t count = 0;  // numeric values seen by $sum and $avg
  std::optional<Json> best;

  void fold(Accumulator op, Json v) {
    switch (op) {
      case Accumulator::Sum:
      case Accumulator::Avg:
        if (auto n = value::as_number(v)) {
          total.add(*n);
          ++count;
        }
        return;
      case Accumulator::Min:
      case Accumulator::Max:
        if (v.is_null()) return;
        // Of equal values the first stays.
        if (!best || (op == Accumulator::Min ? value::compare(v, *best) < 0 : value::compare(v, *best) > 0)) {
          best = std::move(v);
        }
        return;
    }
  }

  Result<Json> result(Accumulator op) {
    switch (op) {
      case Accumulator::Sum: return value::sum_result(total);
      case Accumulator::Avg: return value::mean_result(total, count);
      default: return best ? std::move(*best) : Json(nullptr);
    }
  }
};

// The failure a group-by-group walk meets first: each group in order, each
// accumulator in order, each of the group's documents in order. Only asked
// once a walk in document order has failed, so that the message is the
// same whichever order found it.
Fail first_failure(const std::vector<Group>& groups, const std::vector<AccumulatorSpec>& accumulators,
                   const DocRefs& rows, Scope& scope, Fail found) {
  for (const Group& group : groups) {
    for (const AccumulatorSpec& acc : accumulators) {
      for (std::size_t at : group.members) {
        auto v = value::eval_expr(*acc.argument, *rows[at], scope);
        if (!v) return std::move(v).failure();
      }
    }
  }
  return found;
}

}  // namespace

Result<Rows> apply_group(Rows rows, const Json& spec, Scope& scope) {
  DocRefs docs;
  docs.reserve(rows.size());
  for (const Json& row : rows) docs.push_back(&row);
  return apply_group(docs, spec, scope);
}

Result<Rows> apply_group(const DocRefs& rows, const Json& spec, Scope& scope) {
  if (!spec.is_object()) return fail(fmt("$group 需要对象，收到 {}", {value::type_name(spec)}));
  const Json* key_expr = member(spec, "_id");
  if (key_expr == nullptr) return fail("$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）");
  auto accumulators = read_accumulators(spec);
  if (!accumulators) return std::move(accumulators).failure();

  std::vector<Group> groups;
  std::vector<std::size_t> group_of(rows.size());
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto key = value::eval_expr(*key_expr, *rows[i], scope);
    if (!key) return std::move(key).failure();
    auto [at, inserted] = index.try_emplace(bson::value_text(*key), groups.size());
    if (inserted) groups.push_back(Group{std::move(key).value(), {}});
    groups[at->second].members.push_back(i);
    group_of[i] = at->second;
  }

  // Every document is read once, in order, for all its accumulators.
  const std::size_t width = accumulators->size();
  std::vector<Running> state(groups.size() * width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t a = 0; a < width; ++a) {
      const AccumulatorSpec& acc = (*accumulators)[a];
      auto v = value::eval_expr(*acc.argument, *rows[i], scope);
      if (!v) return first_failure(groups, *accumulators, rows, scope, std::move(v).failure());
      state[group_of[i] * width + a].fold(acc.op, std::move(v).value());
    }
  }

  Rows out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Json doc = Json::object();
    for (std::size_t a = 0; a < width; ++a) {
      const AccumulatorSpec& acc = (*accumulators)[a];
      auto value = state[g * width + a].result(acc.op);
      if (!value) return std::move(value).failure();
      doc[std::string(acc.output)] = std::move(value).value();
    }
    doc["_id"] = std::move(groups[g].key);
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace orvane::local::pipeline
