// Tests of the values a path inside a JSON column reaches, read as the local
// evaluator and a document store read the path: an array met on the way is
// read by its objects, one level deep (never an array inside an array), and
// by the element at a position a segment names; an array met at the end by
// itself and its elements, never an object by its values. A stored value
// holds an array or not whatever the condition says, so every engine reads
// every path so: PostgreSQL by a SQL/JSON path in lax mode, the others by a
// subquery over the values a step at a time, which a row without any array
// skips for the plain read of the path.
#include <algorithm>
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

// One way through the path: a segment read as a key (of an object, or of
// each object of an array), or as the position of an array's element.
struct Step {
  std::string_view segment;
  bool at_position = false;
  std::size_t position = 0;
};
using Route = std::vector<Step>;

// A segment that names a position is read both ways at once, so a path
// holding n of them is 2^n routes, each tested on its own.
constexpr std::size_t kMaxPositionSegments = 4;
// Read a step at a time, each segment of a path is one more table of a
// subquery: MariaDB joins at most 61 tables, SQLite 64. A longer path is
// refused on every engine alike, so that one condition is read everywhere
// or nowhere.
constexpr std::size_t kMaxPathSegments = 60;

Result<std::vector<Route>> routes_of(const Target& t) {
  if (t.path->size() > kMaxPathSegments) {
    return fail(fmt("JSON 路径 \"{}\" 有 {} 段，超过 SQL 逐段读取路径的上限 {} 段，拒绝翻译",
                    {t.key, std::to_string(t.path->size()), std::to_string(kMaxPathSegments)}));
  }
  std::vector<Route> routes(1);
  std::size_t positions = 0;
  for (const std::string& segment : *t.path) {
    const auto position = path_reach::array_position(segment);
    if (!position) {
      for (Route& r : routes) r.push_back({segment});
      continue;
    }
    if (++positions > kMaxPositionSegments) {
      return fail(fmt("JSON 路径 \"{}\" 中可读作数组下标的段（如 \"0\"，既读作键也读作下标）超过 {} 个，拒绝翻译",
                      {t.key, std::to_string(kMaxPositionSegments)}));
    }
    const std::size_t keyed = routes.size();
    for (std::size_t i = 0; i < keyed; ++i) {
      Route indexed = routes[i];
      routes[i].push_back({segment});
      indexed.push_back({segment, true, *position});
      routes.push_back(std::move(indexed));
    }
  }
  return routes;
}

// ---------------------------------------------------------------- SQL/JSON paths

// A route as a lax SQL/JSON path and the JSON value it starts from.
// Positions ahead of every key are read in SQL, where the column itself can
// be tested for an array; a position after a key is guarded by a filter on
// the value the key is read from (a filter on the array itself would read
// its elements instead).
std::pair<std::string, std::string> lax_route(const BackendTraits& traits, std::string_view column,
                                              const Route& route) {
  std::string start(column);
  std::size_t k = 0;
  for (; k < route.size() && route[k].at_position; ++k) {
    std::string element;
    traits.json_element(element, start, route[k].position);
    start = std::move(element);
  }
  std::string path = "lax $";
  while (k < route.size()) {
    // A validated segment holds no quote or backslash.
    const std::string key = "\"" + std::string(route[k].segment) + "\"";
    ++k;
    std::string reached = "@." + key, guard, positions;
    for (; k < route.size() && route[k].at_position; ++k) {
      if (!guard.empty()) guard += " && ";
      guard += reached + ".type() == \"array\"";
      const std::string index = "[" + std::to_string(route[k].position) + "]";
      reached += index;
      positions += index;
    }
    if (!guard.empty()) path += " ? (" + guard + ")";
    path += "." + key + positions;
  }
  return {std::move(start), std::move(path)};
}

// The SQL/JSON path filter of tests on one reached value, any of which
// passes; an array reached is read by its elements, which lax mode unwraps,
// none of them an array. Test i reads its operand as the variable "v<i>".
std::string lax_filter(std::span<const LeafTest> tests) {
  std::string out = " ? (@.type() != \"array\" && ";
  if (tests.size() > 1) out += "(";
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i > 0) out += " || ";
    const std::string var = "$v" + std::to_string(i);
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

// Each route's call, joined by OR; `vars` the placeholder of the variables
// (empty: none), written once and read by every call.
std::string lax_calls(const BackendTraits& traits, std::string_view column, const std::vector<Route>& routes,
                      std::string_view filter, std::string_view vars) {
  std::string out;
  if (routes.size() > 1) out += "(";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out += " OR ";
    auto [start, path] = lax_route(traits, column, routes[i]);
    path += filter;
    out += vars.empty() ? fmt(traits.json_path_reach, {start, path})
                        : fmt(traits.json_path_match, {start, path, vars});
  }
  if (routes.size() > 1) out += ")";
  return out;
}

// ---------------------------------------------------------------- subqueries

constexpr std::string_view kLeafAlias = "__jv";

