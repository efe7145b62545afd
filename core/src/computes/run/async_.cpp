// Selecting the asynchronous computed fields a context may read.
#include "computes/run/async_.hpp"

namespace orvane::computes::run::async_ {

std::vector<ComputeEntry> select_async_fns(const schema::registry::Registry& registry,
                                           const schema::Schema& schema, const permission::Context* ctx) {
  std::vector<ComputeEntry> out;
  // The cache would list the same entries in the same order; reading the
  // declarations directly keeps each one's read rule at hand.
  for (const auto& [name, def] : schema.computes) {
    if (!def.asyncFn) continue;
    if (ctx != nullptr && def.read &&
        !permission::evaluate(registry.policy().roleRules, ctx, def.read, permission::CreatorCheck::assume())) {
      continue;
    }
    out.push_back(ComputeEntry{name, def.fnRef.value_or(name), def.depends});
  }
  return out;
}

}  // namespace orvane::computes::run::async_
