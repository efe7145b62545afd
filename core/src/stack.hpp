// How much of the calling thread's stack is left: the bound that every
// recursive walk checks beside its depth.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace orvane::stack {

// Below this much free stack a walk refuses to go one level deeper. It must
// hold what can run before the next check: one level of the deepest walk
// with the work it does there unchecked (copying, comparing or printing a
// value, freeing what it built; in conversion, host code that calls back
// into the module), and the failure itself; a sanitized build's frames are
// several times a plain build's. A thread whose whole stack is small keeps a
// quarter of it instead, so that shallow input still passes.
inline constexpr std::uintptr_t kReserve = 64 * 1024;

namespace detail {
// Where the calling thread's reserve begins: the highest address until the
// thread's bounds are read, 0 when they cannot be.
inline thread_local constinit std::uintptr_t floor = UINTPTR_MAX;
// The rest of `exhausted()`, for an address below the floor.
bool below_floor(std::uintptr_t here) noexcept;
}  // namespace detail

// Whether the calling thread's stack is down to its reserve: a walk asks
// before each level and returns `exhausted_failure()` instead of going on.
// One comparison while the stack is not short.
inline bool exhausted() noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < detail::floor && detail::below_floor(here);
}

// Reads the calling thread's stack bounds now: reading them may allocate,
// which must happen before memory can run out rather than at the thread's
// first check.
void prepare_thread() noexcept;

// The failure of a walk that stopped for want of stack.
Fail exhausted_failure();

}  // namespace orvane::stack
