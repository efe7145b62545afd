// The route override of the planning methods: read from its argument, then
// applied to a finished plan when the registry allows it.
#pragma once

#include <Python.h>

#include <optional>

#include "error.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::py::methods {

// The converted `route_override` argument, or none when it is missing, None
// or converts to null.
std::optional<Json> route_override_arg(PyObject* value);

// The plan sent where the override says, or the refusal (text2query) that
// drops it; without an override the plan comes back unchanged.
Result<Json> with_route_override(Json plan, const std::optional<Json>& route,
                                 const schema::registry::Registry& registry);

// with_route_override, its refusal raised, the plan returned as a Python
// value.
PyObject* routed_to_py(Json plan, const std::optional<Json>& route, const schema::registry::Registry& registry);

}  // namespace orvane::py::methods
