// The refusal of a walk that nests past the evaluator's bound.
#include "local/depth.hpp"

namespace orvane::local {

Fail depth_exceeded() {
  return fail("本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=" + std::to_string(kMaxEvalDepth) +
              "（拒绝继续递归）");
}

}  // namespace orvane::local
