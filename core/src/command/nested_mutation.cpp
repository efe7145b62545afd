// Nested mutations planned as ordered steps.
#include "command/nested_mutation.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/mutate/shared.hpp"
#include "command/mutate/upsert.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "command/write_links.hpp"
#include "rbac.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::command::nested_mutation {

namespace {

constexpr std::string_view kSkipped = "模型 {} 的关系 \"{}\" 不可读（read 权限不通过），其写入数据已跳过";
constexpr std::string_view kSkippedHint = "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限";
constexpr std::string_view kUnsupportedType =
    "关系 \"{}\" 的 rel_type \"{}\" 不被支持（仅支持 one / many；D2：绝不静默跳过）";
// The link field gets the parent's `_id`; for a relation linked through
// another field (a belongs-to such as authorId -> _id) that would overwrite
// the child's own `_id` and could reach an unrelated document.
constexpr std::string_view kLinkNotId =
    "关系 \"{}\" 的 localField 为 \"{}\"（非 _id）：嵌套写入只能经父文档 _id 关联，请分步写入";
constexpr std::string_view kTooDeep = "mutation 嵌套层数超过上限 {}";

using schema::RelationDef;
using schema::Schema;
using Related = std::pair<const std::pair<const std::string, RelationDef>*, Json>;

Json upsert_options(const schema::registry::Registry& registry, const Schema& schema, const permission::Context* ctx) {
  Json options = Json::object();
  options["returnDocument"] = "after";
  options["upsert"] = true;
  if (auto projection = mutate::write_projection(registry, schema, ctx)) options["projection"] = std::move(*projection);
  return options;
}

// The parent's `_id` placeholder is marked while the step is built, so that
// it is told apart from a caller's equal text wherever the builders move it
// (a link field, a unique key's condition, an upsert's halves).
void add_step(PlanOut& out, Json command, std::string_view model) {
  Json step = Json::object();
  step["command"] = std::move(command);
  step["model"] = model;
  placeholders::settle(step);
  out.steps.push_back(std::move(step));
}

// The next host identifier when the document needs one, else none. A false
// `_id` of the data ("", 0) means none given, as in an insert: the host's
// takes its place, whether the document is then inserted or upserted.
Result<std::string_view> identifier_for(const Schema& schema, Json& data, IdCursor& cursor) {
  if (!write::needs_new_id(schema, data)) return std::string_view();
  if (data.is_object()) data.erase("_id");
  return cursor.next();
}

Json writable(const schema::registry::Registry& registry, const Schema& schema, const permission::Context* ctx,
              Json data) {
  if (ctx == nullptr) return data;
  return rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(data));
}

// A document's own step: upserted when its data identifies a stored
// document, else inserted.
Status plan_own_step(const schema::registry::Registry& registry, std::string_view model, const Schema& schema,
                     const permission::Context* ctx, Json own, std::int64_t now, IdCursor& cursor, PlanOut& out) {
  auto conditions = mutate::upsert::build_upsert_conditions(schema, own);
  if (!conditions) return std::move(conditions).failure();
  auto id = identifier_for(schema, own, cursor);
  if (!id) return std::move(id).failure();
  if (conditions.value().empty()) {
    auto doc = write::build_insert_doc(registry, schema, ctx, std::move(own), now, id.value());
    if (!doc) return std::move(doc).failure();
    add_step(out, cmd::cmd_insert_one(schema, std::move(doc).value()), model);
    return ok_status();
  }
  Json any = Json::object();
  any["$or"] = Json(std::move(conditions).value());
  // Whether a unique key finds a stored document must not hang on a value
  // the context may not read.
  if (auto st = query::check_write_condition_readable(registry, schema, ctx, any); !st) return st;
  auto filter = mutate::upsert::upsert_filter(registry, schema, ctx, any);
  if (!filter) return std::move(filter).failure();
  auto update = mutate::upsert::build_upsert_update(registry, schema, ctx, std::move(own), id.value(), now, any);
  if (!update) return std::move(update).failure();
  add_step(out,
           cmd::cmd_find_one_and_update(schema, std::move(filter).value(), std::move(update).value(),
                                        upsert_options(registry, schema, ctx)),
           model);
  return ok_status();
}

// A "one" child: one upsert on the target keyed by the link to its parent;
// relations inside it are not expanded.
Status plan_one(const schema::registry::Registry& registry, const RelationDef& rel, const Schema& target,
                const permission::Context* ctx, Json value, const Json& parent, std::int64_t now,
                IdCursor& cursor, PlanOut& out) {
  if (auto gate = write::write_gate(registry, target, ctx, permission::WriteAction::Insert, write::kWriteDenied);
      !gate) {
    return std::move(gate).failure();
  }
  Json link = Json::object();
  link[rel.foreignField] = parent;
  auto filter = mutate::upsert::upsert_filter(registry, target, ctx, link);
  if (!filter) return std::move(filter).failure();
  Json child = value.is_object() ? std::move(value) : Json::object();
  if (auto st = write::check_field_keys(child, "upsert"); !st) return st;
  child[rel.foreignField] = parent;
  child = writable(registry, target, ctx, std::move(child));
  auto id = identifier_for(target, child, cursor);
  if (!id) return std::move(id).failure();
  auto update =
      mutate::upsert::upsert_one_update(registry, target, ctx, std::move(child), id.value(), now, link);
  if (!update) return std::move(update).failure();
  add_step(out,
           cmd::cmd_find_one_and_update(target, std::move(filter).value(), std::move(update).value(),
                                        upsert_options(registry, target, ctx)),
           rel.model);
  return ok_status();
}

}  // namespace

