// Value helpers: truthiness, zero values of field types, root field types,
// and the condition and sort validators.
#include "types.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "schema/definition.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::types {

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>()) != 0.0;
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>()) != 0.0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    default: return true;  // arrays, objects (empty ones too), binary
  }
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
  }
}

Result<std::int64_t> stage_count(std::string_view label, const Json& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min(value.get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return fail(fmt("{} 不能为负数（{}）", {label, std::to_string(n)}));
    return n;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::trunc(d) != d) return fail(fmt("{} 需要整数，收到 {}", {label, "number"}));
    if (d < 0) {
      const std::int64_t n = d <= -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                         : static_cast<std::int64_t>(d);
      return fail(fmt("{} 不能为负数（{}）", {label, std::to_string(n)}));
    }
    if (d >= 9223372036854775807.0) return kMax;
    return static_cast<std::int64_t>(d);
  }
  return fail(fmt("{} 需要整数，收到 {}", {label, json_type_name(value)}));
}

Json get_default(std::string_view type_name) {
  if (type_name == "int" || type_name == "long" || type_name == "float" || type_name == "double") {
    return Json(std::int64_t{0});
  }
  if (type_name == "string") return Json(std::string());
  if (type_name == "boolean") return Json(false);
  if (type_name == "array") return Json::array();
  if (type_name == "object") return Json::object();
  return Json(nullptr);
}

std::string_view root_segment(std::string_view path) {
  auto dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

bool paths_overlap(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '.');
}

std::optional<std::string> root_field_type(const schema::Schema& schema, std::string_view path) {
  auto it = schema.fields.find(root_segment(path));
  if (it == schema.fields.end()) return std::nullopt;
  return it->second.type;
}

}  // namespace orvane::types

// ---------------------------------------------------------------- validators
//
// Conditions come from callers and may nest as deep as their conversion
// allows; the walks below keep their own stack on the heap instead of
// recursing, and visit keys in ascending byte order so that the first fault
// reported is always the same one.

namespace orvane::types {

namespace {

bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }
bool is_denied_operator(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

// One step of a depth-first walk: a whole value, or one member of an object
// whose key is tested before its value is entered.
struct Visit {
  const std::string* key;  // nullptr for a whole value
  const Json* value;
};

// Pushes the members (or elements) of `value` so that they pop in order.
void push_children(std::vector<Visit>& stack, const Json& value) {
  if (value.is_object()) {
    for (auto it = value.crbegin(); it != value.crend(); ++it) stack.push_back({&it.key(), &it.value()});
  } else if (value.is_array()) {
    for (auto it = value.crbegin(); it != value.crend(); ++it) stack.push_back({nullptr, &*it});
  }
}

}  // namespace

std::string t2q_shape_refusal(std::string_view label, std::string_view detail) {
  return fmt("{}text2query 档功能收缩 [{}]：{}", {"ERR_TEXT2QUERY:", label, detail});
}

Status validate_condition(const Json& condition) {
  std::vector<Visit> stack{{nullptr, &condition}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.key != nullptr) {
      const std::string& key = *v.key;
      if (is_logical_group(key) && v.value->is_array() && v.value->empty()) {
        return fail(fmt("{} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", {key}));
      }
      if (is_denied_operator(key)) {
        return fail(fmt("条件包含被拒绝的操作符 {}（服务端执行类，命中拒绝名单）：请改用结构化条件", {key}));
      }
    }
    push_children(stack, *v.value);
  }
  return ok_status();
}

namespace {

bool is_write_stage(std::string_view key) { return key == "$out" || key == "$merge"; }

Fail write_stage_refused(std::string_view key) {
  return fail(fmt("聚合阶段 {}（写副作用）被拒绝：不允许在查询/聚合中写落盘", {key}));
}

// Pushes the stage lists a stage runs inside itself: each output of a
// "$facet", the "pipeline" of a "$lookup" or "$unionWith". A document store
// runs a write stage there as it runs one at the top.
void push_inner_pipelines(std::vector<const Json*>& pending, const Json& stage) {
  for (const auto& [key, spec] : stage.items()) {
    if (!spec.is_object()) continue;
    if (key == "$facet") {
      for (const auto& output : spec.items()) {
        if (output.value().is_array()) pending.push_back(&output.value());
      }
    } else if (key == "$lookup" || key == "$unionWith") {
      if (const Json* inner = member(spec, "pipeline"); inner != nullptr && inner->is_array()) {
        pending.push_back(inner);
      }
    }
  }
}

}  // namespace

