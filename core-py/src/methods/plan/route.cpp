// Route override of the planning methods.
#include "methods/plan/route.hpp"

#include <utility>

#include "command/route.hpp"
#include "command/t2q.hpp"
#include "convert.hpp"

namespace orvane::py::methods {

// A value that converts to JSON null counts as no override, just like a missing or None one.
// Conversion errors name the argument through Place "route_override".
std::optional<Json> route_override_arg(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  Json route = py_to_json(value, Place{"route_override"});
  if (route.is_null()) return std::nullopt;
  return route;
}

Result<Json> with_route_override(Json plan, const std::optional<Json>& route,
                                 const schema::registry::Registry& registry) {
  // This check runs even when no override is given, passing false. A refusal returns before the
  // plan is touched.
  if (auto allowed = command::ensure_route_override_allowed(registry, route.has_value()); !allowed) {
    return std::move(allowed).failure();
  }
  if (route) {
    // The route is validated before it is applied, so a malformed one never alters the plan.
    if (auto st = command::cmd::check_route_override(*route); !st) return std::move(st).failure();
    command::cmd::apply_route_override(plan, *route);
  }
  return plan;
}

PyObject* routed_to_py(Json plan, const std::optional<Json>& route, const schema::registry::Registry& registry) {
  auto routed = with_route_override(std::move(plan), route, registry);
  if (!routed) err(std::move(routed).error());
  return to_py(std::move(routed).value());
}

}  // namespace orvane::py::methods
