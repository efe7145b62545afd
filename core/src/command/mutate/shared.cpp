// Shared pieces of the write planners on existing documents.
#include "command/mutate/shared.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "condition_truth.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/relation_filter.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::mutate {

namespace {

bool is_id_path(std::string_view path) { return types::root_segment(path) == "_id"; }

// `_id` (or a path inside it) can never be written through an update: the
// findOneAndUpdate would otherwise move a document under another identity.
void drop_id_paths(Json& object) {
  auto& entries = object.get_ref<Json::object_t&>();
  for (auto it = entries.begin(); it != entries.end();) {
    it = is_id_path(it->first) ? entries.erase(it) : std::next(it);
  }
}

// A "$rename" entry writes its target and clears its source: both must be
// writable, and the target must be a field name at all.
void keep_writable_renames(Json& renames, const rbac::WritableNames& writable) {
  auto& entries = renames.get_ref<Json::object_t&>();
  for (auto it = entries.begin(); it != entries.end();) {
    const Json& target = it->second;
    bool keep = target.is_string() && !is_id_path(target.get_ref<const std::string&>());
    if (keep && writable.narrows()) {
      keep = writable.field(types::root_segment(it->first)) &&
             writable.field(types::root_segment(target.get_ref<const std::string&>()));
    }
    it = keep ? std::next(it) : entries.erase(it);
  }
}

using write::kOwnerField;

// On a model whose rules list "creator" the owner is who created the
// document: an ordinary caller (an admin included) never hands it over by
// an update, under any operator; internal callers may. A caller that an
// owner-only grant limits to its own rows neither.
bool guards_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                  const permission::Context* ctx) {
  return write::keeps_owner(registry, schema, ctx, permission::WriteAction::Update);
}

// Drops every entry that writes into or out of the field `root`: the path
// itself, a path inside it, and a "$rename" into it.
void drop_root_paths(Json& object, std::string_view root) {
  auto& entries = object.get_ref<Json::object_t&>();
  auto in_root = [root](std::string_view path) { return types::root_segment(path) == root; };
  for (auto it = entries.begin(); it != entries.end();) {
    const bool renames_into = it->second.is_string() && in_root(it->second.get_ref<const std::string&>());
    it = in_root(it->first) || renames_into ? entries.erase(it) : std::next(it);
  }
}

void drop_owner_paths(Json& object) { drop_root_paths(object, kOwnerField); }

// The timestamps are the planner's for a caller write::stamps_for names:
// "updatedAt" it sets itself, "createdAt" never changes.
void drop_stamp_paths(const schema::Schema& schema, const permission::Context* ctx, Json& object) {
  if (!write::stamps_for(schema, ctx)) return;
  drop_root_paths(object, "createdAt");
  drop_root_paths(object, "updatedAt");
}

// Operators that pick array elements by what they hold: which elements go
// (or whether one is added) tells the values of the rest.
bool picks_by_contents(std::string_view op, const Json& operand) {
  if (op == "$pull" || op == "$pullAll" || op == "$addToSet") return true;
  return op == "$push" && operand.is_object() && operand.contains("$sort");
}

// The value a condition's entry seeds a new document with: a plain value, an
// Extended JSON wrapper (a host that decodes them hands its store a value),
// a literal sub-document, "$eq", or "$in"/"$all" of one element; nullptr for
// any other operator.
const Json* seeded_value(const Json& value) {
  if (!value.is_object() || bson::is_extended(value)) return &value;
  for (const auto& [op, operand] : value.items()) {
    if (!op.starts_with('$')) return &value;
    if (op == "$eq") return &operand;
    if ((op == "$in" || op == "$all") && operand.is_array() && operand.size() == 1) return &operand[0];
  }
  return nullptr;
}

// Whether `filters` (an update's "arrayFilters") holds a condition on the
// identifier `name`: a key that is the name or begins with it and a dot.
bool has_array_filter(const Json* filters, std::string_view name) {
  if (filters == nullptr || !filters->is_array()) return false;
  return std::any_of(filters->begin(), filters->end(), [&](const Json& filter) {
    return filter.is_object() && std::any_of(filter.items().begin(), filter.items().end(), [&](const auto& item) {
             return types::root_segment(item.key()) == name;
           });
  });
}

