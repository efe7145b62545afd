// Insert of many documents.
#include "command/mutate/many.hpp"

#include <utility>

#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/mutate/shared.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "command/write_links.hpp"
#include "computes/defaults.hpp"
#include "rbac.hpp"
#include "types.hpp"

namespace orvane::command::mutate::many {

// The context is required before anything else. No documents returns before the model lookup and
// the insert gate, and the gate is checked once for the whole batch.
Result<Json> plan_insert_many(const schema::registry::Registry& registry, std::string_view model,
                              const permission::Context* ctx, Json::array_t docs, std::int64_t now,
                              const std::vector<std::string>& new_ids, computes::FnRegistry* fns) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  if (docs.empty()) return Json{{"command", nullptr}, {"returns", Json::array()}};
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto gate = write::write_gate(registry, schema, ctx, permission::WriteAction::Insert, write::kWriteDenied);
      !gate) {
    return std::move(gate).failure();
  }
  // `cursor` advances only for documents that need a new identifier. With three documents where
  // the first and third need one and `new_ids` holds one entry, the third fails with kNewIdShort.
  // Unused trailing identifiers are ignored.
  std::size_t cursor = 0;
  Json::array_t built;
  built.reserve(docs.size());
  for (auto& data : docs) {
    std::string_view new_id;
    if (write::needs_new_id(schema, data)) {
      if (cursor == new_ids.size()) return fail(std::string(write::kNewIdShort));
      new_id = new_ids[cursor++];
    }
    auto doc = write::build_insert_doc(registry, schema, ctx, std::move(data), now, new_id);
    // The first document that fails to build stops the plan, so nothing is returned for the
    // others.
    if (!doc) return doc;
    built.push_back(std::move(doc).value());
  }
  Json returns = Json::array();
  // Defaults run in a second pass, after every document has been built. The command carries the
  // built documents, and `returns` carries the completed copies.
  for (const auto& doc : built) {
    auto done = computes::defaults::apply_write_defaults(doc, schema, registry, ctx, fns);
    if (!done) return done;
    returns.push_back(std::move(done).value());
  }
  Json plan = Json::object();
  plan["command"] = cmd::cmd_insert_many(schema, std::move(built));
  plan["returns"] = std::move(returns);
  return write_links::attach_write_links(std::move(plan), registry, {schema.name},
                                         registry.policy().writeLinkPolicy);
}

Result<Json> plan_update_many(const schema::registry::Registry& registry, std::string_view model,
                              const permission::Context* ctx, const Json& condition, Json data, std::int64_t now) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  // The checks run in a fixed order: the condition (a blank one is refused), the update gate,
  // whether the context may read what the condition names, and finally the row and owner
  // narrowing.
  if (auto st = check_write_condition(registry, schema, condition); !st) return std::move(st).failure();
  const auto& policy = registry.policy();
  if (auto gate = write::write_gate(registry, schema, ctx, permission::WriteAction::Update, write::kBulkWriteDenied);
      !gate) {
    return std::move(gate).failure();
  }
  if (auto st = query::check_write_condition_readable(registry, schema, ctx, condition); !st) {
    return std::move(st).failure();
  }
  auto restricted = restrict_update_filter(registry, schema, ctx, condition, write::kBulkWriteDenied);
  if (!restricted) return std::move(restricted).failure();
  Json filter = std::move(restricted).value();
  // A bulk update takes no arrayFilters: every "$[name]" of it is refused.
  auto update = build_update(registry, schema, ctx, std::move(data), now, false, nullptr);
  if (!update) return update;
  Json command;
  // For a relation predicate the command's filter is the one from plan_rel_pred_mutation, not
  // `filter`. Its aggregate is narrowed by the write row conditions and runs as the command's
  // preCommand.
  if (types::has_relation_predicate(schema, condition)) {
    auto split = plan_rel_pred_mutation(schema, registry, ctx, condition,
                                        write::write_row_conditions(registry, schema, ctx, permission::WriteAction::Update));
    if (!split) return std::move(split).failure();
    command = cmd::cmd_update_many(schema, std::move(split.value().second), std::move(update).value());
    command["preCommand"] = std::move(split.value().first);
  } else {
    command = cmd::cmd_update_many(schema, std::move(filter), std::move(update).value());
  }
  Json plan = Json::object();
  plan["command"] = std::move(command);
  placeholders::settle(plan);
  // Write links are attached only for this model's name, under the registry policy's
  // writeLinkPolicy.
  return write_links::attach_write_links(std::move(plan), registry, {schema.name}, policy.writeLinkPolicy);
}

}  // namespace orvane::command::mutate::many
