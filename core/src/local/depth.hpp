// The nesting bound that every recursive walk of the local evaluator holds.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "stack.hpp"

namespace orvane::local {

// Filters, expressions and projections recurse once per level of the caller's
// nesting. Conversion admits 1000 levels of JSON; 256 levels are far more
// than any real filter or expression needs. A thread whose stack cannot hold
// that many (a small stack, a sanitized build's larger frames) is stopped by
// the stack check that every level makes as well.
inline constexpr int kMaxEvalDepth = 256;

// The refusal of a walk that nests past the bound.
Fail depth_exceeded();

// Counts one level for as long as it lives; the walk that holds it asks
// `exceeded()` and returns `failure()` instead of going deeper.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth, int levels = 1) : depth_(depth), levels_(levels) { depth_ += levels_; }
  ~DepthGuard() { depth_ -= levels_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  // Past the depth bound, or out of stack.
  bool exceeded() const { return depth_ > kMaxEvalDepth || stack::exhausted(); }
  // The refusal for whichever of the two it is.
  Fail failure() const { return depth_ > kMaxEvalDepth ? depth_exceeded() : stack::exhausted_failure(); }

 private:
  int& depth_;
  int levels_;
};

// A path written into a document nests it one level per segment; a value
// far deeper than any input could not be copied or handed back safely.
bool path_within_depth(std::string_view path);
// The number of segments of a path, which is the nesting it writes.
int path_segments(std::string_view path);

}  // namespace orvane::local
