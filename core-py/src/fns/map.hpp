// The host-function map: function key to host callable, shared by a registry
// and all its views, held by one call at a time (fns/lock.hpp).
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "binding/pyref.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::py {

// The entries change only under the interpreter lock and without allocating
// Python objects midway, so the collector may walk them without the mutex.
struct FnMap {
  std::mutex mu;
  std::atomic<std::thread::id> holder{};  // the thread whose call holds the map
  std::unordered_map<std::string, PyRef, schema::registry::TextHash, std::equal_to<>> fns;
};

// A new, empty map inside its own garbage-collected Python object. Each
// registry sharing the map holds one reference to that object, so the
// collector counts the map's callables once however many registries share
// it, and a host function that refers back to its registry forms a cycle the
// collector can free.
PyRef new_fn_map();
// The map inside an object made by new_fn_map.
FnMap& fn_map_of(PyObject* object);

}  // namespace orvane::py