// The positional segments of one update path ("a.$[e].b", "a.$", "a.$[]"):
// each picks array elements by what they hold, which the context must be
// able to read in the field the path has reached, and a "$[name]" picks by
// its arrayFilters entry.
Status check_positional_segments(const schema::registry::Registry& registry, const schema::Schema& schema,
                                 const permission::Context* ctx, std::string_view path, const Json* array_filters) {
  for (std::size_t start = 0, dot = 0; start <= path.size(); start = dot + 1) {
    dot = std::min(path.find('.', start), path.size());
    const std::string_view segment = path.substr(start, dot - start);
    if (!segment.starts_with('$')) continue;
    const bool filtered = segment.size() > 3 && segment.starts_with("$[") && segment.ends_with(']');
    if (segment != "$" && segment != "$[]" && !filtered) continue;
    if (start > 0) {
      if (auto st = query::check_write_source_readable(registry, schema, ctx, path.substr(0, start - 1)); !st) {
        return st;
      }
    }
    if (filtered) {
      const std::string_view name = segment.substr(2, segment.size() - 3);
      if (!has_array_filter(array_filters, name)) return fail(fmt(kNoArrayFilter, {path, name}));
    }
  }
  return ok_status();
}

}  // namespace

void drop_update_owner_paths(Json& update) {
  if (!update.is_object()) return;
  for (auto& [op, fields] : update.items()) {
    if (fields.is_object()) drop_owner_paths(fields);
  }
}

bool is_blank_condition(const Json& condition) {
  if (condition.is_null()) return true;
  if (condition.is_array()) return condition.empty();
  if (!condition.is_object()) return false;
  return std::all_of(condition.begin(), condition.end(),
                     [](const Json& value) { return value.is_array() && value.empty(); });
}

Status check_write_condition(const schema::registry::Registry& registry, const schema::Schema& schema,
                             const Json& condition) {
  if (auto st = types::validate_condition(condition); !st) return st;
  const bool t2q = registry.policy().profile == schema::registry::Profile::Text2Query;
  if (auto st = types::validate_condition_shape(schema, condition, t2q); !st) return st;
  if (is_blank_condition(condition)) return fail("ERR_PERMISSION:无批量写入权限");
  if (!condition.is_object()) return fail(fmt("条件必须是对象，收到 {}", {condition.type_name()}));
  // A condition that holds on every row by the rule trigger registration
  // shares ({"$and": [{}]}, {"_id": {"$ne": null}}, …) is the same write as
  // a blank condition.
  auto truth = condition_truth::condition_truth(condition);
  if (!truth) return std::move(truth).failure();
  if (truth.value() == condition_truth::Truth::Always) return fail("ERR_PERMISSION:无批量写入权限");
  return ok_status();
}

Json remove_undefined(Json value) {
  if (!value.is_object()) return value;
  auto& entries = value.get_ref<Json::object_t&>();
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.is_null() ? entries.erase(it) : std::next(it);
  }
  return value;
}

bool has_raw_operators(const Json& data) {
  if (!data.is_object()) return false;
  return std::any_of(data.items().begin(), data.items().end(),
                     [](const auto& item) { return item.key().starts_with('$'); });
}

Json build_set_data(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const permission::Context* ctx, Json data) {
  if (ctx != nullptr) data = rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(data));
  Json set = remove_undefined(std::move(data));
  if (!set.is_object()) return Json::object();
  set.erase("_id");
  if (guards_owner(registry, schema, ctx)) drop_owner_paths(set);
  drop_stamp_paths(schema, ctx, set);
  return set;
}

