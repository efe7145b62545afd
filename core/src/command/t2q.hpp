// The command planner's text2query refusals: narrowed features and the route
// override.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {

// Refuses the feature `label` when the registry's profile is text2query.
Status forbid_t2q(const schema::registry::Registry& registry, std::string_view label);

// Refuses the feature `label` with `detail` when `text2query` is set; the
// detail is dropped otherwise.
Status forbid_t2q_shape(bool text2query, std::string_view label, std::string detail);

// A route override, even an empty or malformed one, is a trusted parameter
// that text2query callers may not give.
Status ensure_route_override_allowed(const schema::registry::Registry& registry, bool present);

}  // namespace orvane::command
