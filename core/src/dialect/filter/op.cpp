// Conditions on one scalar field: equality, null tests that tell a stored
// null from a missing field, comparisons, lists, negation, existence and
// regular expressions; on a JSON path each operand is compared with the
// values of its own JSON type only.
#include "dialect/filter/op.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "bson.hpp"
#include "dialect/identity.hpp"
#include "dialect/regex.hpp"
#include "dialect/traits.hpp"
#include "number.hpp"
#include "refusal.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::filter::op {

namespace {

std::string negated(std::string_view sql) { return "(" + std::string(sql) + ") IS NOT TRUE"; }

// How a value compares inside a JSON column; -1 for arrays and objects,
// which have no scalar reading.
int kind_of(const Json& v) {
  if (v.is_number()) return kJsonNumber;
  if (v.is_string()) return kJsonString;
  if (v.is_boolean()) return kJsonBool;
  if (v.is_null()) return kJsonNull;
  return -1;
}

bool has_operator_key(const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().starts_with('$')) return true;
  }
  return false;
}

Fail object_on_path(const Target& t) {
  return fail(fmt("JSON 路径 \"{}\" 的条件取值不能是数组或对象（只比较同类型的标量）；拒绝静默丢弃", {t.key}));
}

// An operand of another JSON type than a typed column holds: no stored
// value equals or orders against it. The engines would convert one side
// instead ("30" = 30 on every engine, 1 = true on SQLite and MariaDB). An
// array or object is of another type than any scalar column holds, declared
// or not: bound as its JSON text it would equal a stored text "{}".
bool other_kind(const Target& t, const Json& operand) {
  if (t.path != nullptr || operand.is_null()) return false;
  const int kind = kind_of(operand);
  return kind < 0 || (t.kind >= 0 && kind != t.kind);
}

// A number written as {"$numberLong": "1"} or {"$numberDecimal": "1.5"}: the
// local evaluator (and a store whose host decodes Extended JSON) compares
// the number it stands for, where a column would take it for an object and
// match nothing (or, negated, everything). Refused, as is the wrapper alone.
// So is an identity that a text `_id` column spells otherwise on each
// engine (check_text_identity): it would meet another row's `_id` there.
Status no_number_wrapper(const Ctx& ctx, const Target& t, const Json& operand) {
  if (t.key == "_id" && t.path == nullptr && !ctx.group_values && t.kind != kJsonNumber) {
    if (auto st = check_text_identity(operand); !st) return st;
  }
  if (!operand.is_object() || !number::read(operand)) return ok_status();
  return fail(fmt("字段 \"{}\" 的条件取值 {} 是数值包装：本地求值器按它代表的数比较，SQL 列只比较同类型的值，结果会不同，拒绝翻译（请直接写数字）",
                  {t.key, compact(operand)}));
}

// A comparison of the values a JSON path reaches, within the operand's kind.
Result<WhereClause> path_compare(Ctx& ctx, const Target& t, std::string_view op, const Json& value) {
  const int kind = kind_of(value);
  if (kind < 0) return object_on_path(t);
  if (auto st = check_json_text(ctx, t, value); !st) return std::move(st).failure();
  if (auto st = check_json_number(ctx, t.key, value, op); !st) return std::move(st).failure();
  if (kind == kJsonNull) {
    // A null is only itself: it equals null and orders no other value.
    if (op == "=" || op == "<=" || op == ">=") return path_any(ctx, t, LeafTest::null());
    return WhereClause{std::string(ctx.backend.traits().always_false), {}};
  }
  return path_any(ctx, t, LeafTest::compare(kind, op, value));
}

