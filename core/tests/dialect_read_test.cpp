// SQL reads: WHERE translation case by case with the expected text and
// parameters per dialect (tests/data/sql_where_cases.jsonl, and
// tests/data/sql_number_cases.jsonl for numbers of another kind than what
// they meet), find and count
// commands through the translation entry (tests/data/sql_find_cases.jsonl),
// the relation-predicate hook, the LIMIT/OFFSET tail, the counted-field
// pattern and the nesting bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backends.hpp"
#include "case_name.hpp"
#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "dialect/translate.hpp"
#include "jsonl_cases.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::jsonl_case_name;
using ::orvane::test::jsonl_cases;

using ::orvane::test::kAllBackends;

const char* kUser = R"({"name": "User", "collection": "users", "timestamps": false,
  "fields": {"name": "string", "age": "number", "active": "boolean", "meta": "object", "tags": "array",
             "createdAt": "number"}})";

const char* kAccount = R"({"name": "User", "collection": "userAccounts", "database": "app", "schema": "app",
  "timestamps": false,
  "fields": {"name": "string", "active": "boolean", "meta": "object", "tags": "array", "Zed": "string"},
  "computes": {"score": {"fn": true}}})";

schema::registry::Registry registry_with(const char* definition) {
  schema::registry::Registry r;
  auto st = r.register_(Json::parse(definition));
  EXPECT_TRUE(st.ok()) << st.error();
  return r;
}

const schema::Schema& user_model() {
  static const schema::registry::Registry r = registry_with(kUser);
  return *r.get("User").value();
}

Json strings(const std::vector<std::string>& v) { return Json(v); }

// ---- WHERE -------------------------------------------------------------------

// One case of a table: the filter's condition on `model` per dialect.
void expect_where_per_dialect(const Json& c, const schema::Schema& model) {
  for (Backend b : kAllBackends) {
    SCOPED_TRACE(std::string(b.name()));
    std::size_t counter = 0;
    std::vector<std::string> warnings;
    filter::Ctx ctx{c.value("alias", "t"), select::col_fn(model), counter, nullptr, &warnings, b, model};
    auto r = ctx.root(c.at("filter"));
    const Json& expected = c.contains("error") ? c : c.at(std::string(b.name()));
    if (expected.contains("error")) {
      ASSERT_FALSE(r.ok()) << r->sql;
      EXPECT_EQ(r.error(), expected.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sql, expected.at("sql").get<std::string>());
    // By their text: 1e16 and 10000000000000000 are equal JSON numbers, but
    // an engine compares only the integer exactly with a whole-number column.
    EXPECT_EQ(Json(r->params).dump(), expected.at("params").dump());
    EXPECT_EQ(counter, r->params.size());  // one counter step per bound value
    EXPECT_EQ(strings(warnings), expected.value("warnings", Json::array()));
  }
}

class WhereTest : public testing::TestWithParam<Json> {};

TEST_P(WhereTest, TranslatesPerDialect) { expect_where_per_dialect(GetParam(), user_model()); }

INSTANTIATE_TEST_SUITE_P(Cases, WhereTest, testing::ValuesIn(jsonl_cases("sql_where_cases.jsonl")), jsonl_case_name);

// Numbers compared with a column or a JSON value of another kind
// (tests/data/sql_number_cases.jsonl): a whole double bound as the integer
// it is, one past the 64-bit range kept from a BIGINT column's integers, a
// fraction compared apart from an IN list's integers, and the refusals where
// an engine would compare rounded values.
const schema::Schema& gauge_model() {
  static const schema::registry::Registry r = registry_with(R"({"name": "Gauge", "collection": "gauges",
    "timestamps": false, "fields": {"lvl": "int", "n": "number", "meta": "object", "tags": "array"}})");
  return *r.get("Gauge").value();
}

class NumberTest : public testing::TestWithParam<Json> {};

TEST_P(NumberTest, TranslatesPerDialect) { expect_where_per_dialect(GetParam(), gauge_model()); }

INSTANTIATE_TEST_SUITE_P(Cases, NumberTest, testing::ValuesIn(jsonl_cases("sql_number_cases.jsonl")),
                         jsonl_case_name);

