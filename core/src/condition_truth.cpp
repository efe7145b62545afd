// Folding conditions and expressions to what they hold on every row.
#include "condition_truth.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "bson.hpp"
#include "local/scope.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::condition_truth {

namespace {

Truth negate(Truth t) {
  if (t == Truth::Always) return Truth::Never;
  if (t == Truth::Never) return Truth::Always;
  return Truth::Depends;
}

// Both hold: Never wins over Depends, which wins over Always.
Truth both(Truth a, Truth b) {
  if (a == Truth::Never || b == Truth::Never) return Truth::Never;
  if (a == Truth::Depends || b == Truth::Depends) return Truth::Depends;
  return Truth::Always;
}

// Either holds: Always wins over Depends, which wins over Never.
Truth either(Truth a, Truth b) { return negate(both(negate(a), negate(b))); }

// A value as an expression's result, read as the local evaluator reads it:
// false, null and zero are false; any other value is true, which a document
// store takes as a match of every row.
Truth constant(const Json& value) { return local::value::truthy(value) ? Truth::Always : Truth::Never; }

Fail too_deep() {
  return fail(fmt("条件嵌套超过 {} 层，无法判定其是否匹配每一行（拒绝）", {std::to_string(kMaxTruthDepth)}));
}

// The parts of a logical group folded with `fold`, from `start` (what an
// empty group comes to).
template <class Fold>
Result<Truth> group(const Json& parts, int depth, Truth start, Fold fold,
                    Result<Truth> (*part_truth)(const Json&, int)) {
  if (!parts.is_array()) return Truth::Depends;
  Truth out = start;
  for (const Json& part : parts) {
    auto t = part_truth(part, depth + 1);
    if (!t) return t;
    out = fold(out, t.value());
  }
  return out;
}

// An object of one "$" key that is not an extended value: an operator call.
bool is_call(const Json& expr) {
  return expr.is_object() && expr.size() == 1 && expr.begin().key().starts_with('$') && !bson::is_extended(expr);
}

// Whether a "$" text reads the row: a field path, "$$ROOT" or "$$CURRENT".
// Another "$$name" is the same on every row (a system variable such as
// "$$NOW"; a condition binds none of its own).
bool is_row_reference(std::string_view text) {
  if (!text.starts_with('$')) return false;
  if (!text.starts_with("$$")) return true;
  const std::string_view name = text.substr(2);
  return local::value::is_document_variable(name.substr(0, name.find('.')));
}

// Whether an expression reads the row: a reference to it anywhere but
// inside "$literal", whose operand is taken as written.
Result<bool> reads_row(const Json& expr, int depth) {
  if (depth > kMaxTruthDepth) return too_deep();
  if (expr.is_string()) return is_row_reference(expr.get_ref<const std::string&>());
  if (!expr.is_structured() || bson::is_extended(expr)) return false;
  if (is_call(expr) && expr.begin().key() == "$literal") return false;
  for (const Json& item : expr) {
    auto reads = reads_row(item, depth + 1);
    if (!reads || *reads) return reads;
  }
  return false;
}

// An expression that reads nothing of the row is the same on every row: the
// local evaluator, whose meaning every executor keeps, decides it. One it
// cannot decide is refused rather than left to the row: a document store
// would still take {"$gt": [2, 1]} or "$$NOW" as true on every row.
Result<Truth> evaluated(const Json& expr) {
  auto value = local::value::eval_expr(expr, Json::object(), local::no_vars());
  if (!value) {
    return fail(fmt("$expr 中不读取字段的表达式 {} 无法求值（{}）：无法判定其是否匹配每一行（拒绝）",
                    {compact(expr), value.error()}));
  }
  return constant(*value);
}

Result<Truth> expression_at(const Json& expr, int depth) {
  if (depth > kMaxTruthDepth) return too_deep();
  if (expr.is_string() && expr.get_ref<const std::string&>().starts_with('$')) {
    if (is_row_reference(expr.get_ref<const std::string&>())) return Truth::Depends;
    return evaluated(expr);
  }
  // An object literal, an array or a scalar is its own value, whatever it
  // holds: a container is true even when its members read the row.
  if (!expr.is_object() || expr.empty() || bson::is_extended(expr) || !expr.begin().key().starts_with('$')) {
    return constant(expr);
  }
  if (expr.size() != 1) return Truth::Depends;
  const std::string& op = expr.begin().key();
  const Json& operand = expr.begin().value();
  // The logical operators fold part by part, so that a part decided on its
  // own decides the whole beside parts that read the row ({"$or": [true,
  // "$x"]}). One operand may stand alone or in a one-element array.
  const bool listed = operand.is_array();
  if (op == "$and") {
    if (!listed) return expression_at(operand, depth + 1);
    return group(operand, depth, Truth::Always, both, expression_at);
  }
  if (op == "$or") {
    if (!listed) return expression_at(operand, depth + 1);
    return group(operand, depth, Truth::Never, either, expression_at);
  }
  if (op == "$not") {
    const Json* inner = &operand;
    if (listed) {
      if (operand.size() != 1) return Truth::Depends;
      inner = &operand[0];
    }
    auto t = expression_at(*inner, depth + 1);
    if (!t) return t;
    return negate(t.value());
  }
  auto reads = reads_row(expr, depth + 1);
  if (!reads) return std::move(reads).failure();
  if (*reads) return Truth::Depends;
  return evaluated(expr);
}

// An operator object on one field: non-empty, no extended value, every key
// an operator (a mixed object is refused by every executor).
bool is_operator_object(const Json& value) {
  if (!value.is_object() || value.empty() || bson::is_extended(value)) return false;
  return std::all_of(value.items().begin(), value.items().end(),
                     [](const auto& item) { return item.key().starts_with('$'); });
}

bool all_null(const Json& list) {
  return std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_null(); });
}

