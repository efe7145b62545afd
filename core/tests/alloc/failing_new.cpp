// Replaces every form of the global operator new and delete for this test
// binary alone.
#include "failing_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace orvane::test::alloc {

namespace {

// Counting and failing apply only while this is set; outside a counted span every allocation goes
// straight to malloc and is never refused, though in_use still tracks it.
std::atomic<bool> counting{false};
std::atomic<std::size_t> asked{0};
std::atomic<std::size_t> asked_bytes{0};
// The ordinal, counted from the last fail_from, of the first allocation to refuse.
std::atomic<std::size_t> failing_at{0};  // 0: nothing fails
// Counted whether or not counting is on, so live() compares block counts across any span of the
// test.
std::atomic<long> in_use{0};

// n is 1-based and the test is n >= at, not equality: with failing_at 3 the first two counted
// allocations succeed and the third and every later one throw. The bytes counted are the size as
// asked, before the zero-size bump below.
void* allocate(std::size_t size, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t n = asked.fetch_add(1, std::memory_order_relaxed) + 1;
    asked_bytes.fetch_add(size, std::memory_order_relaxed);
    const std::size_t at = failing_at.load(std::memory_order_relaxed);
    if (at != 0 && n >= at) throw std::bad_alloc();
  }
  // A zero-byte request must still get its own non-null pointer, so one byte is taken.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 rounds to 128.
  // Only alignments above the default take this path.
  void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                      : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  in_use.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// Every delete form below lands here, and free releases blocks from both malloc and aligned_alloc,
// so the size and alignment arguments can be ignored.
void release(void* p) noexcept {
  if (p == nullptr) return;
  in_use.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The counters and threshold are set before counting turns on, so the first counted allocation
// already sees the new ordinal and a zero count.
void fail_from(std::size_t n) {
  asked = 0;
  asked_bytes = 0;
  failing_at = n;
  counting = true;
}

// A threshold of 0 means nothing fails, so this only counts.
void count() { fail_from(0); }

// asked and asked_bytes are left as they are, so bytes() after stop() reports the span just ended
// until the next fail_from.
std::size_t stop() {
  counting = false;
  failing_at = 0;
  return asked;
}

std::size_t bytes() { return asked_bytes.load(); }

long live() { return in_use.load(); }

}  // namespace orvane::test::alloc

using orvane::test::alloc::allocate;
using orvane::test::alloc::release;

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

void* operator new(std::size_t n) { return allocate(n, kPlain); }
void* operator new[](std::size_t n) { return allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
// The nothrow forms turn the bad_alloc that allocate throws, a counted failure or malloc failing
// alike, into nullptr.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, kPlain);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, static_cast<std::size_t>(a));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
