// Canonical words, naming styles, naming targets and name conflicts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "naming/canonical.hpp"
#include "naming/conflict.hpp"
#include "naming/ident_limit.hpp"
#include "naming/naming.hpp"
#include "case_name.hpp"

namespace orvane::naming {
namespace {

using Words = std::vector<std::string>;

using ::orvane::test::case_name;

// ---- canonical -------------------------------------------------------------

struct CanonicalCase {
  // words is the complete expected list, in order. An empty list is expected where the input holds
  // no ASCII letter or digit, as for "_", "--" or Chinese text.
  std::string name;
  std::string input;
  Words words;
};

class CanonicalTest : public testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalTest, SplitsIntoLowerCaseWords) {
  // The whole vector is compared, so an extra empty word or a wrong order fails the case.
  EXPECT_EQ(canonical::canonical(GetParam().input), GetParam().words);
}

// Inside a capital run, the last capital starts a new word when a lower-case letter follows it:
// "XMLParser" gives xml and parser, and "ABc" gives a and bc. A capital run keeps a digit that
// follows it, so "IO2Stream" gives io2. A capital after a digit opens a word ("a1B" gives a1 and
// b), but a lower-case letter after a digit does not ("A1b" stays a1b). A leading digit is its own
// word before capitals: "2FA" gives 2 and fa.
INSTANTIATE_TEST_SUITE_P(
    Naming, CanonicalTest,
    testing::Values(
        CanonicalCase{"Empty", "", {}}, CanonicalCase{"UnderscoreAlone", "_", {}},
        CanonicalCase{"TwoHyphens", "--", {}}, CanonicalCase{"ChineseOnly", "用户名", {}},
        CanonicalCase{"Snake", "user_name", {"user", "name"}},
        CanonicalCase{"Kebab", "user-name", {"user", "name"}},
        CanonicalCase{"Dotted", "user.name", {"user", "name"}},
        CanonicalCase{"Spaced", "user name", {"user", "name"}},
        CanonicalCase{"Camel", "userName", {"user", "name"}},
        CanonicalCase{"Pascal", "UserName", {"user", "name"}},
        CanonicalCase{"ScreamingSnake", "USER_NAME", {"user", "name"}},
        CanonicalCase{"LeadingDoubleUnderscore", "__present", {"present"}},
        CanonicalCase{"DigitsStayInWord", "abc123", {"abc123"}},
        CanonicalCase{"CapitalAfterDigit", "page2Size", {"page2", "size"}},
        CanonicalCase{"LeadingDigitWord", "2FA", {"2", "fa"}},
        CanonicalCase{"AcronymBeforeWord", "XMLParser", {"xml", "parser"}},
        CanonicalCase{"AcronymInside", "getXMLDataCode", {"get", "xml", "data", "code"}},
        CanonicalCase{"AcronymFirst", "JSONDataReader", {"json", "data", "reader"}},
        CanonicalCase{"AcronymAtEnd", "userID", {"user", "id"}},
        CanonicalCase{"AcronymBeforeDigit", "IO2Stream", {"io2", "stream"}},
        CanonicalCase{"AcronymBeforeSeparator", "AB-c", {"ab", "c"}},
        CanonicalCase{"TwoCapitalsThenLower", "ABc", {"a", "bc"}},
        CanonicalCase{"LowerDigitUpper", "a1B", {"a1", "b"}},
        CanonicalCase{"UpperDigitLower", "A1b", {"a1b"}},
        // Non-ASCII letters separate words, also multi-byte ones in the middle
        // of a capital run: the look-ahead sees the separator, not the letter
        // after it.
        CanonicalCase{"NonAsciiLetterSeparates", "naïve", {"na", "ve"}},
        CanonicalCase{"NonAsciiAfterCapitals", "ABéc", {"ab", "c"}},
        CanonicalCase{"ChineseBetweenWords", "user用户Name", {"user", "name"}}),
    case_name<CanonicalCase>);

// ---- styles ----------------------------------------------------------------

struct StyleCase {
  std::string name;
  Words words;
  // There is one expected string per style, all built from the same words.
  std::string snake, camel, pascal;
};

class StyleTest : public testing::TestWithParam<StyleCase> {};

// All three styles come from the same word list, so each case pins how every style joins the words
// and treats their case.
TEST_P(StyleTest, JoinsWordsInEachStyle) {
  const auto& c = GetParam();
  EXPECT_EQ(canonical::to_snake(c.words), c.snake);
  EXPECT_EQ(canonical::to_camel(c.words), c.camel);
  EXPECT_EQ(canonical::to_pascal(c.words), c.pascal);
}

// to_snake joins with underscores and leaves each word as given. to_camel leaves the first word as
// given and passes later ones through cap, and to_pascal caps every word. Because cap touches only
// a to z, "2d" and "éa" join unchanged, so {"x", "2d", "éa"} gives x2déa and X2déa.
INSTANTIATE_TEST_SUITE_P(
    Naming, StyleTest,
    testing::Values(StyleCase{"Empty", {}, "", "", ""},
                    StyleCase{"TwoWords", {"foo", "bar"}, "foo_bar", "fooBar", "FooBar"},
                    // Caller-supplied words keep their case: styles never lower-case.
                    StyleCase{"KeepsCallerCase", {"Foo", "bar"}, "Foo_bar", "FooBar", "FooBar"},
                    StyleCase{"DigitAndNonAsciiFirst", {"x", "2d", "éa"}, "x_2d_éa", "x2déa", "X2déa"}),
    case_name<StyleCase>);

// Only a first byte from a to z is changed. An empty string, a leading digit and a leading
// multi-byte letter come back as they were.
TEST(NamingCap, UpperCasesOnlyAnAsciiSmallFirstLetter) {
  EXPECT_EQ(canonical::cap(""), "");
  EXPECT_EQ(canonical::cap("a"), "A");
  EXPECT_EQ(canonical::cap("abc"), "Abc");
  EXPECT_EQ(canonical::cap("éa"), "éa");
  EXPECT_EQ(canonical::cap("1a"), "1a");
}

// ---- targets ---------------------------------------------------------------

struct TargetCase {
  std::string name;
  std::string text;
  // When empty, the case expects a refusal and error holds the whole message; otherwise error is
  // ignored.
  std::optional<Target> target;  // none: refused
  std::string error;
};

class TargetTest : public testing::TestWithParam<TargetCase> {};

// Aliases match whatever their case. A refusal echoes the text lower-cased but not trimmed.
TEST_P(TargetTest, ParsesLowerCasedText) {
  const auto& c = GetParam();
  auto r = target_from_str_or_err(c.text);
  if (c.target) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), *c.target);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Several spellings map to one target, as pg, postgres and PostgreSQL do, but only whole aliases
