// Raw SQL compilation: the write flag, named parameters per dialect, and the
// entry's checks. Each lexing case states its result for all three dialects,
// since strings, identifiers and comments differ between them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backends.hpp"
#include "case_name.hpp"
#include "dialect/backend.hpp"
#include "dialect/raw/compile.hpp"
#include "dialect/raw/write_flag.hpp"
#include "json.hpp"
#include "text.hpp"

namespace orvane::dialect::raw {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;

using ::orvane::test::kAllBackends;

template <class T>
struct PerBackend {
  T mysql, postgres, sqlite;
  const T& of(Backend b) const { return b == Backend::MySql ? mysql : b == Backend::Postgres ? postgres : sqlite; }
};

// ---- write flag ------------------------------------------------------------

using Flags = PerBackend<bool>;
constexpr Flags kRead{false, false, false};
constexpr Flags kWrite{true, true, true};
constexpr bool r = false;
constexpr bool W = true;

struct FlagCase {
  std::string name;
  std::string text;
  Flags write;
};

class WriteFlagTest : public testing::TestWithParam<FlagCase> {};

TEST_P(WriteFlagTest, InfersFromKeywordsOutsideRegions) {
  const auto& c = GetParam();
  for (Backend b : kAllBackends) {
    EXPECT_EQ(infer_is_write(b, c.text), c.write.of(b)) << b.name();
    // The entry infers the same with and without named parameters: one scan
    // serves both. The text takes as many positional values as it marks.
    auto positional = compile_raw_stmt(b, c.text, Json(nullptr), std::nullopt);
    for (Json values = Json::array(); !positional.ok() && values.size() < 3;) {
      values.push_back(nullptr);
      positional = compile_raw_stmt(b, c.text, values, std::nullopt);
    }
    ASSERT_TRUE(positional.ok()) << positional.error();
    EXPECT_EQ(positional->isWrite, c.write.of(b)) << b.name();
  }
}

std::string nested(std::size_t depth) {
  return "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
}

// A read that names the values of `calls` calls (each abs(1) is one) and
// holds a column of a table beside them.
std::string call_values(std::size_t calls) {
  std::string text = "SELECT t.a FROM t WHERE true";
  for (std::size_t i = 0; i < calls; ++i) text += " AND abs(1) = 1";
  return text;
}

// A read with `columns` qualified columns beside the value of a call.
std::string qualified_columns(std::size_t columns) {
  std::string text = "SELECT t.a";
  for (std::size_t i = 1; i < columns; ++i) text += ", t.a";
  return text + " FROM t, abs(1) x";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, WriteFlagTest,
    testing::Values(FlagCase{"Select", "select * from t", kRead},
                    FlagCase{"BlanksAndOneParen", "  \n(SELECT 1)", kRead},
                    FlagCase{"Explain", "EXPLAIN SELECT 1", kRead},
                    FlagCase{"WithSelect", "WITH x AS (SELECT 1) SELECT * FROM x", kRead},
                    FlagCase{"ShowNotScanned", "SHOW CREATE TABLE t", kRead},
                    FlagCase{"Table", "TABLE t", kRead},
                    FlagCase{"WholeWordsOnly", "SELECT updated_at, inserted, dropped FROM t", kRead},
                    FlagCase{"ReplaceFunction", "SELECT replace(name, 'a', 'b') FROM t", kRead},
                    FlagCase{"WordsInStrings", "SELECT 'delete', 'it''s update' FROM t", kRead},
                    FlagCase{"WordsInComments", "SELECT 1 -- drop table t\n/* update t */ FROM t", kRead},
                    FlagCase{"DoubleQuoted", "SELECT \"update\" FROM t", kRead},
                    FlagCase{"Values", "VALUES (1)", kRead},
                    FlagCase{"Describe", "DESCRIBE t", {r, W, W}},
                    FlagCase{"ExplainQueryPlan", "EXPLAIN QUERY PLAN SELECT 1", kRead},
                    FlagCase{"ExplainOptions", "EXPLAIN (VERBOSE, COSTS false, FORMAT JSON) SELECT 1", kRead},
                    FlagCase{"ExplainParenthesisedQuery", "EXPLAIN (SELECT 1) UNION (SELECT 2)", kRead},
                    FlagCase{"ExplainFormat", "EXPLAIN FORMAT=JSON SELECT 1", kRead},
                    FlagCase{"TrailingSemicolons", "SELECT 1;; ", kRead},
                    FlagCase{"EveryStatementReads", "SHOW TABLES; TABLE t; SELECT 2;", kRead},
                    FlagCase{"CommentAfterLastStatement", "SELECT 1; -- done", kRead},
                    FlagCase{"FetchNextIsNoSequence", "SELECT * FROM t FETCH NEXT 5 ROWS ONLY", kRead},
                    FlagCase{"WriteFunctionInString", "SELECT 'nextval(1)'", kRead},
                    // A "(" after a key word, a listed function, a type or a
                    // query name opens no call of anything unlisted.
                    FlagCase{"KeyWordsBeforeParens",
                             "SELECT a FROM (SELECT 1) s WHERE a IN (1) AND NOT (a = 2) OR EXISTS (SELECT 1) "
                             "UNION ALL (SELECT 2) ORDER BY (a)",
                             kRead},
                    FlagCase{"ListedCalls", "SELECT lower(a), coalesce(b, 0), max(c), round(d, 2) FROM t", kRead},
                    FlagCase{"CteColumnLists",
                             "WITH RECURSIVE t(a) AS (SELECT 1), u(b) AS NOT MATERIALIZED (SELECT 2) "
                             "SELECT * FROM t, u",
                             kRead},
                    FlagCase{"NestedCte", "SELECT * FROM (WITH t(a) AS (SELECT 1) SELECT a FROM t) s", kRead},
                    FlagCase{"AliasColumnList", "SELECT * FROM (VALUES (1)) AS v(a)", kRead},
                    FlagCase{"CastTypes", "SELECT CAST(a AS DECIMAL(10,2)), CAST(b AS VARCHAR(3)) FROM t", kRead},
                    FlagCase{"OverAfterCall", "SELECT rank() OVER (PARTITION BY a ORDER BY b) FROM t", kRead},
                    FlagCase{"JoinAfterJoinType", "SELECT * FROM a LEFT JOIN (SELECT 1) b ON true", kRead},
                    FlagCase{"RowAttributes", "SELECT (t).*, t.pg_advisory_lock FROM t", kRead},
                    FlagCase{"AttributeOfListedName", "SELECT (a).lower FROM t", kRead},
                    FlagCase{"DeepestNesting", nested(511), kRead}),
    case_name<FlagCase>);

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteFlagTest,
    testing::Values(FlagCase{"TwoParens", "((SELECT 1))", kWrite},
                    FlagCase{"LeadingComment", "-- c\nSELECT 1", kWrite},
                    FlagCase{"LongerKeyword", "SELECT_ALL", kWrite},
                    FlagCase{"Insert", "INSERT INTO t VALUES (1)", kWrite},
                    FlagCase{"CteDelete", "with x as (select 1) delete from t", kWrite},
                    FlagCase{"ExplainAnalyze", "EXPLAIN ANALYZE DELETE FROM t", kWrite},
                    FlagCase{"SelectInto", "SELECT a INTO t2 FROM t", kWrite},
                    FlagCase{"SecondStatement", "SELECT 1; drop table t", kWrite},
                    FlagCase{"ReplaceStatement", "SELECT 1; REPLACE INTO t VALUES (1)", kWrite},
                    FlagCase{"ReplaceBeforeBlank", "SELECT 1; REPLACE (a) VALUES (1)", kWrite},
                    FlagCase{"PragmaThenWrite", "PRAGMA table_info(t); DELETE FROM t", kWrite},
                    // Every statement must begin with a read keyword.
                    FlagCase{"SelectThenGrant", "SELECT 1; GRANT ALL ON t TO public", kWrite},
                    FlagCase{"SelectThenCopy", "SELECT 1; COPY t FROM '/tmp/x'", kWrite},
                    FlagCase{"SelectThenSetRole", "SELECT 1; SET ROLE postgres", kWrite},
                    FlagCase{"ShowThenDelete", "SHOW TABLES; DELETE FROM t", kWrite},
                    FlagCase{"TableThenDelete", "TABLE t; DELETE FROM t", kWrite},
                    FlagCase{"CommentBeforeSecondKeyword", "SELECT 1; /* c */ SELECT 2", kWrite},
                    FlagCase{"ParenAlone", "SELECT 1; (", kWrite},
                    FlagCase{"OnlySemicolon", ";", kWrite},
                    FlagCase{"OnlyComment", "-- c", kWrite},
                    FlagCase{"ReplaceAtEnd", "SELECT REPLACE", kWrite},
                    // Calls of names off the list, however spelt.
                    FlagCase{"Setval", "SELECT setval('s', 5)", kWrite},
                    FlagCase{"Nextval", "SELECT NEXTVAL('s')", kWrite},
                    FlagCase{"NextvalInValues", "VALUES (nextval('s'))", kWrite},
                    FlagCase{"NextvalAsAttribute", "SELECT s.nextval", kWrite},
                    FlagCase{"NextValueFor", "SELECT NEXT  VALUE FOR s", kWrite},
                    FlagCase{"UnlistedCall", "SELECT set_config('a', 'b', false)", kWrite},
                    FlagCase{"UnlistedCallInSubquery", "SELECT * FROM t WHERE a IN (SELECT get_lock('x', 0))", kWrite},
                    FlagCase{"QuotedListedName", "SELECT \"lower\"('A')", kWrite},
                    FlagCase{"NameBeginningWithDigits", "SELECT 1f(1)", kWrite},
                    FlagCase{"EscapedName", "SELECT U&\"nextv\\0061l\"('s')", kWrite},
                    FlagCase{"OtherQualifier", "SELECT public.lower('A')", kWrite},
                    FlagCase{"QuotedQualifier", "SELECT \"pg_catalog\".lower('A')", kWrite},
                    // Key words an engine also calls as functions read only
                    // where they belong.
                    FlagCase{"OverAsFunction", "SELECT over(1)", kWrite},
                    FlagCase{"FilterAsFunction", "SELECT a, filter(1) FROM t", kWrite},
                    FlagCase{"ByOutsideItsClause", "SELECT by(1)", kWrite},
                    FlagCase{"RollupOutsideGrouping", "SELECT a FROM t ORDER BY rollup(1)", kWrite},
                    // A WITH list ends where its query begins.
                    FlagCase{"CallAfterCteList", "WITH t AS (SELECT 1) SELECT a, set_config('a', 'b', false) FROM t",
                             kWrite},
                    FlagCase{"WithOrdinalityOpensNoList",
                             "SELECT * FROM unnest(a) WITH ORDINALITY, set_config('a', 'b', false)", kWrite},
                    FlagCase{"CallAfterAlias", "SELECT 1 AS a, set_config('a', 'b', false)", kWrite},
                    // On PostgreSQL "g.f" calls f(g) where g names a call's value.
                    FlagCase{"AttributeOfCallValue", "SELECT g.pg_advisory_lock FROM generate_series(1, 3) g", kWrite},
                    FlagCase{"AttributeOfUnnamedCallValue",
                             "SELECT generate_series.pg_advisory_lock FROM generate_series(1, 3)", kWrite},
                    FlagCase{"AttributeOfRowsFrom",
                             "SELECT g.pg_advisory_lock FROM ROWS FROM (generate_series(1, 3)) AS g(x)", kWrite},
                    FlagCase{"AttributeOfEscapedAlias",
                             "SELECT U&\"\\0067\".pg_advisory_lock FROM generate_series(1, 3) g", kWrite},
                    FlagCase{"UserVariable", "SELECT @v := 42", kWrite},
                    // Locking clauses hold rows against other sessions.
                    FlagCase{"ForUpdate", "SELECT * FROM t FOR UPDATE", kWrite},
                    FlagCase{"ForShare", "SELECT * FROM t FOR SHARE", kWrite},
                    FlagCase{"ForKeyShare", "SELECT * FROM t FOR /* c */ KEY SHARE", kWrite},
                    FlagCase{"ForNoKeyUpdate", "SELECT * FROM t FOR NO KEY UPDATE", kWrite},
                    FlagCase{"LockInShareMode", "SELECT * FROM t LOCK IN SHARE MODE", kWrite},
                    FlagCase{"TableForUpdate", "TABLE t FOR UPDATE", kWrite},
                    // SHOW with an expression.
                    FlagCase{"ShowWhere", "SHOW TABLES WHERE NEXTVAL(s) > 0", kWrite},
                    FlagCase{"ShowLike", "SHOW TABLES LIKE 'a%'", kWrite},
                    FlagCase{"ExplainParenAnalyze", "EXPLAIN (ANALYSE) SELECT 1", kWrite},
                    // A prepared statement runs unseen, under ANALYZE however spelt.
                    FlagCase{"ExplainExecute", "EXPLAIN (\"analyze\") EXECUTE p", kWrite},
                    FlagCase{"DescribeAnalyze", "DESCRIBE ANALYZE SELECT 1", kWrite},
                    // A pragma reads only bare or with a name to read, and
                    // only when listed; on other engines it is no read.
                    FlagCase{"PragmaAssign", "PRAGMA user_version = 5", kWrite},
                    FlagCase{"PragmaAssignAfterComment", "PRAGMA user_version /* c */ = 5", kWrite},
                    FlagCase{"PragmaSetByArgument", "PRAGMA user_version(5)", kWrite},
                    FlagCase{"PragmaCall", "PRAGMA journal_mode(WAL)", kWrite},
                    FlagCase{"PragmaQuotedName", "PRAGMA \"table_info\"(t)", kWrite},
                    FlagCase{"PragmaOptimize", "PRAGMA optimize", kWrite},
                    FlagCase{"PragmaIncrementalVacuum", "PRAGMA main.incremental_vacuum", kWrite},
                    FlagCase{"PragmaTwoNames", "PRAGMA foreign_keys ON", kWrite},
                    FlagCase{"PragmaUnclosed", "PRAGMA table_info(t", kWrite},
                    // EXPLAIN judges what it explains as that statement alone:
                    // SQLite applies a pragma while it prepares EXPLAIN.
                    FlagCase{"ExplainPragmaSetting", "EXPLAIN PRAGMA ignore_check_constraints = 1", kWrite},
                    FlagCase{"ExplainQueryPlanPragmaCall", "EXPLAIN QUERY PLAN PRAGMA foreign_keys(0)", kWrite},
                    FlagCase{"ExplainOfNoRead", "EXPLAIN SET x = 1", kWrite},
                    FlagCase{"ExplainOfNothing", "EXPLAIN", kWrite},
                    FlagCase{"ExplainOptionsUnclosed", "EXPLAIN (VERBOSE", kWrite},
                    // ANALYZE however PostgreSQL lets it be spelt.
                    FlagCase{"ExplainQuotedAnalyze", "EXPLAIN (\"analyze\") SELECT 1", kWrite},
                    FlagCase{"ExplainQuotedAnalyzeAfterOption", "EXPLAIN (VERBOSE, \"ANALYSE\" true) SELECT 1", kWrite},
                    FlagCase{"ExplainEscapedOption", "EXPLAIN (U&\"an\\0061lyze\") SELECT 1", kWrite},
                    // MariaDB's DEFAULT(c) evaluates the column's default: NEXTVAL(s), UUID_SHORT().
                    FlagCase{"DefaultOfColumn", "SELECT DEFAULT(c) FROM t", kWrite},
                    FlagCase{"PragmaCallInArgument", "PRAGMA table_info(f(t))", kWrite},
                    FlagCase{"CloseWithoutOpen", "SELECT 1)", kWrite},
                    FlagCase{"TooDeep", nested(512), kWrite}),
    case_name<FlagCase>);

