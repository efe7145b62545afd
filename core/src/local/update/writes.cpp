// Inserts, updates and deletes over one collection's document list.
#include "local/update/writes.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "local/filter.hpp"
#include "local/update/operators.hpp"
#include "local/update/seed.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::local::update {

namespace {

// Linear scans: the document guard bounds a collection at 100000 documents,
// and a clash is judged by the total order, which no hash reproduces for
// every Extended JSON form.
const Json* stored_id_clash(const Json& rows, const Json& id) {
  for (const Json& doc : rows) {
    const Json* other = member(doc, "_id");
    if (other != nullptr && value::compare(*other, id) == 0) return other;
  }
  return nullptr;
}

Json* first_with_id(Json& rows, const Json& id) {
  for (Json& doc : rows) {
    const Json* other = member(doc, "_id");
    if (other != nullptr && value::compare(*other, id) == 0) return &doc;
  }
  return nullptr;
}

Fail clash(std::string_view tmpl, const Json& id) { return fail(fmt(tmpl, {compact(id)})); }

Json count_result(std::string_view key, std::uint64_t n) {
  Json out = Json::object();
  out[std::string(key)] = n;
  return out;
}

}  // namespace

Result<Json> normalize_doc(const Json& value) {
  if (value.is_null()) return Json::object();
  if (value.is_object()) return value;
  return fail(fmt("文档必须是对象，收到 {}（拒绝静默按空文档写入）", {value::type_name(value)}));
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

Result<Json> insert_many(Json& rows, std::span<const Json> docs, bool upsert_by_id) {
  std::vector<Json> batch;
  batch.reserve(docs.size());
  for (const Json& doc : docs) {
    auto normalized = normalize_doc(doc);
    if (!normalized) return normalized;
    batch.push_back(std::move(normalized).value());
  }
  if (upsert_by_id) {
    for (Json& doc : batch) {
      const Json* id = member(doc, "_id");
      Json* existing = id != nullptr ? first_with_id(rows, *id) : nullptr;
      if (existing != nullptr) {
        *existing = std::move(doc);
      } else {
        rows.push_back(std::move(doc));
      }
    }
    return count_result("insertedCount", batch.size());
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Json* id = member(batch[i], "_id");
    if (id == nullptr) continue;
    if (stored_id_clash(rows, *id) != nullptr) return clash("insertMany: _id 冲突（{}）", *id);
    for (std::size_t j = 0; j < i; ++j) {
      const Json* earlier = member(batch[j], "_id");
      if (earlier != nullptr && value::compare(*earlier, *id) == 0) {
        return clash("insertMany: 批内 _id 重复（{}）", *id);
      }
    }
  }
  auto& items = rows.get_ref<Json::array_t&>();
  items.reserve(items.size() + batch.size());
  for (Json& doc : batch) items.push_back(std::move(doc));
  return count_result("insertedCount", batch.size());
}

Result<Json> update_many(Json& rows, const Json& filter, const Json& update, Env& env) {
  Scope scope{env, no_vars()};
  std::uint64_t modified = 0;
  for (Json& doc : rows) {
    auto m = filter::matches_in(doc, filter, scope);
    if (!m) return std::move(m).failure();
    if (!*m) continue;
    Json before = doc;
    if (auto st = apply_update(doc, update, false); !st) return std::move(st).failure();
    if (value::compare(before, doc) != 0) ++modified;
  }
  return count_result("modifiedCount", modified);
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
  const Json* mode = member(options, "returnDocument");
  const bool upserting = upsert != nullptr && upsert->is_boolean() && upsert->get<bool>();
  const bool before_mode = mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "before";

  Scope scope{env, no_vars()};
  for (Json& doc : rows) {
    auto m = filter::matches_in(doc, filter, scope);
    if (!m) return std::move(m).failure();
    if (!*m) continue;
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
  if (const Json* id = member(created, "_id"); id != nullptr && stored_id_clash(rows, *id) != nullptr) {
    return clash("findOneAndUpdate: _id 冲突（{}）", *id);
  }
  Json result = before_mode ? Json(nullptr) : created;
  rows.push_back(std::move(created));
  return result;
}

}  // namespace orvane::local::update
