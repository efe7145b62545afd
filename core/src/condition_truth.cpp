// Folding conditions and expressions to what they hold on every row.
#include "condition_truth.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "bson.hpp"
#include "local/scope.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::condition_truth {

namespace {

// What a part may come to: one outcome, or, where placeholders stand for
// values not known yet, each outcome some filling gives.
class Outcomes {
 public:
  // One outcome converts to the set of it.
  Outcomes(Truth t) : bits_(bit(t)) {}  // NOLINT(google-explicit-constructor)
  static Outcomes of(Truth a, Truth b) {
    Outcomes o(a);
    o.bits_ |= bit(b);
    return o;
  }

  bool may(Truth t) const { return (bits_ & bit(t)) != 0; }

  Outcomes negated() const {
    return from([&](Truth t) { return t == Truth::Always ? Truth::Never : t == Truth::Never ? Truth::Always : t; });
  }
  // Both hold: Never wins over Depends, which wins over Always.
  Outcomes both(Outcomes other) const {
    return pairs(other, [](Truth a, Truth b) {
      if (a == Truth::Never || b == Truth::Never) return Truth::Never;
      if (a == Truth::Depends || b == Truth::Depends) return Truth::Depends;
      return Truth::Always;
    });
  }
  // Either holds: Always wins over Depends, which wins over Never.
  Outcomes either(Outcomes other) const { return negated().both(other.negated()).negated(); }

 private:
  static constexpr Truth kAll[] = {Truth::Always, Truth::Never, Truth::Depends};
  static unsigned bit(Truth t) { return 1U << static_cast<unsigned>(t); }

  template <class Map>
  Outcomes from(Map map) const {
    Outcomes out;
    for (Truth t : kAll) {
      if (may(t)) out.bits_ |= bit(map(t));
    }
    return out;
  }
  template <class Combine>
  Outcomes pairs(Outcomes other, Combine combine) const {
    Outcomes out;
    for (Truth a : kAll) {
      for (Truth b : kAll) {
        if (may(a) && other.may(b)) out.bits_ |= bit(combine(a, b));
      }
    }
    return out;
  }
  Outcomes() = default;

