// Content paths, external-URL detection, percent-encoding, templates and
// composed resource URLs.
#include <gtest/gtest.h>

#include <string>

#include "json.hpp"
#include "json_text.hpp"
#include "resource.hpp"
#include "case_name.hpp"

namespace orvane::resource {
namespace {

using ::orvane::test::case_name;

// Either a value or a failure message, so error cases sit in the same tables.
struct Outcome {
  // True when the call is expected to succeed; text then holds the expected value, otherwise the
  // exact error message.
  bool ok;
  std::string text;
};
// Builds an expected success holding the returned text.
Outcome Ok(std::string text) { return {true, std::move(text)}; }
// Builds an expected failure holding the exact error message.
Outcome Err(std::string text) { return {false, std::move(text)}; }

// Checks success or failure first with ASSERT, so a wrong outcome stops before the texts are
// compared. The streamed text is whichever of value or error the result holds, so the failure
// shows what actually came back. After the assert, r.ok() equals want.ok, so the second check
// compares like with like: the value against a value, or the error against a message.
void expect_outcome(const Result<std::string>& r, const Outcome& want) {
  ASSERT_EQ(r.ok(), want.ok) << (r.ok() ? r.value() : r.error());
  EXPECT_EQ(r.ok() ? r.value() : r.error(), want.text);
}

// ---- content_path ----------------------------------------------------------

struct ContentPathCase {
  std::string name;
  std::string reference;
  Outcome want;
};

// Parameterised over ContentPathCase; each case becomes one named test through case_name.
class ContentPathTest : public testing::TestWithParam<ContentPathCase> {};

// content_path puts the reference under a shard named by its first two bytes: "abcdef" gives
// "objects/ab/abcdef". "ab" gives "objects/ab/ab", so a two-byte reference is its own shard.
TEST_P(ContentPathTest, ShardsByFirstTwoBytes) {
  expect_outcome(content_path(GetParam().reference), GetParam().want);
}

// The rows fix the order of the checks. Length under two comes first: "." fails on length, not on
// its dot. A leading dot comes next: "./ab" passes length and fails on the dot before its slash is
// seen. Any byte outside letters, digits and "-_.~" fails last. The NulByte row builds both
// strings with explicit byte counts, so the embedded '\0' is kept rather than ending the literal.
INSTANTIATE_TEST_SUITE_P(
    Resource, ContentPathTest,
    testing::Values(
        ContentPathCase{"Plain", "abcdef", Ok("objects/ab/abcdef")},
        ContentPathCase{"TwoBytes", "ab", Ok("objects/ab/ab")},
        ContentPathCase{"AllowedPunctuation", "a-b_c.d~E9", Ok("objects/a-/a-b_c.d~E9")},
        ContentPathCase{"Empty", "", Err("sha1 非法（长度 < 2）: \"\"")},
        ContentPathCase{"OneByte", "a", Err("sha1 非法（长度 < 2）: \"a\"")},
        // Length is checked before the other rules.
        ContentPathCase{"OneByteDot", ".", Err("sha1 非法（长度 < 2）: \".\"")},
        ContentPathCase{"ParentDir", "../x", Err("sha1 非法（以 . 开头）: \"../x\"")},
        ContentPathCase{"HiddenName", ".ab", Err("sha1 非法（以 . 开头）: \".ab\"")},
        // The leading dot is reported before the slash it is followed by.
        ContentPathCase{"DotThenSlash", "./ab", Err("sha1 非法（以 . 开头）: \"./ab\"")},
        ContentPathCase{"EscapesViaInnerDots", "ab/../../c", Err("sha1 非法（含不允许的字符）: \"ab/../../c\"")},
        ContentPathCase{"QueryAndFragment", "a?b#", Err("sha1 非法（含不允许的字符）: \"a?b#\"")},
        ContentPathCase{"Blank", "ab cd", Err("sha1 非法（含不允许的字符）: \"ab cd\"")},
        ContentPathCase{"Backslash", "ab\\cd", Err("sha1 非法（含不允许的字符）: \"ab\\cd\"")},
        ContentPathCase{"Percent", "ab%2F", Err("sha1 非法（含不允许的字符）: \"ab%2F\"")},
        // A multi-byte first character would be cut in half by the shard.
        ContentPathCase{"NonAsciiFirst", "éabc", Err("sha1 非法（含不允许的字符）: \"éabc\"")},
        ContentPathCase{"NonAsciiLater", "abé", Err("sha1 非法（含不允许的字符）: \"abé\"")},
        ContentPathCase{"NulByte", std::string("ab\0c", 4),
                        Err(std::string("sha1 非法（含不允许的字符）: \"ab\0c\"", 46))}),
    case_name<ContentPathCase>);

// ---- is_external_url -------------------------------------------------------

struct ExternalCase {
  // Label used by case_name for the generated test name.
  std::string name;
  std::string reference;
  // Expected result of is_external_url for the reference.
  bool external;
};

// Parameterised over ExternalCase.
class ExternalUrlTest : public testing::TestWithParam<ExternalCase> {};

// Compares the detected flag with the table's expectation.
TEST_P(ExternalUrlTest, Detects) { EXPECT_EQ(is_external_url(GetParam().reference), GetParam().external); }

INSTANTIATE_TEST_SUITE_P(
    Resource, ExternalUrlTest,
    testing::Values(ExternalCase{"Http", "http://x", true}, ExternalCase{"Https", "https://x/y", true},
                    ExternalCase{"DataAlone", "data:", true},
                    ExternalCase{"CapitalsWithBlanks", "  HTTPS://EXAMPLE.COM/A  ", true},
                    ExternalCase{"AsciiWhitespaceMix", "\t\n\v\f\r Data:x", true},
                    ExternalCase{"NoBreakSpace", "\u00A0http://x", true},
                    ExternalCase{"NextLine", "\u0085http://x", true},
                    ExternalCase{"OghamSpace", "\u1680http://x", true},
                    ExternalCase{"EnQuadAndHairSpace", "\u2000\u200Ahttp://x", true},
                    ExternalCase{"LineAndParagraphSeparators", "\u2028\u2029http://x", true},
                    ExternalCase{"NarrowAndMathSpaces", "\u202F\u205Fhttp://x", true},
                    ExternalCase{"IdeographicSpace", "\u3000https://x", true},
                    ExternalCase{"ZeroWidthSpaceIsNotWhite", "\u200Bhttp://x", false},
                    ExternalCase{"SingleSlash", "http:/x", false}, ExternalCase{"NoScheme", "abcdef", false},
                    ExternalCase{"Ftp", "ftp://x", false}, ExternalCase{"Empty", "", false},
                    ExternalCase{"OnlyBlanks", "   ", false},
                    ExternalCase{"PrefixCut", "https:/", false},
                    ExternalCase{"InnerBlank", "http ://x", false}),
    case_name<ExternalCase>);

// ---- percent_encode, scalar_to_string, render --------------------------------

TEST(ResourcePercentEncode, KeepsOnlyUnreservedBytes) {
  // An empty input gives an empty output.
  EXPECT_EQ(percent_encode(""), "");
  // Letters, digits and "-._~" pass through unchanged.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Every other byte becomes "%" plus two uppercase hex digits: a blank gives "%20" and a slash
  // gives "%2F".
  EXPECT_EQ(percent_encode("x y/z"), "x%20y%2Fz");
  // The characters that carry meaning in a query, "%" included, are escaped too.
  EXPECT_EQ(percent_encode("?&=%+#"), "%3F%26%3D%25%2B%23");
  // Encoding works byte by byte, so the two UTF-8 bytes of "é" give two escapes.
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  // The string is built with an explicit length so the NUL byte is part of the input and encodes
  // as "%00".
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

// scalar_to_string writes booleans as words and numbers in full. The largest unsigned 64-bit value
// keeps all its digits, and doubles use their short form: 0.1 gives "0.1" and 1e300 gives
// "1e+300". Strings come out without quotes. Null, arrays and objects all give "".
TEST(ResourceScalarToString, WritesScalarsAndBlanksTheRest) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json(true), "true"},           {Json(false), "false"},
      {Json(1), "1"},                 {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.5), "1.5"},             {Json(0.1), "0.1"},
      {Json(1e300), "1e+300"},        {Json("a b"), "a b"},
      {Json(""), ""},                 {Json(nullptr), ""},
      {Json::array({1}), ""},         {Json::object({{"a", 1}}), ""},
  };
  // The dumped value names the failing case, since the table has no labels.
  for (const auto& c : cases) EXPECT_EQ(scalar_to_string(c.value), c.text) << c.value.dump();
}

