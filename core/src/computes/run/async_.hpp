// Selecting the asynchronous computed fields that the host runs itself.
#pragma once

#include <vector>

#include "computes/cache.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::run::async_ {

// The model's asynchronous computed fields, in compute order: all of them
// without a context, else those whose read rule the context passes (a
// "creator" entry passes, as no document is at hand).
std::vector<ComputeEntry> select_async_fns(const schema::registry::Registry& registry,
                                           const schema::Schema& schema, const permission::Context* ctx);

}  // namespace orvane::computes::run::async_