  unsigned bits_ = 0;
};

// A value as an expression's result, read as the local evaluator reads it:
// false, null and zero are false; any other value is true, which a document
// store takes as a match of every row.
Truth constant(const Json& value) { return local::value::truthy(value) ? Truth::Always : Truth::Never; }

Fail too_deep() {
  return fail(fmt("条件嵌套超过 {} 层，无法判定其是否匹配每一行（拒绝）", {std::to_string(kMaxTruthDepth)}));
}

// An object of one "$" key that is not an extended value: an operator call.
bool is_call(const Json& expr) {
  return expr.is_object() && expr.size() == 1 && expr.begin().key().starts_with('$') && !bson::is_extended(expr);
}

// An object of one or more "$" keys and no other, not an extended value:
// the operators of one field's condition (a mixed object is refused by
// every executor).
bool is_operator_object(const Json& value) {
  if (!value.is_object() || value.empty() || bson::is_extended(value)) return false;
  return std::all_of(value.items().begin(), value.items().end(),
                     [](const auto& item) { return item.key().starts_with('$'); });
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

// "$$ROOT" or "$$CURRENT" alone: the row itself, an object on every row,
// so true wherever truth is read (a document store matches every row by
// {"$expr": "$$ROOT"} or {"$expr": {"$and": ["$$ROOT"]}}).
bool is_whole_row(const Json& expr) {
  if (!expr.is_string()) return false;
  const std::string& text = expr.get_ref<const std::string&>();
  return text.starts_with("$$") && local::value::is_document_variable(std::string_view(text).substr(2));
}

// Two operands that read the same place of the row ("$x" and "$x", "$$ROOT"
// twice) are equal on every row, a missing field included.
bool same_row_reference(const Json& operands) {
  return operands.is_array() && operands.size() == 2 && operands[0].is_string() && operands[0] == operands[1] &&
         is_row_reference(operands[0].get_ref<const std::string&>());
}

// A comparison of a row reference with itself: whether it holds (equal
// values compare equal, and neither above nor below each other).
std::optional<Truth> self_comparison(std::string_view op) {
  if (op == "$eq" || op == "$gte" || op == "$lte") return Truth::Always;
  if (op == "$ne" || op == "$gt" || op == "$lt") return Truth::Never;
  return std::nullopt;
}

class Walk {
 public:
  explicit Walk(IsPlaceholder placeholder) : placeholder_(placeholder) {}

  Result<Outcomes> condition(const Json& condition, int depth) const {
    if (depth > kMaxTruthDepth) return too_deep();
    if (!condition.is_object()) return Outcomes(Truth::Depends);
    Outcomes out = Truth::Always;
    for (const auto& [key, value] : condition.items()) {
      Result<Outcomes> part = Outcomes(Truth::Depends);
      if (key == "$and") {
        part = group(value, depth, Truth::Always, &Outcomes::both, &Walk::condition);
      } else if (key == "$or") {
        part = group(value, depth, Truth::Never, &Outcomes::either, &Walk::condition);
      } else if (key == "$nor") {
        part = group(value, depth, Truth::Never, &Outcomes::either, &Walk::condition);
        if (part) part = part.value().negated();
      } else if (key == "$expr") {
        part = expression(value, depth + 1);
      } else if (key == "$comment" || (key == "$jsonSchema" && value.is_object() && value.empty()) ||
                 key == "$alwaysTrue") {
        part = Outcomes(Truth::Always);
      } else if (key == "$alwaysFalse") {
        part = Outcomes(Truth::Never);
      } else if (!key.starts_with('$')) {
        part = operators(key == "_id", value, depth + 1);
      }
      if (!part) return part;
      out = out.both(part.value());
    }
    return out;
  }

 private:
  // The parts of a logical group folded with `fold`, from `start` (what an
  // empty group comes to).
  Result<Outcomes> group(const Json& parts, int depth, Truth start, Outcomes (Outcomes::*fold)(Outcomes) const,
                         Result<Outcomes> (Walk::*part_of)(const Json&, int) const) const {
    if (!parts.is_array()) return Outcomes(Truth::Depends);
    Outcomes out = start;
    for (const Json& part : parts) {
      auto t = (this->*part_of)(part, depth + 1);
      if (!t) return t;
      out = (out.*fold)(t.value());
    }
    return out;
  }

  // A scalar the condition compares with: null, or a placeholder the host
  // may fill with null.
  bool null_for_some_fill(const Json& value) const { return value.is_null() || is_placeholder(value); }

  // What "equal to `value`" comes to on `_id`, which is on every row and
  // never null: none when the value is null, else the row decides.
  Outcomes id_equal(const Json& value) const {
    if (value.is_null()) return Truth::Never;
    if (is_placeholder(value)) return Outcomes::of(Truth::Never, Truth::Depends);
    return Truth::Depends;
  }

  // What "among `list`" comes to: none for an empty list, and on `_id` none
  // for a list of nulls.
  Outcomes among(bool is_id, const Json& list) const {
    if (list.empty()) return Truth::Never;
    if (!is_id || !std::all_of(list.begin(), list.end(), [&](const Json& v) { return null_for_some_fill(v); })) {
      return Truth::Depends;
    }
    if (std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_null(); })) return Truth::Never;
    return Outcomes::of(Truth::Never, Truth::Depends);
  }

  // What the operators of one field's condition come to. "_id" is present
  // on every row and never null; any other field may be missing or null on
  // some row, so only an empty list decides it.
  Result<Outcomes> operators(bool is_id, const Json& ops, int depth) const {
    if (depth > kMaxTruthDepth) return too_deep();
    if (!is_operator_object(ops)) return is_id ? id_equal(ops) : Outcomes(Truth::Depends);
    Outcomes out = Truth::Always;
    for (const auto& [op, argument] : ops.items()) {
      Outcomes part = Truth::Depends;
      if ((op == "$in" || op == "$nin") && argument.is_array()) {
        part = op == "$in" ? among(is_id, argument) : among(is_id, argument).negated();
      } else if (is_id && (op == "$eq" || op == "$ne")) {
        part = op == "$eq" ? id_equal(argument) : id_equal(argument).negated();
      } else if (is_id && op == "$exists") {
        part = is_placeholder(argument) ? Outcomes::of(Truth::Always, Truth::Never) : Outcomes(constant(argument));
      } else if (op == "$not" && is_operator_object(argument)) {
        auto inner = operators(is_id, argument, depth + 1);
        if (!inner) return inner;
        part = inner.value().negated();
      }
      out = out.both(part);
    }
    return out;
  }