// Regions, calls and pragmas of one dialect are something else in another.
INSTANTIATE_TEST_SUITE_P(
    Dialects, WriteFlagTest,
    testing::Values(
        FlagCase{"DollarQuote", "SELECT $$ delete $$, $q$ drop $q$", {W, r, W}},
        FlagCase{"HashComment", "SELECT 1 # ; DELETE FROM t", {r, W, W}},
        FlagCase{"DashWithoutBlank", "SELECT 1--1; DELETE FROM t", {W, r, r}},
        FlagCase{"Backticks", "SELECT `delete` FROM t", {r, W, r}},
        FlagCase{"Brackets", "SELECT [delete] FROM t", {W, W, r}},
        FlagCase{"NestedComment", "SELECT /* a /* b */ delete */ 1", {W, r, W}},
        FlagCase{"ExecutableComment", "SELECT 1 /*! ; DELETE FROM t */", {W, r, r}},
        FlagCase{"SecondStatementInBackticks", "SELECT `a;b`; SELECT 1", {r, W, r}},
        // A backslash in a string whose escapes a session setting decides.
        FlagCase{"BackslashInString", "SELECT 'a\\b'", {W, W, r}},
        FlagCase{"BackslashInDoubleQuotes", "SELECT \"a\\b\"", {W, r, r}},
        FlagCase{"BackslashInEscapeString", "SELECT e'a\\', 1; DELETE FROM t; --'", {W, r, W}},
        // PostgreSQL ends a "--" comment at a carriage return too.
        FlagCase{"CarriageReturnEndsComment", "SELECT 1 --\r; DELETE FROM t", {r, W, r}},
        // On SQLite a parameter's name takes a "(" and what follows up to a
        // ")" or a blank, quotes included.
        FlagCase{"ParameterTakesParens", "SELECT :lower('); DELETE FROM t; --')", {r, r, W}},
        FlagCase{"VariableTakesParens", "SELECT @lower('); DELETE FROM t; --')", {r, r, W}},
        // Executable comments: whether a versioned one runs depends on the
        // server, and one that skips it ends it at the first "*/".
        FlagCase{"ExecutableCommentCode", "SELECT 1 /*! + 1 */", kRead},
        FlagCase{"VersionedExecutableComment", "SELECT 1 /*!50000 + 1 */", {W, r, r}},
        FlagCase{"ExecutableCommentBetweenWords", "SELECT * FROM t FOR /*! SHARE */", {W, r, r}},
        // Calls of values' attributes, and names only PostgreSQL has.
        // MySQL and MariaDB call some of their own functions only with the
        // "(" right after the name; apart, the name calls the database's.
        FlagCase{"CommentBeforeParen", "SELECT count /* all */ (*) FROM t", {W, r, r}},
        FlagCase{"BlankBeforeParen", "SELECT sum (a) FROM t", {W, r, r}},
        FlagCase{"BlankBeforeOtherParen", "SELECT lower (a), concat (a, b) FROM t", kRead},
        FlagCase{"AttributeCall", "SELECT (1).pg_advisory_lock", {r, W, r}},
        FlagCase{"AttributeCallOnParameter", "SELECT $1.pg_advisory_lock", {r, W, r}},
        FlagCase{"AttributeCallOnNamedParameter", "SELECT :p . pg_advisory_lock", {r, W, r}},
        FlagCase{"AttributeCallOnElement", "SELECT a[1].pg_advisory_lock FROM t", {r, W, r}},
        // PostgreSQL's slice bounds: the name after ":" is no parameter there.
        FlagCase{"CallAfterSliceColon", "SELECT a[1:lo_create(0)], b[2:array_length(b, 1)] FROM t", {W, W, r}},
        FlagCase{"ListedCallAfterSliceColon", "SELECT b[2:array_length(b, 1)] FROM t", {W, r, r}},
        FlagCase{"CatalogQualified", "SELECT pg_catalog.lower('A')", {W, r, W}},
        FlagCase{"AttributeOfCallValueInFilter",
                 "SELECT count(*) FILTER (WHERE (SELECT x.pg_advisory_lock FROM abs(1) x) IS NULL) FROM t", {W, W, r}},
        FlagCase{"ColumnsOfCallValues",
                 "SELECT g.x, e.value, k.key, s.s FROM generate_series(1, 3) AS g(x), jsonb_array_elements(a) e, "
                 "jsonb_each(b) k, unnest(c) s",
                 {W, r, W}},
        // A FROM item whose value PostgreSQL names otherwise than the text.
        FlagCase{"AttributeOfCastInFrom", "SELECT int8.pg_advisory_lock FROM CAST(1 AS bigint)", {r, W, r}},
        FlagCase{"AttributeOfTrimInFrom", "SELECT btrim.lo_import FROM t, trim('/x')", {r, W, r}},
        FlagCase{"AttributeOfCollationFor", "SELECT c.lo_import FROM COLLATION FOR ('x') c", {r, W, W}},
        FlagCase{"AttributeOfValueKeyword", "SELECT u.pg_drop_replication_slot FROM t JOIN current_user u ON true",
                 {r, W, r}},
        FlagCase{"AttributeOfValueInJoin",
                 "SELECT int8.pg_advisory_lock FROM t, (CAST(1 AS bigint) CROSS JOIN u)", {r, W, r}},
        FlagCase{"AttributeOfValueInRowsFrom", "SELECT int8.pg_advisory_lock FROM ROWS FROM (CAST(1 AS bigint))",
                 {r, W, r}},
        FlagCase{"ValuesOutsideFromItems",
                 "SELECT t.a, CAST(t.b AS text), current_user FROM t WHERE t.c IS DISTINCT FROM current_user "
                 "AND EXTRACT(epoch FROM current_date) > 0 GROUP BY t.a, CAST(t.b AS int) ORDER BY t.a, trim(t.d)",
                 {r, r, W}},
        FlagCase{"CastsWithModifiers", "SELECT a::numeric(10,2), b::character varying(5) FROM t", {W, r, W}},
        FlagCase{"JoinAfterName", "SELECT * FROM a JOIN (SELECT 1) b ON true", {r, W, r}},
        FlagCase{"GroupingSets", "SELECT a FROM t GROUP BY GROUPING SETS ((a), ())", {W, r, W}},
        FlagCase{"FilterAfterCall", "SELECT count(*) FILTER (WHERE a > 0) FROM t", {W, r, r}},
        FlagCase{"ConvertToDecimal", "SELECT CONVERT(a, DECIMAL(10,2)) FROM t", {r, W, W}},
        FlagCase{"PragmaCatalogue", "Pragma table_info(t)", {W, W, r}},
        FlagCase{"PragmaQualifiedCatalogue", "PRAGMA main.index_list(t)", {W, W, r}},
        FlagCase{"PragmaQuery", "PRAGMA foreign_keys", {W, W, r}},
        FlagCase{"PragmaFunction", "SELECT name FROM pragma_table_info('t')", {W, W, r}},
        FlagCase{"ExplainReadPragma", "EXPLAIN PRAGMA table_info(t)", {W, W, r}},
        FlagCase{"ExplainPragmaTable", "EXPLAIN QUERY PLAN SELECT * FROM pragma_optimize", {r, r, W}},
        FlagCase{"ExplainTable", "EXPLAIN t", {r, W, W}},
        FlagCase{"DescribeTableWithWrite", "DESCRIBE t; DELETE FROM t", kWrite},
        // PostgreSQL keeps so many aliases of call values and qualified
        // names; past that every qualified name must be a listed function.
        FlagCase{"MostCallValues", call_values(1024), kRead},
        FlagCase{"TooManyCallValues", call_values(1025), {r, W, r}},
        FlagCase{"MostQualifiedColumns", qualified_columns(4096), kRead},
        FlagCase{"TooManyQualifiedColumns", qualified_columns(4097), {r, W, r}},
        // SQLite runs a pragma when a query reads its table, called or not.
        FlagCase{"PragmaTable", "SELECT * FROM main.pragma_optimize", {r, r, W}},
        FlagCase{"PragmaTableInString", "SELECT * FROM 'pragma_optimize'", {r, r, W}},
        FlagCase{"PragmaTableCalled", "SELECT * FROM [pragma_optimize](1)", {r, r, W}}),
    case_name<FlagCase>);