Result<std::string_view> IdCursor::next() {
  if (pos == ids.size() || ids[pos].empty()) return fail(std::string(write::kNewIdShort));
  return std::string_view(ids[pos++]);
}

Status plan_mutation_node(const schema::registry::Registry& registry, std::string_view model,
                          const permission::Context* ctx, Json data, std::int64_t now, IdCursor& cursor,
                          PlanOut& out, std::size_t depth) {
  if (depth >= kMaxNesting) return fail(fmt(kTooDeep, {std::to_string(kMaxNesting)}));
  if (stack::exhausted()) return stack::exhausted_failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const Schema& schema = entry.value()->schema;
  if (auto gate = write::write_gate(registry, schema, ctx, permission::WriteAction::Insert, write::kWriteDenied);
      !gate) {
    return std::move(gate).failure();
  }
  if (!data.is_object()) return fail(std::string(kDataNotObject));
  // Before the writable fields are picked, which would drop an operator key
  // silently for a context: the document may be upserted.
  if (auto st = write::check_field_keys(data, "upsert"); !st) return st;

  // Keys in ascending order: relation data is set aside (or dropped when the
  // context may not read the relation), everything else is the document's own.
  Json own = Json::object();
  auto& own_entries = own.get_ref<Json::object_t&>();
  std::vector<Related> related;
  for (auto& [key, value] : data.get_ref<Json::object_t&>()) {
    auto rel = schema.relations.find(key);
    if (rel == schema.relations.end()) {
      own_entries.emplace_hint(own_entries.end(), key, std::move(value));
      continue;
    }
    if (ctx != nullptr && rel->second.read &&
        !permission::evaluate(registry.policy().roleRules, ctx, rel->second.read,
                              permission::CreatorCheck::assume())) {
      out.degraded.push_back(
          write_links::degraded_notice("relationSkipped", "mutation", fmt(kSkipped, {schema.name, key}), kSkippedHint));
      continue;
    }
    related.emplace_back(&*rel, std::move(value));
  }
  own = writable(registry, schema, ctx, std::move(own));

  const Json parent = placeholders::mark(fmt("{{step.{}._id}}", {std::to_string(out.steps.size())}));
  if (auto st = plan_own_step(registry, model, schema, ctx, std::move(own), now, cursor, out); !st) return st;

  for (auto& [rel_entry, value] : related) {
    if (value.is_null()) continue;
    const auto& [name, rel] = *rel_entry;
    if (rel.localField != "_id") return fail(fmt(kLinkNotId, {name, rel.localField}));
    auto target = registry.get_entry(rel.model);
    if (!target) return std::move(target).failure();
    if (rel.type == "one") {
      auto st = plan_one(registry, rel, target.value()->schema, ctx, std::move(value), parent, now, cursor, out);
      if (!st) return st;
    } else if (rel.type == "many") {
      Json::array_t elements;
      if (value.is_array()) {
        elements = std::move(value.get_ref<Json::array_t&>());
      } else {
        elements.push_back(std::move(value));
      }
      for (auto& element : elements) {
        if (element.is_null()) continue;
        Json child = element.is_object() ? std::move(element) : Json::object();
        child[rel.foreignField] = parent;
        auto st = plan_mutation_node(registry, rel.model, ctx, std::move(child), now, cursor, out, depth + 1);
        if (!st) return st;
      }
    } else {
      return fail(fmt(kUnsupportedType, {name, rel.type}));
    }
  }
  return ok_status();
}

Result<Json> plan_mutation(const schema::registry::Registry& registry, std::string_view model,
                           const permission::Context* ctx, Json data, std::int64_t now,
                           const std::vector<std::string>& new_ids) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  PlanOut out;
  IdCursor cursor{new_ids};
  if (auto st = plan_mutation_node(registry, model, ctx, std::move(data), now, cursor, out); !st) {
    return fail(placeholders::readable(std::move(st).error()));
  }
  std::vector<std::string> models;
  for (const auto& step : out.steps) {
    const Json* name = member(step, "model");
    if (name == nullptr || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (std::find(models.begin(), models.end(), text) == models.end()) models.push_back(text);
  }
  Json plan = Json::object();
  plan["degraded"] = Json(std::move(out.degraded));
  plan["steps"] = Json(std::move(out.steps));
  return write_links::attach_write_links(std::move(plan), registry, models, registry.policy().writeLinkPolicy);
}

}  // namespace orvane::command::nested_mutation
