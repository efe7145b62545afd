// The Python Registry object: a core registry, the host-function map shared
// with its views, and the use flag.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "binding/pyref.hpp"
#include "binding/use.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::py {

// Function key -> host callable, shared by a registry and all its views.
// Held by one call at a time (fns/lock.hpp); the entries change only under
// the interpreter lock.
struct FnMap {
  std::mutex mu;
  std::atomic<std::thread::id> holder{};  // the thread whose call holds the map
  std::unordered_map<std::string, PyRef, schema::registry::TextHash, std::equal_to<>> fns;
};

struct RegistryObject {
  PyObject_HEAD
  schema::registry::Registry* inner;  // owned
  std::shared_ptr<FnMap>* fns;        // owned handle to the shared map
  UseFlag* use;                       // owned
};

// A new Registry object of `type` owning `inner` and sharing `fns`.
PyObject* new_registry_object(PyTypeObject* type, schema::registry::Registry inner, std::shared_ptr<FnMap> fns);

}  // namespace orvane::py
