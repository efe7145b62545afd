// Inserts, updates and deletes over one collection's document list.
#include "local/update/writes.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "bson.hpp"
#include "local/filter.hpp"
#include "local/pipeline/sort.hpp"
#include "local/update/ids.hpp"
#include "local/update/operators.hpp"
#include "local/update/seed.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::local::update {

namespace {

// One new document against the collection: a scan costs no more than
// building an index would.
const Json* stored_id_clash(const Json& rows, const Json& id) {
  for (const Json& doc : rows) {
    const Json* other = member(doc, "_id");
    if (other != nullptr && value::same_identity(*other, id)) return other;
  }
  return nullptr;
}

Fail clash(std::string_view tmpl, const Json& id) { return fail(fmt(tmpl, {compact(id)})); }

// A dotted owner field (a grant's condition on "meta.team") is a path.
const Json& owner_of(const Json& doc, std::string_view field) {
  static const Json kNone;
  const Json* v = value::get_path(doc, field);
  return v != nullptr ? *v : kNone;
}

// The first owner field in which the stored document differs from the new
// one, or an empty view when they agree on all. The stored one is read as a
// filter {field: {"$ne": <the new one's value>}} reads it, as the SQL guard
// and a document store's replacement match do: a path reaching the value
// only through an array ({"meta": [{"desk": "a"}]}) is another owner's,
// never equal to the null the new copy reads there.
std::string_view other_owner(const Json& stored, const Json& doc, std::span<const std::string_view> fields) {
  for (std::string_view field : fields) {
    Json differs = Json::object();
    differs["$ne"] = owner_of(doc, field);
    auto other = filter::cond_matches(value::resolve_path_candidates(stored, field), differs);
    if (!other || *other) return field;
  }
  return {};
}

Json count_result(std::string_view key, std::uint64_t n) {
  Json out = Json::object();
  out[std::string(key)] = n;
  return out;
}

}  // namespace

Result<Json> normalize_doc(const Json& value) {
  if (value.is_null()) return Json::object();
  if (!value.is_object()) return fail(fmt("文档必须是对象，收到 {}（拒绝静默按空文档写入）", {value::type_name(value)}));
  if (auto st = bson::check_document_id(value); !st) return std::move(st).failure();
  return value;
}

Result<Json> insert_one(Json& rows, const Json& doc) {
  auto normalized = normalize_doc(doc);
  if (!normalized) return normalized;
  if (const Json* id = member(*normalized, "_id"); id != nullptr && stored_id_clash(rows, *id) != nullptr) {
    return clash("insertOne: _id 冲突（{}）", *id);
  }
  rows.push_back(*normalized);
  return normalized;
}

Result<Json> insert_many(Json& rows, std::span<const Json> docs, bool upsert_by_id,
                         std::span<const std::string_view> owner_fields) {
  Json batch = Json::array();
  auto& items = batch.get_ref<Json::array_t&>();
  items.reserve(docs.size());
  for (const Json& doc : docs) {
    auto normalized = normalize_doc(doc);
    if (!normalized) return normalized;
    items.push_back(std::move(normalized).value());
  }
  const std::uint64_t count = items.size();
  IdIndex stored(rows);
  if (upsert_by_id) {
    // Documents appended earlier in the batch take part in the search.
    for (Json& doc : items) {
      const Json* id = member(doc, "_id");
      auto existing = id != nullptr ? stored.find(rows, *id) : std::nullopt;
      if (existing) {
        if (std::string_view field = other_owner(rows[*existing], doc, owner_fields); !field.empty()) {
          return fail(fmt(bson::kOtherOwner, {compact(*id), field}));
        }
        rows[*existing] = std::move(doc);
        stored.add(rows[*existing]["_id"], *existing);
      } else {
        if (id != nullptr) stored.add(*id, rows.size());
        rows.push_back(std::move(doc));
      }
    }
    return count_result("insertedCount", count);
  }
  IdIndex earlier;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json* id = member(items[i], "_id");
    if (id == nullptr) continue;
    if (stored.find(rows, *id)) return clash("insertMany: _id 冲突（{}）", *id);
    if (earlier.find(batch, *id)) return clash("insertMany: 批内 _id 重复（{}）", *id);
    earlier.add(*id, i);
  }
  auto& list = rows.get_ref<Json::array_t&>();
  list.reserve(list.size() + items.size());
  for (Json& doc : items) list.push_back(std::move(doc));
  return count_result("insertedCount", count);
}

