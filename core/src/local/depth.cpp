// The refusal of a walk that nests past the evaluator's bound.
#include "local/depth.hpp"

#include <cstddef>

namespace orvane::local {

Fail depth_exceeded() {
  return fail("本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=" + std::to_string(kMaxEvalDepth) +
              "（拒绝继续递归）");
}

int path_segments(std::string_view path) {
  std::size_t segments = 1;
  for (char c : path) segments += c == '.' ? 1 : 0;
  return segments > static_cast<std::size_t>(kMaxEvalDepth) ? kMaxEvalDepth + 1 : static_cast<int>(segments);
}

bool path_within_depth(std::string_view path) { return path_segments(path) <= kMaxEvalDepth; }

}  // namespace orvane::local