Result<WhereClause> binop(Ctx& ctx, const Target& t, std::string_view op, const Json& value) {
  if (auto st = no_number_wrapper(ctx, t, value); !st) return std::move(st).failure();
  if (t.path != nullptr) return path_compare(ctx, t, op, value);
  if (other_kind(t, value)) {
    if (ctx.group_values && op != "=") {
      return fail(fmt("SQL 后端不翻译分组值 \"{}\" 与 {} 类型操作数的大小比较（本地求值器按类型排序，列只比较同类型的值），拒绝翻译",
                      {t.key, types::json_type_name(value)}));
    }
    return WhereClause{std::string(ctx.backend.traits().always_false), {}};
  }
  if (value.is_number()) {
    if (auto st = check_compared_number(ctx, t, value); !st) return std::move(st).failure();
    if (auto beyond = beyond_whole_column(ctx, t, op, value)) return std::move(*beyond);
  }
  // A text equality compares the bytes beside the "=" already.
  const std::string_view text_equals = ctx.backend.traits().text_equals;
  const bool bytes_beside = op == "=" && value.is_string() && !text_equals.empty();
  WhereClause out;
  Json held;
  std::string ph = param_expr(ctx, out, exact_operand(t, value, held));
  if (bytes_beside) {
    // One bound value where the placeholder can name it again: a statement
    // of many text equalities then stays within PostgreSQL's 65,535
    // parameters.
    std::string again;
    if (const auto named = ctx.backend.traits().placeholder_again) {
      named(again, ctx.counter);
    } else {
      again = param_expr(ctx, out, value);
    }
    out.sql = fmt(text_equals, {t.column, ph, t.column, again});
    return out;
  }
  out.sql = t.column + " " + std::string(op) + " " + ph;
  return out;
}

// Equality with null matches a stored null, not a missing field.
Result<WhereClause> null_eq(Ctx& ctx, const Target& t) {
  if (t.path != nullptr) return path_any(ctx, t, LeafTest::null());
  WhereClause out;
  std::string present = ctx.alias.empty() ? std::string("TRUE") : presence_test(ctx, out, t.key);
  out.sql = "(" + t.column + " IS NULL AND " + present + ")";
  return out;
}

// Neither stored null nor missing: on a JSON path, some value is reached
// and none of them (nor an element of an array reached) is null.
Result<WhereClause> not_null(Ctx& ctx, const Target& t) {
  if (t.path == nullptr) return WhereClause{t.column + " IS NOT NULL", {}};
  auto reached = path_reaches(ctx, t);
  if (!reached) return reached;
  auto null = path_any(ctx, t, LeafTest::null());
  if (!null) return null;
  null->sql = negated(null->sql);
  std::vector<WhereClause> both;
  both.push_back(std::move(reached.value()));
  both.push_back(std::move(null.value()));
  return and_group(std::move(both), "AND");
}

Result<WhereClause> null_eq_ne(Ctx& ctx, const Target& t, const Json& value) {
  if (value.is_null()) return null_eq(ctx, t);
  return binop(ctx, t, "=", value);
}

Result<WhereClause> ne(Ctx& ctx, const Target& t, const Json& value) {
  if (value.is_null()) return not_null(ctx, t);
  if (auto st = no_number_wrapper(ctx, t, value); !st) return std::move(st).failure();
  if (t.path != nullptr) {
    // No value reached (nor element) equals it, a missing path included.
    auto equal = path_compare(ctx, t, "=", value);
    if (equal) equal->sql = negated(equal->sql);
    return equal;
  }
  if (other_kind(t, value)) return WhereClause{std::string(ctx.backend.traits().always_true), {}};
  if (value.is_number()) {
    if (auto st = check_compared_number(ctx, t, value); !st) return std::move(st).failure();
    if (auto beyond = beyond_whole_column(ctx, t, "<>", value)) return std::move(*beyond);
  }
  WhereClause out;
  Json held;
  std::string ph = param_expr(ctx, out, exact_operand(t, value, held));
  out.sql = fmt(ctx.backend.traits().null_safe_ne, {t.column, ph});
  return out;
}

