// Holding the host-function map for one call: the calls that run host
// functions and the two that change the map hold it from start to end.
#pragma once

#include <memory>

#include "registry_object.hpp"

namespace orvane::py {

class FnMapLock {
 public:
  // A call on the thread that already holds the map (a host function calling
  // back into a registry sharing it) raises the in-use error at once. A call
  // on another thread waits, with the interpreter lock released only while it
  // blocks, since the holder may need that lock to finish its host function.
  explicit FnMapLock(std::shared_ptr<FnMap> map);
  ~FnMapLock();
  FnMapLock(const FnMapLock&) = delete;
  FnMapLock& operator=(const FnMapLock&) = delete;

  FnMap& map() const { return *map_; }

 private:
  std::shared_ptr<FnMap> map_;  // the call's own share keeps the map alive
};

}  // namespace orvane::py
