// Taking and giving back the host-function map.
#include "fns/lock.hpp"

#include <utility>

#include "binding/errors.hpp"
#include "binding/use.hpp"

namespace orvane::py {

namespace {

// Releases the interpreter lock for a scope, and takes it back also when the
// scope is left by an exception.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace

FnMapLock::FnMapLock(PyRef map) : object_(std::move(map)), map_(fn_map_of(object_.get())) {
  const auto me = std::this_thread::get_id();
  // Only this thread ever stores its own id, so the test cannot race.
  if (map_.holder.load() == me) raise(PyExc_RuntimeError, kAlreadyBorrowed);
  if (!map_.mu.try_lock()) {
    WithoutInterpreterLock unlocked;
    map_.mu.lock();
  }
  map_.holder.store(me);
}

FnMapLock::~FnMapLock() {
  map_.holder.store(std::thread::id{});
  map_.mu.unlock();
}

}  // namespace orvane::py