// "$in" on a column without its null element: one IN list of the elements
// of the column's kind.
Result<WhereClause> in_values(Ctx& ctx, const Target& t, const Json& list) {
  // Elements compared one by one after their list (compared_apart), each
  // bound after the list's own: placeholders are numbered in text order.
  std::vector<const Json*> apart;
  Json held;
  WhereClause out;
  out.params.reserve(list.size());
  std::string marks;
  marks.reserve(list.size() * 6);
  for (const Json& e : list) {
    if (auto st = no_number_wrapper(ctx, t, e); !st) return std::move(st).failure();
    if (e.is_null() || other_kind(t, e)) continue;
    if (e.is_number()) {
      if (auto st = check_compared_number(ctx, t, e); !st) return std::move(st).failure();
      if (compared_apart(t, e)) {
        apart.push_back(&e);
        continue;
      }
    }
    if (!marks.empty()) marks += ", ";
    marks += param_expr(ctx, out, exact_operand(t, e, held));
  }
  if (!marks.empty()) {
    out.sql.reserve(t.column.size() + marks.size() + 6);
    out.sql += t.column;
    out.sql += " IN (";
    out.sql += marks;
    out.sql += ')';
  }
  if (apart.empty()) return out;
  std::vector<WhereClause> parts;
  parts.push_back(std::move(out));
  for (const Json* e : apart) {
    auto own = binop(ctx, t, "=", *e);
    if (!own) return own;
    parts.push_back(std::move(own.value()));
  }
  return and_group(std::move(parts), "OR");
}

// "$in" or "$nin" on a JSON path: one test of the values reached, each
// element compared with the values of its own JSON type.
// The tests of "$in" on a JSON path, their lists of each kind kept in
// `held`; `has_null` says whether the list holds null.
Result<std::vector<LeafTest>> path_in_tests(Ctx& ctx, const Target& t, const Json& list, std::deque<Json>& held,
                                            bool& has_null) {
  std::vector<Json> of_kind(3, Json::array());
  std::vector<const Json*> apart;  // compared on their own (compared_apart)
  has_null = false;
  for (const Json& e : list) {
    if (auto st = no_number_wrapper(ctx, t, e); !st) return std::move(st).failure();
    const int kind = kind_of(e);
    if (kind < 0) return object_on_path(t);
    if (auto st = check_json_text(ctx, t, e); !st) return std::move(st).failure();
    if (auto st = check_json_number(ctx, t.key, e); !st) return std::move(st).failure();
    if (kind == kJsonNull) {
      has_null = true;
    } else if (compared_apart(t, e)) {
      apart.push_back(&e);
    } else {
      of_kind[static_cast<std::size_t>(kind)].push_back(e);
    }
  }
  std::vector<LeafTest> tests;
  for (int kind : {kJsonNumber, kJsonString, kJsonBool}) {
    Json& values = of_kind[static_cast<std::size_t>(kind)];
    if (!values.empty()) tests.push_back(LeafTest::in(kind, held.emplace_back(std::move(values))));
  }
  for (const Json* e : apart) tests.push_back(LeafTest::compare(kJsonNumber, "=", *e));
  if (has_null) tests.push_back(LeafTest::null());
  return tests;
}

Result<WhereClause> path_in_list(Ctx& ctx, const Target& t, const Json& list, bool negate) {
  std::deque<Json> held;
  bool has_null = false;
  auto tests = path_in_tests(ctx, t, list, held, has_null);
  if (!tests) return std::move(tests).failure();
  auto any = path_any(ctx, t, *tests);
  if (!any || !negate) return any;
  any->sql = negated(any->sql);
  if (!has_null) return any;
  // A missing path is not "not null": listing null keeps only paths that
  // reach something.
  auto reached = path_reaches(ctx, t);
  if (!reached) return reached;
  std::vector<WhereClause> both;
  both.push_back(std::move(reached.value()));
  both.push_back(std::move(any.value()));
  return and_group(std::move(both), "AND");
}