Status validate_pipeline_stages(const Json::array_t& stages) {
  std::vector<const Json*> pending;
  for (const Json& stage : stages) {
    if (stage.is_array()) {
      for (const Json& element : stage) {
        if (auto s = validate_condition(element); !s) return s;
      }
    } else if (stage.is_object()) {
      for (const auto& [key, value] : stage.items()) {
        if (is_write_stage(key)) return write_stage_refused(key);
        if (auto s = validate_condition(value); !s) return s;
      }
      push_inner_pipelines(pending, stage);
    }
  }
  // Inner stages nest as deep as the caller wrote them: the stack is on the
  // heap. Their values were walked as conditions with their stage above.
  while (!pending.empty()) {
    const Json* list = pending.back();
    pending.pop_back();
    for (const Json& stage : *list) {
      if (!stage.is_object()) continue;
      for (const auto& item : stage.items()) {
        if (is_write_stage(item.key())) return write_stage_refused(item.key());
      }
      push_inner_pipelines(pending, stage);
    }
  }
  return ok_status();
}

namespace {

// Calls `visit(key, value)` for each field key of a condition and
// `on_expr(value)` for each "$expr", at its top and inside logical-group
// arrays, in key order, until one fails. Only objects are examined, and only
// logical-group arrays lead deeper.
template <class Visitor, class ExprVisitor>
Status each_field_condition(const Json& condition, Visitor&& visit, ExprVisitor&& on_expr) {
  std::vector<Visit> stack{{nullptr, &condition}};
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    if (v.key == nullptr) {
      if (v.value->is_object()) push_children(stack, *v.value);
      continue;
    }
    const std::string& key = *v.key;
    if (is_logical_group(key)) {
      if (v.value->is_array()) push_children(stack, *v.value);
      continue;
    }
    if (key == "$expr") {
      if (auto s = on_expr(*v.value); !s) return s;
      continue;
    }
    if (!key.empty() && key[0] == '$') continue;
    if (auto s = visit(key, *v.value); !s) return s;
  }
  return ok_status();
}

bool compares_values(std::string_view op) {
  return op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$in" ||
         op == "$nin" || op == "$not";
}

// Refuses the condition on a field of a declared type that holds doubles
// where it compares an integer past ±2^53 (first_rounded_number).
Status check_compared_numbers(std::string_view key, std::string_view type, const Json& operand) {
  if (schema::number_store(type) != schema::NumberStore::Double) return ok_status();
  const Json* value = first_rounded_number(operand);
  if (value == nullptr) return ok_status();
  return fail(fmt("字段 \"{}\" 声明为 {}（列中存双精度浮点数）：整数 {} 超出 ±2^53，列中只能存其近似值，"
                  "各执行器的比较结果不一致，拒绝该条件",
                  {key, type, compact(*value)}));
}

// A field's own declared type: a dotted key reads inside it.
const std::string* own_type(const schema::Schema& schema, std::string_view key) {
  auto it = schema.fields.find(key);
  return it == schema.fields.end() ? nullptr : &it->second.type;
}

// The refusal of a condition on `key` (a field path) by its declared type, or
// success: an index or dotted path into an array field on every profile,
// and under text2query any condition on an array or object field.
Status key_shape(const schema::Schema& schema, std::string_view key, bool text2query) {
  if (schema.relations.find(key) != schema.relations.end()) return ok_status();
  auto type = root_field_type(schema, key);
  if (!type) return ok_status();
  const bool dotted = key.find('.') != std::string_view::npos;
  if (*type == "array") {
    if (dotted) {
      return fail(fmt("数组字段索引路径 \"{}\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）",
                      {key}));
    }
    if (text2query) {
      return fail(t2q_shape_refusal("U1 数组字段条件", fmt("数组字段 \"{}\" 不支持过滤条件（U1/D2）", {key})));
    }
  } else if (*type == "object" && text2query) {
    if (dotted) {
      return fail(
          t2q_shape_refusal("U3 对象点号路径条件", fmt("对象点号路径 \"{}\" 不支持过滤条件（U3/D2）", {key})));
    }
    return fail(t2q_shape_refusal("U2 对象字段条件", fmt("对象字段 \"{}\" 不支持过滤条件（U2/D2）", {key})));
  }
  return ok_status();
}

constexpr std::string_view kRootVariables[] = {"$$ROOT", "$$CURRENT"};

Fail whole_document_refusal(std::string_view reference) {
  return fail(t2q_shape_refusal("U2 对象字段条件",
                                fmt("表达式 \"{}\" 引用整个文档（含其对象与数组字段），不支持过滤条件（U2/D2）",
                                    {reference})));
}

