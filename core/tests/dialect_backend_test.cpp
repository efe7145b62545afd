// The SQL backend vocabulary: dialect names, quoting, physical and qualified
// names, JSON access and equality, and the classification of field
// references. Each case states its expected text for all three dialects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backends.hpp"
#include "case_name.hpp"
#include "dialect/backend.hpp"
#include "dialect/column.hpp"
#include "dialect/json_path.hpp"
#include "dialect/traits.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::case_name;
using Segs = std::vector<std::string>;

using ::orvane::test::kAllBackends;

// Expected text per dialect, in the order MySQL, PostgreSQL, SQLite.
struct PerBackend {
  // Expected texts, one per dialect, filled in the order MySQL, PostgreSQL, SQLite by brace
  // initialisation.
  std::string mysql, postgres, sqlite;
  // Any backend that is neither MySql nor Postgres falls through to the sqlite text, so another
  // dialect would be checked against SQLite's expectations.
  const std::string& of(Backend b) const { return b == Backend::MySql ? mysql : b == Backend::Postgres ? postgres : sqlite; }
};

// ---- names -----------------------------------------------------------------

struct ParseCase {
  // Suffix of the generated test name, turned into the case name by case_name.
  std::string name;
  std::string input;
  std::optional<Backend> expected;  // absent: refused
};

class BackendParseTest : public testing::TestWithParam<ParseCase> {};

// Accepted names must give the expected dialect; refused names must give the fixed message with
// the input appended exactly as passed.
TEST_P(BackendParseTest, ReadsDialectNamesInAnyCase) {
  const auto& c = GetParam();
  auto r = Backend::parse(c.input);
  if (c.expected) {
    // ASSERT stops the case before value() is read from a failed result, and streams the error so
    // the failure shows why.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), *c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "不支持的后端: " + c.input);  // shown as passed, not lower-cased
  }
}

// Matching ignores case and takes "pg" as a second PostgreSQL name. Blanks are not trimmed, a
// prefix such as "postgre" is no match, and the empty string is refused.
INSTANTIATE_TEST_SUITE_P(
    Dialect, BackendParseTest,
    testing::Values(ParseCase{"MySql", "mysql", Backend::MySql}, ParseCase{"MySqlMixed", "MySQL", Backend::MySql},
                    ParseCase{"Pg", "PG", Backend::Postgres}, ParseCase{"Postgres", "postgres", Backend::Postgres},
                    ParseCase{"PostgreSql", "PostgreSQL", Backend::Postgres},
                    ParseCase{"Sqlite", "SQLite", Backend::Sqlite}, ParseCase{"Postgre", "postgre", std::nullopt},
                    ParseCase{"LeadingBlank", " mysql", std::nullopt},
                    ParseCase{"TrailingBlank", "sqlite ", std::nullopt},
                    ParseCase{"Mssql", "MSSQL", std::nullopt}, ParseCase{"Empty", "", std::nullopt}),
    case_name<ParseCase>);

TEST(DialectNames, ReplyNamesAndPlaceholders) {
  PerBackend names{"mysql", "postgres", "sqlite"};
  // Only PostgreSQL numbers its placeholders, so the third one reads "$3" there and "?" in the
  // other two dialects.
  PerBackend third{"?", "$3", "?"};
  for (Backend b : kAllBackends) {
    EXPECT_EQ(b.name(), names.of(b));
    // Compares addresses: traits() must hand back the very object traits_of returns, not a copy.
    EXPECT_EQ(&b.traits(), &traits_of(b));
    // placeholder appends to the string it is given, so the "x = " prefix must survive the call.
    std::string out = "x = ";
    b.placeholder(out, 3);
    EXPECT_EQ(out, "x = " + third.of(b));
  }
}

// ---- quoting and physical names ---------------------------------------------

struct PhysicalCase {
  std::string name;
  std::string logical;
  std::string physical;
};

class PhysicalOfTest : public testing::TestWithParam<PhysicalCase> {};

