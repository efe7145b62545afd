// The per-object use flag: many shared users or one exclusive user, never
// waiting. A call that cannot get its use fails at once with the in-use error.
#pragma once

#include <Python.h>

#include <atomic>

#include "binding/errors.hpp"

namespace orvane::py {

enum class Use { Shared, Exclusive };

// The in-use error of a call that needs exclusive use of what another call
// holds (the object, or the host-function map it shares).
inline constexpr char kAlreadyBorrowed[] = "Already borrowed";

// 0: free; n > 0: n shared users; -1: one exclusive user.
struct UseFlag {
  std::atomic<long> state{0};
};

class UseGuard {
 public:
  UseGuard(UseFlag& flag, Use use) : flag_(flag), use_(use) {
    long expected = 0;
    if (use == Use::Exclusive) {
      if (!flag.state.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, kAlreadyBorrowed);
      return;
    }
    expected = flag.state.load();
    do {
      if (expected < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag.state.compare_exchange_weak(expected, expected + 1));
  }
  ~UseGuard() {
    if (use_ == Use::Exclusive) {
      flag_.state.store(0);
    } else {
      flag_.state.fetch_sub(1);
    }
  }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;

 private:
  UseFlag& flag_;
  Use use_;
};

}  // namespace orvane::py
