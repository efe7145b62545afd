// The write gate shared by the write planners.
#include "command/write_gate.hpp"

#include <algorithm>
#include <string>

#include "command/cmd.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "types.hpp"

namespace orvane::command::write {

namespace {

bool lists_creator(const schema::RuleList& rule) {
  return rule && std::find(rule->begin(), rule->end(), "creator") != rule->end();
}

using Kind = ProbeState::Kind;

// {_id: 1, createdBy: 1, <declared field>: 1 ...}; fields the model does not
// declare are never read, whoever names them, but the owner is read whenever
// it decides (a "creator" write rule, an owner-only grant among `fields`),
// declared or not. A model whose writers no owner limits may have no owner
// column to read.
Json probe_projection(const schema::Schema& schema, const std::vector<std::string>& fields, bool with_owner) {
  Json projection = Json::object();
  projection["_id"] = 1;
  if (with_owner || std::find(fields.begin(), fields.end(), kOwnerField) != fields.end()) {
    projection[kOwnerField] = 1;
  }
  for (const auto& field : fields) {
    if (schema.fields.find(field) != schema.fields.end()) projection[field] = 1;
  }
  return projection;
}

// The probe reads only among the rows the context may write (`rows`: its
// owner condition, its RBAC row condition), so the caller's condition never
// runs on another; a document found there is still judged by the rules.
WriteCheck probe_for(const schema::Schema& schema, const Json& condition, const std::vector<std::string>& fields,
                     Json::array_t rows) {
  const Json projection = probe_projection(schema, fields, lists_creator(schema.write));
  Json filter = rows.empty() ? condition : row_guard::behind(std::move(rows), condition);
  return WriteCheck::probe_with(cmd::cmd_find_one(schema, std::move(filter), &projection));
}

WriteCheck on_doc(const rbac::PolicyBundle& policy, const schema::Schema& schema, const permission::Context* ctx,
                  permission::WriteAction action, const Json& doc) {
  auto st = rbac::ensure_write_on_doc(policy, schema.name, ctx, action, doc);
  if (!st) return WriteCheck::denied(std::move(st).error());
  return WriteCheck::allowed();
}

}  // namespace

WriteCheck check_write_perm(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, const Json& condition, std::string_view refusal,
                            const ProbeState& probe, permission::WriteAction action,
                            const std::vector<std::string>& before_fields) {
  if (ctx == nullptr) {
    if (before_fields.empty() || probe.kind != Kind::NotProbed) return WriteCheck::allowed();
    const Json projection = probe_projection(schema, before_fields, false);
    return WriteCheck::probe_with(cmd::cmd_find_one(schema, condition, &projection));
  }
  const auto& policy = registry.policy();
  const auto& rules = policy.roleRules;
  const auto denied = [&] { return WriteCheck::denied(std::string(refusal)); };
  if (writes_archive_twin(registry, schema, ctx, action)) return denied();
  if (permission::has_any(*ctx, rules.denyWriteRoles)) return denied();
  if (auto st = rbac::ensure_write(policy, schema.name, ctx, action); !st) {
    return WriteCheck::denied(std::move(st).error());
  }
  const std::string_view action_text = rbac::write_action_name(action);
  const bool restricted = rbac::row_condition(policy, schema.name, ctx, action_text).has_value();
  std::vector<std::string> fields = rbac::probe_condition_fields(policy, schema.name, ctx, action_text);
  for (const auto& field : before_fields) {
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  }
  auto ask_probe = [&] {
    return probe_for(schema, condition, fields, write_row_conditions(registry, schema, ctx, action));
  };
  const bool truthy = types::is_truthy(condition);
  const bool closed = schema.write && schema.write->empty() && !ctx->internal &&
                      !permission::has_any(*ctx, rules.exemptRoles);
  const bool rule_passes =
      !closed && permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::deny());
  if (rule_passes) {
    if (restricted) {
      if (!truthy) return denied();
      switch (probe.kind) {
        case Kind::NotProbed: return ask_probe();
        case Kind::NotFound: return denied();
        case Kind::Found: return on_doc(policy, schema, ctx, action, probe.doc);
      }
    }
    if (before_fields.empty()) return WriteCheck::allowed();
    switch (probe.kind) {
      case Kind::NotProbed: return ask_probe();
      case Kind::NotFound: return denied();
      case Kind::Found: return WriteCheck::allowed();
    }
  }
  if (!lists_creator(schema.write) || !truthy) return denied();
  switch (probe.kind) {
    case Kind::NotProbed: return ask_probe();
    case Kind::NotFound: return denied();
    case Kind::Found: break;
  }
  if (!permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::against_doc(probe.doc))) {
    return denied();
  }
  return restricted ? on_doc(policy, schema, ctx, action, probe.doc) : WriteCheck::allowed();
}

Json::array_t write_row_conditions(const schema::registry::Registry& registry, const schema::Schema& schema,
                                   const permission::Context* ctx, permission::WriteAction action) {
  Json::array_t rows;
  if (ctx == nullptr) return rows;
  const auto& policy = registry.policy();
  std::optional<Json> row = rbac::row_condition(policy, schema.name, ctx, rbac::write_action_name(action));
  if (!permission::evaluate(policy.roleRules, ctx, schema.write, permission::CreatorCheck::deny())) {
    // A second copy of the owner would name one path twice, which an upsert
    // cannot seed from.
    Json owner = permission::owner_part(ctx->userId);
    if (!(row && rbac::json_equal(*row, owner))) rows.push_back(std::move(owner));
  }
  if (row) rows.push_back(std::move(*row));
  return rows;
}

Status write_gate(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx, permission::WriteAction action, std::string_view refusal) {
  const auto& policy = registry.policy();
  if (writes_archive_twin(registry, schema, ctx, action)) return fail(std::string(refusal));
  if (!permission::can_write_schema(policy.roleRules, schema, ctx)) return fail(std::string(refusal));
  return rbac::ensure_write(policy, schema.name, ctx, action);
}

bool writes_archive_twin(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, permission::WriteAction action) {
  if (ctx == nullptr || ctx->internal || action == permission::WriteAction::Remove) return false;
  auto entry = registry.get_entry(schema.name);
  return entry && !entry.value()->archive_of.empty();
}

bool has_creator_permission(const schema::Schema& schema) {
  return lists_creator(schema.read) || lists_creator(schema.write);
}

bool keeps_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                 const permission::Context* ctx, permission::WriteAction action) {
  if (ctx == nullptr || ctx->internal) return false;
  return has_creator_permission(schema) || rbac::owner_limited(registry.policy(), schema.name, ctx, action);
}

Status check_insert_owner(const schema::registry::PolicyBundle& policy, const schema::Schema& schema,
                          const permission::Context* ctx) {
  if (ctx == nullptr || ctx->internal || (ctx->userId && !ctx->userId->empty())) return ok_status();
  // An owner-only grant admits no role outright: its rows are the caller's.
  if (rbac::owner_limited(policy, schema.name, ctx, permission::WriteAction::Insert)) {
    return fail(std::string(kWriteDenied));
  }
  if (!has_creator_permission(schema)) return ok_status();
  const permission::RoleRules& rules = policy.roleRules;
  if (permission::has_any(*ctx, rules.exemptRoles)) return ok_status();
  // With "creator" refused, a listed rule passes only by a role it names; an
  // absent or empty rule names none.
  const bool named = schema.write && !schema.write->empty() &&
                     permission::evaluate(rules, ctx, schema.write, permission::CreatorCheck::deny());
  return named ? ok_status() : fail(std::string(kWriteDenied));
}

}  // namespace orvane::command::write