// Degraded translations without a warnings list are failures with the text.
TEST(Where, WarningsWithoutAListFail) {
  for (const char* f : {R"({"meta": {"k": 1}})"}) {
    std::size_t counter = 0;
    std::vector<std::string> warnings;
    filter::Ctx listed{"t", select::col_fn(user_model()), counter, nullptr, &warnings, Backend::Postgres, user_model()};
    ASSERT_TRUE(listed.root(Json::parse(f)).ok());
    ASSERT_EQ(warnings.size(), 1u);
    counter = 0;
    filter::Ctx unlisted{"t", select::col_fn(user_model()), counter, nullptr, nullptr, Backend::Postgres,
                         user_model()};
    auto r = unlisted.root(Json::parse(f));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), warnings.front());
  }
}

// Stands in for the relation-aggregate predicates: it owns the key "posts"
// and numbers its placeholder with the statement's counter.
class PostsPredicate : public filter::RelPredResolver {
 public:
  Result<std::optional<filter::WhereClause>> resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                                     std::vector<std::string>*) const override {
    if (key == "bad") return fail("refused by the resolver");
    if (key == "silent") return std::optional<filter::WhereClause>{filter::WhereClause{}};
    if (key != "posts") return std::optional<filter::WhereClause>{};
    return std::optional<filter::WhereClause>{filter::WhereClause{"EXISTS (p > $" + std::to_string(++counter) + ")",
                                                                  {cond}}};
  }
};

