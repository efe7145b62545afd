// Trigger steps, before-field references and schedule listings.
#include "command/triggers.hpp"

#include <algorithm>
#include <utility>

#include "command/cmd.hpp"
#include "command/mutate/shared.hpp"
#include "command/placeholders.hpp"
#include "command/t2q.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "rbac.hpp"
#include "schema/triggers.hpp"
#include "text.hpp"

namespace orvane::command::triggers {

namespace {

using permission::Context;
using permission::WriteAction;
using schema::registry::Registry;

constexpr std::string_view kBeforeOpen = "{{before.";
constexpr std::string_view kClose = "}}";

std::string step_name(std::string_view model, std::string_view event, std::size_t index,
                      const schema::TriggerDef& trigger) {
  if (!trigger.name.empty()) return fmt("{}.{}.{}", {model, event, trigger.name});
  return fmt("{}.{}[{}]", {model, event, std::to_string(index)});
}

WriteAction action_of(std::string_view op) {
  if (op == "insert") return WriteAction::Insert;
  if (op == "remove") return WriteAction::Remove;
  return WriteAction::Update;
}

Json string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

void add_name(std::vector<std::string>& names, std::string_view name) {
  if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
}

void scan_text(std::string_view text, std::vector<std::string>& names) {
  std::size_t at = 0;
  while ((at = text.find(kBeforeOpen, at)) != std::string_view::npos) {
    const std::size_t start = at + kBeforeOpen.size();
    const std::size_t close = text.find(kClose, start);
    if (close == std::string_view::npos) return;
    std::string_view ref = trim_unicode_space(text.substr(start, close - start));
    add_name(names, ref.substr(0, ref.find_first_of("[.")));
    at = close + kClose.size();
  }
}

// A copy of a definition's value with its placeholders marked, so that the
// step lists where they end up (placeholders.hpp).
Json marked(const Json& value) {
  Json out = value;
  std::vector<Json*> pending{&out};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      if (schema::triggers::is_placeholder(node->get_ref<const std::string&>())) {
        *node = placeholders::mark(node->get_ref<const std::string&>());
      }
    } else if (node->is_structured()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
  return out;
}

// Keys a trigger's data may hold: "_id", operators, and the target's
// declared top-level fields.
Status check_data_keys(const Json& data, std::string_view step, const schema::Schema& target) {
  if (!data.is_object()) return ok_status();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    if (key == "_id" || key.starts_with('$') || target.fields.contains(key)) continue;
    return fail(fmt("触发器 \"{}\" 的 data 字段 \"{}\" 未在目标 schema \"{}\" 中声明", {step, key, target.name}));
  }
  return ok_status();
}

// The trigger's condition narrowed to what the context may touch on the
// target: its owner condition, then the RBAC row condition of the action.
Result<Json> trigger_filter(const Registry& registry, const schema::Schema& target, const Context* ctx,
                            WriteAction action, const Json& base) {
  const auto& policy = registry.policy();
  std::optional<Json> owned = permission::merge_owner_condition(policy.roleRules, target, ctx, &base);
  auto merged = rbac::merge_row_condition(policy, target.name, ctx, rbac::write_action_name(action), std::move(owned));
  if (!merged) return std::move(merged).failure();
  return merged.value() ? std::move(*merged.value()) : Json::object();
}

Result<Json> command_of(const Registry& registry, const Context* ctx, const std::string& step,
                        const schema::CommandBody& body) {
  auto found = registry.get(body.into);
  if (!found) return std::move(found).failure();
  const schema::Schema& target = *found.value();
  const WriteAction action = action_of(body.op);
  if (auto gate = write::write_gate(registry, target, ctx, action, write::kWriteDenied); !gate) {
    return std::move(gate).failure();
  }
  if (auto keys = check_data_keys(body.data, step, target); !keys) return std::move(keys).failure();
  Json data = marked(body.data);
  // The row a step writes stays inside the grants of the context it runs
  // for, as the caller's own writes do.
  if (body.op == "insert") {
    // The module mints no identifiers: without an `_id` in the data the
    // host hands one in at the place the step lists, or the database
    // numbers the row. Registration refuses a target that can do neither;
    // the check stands here too for a registry that met the two apart.
    if (member(data, "_id") == nullptr && !target.id_is_autoincrement()) {
      if (!schema::triggers::can_give_ids(target)) {
        return fail(schema::triggers::no_identity_message(fmt("触发器 \"{}\"", {step}), target.name));
      }
      data["_id"] = placeholders::mark(fmt("{{newId.{}}}", {target.name}));
    }
    if (auto st = write::check_document_number_wrappers(data); !st) return std::move(st).failure();
    // A placeholder at the `_id` is filled with the written document's
    // value, which may be null or blank where an insert of it is refused:
    // the step says the place holds an identity, and the host refuses those.
    if (auto id = data.find("_id"); id != data.end()) placeholders::mark_as_identity(*id);
    if (auto st = write::bound_new_row(registry, target, ctx, action, data); !st) return std::move(st).failure();
    return cmd::cmd_insert_one(target, std::move(data));
  }
  // Field values are the fields an update sets: every executor takes them
  // under $set, and the bound on written rows reads them there.
  Json update = body.op == "update" && !data.empty() && !mutate::has_raw_operators(data) ? Json{{"$set", data}}
                                                                                          : std::move(data);
  if (body.op == "update") {
    if (auto st = write::check_update_number_wrappers(update); !st) return std::move(st).failure();
    if (auto st = write::check_updated_rows(registry, target, ctx, update); !st) return std::move(st).failure();
  }
  if (body.op != "update" && body.op != "remove") {
    return fail(fmt("触发器 \"{}\" 的 op \"{}\" 不支持", {step, body.op}));
  }
  const Json base = body.condition ? marked(*body.condition) : Json::object();
  // A blank condition would update or delete the whole target collection
  // whenever the trigger fires; an owner or row condition merged in later
  // does not help an internal or exempt caller.
  if (mutate::is_blank_condition(base)) {
    return fail(fmt("触发器 \"{}\" 的 condition 为空：拒绝无条件的 {}（请在 condition 中给出至少一个条件）",
                    {step, body.op}));
  }
  auto filter = trigger_filter(registry, target, ctx, action, base);
  if (!filter) return filter;
  if (body.op == "update") return cmd::cmd_update_many(target, std::move(filter).value(), std::move(update));
  return cmd::cmd_delete_many(target, std::move(filter).value());
}

}  // namespace