// match: "postgre" is refused. The refusal appends the text after the message prefix and a space,
// so " mysql" shows two spaces. Lower-casing covers Latin, Greek and Armenian letters. Characters
// without case and invalid UTF-8 bytes are copied through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Naming, TargetTest,
    testing::Values(
        TargetCase{"MySqlMixedCase", "MySQL", Target::MySql, ""},
        TargetCase{"Pg", "pg", Target::Postgres, ""},
        TargetCase{"Postgres", "postgres", Target::Postgres, ""},
        TargetCase{"PostgreSqlMixedCase", "PostgreSQL", Target::Postgres, ""},
        TargetCase{"Sqlite", "sqlite", Target::Sqlite, ""},
        TargetCase{"Mongo", "mongo", Target::Mongo, ""},
        TargetCase{"MongoDb", "MongoDB", Target::Mongo, ""},
        TargetCase{"Node", "node", Target::Node, ""}, TargetCase{"NodeJs", "nodejs", Target::Node, ""},
        TargetCase{"Java", "java", Target::Java, ""}, TargetCase{"Cs", "cs", Target::CSharp, ""},
        TargetCase{"CSharpSymbol", "C#", Target::CSharp, ""},
        TargetCase{"CSharpWord", "csharp", Target::CSharp, ""},
        TargetCase{"Rust", "rust", Target::Rust, ""}, TargetCase{"Go", "go", Target::Go, ""},
        TargetCase{"Golang", "golang", Target::Go, ""}, TargetCase{"Py", "py", Target::Python, ""},
        TargetCase{"Python", "Python", Target::Python, ""},
        TargetCase{"NotTrimmed", " mysql", std::nullopt, "未知命名目标:  mysql"},
        TargetCase{"Prefix", "postgre", std::nullopt, "未知命名目标: postgre"},
        TargetCase{"Empty", "", std::nullopt, "未知命名目标: "},
        TargetCase{"ReportedLowerCased", "Oracle", std::nullopt, "未知命名目标: oracle"},
        TargetCase{"NonAsciiLowerCased", "ÉCOLE Ωmega", std::nullopt, "未知命名目标: école ωmega"},
        TargetCase{"ArmenianLowerCased", "ԱX", std::nullopt, "未知命名目标: աx"},
        TargetCase{"NoCaseScriptKept", "Go用", std::nullopt, "未知命名目标: go用"},
        TargetCase{"InvalidUtf8Kept", "Go\xFF", std::nullopt, "未知命名目标: go\xFF"}),
    case_name<TargetCase>);