Json build_raw_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                      const permission::Context* ctx, Json data, std::int64_t now) {
  Json update = std::move(data);
  const rbac::WritableNames writable(registry.policy(), schema, ctx);
  if (update.is_object()) {
    for (auto& [key, value] : update.get_ref<Json::object_t&>()) {
      if (!key.starts_with('$') || !value.is_object()) continue;
      if (key == "$rename") {
        drop_id_paths(value);
        keep_writable_renames(value, writable);
      } else {
        if (ctx != nullptr) {
          value = permission::keep_writable_roots(std::move(value),
                                                  [&](std::string_view root) { return writable.field(root); });
          if (key == "$set") value = remove_undefined(std::move(value));
        }
        drop_id_paths(value);
      }
      if (guards_owner(registry, schema, ctx)) drop_owner_paths(value);
      drop_stamp_paths(schema, ctx, value);
    }
    // An operator left with no field ({"$rename": {}} once the caller's
    // createdAt is dropped) is one the local evaluator and SQL take only as
    // "$set", "$inc" or "$unset": the rest of the update runs without it,
    // and one that names no field at all keeps the rows as they are.
    auto& ops = update.get_ref<Json::object_t&>();
    for (auto it = ops.begin(); it != ops.end();) {
      it = it->first.starts_with('$') && it->second.is_object() && it->second.empty() ? ops.erase(it) : std::next(it);
    }
    if (ops.empty()) ops.emplace("$set", Json::object());
  }
  if (schema.timestamps && update.is_object()) {
    Json& set = update["$set"];
    if (!set.is_object()) set = Json::object();
    set["updatedAt"] = now;
  }
  return update;
}

Status check_paths_below_readable(const schema::registry::Registry& registry, const schema::Schema& schema,
                                  const permission::Context* ctx, const Json& update, const Json* array_filters) {
  if (!update.is_object()) return ok_status();
  auto check = [&](std::string_view path, bool below) {
    if (auto st = check_positional_segments(registry, schema, ctx, path, array_filters); !st) return st;
    if (!below || path.find('.') == std::string_view::npos) return ok_status();
    return query::check_write_source_readable(registry, schema, ctx, path);
  };
  for (const auto& [op, fields] : update.items()) {
    if (!fields.is_object()) continue;
    const bool below = op != "$setOnInsert" && op != "$unset";
    for (const auto& [path, value] : fields.items()) {
      if (auto st = check(path, below); !st) return st;
      if (picks_by_contents(op, value)) {
        if (auto st = query::check_write_source_readable(registry, schema, ctx, path); !st) return st;
      }
      if (op == "$rename" && value.is_string()) {
        if (auto st = check(value.get_ref<const std::string&>(), below); !st) return st;
      }
    }
  }
  return ok_status();
}

Result<Json> build_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                          const permission::Context* ctx, Json data, std::int64_t now, bool require_fields,
                          const Json* array_filters) {
  if (has_raw_operators(data)) {
    // No store runs such a document, and the plain keys would pass beside
    // the operators without being filtered.
    for (const auto& item : data.items()) {
      if (!item.key().starts_with('$')) return fail(fmt(kMixedUpdate, {item.key()}));
    }
    // A rename copies its source into its target, which the context may
    // read back: a hidden source would come out under a readable name.
    if (const Json* renames = member(data, "$rename"); renames != nullptr && renames->is_object()) {
      for (const auto& item : renames->items()) {
        if (auto st = query::check_write_source_readable(registry, schema, ctx, item.key()); !st) {
          return std::move(st).failure();
        }
      }
    }
    if (const Json* increments = member(data, "$inc"); increments != nullptr && increments->is_object()) {
      for (const auto& item : increments->items()) {
        if (auto st = schema::check_inc_target(schema, item.key()); !st) return std::move(st).failure();
      }
    }
    Json update = build_raw_update(registry, schema, ctx, std::move(data), now);
    if (auto st = check_written_update(registry, schema, ctx, update, array_filters); !st) {
      return std::move(st).failure();
    }
    return update;
  }
  Json set = build_set_data(registry, schema, ctx, std::move(data));
  if (require_fields && set.empty()) return fail(std::string(kNothingToUpdate));
  if (schema.timestamps) set["updatedAt"] = now;
  Json update = Json::object();
  update["$set"] = std::move(set);
  if (auto st = check_written_update(registry, schema, ctx, update, array_filters); !st) {
    return std::move(st).failure();
  }
  return update;
}

