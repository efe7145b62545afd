// Tests of the values a path inside a JSON column reaches, read as the local
// evaluator and a document store read the path: an array met on the way is
// read by its objects, one level deep (never an array inside an array), and
// by the element at a position a segment names; an array met at the end by
// itself and its elements, never an object by its values. A stored value
// holds an array or not whatever the condition says, so every engine reads
// every path so: PostgreSQL a path of keys by a SQL/JSON path in lax mode,
// the others every path by a subquery over the values a step at a time,
// which a row without any array skips for the plain read of the path. The
// text grows by a step per segment: a segment naming a position is one step
// for both its readings, and the operators of one condition on a path test
// one walk of it.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dialect/filter/op.hpp"
#include "dialect/traits.hpp"
#include "path_reach.hpp"
#include "text.hpp"

namespace orvane::dialect::filter::op {

namespace {

// A step of the walk along the path: a segment read as a key (of an
// object, or of each object of an array) and, where it names a position,
// as the position of an array's element too, both readings walked on at
// once (a walk of 2^n routes would double its text with each position).
struct Step {
  std::string_view segment;
  std::optional<std::size_t> position;
};
using Route = std::vector<Step>;

// The most segments naming a position a path may hold.
constexpr std::size_t kMaxPositionSegments = 4;
// Read a step at a time, each segment of a path is one more table of a
// subquery: MariaDB joins at most 61 tables, SQLite 64. A longer path is
// refused on every engine alike, so that one condition is read everywhere
// or nowhere.
constexpr std::size_t kMaxPathSegments = 60;

Result<Route> route_of(const Target& t) {
  if (t.path->size() > kMaxPathSegments) {
    return fail(fmt("JSON 路径 \"{}\" 有 {} 段，超过 SQL 逐段读取路径的上限 {} 段，拒绝翻译",
                    {t.key, std::to_string(t.path->size()), std::to_string(kMaxPathSegments)}));
  }
  Route route;
  std::size_t positions = 0;
  for (const std::string& segment : *t.path) {
    const auto position = path_reach::array_position(segment);
    if (position && ++positions > kMaxPositionSegments) {
      return fail(fmt("JSON 路径 \"{}\" 中可读作数组下标的段（如 \"0\"，既读作键也读作下标）超过 {} 个，拒绝翻译",
                      {t.key, std::to_string(kMaxPositionSegments)}));
    }
    route.push_back({segment, position});
  }
  return route;
}

bool has_positions(const Route& route) {
  return std::any_of(route.begin(), route.end(), [](const Step& step) { return step.position.has_value(); });
}

// ---------------------------------------------------------------- SQL/JSON paths

// A route of keys alone as a lax SQL/JSON path.
std::string lax_route(const Route& route) {
  std::string path = "lax $";
  // A validated segment holds no quote or backslash.
  for (const Step& step : route) path += ".\"" + std::string(step.segment) + "\"";
  return path;
}

// The SQL/JSON path filter of tests on one reached value, any of which
// passes; an array reached is read by its elements, which lax mode unwraps,
// none of them an array. Test i reads its operand as the variable
// "v<prefix><i>".
std::string lax_filter(std::span<const LeafTest> tests, std::string_view prefix = "") {
  std::string out = " ? (@.type() != \"array\" && ";
  if (tests.size() > 1) out += "(";
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i > 0) out += " || ";
    const std::string var = "$v" + std::string(prefix) + std::to_string(i);
    switch (tests[i].form) {
      case LeafTest::Form::Compare:
        out += "@ " + std::string(tests[i].op == "=" ? "==" : tests[i].op) + " " + var;
        break;
      case LeafTest::Form::In: out += "@ == " + var + "[*]"; break;
      case LeafTest::Form::Null: out += "@ == null"; break;
      case LeafTest::Form::Regex: break;  // never a SQL/JSON path
    }
  }
  if (tests.size() > 1) out += ")";
  out += ")";
  return out;
}

// The call of a route of keys alone; `vars` the placeholder of the
// variables (empty: none).
std::string lax_call(const BackendTraits& traits, std::string_view column, const Route& route, std::string_view filter,
                     std::string_view vars) {
  const std::string path = lax_route(route) + std::string(filter);
  return vars.empty() ? fmt(traits.json_path_reach, {column, path}) : fmt(traits.json_path_match, {column, path, vars});
}