// ---- texts refused whatever the flag -----------------------------------------

// A text that ends inside a region, or (where drivers put values into the
// text) whose placeholders a backslash in a string moves, is refused: the
// server would read what follows otherwise, a bound value as code. Accepted
// texts state their inferred flag.
struct Outcome {
  std::string error;  // empty: accepted
  bool write = false;
  bool region = true;  // refused for a region: the flag alone fails closed too
};
Outcome accepted(bool write) { return {"", write}; }
// A named text holding a positional mark: refused whatever the text's regions.
Outcome marked(std::size_t at, const std::string& mark) {
  return {fmt(kMarkInNamedText, {std::to_string(at), mark}), false, false};
}
Outcome unclosed(std::size_t at, const std::string& opener, const std::string& kind) {
  return {"原生 SQL 文本下标 " + std::to_string(at) + " 处以 " + opener + " 开始的" + kind +
          "直到文本末尾都未闭合：服务器会以另一种方式读其后的文本，绑定到那里的参数值可能被当作代码执行（拒绝；请补全闭合符）"};
}
const std::string kQuoted = "字符串或带引号的标识符";
Outcome backslash(std::size_t at) {
  return {"原生 SQL 文本下标 " + std::to_string(at) +
          " 处的字符串含反斜杠：mysql 服务器的 sql_mode 含与不含 NO_BACKSLASH_ESCAPES 时，其后的占位符位置不同，"
          "客户端填入的参数值可能被当作代码执行（拒绝；请把该字符串也作为参数传入，或不在字符串中用反斜杠）"};
}

