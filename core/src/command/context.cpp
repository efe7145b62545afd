// Missing-context refusals of the planners.
#include "command/context.hpp"

#include <string>

#include "types.hpp"

namespace orvane::command {

Status require_context(const schema::registry::Registry& registry, const permission::Context* ctx) {
  // A given context always passes; only a missing one meets the policy.
  if (ctx != nullptr) return ok_status();
  const auto& policy = registry.policy();
  // requireContext is checked first, so its message wins even under the text2query profile.
  if (policy.requireContext) return fail(std::string(kNoContextMessage));
  if (policy.profile == schema::registry::Profile::Text2Query) {
    return fail("ERR_TEXT2QUERY:text2query 档必须携带用户上下文");
  }
  return ok_status();
}

}  // namespace orvane::command