Result<WhereClause> in_list(Ctx& ctx, const Target& t, const Json& value, bool negate) {
  if (!value.is_array()) return fail(fmt("$in/$nin 需要数组（字段 \"{}\"），拒绝静默丢弃该条件", {t.key}));
  const BackendTraits& traits = ctx.backend.traits();
  if (value.empty()) return WhereClause{std::string(negate ? traits.always_true : traits.always_false), {}};
  if (t.path != nullptr) return path_in_list(ctx, t, value, negate);
  bool has_null = false;
  for (const Json& e : value) has_null = has_null || e.is_null();
  auto listed = in_values(ctx, t, value);
  if (!listed) return std::move(listed).failure();
  if (!negate) {
    // Every element of another kind than the column's: nothing matches.
    if (listed->sql.empty() && !has_null) return WhereClause{std::string(traits.always_false), {}};
    std::vector<WhereClause> parts;
    parts.push_back(std::move(listed.value()));
    if (has_null) {
      auto null = null_eq(ctx, t);
      if (!null) return null;
      parts.push_back(std::move(null.value()));
    }
    return and_group(std::move(parts), "OR");
  }
  // "$nin" keeps rows whose field is null or missing, unless it lists null:
  // then it keeps neither.
  std::vector<WhereClause> parts;
  if (has_null) {
    auto present = not_null(ctx, t);
    if (!present) return present;
    parts.push_back(std::move(present.value()));
  }
  if (!listed->sql.empty()) {
    listed->sql = negated(listed->sql);
    parts.push_back(std::move(listed.value()));
  }
  // Every element of another kind than the column's: every row is kept, in
  // text that a surrounding $not can negate.
  if (parts.empty()) return WhereClause{std::string(traits.always_true), {}};
  return and_group(std::move(parts), "AND");
}

Result<WhereClause> exists(Ctx& ctx, const Target& t, const Json& operand) {
  const bool want = !(operand.is_boolean() && !operand.get<bool>());
  const BackendTraits& traits = ctx.backend.traits();
  if (ctx.group_values) return WhereClause{std::string(want ? traits.always_true : traits.always_false), {}};
  if (t.path != nullptr) {
    // The presence list names top-level fields only; below them the JSON
    // value itself says whether the path reaches anything.
    auto reached = path_reaches(ctx, t);
    if (reached && !want) reached->sql = negated(reached->sql);
    return reached;
  }
  WhereClause out;
  if (ctx.alias.empty()) {
    out.sql = t.column + (want ? " IS NOT NULL" : " IS NULL");
    return out;
  }
  std::string test = presence_test(ctx, out, t.key);
  out.sql = want ? test : "NOT (" + test + ")";
  return out;
}

}  // namespace

std::string regex_sql(Ctx& ctx, WhereClause& out, const std::string& text, const Json& pattern) {
  const BackendTraits& traits = ctx.backend.traits();
  const std::string matches = fmt(traits.regex_match, {text, param_expr(ctx, out, pattern)});
  if (traits.regex_nowhere.empty()) return matches;
  const std::string nowhere =
      fmt(traits.regex_match, {text, param_expr(ctx, out, Json(fmt(traits.regex_nowhere, {pattern.get<std::string>()})))});
  const std::string message = "'$regex 的匹配超出 " + std::string(traits.name) +
                              " 正则引擎的匹配上限（引擎只给出警告并当作不匹配），拒绝给出结果：'";
  return "CASE WHEN " + matches + " THEN 1 WHEN " + nowhere + " THEN 0 WHEN " + text + " IS NULL THEN NULL ELSE " +
         fmt(traits.refuse_row, {message, text}) + " END";
}