// What the operators of one field's condition come to on every row. "_id"
// is present on every row and never null; any other field may be missing
// or null on some row, so only an empty list decides it.
Result<Truth> operators_at(bool is_id, const Json& operators, int depth) {
  if (depth > kMaxTruthDepth) return too_deep();
  if (!is_operator_object(operators)) return is_id && operators.is_null() ? Truth::Never : Truth::Depends;
  Truth out = Truth::Always;
  for (const auto& [op, argument] : operators.items()) {
    Truth part = Truth::Depends;
    const bool list = argument.is_array();
    if (op == "$in" && list && (argument.empty() || (is_id && all_null(argument)))) {
      part = Truth::Never;
    } else if (op == "$nin" && list && (argument.empty() || (is_id && all_null(argument)))) {
      part = Truth::Always;
    } else if (is_id && (op == "$eq" || op == "$ne") && argument.is_null()) {
      part = op == "$eq" ? Truth::Never : Truth::Always;
    } else if (is_id && op == "$exists") {
      part = constant(argument);
    } else if (op == "$not" && is_operator_object(argument)) {
      auto inner = operators_at(is_id, argument, depth + 1);
      if (!inner) return inner;
      part = negate(inner.value());
    }
    out = both(out, part);
  }
  return out;
}

Result<Truth> condition_at(const Json& condition, int depth) {
  if (depth > kMaxTruthDepth) return too_deep();
  if (!condition.is_object()) return Truth::Depends;
  Truth out = Truth::Always;
  for (const auto& [key, value] : condition.items()) {
    Result<Truth> part = Truth::Depends;
    if (key == "$and") {
      part = group(value, depth, Truth::Always, both, condition_at);
    } else if (key == "$or") {
      part = group(value, depth, Truth::Never, either, condition_at);
    } else if (key == "$nor") {
      part = group(value, depth, Truth::Never, either, condition_at);
      if (part) part = negate(part.value());
    } else if (key == "$expr") {
      part = expression_at(value, depth + 1);
    } else if (key == "$comment" || (key == "$jsonSchema" && value.is_object() && value.empty())) {
      part = Truth::Always;
    } else if (!key.starts_with('$')) {
      part = operators_at(key == "_id", value, depth + 1);
    }
    if (!part) return part;
    out = both(out, part.value());
  }
  return out;
}

}  // namespace

Result<Truth> condition_truth(const Json& condition) { return condition_at(condition, 0); }

}  // namespace orvane::condition_truth
