// How deep conversions are nested on the calling thread, counted across
// re-entrant calls into the module, and how much of the thread's stack is left.
#pragma once

#include <Python.h>

#include <cstdint>

namespace orvane::py {

// Below this much free stack a conversion refuses to go one level deeper.
// It must hold what can run before the next check: one conversion level, host
// code that calls back into the module (interpreter frames, argument binding,
// the method body), and raising the exception itself; sanitizer builds need
// several times the frames of a release build. A thread whose whole stack is
// small keeps a quarter of it instead, so that shallow values still convert.
inline constexpr std::uintptr_t kStackReserve = 64 * 1024;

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
  // Raises RecursionError when the thread's stack is nearly exhausted: a
  // thread started with a small stack cannot hold even the bounded depth.
  void check_stack() const;
  // Whether the stack is down to its reserve. Work that must not fail
  // (freeing what a failed conversion leaves) asks this instead of raising.
  bool stack_short() const noexcept;

 private:
  friend class NestingLevel;
  Nesting();

  int depth_ = 0;
  std::uintptr_t low_ = 0;    // lowest address of the thread's stack, 0 when unknown
  std::uintptr_t high_ = 0;   // one past its highest address
  std::uintptr_t floor_ = 0;  // below this the reserve begins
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
