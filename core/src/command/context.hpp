// The refusals every planner that takes a user context opens with.
#pragma once

#include "error.hpp"
#include "permission.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {

// A call without a context is refused while requireContext is on, and under
// the text2query profile; in that order.
Status require_context(const schema::registry::Registry& registry, const permission::Context* ctx);

}  // namespace orvane::command
