// Shared pieces of the write planners on existing documents.
#include "command/mutate.hpp"

#include <algorithm>
#include <string>

#include "command/cmd.hpp"
#include "pipeline/relation_filter.hpp"
#include "rbac.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::mutate {

namespace {

// Only the root segment is compared, so both "_id" and a path inside it count as identity paths.
bool is_id_path(std::string_view path) { return types::root_segment(path) == "_id"; }

// `_id` (or a path inside it) can never be written through an update: the
// findOneAndUpdate would otherwise move a document under another identity.
void drop_id_paths(Json& object) {
  // get_ref requires an object: callers reach this only after checking is_object on the operand.
  auto& entries = object.get_ref<Json::object_t&>();
  // erase returns the following entry, so the iterator advances by hand only when an entry is
  // kept.
  for (auto it = entries.begin(); it != entries.end();) {
    it = is_id_path(it->first) ? entries.erase(it) : std::next(it);
  }
}

// A "$rename" entry writes its target and clears its source: both must be
// writable, and the target must be a field name at all.
void keep_writable_renames(Json& renames, const std::optional<permission::Names>& writable) {
  auto& entries = renames.get_ref<Json::object_t&>();
  for (auto it = entries.begin(); it != entries.end();) {
    const Json& target = it->second;
    // A non-string target, or a target under "_id", is always dropped, even without a context.
    bool keep = target.is_string() && !is_id_path(target.get_ref<const std::string&>());
    // An empty `writable` (no context) applies no field limit; only the checks above decide.
    if (keep && writable) {
      keep = writable->contains(types::root_segment(it->first)) &&
             writable->contains(types::root_segment(target.get_ref<const std::string&>()));
    }
    it = keep ? std::next(it) : entries.erase(it);
  }
}

}  // namespace

// Iterating a Json object yields its values, so {} is blank (all_of on nothing is true), {"a": [],
// "b": []} is blank, and {"a": [1]} is not.
bool is_blank_condition(const Json& condition) {
  if (condition.is_null()) return true;
  if (condition.is_array()) return condition.empty();
  if (!condition.is_object()) return false;
  return std::all_of(condition.begin(), condition.end(),
                     [](const Json& value) { return value.is_array() && value.empty(); });
}

// The order matters: validation runs first, then a blank condition is refused as a bulk write, and
// only then are non-objects refused. For example, the number 5 is not blank and so fails the
// object check, while a non-empty array also fails there.
Status check_write_condition(const schema::registry::Registry& registry, const schema::Schema& schema,
                             const Json& condition) {
  if (auto st = types::validate_condition(condition); !st) return st;
  const bool t2q = registry.policy().profile == schema::registry::Profile::Text2Query;
  if (auto st = types::validate_condition_shape(schema, condition, t2q); !st) return st;
  if (is_blank_condition(condition)) return fail("ERR_PERMISSION:无批量写入权限");
  if (!condition.is_object()) return fail(fmt("条件必须是对象，收到 {}", {condition.type_name()}));
  return ok_status();
}

// Only top-level null entries go; nested nulls stay. A value that is not an object comes back
// unchanged.
Json remove_undefined(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& kept = out.get_ref<Json::object_t&>();
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_null()) kept.emplace_hint(kept.end(), key, entry);
  }
  return out;
}

bool has_raw_operators(const Json& data) {
  if (!data.is_object()) return false;
  return std::any_of(data.items().begin(), data.items().end(),
                     [](const auto& item) { return item.key().starts_with('$'); });
}

// Without a context no field is filtered out. A non-object result becomes {}, and "_id" is always
// removed from the "$set".
Json build_set_data(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const permission::Context* ctx, Json data) {
  if (ctx != nullptr) data = rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(data));
  Json set = remove_undefined(data);
  if (!set.is_object()) return Json::object();
  set.erase("_id");
  return set;
}

