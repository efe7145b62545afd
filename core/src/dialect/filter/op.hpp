// Conditions on one field: on a scalar column, on a value inside a JSON
// column, and on a whole JSON column.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/filter.hpp"
#include "dialect/traits.hpp"

namespace orvane::dialect::filter::op {

// The field a condition reads.
struct Target {
  std::string column;  // SQL text of the column; for a JSON path the key as written, for messages
  // For a path inside a JSON column: the aliased column and the validated
  // segments below it; values there are read by the operand's JSON type.
  std::string json_column;
  const std::vector<std::string>* path = nullptr;
  std::string_view key;  // the filter key as written (presence test)
  int kind = -1;         // a plain column's declared JsonKind, -1 when unknown
  // How a plain column holds numbers (whole numbers, doubles or either).
  schema::NumberStore numbers = schema::NumberStore::Either;
};

// The placeholder of one more parameter; floating-point numbers in a
// float context where the dialect needs one.
std::string param_expr(Ctx& ctx, WhereClause& into, Json value);

// The presence test of the key (its name listed in the row's __present).
std::string presence_test(Ctx& ctx, WhereClause& into, std::string_view key);

// Refuses a text holding NUL compared with a value inside a JSON column
// where the dialect's JSON functions cut texts at their first NUL.
Status check_json_text(const Ctx& ctx, const Target& t, const Json& operand);

// What a test of a JSON path asks of each value the path reaches (or each
// element of an array it reaches).
struct LeafTest {
  enum class Form : unsigned char { Compare, In, Null, Regex };
  Form form = Form::Compare;
  int kind = -1;                    // the JsonKind compared (Compare, In; Regex: texts)
  std::string_view op;              // Compare: "=", "<", "<=", ">" or ">="
  const Json* operand = nullptr;    // Compare: the value; In: the array of this kind's values
  Json pattern;                     // Regex: the pattern as bound

  static LeafTest null() { return LeafTest{}.as(Form::Null); }
  static LeafTest compare(int kind, std::string_view op, const Json& operand) {
    LeafTest t = LeafTest{}.as(Form::Compare);
    t.kind = kind, t.op = op, t.operand = &operand;
    return t;
  }
  static LeafTest in(int kind, const Json& values) {
    LeafTest t = LeafTest{}.as(Form::In);
    t.kind = kind, t.operand = &values;
    return t;
  }
  static LeafTest regex(Json pattern) {
    LeafTest t = LeafTest{}.as(Form::Regex);
    t.kind = kJsonString, t.pattern = std::move(pattern);
    return t;
  }

 private:
  LeafTest as(Form f) && {
    form = f;
    return std::move(*this);
  }
};

// Whether the SQL text `text` matches the rewritten `pattern`, its
// parameters bound into `out`; where the engine's search past its match
// limit would answer no match, the statement fails there instead.
std::string regex_sql(Ctx& ctx, WhereClause& out, const std::string& text, const Json& pattern);

// Whether some value the JSON path of `target` reaches passes `test` (one
// of `tests`).
Result<WhereClause> path_any(Ctx& ctx, const Target& target, const LeafTest& test);
Result<WhereClause> path_any(Ctx& ctx, const Target& target, std::span<const LeafTest> tests);
// Of several tests of one JSON path: whether some value it reaches passes
// one of `tests`, or, negated, whether none does.
struct PathAtom {
  std::vector<LeafTest> tests;
  bool negated = false;
};
// The most tests path_all joins.
constexpr std::size_t kMaxPathAtoms = 30;
// Whether every one of `atoms` holds, each for values of its own, the path
// walked once for them all (at most kMaxPathAtoms of them).
Result<WhereClause> path_all(Ctx& ctx, const Target& target, std::span<const PathAtom> atoms);
// Whether the JSON path of `target` reaches any value (a JSON null included).
Result<WhereClause> path_reaches(Ctx& ctx, const Target& target);

// The operand a comparison with `t` binds: a whole double as the integer it
// is where `t` may hold integers a double cannot tell apart (a whole-number
// column, a value at a JSON path); `held` keeps a converted one.
const Json& exact_operand(const Target& t, const Json& operand, Json& held);
// The number compared with a value inside a JSON column (an array field's
// element): a whole double within the 64-bit integers as that integer.
const Json& exact_json_number(const Json& operand, Json& held);
// Whether an element of an IN list on `t` is compared apart from the list:
// a double that stays one (a fraction, or past the 64-bit integers) where
// `t` may hold integers a double cannot tell apart. In one list with
// integers, PostgreSQL would compare every element, and the value, as a
// double.
bool compared_apart(const Target& t, const Json& operand);
// Refuses a number `t` would be compared with rounded: an integer past
// ±2^53 against a column of doubles, and at a JSON path what
// check_json_number refuses.
Status check_compared_number(const Ctx& ctx, const Target& t, const Json& operand);
// Refuses a number compared by `op` ("=", "<", "<=", ">", ">=") with a JSON
// value where the dialect reads JSON integers of its size as doubles
// (json_exact_integer_bits), or where a stored double read as its shortest
// decimal (json_double_as_shortest) would compare otherwise than the
// double, naming `key`.
Status check_json_number(const Ctx& ctx, std::string_view key, const Json& operand, std::string_view op = "=");
// The comparison `op` ("=", "<>", "<", "<=", ">", ">=") of a whole-number
// column with a double past the signed 64-bit range, which the column's own
// integers never reach; nullopt for every other comparison.
std::optional<WhereClause> beyond_whole_column(Ctx& ctx, const Target& t, std::string_view op, const Json& operand);

// A field key's value on a scalar column or a JSON path.
Result<WhereClause> cond_clause(Ctx& ctx, const Json& value, const Target& target);

// Whether the whole JSON column of `t`, or an element of the array it
// holds, equals the array or object `operand` as the local evaluator
// compares values; negated, whether neither does (a NULL column included).
Result<WhereClause> whole_value_equals(Ctx& ctx, const Target& t, const Json& operand, bool negate);

// A field key's value on a whole JSON column (array or object field).
Result<WhereClause> json_cond(Ctx& ctx, const Json& value, const Target& target, bool is_array);

}  // namespace orvane::dialect::filter::op
