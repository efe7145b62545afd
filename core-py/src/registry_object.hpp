// The Python Registry object: a core registry, its share of the host-function
// map shared with its views, and the use flag.
#pragma once

#include <Python.h>

#include "binding/pyref.hpp"
#include "binding/use.hpp"
#include "fns/map.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::py {

struct RegistryObject {
  PyObject_HEAD
  schema::registry::Registry* inner;  // owned
  PyRef* fns;                         // owned: this object's share of the host-function map
  UseFlag* use;                       // owned
  PyObject* weakreflist;              // managed by the interpreter
};

// A new Registry object of `type` owning `inner` and sharing the map `fns`.
PyObject* new_registry_object(PyTypeObject* type, schema::registry::Registry inner, PyRef fns);

// A further reference to the object's host-function map, for a call or a
// view. An object that the collector has already cleared has none left; a
// call on it is an internal fault, not a crash.
PyRef share_fn_map(const RegistryObject& self);

}  // namespace orvane::py
