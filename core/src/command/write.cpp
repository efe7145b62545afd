// Insert documents and the single-insert plan.
#include "command/write.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bson.hpp"
#include "command/cmd.hpp"
#include "command/context.hpp"
#include "command/count.hpp"
#include "command/placeholders.hpp"
#include "command/query.hpp"
#include "command/triggers.hpp"
#include "command/write_gate.hpp"
#include "command/write_links.hpp"
#include "computes/defaults.hpp"
#include "rbac.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::command::write {

namespace {

bool truthy_member(const Json& doc, std::string_view key) {
  const Json* v = member(doc, key);
  return v != nullptr && types::is_truthy(*v);
}

Status set_identifier(const schema::Schema& schema, Json& doc, std::string_view new_id) {
  if (truthy_member(doc, "_id")) return ok_status();
  if (schema.id_is_autoincrement()) {
    // A falsy `_id` written out would reach the database as a value (null,
    // "" or 0) instead of letting it number the row.
    doc.erase("_id");
    return ok_status();
  }
  if (schema.idPrefix.empty()) {
    return fail(fmt("schema \"{}\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix",
                    {schema.name}));
  }
  // An empty identifier would give every such document the same `_id`.
  if (new_id.empty()) return fail(std::string(kNewIdShort));
  doc["_id"] = new_id;
  return ok_status();
}

Status set_owner(const schema::registry::Registry& registry, const schema::Schema& schema,
                 const permission::Context* ctx, Json& doc) {
  if (auto known = check_insert_owner(registry.policy(), schema, ctx); !known) return known;
  if (ctx == nullptr) return ok_status();
  if (keeps_owner(registry, schema, ctx, permission::WriteAction::Insert)) {
    // An ordinary caller never picks the owner: a document owned by someone
    // else would appear in, and be editable from, that user's own views.
    if (ctx->userId && !ctx->userId->empty()) {
      doc["createdBy"] = *ctx->userId;
    } else {
      doc.erase("createdBy");
    }
    return ok_status();
  }
  if (!ctx->internal || !has_creator_permission(schema)) return ok_status();
  if (ctx->userId && !truthy_member(doc, "createdBy")) doc["createdBy"] = *ctx->userId;
  return ok_status();
}

void set_timestamps(const schema::Schema& schema, const permission::Context* ctx, std::int64_t now, Json& doc) {
  if (!schema.timestamps) return;
  if (stamps_for(schema, ctx) || !truthy_member(doc, "createdAt")) doc["createdAt"] = now;
  doc["updatedAt"] = now;
}

// The declared field whose column a written key fills as a whole (a SQL
// source maps "Year" onto `year`); a path writes inside a field, which its
// type does not judge.
const std::string* declared_column(const schema::Schema& schema, std::string_view key) {
  if (key == "_id" || key.find('.') != std::string_view::npos) return nullptr;
  return schema::column_field(schema, key);
}

std::string type_refusal(std::string_view key, std::string_view type, const Json& value) {
  const std::string shown = value.is_structured() ? std::string(types::json_type_name(value)) : compact(value);
  return fmt("字段 \"{}\" 声明为 {}，不接受值 {}：各执行端会存成不同的值或拒绝（请按声明类型写入）", {key, type, shown});
}

}  // namespace

Status check_field_keys(const Json& data, std::string_view write_kind) {
  if (!data.is_object()) return ok_status();
  for (const auto& item : data.items()) {
    if (item.key().starts_with('$')) {
      return fail(fmt("{} 数据不支持操作符键 \"{}\"：字段名不能以 $ 开头（更新操作符由规划生成，数据只写字段值）",
                      {write_kind, item.key()}));
    }
    if (item.key().empty() || item.key().find('.') != std::string::npos) {
      return fail(fmt("{} 数据的字段名 \"{}\" 含 \".\" 或为空：数据只写顶层字段值（路径写法请用更新操作符）",
                      {write_kind, item.key()}));
    }
  }
  return ok_status();
}

Status check_declared_types(const schema::Schema& schema, Json& object, std::string_view stamp) {
  if (!object.is_object()) return ok_status();
  for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
    if (!stamp.empty() && key == stamp) continue;
    const std::string* field = declared_column(schema, key);
    if (field == nullptr || placeholders::is_marked(value)) continue;
    const std::string& type = schema.fields.find(*field)->second.type;
    switch (schema::fit_to_declared_type(type, value)) {
      case schema::TypeFit::Fits: break;
      case schema::TypeFit::WholeNumber: value = static_cast<std::int64_t>(value.get<double>()); break;
      case schema::TypeFit::Contradicts: return fail(type_refusal(key, type, value));
    }
  }
  return ok_status();
}