// ---------------------------------------------------------------- subqueries

constexpr std::string_view kLeafAlias = "__jv";

// A route's FROM items and conditions up to the values it reaches.
struct Spread {
  std::string from;   // FROM items, joined by ", "
  std::string where;  // conditions, joined by " AND "
  std::string value;  // the JSON value reached (SQL text)
};

// A step is one spread: of the value reached, and where the segment names a
// position, of one more object holding, under the segment, the element
// there, so that reading the segment as a key reads both.
// Where the dialect reads SQL/JSON paths, a run of keys is one lax path,
// which reads them so.
Spread spread_route(const BackendTraits& traits, std::string_view column, const Route& route) {
  Spread s{"", "", std::string(column)};
  std::size_t n = 0;
  for (std::size_t k = 0; k < route.size(); ++k) {
    const Step& step = route[k];
    const std::string alias = "__j" + std::to_string(++n);
    if (!s.from.empty()) s.from += ", ";
    if (!step.position && !traits.json_path_values.empty()) {
      Route keys;
      for (; k < route.size() && !route[k].position; ++k) keys.push_back(route[k]);
      --k;
      s.from += fmt(traits.json_path_values, {s.value, lax_route(keys), alias});
      s.value = alias + ".v";
      continue;
    }
    if (step.position) {
      traits.json_spread_with_element(s.from, s.value, *step.position, step.segment, alias);
    } else {
      traits.json_spread(s.from, s.value, alias);
    }
    if (!s.where.empty()) s.where += " AND ";
    s.where += fmt(traits.json_spread_type, {alias}) + " = " + std::string(traits.json_object_type);
    s.value.clear();
    traits.json_spread_member(s.value, alias, step.segment);
  }
  return s;
}

// How a test reads one value: the path's own value (a row without arrays)
// or a spread row.
struct Reader {
  const Ctx& ctx;
  const Target& t;
  std::string_view alias;  // empty: the path itself

  std::string type() const {
    const BackendTraits& traits = ctx.backend.traits();
    if (alias.empty()) {
      std::string out;
      traits.json_type_at(out, t.json_column, *t.path);
      return out;
    }
    return fmt(traits.json_spread_type, {alias});
  }
  // The value read as `kind`, NULL for a value of another JSON type.
  std::string typed(int kind) const {
    const BackendTraits& traits = ctx.backend.traits();
    std::string out;
    if (alias.empty()) {
      append_json_scalar_of_kind(traits, out, t.json_column, *t.path, kind);
      return out;
    }
    out = "CASE WHEN " + type() + " IN (" + std::string(traits.json_type_names[kind]) + ") THEN ";
    traits.json_spread_typed(out, alias, kind);
    out += " END";
    return out;
  }
  // The value as "=", "<>", IN and the ranges compare it: a text by its
  // bytes, as the local evaluator compares texts.
  std::string compared(int kind) const {
    const std::string_view bytes = ctx.backend.traits().json_text_compared;
    if (kind != kJsonString || bytes.empty()) return typed(kind);
    return fmt(bytes, {typed(kind)});
  }
};

// The test on one value, its parameters bound into `out`.
std::string leaf_sql(Ctx& ctx, WhereClause& out, const LeafTest& test, const Reader& read) {
  const BackendTraits& traits = ctx.backend.traits();
  switch (test.form) {
    case LeafTest::Form::Null: return read.type() + " = " + std::string(traits.json_type_names[kJsonNull]);
    case LeafTest::Form::Regex: return regex_sql(ctx, out, read.typed(kJsonString), test.pattern);
    case LeafTest::Form::In: {
      std::string marks;
      Json held;
      for (const Json& e : *test.operand) {
        if (!marks.empty()) marks += ", ";
        marks += param_expr(ctx, out, exact_operand(read.t, e, held));
      }
      return read.compared(test.kind) + " IN (" + marks + ")";
    }
    case LeafTest::Form::Compare: break;
  }
  // A text equality compares the bytes beside the "=" already.
  if (test.op == "=" && test.kind == kJsonString && !traits.text_equals.empty()) {
    const std::string typed = read.typed(kJsonString);
    std::string ph = param_expr(ctx, out, *test.operand);
    std::string again;
    if (traits.placeholder_again != nullptr) {
      traits.placeholder_again(again, ctx.counter);
    } else {
      again = param_expr(ctx, out, *test.operand);
    }
    return fmt(traits.text_equals, {typed, ph, typed, again});
  }
  Json held;
  std::string lhs = read.compared(test.kind);
  return lhs + " " + std::string(test.op) + " " + param_expr(ctx, out, exact_operand(read.t, *test.operand, held));
}