struct RefusedCase {
  std::string name;
  std::string text;
  std::string params;  // JSON text
  PerBackend<Outcome> expected;
};

class RefusedTextTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTextTest, RefusedWhateverTheFlagSays) {
  const auto& c = GetParam();
  for (Backend b : kAllBackends) {
    const Outcome& want = c.expected.of(b);
    for (std::optional<bool> given : {std::optional<bool>(), std::optional<bool>(true)}) {
      auto got = compile_raw_stmt(b, c.text, Json::parse(c.params), given);
      ASSERT_EQ(got.ok(), want.error.empty()) << b.name() << ": " << (got.ok() ? got->sql : got.error());
      if (!got.ok()) {
        EXPECT_EQ(got.error(), want.error) << b.name();
      } else if (!given) {
        EXPECT_EQ(got->isWrite, want.write) << b.name();
      }
    }
    // The flag alone fails closed on every refused text.
    if (!want.error.empty() && want.region) {
      EXPECT_TRUE(infer_is_write(b, c.text)) << b.name();
    }
  }
}

PerBackend<Outcome> all(const Outcome& o) { return {o, o, o}; }

INSTANTIATE_TEST_SUITE_P(
    Regions, RefusedTextTest,
    testing::Values(
        RefusedCase{"UnclosedString", "SELECT id FROM t WHERE v = 'x AND id = ?", "[1]", all(unclosed(27, "'", kQuoted))},
        RefusedCase{"UnclosedIdentifier", "SELECT \"a", "null", all(unclosed(7, "\"", kQuoted))},
        RefusedCase{"UnclosedComment", "SELECT 1 /* a ?", "null", all(unclosed(9, "/*", "块注释"))},
        RefusedCase{"UnclosedNestedComment", "SELECT 1 /* /* */ :a", R"({"a": 1})",
                    {accepted(false), unclosed(9, "/*", "块注释"), accepted(false)}},
        // SQLite reads "$q$" as a variable, which a named text may not hold.
        RefusedCase{"UnclosedDollarQuote", "SELECT $q$ a, :a", R"({"a": 1})",
                    {accepted(false), unclosed(7, "$q$", "美元引号字符串"), marked(7, "$q$")}},
        RefusedCase{"UnclosedEscapeString", "SELECT e'a\\', :a", R"({"a": 1})",
                    {unclosed(8, "'", kQuoted), unclosed(7, "e'", kQuoted), accepted(false)}},
        RefusedCase{"UnclosedExecutableComment", "SELECT 1 /*! + ?", "[1]",
                    {unclosed(9, "/*!", "可执行注释"), unclosed(9, "/*", "块注释"), unclosed(9, "/*", "块注释")}},
        // The index counts characters, as the host's string does.
        RefusedCase{"IndexInCharacters", "SELECT '\u00e9', '\U0001F600' || 'x", "null", all(unclosed(19, "'", kQuoted))},
        // A line comment ends with the text.
        RefusedCase{"LineCommentAtEnd", "SELECT 1 -- note 'x", "null", all(accepted(false))},
        RefusedCase{"StatementHiddenByBackslash", "SELECT 'a\\''; DELETE FROM t; SELECT 1 --'", "null",
                    {unclosed(40, "'", kQuoted), accepted(true), accepted(false)}}),
    case_name<RefusedCase>);

