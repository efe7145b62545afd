// Single-document update, removal and the archive of removed documents.
#include "command/mutate/single.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/mutate/shared.hpp"
#include "command/mutate/upsert.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "command/write_gate.hpp"
#include "command/triggers.hpp"
#include "command/write_links.hpp"
#include "rbac.hpp"
#include "text.hpp"
#include "row_guard.hpp"
#include "types.hpp"

namespace orvane::command::mutate::single {

namespace {

using write::ProbeState;
using write::WriteCheck;

// The filter narrowed to the document the probe judged: the permission
// decision held for that document only, and the condition alone may match
// another one first. The caller's condition runs on no other document. The
// probed `_id` goes into the filter, so it must be a value: a stored (or
// made-up) {"$ne": …} would match every other document.
Result<Json> bound_to(Json filter, const Json& found) {
  const Json* id = member(found, "_id");
  if (id != nullptr) {
    if (auto st = bson::check_identifier_value(*id); !st) return std::move(st).failure();
  }
  return row_guard::behind(orvane::object_of("_id", id != nullptr ? *id : Json(nullptr)), std::move(filter));
}

// A refusal fails the plan; a probe is the plan; nullopt lets the write go on.
std::optional<Result<Json>> settle(WriteCheck check) {
  switch (check.kind) {
    case WriteCheck::Kind::Denied: return Result<Json>(fail(std::move(check.refusal)));
    case WriteCheck::Kind::Probe: {
      Json plan = Json::object();
      plan["needsProbe"] = std::move(check.probe);
      return Result<Json>(std::move(plan));
    }
    case WriteCheck::Kind::Allowed: break;
  }
  return std::nullopt;
}

// Whether an update's options ask it to insert when nothing matches: any
// "upsert" value but false (or null), since hosts and drivers read other
// values as true.
bool upserts(const Json& options) {
  const Json* upsert = options.is_object() ? member(options, "upsert") : nullptr;
  return upsert != nullptr && !upsert->is_null() && !(upsert->is_boolean() && !upsert->get<bool>());
}

}  // namespace

Result<Json> plan_update(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, Json data, const Json& options,
                         std::int64_t now, const ProbeState& probe) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto st = check_write_condition(registry, schema, condition); !st) return std::move(st).failure();
  // One findOneAndUpdate cannot be bound to the documents a relation
  // predicate selects, and the unrewritten condition names no stored field.
  if (types::has_relation_predicate(schema, condition)) return fail(std::string(kRelPredUpdate));
  if (auto st = query::check_write_condition_readable(registry, schema, ctx, condition); !st) {
    return std::move(st).failure();
  }
  if (auto st = check_write_option_keys(ctx, options, {}); !st) return std::move(st).failure();
  if (upserts(options)) {
    if (auto st = upsert::check_upsert_keys(schema, condition); !st) return std::move(st).failure();
  }
  // An update that may insert creates a document: a user context needs the
  // insert right for that, and what the condition seeds must be writable.
  const bool inserts = upserts(options) && ctx != nullptr && !ctx->internal;
  if (inserts) {
    if (auto gate = write::write_gate(registry, schema, ctx, permission::WriteAction::Insert, write::kWriteDenied);
        !gate) {
      return std::move(gate).failure();
    }
    if (auto st = check_seeds_writable(registry, schema, ctx, condition); !st) return std::move(st).failure();
  }
  Json opts = find_one_and_update_options(options);
  if (auto st = apply_write_options(registry, schema, ctx, opts); !st) return std::move(st).failure();
  std::vector<std::string> before;
  if (auto it = schema.triggers.find("update"); it != schema.triggers.end()) {
    before = triggers::before_probe_fields(it->second);
  }
  auto check = write::check_write_perm(registry, schema, ctx, condition, write::kWriteDenied, probe,
                                       permission::WriteAction::Update, before);
  // The probe reads the document the write will pick: the first in its sort.
  if (const Json* sort = member(opts, "sort"); check.kind == WriteCheck::Kind::Probe && sort != nullptr) {
    check.probe["sort"] = *sort;
  }
  if (auto settled = settle(std::move(check))) return std::move(*settled);
  auto update = build_update(registry, schema, ctx, std::move(data), now, true, member(opts, "arrayFilters"));
  if (!update) return update;
  if (upserts(options)) {
    update = upsert::with_insert_rules(registry, schema, ctx, std::move(update).value(), condition, now);
    if (!update) return update;
  }
  Json filter = condition;
  if (probe.kind == ProbeState::Kind::Found) {
    auto bound = bound_to(std::move(filter), probe.doc);
    if (!bound) return bound;
    filter = std::move(bound).value();
  }
  auto steps = triggers::expand_triggers(registry, ctx, model, "update");
  if (!steps) return std::move(steps).failure();
  Json plan = Json::object();
  plan["command"] = cmd::cmd_find_one_and_update(schema, std::move(filter), std::move(update).value(), std::move(opts));
  if (!steps.value().empty()) plan["triggers"] = Json(std::move(steps).value());
  return write_links::attach_write_links(std::move(plan), registry, {schema.name},
                                         registry.policy().writeLinkPolicy);
}

