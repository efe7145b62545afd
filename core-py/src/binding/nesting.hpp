// How deep conversions are nested on the calling thread, counted across
// re-entrant calls into the module.
#pragma once

#include <Python.h>

#include "stack.hpp"

namespace orvane::py {

// The conversion state of one thread. Host code run while converting (str()
// of a dict key, a list subclass's iterator, a finaliser) may call back into
// the module; the inner conversion continues this count instead of starting
// at zero, so re-entry cannot stack bound after bound until the C stack is
// gone.
class Nesting {
 public:
  static Nesting& of_this_thread();

  // Values being converted on this thread that enclose the current one.
  int depth() const { return depth_; }
  // Raises RecursionError when the thread's stack is down to the reserve
  // that the core's walks keep too (stack.hpp): a thread started with a
  // small stack cannot hold even the bounded depth.
  static void check_stack();
  // Whether the stack is down to that reserve, for a check that declines
  // rather than raises.
  static bool stack_short() noexcept { return stack::exhausted(); }

 private:
  friend class NestingLevel;
  Nesting() = default;

  int depth_ = 0;
};

// One level of nesting for the lifetime of a container's conversion.
class NestingLevel {
 public:
  explicit NestingLevel(Nesting& nesting) : nesting_(nesting) {
    nesting.check_stack();
    ++nesting.depth_;
  }
  ~NestingLevel() { --nesting_.depth_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  Nesting& nesting_;
};

}  // namespace orvane::py
