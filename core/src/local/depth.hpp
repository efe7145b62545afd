// The nesting bound that every recursive walk of the local evaluator holds.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace orvane::local {

// Filters, expressions and projections recurse once per level of the caller's
// nesting. Conversion admits 1000 levels of JSON, and a sanitized build's
// frames are several times larger than a plain one's; 256 levels are far more
// than any real filter or expression needs and keep the stack well clear of
// its end on every thread.
inline constexpr int kMaxEvalDepth = 256;

// Counts one level for as long as it lives; the walk that holds it asks
// `exceeded()` and returns `depth_exceeded()` instead of going deeper.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth, int levels = 1) : depth_(depth), levels_(levels) { depth_ += levels_; }
  ~DepthGuard() { depth_ -= levels_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

  bool exceeded() const { return depth_ > kMaxEvalDepth; }

 private:
  int& depth_;
  int levels_;
};

Fail depth_exceeded();

// A path written into a document nests it one level per segment; a value
// far deeper than any input could not be copied or handed back safely.
bool path_within_depth(std::string_view path);
// The number of segments of a path, which is the nesting it writes.
int path_segments(std::string_view path);

}  // namespace orvane::local