namespace {

// The declared type of the field whose column `path` fills or lies in, when
// that type fixes one kind of value ("string", the numbers, the booleans);
// nullptr for `_id`, undeclared fields and any other type.
const std::string* scalar_type(const schema::Schema& schema, std::string_view path) {
  const std::string_view root = types::root_segment(path);
  const std::string* field = root == "_id" ? nullptr : schema::column_field(schema, root);
  if (field == nullptr) return nullptr;
  const std::string& type = schema.fields.find(*field)->second.type;
  // An object contradicts exactly the types that fix a scalar kind.
  static const Json kObject = Json::object();
  return schema::fit_to_declared_type(type, kObject) == schema::TypeFit::Contradicts ? &type : nullptr;
}

// The kind of value every stored value of a scalar type has: a value moved
// from a field of another kind ("int" into "number" too: a double column
// rounds a whole number past 2^53) would contradict the target's type.
std::string_view value_class(std::string_view type) {
  switch (schema::number_store(type)) {
    case schema::NumberStore::Double: return "double";
    case schema::NumberStore::Whole: return "int";
    case schema::NumberStore::Either: break;
  }
  if (schema::is_bool_type(type)) return "bool";
  return type;
}

std::string operator_refusal(std::string_view path, std::string_view type, std::string_view op) {
  return fmt("字段 \"{}\" 声明为 {}，{} 会在其中写入其他类型的值：各执行端会存成不同的值或拒绝（请按声明类型写入）",
             {path, type, op});
}

// The operand of "$inc" or "$mul" on a scalar field: a number its column
// holds as given (an "int" field's whole float becomes that integer; a
// fraction or an integer a double column rounds is refused). A double
// field's integer becomes a double, so that every store computes in doubles,
// as a DOUBLE column does: 2^53 + 1 is then 2^53 everywhere, where a store
// adding integers would keep a value no double column holds.
Status check_factor(const schema::Schema& schema, std::string_view op, Json& fields) {
  for (auto& [path, value] : fields.get_ref<Json::object_t&>()) {
    if (auto st = schema::check_inc_target(schema, path); !st) {
      if (op == "$inc") return st;
      return fail(operator_refusal(path, schema.fields.find(*schema::column_field(schema, path))->second.type, op));
    }
    const std::string* type = scalar_type(schema, path);
    if (type == nullptr || path.find('.') != std::string::npos || !value.is_number()) continue;
    switch (schema::fit_to_declared_type(*type, value)) {
      case schema::TypeFit::Fits:
        if (value.is_number_integer() && schema::number_store(*type) == schema::NumberStore::Double) {
          value = value.get<double>();
        }
        break;
      case schema::TypeFit::WholeNumber: value = static_cast<std::int64_t>(value.get<double>()); break;
      case schema::TypeFit::Contradicts: return fail(type_refusal(path, *type, value));
    }
  }
  return ok_status();
}

}  // namespace

Status check_declared_type(const schema::Schema& schema, std::string_view key, const Json& value) {
  // A path below a text or number seeds the field as an object (a document
  // store, the local evaluator) or is refused (SQL).
  if (key.find('.') != std::string_view::npos) {
    if (const std::string* type = scalar_type(schema, key)) {
      return fail(operator_refusal(key, *type, "upsert 条件的等值"));
    }
  }
  const std::string* field = declared_column(schema, key);
  // A nested mutation's link to its parent's step is the parent's `_id`,
  // filled in by the host; a caller's text that reads like it is data.
  if (field == nullptr || placeholders::is_marked(value)) return ok_status();
  const std::string& type = schema.fields.find(*field)->second.type;
  if (schema::fit_to_declared_type(type, value) == schema::TypeFit::Contradicts) {
    return fail(type_refusal(key, type, value));
  }
  return ok_status();
}

Status check_update_types(const schema::Schema& schema, Json& update) {
  if (!update.is_object()) return ok_status();
  // The timestamps the planner writes from `now` are the host's unit, not
  // the caller's data: "updatedAt" under "$set" always, "createdAt" under
  // "$setOnInsert" unless an internal caller gave its own.
  const std::string_view set_stamp = schema.timestamps ? "updatedAt" : "";
  const std::string_view insert_stamp = schema.timestamps ? "createdAt" : "";
  for (auto& [op, fields] : update.get_ref<Json::object_t&>()) {
    if (!fields.is_object()) continue;
    if (op == "$set" || op == "$setOnInsert" || op == "$max" || op == "$min") {
      // "$max" and "$min" write their operand where the field holds less (or
      // more, or nothing): a value of another type stands in any order.
      const std::string_view stamp = op == "$set" ? set_stamp : op == "$setOnInsert" ? insert_stamp : "";
      if (auto st = check_declared_types(schema, fields, stamp); !st) return st;
    } else if (op == "$inc" || op == "$mul") {
      if (auto st = check_factor(schema, op, fields); !st) return st;
    }
    // A path below a text or number makes the field an object (a document
    // store, the local evaluator) or is refused (SQL); unset, it is a no-op
    // where SQL refuses it. "$push" and "$addToSet" write an array where the
    // field holds nothing, "$currentDate" a date.
    const bool whole_kind = op == "$push" || op == "$addToSet" || op == "$currentDate";
    for (const auto& [path, value] : fields.items()) {
      if (whole_kind || path.find('.') != std::string::npos) {
        if (const std::string* type = scalar_type(schema, path)) return fail(operator_refusal(path, *type, op));
      }
      if (op != "$rename" || !value.is_string()) continue;
      const std::string& target = value.get_ref<const std::string&>();
      const std::string* into = scalar_type(schema, target);
      if (into == nullptr) continue;
      // The target takes whatever the source holds: only a source of the
      // same kind of value holds nothing it contradicts.
      const std::string* from = path.find('.') == std::string::npos ? scalar_type(schema, path) : nullptr;
      if (target.find('.') != std::string::npos || from == nullptr || value_class(*from) != value_class(*into)) {
        return fail(operator_refusal(target, *into, op));
      }
    }
  }
  return ok_status();
}