Result<Json> update_many(Json& rows, const Json& filter, const Json& update, Env& env) {
  // Refused whether or not a document matches, as the store refuses it.
  if (auto st = bson::check_update_paths(update); !st) return std::move(st).failure();
  Scope scope{env, no_vars()};
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
  for (Json& doc : rows) {
    auto m = filter::matches_in(doc, filter, scope);
    if (!m) return std::move(m).failure();
    if (!*m) continue;
    ++matched;
    Json before = doc;
    if (auto st = apply_update(doc, update, false); !st) return std::move(st).failure();
    if (value::compare(before, doc) != 0) ++modified;
  }
  Json out = count_result("matchedCount", matched);
  out["modifiedCount"] = modified;
  return out;
}

Result<Json> delete_many(Json& rows, const Json& filter, Env& env) {
  Scope scope{env, no_vars()};
  auto& items = rows.get_ref<Json::array_t&>();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto m = filter::matches_in(items[i], filter, scope);
    if (!m) return std::move(m).failure();
    if (*m) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  const std::uint64_t deleted = items.size() - kept;
  items.resize(kept);
  return count_result("deletedCount", deleted);
}

Result<Json> find_one_and_update(Json& rows, const Json& filter, const Json& update, const Json& options,
                                 Env& env) {
  const Json* upsert = member(options, "upsert");
  const Json* sort = member(options, "sort");
  const bool upserting = upsert != nullptr && upsert->is_boolean() && upsert->get<bool>();
  auto before = types::returns_before(options);
  if (!before) return std::move(before).failure();
  const bool before_mode = before.value();
  if (auto st = bson::check_update_paths(update); !st) return std::move(st).failure();
  // Decided before the documents are read, as the SQL translation decides
  // it: whether an upsert inserts depends on the data. A filter that is no
  // object is refused by the matcher below.
  if (upserting && (filter.is_object() || filter.is_null())) {
    auto names_id = upsert_names_id(filter, update);
    if (!names_id) return std::move(names_id).failure();
    if (!names_id.value()) {
      return fail("upsert 可能插入没有 _id 的文档：请在条件的等值或 $setOnInsert 中给出 _id（本地求值器不生成 _id，拒绝静默）");
    }
  }

  Scope scope{env, no_vars()};
  static const Json kNoSort;
  auto found = pipeline::first_in_order(rows, sort != nullptr ? *sort : kNoSort,
                                        [&](const Json& doc) { return filter::matches_in(doc, filter, scope); });
  if (!found) return std::move(found).failure();
  if (found.value()) {
    Json& doc = rows[*found.value()];
    Json updated = doc;
    if (auto st = apply_update(updated, update, false); !st) return std::move(st).failure();
    Json previous = std::exchange(doc, std::move(updated));
    return before_mode ? std::move(previous) : doc;
  }
  if (!upserting) return Json(nullptr);

  auto seeded = upsert_seed(filter, scope);
  if (!seeded) return seeded;
  Json& created = *seeded;
  if (auto st = apply_update(created, update, true); !st) return std::move(st).failure();
  if (auto st = bson::check_document_id(created); !st) return std::move(st).failure();
  if (const Json* id = member(created, "_id"); id != nullptr && stored_id_clash(rows, *id) != nullptr) {
    return clash("findOneAndUpdate: _id 冲突（{}）", *id);
  }
  Json result = before_mode ? Json(nullptr) : created;
  rows.push_back(std::move(created));
  return result;
}

}  // namespace orvane::local::update