struct RenderCase {
  std::string name;
  std::string tmpl;
  std::string out;
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, SubstitutesKnownNames) {
  // The odd entries test how a name is read. "{x" is a name that holds a brace, "" is the empty
  // name, and "loop" has a value that itself looks like a placeholder.
  const Vars vars{{"key", "abc"}, {"ext", "png"}, {"{x", "INNER"}, {"", "EMPTY"}, {"loop", "{key}"}};
  EXPECT_EQ(render(GetParam().tmpl, vars), GetParam().out);
}

// "{{key}}" shows how names are read. The name runs from the first "{" to the first "}", so it is
// "{key". That name is unknown, so "{{key}" is kept as written and the final "}" is copied, giving
// "{{key}}". An unclosed "{" leaves the rest of the template untouched. A substituted value is not
// scanned again.
INSTANTIATE_TEST_SUITE_P(
    Resource, RenderTest,
    testing::Values(RenderCase{"Empty", "", ""}, RenderCase{"NoBraces", "a/b", "a/b"},
                    RenderCase{"Single", "{key}", "abc"}, RenderCase{"Two", "{key}.{ext}", "abc.png"},
                    RenderCase{"UnknownKept", "{key}.{nope}", "abc.{nope}"},
                    RenderCase{"UnclosedKeepsRest", "a{key", "a{key"},
                    RenderCase{"UnclosedAfterValue", "{key}/{ext", "abc/{ext"},
                    RenderCase{"StrayCloseCopied", "a}b{key}}", "a}babc}"},
                    // The name runs from the first "{" to the first "}".
                    RenderCase{"NameHoldsBrace", "{{x}", "INNER"},
                    RenderCase{"NestedUnknownKept", "{{key}}", "{{key}}"},
                    RenderCase{"EmptyName", "{}", "EMPTY"},
                    RenderCase{"ValuesNotRescanned", "{loop}", "{key}"}),
    case_name<RenderCase>);