// ---- translate -------------------------------------------------------------

struct TranslateCase {
  std::string name;
  std::string logical;
  std::string target;
  std::string expected;  // the translation, or the failure message
  // Tells whether expected is the translation or the failure message. It defaults to success.
  bool ok = true;
};

class TranslateTest : public testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateTest, UsesTheTargetStyle) {
  const auto& c = GetParam();
  auto r = translate_by_str(c.logical, c.target);
  // Whichever side the result holds is printed, so a wrong outcome shows the unexpected value or
  // message.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
  EXPECT_EQ(r.ok() ? r.value() : r.error(), c.expected);
}

// Java, Mongo, Rust, Node and C# get camel case, and Go gets Pascal case. Python, MySQL, Postgres
// and SQLite get snake case. Translation goes through the canonical words, so "XMLParser" first
// becomes xml and parser. That gives xmlParser for Java and XmlParser for Go; the capital run is
// not kept. Text with no words translates to an empty name without failing.
INSTANTIATE_TEST_SUITE_P(
    Naming, TranslateTest,
    testing::Values(TranslateCase{"AcronymJava", "XMLParser", "java", "xmlParser"},
                    TranslateCase{"AcronymMongo", "XMLParser", "mongo", "xmlParser"},
                    TranslateCase{"AcronymGo", "XMLParser", "go", "XmlParser"},
                    TranslateCase{"AcronymPython", "XMLParser", "py", "xml_parser"},
                    TranslateCase{"AcronymMySql", "XMLParser", "mysql", "xml_parser"},
                    TranslateCase{"SnakeToJava", "user_name", "java", "userName"},
                    TranslateCase{"PascalToPostgres", "UserName", "pg", "user_name"},
                    TranslateCase{"CamelToGo", "userName", "golang", "UserName"},
                    TranslateCase{"RustIsCamel", "user_name", "rust", "userName"},
                    TranslateCase{"NodeIsCamel", "USER_NAME", "node", "userName"},
                    TranslateCase{"CSharpIsCamel", "user-name", "c#", "userName"},
                    TranslateCase{"SqliteIsSnake", "userName", "sqlite", "user_name"},
                    TranslateCase{"NoWords", "用户", "go", ""},
                    TranslateCase{"UnknownTarget", "userName", "Kotlin", "未知命名目标: kotlin", false}),
    case_name<TranslateCase>);

// ---- conflicts -------------------------------------------------------------