// The trace: a name starting with "__" is kept whole, and so is "_id". Any other leading "_" is
// dropped ("_secret" becomes "secret", "_" becomes ""). camelCase is split at capitals
// ("createdAt" becomes "created_at"), a run of capitals stays one word ("userID" becomes
// "user_id"), and "." becomes "_".
TEST_P(PhysicalOfTest, SnakeCasesAllButInternalNames) {
  EXPECT_EQ(physical_of(GetParam().logical), GetParam().physical);
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, PhysicalOfTest,
    testing::Values(PhysicalCase{"Id", "_id", "_id"}, PhysicalCase{"Present", "__present", "__present"},
                    PhysicalCase{"RowNumber", "__rn", "__rn"}, PhysicalCase{"DoubleUnderscore", "__", "__"},
                    PhysicalCase{"Underscore", "_", ""}, PhysicalCase{"Empty", "", ""},
                    PhysicalCase{"Camel", "createdAt", "created_at"},
                    PhysicalCase{"Collection", "orderItems", "order_items"},
                    PhysicalCase{"Acronym", "userID", "user_id"},
                    PhysicalCase{"SingleUnderscorePrefix", "_secret", "secret"},
                    PhysicalCase{"Dotted", "meta.size", "meta_size"}),
    case_name<PhysicalCase>);

struct QuoteCase {
  std::string name;
  std::string ident;
  PerBackend quoted;
};

class QuoteIdentTest : public testing::TestWithParam<QuoteCase> {};

// Each dialect doubles only its own quote character, the backtick on MySQL and the double quote
// elsewhere. The other character passes through as written, and an empty name still gets both
// quotes.
TEST_P(QuoteIdentTest, DoublesTheQuoteInside) {
  for (Backend b : kAllBackends) EXPECT_EQ(b.quote_ident(GetParam().ident), GetParam().quoted.of(b)) << b.name();
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, QuoteIdentTest,
    testing::Values(QuoteCase{"Plain", "userName", {"`userName`", "\"userName\"", "\"userName\""}},
                    QuoteCase{"Backtick", "a`b", {"`a``b`", "\"a`b\"", "\"a`b\""}},
                    QuoteCase{"DoubleQuote", "a\"b", {"`a\"b`", "\"a\"\"b\"", "\"a\"\"b\""}},
                    QuoteCase{"Empty", "", {"``", "\"\"", "\"\""}}),
    case_name<QuoteCase>);

// pcol snake-cases before quoting, so "createdAt" is written as created_at. An internal "__" name
// comes out the same as quoting it directly.
TEST(DialectNames, PcolQuotesThePhysicalName) {
  PerBackend created{"`created_at`", "\"created_at\"", "\"created_at\""};
  for (Backend b : kAllBackends) {
    EXPECT_EQ(b.pcol("createdAt"), created.of(b));
    EXPECT_EQ(b.pcol("__present"), b.quote_ident("__present"));
  }
}

// Either qualifier may be absent. Which one is used depends on the dialect.
struct TableCase {
  std::string name;
  std::optional<std::string> database, schema;
  std::string table;
  PerBackend expected;
};

class QualifiedTableTest : public testing::TestWithParam<TableCase> {};

// MySQL and SQLite qualify by database and PostgreSQL by schema; the other qualifier is ignored.
// The table is snake-cased, and an empty qualifier counts as absent.
TEST_P(QualifiedTableTest, QualifiesBySchemaOrDatabase) {
  const auto& c = GetParam();
  for (Backend b : kAllBackends) EXPECT_EQ(b.qualified_table(c.database, c.schema, c.table), c.expected.of(b)) << b.name();
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, QualifiedTableTest,
    testing::Values(
        TableCase{"Bare", std::nullopt, std::nullopt, "orderItems",
                  {"`order_items`", "\"order_items\"", "\"order_items\""}},
        TableCase{"DatabaseOnly", "shop", std::nullopt, "users", {"`shop`.`users`", "\"users\"", "\"shop\".\"users\""}},
        TableCase{"SchemaOnly", std::nullopt, "tenant", "users", {"`users`", "\"tenant\".\"users\"", "\"users\""}},
        // The qualifier is an existing name: quoted as written, not snake-cased.
        TableCase{"QualifierKeptAsWritten", "myDb", "mySchema", "users",
                  {"`myDb`.`users`", "\"mySchema\".\"users\"", "\"myDb\".\"users\""}},
        TableCase{"EmptyQualifierIsNone", "", "", "users", {"`users`", "\"users\"", "\"users\""}},
        TableCase{"QuoteInQualifier", "a`b", "c\"d", "t", {"`a``b`.`t`", "\"c\"\"d\".\"t\"", "\"a`b\".\"t\""}}),
    case_name<TableCase>);

// ---- JSON paths --------------------------------------------------------------

const std::string kIllegal = "含非法字符（仅允许字母/数字/下划线/连字符/中文）";
// Full message for an empty path segment; its text is compared exactly, with no prefix added.
const std::string kEmptySeg = "ERR_GQL_PARSE:JSON 点号路径段为空（非法路径段）";
// Builds the refusal for one disallowed segment, with the segment inserted raw between double
// quotes.
std::string illegal(const std::string& seg) { return "ERR_GQL_PARSE:JSON 点号路径段 \"" + seg + "\" " + kIllegal; }

