// The global operator new of the out-of-memory tests: it counts what it
// hands out and, when told to, fails from a given allocation on, as a
// process whose memory ran out does.
#pragma once

#include <cstddef>

namespace orvane::test::alloc {

// The `n`-th allocation from now (1 for the next) and every later one fail
// with std::bad_alloc, until `stop()`.
void fail_from(std::size_t n);
// Allocations are counted from now on, and none fails.
void count();
// Ends failing or counting; the allocations asked for since it began.
std::size_t stop();
// The bytes those allocations asked for, until counting begins again.
std::size_t bytes();
// Blocks handed out and not yet freed.
long live();

}  // namespace orvane::test::alloc