// norm_key takes a shortcut past the word list; it must agree with joining
// the canonical words, for every kind of input.
// ---- identifier limits -------------------------------------------------------

struct LimitCase {
  std::string name;
  // kBytes63 and kChars64 below show that an IdentLimit holds a bound and whether it counts
  // characters rather than bytes. A default IdentLimit sets no bound, as the 10000 characters in
  // NoLimit fit.
  IdentLimit limit;
  std::string ident;
  bool fits;
};

class IdentLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(IdentLimitTest, KeepsANameWholeUpToTheBound) {
  EXPECT_EQ(ident_fits(GetParam().limit, GetParam().ident), GetParam().fits);
}

constexpr IdentLimit kBytes63{63, false};
constexpr IdentLimit kChars64{64, true};

// Concatenates n copies of piece; with n zero the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each case sits at a bound or one past it. Under character counting, a two-byte é counts once, so
// 64 of them (128 bytes) still fit kChars64, while 65 do not.
INSTANTIATE_TEST_SUITE_P(
    Naming, IdentLimitTest,
    testing::Values(LimitCase{"BytesAtBound", kBytes63, std::string(63, 'a'), true},
                    LimitCase{"BytesOnePast", kBytes63, std::string(64, 'a'), false},
                    // Two bytes a character: 32 of them pass 63 bytes.
                    LimitCase{"BytesCountMultiByte", kBytes63, repeat("é", 32), false},
                    LimitCase{"CharsAtBound", kChars64, repeat("é", 64), true},
                    LimitCase{"CharsOnePast", kChars64, repeat("é", 65), false},
                    LimitCase{"NoLimit", IdentLimit{}, std::string(10000, 'a'), true}),
    case_name<LimitCase>);

// The inputs span the canonical cases: camel, screaming snake, acronyms, digits, a non-ASCII
// letter, leading underscores and separators. They also include inputs with no words, whose key
// must then be empty.
TEST(NamingNormKey, EqualsCanonicalWordsJoined) {
  for (const char* name : {"userName", "USER_NAME", "getXMLDataCode", "naïve", "用户", "__present", "a1B",
                           "2FA", "", "x.y-z w"}) {
    std::string joined;
    for (const auto& w : canonical::canonical(name)) joined += w;
    EXPECT_EQ(conflict::norm_key(name), joined) << name;
  }
}

// physical_name and lower_physical_is walk the name without a word list;
// they must agree with the snake case of the canonical words (names kept as
// written aside), and the comparison must stop neither short nor long.
TEST(NamingPhysicalName, EqualsSnakeCaseOfTheCanonicalWords) {
  for (const char* name : {"userName", "USER_NAME", "getXMLDataCode", "XMLParser", "ABc", "AB-c", "a1B", "A1b",
                           "IO2Stream", "2FA", "page2Size", "naïve", "用户名", "x.y-z w", "_", "--", "", "e_",
                           "_id", "_Id", "__present", "__PRESENT", "__Keep_As-Is", "_x"}) {
    const std::string_view text = name;
    // Only "_id" exactly and names starting with two underscores are kept as written. "_Id" and
    // "_x" go through the canonical words, so "_Id" becomes id.
    const bool kept = text == "_id" || text.starts_with("__");
    const std::string physical = kept ? std::string(text) : canonical::to_snake(canonical::canonical(text));
    EXPECT_EQ(canonical::physical_name(text), physical) << name;
    std::string lowered = physical;
    // Only ASCII capitals are lowered. The canonical words are already lower case, so this changes
    // only kept names such as "__PRESENT", whose physical name stays upper case.
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    EXPECT_TRUE(canonical::lower_physical_is(text, lowered)) << name;
    // One extra trailing character must fail, and so must one missing leading character, so the
    // comparison has to consume the lowered text exactly.
    EXPECT_FALSE(canonical::lower_physical_is(text, lowered + "x")) << name;
    // This guard is needed because substr(1) on an empty string throws std::out_of_range. Inputs
    // such as "_", "--", "" and Chinese text yield an empty physical name.
    if (!lowered.empty()) {
      EXPECT_FALSE(canonical::lower_physical_is(text, lowered.substr(1))) << name;
    }
  }
}