// Each test on one value, joined by OR, its parameters bound in text order.
std::string any_passes(Ctx& ctx, WhereClause& out, std::span<const LeafTest> tests, const Reader& read) {
  std::string sql;
  if (tests.size() > 1) sql += "(";
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += leaf_sql(ctx, out, tests[i], read);
  }
  if (tests.size() > 1) sql += ")";
  return sql;
}

// A route's spread up to the values it reaches and, aliased kLeafAlias,
// those values and the elements of an array among them.
Spread leaf_route(const BackendTraits& traits, std::string_view column, const Route& route) {
  Spread s = spread_route(traits, column, route);
  if (!s.from.empty()) s.from += ", ";
  traits.json_spread(s.from, s.value, kLeafAlias);
  return s;
}

// The operands of `tests` as the SQL/JSON path variables "v<prefix><i>" of
// `bound`: numbers as their exact values, a whole double as the integer it
// is, where its shortest decimal would be another number to jsonb.
void bind_variables(Json& bound, std::span<const LeafTest> tests, std::string_view prefix) {
  Json held;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const Json* operand = tests[i].operand;
    if (operand == nullptr) continue;
    Json& var = bound["v" + std::string(prefix) + std::to_string(i)];
    if (!operand->is_array()) {
      var = exact_json_number(*operand, held);
      continue;
    }
    var = Json::array();
    for (const Json& e : *operand) var.push_back(exact_json_number(e, held));
  }
}

// "EXISTS (SELECT 1 FROM <from> WHERE <where> AND <test>)", or the test
// alone where the route passes no spread.
std::string exists_sql(const Spread& s, std::string test) {
  if (s.from.empty()) return test;
  std::string out = "EXISTS (SELECT 1 FROM " + s.from + " WHERE ";
  if (!s.where.empty()) out += s.where + " AND ";
  out += test + ")";
  return out;
}

// The walk's subquery behind the plain read of the path (`direct`) where
// the dialect tells a row without arrays apart.
std::string behind_direct(const Ctx& ctx, const Target& t, const std::string& walked, const std::string& direct) {
  const std::string_view guard = ctx.backend.traits().json_text_without_arrays;
  if (guard.empty()) return walked;
  return "CASE WHEN " + fmt(guard, {t.json_column}) + " THEN " + direct + " ELSE " + walked + " END";
}

// A SQL/JSON path tests the values the walk reaches (a lax filter reads an
// array by its elements), where the dialect has them and no test is a
// regular expression; a path of keys alone is then one call.
bool lax_tests(const BackendTraits& traits, std::span<const LeafTest> tests) {
  return !traits.json_path_match.empty() &&
         std::none_of(tests.begin(), tests.end(), [](const LeafTest& test) { return test.form == LeafTest::Form::Regex; });
}

}  // namespace

Result<WhereClause> path_any(Ctx& ctx, const Target& t, std::span<const LeafTest> tests) {
  auto route = route_of(t);
  if (!route) return std::move(route).failure();
  const BackendTraits& traits = ctx.backend.traits();
  WhereClause out;
  if (lax_tests(traits, tests)) {
    Json bound = Json::object();
    bind_variables(bound, tests, "");
    std::string vars = bound.empty() ? "" : param_expr(ctx, out, Json(json_text(bound)));
    if (!has_positions(*route)) {
      out.sql = lax_call(traits, t.json_column, *route, lax_filter(tests), vars);
      return out;
    }
    const Spread s = spread_route(traits, t.json_column, *route);
    const std::string filter = "lax $" + lax_filter(tests);
    out.sql = exists_sql(s, vars.empty() ? fmt(traits.json_path_reach, {s.value, filter})
                                         : fmt(traits.json_path_match, {s.value, filter, vars}));
    return out;
  }
  std::string direct;
  if (!traits.json_text_without_arrays.empty()) direct = any_passes(ctx, out, tests, Reader{ctx, t, ""});
  const Spread s = leaf_route(traits, t.json_column, *route);
  out.sql = behind_direct(ctx, t, exists_sql(s, any_passes(ctx, out, tests, Reader{ctx, t, kLeafAlias})), direct);
  return out;
}