// A "$..." string of an expression judged as the field path it reads:
// "$path", and "$$ROOT.path" or "$$CURRENT.path", the document's own;
// those variables alone read the whole document. Other variables hold what
// an operator bound from paths judged where they were named.
Status reference_shape(const schema::Schema& schema, std::string_view reference) {
  if (!reference.starts_with("$$")) return key_shape(schema, reference.substr(1), true);
  for (std::string_view variable : kRootVariables) {
    if (!reference.starts_with(variable)) continue;
    const std::string_view rest = reference.substr(variable.size());
    if (rest.empty()) return whole_document_refusal(reference);
    if (rest.front() == '.') return key_shape(schema, rest.substr(1), true);
  }
  return ok_status();
}

bool is_root_variable(const Json& value) {
  return value.is_string() && std::find(std::begin(kRootVariables), std::end(kRootVariables),
                                        value.get_ref<const std::string&>()) != std::end(kRootVariables);
}

// "$getField" reads a field by name: of its "input", or without one (or of
// "$$ROOT" or "$$CURRENT") of the document itself, whose field it names as a
// condition key would. Any other input is an expression of its own, which
// `next` receives to be walked.
Status get_field_shape(const schema::Schema& schema, const Json& operand, std::vector<const Json*>& next) {
  const Json* field = &operand;
  if (operand.is_object()) {
    if (const Json* input = member(operand, "input"); input != nullptr && !is_root_variable(*input)) {
      next.push_back(input);
      return ok_status();
    }
    field = member(operand, "field");
    if (field != nullptr && field->is_object() && field->size() == 1 && field->begin().key() == "$literal") {
      field = &field->begin().value();
    }
  }
  if (field == nullptr || !field->is_string()) {
    return fail(t2q_shape_refusal("U2 对象字段条件", "表达式 $getField 的字段名不是常量，无法判定它读哪个字段（U2/D2）"));
  }
  // The name is taken whole, dots and all: a field of that exact name.
  const std::string& name = field->get_ref<const std::string&>();
  if (name.find('.') == std::string::npos) return key_shape(schema, name, true);
  return ok_status();
}

// Under text2query an expression may test only what a plain condition may:
// every field path it reads is judged by key_shape.
Status expression_shape(const schema::Schema& schema, const Json& expr) {
  std::vector<const Json*> pending{&expr};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      if (text.starts_with('$')) {
        if (auto st = reference_shape(schema, text); !st) return st;
      }
    } else if (value->is_array()) {
      for (const Json& element : *value) pending.push_back(&element);
    } else if (value->is_object()) {
      for (const auto& [key, operand] : value->items()) {
        if (key == "$literal") continue;  // a value, never read as a path
        if (key == "$getField") {
          if (auto st = get_field_shape(schema, operand, pending); !st) return st;
          continue;
        }
        pending.push_back(&operand);
      }
    }
  }
  return ok_status();
}

}  // namespace

const Json* first_rounded_number(const Json& operand) {
  // Most operands are one value.
  if (!operand.is_structured()) return schema::rounds_in_double(operand) ? &operand : nullptr;
  std::vector<const Json*> pending{&operand};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (compares_values(it.key())) pending.push_back(&it.value());
      }
    } else if (value->is_array()) {
      for (const Json& element : *value) pending.push_back(&element);
    } else if (schema::rounds_in_double(*value)) {
      return value;
    }
  }
  return nullptr;
}

Status check_condition_numbers(const schema::Schema& schema, const Json& condition) {
  return each_field_condition(
      condition,
      [&](const std::string& key, const Json& value) -> Status {
        const std::string* type = own_type(schema, key);
        return type == nullptr ? ok_status() : check_compared_numbers(key, *type, value);
      },
      [](const Json&) { return ok_status(); });
}

Status validate_condition_shape(const schema::Schema& schema, const Json& condition, bool text2query) {
  return each_field_condition(
      condition,
      [&](const std::string& key, const Json& value) -> Status {
        if (schema.relations.find(key) != schema.relations.end()) return ok_status();
        if (const std::string* type = own_type(schema, key)) {
          if (auto s = check_compared_numbers(key, *type, value); !s) return s;
        }
        return key_shape(schema, key, text2query);
      },
      [&](const Json& expr) { return text2query ? expression_shape(schema, expr) : ok_status(); });
}

Result<std::vector<std::string_view>> sort_paths(const Json& sort) {
  std::vector<std::string_view> paths;
  if (sort.is_object()) {
    paths.reserve(sort.size());
    for (const auto& item : sort.items()) paths.emplace_back(item.key());
    return paths;
  }
  if (sort.is_array()) {
    paths.reserve(sort.size());
    for (const Json& pair : sort) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
        return fail(fmt("sort 数组的每一项必须是 [路径, 方向]，收到 {}", {compact(pair)}));
      }
      paths.emplace_back(pair[0].get_ref<const std::string&>());
    }
    return paths;
  }
  return fail(fmt("sort 必须是对象或 [[路径, 方向], …] 数组，收到 {}", {compact(sort)}));
}

