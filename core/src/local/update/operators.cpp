// The update operators, visited in key order: $inc, $set, $setOnInsert,
// $unset.
#include "local/update/operators.hpp"

#include <optional>
#include <string_view>

#include "local/update/paths.hpp"
#include "local/value/order.hpp"
#include "number.hpp"
#include "refusal.hpp"
#include "text.hpp"

namespace orvane::local::update {

namespace {

using value::type_name;

// The object an operator takes, or its refusal under the operator's name.
Status operator_object(const Json& fields, std::string_view op) {
  if (fields.is_object()) return ok_status();
  return fail(fmt("{} 需要对象，收到 {}", {op, type_name(fields)}));
}

// The delta's type is checked before slot_for_write can create anything. A missing target takes
// the delta itself, so {"a.b": 5} on {} gives {a: {b: 5}}.
Status apply_inc(Json& doc, const Json& fields) {
  if (auto st = operator_object(fields, "$inc"); !st) return st;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& path = it.key();
    const Json& delta = *it;
    if (!delta.is_number()) {
      return fail(fmt("$inc 的增量必须是数字，字段 \"{}\" 收到 {}", {path, type_name(delta)}));
    }
    auto slot = slot_for_write(doc, path);
    if (!slot) return std::move(slot).failure();
    Json& target = *slot->value;
    if (!slot->existed) {
      target = delta;
      continue;
    }
    // An existing non-number target is refused rather than overwritten. number::incremented may
    // also refuse the sum.
    if (!target.is_number()) {
      return fail(fmt("$inc 目标字段 \"{}\" 非数值（{}）：Mongo 语义要求对数值字段自增", {path, type_name(target)}));
    }
    auto sum = number::incremented(path, target, delta);
    if (!sum) return std::move(sum).failure();
    target = std::move(sum).value();
  }
  return ok_status();
}

// A path that leads nowhere is a no-op. A positional segment refuses, and the keys before it stay
// unset.
Status apply_unset(Json& doc, const Json& fields) {
  if (auto st = operator_object(fields, "$unset"); !st) return st;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (auto st = unset_path(doc, it.key()); !st) return st;
  }
  return ok_status();
}

// The document's `_id`, copied, or nothing when it has none.
std::optional<Json> id_of(const Json& doc) {
  const Json* id = member(doc, "_id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

// Missing members along each path are created. A failure on a later key leaves the earlier keys
// written.
Status apply_set(Json& doc, const Json& fields) {
  if (auto st = operator_object(fields, "$set"); !st) return st;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    auto slot = slot_for_write(doc, it.key());
    if (!slot) return std::move(slot).failure();
    *slot->value = *it;
  }
  return ok_status();
}

Status apply_update(Json& doc, const Json& update, bool inserting) {
  if (!update.is_object()) return fail(fmt("update 必须是对象，收到 {}", {type_name(update)}));
  if (update.empty()) return fail("没有提供要更新的字段");
  // A document that is not an object is replaced by an empty one before any operator runs.
  if (!doc.is_object()) doc = Json::object();
  // The identity is captured before any operator runs, so the check below compares against the
  // starting `_id`.
  const std::optional<Json> id_before = id_of(doc);
  for (auto it = update.begin(); it != update.end(); ++it) {
    const std::string& op = it.key();
    Status st = ok_status();
    if (op == "$inc") {
      st = apply_inc(doc, *it);
    } else if (op == "$set") {
      st = apply_set(doc, *it);
    } else if (op == "$setOnInsert") {
      // When not inserting, $setOnInsert is skipped but still counts as a known operator.
      if (inserting) st = apply_set(doc, *it);
    } else if (op == "$unset") {
      st = apply_unset(doc, *it);
    } else {
      return fail(refusal::update_operator(op));
    }
    if (!st) return st;
  }
  // A document keeps the identity it was stored or seeded with; only a new
  // document without one may receive it from the update.
  const Json* id_after = member(doc, "_id");
  // A stored _id of 1 that $set turns into 1.0 is refused, because the two are not the same
  // identity. $unset of `_id` is also refused. A document with no `_id` may gain one only when
  // inserting.
  const bool kept = id_before ? id_after != nullptr && value::same_identity(*id_before, *id_after)
                              : id_after == nullptr || inserting;
  if (!kept) return fail("update 不允许修改 _id（拒绝静默）");
  return ok_status();
}

}  // namespace orvane::local::update