INSTANTIATE_TEST_SUITE_P(
    Backslashes, RefusedTextTest,
    testing::Values(
        // With NO_BACKSLASH_ESCAPES the string ends at \' and "?" is code.
        RefusedCase{"PlaceholderInsideForTheScan", "SELECT 'a\\' , ? , '", "[1]",
                    {backslash(7), unclosed(18, "'", kQuoted), unclosed(18, "'", kQuoted)}},
        RefusedCase{"NameOutsideForTheScan", "SELECT 'it\\'s', :a", R"({"a": 1})",
                    {backslash(7), unclosed(13, "'", kQuoted), unclosed(13, "'", kQuoted)}},
        // Both readings end the string at one place: accepted, its flag a write.
        RefusedCase{"PlaceholdersAgree", "SELECT 'a\\\\b', :a", R"({"a": 1})",
                    {accepted(true), accepted(true), accepted(false)}},
        RefusedCase{"NoPlaceholder", "SELECT 'a\\'' , 1", "null",
                    {accepted(true), unclosed(7, "'", kQuoted), unclosed(7, "'", kQuoted)}}),
    case_name<RefusedCase>);

TEST(RawStmt, ParametersMeetTheDialectsLimitsAsPlannedOnes) {
  const Json big = Json::parse("[9223372036854775808]");
  auto lite = compile_raw_stmt(Backend::Sqlite, "SELECT ?", big, std::nullopt);
  ASSERT_FALSE(lite.ok());
  EXPECT_EQ(lite.error(), "整数参数 9223372036854775808 超出 sqlite 可绑定的整数范围（最大 9223372036854775807），拒绝翻译");
  EXPECT_FALSE(compile_raw_stmt(Backend::Sqlite, "SELECT :a", Json::parse(R"({"a": 9223372036854775808})"),
                                std::nullopt).ok());
  EXPECT_TRUE(compile_raw_stmt(Backend::Sqlite, "SELECT ?", Json::parse("[9223372036854775807]"), false).ok());
  EXPECT_TRUE(compile_raw_stmt(Backend::Postgres, "SELECT $1", big, std::nullopt).ok());
  Json many = Json::array();
  std::string text = "SELECT $1";
  for (int i = 0; i < 65536; ++i) many.push_back(i);
  for (int i = 2; i <= 65535; ++i) text += ", $" + std::to_string(i);
  auto pg = compile_raw_stmt(Backend::Postgres, text + ", $65536", many, std::nullopt);
  ASSERT_FALSE(pg.ok());
  EXPECT_EQ(pg.error(), "语句要绑定 65536 个参数，超过 postgres 一条语句最多 65535 个参数的上限，拒绝翻译（缩短 $in 列表或分批执行）");
  many.erase(many.size() - 1);
  EXPECT_TRUE(compile_raw_stmt(Backend::Postgres, text, many, std::nullopt).ok());
}

