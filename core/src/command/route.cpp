// Route override of finished plans.
#include "command/route.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "text.hpp"
#include "types.hpp"

namespace orvane::command::cmd {

namespace {

// The plan and command keys under which command documents stand. Every other
// key holds data, and data is never rewritten.
constexpr std::array<std::string_view, 9> kCommandKeys = {
    "commands", "countCommand", "command", "needsProbe", "preCommand",
    "findCommand", "deleteCommand", "triggers", "steps",
};

bool is_command(const Json& object) {
  return object.contains("kind") && object.contains("collection");
}

}  // namespace

void override_walk(Json& value, const std::string* source, const Json* database, const Json* schema) {
  // Plans are walked with an explicit stack: a plan handed in from outside
  // may nest command keys arbitrarily deep. Setting the location keys never
  // moves the members still waiting on the stack.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (auto& element : *node) pending.push_back(&element);
      continue;
    }
    if (!node->is_object()) continue;
    if (is_command(*node)) {
      if (source != nullptr) (*node)["source"] = *source;
      if (database != nullptr) (*node)["database"] = *database;
      if (schema != nullptr) (*node)["schema"] = *schema;
    }
    for (std::string_view key : kCommandKeys) {
      auto it = node->find(key);
      if (it != node->end()) pending.push_back(&*it);
    }
  }
}

Status check_route_override(const Json& override_value) {
  if (!override_value.is_object()) {
    return fail(fmt("route_override 必须是对象（source、database、schema），收到 {}", {types::json_type_name(override_value)}));
  }
  for (auto it = override_value.begin(); it != override_value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "database" || key == "schema") {
      // A name of another type would be read as none downstream, and the
      // commands would go to the default database or schema.
      if (it->is_string() || it->is_null()) continue;
      return fail(fmt("route_override 的 {} 必须是字符串或 null，收到 {}", {key, types::json_type_name(*it)}));
    }
    if (key == "source") {
      if (it->is_string()) continue;
      return fail(fmt("route_override 的 source 必须是字符串，收到 {}", {types::json_type_name(*it)}));
    }
    return fail(fmt("route_override 只接受 source、database、schema，收到键 \"{}\"（上下文请经 ctx 参数传入；"
                    "plan_exists 与 plan_archive_docs 不收上下文，也不检查权限）",
                    {key}));
  }
  return ok_status();
}

void apply_route_override(Json& plan, const Json& override_value) {
  if (!override_value.is_object() || override_value.empty()) return;
  const Json* source = member(override_value, "source");
  const std::string* source_text = source != nullptr && source->is_string() ? &source->get_ref<const std::string&>() : nullptr;
  override_walk(plan, source_text, member(override_value, "database"), member(override_value, "schema"));
}

}  // namespace orvane::command::cmd
