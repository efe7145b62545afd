// Upsert planning and the upsert builders of nested mutations.
#include "command/mutate/upsert.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/mutate/shared.hpp"
#include "command/query.hpp"
#include "command/write.hpp"
#include "command/write_gate.hpp"
#include "command/write_links.hpp"
#include "rbac.hpp"
#include "row_guard.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::mutate::upsert {

namespace {

// The two halves of an upsert's update document while they are built.
struct Parts {
  Json set = Json::object();
  Json on_insert = Json::object();
  Json created_at;        // the data's own `createdAt`, when it had the key
  bool has_created_at = false;
};

// The data's non-null entries become the set part; they are moved, not
// copied. A value that is not an object gives an empty set part.
Parts split(Json data) {
  Parts parts;
  if (!data.is_object()) return parts;
  auto& entries = data.get_ref<Json::object_t&>();
  if (auto it = entries.find("createdAt"); it != entries.end()) {
    parts.created_at = it->second;
    parts.has_created_at = true;
  }
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.is_null() ? entries.erase(it) : std::next(it);
  }
  parts.set = std::move(data);
  return parts;
}

// Moves a usable `_id` of the set part to the insert-only part (an `_id`
// can only be chosen when the document is created); an empty or blank text
// is refused (a document store would insert under it, or under the host's
// identifier, where SQL keeps the condition's), another false value (0,
// false) dropped. Whether the data named an `_id` at all.
Result<bool> take_given_id(Parts& parts) {
  auto it = parts.set.find("_id");
  if (it == parts.set.end()) return false;
  if (it->is_string() || write::has_trim_str(*it)) {
    if (auto st = bson::check_new_identifier(*it); !st) return std::move(st).failure();
    parts.on_insert["_id"] = std::move(*it);
  }
  parts.set.erase(it);
  return true;
}

// A host identifier applies to a model that names its documents with an
// idPrefix; an autoincrement `_id` is numbered by the database.
bool takes_host_id(const schema::Schema& schema) {
  return !schema.idPrefix.empty() && !schema.id_is_autoincrement();
}

void stamp(const schema::Schema& schema, const permission::Context* ctx, std::int64_t now, Parts& parts) {
  if (schema.timestamps) {
    parts.set["updatedAt"] = now;
    const bool given = parts.has_created_at && !write::stamps_for(schema, ctx);
    parts.on_insert["createdAt"] = given ? std::move(parts.created_at) : Json(now);
  }
  // The creation time of a stored document never changes.
  parts.set.erase("createdAt");
}

// The owner of a model whose rules list "creator", or of a caller that an
// owner-only grant limits, is the user who creates the document, so that
// user can reach it afterwards. An ordinary caller
// never names the owner: a `createdBy` of its data would otherwise take over
// a stored document. An internal caller may name one; MongoDB refuses an
// update that writes one path under both operators, hence the erase.
Status set_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                 const permission::Context* ctx, Parts& parts) {
  if (auto known = write::check_insert_owner(registry.policy(), schema, ctx); !known) return known;
  if (ctx == nullptr || !(write::has_creator_permission(schema) || upsert_keeps_owner(registry, schema, ctx))) {
    return ok_status();
  }
  const bool has_user = ctx->userId && !ctx->userId->empty();
  auto given = parts.set.find("createdBy");
  if (ctx->internal && given != parts.set.end() && types::is_truthy(*given)) return ok_status();
  if (!ctx->internal && given != parts.set.end()) {
    parts.set.erase(given);
    given = parts.set.end();
  }
  if (!has_user) return ok_status();
  if (given != parts.set.end()) parts.set.erase(given);
  parts.on_insert["createdBy"] = *ctx->userId;
  return ok_status();
}

