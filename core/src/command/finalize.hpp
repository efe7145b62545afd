// Result finishing of a read: processing the documents the host got back,
// and stripping what planning added to feed asynchronous computed fields.
#pragma once

#include <string>
#include <vector>

#include "computes/fn_registry.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::finalize {

inline constexpr std::string_view kMissingAst = "postprocess 缺少 ast";

// Processes every item against the description's selection (defaults,
// synchronous computes, relations, pruning) and returns the function
// references of the asynchronous computed fields the context may read. A null
// description changes nothing and returns none. The first failure stops the
// walk; earlier items stay processed.
Result<std::vector<std::string>> prepare_query(const Json& postprocess, Json::array_t& items,
                                               const schema::registry::Registry& registry, computes::FnRegistry* fns,
                                               const permission::Context* ctx);

// Removes from the items what the description's "inject" names. Never fails.
void strip_query(const Json& postprocess, Json::array_t& items);

}  // namespace orvane::command::finalize
