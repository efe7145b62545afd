// Schema permissions: reading the user context and deciding role lists for
// models, fields, relations and computed fields, plus the owner condition.
#include "permission.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "row_guard.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::permission {

namespace {

constexpr std::string_view kCreator = "creator";

// The role of a context that has neither roles nor role.
const std::string kNoRole;

bool holds_any(std::span<const std::string> roles, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (std::find(roles.begin(), roles.end(), entry) != roles.end()) return true;
  }
  return false;
}

// A "creator" entry never matches as a role name: a caller could otherwise
// claim to be every document's creator just by naming its role "creator".
bool matches_plain_entry(std::span<const std::string> roles, const std::vector<std::string>& rule) {
  for (const auto& entry : rule) {
    if (entry == kCreator) continue;
    if (std::find(roles.begin(), roles.end(), entry) != roles.end()) return true;
  }
  return false;
}

bool lists_creator(const std::vector<std::string>& rule) {
  return std::find(rule.begin(), rule.end(), kCreator) != rule.end();
}

bool creator_passes(const Context& ctx, const CreatorCheck& check) {
  switch (check.mode) {
    case CreatorCheck::Mode::Assume: return true;
    case CreatorCheck::Mode::Deny: return false;
    case CreatorCheck::Mode::AgainstDoc: break;
  }
  if (!ctx.userId || ctx.userId->empty() || check.doc == nullptr || !check.doc->is_object()) return false;
  auto it = check.doc->find(kOwnerField);
  return it != check.doc->end() && it->is_string() && it->get_ref<const std::string&>() == *ctx.userId;
}

// The model-level write verdict, shared by can_write_schema and the writable
// field set.
bool model_writable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  if (ctx != nullptr) {
    // Deny-write roles win over internal and exempt: a read-only role must
    // stay read-only even on system calls made on its behalf.
    if (denies_write(rules, *ctx)) return false;
    // A present empty write list closes the model to plain callers whatever
    // the posture; only internal and exempt callers get through.
    if (schema.write && schema.write->empty() && !ctx->internal && !has_any(*ctx, rules.exemptRoles)) {
      return false;
    }
  }
  return evaluate(rules, ctx, schema.write, CreatorCheck::assume());
}

// The names of a map or list of named entries whose read rule passes.
template <class Entries>
NameSet readable_names(const RoleRules& rules, const Entries& entries, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  Names out;
  for (const auto& [name, def] : entries) {
    if (!def.read || evaluate(rules, ctx, def.read, CreatorCheck::assume())) out.insert(out.end(), name);
  }
  return out;
}

}  // namespace

std::span<const std::string> effective_view(const Context& ctx) {
  if (ctx.roles && !ctx.roles->empty()) return *ctx.roles;
  if (ctx.role) return {&*ctx.role, 1};
  return {&kNoRole, 1};
}

Json no_rows() { return Json{{"_id", Json{{"$in", Json::array()}}}}; }

Json owner_part(const std::optional<std::string>& userId) {
  if (!userId || userId->empty()) return no_rows();
  return Json{{kOwnerField, *userId}};
}

Result<UnconfiguredPolicy> unconfigured_from_str_or_err(std::string_view text) {
  if (text == "open") return UnconfiguredPolicy::Open;
  if (text == "closed") return UnconfiguredPolicy::Closed;
  return fail(fmt("未知 unconfigured_policy: {}（仅 open / closed）", {text}));
}

std::string_view unconfigured_name(UnconfiguredPolicy policy) {
  return policy == UnconfiguredPolicy::Closed ? "closed" : "open";
}

std::optional<Context> context_from_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Context ctx;
  if (auto it = value.find("userId"); it != value.end() && it->is_string()) {
    ctx.userId = it->get<std::string>();
  }
  if (auto it = value.find("roles"); it != value.end() && it->is_array()) {
    auto& roles = ctx.roles.emplace();
    roles.reserve(it->size());
    for (const auto& element : *it) {
      if (element.is_string()) roles.push_back(element.get<std::string>());
    }
  }
  if (auto it = value.find("role"); it != value.end() && it->is_string()) {
    ctx.role = it->get<std::string>();
  }
  // Only a real boolean true makes a system call: a stray "false" string or a
  // 1 from a loosely typed host must not open every rule.
  if (auto it = value.find("internal"); it != value.end() && it->is_boolean()) {
    ctx.internal = it->get<bool>();
  }
  return ctx;
}

Status check_no_empty_role(const std::vector<std::string>& roles, std::string_view path) {
  if (std::find(roles.begin(), roles.end(), kNoRole) != roles.end()) {
    return fail(fmt("{} 不能包含空字符串（无角色上下文的有效角色即空字符串）", {path}));
  }
  return ok_status();
}

std::vector<std::string> effective(const Context& ctx) {
  auto roles = effective_view(ctx);
  return {roles.begin(), roles.end()};
}

bool has_any(const Context& ctx, const std::vector<std::string>& list) {
  return holds_any(effective_view(ctx), list);
}

bool denies_write(const RoleRules& rules, const Context& ctx) {
  if (rules.denyWriteRoles.empty()) return false;
  if (has_any(ctx, rules.denyWriteRoles)) return true;
  const bool role_aside = ctx.role && ctx.roles && !ctx.roles->empty();
  return role_aside && std::find(rules.denyWriteRoles.begin(), rules.denyWriteRoles.end(), *ctx.role) !=
                           rules.denyWriteRoles.end();
}

