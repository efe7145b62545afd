// What a thread needs ready before memory can run out. Running out of memory
// is a C++ exception; raising a thread's first one, and freeing what it
// unwinds, must not need memory of its own.
#pragma once

namespace orvane {

namespace detail {
inline thread_local constinit bool thread_ready = false;
void ready_thread_now() noexcept;
}  // namespace detail

// Readies the calling thread once: the C++ runtime's per-thread exception
// data (made on the thread's first exception, and the process ends when it
// cannot be), the end-of-thread release of the thread's JSON blocks, and
// the thread's stack bounds. Each is made now, while memory may still be
// had, rather than on first use; a thread readied when memory has already
// run out may still end the process.
inline void ready_thread() noexcept {
  if (!detail::thread_ready) [[unlikely]] detail::ready_thread_now();
}

}  // namespace orvane