namespace {

Result<WhereClause> regex(Ctx& ctx, const Target& t, const Json& operand, const Json* options) {
  if (!operand.is_string()) return fail(fmt("$regex 需要字符串模式（字段 \"{}\"），拒绝静默丢弃该条件", {t.key}));
  const BackendTraits& traits = ctx.backend.traits();
  // The options the local evaluator takes (i, m and s), in the order given;
  // it refuses any other letter and an $options that is no text.
  std::string flags;
  if (options != nullptr && !options->is_null()) {
    if (!options->is_string()) {
      return fail(fmt("$options 需要字符串，收到 {}（字段 {}）", {types::json_type_name(*options), t.key}));
    }
    const std::string& letters = options->get_ref<const std::string&>();
    for (std::size_t i = 0; i < letters.size(); ++i) {
      if (letters[i] != 'i' && letters[i] != 'm' && letters[i] != 's') {
        // Name the whole character, not one byte of it.
        const std::size_t length = decode_utf8(letters, i).length;
        return fail(fmt("不支持的 $regex 修饰符: '{}'（字段 {}；本地求值器仅支持 i/m/s，拒绝翻译）",
                        {std::string_view(letters).substr(i, length), t.key}));
      }
      flags.push_back(letters[i]);
    }
  }
  const std::string& written = operand.get_ref<const std::string&>();
  std::string pattern;
  if (traits.regex_syntax == nullptr) {
    // The host's function reads the pattern; the options go in front,
    // where Python's re takes global flags too.
    if (flags.find('i') != std::string::npos) pattern = "(?i)";
    if (flags.find_first_of("ms") != std::string::npos) {
      pattern += "(?";
      if (flags.find('m') != std::string::npos) pattern.push_back('m');
      if (flags.find('s') != std::string::npos) pattern.push_back('s');
      pattern.push_back(')');
    }
    pattern += written;
  } else {
    auto rewritten = regex::rewrite(written, flags, *traits.regex_syntax, traits.name, t.key);
    if (!rewritten) return std::move(rewritten).failure();
    pattern = std::move(rewritten.value());
  }
  // A number or a boolean is no text, which no pattern matches; MariaDB
  // would match the number's digits.
  if (t.path == nullptr && (t.kind == kJsonNumber || t.kind == kJsonBool)) {
    return WhereClause{std::string(traits.always_false), {}};
  }
  if (t.path != nullptr) {
    return path_any(ctx, t, LeafTest::regex(Json(std::move(pattern))));
  }
  WhereClause out;
  out.sql = regex_sql(ctx, out, t.column, Json(std::move(pattern)));
  return out;
}

// The operators of one condition on a JSON path as tests of one walk of
// the path (path_all), each holding for values of its own, as on every
// other executor: {"$gt": 1, "$lt": 5} keeps [0, 9]. Whether the path
// reaches anything at all is tested apart, where no test that must pass
// says so already.
class SharedWalk {
 public:
  SharedWalk(Ctx& ctx, const Target& t) : ctx_(ctx), t_(t) {}

  // The condition, or nullopt where an operator is none of these tests
  // (it is then translated operator by operator, as is a single test).
  Result<std::optional<WhereClause>> clause(const Json& object) {
    if (ctx_.group_values) return std::optional<WhereClause>();
    for (const auto& [op, operand] : object.items()) {
      auto taken = take(op, operand, atoms_, reach_);
      if (!taken) return std::move(taken).failure();
      if (!*taken) return std::optional<WhereClause>();
    }
    const bool passing = std::any_of(atoms_.begin(), atoms_.end(), [](const PathAtom& a) { return !a.negated; });
    if (atoms_.size() < 2 || atoms_.size() > kMaxPathAtoms || (reach_ == Reach::None && passing)) {
      return std::optional<WhereClause>();
    }
    std::vector<WhereClause> parts;
    if (reach_ != Reach::Unsaid && !passing) {
      auto reached = path_reaches(ctx_, t_);
      if (!reached) return std::move(reached).failure();
      if (reach_ == Reach::None) reached->sql = negated(reached->sql);
      parts.push_back(std::move(reached.value()));
    }
    auto all = path_all(ctx_, t_, atoms_);
    if (!all) return std::move(all).failure();
    parts.push_back(std::move(all.value()));
    return std::optional<WhereClause>(and_group(std::move(parts), "AND"));
  }

 private:
  // What the operators say of the path reaching a value.
  enum class Reach : unsigned char { Unsaid, Some, None };