struct JsonPathCase {
  std::string name;
  Segs segments;
  std::string dollar;     // expected "$" path, or the failure
  // Picks whether the value or the error of each result is compared. When false, extract is never
  // read.
  bool ok;
  PerBackend extract;     // of column c; unused when !ok
};

class JsonPathTest : public testing::TestWithParam<JsonPathCase> {};

// The "$" path writer and every dialect's extractor must accept or refuse the same segments. A
// refusal from the extractor carries the same message as the "$" path writer's.
TEST_P(JsonPathTest, WritesPathsOrRefusesTheSegment) {
  const auto& c = GetParam();
  auto dollar = json_path_dollar(c.segments);
  // Checked first so that value() or error() is only read on the side the case expects.
  ASSERT_EQ(dollar.ok(), c.ok);
  EXPECT_EQ(c.ok ? dollar.value() : dollar.error(), c.dollar);
  for (Backend b : kAllBackends) {
    // The column expression "c" is passed as written and appears unquoted in the result.
    auto r = b.json_extract_scalar("c", c.segments);
    ASSERT_EQ(r.ok(), c.ok) << b.name();
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.ok ? c.extract.of(b) : c.dollar) << b.name();
  }
}

// The three forms are MySQL's JSON_UNQUOTE(JSON_EXTRACT(..)), PostgreSQL's #>> with a text-array
// literal, and SQLite's json_extract. Non-identifier keys are double-quoted in the "$" path but
// stay bare in the PostgreSQL array. Both edges of U+4E00..U+9FFF pass, while U+4DFF, a full-width
// letter and a truncated UTF-8 byte are refused.
INSTANTIATE_TEST_SUITE_P(
    Dialect, JsonPathTest,
    testing::Values(
        JsonPathCase{"NoSegments", {}, "$", true, {"JSON_UNQUOTE(JSON_EXTRACT(c, '$'))", "(c #>> '{}')", "json_extract(c, '$')"}},
        JsonPathCase{"TwoSegments",
                     {"a", "b"},
                     "$.a.b",
                     true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$.a.b'))", "(c #>> '{a,b}')", "json_extract(c, '$.a.b')"}},
        JsonPathCase{"UnderscoreIdentifier", {"_x1"}, "$._x1", true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$._x1'))", "(c #>> '{_x1}')", "json_extract(c, '$._x1')"}},
        // Keys that are no plain identifier are quoted so that every engine
        // reads them as member names.
        JsonPathCase{"HyphenQuoted", {"a-b"}, "$.\"a-b\"", true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$.\"a-b\"'))", "(c #>> '{a-b}')", "json_extract(c, '$.\"a-b\"')"}},
        JsonPathCase{"LeadingDigitQuoted", {"size", "2x"}, "$.size.\"2x\"", true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$.size.\"2x\"'))", "(c #>> '{size,2x}')",
                      "json_extract(c, '$.size.\"2x\"')"}},
        JsonPathCase{"ChineseQuoted", {"名字"}, "$.\"名字\"", true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$.\"名字\"'))", "(c #>> '{名字}')", "json_extract(c, '$.\"名字\"')"}},
        JsonPathCase{"BlockEdges", {"\u4e00\u9fff"}, "$.\"\u4e00\u9fff\"", true,
                     {"JSON_UNQUOTE(JSON_EXTRACT(c, '$.\"\u4e00\u9fff\"'))", "(c #>> '{\u4e00\u9fff}')",
                      "json_extract(c, '$.\"\u4e00\u9fff\"')"}},
        JsonPathCase{"EmptySegment", {"a", ""}, kEmptySeg, false, {}},
        JsonPathCase{"Space", {"a b"}, illegal("a b"), false, {}},
        JsonPathCase{"SingleQuote", {"ok", "a'b"}, illegal("a'b"), false, {}},
        JsonPathCase{"Dollar", {"$x"}, illegal("$x"), false, {}},
        JsonPathCase{"FullWidthLetter", {"ａ"}, illegal("ａ"), false, {}},
        JsonPathCase{"BelowCjkBlock", {"\u4dff"}, illegal("\u4dff"), false, {}},
        JsonPathCase{"InvalidUtf8", {"a\xe4"}, illegal("a\xe4"), false, {}},
        // The first bad segment is reported, in order.
        JsonPathCase{"FirstFailureWins", {"a b", ""}, illegal("a b"), false, {}}),
    case_name<JsonPathCase>);

