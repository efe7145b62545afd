// Holding the host-function map for one call: the calls that run host
// functions and the two that change the map hold it from start to end.
#pragma once

#include "binding/pyref.hpp"
#include "fns/map.hpp"

namespace orvane::py {

class FnMapLock {
 public:
  // A call on the thread that already holds the map (a host function calling
  // back into a registry sharing it) raises the in-use error at once. A call
  // on another thread waits, with the interpreter lock released only while it
  // blocks, since the holder may need that lock to finish its host function.
  explicit FnMapLock(PyRef map);
  ~FnMapLock();
  FnMapLock(const FnMapLock&) = delete;
  FnMapLock& operator=(const FnMapLock&) = delete;

  FnMap& map() const { return map_; }

 private:
  // The call's own reference keeps the map alive, and reachable for the
  // collector, whatever happens to the registry meanwhile.
  PyRef object_;
  FnMap& map_;
};

}  // namespace orvane::py