  // Adds the tests `op` makes to `atoms` and `reach`; false where it makes
  // none of them. The checks are those the operator's own translation makes.
  Result<bool> take(std::string_view op, const Json& operand, std::vector<PathAtom>& atoms, Reach& reach) {
    auto add = [&](std::vector<LeafTest> tests, bool negate) {
      atoms.push_back(PathAtom{std::move(tests), negate});
      return true;
    };
    auto say = [&](Reach r) {
      if (reach != Reach::Unsaid && reach != r) return false;
      reach = r;
      return true;
    };
    if (op == "$exists") return say(operand.is_boolean() && !operand.get<bool>() ? Reach::None : Reach::Some);
    if (op == "$in" || op == "$nin") {
      if (!operand.is_array() || operand.empty()) return false;
      for (const Json& e : operand) {
        if (e.is_structured()) return false;
      }
      bool has_null = false;
      auto tests = path_in_tests(ctx_, t_, operand, held_, has_null);
      if (!tests) return std::move(tests).failure();
      if (op == "$nin" && has_null && !say(Reach::Some)) return false;
      return add(std::move(tests.value()), op == "$nin");
    }
    if (op == "$not") {
      if (!operand.is_object() || operand.size() != 1 || !has_operator_key(operand) || bson::is_extended(operand)) {
        return false;
      }
      // One test negated, nested no further.
      // Read through an iterator that outlives the statement: the proxy
      // items() hands out would leave the key dangling.
      const auto first = operand.begin();
      const std::string& inner_op = first.key();
      const Json& inner = first.value();
      if (inner_op == "$not") return false;
      std::vector<PathAtom> one;
      Reach inner_reach = Reach::Unsaid;
      auto taken = take(inner_op, inner, one, inner_reach);
      if (!taken || !*taken) return taken;
      if (one.size() == 1 && inner_reach == Reach::Unsaid) {
        one.front().negated = !one.front().negated;
        atoms.push_back(std::move(one.front()));
        return true;
      }
      if (one.empty() && inner_reach != Reach::Unsaid) return say(inner_reach == Reach::Some ? Reach::None : Reach::Some);
      return false;
    }
    const bool ne = op == "$ne";
    std::string_view compared;
    if (op == "$eq" || ne) compared = "=";
    else if (op == "$gt") compared = ">";
    else if (op == "$gte") compared = ">=";
    else if (op == "$lt") compared = "<";
    else if (op == "$lte") compared = "<=";
    else return false;
    if (operand.is_structured()) return false;
    if (operand.is_null()) {
      // A null is only itself: it equals null and orders no other value.
      if (compared == "<" || compared == ">") return false;
      if (ne && !say(Reach::Some)) return false;
      return add({LeafTest::null()}, ne);
    }
    if (auto st = check_json_text(ctx_, t_, operand); !st) return std::move(st).failure();
    if (auto st = check_json_number(ctx_, t_.key, operand, compared); !st) return std::move(st).failure();
    return add({LeafTest::compare(kind_of(operand), compared, operand)}, ne);
  }