// A route's FROM items and conditions up to the values it reaches.
struct Spread {
  std::string from;   // FROM items, joined by ", "
  std::string where;  // conditions, joined by " AND "
  std::string value;  // the JSON value reached (SQL text)
};

Spread spread_route(const BackendTraits& traits, std::string_view column, const Route& route) {
  Spread s{"", "", std::string(column)};
  std::size_t n = 0;
  for (const Step& step : route) {
    if (step.at_position) {
      std::string element;
      traits.json_element(element, s.value, step.position);
      s.value = std::move(element);
      continue;
    }
    const std::string alias = "__j" + std::to_string(++n);
    if (!s.from.empty()) s.from += ", ";
    traits.json_spread(s.from, s.value, alias);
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

// "EXISTS (SELECT 1 FROM <from> WHERE <where> AND <test>)", or the test
// alone where the route passes no spread.
std::string exists_sql(const Spread& s, std::string test) {
  if (s.from.empty()) return test;
  std::string out = "EXISTS (SELECT 1 FROM " + s.from + " WHERE ";
  if (!s.where.empty()) out += s.where + " AND ";
  out += test + ")";
  return out;
}

// The routes' subqueries joined by OR, behind the plain read of the path
// (`direct`) where the dialect tells a row without arrays apart.
std::string subqueries(const Ctx& ctx, const Target& t, std::vector<std::string> per_route,
                       const std::string& direct) {
  std::string any;
  if (per_route.size() > 1) any += "(";
  for (std::size_t i = 0; i < per_route.size(); ++i) {
    if (i > 0) any += " OR ";
    any += per_route[i];
  }
  if (per_route.size() > 1) any += ")";
  const std::string_view guard = ctx.backend.traits().json_text_without_arrays;
  if (guard.empty()) return any;
  return "CASE WHEN " + fmt(guard, {t.json_column}) + " THEN " + direct + " ELSE " + any + " END";
}

}  // namespace

Result<WhereClause> path_any(Ctx& ctx, const Target& t, std::span<const LeafTest> tests) {
  auto routes = routes_of(t);
  if (!routes) return std::move(routes).failure();
  const BackendTraits& traits = ctx.backend.traits();
  WhereClause out;
  const bool regex = std::any_of(tests.begin(), tests.end(),
                                 [](const LeafTest& test) { return test.form == LeafTest::Form::Regex; });
  if (!traits.json_path_match.empty() && !regex) {
    // Numbers as their exact values: a whole double as the integer it is,
    // where its shortest decimal would be another number to jsonb.
    Json bound = Json::object(), held;
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const Json* operand = tests[i].operand;
      if (operand == nullptr) continue;
      Json& var = bound["v" + std::to_string(i)];
      if (!operand->is_array()) {
        var = exact_json_number(*operand, held);
        continue;
      }
      var = Json::array();
      for (const Json& e : *operand) var.push_back(exact_json_number(e, held));
    }
    std::string vars = bound.empty() ? "" : param_expr(ctx, out, Json(json_text(bound)));
    out.sql = lax_calls(traits, t.json_column, *routes, lax_filter(tests), vars);
    return out;
  }
  // Each test on one value, joined by OR, its parameters bound in text order.
  auto any_of = [&](const Reader& read) {
    std::string sql;
    if (tests.size() > 1) sql += "(";
    for (std::size_t i = 0; i < tests.size(); ++i) {
      if (i > 0) sql += " OR ";
      sql += leaf_sql(ctx, out, tests[i], read);
    }
    if (tests.size() > 1) sql += ")";
    return sql;
  };
  std::string direct;
  if (!traits.json_text_without_arrays.empty()) direct = any_of(Reader{ctx, t, ""});
  std::vector<std::string> per_route;
  for (const Route& route : *routes) {
    Spread s = spread_route(traits, t.json_column, route);
    if (!s.from.empty()) s.from += ", ";
    traits.json_spread(s.from, s.value, kLeafAlias);
    per_route.push_back(exists_sql(s, any_of(Reader{ctx, t, kLeafAlias})));
  }
  out.sql = subqueries(ctx, t, std::move(per_route), direct);
  return out;
}

Result<WhereClause> path_any(Ctx& ctx, const Target& t, const LeafTest& test) {
  return path_any(ctx, t, std::span<const LeafTest>(&test, 1));
}

Result<WhereClause> path_reaches(Ctx& ctx, const Target& t) {
  auto routes = routes_of(t);
  if (!routes) return std::move(routes).failure();
  const BackendTraits& traits = ctx.backend.traits();
  WhereClause out;
  if (!traits.json_path_reach.empty()) {
    out.sql = lax_calls(traits, t.json_column, *routes, "", "");
    return out;
  }
  std::string direct = Reader{ctx, t, ""}.type() + " IS NOT NULL";
  std::vector<std::string> per_route;
  for (const Route& route : *routes) {
    Spread s = spread_route(traits, t.json_column, route);
    per_route.push_back(exists_sql(s, s.value + " IS NOT NULL"));
  }
  out.sql = subqueries(ctx, t, std::move(per_route), direct);
  return out;
}

}  // namespace orvane::dialect::filter::op
