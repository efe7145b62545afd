// Evaluation of aggregation expressions.
#include "local/value/expr.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "bson.hpp"
#include "local/depth.hpp"
#include "local/value/order.hpp"
#include "text.hpp"

namespace orvane::local::value {

namespace {

using OperatorFn = Result<Json> (*)(const Json& argument, const Json& doc, Scope& scope);

// Equality is the total order's equivalence, so values of different ranks are never equal: a
// number never equals a string.
bool equal(const Json& a, const Json& b) { return compare(a, b) == 0; }

// The argument of a list operator, or of a pair operator (`exact` = 2).
Result<const Json*> operand_array(const Json& argument, std::string_view key, std::size_t exact = 0) {
  // Any non-array argument is refused, even a single value. With exact left at 0, any length
  // passes, including an empty array.
  if (!argument.is_array()) return fail(fmt("{} 需要操作数数组", {key}));
  if (exact != 0 && argument.size() != exact) {
    return fail(fmt("{} 需要恰好两个操作数，收到 {}", {key, std::to_string(argument.size())}));
  }
  // The pointer aims into the caller's argument, so it lives only as long as that argument does.
  return &argument;
}

// $isArray and $size take one operand; written as a one-element array, the
// operand is that element, as the common documented form [<expr>] means.
const Json& single_operand(const Json& argument) {
  // Only a one-element array is unwrapped. {$size: [[1, 2]]} reads [1, 2] and gives 2, while
  // {$size: [1, 2]} evaluates the array literal itself and also gives 2.
  return argument.is_array() && argument.size() == 1 ? argument[0] : argument;
}

Result<Json> op_eq(const Json& argument, const Json& doc, Scope& scope) {
  auto args = operand_array(argument, "$eq", 2);
  if (!args) return std::move(args).failure();
  // Operands are evaluated left first, and the first failure is returned before the second operand
  // is read.
  auto a = eval_expr((**args)[0], doc, scope);
  if (!a) return a;
  auto b = eval_expr((**args)[1], doc, scope);
  if (!b) return b;
  return Json(equal(*a, *b));
}

// $and stops at the first false operand, $or at the first true one.
template <bool StopOn>
Result<Json> op_logical(const Json& argument, const Json& doc, Scope& scope) {
  auto args = operand_array(argument, StopOn ? "$or" : "$and");
  if (!args) return std::move(args).failure();
  for (const Json& item : **args) {
    auto v = eval_expr(item, doc, scope);
    if (!v) return v;
    if (truthy(*v) == StopOn) return Json(StopOn);
  }
  return Json(!StopOn);
}

Result<Json> op_if_null(const Json& argument, const Json& doc, Scope& scope) {
  auto args = operand_array(argument, "$ifNull", 2);
  if (!args) return std::move(args).failure();
  auto first = eval_expr((**args)[0], doc, scope);
  // A failure or any non-null first value is returned as it is. Only null falls through, and a
  // missing field reads as null through or_null, so it falls through too.
  if (!first || !first->is_null()) return first;
  return eval_expr((**args)[1], doc, scope);
}

// The argument as written: a text that begins with "$" is a value here, not
// a field path (row conditions compare such values).
Result<Json> op_literal(const Json& argument, const Json&, Scope&) { return argument; }

Result<Json> op_cond(const Json& argument, const Json& doc, Scope& scope) {
  // Both written forms are gathered into one if/then/else pointer triple, so the evaluation below
  // is shared.
  const Json* branch[3];
  if (argument.is_object()) {
    static constexpr std::string_view kKeys[] = {"if", "then", "else"};
    for (int i = 0; i < 3; ++i) {
      branch[i] = member(argument, kKeys[i]);
      // In the object form, keys other than these three are ignored, and a missing one is refused
      // by name.
      if (branch[i] == nullptr) return fail(fmt("$cond 对象形态缺少 \"{}\"", {kKeys[i]}));
    }
  } else if (argument.is_array()) {
    if (argument.size() != 3) return fail("$cond 数组形态需要 3 个操作数，收到 " + std::to_string(argument.size()));
    for (int i = 0; i < 3; ++i) branch[i] = &argument[static_cast<std::size_t>(i)];
  } else {
    return fail("$cond 需要数组 [if, then, else] 或对象 {if, then, else}");
  }
  auto test = eval_expr(*branch[0], doc, scope);
  if (!test) return test;
  // Only the chosen branch is evaluated, so an error in the other branch is never raised.
  return eval_expr(truthy(*test) ? *branch[1] : *branch[2], doc, scope);
}

Result<Json> op_is_array(const Json& argument, const Json& doc, Scope& scope) {
  // A missing field reads as null, so $isArray answers false there rather than failing.
  auto v = eval_expr(single_operand(argument), doc, scope);
  if (!v) return v;
  return Json(v->is_array());
}

Result<Json> op_in(const Json& argument, const Json& doc, Scope& scope) {
  auto args = operand_array(argument, "$in", 2);
  if (!args) return std::move(args).failure();
  auto needle = eval_expr((**args)[0], doc, scope);
  if (!needle) return needle;
  auto haystack = eval_expr((**args)[1], doc, scope);
  if (!haystack) return haystack;
  if (!haystack->is_array()) return fail("$in 的第二个操作数必须是数组");
  auto contains = [&](const Json& x) {
    return std::any_of(haystack->begin(), haystack->end(), [&](const Json& y) { return equal(x, y); });
  };
  // An array needle answers true when any of its elements is in the haystack: [2, 9] in [1, 2] is
  // true. An empty array needle gives false.
  if (needle->is_array()) return Json(std::any_of(needle->begin(), needle->end(), contains));
  return Json(contains(*needle));
}

Result<Json> op_array_elem_at(const Json& argument, const Json& doc, Scope& scope) {
  auto args = operand_array(argument, "$arrayElemAt", 2);
  if (!args) return std::move(args).failure();
  auto array = eval_expr((**args)[0], doc, scope);
  if (!array) return array;
  auto index = eval_expr((**args)[1], doc, scope);
  if (!index) return index;
  // The index is checked before the array, so a non-integer index is refused even when the first
  // operand is no array. read_int64 takes only integer JSON numbers, so 1.0 is refused.
  auto at = read_int64(*index);
  if (!at) return fail("$arrayElemAt 的下标必须是整数");
  if (!array->is_array()) return fail("$arrayElemAt 的第一个操作数必须是数组");
  const auto length = static_cast<std::int64_t>(array->size());
  // A negative index counts from the end. On [a, b, c], -1 becomes 2 and reads c, while -4 becomes
  // -1, is out of range, and gives null.
  std::int64_t i = *at < 0 ? *at + length : *at;
  if (i < 0 || i >= length) return Json(nullptr);
  // The evaluated array is a new value, so its element can be moved out.
  return std::move((*array)[static_cast<std::size_t>(i)]);
}

Result<Json> op_size(const Json& argument, const Json& doc, Scope& scope) {
  auto v = eval_expr(single_operand(argument), doc, scope);
  if (!v) return v;
  if (!v->is_array()) return fail(fmt("$size 的操作数必须是数组，收到 {}", {type_name(*v)}));
  return Json(static_cast<std::uint64_t>(v->size()));
}

// Name is a non-type template argument, so it must be a char array with linkage, not a string
// literal. That is why kSum to kMax are namespace constants.
template <const char* Name>
Result<Json> op_accumulate(const Json& argument, const Json& doc, Scope& scope) {
  auto v = eval_expr(argument, doc, scope);
  if (!v) return v;
  if (v->is_array()) {
    const auto& items = v->get_ref<const Json::array_t&>();
    // An array operand accumulates its elements, and any other value counts as a one-element list,
    // so {$max: 5} is 5.
    return accumulate_expr(Name, items);
  }
  return accumulate_expr(Name, std::span<const Json>(&*v, 1));
}

constexpr char kSum[] = "sum";
constexpr char kAvg[] = "avg";
constexpr char kMin[] = "min";
constexpr char kMax[] = "max";

// The table is searched linearly by eval_operator, with names written without their "$".
struct OperatorEntry {
  std::string_view name;
  OperatorFn fn;
};
// The only operators of the local evaluator; anything else is refused.
constexpr OperatorEntry kOperators[] = {
    {"eq", op_eq},
    {"and", op_logical<false>},
    {"or", op_logical<true>},
    {"ifNull", op_if_null},
    {"literal", op_literal},
    {"cond", op_cond},
    {"isArray", op_is_array},
    {"in", op_in},
    {"arrayElemAt", op_array_elem_at},
    {"size", op_size},
    {"sum", op_accumulate<kSum>},
    {"avg", op_accumulate<kAvg>},
    {"min", op_accumulate<kMin>},
    {"max", op_accumulate<kMax>},
};

constexpr std::string_view kUnboundVariable =
    "不支持的聚合表达式变量: $${}（本地求值器仅绑定 $$ROOT、$$CURRENT 与 $lookup 的 let 变量，拒绝静默）";

// The nullopt of a path that reads nothing collapses into null, so a missing field and an explicit
// null evaluate alike.
Result<Json> or_null(Result<std::optional<Json>> read) {
  if (!read) return std::move(read).failure();
  return *read ? std::move(**read) : Json(nullptr);
}

Result<Json> reference(std::string_view text, const Json& doc, Scope& scope) {
  // '$$name.rest' reads rest inside the bound value: '$$ROOT.a.b' reads a.b of the document, and
  // '$$v' without a dot gives the whole bound value.
  if (text.starts_with("$$")) {
    std::string_view rest = text.substr(2);
    const std::size_t dot = rest.find('.');
    const std::string_view name = rest.substr(0, dot);
    const Json* bound = bound_variable(name, doc, scope);
    // Read as missing, a variable nothing binds would let a filter match
    // nothing, or everything under a negation, without a word.
    if (bound == nullptr) return fail(fmt(kUnboundVariable, {name}));
    if (dot == std::string_view::npos) return *bound;
    return or_null(read_field_path(*bound, rest.substr(dot + 1), scope));
  }
  if (text.size() == 1) return doc;  // "$": the whole document
  // '$a.b' drops the single '$' and walks a.b from the document.
  return or_null(read_field_path(doc, text.substr(1), scope));
}

// Sum of the numeric readings; values without one are skipped.
std::pair<number::Total, std::size_t> numeric_total(std::span<const Json> values) {
  // as_number reads plain numbers and $numberLong/$numberDecimal members. Strings, null and
  // booleans add to neither total nor count, so $avg of [2, "x", 4] averages over two values.
  number::Total total;
  std::size_t count = 0;
  for (const Json& v : values) {
    if (auto n = as_number(v)) {
      total.add(*n);
      ++count;
    }
  }
  return {total, count};
}

}  // namespace

Result<Json> eval_expr(const Json& expression, const Json& doc, const Json& variables) {
  // The variables object is wrapped in a scope that serves this one call.
  return in_fresh_scope(variables, [&](Scope& scope) { return eval_expr(expression, doc, scope); });
}

Result<Json> eval_expr(const Json& expression, const Json& doc, Scope& scope) {
  // Every nested expression passes through here, so the depth counter in env bounds recursion
  // through arrays, objects and operator arguments. Past the limit, the guard's failure is
  // returned.
  DepthGuard guard(scope.env.depth);
  if (guard.exceeded()) return guard.failure();
  switch (expression.type()) {
    case Json::value_t::string: {
      const auto& text = expression.get_ref<const std::string&>();
      // Only a leading '$' makes a reference. Other strings, and scalars through the default case,
      // are returned unchanged.
      if (text.starts_with('$')) return reference(text, doc, scope);
      return expression;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(expression.size());
      for (const Json& item : expression) {
        auto v = eval_expr(item, doc, scope);
        if (!v) return v;
        out.push_back(std::move(v).value());
      }
      return out;
    }
    case Json::value_t::object: {
      // An Extended JSON wrapper is tested before the operator check, because its single key also
      // begins with '$'. Without this, {$date: ...} would be refused as an unknown operator.
      if (bson::is_extended(expression)) return expression;
      // Only a one-key object whose key starts with '$' is an operator call. An object with more
      // keys is built member by member, each member evaluated.
      if (expression.size() == 1 && expression.begin().key().starts_with('$')) {
        const std::string& key = expression.begin().key();
        return eval_operator(std::string_view(key).substr(1), expression.begin().value(), doc, scope);
      }
      Json out = Json::object();
      for (auto it = expression.begin(); it != expression.end(); ++it) {
        auto v = eval_expr(*it, doc, scope);
        if (!v) return v;
        out[it.key()] = std::move(v).value();
      }
      return out;
    }
    default: return expression;
  }
}

bool is_document_variable(std::string_view name) { return name == "ROOT" || name == "CURRENT"; }

// scope.vars is searched by member, so a name absent from it gives nullptr, and reference refuses
// that name.
const Json* bound_variable(std::string_view name, const Json& doc, const Scope& scope) {
  // No stage here rebinds CURRENT, so it stays the document as ROOT is.
  if (is_document_variable(name)) return &doc;
  return member(scope.vars, name);
}

// start marks the unread rest of the path. When the current value is an array, the rest is read in
// every object element and collected: 'l.x' over {l: [{x: 1}, {x: [2]}]} reads [1, [2]]. A path
// ending exactly at an array returns that array whole.
Result<std::optional<Json>> read_field_path(const Json& from, std::string_view path, Scope& scope) {
  const Json* current = &from;
  std::size_t start = 0;
  for (;;) {
    if (current->is_array()) {
      // Each array crossed nests one more walk over the rest of the path.
      DepthGuard guard(scope.env.depth);
      if (guard.exceeded()) return guard.failure();
      const std::string_view rest = path.substr(start);
      Json found = Json::array();
      for (const Json& element : *current) {
        if (!element.is_object()) continue;
        auto read = read_field_path(element, rest, scope);
        if (!read) return read;
        if (*read) found.push_back(std::move(**read));
      }
      return std::optional<Json>(std::move(found));
    }
    const std::size_t dot = path.find('.', start);
    // For the last segment dot is npos, and substr with an npos length takes the rest.
    current = member(*current, path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (current == nullptr) return std::optional<Json>();
    if (dot == std::string_view::npos) return std::optional<Json>(*current);
    start = dot + 1;
  }
}

Result<Json> eval_operator(std::string_view name, const Json& argument, const Json& doc, const Json& variables) {
  return in_fresh_scope(variables, [&](Scope& scope) { return eval_operator(name, argument, doc, scope); });
}

// An unknown name fails with the supported list rather than evaluating to null.
Result<Json> eval_operator(std::string_view name, const Json& argument, const Json& doc, Scope& scope) {
  for (const auto& op : kOperators) {
    if (op.name == name) return op.fn(argument, doc, scope);
  }
  return fail(fmt(
      "不支持的聚合表达式算子: ${}（本地求值器仅支持 "
      "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）",
      {name}));
}

Result<Json> accumulate_expr(std::string_view name, std::span<const Json> values) {
  if (name == "sum") return sum_result(numeric_total(values).first);
  if (name == "avg") {
    auto [total, count] = numeric_total(values);
    return mean_result(total, count);
  }
  // Nulls are skipped, and the first of equal values is kept because only a strict compare
  // replaces best. Mixed types compete by rank: min of [null, "a", 3] is 3, since numbers rank
  // below strings.
  if (name == "min" || name == "max") {
    const bool want_less = name == "min";
    const Json* best = nullptr;
    for (const Json& v : values) {
      if (v.is_null()) continue;
      if (best == nullptr || (want_less ? compare(v, *best) < 0 : compare(v, *best) > 0)) best = &v;
    }
    return best == nullptr ? Json(nullptr) : *best;
  }
  // An unknown name gives null here instead of failing.
  return Json(nullptr);
}

Result<Json> sum_result(const number::Total& total) {
  // Without a double term, the total is returned as an exact integer when it fits a signed 64-bit
  // value.
  if (!total.has_double()) {
    if (auto exact = total.integer()) return Json(*exact);
    return fail(
        "$sum 的整数结果超出 64 位有符号整数范围（-9223372036854775808 到 9223372036854775807），"
        "存储同样无法保存，拒绝返回近似值");
  }
  // A sum with a double among its terms is a double, whole or not, as the
  // document stores and the engines' double columns give it.
  const double sum = total.to_double();
  if (!std::isfinite(sum)) return fail("$sum 的结果超出双精度浮点数范围（或含 NaN），拒绝以 null 代替");
  return Json(sum);
}

Result<Json> mean_result(const number::Total& total, std::size_t count) {
  // When nothing numeric was read, the result is null, so $avg over [] or ["x"] is null.
  if (count == 0) return Json(nullptr);
  const double mean = total.mean(count);
  if (!std::isfinite(mean)) return fail("$avg 的合计超出双精度浮点数范围（或含 NaN），拒绝以 null 代替");
  return Json(mean);
}

}  // namespace orvane::local::value