namespace {

bool descending(const Json& direction) {
  if (direction.is_number_unsigned()) return false;
  if (direction.is_number_integer()) return direction.get<std::int64_t>() < 0;
  return std::trunc(direction.get<double>()) < 0;
}

Result<SortKey> sort_key(std::string_view path, const Json& direction) {
  // "$natural" (storage order) and the like name no field: a document store
  // orders by them, the other executors would order by a missing field and
  // pick another document.
  if (path.starts_with('$')) {
    return fail(fmt("{} 的键 \"{}\" 以 $ 开头，不是字段路径（各执行端的顺序不同，拒绝）", {"$sort", path}));
  }
  if (!direction.is_number()) {
    return fail(fmt("{} 的方向必须是数字，字段 \"{}\" 收到 {}", {"$sort", path, json_type_name(direction)}));
  }
  return SortKey{path, descending(direction)};
}

}  // namespace

Result<std::vector<SortKey>> sort_keys(const Json& sort) {
  std::vector<SortKey> keys;
  if (sort.is_object()) {
    keys.reserve(sort.size());
    for (auto it = sort.begin(); it != sort.end(); ++it) {
      auto key = sort_key(it.key(), *it);
      if (!key) return std::move(key).failure();
      keys.push_back(*key);
    }
    return keys;
  }
  if (!sort.is_array()) return fail(fmt("$sort 需要对象或 [键, 方向] 数组，收到 {}", {json_type_name(sort)}));
  keys.reserve(sort.size());
  for (const Json& pair : sort) {
    if (!pair.is_array()) return fail("$sort 数组形态的元素必须是 [键, 方向]");
    if (pair.empty() || !pair[0].is_string()) return fail("$sort 数组形态的键必须是字符串");
    if (pair.size() == 1) return fail("$sort 数组形态缺少方向");
    auto key = sort_key(pair[0].get_ref<const std::string&>(), pair[1]);
    if (!key) return std::move(key).failure();
    keys.push_back(*key);
  }
  return keys;
}

Result<std::vector<std::string_view>> owner_fields(const Json& command) {
  std::vector<std::string_view> fields;
  const Json* given = member(command, "ownerFields");
  if (given == nullptr || given->is_null()) return fields;
  auto refused = [&] { return fail(fmt("insertMany 的 ownerFields 必须是字段名数组，收到 {}", {compact(*given)})); };
  if (!given->is_array()) return refused();
  fields.reserve(given->size());
  for (const Json& field : *given) {
    if (!field.is_string() || field.get_ref<const std::string&>().empty()) return refused();
    fields.emplace_back(field.get_ref<const std::string&>());
  }
  return fields;
}

Result<bool> returns_before(const Json& options) {
  const Json* v = member(options, "returnDocument");
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string() && v->get_ref<const std::string&>() == "before") return true;
  if (v->is_string() && v->get_ref<const std::string&>() == "after") return false;
  return fail(fmt("findOneAndUpdate 选项 returnDocument 只能是 \"before\" 或 \"after\"，收到 {}", {compact(*v)}));
}

Status validate_sort_shape(const schema::Schema& schema, const Json& sort, bool text2query) {
  auto paths = sort_paths(sort);
  if (!paths) return std::move(paths).failure();
  if (!text2query) return ok_status();
  for (std::string_view key : paths.value()) {
    if (key.find('.') == std::string::npos) continue;
    if (schema.relations.find(key) != schema.relations.end()) continue;
    if (root_field_type(schema, key) == "object") {
      return fail(t2q_shape_refusal("U4 对象点号路径排序", fmt("对象点号路径 \"{}\" 不支持排序（U4/D2）", {key})));
    }
  }
  return ok_status();
}

bool any_logical_key(const Json& condition, bool through_not,
                     const std::function<bool(const std::string& key, const Json& value)>& visit) {
  std::vector<const Json*> pending{&condition};
  while (!pending.empty()) {
    const Json* cond = pending.back();
    pending.pop_back();
    if (!cond->is_object()) continue;
    for (const auto& [key, value] : cond->items()) {
      if (is_logical_group(key)) {
        if (value.is_array()) {
          for (const auto& element : value) pending.push_back(&element);
        }
      } else if (through_not && key == "$not") {
        pending.push_back(&value);
      } else if (visit(key, value)) {
        return true;
      }
    }
  }
  return false;
}

bool has_relation_predicate(const schema::Schema& schema, const Json& condition) {
  return any_logical_key(condition, true, [&](const std::string& key, const Json&) {
    return schema.relations.find(key) != schema.relations.end();
  });
}

std::optional<bool> projection_flag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double n = v.get<double>();
    if (n == 0.0) return false;
    if (n == 1.0) return true;
  }
  return std::nullopt;
}

}  // namespace orvane::types