namespace {

bool is_number_wrapper_key(std::string_view key) {
  return key == "$numberLong" || key == "$numberInt" || key == "$numberDouble" || key == "$numberDecimal";
}

}  // namespace

Status check_number_wrappers(std::string_view path, const Json& value) {
  // Breadth first, each value with the one it lies in, so that the path of
  // the first wrapper met (the shallowest) can be spelt; no recursion, so
  // any depth is safe.
  struct Step {
    const Json* value;
    std::size_t parent;
    std::string_view key;  // empty: an array element, at `index`
    std::size_t index;
  };
  constexpr std::size_t kTop = static_cast<std::size_t>(-1);
  std::vector<Step> steps{{&value, kTop, {}, 0}};
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const Json& current = *steps[at].value;
    if (current.is_array()) {
      for (std::size_t i = 0; i < current.size(); ++i) steps.push_back({&current[i], at, {}, i});
      continue;
    }
    if (!current.is_object() || (current.size() == 1 && current.begin().key() == "$date")) continue;
    const bool wrapper = std::any_of(current.items().begin(), current.items().end(),
                                     [](const auto& item) { return is_number_wrapper_key(item.key()); });
    if (!wrapper) {
      for (const auto& item : current.items()) steps.push_back({&item.value(), at, item.key(), 0});
      continue;
    }
    std::vector<std::string> segments;
    for (std::size_t s = at; steps[s].parent != kTop; s = steps[s].parent) {
      segments.push_back(steps[s].key.empty() ? std::to_string(steps[s].index) : std::string(steps[s].key));
    }
    std::string where(path);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) where += "." + *it;
    return fail(fmt("字段 \"{}\" 的写入值在路径 \"{}\" 处含数值包装 {}：本地求值器按它代表的数读取，文档库与 SQL "
                    "存为对象，各执行端会读出不同的行，拒绝写入（请直接写数字）",
                    {types::root_segment(path), where, compact(current)}));
  }
  return ok_status();
}

Status check_document_number_wrappers(const Json& doc) {
  if (!doc.is_object()) return ok_status();
  for (const auto& [key, value] : doc.items()) {
    if (key == "_id") continue;
    if (auto st = check_number_wrappers(key, value); !st) return st;
  }
  return ok_status();
}

Status check_update_number_wrappers(const Json& update) {
  if (!update.is_object()) return ok_status();
  for (const auto& [op, fields] : update.items()) {
    const bool stores = op == "$set" || op == "$setOnInsert" || op == "$max" || op == "$min" || op == "$inc" ||
                        op == "$mul" || op == "$push" || op == "$addToSet";
    if (!stores || !fields.is_object()) continue;
    for (const auto& [path, value] : fields.items()) {
      if (auto st = check_number_wrappers(path, value); !st) return st;
    }
  }
  return ok_status();
}

bool stamps_for(const schema::Schema& schema, const permission::Context* ctx) {
  return schema.timestamps && ctx != nullptr && !ctx->internal;
}

Result<Json> build_insert_doc(const schema::registry::Registry& registry, const schema::Schema& schema,
                              const permission::Context* ctx, Json data, std::int64_t now, std::string_view new_id) {
  if (auto st = check_field_keys(data, "insert"); !st) return std::move(st).failure();
  Json doc = ctx != nullptr ? rbac::filter_writable_data_overlay(registry.policy(), schema, ctx, std::move(data))
                            : std::move(data);
  if (!doc.is_object()) doc = Json::object();
  if (auto st = check_declared_types(schema, doc); !st) return std::move(st).failure();
  if (auto st = check_document_number_wrappers(doc); !st) return std::move(st).failure();
  if (auto owner = set_owner(registry, schema, ctx, doc); !owner) return std::move(owner).failure();
  if (auto id = set_identifier(schema, doc, new_id); !id) return std::move(id).failure();
  if (const Json* id = member(doc, "_id"); id != nullptr) {
    if (auto st = bson::check_new_identifier(*id); !st) return std::move(st).failure();
  }
  set_timestamps(schema, ctx, now, doc);
  if (auto st = bound_new_row(registry, schema, ctx, permission::WriteAction::Insert, doc); !st) {
    return std::move(st).failure();
  }
  return doc;
}

