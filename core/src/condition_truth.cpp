// Folding conditions and expressions to what they hold on every row.
#include "condition_truth.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "bson.hpp"
#include "local/scope.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "pattern_reach.hpp"
#include "stack.hpp"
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

  // Each outcome: a value filled in later may give any of them.
  static Outcomes any() { return of(Truth::Always, Truth::Never).with(Truth::Depends); }

  bool may(Truth t) const { return (bits_ & bit(t)) != 0; }
  // The outcomes of either set.
  Outcomes with(Outcomes other) const {
    Outcomes out = *this;
    out.bits_ |= other.bits_;
    return out;
  }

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

// A value no identity equals: null, or a blank text (an `_id` of white
// space alone is refused wherever a row is written).
bool names_no_identity(const Json& value) {
  return value.is_null() || (value.is_string() && trim_unicode_space(value.get_ref<const std::string&>()).empty());
}

// The kinds an identity takes (bson::is_new_identifier: a number, a text, a
// plain object, an object id, a boolean) rank between null and a date as
// the local evaluator ranks kinds, whose ranges compare across them.
constexpr int kLowestIdentityRank = 3;
constexpr int kHighestIdentityRank = 9;

// The least and the greatest value of an identity's kind, as the local
// evaluator orders values; null where the kind has none (no text is the
// greatest). Numbers span what a store keeps as an identity on SQL and the
// module takes as an integer (-2^63 … 2^64-1). "" is the least text but
// no identity itself.
struct KindEdges {
  Json least;
  bool least_is_identity;
  Json greatest;
};

std::optional<KindEdges> kind_edges(int rank) {
  switch (rank) {
    case 3: return KindEdges{Json(std::numeric_limits<std::int64_t>::min()), true,
                             Json(std::numeric_limits<std::uint64_t>::max())};
    case 4: return KindEdges{Json(""), false, Json(nullptr)};
    case 5: return KindEdges{Json::object(), true, Json(nullptr)};
    case 8: return KindEdges{Json{{"$oid", std::string(24, '0')}}, true, Json{{"$oid", std::string(24, 'f')}}};
    case 9: return KindEdges{Json(false), true, Json(true)};
    default: return std::nullopt;
  }
}

// Whether a range on `_id` ("$gt"/"$gte" when `upward`, "$lt"/"$lte"
// otherwise; `inclusive` for "$gte"/"$lte") holds on every identity of
// some kind, so on every row of a collection whose identities are of that
// kind: against a bound ranked below every identity's kind (null, $minKey),
// or above (a date, $maxKey), as the local evaluator ranks kinds, or
// against the least or greatest value of the bound's own kind.
bool range_holds_on_a_whole_kind(const Json& bound, bool upward, bool inclusive) {
  const int rank = local::value::bson_rank(bound);
  if (rank < kLowestIdentityRank) return upward;
  if (rank > kHighestIdentityRank) return !upward;
  auto edges = kind_edges(rank);
  if (!edges) return false;
  const Json& edge = upward ? edges->least : edges->greatest;
  if (edge.is_null()) return false;
  const auto c = local::value::compare(bound, edge);
  const bool beyond = upward ? c < 0 : c > 0;
  return beyond || (c == 0 && (inclusive || (upward && !edges->least_is_identity)));
}

// Whether such a range holds on no identity at all: against a bound ranked
// below every identity's kind asking for less, or above asking for more.
bool range_holds_on_no_identity(const Json& bound, bool upward) {
  const int rank = local::value::bson_rank(bound);
  return upward ? rank > kHighestIdentityRank : rank < kLowestIdentityRank;
}