// ---- compose_url -----------------------------------------------------------

struct ComposeCase {
  std::string name;
  std::string reference;
  Json cfg;
  Outcome want;
};

class ComposeUrlTest : public testing::TestWithParam<ComposeCase> {};

// compose_url either returns the URL built from the reference and config, or an error.
TEST_P(ComposeUrlTest, Composes) {
  expect_outcome(compose_url(GetParam().reference, GetParam().cfg), GetParam().want);
}

using ::orvane::test::J;

INSTANTIATE_TEST_SUITE_P(
    Resource, ComposeUrlTest,
    testing::Values(
        ComposeCase{"NullConfigUsesKey", "abc", Json(nullptr), Ok("abc")},
        ComposeCase{"NonObjectConfig", "abc", J(R"([{"baseUrl":"http://h"}])"), Ok("abc")},
        ComposeCase{"BaseTrimmedContentPath", "abcdef",
                    J(R"({"baseUrl":"https://cdn.x//","pathTemplate":"{contentPath}"})"),
                    Ok("https://cdn.x/objects/ab/abcdef")},
        ComposeCase{"TemplateWithSlash", "abc", J(R"({"baseUrl":"http://h/","pathTemplate":"/f/{sha1}"})"),
                    Ok("http://h/f/abc")},
        ComposeCase{"BaseOnlySlash", "abc", J(R"({"baseUrl":"/"})"), Ok("/abc")},
        ComposeCase{"EmptyBase", "abc", J(R"({"baseUrl":""})"), Ok("abc")},
        ComposeCase{"NonStringBaseAndTemplate", "abc", J(R"({"baseUrl":5,"pathTemplate":["x"]})"), Ok("abc")},
        ComposeCase{"VarsExtension", "abc", J(R"({"pathTemplate":"{key}.{ext}","vars":{"ext":"png"}})"),
                    Ok("abc.png")},
        ComposeCase{"MissingVarKept", "abc", J(R"({"pathTemplate":"{key}.{ext}"})"), Ok("abc.{ext}")},
        ComposeCase{"VarsOverrideKey", "abc", J(R"({"vars":{"key":"other"}})"), Ok("other")},
        ComposeCase{"VarsScalarText", "abc",
                    J(R"({"pathTemplate":"{a}|{b}|{c}|{d}|{e}","vars":{"a":true,"b":2.5,"c":[1],"d":null,"e":-3}})"),
                    Ok("true|2.5|||-3")},
        // Host variables are inserted as they stand, unencoded.
        ComposeCase{"VarsNotEncoded", "abc", J(R"({"pathTemplate":"{p}/{key}","vars":{"p":"a b/c?"}})"),
                    Ok("a b/c?/abc")},
        ComposeCase{"NonObjectVarsIgnored", "abc", J(R"({"vars":"x"})"), Ok("abc")},
        ComposeCase{"QueryRenderedThenEncoded", "abc", J(R"({"query":{"t":1,"a":"x y/{key}"}})"),
                    Ok("abc?a=x%20y%2Fabc&t=1")},
        ComposeCase{"QueryKeyEncoded", "abc", J(R"({"query":{"a b":"1"}})"), Ok("abc?a%20b=1")},
        ComposeCase{"QueryNullValue", "abc", J(R"({"query":{"k":null}})"), Ok("abc?k=")},
        ComposeCase{"EmptyQuery", "abc", J(R"({"query":{}})"), Ok("abc")},
        ComposeCase{"NonObjectQuery", "abc", J(R"({"query":[1]})"), Ok("abc")},
        ComposeCase{"QueryAfterExistingQuestionMark", "abc", J(R"({"pathTemplate":"{key}?v=1","query":{"w":2}})"),
                    Ok("abc?v=1?w=2")},
        ComposeCase{"ExternalUnchanged", "  HTTPS://X/y  ", Json(nullptr), Ok("  HTTPS://X/y  ")},
        ComposeCase{"ExternalIgnoresTemplate", "data:x", J(R"({"baseUrl":"http://h","pathTemplate":"{contentPath}"})"),
                    Ok("data:x")},
        ComposeCase{"PassthroughFalse", "  HTTPS://X/y  ", J(R"({"externalPassthrough":false})"),
                    Err("外部 URL 直返被禁用: \"  HTTPS://X/y  \"")},
        ComposeCase{"PassthroughZero", "http://x", J(R"({"externalPassthrough":0})"), Ok("http://x")},
        ComposeCase{"PassthroughNull", "http://x", J(R"({"externalPassthrough":null})"), Ok("http://x")},
        ComposeCase{"EmptyReference", "", J(R"({"externalPassthrough":false})"), Err("resource reference 为空")},
        // contentPath is computed even when the template does not use it.
        ComposeCase{"OneByteReference", "a", Json(nullptr), Err("sha1 非法（长度 < 2）: \"a\"")},
        ComposeCase{"TraversalReference", "../etc", J(R"({"baseUrl":"http://h"})"),
                    Err("sha1 非法（以 . 开头）: \"../etc\"")},
        ComposeCase{"QueryInReference", "ab?x=1", Json(nullptr), Err("sha1 非法（含不允许的字符）: \"ab?x=1\"")}),
    case_name<ComposeCase>);

}  // namespace
}  // namespace orvane::resource