// Operator entries whose operand is not an object, and plain keys, pass through unchanged.
// "$rename" is checked through keep_writable_renames rather than the overlay filter. Nulls are
// dropped only from "$set".
Json build_raw_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const permission::Context* ctx, const Json& data, std::int64_t now) {
  Json update = data;
  std::optional<permission::Names> writable;
  if (ctx != nullptr) {
    writable = rbac::overlay_writable_fields(registry.policy(), schema.name, ctx,
                                             permission::get_writable_fields(registry.policy().roleRules, schema, ctx));
  }
  if (update.is_object()) {
    for (auto& [key, value] : update.get_ref<Json::object_t&>()) {
      if (!key.starts_with('$') || !value.is_object()) continue;
      if (key == "$rename") {
        drop_id_paths(value);
        keep_writable_renames(value, writable);
        continue;
      }
      if (ctx != nullptr) {
        value = rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(value));
        if (key == "$set") value = remove_undefined(value);
      }
      drop_id_paths(value);
    }
  }
  // With timestamps, {"$inc": {"n": 1}} becomes {"$inc": {"n": 1}, "$set": {"updatedAt": now}}. A
  // "$set" that is not an object is replaced, losing its value.
  if (schema.timestamps && update.is_object()) {
    Json& set = update["$set"];
    if (!set.is_object()) set = Json::object();
    set["updatedAt"] = now;
  }
  return update;
}

// require_fields is tested before "updatedAt" is added, so a timestamp alone does not count as a
// field to update. The raw-operator path never applies require_fields.
Result<Json> build_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx, Json data, std::int64_t now, bool require_fields) {
  if (has_raw_operators(data)) return build_raw_update(registry, schema, ctx, data, now);
  Json set = build_set_data(registry, schema, ctx, std::move(data));
  if (require_fields && set.empty()) return fail(std::string(kNothingToUpdate));
  if (schema.timestamps) set["updatedAt"] = now;
  Json update = Json::object();
  update["$set"] = std::move(set);
  return update;
}

Result<Json> restrict_update_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                                    const permission::Context* ctx, Json filter, std::string_view refusal) {
  const auto& policy = registry.policy();
  auto merged = rbac::merge_row_condition(policy, schema.name, ctx, "update", std::move(filter));
  if (!merged) return std::move(merged).failure();
  // A null merge result means no row condition remains, so the filter starts as {}.
  Json out = merged.value() ? std::move(*merged.value()) : Json::object();
  // The write gate lets a "creator" entry pass; such a context may only
  // reach the documents it owns.
  if (ctx != nullptr &&
      !permission::evaluate(policy.roleRules, ctx, schema.write, permission::CreatorCheck::deny())) {
    // Here the context passes the write rule only as the creator. Without a user id it owns
    // nothing, so the write is refused. With one, {"status": "a"} becomes {"$and": [{"status":
    // "a"}, owner part]}.
    if (!ctx->userId || ctx->userId->empty()) return fail(std::string(refusal));
    out = Json{{"$and", Json::array({std::move(out), permission::owner_part(ctx->userId)})}};
  }
  return out;
}

Json find_one_and_update_options(const Json& options) {
  Json out = Json::object();
  // "after" is only the default: a "returnDocument" in the caller's options overwrites it, as does
  // any other key the caller gives.
  out["returnDocument"] = "after";
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) out[key] = value;
  }
  return out;
}

Json object_of(const Json& value) { return value.is_object() ? value : Json::object(); }

// Returns the preCommand aggregate and the filter the write itself uses. The aggregate runs the
// relation lookups, matches the rewritten condition and keeps only "_id", so its output is the
// identifiers the filter's "$in" over kRelPredIds selects.
Result<std::pair<Json, Json>> plan_rel_pred_mutation(const schema::Schema& schema,
                                                     const schema::registry::Registry& registry,
                                                     const permission::Context* ctx, const Json& condition) {
  auto planned = pipeline::relation_filter::plan(schema, registry, ctx, condition);
  if (!planned) return std::move(planned).failure();
  // The caller saw a relation predicate; a plan of nothing would leave the
  // write to run on the unrewritten condition, which names no stored field.
  if (!planned.value()) return fail("内部错误：关系谓词规划返回 None（拒绝静默）");
  pipeline::relation_filter::RelationFilterPlan& rel = *planned.value();
  std::vector<Json> stages = std::move(rel.stages);
  // There are two more stages: the $match on the rewritten condition, then the "_id" projection.
  stages.reserve(stages.size() + 2);
  stages.push_back(Json{{"$match", std::move(rel.condition)}});
  stages.push_back(Json{{"$project", Json{{"_id", 1}}}});
  Json filter = Json{{"_id", Json{{"$in", std::string(kRelPredIds)}}}};
  return std::pair<Json, Json>(cmd::cmd_aggregate(schema, std::move(stages)), std::move(filter));
}

}  // namespace orvane::command::mutate