// ---- positional marks ------------------------------------------------------

// Each mark takes a value and each value is taken, in a text given values by
// position; a text given them by name holds no mark. "" where the text
// compiles.
struct MarksCase {
  std::string name;
  std::string text;
  std::string params;  // JSON text
  PerBackend<std::string> error;
};

class PositionalMarksTest : public testing::TestWithParam<MarksCase> {};

TEST_P(PositionalMarksTest, MarksAndValuesMeetOneToOne) {
  const auto& c = GetParam();
  for (Backend b : kAllBackends) {
    auto got = compile_raw_stmt(b, c.text, Json::parse(c.params), std::nullopt);
    const std::string& want = c.error.of(b);
    ASSERT_EQ(got.ok(), want.empty()) << b.name() << ": " << (got.ok() ? got->sql : got.error());
    if (!got.ok()) {
      EXPECT_EQ(got.error(), want) << b.name();
    }
  }
}

std::string no_value(std::size_t at, const std::string& mark, std::size_t count) {
  return fmt(kMarkWithoutValue, {std::to_string(at), mark, std::to_string(count)});
}
std::string untaken(std::size_t place) { return fmt(kValueWithoutMark, {std::to_string(place)}); }
std::string joins(std::size_t at, const std::string& mark, const std::string& dialect) {
  return fmt(kMarkJoinsNeighbour, {std::to_string(at), mark, dialect});
}
std::string in_named(std::size_t at, const std::string& mark) {
  return fmt(kMarkInNamedText, {std::to_string(at), mark});
}

INSTANTIATE_TEST_SUITE_P(
    Raw, PositionalMarksTest,
    testing::Values(
        // PostgreSQL reads "?" as an operator, the others "$1" as a name.
        MarksCase{"OneQuestionMarkThreeValues", "SELECT ?", "[1, 2, 3]", {untaken(2), untaken(1), untaken(2)}},
        // SQLite reads "$2" as a variable, which takes the first value.
        MarksCase{"DollarPastTheValues", "SELECT $2", "[1]", {untaken(1), no_value(7, "$2", 1), ""}},
        MarksCase{"MarkWithoutAnyValue", "SELECT ? = $1", "null",
                  {no_value(7, "?（第 1 个）", 0), no_value(11, "$1", 0), no_value(7, "?（第 1 个）", 0)}},
        MarksCase{"DollarTwiceOneValue", "SELECT $1 + $1", "[1]", {untaken(1), "", ""}},
        MarksCase{"DollarGap", "SELECT $3, $1", "[1, 2, 3]", {untaken(1), untaken(2), untaken(3)}},
        // Marks count from 1: a mark numbered 0 takes no value, and neither
        // does one whose number no count of values reaches.
        MarksCase{"QuestionMarkNumberedZero", "SELECT ?0, ?1", "[1]",
                  {joins(7, "?", "mysql"), untaken(1), no_value(7, "?0", 1)}},
        MarksCase{"DollarZero", "SELECT $0, $1", "[1]", {untaken(1), no_value(7, "$0", 1), no_value(11, "$1", 1)}},
        MarksCase{"NumberPastAnyCount", "SELECT ?99999999999999999999", "[1]",
                  {joins(7, "?", "mysql"), untaken(1), no_value(7, "?99999999999999999999", 1)}},
        MarksCase{"SqliteVariablesByFirstPlace", "SELECT :a, $b, @c, :a", "[1, 2, 3]", {untaken(1), untaken(1), ""}},
        // "?2" takes the second value and the bare "?" after it the third.
        // MySQL's drivers write the value where "?" stands: "?2" reads 12.
        MarksCase{"NumberedThenOrdered", "SELECT ?2, ?", "[1, 2]",
                  {joins(7, "?", "mysql"), untaken(1), no_value(11, "?（第 3 个）", 2)}},
        MarksCase{"NumberedThenOrderedAllTaken", "SELECT ?2, ?1, ?", "[1, 2, 3]",
                  {joins(7, "?", "mysql"), untaken(1), ""}},
        // PyMySQL writes each value's text in place of its "?": "??" would
        // read 12 for 1 and 2.
        MarksCase{"MarksSideBySide", "SELECT ??", "[1, 2]", {joins(7, "?", "mysql"), untaken(1), ""}},
        // SQLite's variables as SQLite reads them: "#c" is one, "$a::b" one
        // name, "@é" one beyond ASCII (MySQL reads "#" as opening a comment).
        MarksCase{"SqliteVariablesAsSqliteReadsThem", "SELECT #c, $a::b, @é, ?", "[1, 2, 3, 4]",
                  {fmt(kCommentMark, {"?", "mysql"}), untaken(1), ""}},
        MarksCase{"MarksInRegionsTakeNothing", "SELECT '?', \"$1\", ?", "[1]", {"", untaken(1), ""}},
        // "SELECT :a, $1" would read "SELECT $1, $1": the written mark would
        // take the value of :a.
        MarksCase{"DollarInNamedText", "SELECT :a, $1", R"({"a": 1})", {"", in_named(11, "$1"), in_named(11, "$1")}},
        MarksCase{"QuestionMarkInNamedText", "SELECT ?, :a", R"({"a": 1})",
                  {in_named(7, "?"), "", in_named(7, "?")}},
        MarksCase{"NumberedInNamedText", "SELECT :a, ?1", R"({"a": 1})",
                  {in_named(11, "?"), "", in_named(11, "?1")}},
        MarksCase{"OperatorInNamedTextStays", "SELECT data ? 'k', :a", R"({"a": 1})",
                  {in_named(12, "?"), "", in_named(12, "?")}}),
    case_name<MarksCase>);