  // Whether an expression reads the row: a reference to it anywhere but
  // inside "$literal", whose operand is taken as written, or an extended
  // value. `placeholder` is
  // set when it holds a placeholder, "$literal" included: the host fills it
  // wherever it stands.
  Result<bool> reads_row(const Json& expr, int depth, bool& placeholder, bool literal = false) const {
    if (depth > kMaxTruthDepth) return too_deep();
    if (expr.is_string()) {
      placeholder = placeholder || is_placeholder(expr);
      return !literal && is_row_reference(expr.get_ref<const std::string&>());
    }
    if (!expr.is_structured()) return false;
    literal = literal || bson::is_extended(expr) || (is_call(expr) && expr.begin().key() == "$literal");
    for (const Json& item : expr) {
      auto reads = reads_row(item, depth + 1, placeholder, literal);
      if (!reads || *reads) return reads;
    }
    return false;
  }

  // An expression that reads nothing of the row is the same on every row:
  // the local evaluator, whose meaning every executor keeps, decides it. One
  // it cannot decide is refused rather than left to the row: a document
  // store would still take {"$gt": [2, 1]} or "$$NOW" as true on every row.
  // One that holds a placeholder is decided only when the step fires: true
  // or false on every row then.
  Result<Outcomes> evaluated(const Json& expr, bool placeholder) const {
    if (placeholder) return Outcomes::of(Truth::Always, Truth::Never);
    auto value = local::value::eval_expr(expr, Json::object(), local::no_vars());
    if (!value) {
      return fail(fmt("$expr 中不读取字段的表达式 {} 无法求值（{}）：无法判定其是否匹配每一行（拒绝）",
                      {compact(expr), value.error()}));
    }
    return Outcomes(constant(*value));
  }

  Result<Outcomes> expression(const Json& expr, int depth) const {
    if (depth > kMaxTruthDepth) return too_deep();
    if (expr.is_string()) {
      const auto& text = expr.get_ref<const std::string&>();
      if (is_whole_row(expr)) return Outcomes(Truth::Always);
      if (is_row_reference(text)) return Outcomes(Truth::Depends);
      if (text.starts_with('$') || is_placeholder(expr)) return evaluated(expr, !text.starts_with('$'));
    }
    // An object literal, an array or a scalar is its own value, whatever it
    // holds: a container is true even when its members read the row.
    if (!expr.is_object() || expr.empty() || bson::is_extended(expr) || !expr.begin().key().starts_with('$')) {
      return Outcomes(constant(expr));
    }
    if (expr.size() != 1) return Outcomes(Truth::Depends);
    const std::string& op = expr.begin().key();
    const Json& operand = expr.begin().value();
    // The logical operators fold part by part, so that a part decided on its
    // own decides the whole beside parts that read the row ({"$or": [true,
    // "$x"]}). One operand may stand alone or in a one-element array.
    const bool listed = operand.is_array();
    if (op == "$and") {
      if (!listed) return expression(operand, depth + 1);
      return group(operand, depth, Truth::Always, &Outcomes::both, &Walk::expression);
    }
    if (op == "$or") {
      if (!listed) return expression(operand, depth + 1);
      return group(operand, depth, Truth::Never, &Outcomes::either, &Walk::expression);
    }
    if (op == "$not") {
      const Json* inner = &operand;
      if (listed) {
        if (operand.size() != 1) return Outcomes(Truth::Depends);
        inner = &operand[0];
      }
      auto t = expression(*inner, depth + 1);
      if (!t) return t;
      return t.value().negated();
    }
    if (same_row_reference(operand)) {
      if (auto t = self_comparison(op)) return Outcomes(*t);
    }
    bool placeholder = false;
    auto reads = reads_row(expr, depth + 1, placeholder);
    if (!reads) return std::move(reads).failure();
    if (*reads) return Outcomes(Truth::Depends);
    return evaluated(expr, placeholder);
  }

  // Whether a value is a placeholder, filled in later; none without a test.
  bool is_placeholder(const Json& value) const {
    return placeholder_ != nullptr && value.is_string() && placeholder_(value.get_ref<const std::string&>());
  }

  IsPlaceholder placeholder_;
};

}  // namespace

Result<Truth> condition_truth(const Json& condition, IsPlaceholder placeholder) {
  auto outcomes = Walk(placeholder).condition(condition, 0);
  if (!outcomes) return std::move(outcomes).failure();
  const Outcomes& o = outcomes.value();
  if (o.may(Truth::Always)) return o.may(Truth::Never) || o.may(Truth::Depends) ? Truth::AlwaysForSomeFill : Truth::Always;
  if (!o.may(Truth::Depends)) return Truth::Never;
  return Truth::Depends;
}

}  // namespace orvane::condition_truth