// The row conditions the planner puts ahead of an upsert's condition (an
// RBAC grant's team, the owner) are where the caller may write. Every
// executor seeds a new document with their plain equalities; they go under
// "$setOnInsert" as well, so that one the executors read apart (a one-value
// "$in", a one-branch "$or") still puts the document where the caller
// reaches it again; a path the data writes is left to it (one path under
// two operators is refused).
void seed_row_conditions(const schema::registry::Registry& registry, const schema::Schema& schema,
                         const permission::Context* ctx, Parts& parts) {
  if (ctx == nullptr || ctx->internal) return;
  Json::array_t rows = write::write_row_conditions(registry, schema, ctx, permission::WriteAction::Update);
  if (rows.empty()) return;
  const Json all = row_guard::all_rows(std::move(rows));
  std::vector<std::string_view> seeded;
  for (const auto& seed : upsert_seeds(all)) {
    const std::string_view key = seed.first;
    const std::string_view root = types::root_segment(key);
    // A field the model does not declare is no column (the marker of a
    // caller who owns nothing among them).
    auto declared = schema.fields.find(root);
    if (declared == schema.fields.end()) continue;
    // A path below a field of another type than "object" has no value to
    // seed that a read could find.
    if (root.size() != key.size() && declared->second.type != "object") continue;
    // A dotted field is seeded as the object it lies in, which another path
    // of that object the data writes would meet.
    const bool again = std::find(seeded.begin(), seeded.end(), root) != seeded.end();
    const auto written = [&](const Json& part) {
      return std::any_of(part.items().begin(), part.items().end(), [&](const auto& item) {
        return types::paths_overlap(item.key(), key) || types::root_segment(item.key()) == root;
      });
    };
    if (written(parts.set) || (!again && written(parts.on_insert))) continue;
    if (write::put_seed(parts.on_insert, key, write::condition_seed(schema, key, *seed.second))) seeded.push_back(root);
  }
}

// The condition's equalities seed the document an upsert inserts: they must
// be values of their fields' declared types, without number wrappers, as
// written data is.
Result<std::vector<std::pair<std::string_view, const Json*>>> typed_seeds(const schema::Schema& schema,
                                                                          const Json& condition) {
  auto seeds = upsert_seeds(condition);
  for (const auto& [key, value] : seeds) {
    if (auto st = write::check_declared_type(schema, key, *value); !st) return std::move(st).failure();
    if (key == "_id") continue;  // the identifier rules judge it
    if (auto st = write::check_number_wrappers(key, *value); !st) return std::move(st).failure();
  }
  return seeds;
}

Result<Json> finish(const schema::registry::Registry& registry, const schema::Schema& schema,
                    const permission::Context* ctx, std::int64_t now, Parts parts, const Json& condition) {
  stamp(schema, ctx, now, parts);
  if (auto owner = set_owner(registry, schema, ctx, parts); !owner) return std::move(owner).failure();
  seed_row_conditions(registry, schema, ctx, parts);
  Json update = upsert_update_doc(std::move(parts.set), std::move(parts.on_insert));
  // An upsert takes no arrayFilters: every "$[name]" of it is refused.
  if (auto st = check_written_update(registry, schema, ctx, update, nullptr); !st) return std::move(st).failure();
  auto seeds = typed_seeds(schema, condition);
  if (!seeds) return std::move(seeds).failure();
  if (auto st = write::bound_upserted_row(registry, schema, ctx, seeds.value(), update); !st) {
    return std::move(st).failure();
  }
  return update;
}

// Data naming an `_id` other than the one the condition names: a document
// store inserts the data's, SQL the condition's, the local evaluator
// refuses. A condition whose `_id` is no single value names none the data
// could agree with.
Status check_same_identity(const Json& condition, const Json& given) {
  constexpr std::string_view kTwoIds = "upsert 数据的 _id 与条件的 _id 不一致：各执行端会写入不同的文档（拒绝）";
  bool named = member(condition, "_id") != nullptr;
  for (const auto& [key, value] : upsert_seeds(condition)) {
    if (key != "_id") continue;
    if (!rbac::json_equal(*value, given)) return fail(std::string(kTwoIds));
    named = false;
  }
  return named ? fail(std::string(kTwoIds)) : ok_status();
}

// A value that can only be matched by equality.
bool is_locator(const Json& value) {
  return value.is_string() || value.is_number() || value.is_boolean() || bson::is_oid(value);
}

Status check_locator(std::string_view field, const Json& value) {
  if (is_locator(value)) return ok_status();
  return fail(fmt(kLocatorNotScalar, {field}));
}

bool locates(const Json* value) {
  return value != nullptr && !value->is_null() &&
         !(value->is_string() && trim_unicode_space(value->get_ref<const std::string&>()).empty());
}

// The key object of a unique index with at least one key, else nullptr (an
// empty condition would match every document).
const Json* unique_keys(const Json& index) {
  const Json* options = member(index, "options");
  const Json* unique = options != nullptr ? member(*options, "unique") : nullptr;
  const Json* keys = member(index, "keys");
  if (unique == nullptr || !types::is_truthy(*unique) || keys == nullptr || !keys->is_object() || keys->empty()) {
    return nullptr;
  }
  return keys;
}

