// Folding conditions and expressions to what they hold on every row.
#include "condition_truth.hpp"

#include <string>
#include <string_view>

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

// A constant as an expression's result: false, null and zero are false on
// every executor; any other value is true on a document store, the reading
// that would match every row there.
Truth constant(const Json& value) {
  if (value.is_null()) return Truth::Never;
  if (value.is_boolean()) return value.get<bool>() ? Truth::Always : Truth::Never;
  if (value.is_number()) return value.get<double>() == 0.0 ? Truth::Never : Truth::Always;
  return Truth::Always;
}

Fail too_deep() {
  return fail(fmt("条件嵌套超过 {} 层，无法判定其是否匹配每一行（拒绝）", {std::to_string(kMaxTruthDepth)}));
}

Result<Truth> condition_at(const Json& condition, int depth);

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

Result<Truth> expression_at(const Json& expr, int depth) {
  if (depth > kMaxTruthDepth) return too_deep();
  if (expr.is_string()) {
    // "$path" and "$$variable" read the row.
    return expr.get_ref<const std::string&>().starts_with('$') ? Truth::Depends : Truth::Always;
  }
  if (!expr.is_object()) return constant(expr);
  if (expr.empty()) return Truth::Always;  // an empty object is a value
  const std::string& op = expr.begin().key();
  if (!op.starts_with('$')) return Truth::Always;  // an object literal
  if (expr.size() != 1) return Truth::Depends;
  const Json& operand = expr.begin().value();
  if (op == "$literal") return constant(operand);
  // One operand may stand alone or in a one-element array.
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
  return Truth::Depends;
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
    }
    if (!part) return part;
    out = both(out, part.value());
  }
  return out;
}

}  // namespace

Result<Truth> condition_truth(const Json& condition) { return condition_at(condition, 0); }

}  // namespace orvane::condition_truth
