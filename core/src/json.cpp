#include "json.hpp"

#include <array>
#include <new>

namespace orvane::json_pool {

#ifdef ORVANE_JSON_POOL_OFF
void* take(std::size_t bytes) { return ::operator new(bytes); }
void give(void* block, std::size_t) noexcept { ::operator delete(block); }
#else
namespace {

struct Block {
  Block* next;
};

// Blocks kept per size, per thread: 16 KiB of each size at most (256 KiB in
// all). That covers what one request frees; keeping more makes a large value
// (a whole collection converted in) slower to build and walk, because its
// nodes then come from blocks scattered by the last value freed instead of
// from memory the general allocator hands out in one stretch.
constexpr std::size_t kKeepBytes = 16 * 1024;

// A count no list reaches: the thread has ended and its lists are empty for
// good, so every block freed later goes straight back.
constexpr std::uint32_t kClosed = UINT32_MAX;

// Trivially destructible, so that it stays usable while the thread's other
// objects are destroyed; `Drain` empties it when the thread ends.
struct Lists {
  Block* head[kClasses];
  std::uint32_t count[kClasses];
};
thread_local Lists lists;

struct Drain {
  bool armed = false;
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* b = lists.head[c]) {
        lists.head[c] = b->next;
        ::operator delete(b, (c + 1) * kGrain);
      }
      lists.count[c] = kClosed;
    }
  }
};
thread_local Drain drain;

constexpr std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kGrain; }

// How many blocks of each size a thread keeps (a table: no division on the
// way back).
constexpr auto kKeep = [] {
  std::array<std::uint32_t, kClasses> keep{};
  for (std::size_t c = 0; c < kClasses; ++c) keep[c] = static_cast<std::uint32_t>(kKeepBytes / ((c + 1) * kGrain));
  return keep;
}();

void push(Lists& l, void* block, std::size_t c) noexcept {
  Block* b = static_cast<Block*>(block);
  b->next = l.head[c];
  l.head[c] = b;
  ++l.count[c];
}

// The first block a thread keeps makes sure its lists are emptied when the
// thread ends.
[[gnu::noinline]] void keep_first(void* block, std::size_t c) noexcept {
  drain.armed = true;
  push(lists, block, c);
}

}  // namespace

void* take(std::size_t bytes) {
  if (bytes - 1 >= kJsonPoolLargest) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  Lists& l = lists;
  if (Block* b = l.head[c]) {
    l.head[c] = b->next;
    --l.count[c];
    return b;
  }
  return ::operator new((c + 1) * kGrain);
}

void give(void* block, std::size_t bytes) noexcept {
  if (bytes - 1 >= kJsonPoolLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(bytes);
  Lists& l = lists;
  const std::uint32_t n = l.count[c];
  // Between one block and a full list: the common case.
  if (n - 1 < kKeep[c] - 1) [[likely]] {
    push(l, block, c);
    return;
  }
  if (n == 0) {
    keep_first(block, c);
    return;
  }
  ::operator delete(block, (c + 1) * kGrain);  // a full list, or the thread has ended
}
#endif

}  // namespace orvane::json_pool