  Ctx& ctx_;
  const Target& t_;
  std::vector<PathAtom> atoms_;
  Reach reach_ = Reach::Unsaid;
  std::deque<Json> held_;
};

Result<WhereClause> operator_clause(Ctx& ctx, const Target& t, std::string_view op, const Json& operand,
                                    const Json& object) {
  if (op == "$eq") return null_eq_ne(ctx, t, operand);
  if (op == "$ne") return ne(ctx, t, operand);
  if (op == "$gt") return binop(ctx, t, ">", operand);
  if (op == "$gte") return binop(ctx, t, ">=", operand);
  if (op == "$lt") return binop(ctx, t, "<", operand);
  if (op == "$lte") return binop(ctx, t, "<=", operand);
  if (op == "$in") return in_list(ctx, t, operand, false);
  if (op == "$nin") return in_list(ctx, t, operand, true);
  if (op == "$not") {
    // Operators only, as on every other executor: a value is refused, not
    // read as "not equal" ({} stays the negation of {f: {}}).
    if (!operand.is_object() ||
        (!operand.empty() && (!has_operator_key(operand) || bson::is_extended(operand)))) {
      return fail(fmt("$not 需要操作符对象（如 {\"$gt\": 1}、{\"$regex\": …}），收到 {}（字段 \"{}\"），拒绝当作取值比较",
                      {types::json_type_name(operand), t.key}));
    }
    auto inner = cond_clause(ctx, operand, t);
    if (!inner) return inner;
    if (!inner->sql.empty()) inner->sql = negated(inner->sql);
    return inner;
  }
  if (op == "$exists") return exists(ctx, t, operand);
  if (op == "$regex") return regex(ctx, t, operand, member(object, "$options"));
  if (op == "$options") {
    // Read with its "$regex"; alone it would leave the field without a
    // condition, which the other executors refuse.
    if (member(object, "$regex") != nullptr) return WhereClause{};
    return fail(fmt("$options 出现在没有 $regex 的条件中（字段 \"{}\"），该修饰符无法生效，拒绝翻译", {t.key}));
  }
  return fail(refusal::filter_operator(op, t.key));
}

}  // namespace

std::string param_expr(Ctx& ctx, WhereClause& into, Json value) {
  const BackendTraits& traits = ctx.backend.traits();
  std::string ph;
  traits.placeholder(ph, ++ctx.counter);
  if (value.is_number_float() && !traits.float_param.empty()) ph = fmt(traits.float_param, {ph});
  into.params.push_back(std::move(value));
  return ph;
}

std::string presence_test(Ctx& ctx, WhereClause& into, std::string_view key) {
  // The list is ",a,b," (an absent list counts as ","), so the whole name
  // between commas is found by a plain search: a pattern would let "_" and
  // "%" match anything and, under LIKE, ignore case on SQLite and on
  // case-insensitive collations. The name is bound, never spliced.
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += ',';
  needle += key;
  needle += ',';
  std::string ph = param_expr(ctx, into, Json(std::move(needle)));
  return fmt(ctx.backend.traits().holds_text,
             {"COALESCE(" + ctx.alias + "." + ctx.backend.quote_ident("__present") + ", ',')", ph});
}

// "a\0b" would match nothing (and "a" a stored "a\0b"), where the other
// executors compare the whole text.
Status check_json_text(const Ctx& ctx, const Target& t, const Json& operand) {
  if (!operand.is_string() || !ctx.backend.traits().json_text_ends_at_nul) return ok_status();
  if (operand.get_ref<const std::string&>().find('\0') == std::string::npos) return ok_status();
  return fail(fmt("{} 的 JSON 函数在 NUL 字符处截断文本：字段 \"{}\" 的条件取值含 NUL，无法与 JSON 中的文本逐字节比较，拒绝翻译",
                  {ctx.backend.traits().name, t.key}));
}

Result<WhereClause> cond_clause(Ctx& ctx, const Json& value, const Target& target) {
  // An object without a "$" key ({} included) holds no operator: it is the
  // value the field must equal, as every other executor reads it, never "no
  // condition" nor operators named "x".
  if (!value.is_object() || !has_operator_key(value)) return null_eq_ne(ctx, target, value);
  if (ctx.depth + 1 > kMaxFilterDepth) return Ctx::too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();
  if (target.path != nullptr) {
    auto shared = SharedWalk(ctx, target).clause(value);
    if (!shared) return std::move(shared).failure();
    if (*shared) return std::move(**shared);
  }
  ++ctx.depth;
  std::vector<WhereClause> parts;
  for (const auto& [op, operand] : value.items()) {
    auto part = operator_clause(ctx, target, op, operand, value);
    if (!part) {
      --ctx.depth;
      return part;
    }
    parts.push_back(std::move(part.value()));
  }
  --ctx.depth;
  return and_group(std::move(parts), "AND");
}

}  // namespace orvane::dialect::filter::op
