// The calling thread's stack bounds, read once per thread.
#include "stack.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace orvane::stack {

namespace {

thread_local constinit bool bounds_read = false;
thread_local constinit std::uintptr_t lowest = 0;  // the lowest address of the thread's stack

}  // namespace

void prepare_thread() noexcept {
  if (bounds_read) return;
  bounds_read = true;
  detail::floor = 0;  // unknown bounds: only the depth bounds apply
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    lowest = reinterpret_cast<std::uintptr_t>(addr);
    detail::floor = lowest + std::min<std::uintptr_t>(kReserve, size / 4);
  }
  pthread_attr_destroy(&attr);
}

bool detail::below_floor(std::uintptr_t here) noexcept {
  if (!bounds_read) {
    prepare_thread();
    if (here >= floor) return false;
  }
  // Below the thread's own stack lies a stack the host switched to, whose
  // bounds are unknown: only the depth bounds apply there.
  return here >= lowest;
}

Fail exhausted_failure() { return fail(std::string(kStackExhaustedMessage)); }

}  // namespace orvane::stack
