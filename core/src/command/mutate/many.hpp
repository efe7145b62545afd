// Writes of many documents in one command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "computes/fn_registry.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::mutate::many {

// {command: insertMany, returns (completed as plan_insert's, one per
// document)} plus the write links; {command: null,
// returns: []} for no documents, before the model is looked up. `new_ids`
// are consumed in order by the documents that need a host identifier.
Result<Json> plan_insert_many(const schema::registry::Registry& registry, std::string_view model,
                              const permission::Context* ctx, Json::array_t docs, std::int64_t now,
                              const std::vector<std::string>& new_ids, computes::FnRegistry* fns);

// {command: updateMany} plus the write links: the condition narrowed by the
// RBAC row condition and, for a context the write rule admits only as the
// creator, by its own documents. A condition on a relation makes the command
// carry the preCommand that finds the matching `_id` values.
Result<Json> plan_update_many(const schema::registry::Registry& registry, std::string_view model,
                              const permission::Context* ctx, const Json& condition, Json data, std::int64_t now);

}  // namespace orvane::command::mutate::many