// The condition of one unique index over the data, or null when the index
// does not apply: not unique, no keys, or a key field the data lacks.
Result<Json> index_condition(const Json& index, const Json& data) {
  const Json* keys = unique_keys(index);
  if (keys == nullptr) return Json();
  Json condition = Json::object();
  for (const auto& [field, direction] : keys->items()) {
    (void)direction;
    const Json* value = member(data, field);
    if (!locates(value)) return Json();
    condition[field] = *value;
  }
  for (const auto& [field, value] : condition.items()) {
    if (auto st = check_locator(field, value); !st) return std::move(st).failure();
  }
  return condition;
}

}  // namespace

Json upsert_update_doc(Json set, Json on_insert) {
  Json update = Json::object();
  update["$set"] = std::move(set);
  if (on_insert.is_object() && !on_insert.empty()) update["$setOnInsert"] = std::move(on_insert);
  return update;
}

Result<Json> build_upsert_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                                 const permission::Context* ctx, Json data, std::string_view new_id,
                                 std::int64_t now, const Json& condition) {
  Parts parts = split(std::move(data));
  auto given = take_given_id(parts);
  if (!given) return std::move(given).failure();
  if (!given.value() && !new_id.empty() && takes_host_id(schema)) parts.on_insert["_id"] = new_id;
  return finish(registry, schema, ctx, now, std::move(parts), condition);
}

Result<Json> upsert_one_update(const schema::registry::Registry& registry, const schema::Schema& schema,
                               const permission::Context* ctx, Json data, std::string_view new_id,
                               std::int64_t now, const Json& condition) {
  return build_upsert_update(registry, schema, ctx, std::move(data), new_id, now, condition);
}

Status check_upsert_keys(const schema::Schema& schema, const Json& condition) {
  auto unique_field = [&](std::string_view key) {
    return std::any_of(schema.indexes.begin(), schema.indexes.end(), [&](const Json& index) {
      const Json* keys = unique_keys(index);
      return keys != nullptr && member(*keys, key) != nullptr;
    });
  };
  for (const auto& [key, value] : upsert_seeds(condition)) {
    if (key == "_id") {
      if (auto st = bson::check_new_identifier(*value); !st) return st;
    }
    if (value->is_null() && (key == "_id" || unique_field(key))) return fail(fmt(kNullKey, {key}));
  }
  return ok_status();
}

Result<Json::array_t> build_upsert_conditions(const schema::Schema& schema, const Json& data) {
  Json::array_t out;
  if (const Json* id = member(data, "_id"); id != nullptr && write::has_trim_str(*id)) {
    if (auto st = check_locator("_id", *id); !st) return std::move(st).failure();
    out.push_back(Json{{"_id", *id}});
  }
  for (const auto& index : schema.indexes) {
    auto condition = index_condition(index, data);
    if (!condition) return std::move(condition).failure();
    if (!condition.value().is_null()) out.push_back(std::move(condition).value());
  }
  return out;
}

Result<Json> upsert_filter(const schema::registry::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, Json filter) {
  if (auto st = rbac::ensure_write(registry.policy(), schema.name, ctx, permission::WriteAction::Update); !st) {
    return std::move(st).failure();
  }
  return restrict_update_filter(registry, schema, ctx, std::move(filter), write::kWriteDenied);
}