// ---- named parameters ------------------------------------------------------

// The compiled text and values, or the failure message.
struct Compiled {
  std::string sql_or_error;
  std::string values = "[]";  // JSON text; ignored for a failure
  bool ok = true;
};
Compiled error(std::string message) { return Compiled{std::move(message), "", false}; }
Compiled missing(const std::string& name) { return error("原生 SQL 命名参数 :" + name + " 未在 params 中提供"); }
Compiled unused(const std::string& names) { return error("原生 SQL params 中存在未使用的命名参数: " + names); }

struct NamedCase {
  std::string name;
  std::string text;
  std::string params;  // JSON object text
  PerBackend<Compiled> expected;
};

class NamedParamTest : public testing::TestWithParam<NamedCase> {};

TEST_P(NamedParamTest, ReplacesNamesOutsideRegions) {
  const auto& c = GetParam();
  for (Backend b : kAllBackends) {
    const Compiled& want = c.expected.of(b);
    auto got = compile_named(b, c.text, Json::parse(c.params));
    ASSERT_EQ(got.ok(), want.ok) << b.name() << ": " << (got.ok() ? got->sql : got.error());
    if (!want.ok) {
      EXPECT_EQ(got.error(), want.sql_or_error) << b.name();
      continue;
    }
    EXPECT_EQ(got->sql, want.sql_or_error) << b.name();
    EXPECT_EQ(Json(got->params), Json::parse(want.values)) << b.name();
  }
}

// Same outcome on every dialect except for the placeholder.
PerBackend<Compiled> everywhere(const std::string& question_marks, const std::string& dollars,
                                const std::string& values) {
  return {{question_marks, values}, {dollars, values}, {question_marks, values}};
}
PerBackend<Compiled> everywhere(const Compiled& c) { return {c, c, c}; }

INSTANTIATE_TEST_SUITE_P(
    Common, NamedParamTest,
    testing::Values(
        NamedCase{"EveryOccurrenceBinds", "SELECT * FROM t WHERE a = :a OR b = :a AND c = :c", R"({"a": 1, "c": 2})",
                  everywhere("SELECT * FROM t WHERE a = ? OR b = ? AND c = ?",
                             "SELECT * FROM t WHERE a = $1 OR b = $2 AND c = $3", "[1, 1, 2]")},
        NamedCase{"QuotesAndComments", "SELECT ':a', \":a\", 'it'':a' -- :a\n, /* :a */ :z", R"({"z": {"k": [1]}})",
                  everywhere("SELECT ':a', \":a\", 'it'':a' -- :a\n, /* :a */ ?",
                             "SELECT ':a', \":a\", 'it'':a' -- :a\n, /* :a */ $1", R"([{"k": [1]}])")},
        NamedCase{"NamesOnlyInRegionsAreUnused", "SELECT ':a' -- :b", R"({"b": 1, "a": 2})",
                  everywhere(unused(":a, :b"))},
        // SQLite reads ":30" as a variable, a mark the values by name leave
        // unbound, and ":a::text" as one variable of that whole name.
        NamedCase{"CastsTimesAndBareColons", "SELECT x::int, 10:30, :a::text, y :1, z:", R"({"a": null})",
                  {{"SELECT x::int, 10:30, ?::text, y :1, z:", "[null]"},
                   {"SELECT x::int, 10:30, $1::text, y :1, z:", "[null]"},
                   missing("a::text")}},
        NamedCase{"SqliteColonNumberIsAMark", "SELECT 10:30, :a", R"({"a": 1})",
                  {{"SELECT 10:30, ?", "[1]"}, {"SELECT 10:30, $1", "[1]"}, error(fmt(kMarkInNamedText, {"9", ":30"}))}},
        // A name runs as far as the dialect's names do, beyond ASCII too:
        // ":aé" cut after "a" would leave "é" glued to its placeholder.
        NamedCase{"NameCharacters", "SELECT :a_1b, :_x, :名, :aé", R"({"a_1b": 1, "_x": 2, "名": 3, "aé": 4})",
                  everywhere("SELECT ?, ?, ?, ?", "SELECT $1, $2, $3, $4", "[1, 2, 3, 4]")},
        // PostgreSQL reads "a$1" as one name.
        NamedCase{"PlaceholderGluedToAName", "SELECT a:b, 1 :c", R"({"b": 1, "c": 2})",
                  {error(joins(8, ":b", "mysql")), error(joins(8, ":b", "postgres")), {"SELECT a?, 1 ?", "[1, 2]"}}},
        NamedCase{"MissingBeforeUnused", "SELECT :b, :a", R"({"b": 1, "c": 2})", everywhere(missing("a"))},
        // A "$" inside an identifier opens no dollar quote; SQLite reads a
        // word that begins with one as a variable, a positional mark.
        NamedCase{"DollarInIdentifier", "SELECT a$b$, :a, $b$x$b$", R"({"a": 1})",
                  {{"SELECT a$b$, ?, $b$x$b$", "[1]"}, {"SELECT a$b$, $1, $b$x$b$", "[1]"},
                   error(fmt(kMarkInNamedText, {"17", "$b$x$b$"}))}}),
    case_name<NamedCase>);