TEST(Where, RelationPredicatesShareTheCounter) {
  PostsPredicate posts;
  std::size_t counter = 0;
  filter::Ctx ctx{"t", select::col_fn(user_model()), counter, &posts, nullptr, Backend::Postgres, user_model()};
  auto r = ctx.root(Json::parse(R"({"age": 1, "posts": 2, "$or": [{"name": "a"}, {"posts": 3}]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sql,
            R"(((((t."name" = $1 AND CAST(t."name" AS TEXT) = $1 COLLATE "C") OR EXISTS (p > $2)) AND t."age" = $3) AND EXISTS (p > $4)))");
  EXPECT_EQ(Json(r->params), Json::parse(R"(["a", 3, 1, 2])"));
  counter = 0;
  auto bad = ctx.root(Json::parse(R"({"age": 1, "bad": 2})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "refused by the resolver");
}

// A key that says something never comes out as no condition, whichever
// path produced the empty text: among conjuncts it would admit every row.
TEST(Where, AKeyWithoutClauseIsRefused) {
  PostsPredicate posts;
  std::size_t counter = 0;
  filter::Ctx ctx{"t", select::col_fn(user_model()), counter, &posts, nullptr, Backend::Sqlite, user_model()};
  auto r = ctx.root(Json::parse(R"({"$or": [{"age": 1}, {"silent": {}}]})"));
  ASSERT_FALSE(r.ok()) << r->sql;
  EXPECT_EQ(r.error(), "字段 \"silent\" 的条件没有翻译出任何 SQL 条件（拒绝静默丢弃，否则该条件会放行全表）");
}

TEST(Where, ResolverThatDeclinesAKeyFails) {
  std::size_t counter = 0;
  filter::ColumnResolver none = [](std::string_view) -> std::optional<ColumnRef> { return std::nullopt; };
  filter::Ctx ctx{"t", none, counter, nullptr, nullptr, Backend::Sqlite, user_model()};
  auto r = ctx.root(Json::parse(R"({"x": 1})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SQL 后端无法翻译字段 \"x\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
}

// ---- nesting bound --------------------------------------------------------------

// Built by moves: a copy of a deep value would recurse once per level.
Json nested_and(int levels) {
  Json f = Json::parse(R"({"age": 1})");
  for (int i = 0; i < levels; ++i) {
    Json list = Json::array();
    list.push_back(std::move(f));
    f = Json::object();
    f["$and"] = std::move(list);
  }
  return f;
}

Json nested_not(int levels) {
  Json f = Json::parse(R"({"$gt": 1})");
  for (int i = 0; i < levels; ++i) {
    Json outer = Json::object();
    outer["$not"] = std::move(f);
    f = std::move(outer);
  }
  Json filter = Json::object();
  filter["age"] = std::move(f);
  return filter;
}

struct DepthCase {
  std::string name;
  Json (*build)(int);
  int levels;
  bool ok;
};

class DepthTest : public testing::TestWithParam<DepthCase> {};

TEST_P(DepthTest, BoundedWithOneMessage) {
  const auto& c = GetParam();
  const Json filter = c.build(c.levels);
  std::size_t counter = 0;
  filter::Ctx ctx{"t", select::col_fn(user_model()), counter, nullptr, nullptr, Backend::Sqlite, user_model()};
  auto r = ctx.root(filter);
  EXPECT_EQ(r.ok(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(r.error(), "过滤条件嵌套深度超过上限 MAX_FILTER_DEPTH=256（拒绝继续递归）");
  }
  EXPECT_EQ(ctx.depth, 0);  // the walk leaves its count where it found it
}

// The filter object is one level, each "$and" element one more; each "$not"
// operand object one more below the field's own operator object.
INSTANTIATE_TEST_SUITE_P(Nesting, DepthTest,
                         testing::Values(DepthCase{"AndAtBound", nested_and, 255, true},
                                         DepthCase{"AndPastBound", nested_and, 256, false},
                                         DepthCase{"AndFarPast", nested_and, 100000, false},
                                         DepthCase{"NotAtBound", nested_not, 254, true},
                                         DepthCase{"NotPastBound", nested_not, 255, false},
                                         DepthCase{"NotFarPast", nested_not, 100000, false}),
                         case_name<DepthCase>);

// ---- width ---------------------------------------------------------------------

// The deepest parenthesis of a condition text (no quoted text holds one).
int max_nesting(const std::string& sql) {
  int depth = 0, deepest = 0;
  for (char ch : sql) {
    if (ch == '(') deepest = std::max(deepest, ++depth);
    if (ch == ')') --depth;
  }
  return deepest;
}

// Members of a group and keys of a filter by the ten thousand nest with the
// logarithm of their count: every engine parses an expression only so deep.
TEST(Where, WideGroupsNestByTheLogarithm) {
  constexpr int kWidth = 100000;
  Json branches = Json::array();
  Json keys = Json::object();
  for (int i = 0; i < kWidth; ++i) {
    branches.push_back(Json{{"age", i}});
    keys["meta.k" + std::to_string(i)] = i;
  }
  // SQLite reads a path's value twice, plainly and through arrays: each
  // binds the operand.
  for (const auto& [filter, binds] : {std::pair{Json{{"$or", branches}}, 1}, std::pair{Json{{"$and", branches}}, 1},
                                      std::pair{keys, 2}}) {
    std::size_t counter = 0;
    filter::Ctx ctx{"t", select::col_fn(user_model()), counter, nullptr, nullptr, Backend::Sqlite, user_model()};
    auto r = ctx.root(filter);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->params.size(), static_cast<std::size_t>(kWidth * binds));
    EXPECT_EQ(r->params.front(), 0);  // parameters stay in text order
    EXPECT_LT(max_nesting(r->sql), 40);
  }
}

// ---- find and count through the entry ------------------------------------------

// [alias, path, "bool" | "json" | ""], and {keep, drop} where the column's
// value is cut by a projection.
Json columns_of(const Json& stmt) {
  Json out = Json::array();
  for (const Json& col : stmt.at("rowShape").at("columns")) {
    std::string flag = col.at("bool").get<bool>() ? "bool" : col.at("json").get<bool>() ? "json" : "";
    Json written = Json::array({col.at("alias"), col.at("path"), flag});
    if (!col.at("keep").empty() || !col.at("drop").empty()) {
      written.push_back(Json{{"keep", col.at("keep")}, {"drop", col.at("drop")}});
    }
    out.push_back(std::move(written));
  }
  return out;
}

// The cases give the columns as SQLite and MariaDB carry them; psycopg hands
// PostgreSQL's jsonb back decoded, so there a JSON column is no text to parse.
Json columns_for(Backend b, Json columns) {
  if (b.name() != "postgres") return columns;
  for (Json& col : columns) {
    if (col.at(2) == "json") col.at(2) = "";
  }
  return columns;
}

class FindTest : public testing::TestWithParam<Json> {};

TEST_P(FindTest, TranslatesPerDialect) {
  static const schema::registry::Registry r = registry_with(kAccount);
  const Json& c = GetParam();
  for (Backend b : kAllBackends) {
    SCOPED_TRACE(std::string(b.name()));
    auto reply = translate::translate(b, c.at("cmd"), r);
    const Json& expected = c.contains("error") ? c : c.at(std::string(b.name()));
    if (expected.contains("error")) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), expected.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->at("backend"), b.name());
    ASSERT_EQ(reply->at("stmts").size(), 1u);
    const Json& stmt = reply->at("stmts").at(0);
    EXPECT_EQ(stmt.at("text"), expected.at("text"));
    EXPECT_EQ(stmt.at("params"), expected.at("params"));
    EXPECT_EQ(stmt.at("isWrite"), false);
    EXPECT_EQ(stmt.at("returning"), Json::array());
    EXPECT_EQ(columns_of(stmt), columns_for(b, c.at("columns")));
    EXPECT_EQ(stmt.at("rowShape").at("present"), c.at("present"));
    EXPECT_EQ(reply->at("warnings"), expected.value("warnings", Json::array()));
    EXPECT_EQ(reply->at("unsupported"), Json::array());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FindTest, testing::ValuesIn(jsonl_cases("sql_find_cases.jsonl")), jsonl_case_name);

TEST(Find, FindOneIsAFind) {
  static const schema::registry::Registry r = registry_with(kAccount);
  Json cmd = Json::parse(R"({"kind": "find", "collection": "userAccounts", "filter": {"name": {"$in": ["a", 2.5]}},
                            "projection": {"meta.x": 1}})");
  for (Backend b : kAllBackends) {
    auto find = translate::translate(b, cmd, r);
    cmd["kind"] = "findOne";
    auto one = translate::translate(b, cmd, r);
    cmd["kind"] = "find";
    ASSERT_TRUE(find.ok() && one.ok());
    EXPECT_EQ(find.value(), one.value());
  }
}

// A failure after a warning was recorded returns only the failure.
TEST(Find, NoPartialReply) {
  static const schema::registry::Registry r = registry_with(kAccount);
  auto reply = translate::translate(
      Backend::Sqlite,
      Json::parse(R"({"kind": "find", "collection": "userAccounts", "filter": {"meta": {"k": 1},
                                                                                "zz": {"$where": 1}}})"),
      r);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "不支持的过滤条件操作符: $where（字段 \"zz\"）：可用的操作符：$eq、$ne、$gt、$gte、$lt、$lte、$in、$nin、$exists、$regex（与 $options）、$not");
}