bool evaluate(const RoleRules& rules, const Context* ctx, const RuleList& rule, CreatorCheck check) {
  if (ctx == nullptr || ctx->internal) return true;
  auto roles = effective_view(*ctx);
  if (holds_any(roles, rules.exemptRoles)) return true;
  if (!rule || rule->empty()) return rules.unconfigured == UnconfiguredPolicy::Open;
  if (matches_plain_entry(roles, *rule)) return true;
  if (lists_creator(*rule)) return creator_passes(*ctx, check);
  return false;
}

bool can_read_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  return evaluate(rules, ctx, schema.read, CreatorCheck::assume());
}

bool can_write_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  return model_writable(rules, schema, ctx);
}

NameSet get_readable_fields(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  return readable_names(rules, schema.fields, ctx);
}

NameSet get_writable_fields(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  const bool model_verdict = model_writable(rules, schema, ctx);
  Names out;
  for (const auto& [name, def] : schema.fields) {
    if (field_writable(rules, ctx, def, model_verdict)) out.insert(out.end(), name);
  }
  return out;
}

bool field_readable(const RoleRules& rules, const Context* ctx, const schema::FieldDef& def) {
  return ctx == nullptr || !def.read || evaluate(rules, ctx, def.read, CreatorCheck::assume());
}

bool field_writable(const RoleRules& rules, const Context* ctx, const schema::FieldDef& def, bool model_verdict) {
  if (ctx == nullptr) return true;
  // A field's own write rule replaces the model's for that field; the
  // model-level refusal (deny-write roles included) is the caller's check.
  return def.write ? evaluate(rules, ctx, def.write, CreatorCheck::assume()) : model_verdict;
}

bool is_field_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                       std::string_view path) {
  if (ctx == nullptr) return true;
  // For a known field the field's own rule is all the readable set would
  // consult.
  auto readable = [&](const schema::FieldDef& def) { return field_readable(rules, ctx, def); };
  // A document store reads the path's root; a SQL source reads the column
  // the whole path maps to, which another spelling of a field ("EMAIL",
  // "email ") reaches too. Both must be readable.
  auto root = schema.fields.find(types::root_segment(path));
  if (root != schema.fields.end() && !readable(root->second)) return false;
  const std::string* column = schema::column_field(schema, path);
  if (column == nullptr || (root != schema.fields.end() && *column == root->first)) return true;
  return readable(schema.fields.find(*column)->second);
}

Result<Json> filter_writable_data(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                                  Json data) {
  if (ctx == nullptr || data.is_null()) return data;
  if (!data.is_object()) return fail(std::string(kWriteDataNotObject));
  const bool model_verdict = model_writable(rules, schema, ctx);
  return keep_writable_roots(std::move(data), [&](std::string_view root) {
    auto field = schema.fields.find(root);
    return field != schema.fields.end() && field_writable(rules, ctx, field->second, model_verdict);
  });
}

NameSet get_readable_relations(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  return readable_names(rules, schema.relations, ctx);
}

bool is_relation_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                          std::string_view name) {
  if (ctx == nullptr) return true;
  auto it = schema.relations.find(name);
  if (it == schema.relations.end()) return false;
  return !it->second.read || evaluate(rules, ctx, it->second.read, CreatorCheck::assume());
}

NameSet get_readable_computes(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  return readable_names(rules, schema.computes, ctx);
}

namespace {

// Whether every rule passes, each of `distinct` (the index's) or, on a
// schema built otherwise, the read rule of each of `entries`.
template <class Entries>
bool all_rules_pass(const RoleRules& rules, const Context* ctx, const std::vector<RuleList>* distinct,
                    const Entries& entries) {
  auto passes = [&](const RuleList& rule) { return !rule || evaluate(rules, ctx, rule, CreatorCheck::assume()); };
  if (distinct != nullptr) return std::all_of(distinct->begin(), distinct->end(), passes);
  return std::all_of(entries.begin(), entries.end(), [&](const auto& entry) { return passes(entry.second.read); });
}

}  // namespace

bool reads_every_field(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return true;
  const auto* index = schema.index ? &*schema.index : nullptr;
  return all_rules_pass(rules, ctx, index ? &index->field_read_rules : nullptr, schema.fields);
}

bool reads_every_member(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return true;
  if (!reads_every_field(rules, schema, ctx)) return false;
  if (schema.index) return all_rules_pass(rules, ctx, &schema.index->other_read_rules, schema.relations);
  return all_rules_pass(rules, ctx, nullptr, schema.relations) && all_rules_pass(rules, ctx, nullptr, schema.computes);
}

bool should_inject_owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  // A caller without a user id is not let off: it gets the condition that
  // matches nothing rather than every document.
  if (ctx == nullptr || ctx->internal) return false;
  auto roles = effective_view(*ctx);
  if (holds_any(roles, rules.exemptRoles)) return false;
  if (!schema.read) return false;
  return !matches_plain_entry(roles, *schema.read) && lists_creator(*schema.read);
}

std::optional<Json> owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx) {
  if (!should_inject_owner_condition(rules, schema, ctx)) return std::nullopt;
  return owner_part(ctx->userId);
}

void apply_owner_condition(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                           std::optional<Json>& filter) {
  auto cond = owner_condition(rules, schema, ctx);
  if (!cond) return;
  if (!filter || !types::is_truthy(*filter)) {
    filter = std::move(*cond);
    return;
  }
  filter = row_guard::behind(std::move(*cond), std::move(*filter));
}

std::optional<Json> merge_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                          const Context* ctx, const Json* filter) {
  auto cond = owner_condition(rules, schema, ctx);
  if (!cond) return filter != nullptr ? std::optional<Json>(*filter) : std::nullopt;
  if (filter == nullptr || !types::is_truthy(*filter)) return cond;
  return row_guard::behind(std::move(*cond), *filter);
}

}  // namespace orvane::permission