INSTANTIATE_TEST_SUITE_P(
    Dialects, NamedParamTest,
    testing::Values(
        NamedCase{"BackslashEscape", "SELECT 'a\\\\', :a, 'b'", R"({"a": 1})",
                  {{"SELECT 'a\\\\', ?, 'b'", "[1]"}, {"SELECT 'a\\\\', $1, 'b'", "[1]"},
                   {"SELECT 'a\\\\', ?, 'b'", "[1]"}}},
        NamedCase{"EscapeString", "SELECT E'\\':a\\'', :b", R"({"b": 1})",
                  {error(backslash(8).error), {"SELECT E'\\':a\\'', $1", "[1]"}, missing("a")}},
        NamedCase{"DollarQuotes", "SELECT $$ :a $$, $t$ :a $ $t$, :b", R"({"b": 1})",
                  {missing("a"), {"SELECT $$ :a $$, $t$ :a $ $t$, $1", "[1]"}, missing("a")}},
        NamedCase{"HashComment", "SELECT :a # :b\n", R"({"a": 1, "b": 2})",
                  {unused(":b"), {"SELECT $1 # $2\n", "[1, 2]"}, {"SELECT ? # ?\n", "[1, 2]"}}},
        NamedCase{"BackticksAndBrackets", "SELECT `:a`, [:b]", R"({"a": 1, "b": 2})",
                  {unused(":a"), {"SELECT `$1`, [$2]", "[1, 2]"}, unused(":a, :b")}},
        NamedCase{"NestedComment", "SELECT /* /* */ :a */ :b", R"({"b": 1})",
                  {missing("a"), {"SELECT /* /* */ :a */ $1", "[1]"}, missing("a")}},
        NamedCase{"ExecutableComment", "SELECT 1 /*! + :a */", R"({"a": 1})",
                  {{"SELECT 1 /*! + ? */", "[1]"}, unused(":a"), unused(":a")}},
        NamedCase{"DashWithoutBlank", "SELECT 1--:a\n", R"({"a": 1})",
                  {{"SELECT 1--?\n", "[1]"}, unused(":a"), unused(":a")}}),
    case_name<NamedCase>);

// ---- the entry ---------------------------------------------------------------

struct EntryCase {
  std::string name;
  std::string text;
  std::string params;  // JSON text
  std::optional<bool> is_write;
  Compiled expected;   // on PostgreSQL
  bool write = false;
};

class CompileRawStmtTest : public testing::TestWithParam<EntryCase> {};

TEST_P(CompileRawStmtTest, ChecksTextAndParamsThenCompiles) {
  const auto& c = GetParam();
  auto got = compile_raw_stmt(Backend::Postgres, c.text, Json::parse(c.params), c.is_write);
  ASSERT_EQ(got.ok(), c.expected.ok) << (got.ok() ? got->sql : got.error());
  if (!c.expected.ok) {
    EXPECT_EQ(got.error(), c.expected.sql_or_error);
    return;
  }
  EXPECT_EQ(got->sql, c.expected.sql_or_error);
  EXPECT_EQ(Json(got->params), Json::parse(c.expected.values));
  EXPECT_EQ(got->isWrite, c.write);
}

const std::string kEmpty = "原生 SQL 文本为空";
std::string bad_params(const std::string& kind) {
  return "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 " + kind;
}

INSTANTIATE_TEST_SUITE_P(
    Entry, CompileRawStmtTest,
    testing::Values(
        EntryCase{"EmptyText", "", "null", std::nullopt, error(kEmpty)},
        EntryCase{"BlankText", " \n\t ", "{}", std::nullopt, error(kEmpty)},
        EntryCase{"UnicodeBlankText", "\u3000\u00a0\u2028", "null", std::nullopt, error(kEmpty)},
        EntryCase{"EmptyBeforeParamsType", "  ", "true", std::nullopt, error(kEmpty)},
        EntryCase{"BoolParams", "SELECT 1", "true", std::nullopt, error(bad_params("bool"))},
        EntryCase{"NumberParams", "SELECT 1", "3", std::nullopt, error(bad_params("number"))},
        EntryCase{"StringParams", "SELECT 1", "\"x\"", std::nullopt, error(bad_params("string"))},
        EntryCase{"NullKeepsBlanks", " SELECT 1 ", "null", std::nullopt, {" SELECT 1 ", "[]"}},
        EntryCase{"ArrayPassesThrough", "SELECT * FROM t WHERE a = :a OR b = $2 OR c = $1", R"([1, "x"])",
                  std::nullopt, {"SELECT * FROM t WHERE a = :a OR b = $2 OR c = $1", R"([1, "x"])"}},
        EntryCase{"NamedKeepsBlanks", "\n SELECT :a \n", R"({"a": 1})", std::nullopt, {"\n SELECT $1 \n", "[1]"}},
        EntryCase{"NamedInfersWrite", "SELECT :a; DELETE FROM t", R"({"a": 1})", std::nullopt,
                  {"SELECT $1; DELETE FROM t", "[1]"}, true},
        EntryCase{"ExplicitReadWins", "DELETE FROM t", "null", false, {"DELETE FROM t", "[]"}, false},
        EntryCase{"ExplicitWriteWins", "SELECT 1", "[]", true, {"SELECT 1", "[]"}, true}),
    case_name<EntryCase>);

TEST(RawStmt, JsonFormHasExactlyItsThreeKeys) {
  auto stmt = compile_raw_stmt(Backend::MySql, "SELECT :a", Json::parse(R"({"a": [1]})"), std::nullopt);
  ASSERT_TRUE(stmt.ok());
  EXPECT_EQ(std::move(stmt.value()).to_value(), Json::parse(R"({"isWrite": false, "params": [[1]], "sql": "SELECT ?"})"));
}

}  // namespace
}  // namespace orvane::dialect::raw