Result<Json> plan_insert(const schema::registry::Registry& registry, std::string_view model,
                         const permission::Context* ctx, Json data, std::int64_t now, std::string_view new_id,
                         computes::FnRegistry* fns) {
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto gate = write_gate(registry, schema, ctx, permission::WriteAction::Insert, kWriteDenied); !gate) {
    return std::move(gate).failure();
  }
  auto doc = build_insert_doc(registry, schema, ctx, std::move(data), now, new_id);
  if (!doc) return doc;
  auto steps = triggers::expand_triggers(registry, ctx, model, "insert");
  if (!steps) return std::move(steps).failure();
  Json plan = Json::object();
  plan["command"] = cmd::cmd_insert_one(schema, doc.value());
  auto returns = computes::defaults::apply_write_defaults(std::move(doc).value(), schema, registry, ctx, fns);
  if (!returns) return returns;
  plan["returns"] = std::move(returns).value();
  if (!steps.value().empty()) plan["triggers"] = Json(std::move(steps).value());
  return write_links::attach_write_links(std::move(plan), registry, {schema.name},
                                         registry.policy().writeLinkPolicy);
}

namespace {

constexpr std::string_view kReadDenied = "ERR_PERMISSION:无访问权限";
constexpr std::string_view kCountRelationPredicate =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计";
constexpr std::string_view kExistsRelationPredicate =
    "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果";

// The checks a condition of a scalar read passes on its model.
Status check_scalar_condition(const schema::registry::Registry& registry, const schema::Schema& schema,
                              const Json& condition, std::string_view relation_refusal) {
  const bool t2q = registry.policy().profile == schema::registry::Profile::Text2Query;
  if (auto s = types::validate_condition_shape(schema, condition, t2q); !s) return s;
  if (types::has_relation_predicate(schema, condition)) return fail(std::string(relation_refusal));
  return ok_status();
}

}  // namespace

Result<Json> plan_count(const schema::registry::Registry& registry, std::string_view model, const Json* condition,
                        const permission::Context* ctx) {
  if (condition != nullptr) {
    if (auto s = types::validate_condition(*condition); !s) return std::move(s).failure();
  }
  if (auto c = require_context(registry, ctx); !c) return std::move(c).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  const auto& policy = registry.policy();
  if (ctx != nullptr &&
      !permission::evaluate(policy.roleRules, ctx, schema.read, permission::CreatorCheck::assume())) {
    return fail(std::string(kReadDenied));
  }
  if (auto s = rbac::ensure_read(policy, schema.name, ctx); !s) return std::move(s).failure();
  if (condition != nullptr) {
    if (auto s = check_scalar_condition(registry, schema, *condition, kCountRelationPredicate); !s) {
      return std::move(s).failure();
    }
    // Judged before the owner and row conditions join: those may name fields
    // (createdBy) the context cannot read. A count over a hidden field would
    // reveal its values one request at a time.
    if (condition->is_object()) {
      if (auto s = query::check_condition_readable(registry, schema, ctx, *condition); !s) {
        return std::move(s).failure();
      }
    }
  }
  const bool given = condition != nullptr && !condition->is_null();
  static const Json kEveryRow = Json::object();
  auto filter = count::read_filter(registry, schema, ctx, given ? condition : &kEveryRow);
  if (!filter) return std::move(filter).failure();
  return cmd::cmd_count_documents(schema, std::move(filter).value());
}

Result<Json> plan_exists(const schema::registry::Registry& registry, std::string_view model, Json condition) {
  if (auto s = types::validate_condition(condition); !s) return std::move(s).failure();
  auto entry = registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  if (auto s = check_scalar_condition(registry, schema, condition, kExistsRelationPredicate); !s) {
    return std::move(s).failure();
  }
  static const Json kIdOnly = Json{{"_id", 1}};
  return cmd::cmd_find_one(schema, std::move(condition), &kIdOnly);
}

bool needs_new_id(const schema::Schema& schema, const Json& document) {
  return !truthy_member(document, "_id") && !schema.idPrefix.empty() && !schema.id_is_autoincrement();
}

bool has_trim_str(const Json& value) {
  if (value.is_string()) return !trim_unicode_space(value.get_ref<const std::string&>()).empty();
  return types::is_truthy(value);
}

}  // namespace orvane::command::write
