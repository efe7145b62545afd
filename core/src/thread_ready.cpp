// Readying a thread for running out of memory.
#include "thread_ready.hpp"

#include <new>

#include "json.hpp"
#include "stack.hpp"

namespace orvane {

namespace {

// Out of line, so that the exception is raised and caught as any other is:
// through the runtime's allocation, its per-thread data and the unwinder.
[[gnu::noinline]] void throw_bad_alloc() { throw std::bad_alloc(); }

}  // namespace

void detail::ready_thread_now() noexcept {
  thread_ready = true;
  stack::prepare_thread();
  json_pool::prepare_thread();
  try {
    throw_bad_alloc();
  } catch (const std::bad_alloc&) {
    // expected: the runtime's data for this thread now exists
  }
}

}  // namespace orvane