Result<Json> build_trigger_step(const Registry& registry, const Context* ctx, std::string_view model,
                                std::string_view event, std::size_t index, const schema::TriggerDef& trigger) {
  std::string name = step_name(model, event, index, trigger);
  Json step = Json::object();
  step["onFields"] = string_array(trigger.onFields);
  step["when"] = trigger.when ? marked(*trigger.when) : Json(nullptr);
  if (const auto* callback = std::get_if<schema::CallbackBody>(&trigger.body)) {
    // Callbacks run on the host's side and are gated there.
    step["callback"] = Json{{"args", marked(callback->args)}, {"fnRef", callback->fnRef}};
  } else {
    auto command = command_of(registry, ctx, name, std::get<schema::CommandBody>(trigger.body));
    if (!command) return fail(placeholders::readable(std::move(command).error()));
    step["command"] = std::move(command).value();
  }
  step["name"] = std::move(name);
  placeholders::settle(step);
  return step;
}

Result<Json::array_t> expand_triggers(const Registry& registry, const Context* ctx, std::string_view model,
                                      std::string_view event) {
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const auto& all = entry.value()->schema.triggers;
  auto it = all.find(event);
  Json::array_t steps;
  if (it == all.end() || it->second.empty()) return steps;
  if (auto t2q = forbid_t2q(registry, "triggers"); !t2q) return std::move(t2q).failure();
  steps.reserve(it->second.size());
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    auto step = build_trigger_step(registry, ctx, model, event, i, it->second[i]);
    if (!step) return std::move(step).failure();
    steps.push_back(std::move(step).value());
  }
  return steps;
}

void collect_before_refs(const Json& value, std::vector<std::string>& names) {
  // An explicit stack: trigger values come from definitions of any depth.
  // Children are pushed in reverse so that names keep their reading order.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      scan_text(node->get_ref<const std::string&>(), names);
    } else if (node->is_array() || node->is_object()) {
      const std::size_t mark = pending.size();
      for (const auto& child : *node) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
  }
}

std::vector<std::string> before_probe_fields(const std::vector<schema::TriggerDef>& triggers) {
  std::vector<std::string> names;
  for (const auto& trigger : triggers) {
    for (const auto& field : trigger.onFields) add_name(names, field);
    if (trigger.when) collect_before_refs(*trigger.when, names);
    if (const auto* command = std::get_if<schema::CommandBody>(&trigger.body)) {
      collect_before_refs(command->data, names);
      if (command->condition) collect_before_refs(*command->condition, names);
    } else {
      collect_before_refs(std::get<schema::CallbackBody>(trigger.body).args, names);
    }
  }
  return names;
}

Result<Json> expand_schedule_triggers(const Registry& registry, const Context* ctx) {
  Json items = Json::array();
  bool checked = false;
  const auto& catalog = registry.catalog();
  for (const auto& name : catalog.names) {
    auto entry = catalog.entries.find(name);
    if (entry == catalog.entries.end()) continue;
    const auto& all = entry->second.schema.triggers;
    auto it = all.find("schedule");
    if (it == all.end() || it->second.empty()) continue;
    if (!checked) {
      if (auto t2q = forbid_t2q(registry, "triggers"); !t2q) return std::move(t2q).failure();
      checked = true;
    }
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const auto& trigger = it->second[i];
      auto step = build_trigger_step(registry, ctx, name, "schedule", i, trigger);
      if (!step) return step;
      Json item = Json::object();
      item["cron"] = trigger.cron ? Json(*trigger.cron) : Json(nullptr);
      item["name"] = step.value()["name"];
      item["schema"] = name;
      item["step"] = std::move(step).value();
      items.push_back(std::move(item));
    }
  }
  return items;
}

}  // namespace orvane::command::triggers
