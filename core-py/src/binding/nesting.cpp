// The per-thread conversion nesting and the stack headroom check.
#include "binding/nesting.hpp"

#include <Python.h>
#include <pthread.h>

#include <algorithm>

#include "binding/errors.hpp"

namespace orvane::py {

Nesting::Nesting() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    low_ = reinterpret_cast<std::uintptr_t>(addr);
    high_ = low_ + size;
    floor_ = low_ + std::min<std::uintptr_t>(kStackReserve, size / 4);
  }
  pthread_attr_destroy(&attr);
}

Nesting& Nesting::of_this_thread() {
  // Finding the stack bounds may read the process's memory map, so each
  // thread does it once.
  thread_local Nesting nesting;
  return nesting;
}

bool Nesting::stack_short() const noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Outside the known bounds (an unknown thread, a stack the host switched
  // to) only the depth bound applies.
  if (here < low_ || here >= high_) return false;
  return here < floor_;
}

void Nesting::check_stack() const {
  if (stack_short()) {
    raise(PyExc_RecursionError, "转换时栈空间不足（嵌套或重入过深），拒绝转换");
  }
}

}  // namespace orvane::py
