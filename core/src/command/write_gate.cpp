// The write gate shared by the write planners.
#include "command/write_gate.hpp"

#include <algorithm>
#include <string>

#include "rbac.hpp"

namespace orvane::command::write {

namespace {

bool lists_creator(const schema::RuleList& rule) {
  return rule && std::find(rule->begin(), rule->end(), "creator") != rule->end();
}

}  // namespace

Status write_gate(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx, permission::WriteAction action, std::string_view refusal) {
  const auto& policy = registry.policy();
  if (!permission::can_write_schema(policy.roleRules, schema, ctx)) return fail(std::string(refusal));
  return rbac::ensure_write(policy, schema.name, ctx, action);
}

bool has_creator_permission(const schema::Schema& schema) {
  return lists_creator(schema.read) || lists_creator(schema.write);
}

}  // namespace orvane::command::write