Result<WhereClause> path_all(Ctx& ctx, const Target& t, std::span<const PathAtom> atoms) {
  auto route = route_of(t);
  if (!route) return std::move(route).failure();
  const BackendTraits& traits = ctx.backend.traits();
  WhereClause out;
  std::vector<LeafTest> every;
  for (const PathAtom& atom : atoms) every.insert(every.end(), atom.tests.begin(), atom.tests.end());
  // The values are walked once, by one subquery, which sums a bit per test
  // that some value passes; the whole holds where exactly the tests not
  // negated have a value passing them.
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!atoms[i].negated) wanted |= std::size_t{1} << i;
  }
  auto mask = [&](auto&& passes, const Spread& s) {
    std::string sql = "(SELECT COALESCE(";
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (i > 0) sql += " + ";
      sql += "MAX(CASE WHEN " + passes(i) + " THEN " + std::to_string(std::size_t{1} << i) + " ELSE 0 END)";
    }
    sql += ", 0) FROM " + s.from;
    if (!s.where.empty()) sql += " WHERE " + s.where;
    return sql + ") = " + std::to_string(wanted);
  };
  if (lax_tests(traits, every)) {
    Json bound = Json::object();
    for (std::size_t i = 0; i < atoms.size(); ++i) bind_variables(bound, atoms[i].tests, std::to_string(i) + "t");
    const std::string vars = bound.empty() ? "" : param_expr(ctx, out, Json(json_text(bound)));
    Spread s;
    if (has_positions(*route)) {
      s = spread_route(traits, t.json_column, *route);
    } else {
      constexpr std::string_view kValues = "__jr";
      s.from = fmt(traits.json_path_values, {t.json_column, lax_route(*route), kValues});
      s.value = std::string(kValues) + ".v";
    }
    out.sql = mask(
        [&](std::size_t i) {
          const std::string filter = "lax $" + lax_filter(atoms[i].tests, std::to_string(i) + "t");
          return vars.empty() ? fmt(traits.json_path_reach, {s.value, filter})
                              : fmt(traits.json_path_match, {s.value, filter, vars});
        },
        s);
    return out;
  }
  std::string direct;
  if (!traits.json_text_without_arrays.empty()) {
    for (const PathAtom& atom : atoms) {
      if (!direct.empty()) direct += " AND ";
      const std::string test = any_passes(ctx, out, atom.tests, Reader{ctx, t, ""});
      direct += atom.negated ? "(" + test + ") IS NOT TRUE" : test;
    }
    direct = "(" + direct + ")";
  }
  const Spread s = leaf_route(traits, t.json_column, *route);
  const std::string walked =
      mask([&](std::size_t i) { return any_passes(ctx, out, atoms[i].tests, Reader{ctx, t, kLeafAlias}); }, s);
  out.sql = behind_direct(ctx, t, walked, direct);
  return out;
}

Result<WhereClause> path_any(Ctx& ctx, const Target& t, const LeafTest& test) {
  return path_any(ctx, t, std::span<const LeafTest>(&test, 1));
}

Result<WhereClause> path_reaches(Ctx& ctx, const Target& t) {
  auto route = route_of(t);
  if (!route) return std::move(route).failure();
  const BackendTraits& traits = ctx.backend.traits();
  WhereClause out;
  if (!traits.json_path_reach.empty() && !has_positions(*route)) {
    out.sql = lax_call(traits, t.json_column, *route, "", "");
    return out;
  }
  std::string direct = Reader{ctx, t, ""}.type() + " IS NOT NULL";
  const Spread s = spread_route(traits, t.json_column, *route);
  out.sql = behind_direct(ctx, t, exists_sql(s, s.value + " IS NOT NULL"), direct);
  return out;
}

}  // namespace orvane::dialect::filter::op