Status check_written_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, Json& update, const Json* array_filters) {
  if (!update.is_object()) return ok_status();
  if (auto st = write::check_update_number_wrappers(update); !st) return st;
  if (auto st = check_paths_below_readable(registry, schema, ctx, update, array_filters); !st) return st;
  if (auto st = write::check_updated_rows(registry, schema, ctx, update); !st) return st;
  return write::check_update_types(schema, update);
}

Result<Json> restrict_update_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                                    const permission::Context* ctx, Json filter, std::string_view refusal) {
  // Dropping a filter that is not an object would widen the write to every
  // row the conditions allow, or the whole collection.
  if (!filter.is_null() && !filter.is_object()) return fail(fmt("条件必须是对象，收到 {}", {filter.type_name()}));
  // The write gate lets a "creator" entry pass; such a context may only
  // reach the documents it owns, and without a user id it owns none.
  if (ctx != nullptr && (!ctx->userId || ctx->userId->empty()) &&
      !permission::evaluate(registry.policy().roleRules, ctx, schema.write, permission::CreatorCheck::deny())) {
    return fail(std::string(refusal));
  }
  Json::array_t rows = write::write_row_conditions(registry, schema, ctx, permission::WriteAction::Update);
  const bool narrows = filter.is_object() && !filter.empty();
  if (rows.empty()) return narrows ? std::move(filter) : Json::object();
  if (narrows) return row_guard::behind(std::move(rows), std::move(filter));
  return row_guard::all_rows(std::move(rows));
}

bool upsert_keeps_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                        const permission::Context* ctx) {
  return write::keeps_owner(registry, schema, ctx, permission::WriteAction::Insert) ||
         write::keeps_owner(registry, schema, ctx, permission::WriteAction::Update);
}

std::vector<std::pair<std::string_view, const Json*>> upsert_seeds(const Json& condition) {
  // The walk keeps its stack on the heap.
  std::vector<std::pair<std::string_view, const Json*>> seeds;
  std::vector<const Json*> pending{&condition};
  while (!pending.empty()) {
    const Json* cond = pending.back();
    pending.pop_back();
    if (!cond->is_object()) continue;
    for (const auto& [key, value] : cond->items()) {
      if (key == "$and" && value.is_array()) {
        for (const Json& member : value) pending.push_back(&member);
      } else if (key == "$or" && value.is_array() && value.size() == 1) {
        pending.push_back(&value[0]);
      } else if (!key.starts_with('$')) {
        if (const Json* seeded = seeded_value(value)) seeds.emplace_back(key, seeded);
      }
    }
  }
  return seeds;
}

Status check_seeds_writable(const schema::registry::Registry& registry, const schema::Schema& schema,
                            const permission::Context* ctx, const Json& condition) {
  if (ctx == nullptr || ctx->internal) return ok_status();
  const rbac::WritableNames writable(registry.policy(), schema, ctx);
  // What the condition seeds is inserted: an owner-only insert grant keeps
  // the owner as an update one does.
  const bool owner_guarded = upsert_keeps_owner(registry, schema, ctx);
  for (const auto& seed : upsert_seeds(condition)) {
    const std::string_view key = seed.first;
    const std::string_view root = types::root_segment(key);
    if (root == "_id") continue;
    const std::string* column = schema::column_field(schema, key);
    const bool ok = writable.field(root) && (column == nullptr || writable.field(*column)) &&
                    !(owner_guarded && (root == kOwnerField || (column != nullptr && *column == kOwnerField)));
    if (!ok) return fail(std::string(write::kWriteDenied));
  }
  return ok_status();
}

std::optional<Json> write_projection(const schema::registry::Registry& registry, const schema::Schema& schema,
                                     const permission::Context* ctx) {
  if (ctx == nullptr || ctx->internal) return std::nullopt;
  if (!rbac::reads_model(registry.policy(), schema, ctx)) return Json{{"_id", 1}};
  return pipeline::projection::every_readable_field(schema, pipeline::projection::readable_field_set(schema, ctx, registry));
}