// ---- statement helpers -------------------------------------------------------------

struct LimitCase {
  std::string name;
  Backend backend;
  std::optional<std::int64_t> limit;
  std::int64_t skip;
  std::string sql;
  Json params;
};

class LimitOffsetTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitOffsetTest, Tail) {
  const auto& c = GetParam();
  std::size_t counter = 2;
  auto tail = select::limit_offset_sql(c.backend, c.limit, c.skip, counter);
  EXPECT_EQ(tail.sql, c.sql);
  EXPECT_EQ(Json(tail.params), c.params);
}

INSTANTIATE_TEST_SUITE_P(
    Paging, LimitOffsetTest,
    testing::Values(LimitCase{"PgBoth", Backend::Postgres, 10, 20, " LIMIT $3 OFFSET $4", Json::parse("[10, 20]")},
                    LimitCase{"MySqlLimitOnly", Backend::MySql, 10, 0, " LIMIT ?", Json::parse("[10]")},
                    LimitCase{"NegativeLimitKept", Backend::Sqlite, -1, -5, " LIMIT ?", Json::parse("[-1]")},
                    LimitCase{"MySqlSkipOnly", Backend::MySql, std::nullopt, 5,
                              " LIMIT 18446744073709551615 OFFSET ?", Json::parse("[5]")},
                    LimitCase{"SqliteSkipOnly", Backend::Sqlite, std::nullopt, 5, " LIMIT -1 OFFSET ?",
                              Json::parse("[5]")},
                    LimitCase{"PgSkipOnly", Backend::Postgres, std::nullopt, 5, " OFFSET $3", Json::parse("[5]")},
                    LimitCase{"Nothing", Backend::Postgres, std::nullopt, 0, "", Json::array()}),
    case_name<LimitCase>);

TEST(ReadHelpers, CountFieldPattern) {
  auto pattern = [](const char* field, const char* branches) {
    return Json::parse(std::string(R"({"$cond": [{"$eq": [{"$ifNull": [")") + field + R"(", null]}, null]}, )" +
                       branches + "]}");
  };
  EXPECT_EQ(select::count_field_pattern(pattern("$age", "0, 1")), "age");
  EXPECT_EQ(select::count_field_pattern(pattern("age", "0, 1")), std::nullopt);
  EXPECT_EQ(select::count_field_pattern(pattern("$age", "1, 0")), std::nullopt);
  EXPECT_EQ(select::count_field_pattern(Json::parse(R"({"$cond": [1, 0]})")), std::nullopt);
}

}  // namespace
}  // namespace orvane::dialect
