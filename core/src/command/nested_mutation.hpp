// Nested mutations: a document written together with the related documents
// given inside it, planned as ordered steps. A child refers to its parent's
// identifier, known only once the host has run the parent's step, by the
// placeholder "{{step.<N>._id}}", at the places the step lists under
// "placeholders".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::nested_mutation {

// Levels of documents nested through "many" relations. Real nested writes
// are a few levels deep; the bound keeps input-driven recursion off the end
// of the stack.
inline constexpr std::size_t kMaxNesting = 64;

inline constexpr std::string_view kDataNotObject = "mutation 数据必须是对象";

// The plan under construction, shared by every node of one call.
struct PlanOut {
  Json::array_t steps;     // {"command", "model"[, "placeholders"]}, in the order the host runs them
  Json::array_t degraded;  // notices of relations left out
};

// The host's identifiers, handed out in step order.
struct IdCursor {
  const std::vector<std::string>& ids;
  std::size_t pos = 0;

  // The next identifier; an exhausted list, or an empty entry (which would
  // give every such document the same `_id`), fails and keeps the position.
  Result<std::string_view> next();
};

// {"degraded": [...], "steps": [...]} plus the write links of every written
// model; no partial plan on failure.
Result<Json> plan_mutation(const schema::registry::Registry& registry, std::string_view model,
                           const permission::Context* ctx, Json data, std::int64_t now,
                           const std::vector<std::string>& new_ids);

// Plans one document and, depth first, its relations' documents, appending
// to `out`. `depth` counts the enclosing documents.
Status plan_mutation_node(const schema::registry::Registry& registry, std::string_view model,
                          const permission::Context* ctx, Json data, std::int64_t now, IdCursor& cursor,
                          PlanOut& out, std::size_t depth = 0);

}  // namespace orvane::command::nested_mutation