bool is_range_operator(std::string_view op) { return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte"; }

// The operator that holds of (b, a) where `op` holds of (a, b).
std::string_view mirrored(std::string_view op) {
  if (op == "$gt") return "$lt";
  if (op == "$gte") return "$lte";
  if (op == "$lt") return "$gt";
  if (op == "$lte") return "$gte";
  return op;
}

// What a pattern comes to on `_id` under one reading of its options.
Outcomes pattern_on_id(const std::string& pattern, std::string_view options) {
  switch (pattern_reach::reach(pattern, options)) {
    case pattern_reach::Reach::EveryText: return Truth::Always;
    case pattern_reach::Reach::BlankOnly: return Truth::Never;
    case pattern_reach::Reach::Unknown: break;
  }
  return Truth::Depends;
}

// "$_id", "$$ROOT._id" or "$$CURRENT._id": the row's identity in an
// expression.
bool is_id_reference(const Json& expr) {
  return expr.is_string() &&
         (expr == "$_id" || expr == "$$ROOT._id" || expr == "$$CURRENT._id");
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
    if (stack::exhausted()) return stack::exhausted_failure();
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

  // A scalar no identity equals: null or a blank text, or a placeholder
  // the host may fill with null.
  bool no_identity_for_some_fill(const Json& value) const {
    return names_no_identity(value) || is_placeholder(value);
  }

  // What "equal to `value`" comes to on `_id`, which is on every row and
  // never null or blank: none when the value is null or blank, else the
  // row decides.
  Outcomes id_equal(const Json& value) const {
    if (names_no_identity(value)) return Truth::Never;
    if (is_placeholder(value)) return Outcomes::of(Truth::Never, Truth::Depends);
    return Truth::Depends;
  }

  // What "among `list`" comes to: none for an empty list, and on `_id` none
  // for a list of values no identity equals.
  Outcomes among(bool is_id, const Json& list) const {
    if (list.empty()) return Truth::Never;
    if (!is_id ||
        !std::all_of(list.begin(), list.end(), [&](const Json& v) { return no_identity_for_some_fill(v); })) {
      return Truth::Depends;
    }
    if (std::all_of(list.begin(), list.end(), names_no_identity)) return Truth::Never;
    return Outcomes::of(Truth::Never, Truth::Depends);
  }

  // What a range on `_id` comes to (range_holds_on_a_whole_kind). A
  // placeholder may be filled with null, which every identity is above,
  // or with true, which every identity but true is below.
  Outcomes id_range(std::string_view op, const Json& bound) const {
    if (is_placeholder(bound)) return Outcomes::any();
    const bool upward = op == "$gt" || op == "$gte";
    if (range_holds_on_a_whole_kind(bound, upward, op == "$gte" || op == "$lte")) return Truth::Always;
    if (range_holds_on_no_identity(bound, upward)) return Truth::Never;
    return Truth::Depends;
  }

  // What a pattern comes to on `_id`: every text, so every row of text
  // identities, for a pattern that matches every text; none for one that
  // matches blank texts only. A placeholder pattern may be filled with ""
  // or "^$"; options that are a placeholder may be any letters, of which
  // "m" and "x" change the reading.
  Outcomes id_pattern(const Json& pattern, const Json* options) const {
    if (is_placeholder(pattern)) return Outcomes::any();
    if (!pattern.is_string()) return Truth::Depends;
    const std::string& text = pattern.get_ref<const std::string&>();
    if (options == nullptr || options->is_null()) return pattern_on_id(text, "");
    if (options->is_string() && !is_placeholder(*options)) {
      return pattern_on_id(text, options->get_ref<const std::string&>());
    }
    if (!is_placeholder(*options)) return Truth::Depends;
    Outcomes out = pattern_on_id(text, "");
    for (std::string_view letters : {"m", "x", "mx"}) out = out.with(pattern_on_id(text, letters));
    return out;
  }

  // What the operators of one field's condition come to. "_id" is present
  // on every row and never null; any other field may be missing or null on
  // some row, so only an empty list decides it.
  Result<Outcomes> operators(bool is_id, const Json& ops, int depth) const {
    if (depth > kMaxTruthDepth) return too_deep();
    if (stack::exhausted()) return stack::exhausted_failure();
    if (!is_operator_object(ops)) return is_id ? id_equal(ops) : Outcomes(Truth::Depends);
    Outcomes out = Truth::Always;
    for (const auto& [op, argument] : ops.items()) {
      Outcomes part = Truth::Depends;
      if ((op == "$in" || op == "$nin") && argument.is_array()) {
        part = op == "$in" ? among(is_id, argument) : among(is_id, argument).negated();
      } else if (is_id && (op == "$eq" || op == "$ne")) {
        part = op == "$eq" ? id_equal(argument) : id_equal(argument).negated();
      } else if (is_id && is_range_operator(op)) {
        part = id_range(op, argument);
      } else if (is_id && op == "$regex") {
        part = id_pattern(argument, member(ops, "$options"));
      } else if (is_id && op == "$options" && member(ops, "$regex") != nullptr) {
        part = Truth::Always;  // read with its "$regex"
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
    if (stack::exhausted()) return stack::exhausted_failure();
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
    if (stack::exhausted()) return stack::exhausted_failure();
    if (expr.is_string()) {
      const auto& text = expr.get_ref<const std::string&>();
      // The row, or its identity: true on every row of text identities.
      if (is_whole_row(expr) || is_id_reference(expr)) return Outcomes(Truth::Always);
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
    if (auto t = id_comparison(op, operand, depth); !t || t.value()) {
      if (!t) return std::move(t).failure();
      return *t.value();
    }
    bool placeholder = false;
    auto reads = reads_row(expr, depth + 1, placeholder);
    if (!reads) return std::move(reads).failure();
    if (*reads) return Outcomes(Truth::Depends);
    return evaluated(expr, placeholder);
  }

  // A comparison of the row's `_id` with a value that reads nothing of the
  // row ({"$ne": ["$_id", null]}, {"$gt": ["{{root.ref}}", "$_id"]}), or a
  // "$regexMatch" of it: what the same operator on `_id` in a condition
  // comes to. A value that holds a placeholder may come to any scalar; one
  // the local evaluator cannot evaluate is left to the row. Nothing for
  // other expressions.
  Result<std::optional<Outcomes>> id_comparison(const std::string& op, const Json& operand, int depth) const {
    const std::optional<Outcomes> kLeftToTheRow;
    if (op == "$regexMatch") {
      const Json* input = member(operand, "input");
      const Json* regex = member(operand, "regex");
      if (input == nullptr || regex == nullptr || !is_id_reference(*input)) return kLeftToTheRow;
      return std::optional<Outcomes>(id_pattern(*regex, member(operand, "options")));
    }
    static constexpr std::string_view kComparisons[] = {"$eq", "$ne", "$cmp", "$gt", "$gte", "$lt", "$lte"};
    if (std::find(std::begin(kComparisons), std::end(kComparisons), op) == std::end(kComparisons) ||
        !operand.is_array() || operand.size() != 2 || is_id_reference(operand[0]) == is_id_reference(operand[1])) {
      return kLeftToTheRow;
    }
    const bool id_first = is_id_reference(operand[0]);
    const Json& other = operand[id_first ? 1 : 0];
    const std::string_view relation = id_first ? std::string_view(op) : mirrored(op);
    bool placeholder = false;
    auto reads = reads_row(other, depth + 1, placeholder);
    if (!reads) return std::move(reads).failure();
    if (*reads) return kLeftToTheRow;
    if (placeholder && !other.is_string()) {
      // An expression around a placeholder may come to any scalar, as the
      // placeholder itself may ({"$toUpper": null} is "").
      return std::optional<Outcomes>(relation == "$eq"   ? Outcomes::of(Truth::Never, Truth::Depends)
                                     : relation == "$ne" || relation == "$cmp" ? Outcomes::of(Truth::Always, Truth::Depends)
                                                                               : Outcomes::any());
    }
    // The placeholder itself, or the value the expression comes to.
    const Json* value = &other;
    Json evaluated;
    if (!placeholder) {
      auto result = local::value::eval_expr(other, Json::object(), local::no_vars());
      if (!result) return kLeftToTheRow;
      evaluated = std::move(result).value();
      value = &evaluated;
    }
    if (relation == "$eq") return std::optional<Outcomes>(id_equal(*value));
    if (relation == "$ne" || relation == "$cmp") return std::optional<Outcomes>(id_equal(*value).negated());
    return std::optional<Outcomes>(id_range(relation, *value));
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