struct PgSegCase {
  std::string name;
  std::string segment, element;
};

class PgArraySegTest : public testing::TestWithParam<PgSegCase> {};

TEST_P(PgArraySegTest, QuotesOnlyWhenNeeded) { EXPECT_EQ(pg_array_literal_seg(GetParam().segment), GetParam().element); }

INSTANTIATE_TEST_SUITE_P(Dialect, PgArraySegTest,
                         testing::Values(PgSegCase{"Bare", "a-b", "a-b"}, PgSegCase{"Empty", "", "\"\""},
                                         PgSegCase{"Space", "a b", "\"a b\""}, PgSegCase{"Comma", "a,b", "\"a,b\""},
                                         PgSegCase{"Braces", "{a}", "\"{a}\""},
                                         PgSegCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""}),
                         case_name<PgSegCase>);

// ---- field references ---------------------------------------------------------

schema::Schema model() {
  // Declares two JSON-typed fields, a string field, a near-miss "Object", and three boolean
  // spellings for the classification and bool tests below.
  schema::Schema m;
  m.name = "Doc";
  m.fields["meta"].type = "object";
  m.fields["tags"].type = "array";
  m.fields["name"].type = "string";
  m.fields["Meta2"].type = "Object";  // not a JSON column: the type is compared exactly
  // "Boolean", "BOOL" and "booleans" probe how field_is_bool matches the type name.
  m.fields["flag"].type = "Boolean";
  m.fields["on"].type = "BOOL";
  m.fields["bits"].type = "booleans";
  return m;
}

struct RefCase {
  std::string name;
  std::string ref;
  ColumnRef expected;
  // What scalar_column should return: the reference text for a plain column, nullopt for anything
  // reached through JSON.
  std::optional<std::string> scalar;
};

class FieldColumnRefTest : public testing::TestWithParam<RefCase> {};

TEST_P(FieldColumnRefTest, ClassifiesReferences) {
  const auto& c = GetParam();
  // model() builds a fresh schema on each call, so the two lookups share no state.
  EXPECT_EQ(field_column_ref(model(), c.ref), c.expected);
  EXPECT_EQ(scalar_column(model(), c.ref), c.scalar);
}

using P = ColumnRef::Plain;
using J = ColumnRef::Json;
using JP = ColumnRef::JsonPath;

// The first segment names the field. Only the exact types "object" and "array" make it JSON: bare,
// it becomes Json with an is-array flag; dotted, it becomes JsonPath with the remaining segments.
// Any other field, declared or not, stays Plain under the whole dotted text.
INSTANTIATE_TEST_SUITE_P(
    Dialect, FieldColumnRefTest,
    testing::Values(RefCase{"ObjectPath", "meta.size.w", {JP{"meta", {"size", "w"}}}, std::nullopt},
                    RefCase{"ArrayWhole", "tags", {J{"tags", true}}, std::nullopt},
                    RefCase{"ObjectWhole", "meta", {J{"meta", false}}, std::nullopt},
                    RefCase{"ArrayPath", "tags.0", {JP{"tags", {"0"}}}, std::nullopt},
                    RefCase{"StringDotted", "name.first", {P{"name.first"}}, "name.first"},
                    RefCase{"UndeclaredDotted", "x.y", {P{"x.y"}}, "x.y"},
                    RefCase{"Undeclared", "x", {P{"x"}}, "x"},
                    RefCase{"CapitalObjectIsPlain", "Meta2.a", {P{"Meta2.a"}}, "Meta2.a"},
                    // Empty segments survive, to be refused by the path writer.
                    RefCase{"EmptySegmentsKept", "meta..x.", {JP{"meta", {"", "x", ""}}}, std::nullopt}),
    case_name<RefCase>);

// "Boolean" and "BOOL" count as boolean, while "booleans" does not: the whole type word must
// match, only the letter case may differ.
TEST(DialectFields, BoolFieldsIgnoreAsciiCase) {
  const auto m = model();
  EXPECT_TRUE(field_is_bool(m, "flag"));
  EXPECT_TRUE(field_is_bool(m, "on"));
  EXPECT_FALSE(field_is_bool(m, "bits"));
  EXPECT_FALSE(field_is_bool(m, "name"));
  // An undeclared field is simply not boolean; no error is raised.
  EXPECT_FALSE(field_is_bool(m, "missing"));
  EXPECT_FALSE(field_is_bool(m, "flag.x"));  // looked up whole
}

}  // namespace
}  // namespace orvane::dialect