Result<Json> with_insert_rules(const schema::registry::Registry& registry, const schema::Schema& schema,
                               const permission::Context* ctx, Json update, const Json& condition,
                               std::int64_t now) {
  if (!update.is_object()) return update;
  auto seeds = typed_seeds(schema, condition);
  if (!seeds) return std::move(seeds).failure();
  const bool user = ctx != nullptr && !ctx->internal;
  if (user) {
    if (auto known = write::check_insert_owner(registry.policy(), schema, ctx); !known) {
      return std::move(known).failure();
    }
    if (takes_host_id(schema)) {
      const Json* wanted = member(condition, "_id");
      if (wanted == nullptr || !types::is_truthy(*wanted)) return fail(std::string(write::kNewIdShort));
    }
    // The update's owner is dropped only where updates keep it; a document
    // this one creates is the caller's when inserts keep it, or a grant that
    // lets the caller update any row but insert only its own would let it
    // plant a new document among another user's.
    if (upsert_keeps_owner(registry, schema, ctx)) drop_update_owner_paths(update);
  }
  // MongoDB refuses an update that writes one path under two operators.
  auto writes = [&](std::string_view field) {
    for (const auto& [op, fields] : update.items()) {
      if (!fields.is_object()) continue;
      for (const auto& item : fields.items()) {
        if (types::root_segment(item.key()) == field) return true;
      }
    }
    return false;
  };
  // Every inserted document gets its creation time, whoever asks, unless
  // the update writes one itself (only internal calls keep theirs).
  Json on_insert = Json::object();
  if (schema.timestamps && !writes("createdAt")) on_insert["createdAt"] = now;
  if (user && upsert_keeps_owner(registry, schema, ctx) && ctx->userId && !ctx->userId->empty() &&
      !writes("createdBy")) {
    on_insert["createdBy"] = *ctx->userId;
  }
  if (!on_insert.empty()) {
    Json& target = update["$setOnInsert"];
    if (!target.is_object()) target = Json::object();
    for (auto& [field, value] : on_insert.get_ref<Json::object_t&>()) target[field] = std::move(value);
  }
  if (auto st = write::bound_upserted_row(registry, schema, ctx, seeds.value(), update); !st) {
    return std::move(st).failure();
  }
  return update;
}

Result<Json> plan_upsert(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, const Json& condition, Json data, const Json& options,
                         std::int64_t now, std::string_view new_id) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  // A blank condition, or one on a relation (no stored field), would let the
  // upsert overwrite whichever document comes first.
  if (auto st = check_write_condition(registry, schema, condition); !st) return std::move(st).failure();
  if (types::has_relation_predicate(schema, condition)) return fail(std::string(kRelPredUpsert));
  if (auto gate = write::write_gate(registry, schema, ctx, permission::WriteAction::Insert, write::kWriteDenied);
      !gate) {
    return std::move(gate).failure();
  }
  if (auto st = query::check_write_condition_readable(registry, schema, ctx, condition); !st) {
    return std::move(st).failure();
  }
  if (auto st = check_seeds_writable(registry, schema, ctx, condition); !st) return std::move(st).failure();
  if (auto st = check_upsert_keys(schema, condition); !st) return std::move(st).failure();
  if (auto st = check_write_option_keys(ctx, options, "returnNew"); !st) return std::move(st).failure();
  auto filter = upsert_filter(registry, schema, ctx, condition);
  if (!filter) return filter;
  // Judged before the writable fields are picked, which would drop an
  // operator key as a field the context may not write: the upsert would
  // report success and write none of it.
  if (auto st = write::check_field_keys(data, "upsert"); !st) return std::move(st).failure();
  if (ctx != nullptr) data = rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(data));
  const Json* return_new = member(options, "returnNew");
  const bool after = return_new == nullptr || types::is_truthy(*return_new);

  Parts parts = split(std::move(data));
  auto given = take_given_id(parts);
  if (!given) return std::move(given).failure();
  if (auto id = parts.on_insert.find("_id"); id != parts.on_insert.end()) {
    if (auto st = check_same_identity(condition, *id); !st) return std::move(st).failure();
  }
  // A condition on `_id` names the document an insert creates; otherwise the
  // host's identifier does, on any model whose database does not number its
  // rows. Without one, a model with an idPrefix is refused here, and the
  // local evaluator and the SQL translation refuse such an upsert of another
  // model, which a document store names itself.
  const Json* wanted = member(condition, "_id");
  if (!given.value() && !schema.id_is_autoincrement() && (wanted == nullptr || !types::is_truthy(*wanted))) {
    // An empty identifier would give every such document the same `_id`.
    if (!new_id.empty()) {
      parts.on_insert["_id"] = new_id;
    } else if (takes_host_id(schema)) {
      return fail(std::string(write::kNewIdShort));
    }
  }
  auto update = finish(registry, schema, ctx, now, std::move(parts), condition);
  if (!update) return update;
  Json opts = Json::object();
  opts["returnDocument"] = after ? "after" : "before";
  opts["upsert"] = true;
  if (auto projection = write_projection(registry, schema, ctx)) opts["projection"] = std::move(*projection);
  Json plan = Json::object();
  plan["command"] =
      cmd::cmd_find_one_and_update(schema, std::move(filter).value(), std::move(update).value(), std::move(opts));
  return write_links::attach_write_links(std::move(plan), registry, {schema.name},
                                         registry.policy().writeLinkPolicy);
}

}  // namespace orvane::command::mutate::upsert