Status apply_write_options(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json& options) {
  if (!options.is_object()) return ok_status();
  // A document store's driver refuses a projection that is no object, or
  // reads a list as one, where the other executors refuse it.
  if (const Json* given = member(options, "projection"); given != nullptr && !given->is_null() && !given->is_object()) {
    return fail(fmt("写入选项 \"projection\" 必须是对象，收到 {}", {types::json_type_name(*given)}));
  }
  if (const Json* sort = member(options, "sort"); sort != nullptr && !sort->is_null()) {
    // The sort picks which of the matching documents is written.
    if (auto st = query::check_sort_readable(registry, schema, ctx, *sort); !st) return st;
    auto ordered = cmd::sort_with_id(*sort);
    if (!ordered) return std::move(ordered).failure();
    options["sort"] = std::move(ordered).value();
  }
  if (auto projection = write_projection(registry, schema, ctx)) options["projection"] = std::move(*projection);
  return ok_status();
}

namespace {

// What a findOneAndUpdate takes from its caller: the options every store
// reads the same way, and those only the host's own calls may give, since
// they change how the write's filter compares (a collation makes the bound
// `_id` and owner case-insensitive) or what it costs.
constexpr std::string_view kCallerOptions[] = {"sort", "projection", "upsert", "returnDocument", "arrayFilters"};
constexpr std::string_view kHostOptions[] = {"collation", "hint", "maxTimeMS", "comment", "let",
                                             "bypassDocumentValidation", "writeConcern"};

bool listed_in(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

Status check_write_option_keys(const permission::Context* ctx, const Json& options, std::string_view also) {
  if (!options.is_object()) return ok_status();
  if (auto before = types::returns_before(options); !before) return std::move(before).failure();
  for (const auto& item : options.items()) {
    const std::string& key = item.key();
    if (listed_in(kCallerOptions, key) || (!also.empty() && key == also)) continue;
    if (!listed_in(kHostOptions, key)) {
      return fail(fmt("写入选项 \"{}\" 不受支持（仅支持 sort / projection / upsert / returnDocument / arrayFilters / "
                      "collation / hint / maxTimeMS / comment / let / bypassDocumentValidation / writeConcern）",
                      {key}));
    }
    if (ctx != nullptr && !ctx->internal) {
      return fail(fmt("ERR_PERMISSION:写入选项 \"{}\" 仅限内部调用（用户上下文只可给 sort / projection / upsert / "
                      "returnDocument / arrayFilters）",
                      {key}));
    }
  }
  return ok_status();
}

Json find_one_and_update_options(const Json& options) {
  Json out = Json::object();
  out["returnDocument"] = "after";
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) out[key] = value;
  }
  return out;
}

Json object_of(const Json& value) { return value.is_object() ? value : Json::object(); }

Result<std::pair<Json, Json>> plan_rel_pred_mutation(const schema::Schema& schema,
                                                     const schema::registry::Registry& registry,
                                                     const permission::Context* ctx, const Json& condition,
                                                     Json::array_t rows) {
  Json narrowed = rows.empty() ? condition : row_guard::behind(rows, condition);
  auto planned = pipeline::relation_filter::plan(schema, registry, ctx, narrowed);
  if (!planned) return std::move(planned).failure();
  // The caller saw a relation predicate; a plan of nothing would leave the
  // write to run on the unrewritten condition, which names no stored field.
  if (!planned.value()) return fail("内部错误：关系谓词规划返回 None（拒绝静默）");
  pipeline::relation_filter::RelationFilterPlan& rel = *planned.value();
  Json::array_t stages;
  stages.reserve(rel.stages.size() + 3);
  // The predicate lookups run the caller's filters for every document they
  // meet: only the rows the write may reach get to them.
  if (!rows.empty()) stages.push_back(Json{{"$match", row_guard::all_rows(std::move(rows))}});
  for (auto& stage : rel.stages) stages.push_back(std::move(stage));
  stages.push_back(Json{{"$match", std::move(rel.condition)}});
  stages.push_back(Json{{"$project", Json{{"_id", 1}}}});
  Json filter = Json{{"_id", Json{{"$in", placeholders::mark(kRelPredIds)}}}};
  return std::pair<Json, Json>(cmd::cmd_aggregate(schema, std::move(stages)), std::move(filter));
}

}  // namespace orvane::command::mutate