Result<Json> plan_remove(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, const ProbeState& probe) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto st = check_write_condition(registry, schema, condition); !st) return std::move(st).failure();
  if (auto st = query::check_write_condition_readable(registry, schema, ctx, condition); !st) {
    return std::move(st).failure();
  }
  auto check = write::check_write_perm(registry, schema, ctx, condition, write::kRemoveDenied, probe,
                                       permission::WriteAction::Remove, {});
  if (auto settled = settle(std::move(check))) return std::move(*settled);
  const Json* found = ctx != nullptr && probe.kind == ProbeState::Kind::Found ? &probe.doc : nullptr;
  auto steps = triggers::expand_triggers(registry, ctx, model, "remove");
  if (!steps) return std::move(steps).failure();

  const std::string twin = schema::archive_twin_name(model);
  const bool has_twin = registry.has(twin);
  Json filter = condition;
  Json pre;
  const bool rel_pred = types::has_relation_predicate(schema, condition);
  if (rel_pred) {
    // The pre-command reads only among the rows the context may remove, as
    // the probe did.
    auto split = plan_rel_pred_mutation(schema, registry, ctx, condition,
                                        write::write_row_conditions(registry, schema, ctx, permission::WriteAction::Remove));
    if (!split) return std::move(split).failure();
    pre = std::move(split.value().first);
    filter = std::move(split.value().second);
  }
  if (found != nullptr) {
    auto bound = bound_to(std::move(filter), *found);
    if (!bound) return bound;
    filter = std::move(bound).value();
  }

  Json plan = Json::object();
  // The relation-predicate filter only means something once the host has
  // run the preCommand, so the documents are read whether or not a twin
  // keeps them.
  plan["findCommand"] = rel_pred || has_twin ? cmd::cmd_find(schema, filter, nullptr) : Json(nullptr);
  Json del = cmd::cmd_delete_many(schema, std::move(filter));
  if (rel_pred) del["preCommand"] = std::move(pre);
  plan["deleteCommand"] = std::move(del);
  plan["archiveCollection"] = nullptr;
  if (has_twin) {
    auto twin_entry = registry.get_entry(twin);
    if (!twin_entry) return std::move(twin_entry).failure();
    plan["archiveCollection"] = twin_entry.value()->schema.collection;
  }
  if (rel_pred) placeholders::settle(plan);
  if (!steps.value().empty()) plan["triggers"] = Json(std::move(steps).value());
  return write_links::attach_write_links(std::move(plan), registry, {schema.name},
                                         registry.policy().writeLinkPolicy);
}

Result<Json> plan_archive_docs(const schema::registry::Registry& registry, std::string_view model,
                               Json::array_t docs, std::int64_t now) {
  auto entry = registry.get_entry(schema::archive_twin_name(model));
  if (!entry) return std::move(entry).failure();
  // An insertMany of nothing is refused by the database.
  if (docs.empty()) return Json{{"command", nullptr}};
  for (auto& doc : docs) {
    if (!doc.is_object()) doc = Json::object();
    doc["deletedAt"] = now;
  }
  const schema::Schema& twin = entry.value()->schema;
  Json command = cmd::cmd_insert_many(twin, std::move(docs));
  command["upsertById"] = true;
  // The `_id` of a removed document may be taken again by another user (a
  // model whose callers name documents): its copy must not replace the one
  // whose removal another owner made. Owners are told apart by every field
  // that decides who may remove a document: the owner of a "creator" model
  // and the fields of the RBAC grants' row restrictions (an owner-only
  // grant's owner, a team in a condition). The archive step then fails
  // before the host deletes anything; a copy that agrees on them all is
  // replaced as before.
  Json owners = Json::array();
  if (write::has_creator_permission(twin)) owners.push_back(std::string(write::kOwnerField));
  const std::string_view removal = rbac::write_action_name(permission::WriteAction::Remove);
  for (std::string& field : rbac::row_fields(registry.policy(), model, removal)) {
    if (std::find(owners.begin(), owners.end(), Json(field)) == owners.end()) owners.push_back(std::move(field));
  }
  if (!owners.empty()) command["ownerFields"] = std::move(owners);
  return Json{{"command", std::move(command)}};
}

}  // namespace orvane::command::mutate::single