struct ConflictCase {
  std::string name;
  std::vector<std::string> names;
  std::string error;  // empty: no conflict
};

class ConflictTest : public testing::TestWithParam<ConflictCase> {};

TEST_P(ConflictTest, FindsFirstConflict) {
  const auto& c = GetParam();
  auto r = conflict::detect_conflicts(c.names);
  if (c.error.empty()) {
    // A conflict-free list is only checked to succeed; no returned value is inspected.
    EXPECT_TRUE(r.ok()) << r.error();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Names are compared by normalized key: "userName" and "user_name" share username. The message
// names the later name first, then the earlier one it clashes with, then the key. "A" is reported
// against "a" even though "b" stands between them. Listing "_id" twice passes, as do "id" beside
// "_id" and two Chinese names with empty keys. A reserved key must match the whole key, so
// "typeName" and "readOnly" pass while "Type" and "fn_ref" fail.
INSTANTIATE_TEST_SUITE_P(
    Naming, ConflictTest,
    testing::Values(
        ConflictCase{"Empty", {}, ""}, ConflictCase{"IdTwice", {"_id", "_id"}, ""},
        ConflictCase{"IdBesideUnderscoreId", {"id", "_id"}, ""},
        ConflictCase{"ChineseNamesHaveEmptyKeys", {"用户", "名称"}, ""},
        ConflictCase{"OnlyWholeKeysReserved", {"typeName", "readOnly", "models"}, ""},
        ConflictCase{"LaterNameInHand",
                     {"userName", "user_name"},
                     "ERR_NAME_CONFLICT:名称 \"user_name\" 与 \"userName\" 归一后相同（username）"},
        ConflictCase{"AgainstEarlierNotLast",
                     {"a", "b", "A"},
                     "ERR_NAME_CONFLICT:名称 \"A\" 与 \"a\" 归一后相同（a）"},
        ConflictCase{"Timestamps",
                     {"createdAt", "created_at"},
                     "ERR_NAME_CONFLICT:名称 \"created_at\" 与 \"createdAt\" 归一后相同（createdat）"},
        ConflictCase{"IdAndCapitalId", {"id", "ID"}, "ERR_NAME_CONFLICT:名称 \"ID\" 与 \"id\" 归一后相同（id）"},
        ConflictCase{"ReservedType", {"Type"}, "ERR_NAME_CONFLICT:名称 \"Type\" 归一后命中契约保留键 \"type\""},
        ConflictCase{"ReservedFnRef", {"fn_ref"}, "ERR_NAME_CONFLICT:名称 \"fn_ref\" 归一后命中契约保留键 \"fnref\""},
        ConflictCase{"ReservedLocalField",
                     {"local_field"},
                     "ERR_NAME_CONFLICT:名称 \"local_field\" 归一后命中契约保留键 \"localfield\""},
        ConflictCase{"ReservedAsyncFn",
                     {"ASYNC_FN"},
                     "ERR_NAME_CONFLICT:名称 \"ASYNC_FN\" 归一后命中契约保留键 \"asyncfn\""},
        ConflictCase{"ReservedAfterValidNames",
                     {"title", "depends"},
                     "ERR_NAME_CONFLICT:名称 \"depends\" 归一后命中契约保留键 \"depends\""},
        // A duplicate of a reserved name is reported as reserved: the reserved
        // name is never kept, so it never becomes a duplicate partner.
        ConflictCase{"ReservedFirstWins",
                     {"agg", "AGG"},
                     "ERR_NAME_CONFLICT:名称 \"agg\" 归一后命中契约保留键 \"agg\""}),
    case_name<ConflictCase>);

}  // namespace
}  // namespace orvane::naming
