// Query texts: tokens, the parser's trees and messages, and its nesting bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "json_print.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

namespace orvane::pipeline {
namespace {

using ::orvane::test::case_name;

// The tails of the argument and unreadable-character refusals.
const std::string kRootArguments = "（可用参数: condition / group / having / limit / pipeline / skip / sort）";
const std::string kUnreadHint = "（名字由字母、数字、_、$、. 组成且不以数字开头；参数值写作 @名字，值放在 params 中）";

// Turns each token into its JSON value through token_to_value and collects them in text order.
// Expected token lists can then be written as JSON and compared by value, not by spelling.
Json tokens_value(std::string_view text) {
  Json out = Json::array();
  for (const auto& t : token::tokenize(text)) out.push_back(token::token_to_value(t));
  return out;
}

// ---------------------------------------------------------------- tokens

struct TokenCase {
  std::string name;
  std::string text;
  std::string tokens;  // JSON array of {"t", "v"}
};
// Makes gtest print only the case name when a case fails. Otherwise it would dump the struct's raw
// bytes, which include control and malformed characters.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokenize : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, SplitsIntoPunctuationIdentifiersAndReferences) {
  const auto& c = GetParam();
  EXPECT_EQ(tokens_value(c.text), Json::parse(c.tokens));
}

// Each case pins a tokenizer rule. A digit-led run such as "9f" or "10" becomes one "?" token. An
// unreadable run takes the name characters after it, as in ";b" and "-name". A reference stops
// before "." and "$", so "$d" after "@c" starts a new identifier.
INSTANTIATE_TEST_SUITE_P(
    QueryText, Tokenize,
    testing::Values(
        TokenCase{"Empty", "", "[]"},
        TokenCase{"BlankOnly", " \t\r\n\v\f", "[]"},
        TokenCase{"SimpleBody", "users { name }",
                  R"([{"t":"id","v":"users"},{"t":"p","v":"{"},{"t":"id","v":"name"},{"t":"p","v":"}"}])"},
        TokenCase{"AllSixPunctuationMarks", "(){},:",
                  R"j([{"t":"p","v":"("},{"t":"p","v":")"},{"t":"p","v":"{"},{"t":"p","v":"}"},
                      {"t":"p","v":","},{"t":"p","v":":"}])j"},
        TokenCase{"IdentifierAndReferenceCharacters", "a.b $c _d @e9 9f",
                  R"([{"t":"id","v":"a.b"},{"t":"id","v":"$c"},{"t":"id","v":"_d"},
                      {"t":"ref","v":"@e9"},{"t":"?","v":"9f"}])"},
        // What follows a reference's "." is unreadable, never a name of its own.
        TokenCase{"ReferenceStopsAtDotAndDollar", "@a.b@c$d",
                  R"([{"t":"ref","v":"@a"},{"t":"?","v":".b"},{"t":"ref","v":"@c"},{"t":"id","v":"$d"}])"},
        TokenCase{"LoneAt", "@ @", R"([{"t":"ref","v":"@"},{"t":"ref","v":"@"}])"},
        TokenCase{"IdentifierTakesDigitsAfterItsStart", "a1$.x_", R"([{"t":"id","v":"a1$.x_"}])"},
        // Skipped, "first-name" would read the fields first and name.
        TokenCase{"OtherAsciiIsUnreadable", "'x' first-name a;b{c}",
                  R"([{"t":"?","v":"'x'"},{"t":"id","v":"first"},{"t":"?","v":"-name"},{"t":"id","v":"a"},
                      {"t":"?","v":";b"},{"t":"p","v":"{"},{"t":"id","v":"c"},{"t":"p","v":"}"}])"},
        TokenCase{"NumbersAreUnreadable", "limit: 10", R"([{"t":"id","v":"limit"},{"t":"p","v":":"},{"t":"?","v":"10"}])"},
        // Registration takes these names, so the text reads them whole.
        TokenCase{"NonAsciiLettersAreLetters", "用户名称ÄÖ Ärger tö abcédef @über",
                  R"([{"t":"id","v":"用户名称ÄÖ"},{"t":"id","v":"Ärger"},{"t":"id","v":"tö"},{"t":"id","v":"abcédef"},
                      {"t":"ref","v":"@über"}])"},
        TokenCase{"UnicodeWhiteSpaceSeparates", "a\u00A0b\u3000c\u2028d\u0085e",
                  R"([{"t":"id","v":"a"},{"t":"id","v":"b"},{"t":"id","v":"c"},{"t":"id","v":"d"},
                      {"t":"id","v":"e"}])"},
        TokenCase{"ControlCharacterIsUnreadable", "a\x01" "b", R"([{"t":"id","v":"a"},{"t":"?","v":"\u0001b"}])"}),
    case_name<TokenCase>);

// Malformed UTF-8 (a lone continuation byte, a truncated sequence, an
// overlong form) is unreadable and never swallows the punctuation after it.
// Compared as texts: JSON holds no malformed bytes.
TEST(QueryTextTokenize, MalformedBytesAreUnreadable) {
  // The literal is split before "b" because "\xAFb" would otherwise be read as one hex escape. The
  // lone "\x80" and the truncated "\xE4\xB8" each end before the punctuation that follows them.
  // The overlong "\xC0\xAF" absorbs the following "b", as an ASCII unreadable run does.
  const auto tokens = token::tokenize("a\x80{\xE4\xB8}\xC0\xAF" "b");
  std::vector<std::pair<std::string, std::string>> got;
  // Kind and text are compared as plain string pairs, so the malformed bytes never have to pass
  // through JSON.
  for (const auto& t : tokens) got.emplace_back(t.kind, t.text);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"id", "a"}, {"?", "\x80"}, {"p", "{"}, {"?", "\xE4\xB8"}, {"p", "}"}, {"?", "\xC0\xAF" "b"}};
  EXPECT_EQ(got, expected);
  // Positions count tokens, not bytes. "users", "{", "a" are tokens 0 to 2, so the bad byte is
  // reported at 3, escaped as \x80 in the message.
  auto parsed = parse::parse_gql("users { a\x80 }");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "ERR_GQL_PARSE:无法读取 \"\\x80\" 位置 3" + kUnreadHint);
}

// ---------------------------------------------------------------- parser

struct ParseCase {
  std::string name;
  std::string text;
  std::string ast;    // expected Ast::to_value, or empty when it fails
  std::string error;  // expected message when it fails
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, BuildsTheTreeOrFailsWithTheMessage) {
  const auto& c = GetParam();
  auto r = parse::parse_gql(c.text);
  // An empty expected tree selects the failure branch. So every success case must give a non-empty
  // tree, and every failure case leaves it empty.
  if (c.ast.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  // Streams the parser's message, so an unexpected refusal shows why it happened.
  ASSERT_TRUE(r.ok()) << r.error();
  // Trees are compared as JSON values. The expected text's spacing and line breaks do not matter,
  // only its content.
  EXPECT_EQ(r->to_value(), Json::parse(c.ast));
}

constexpr const char* kUsersName =
    R"({"model":"users","params":{},"fields":["name"],"relations":{}})";

// Error positions are token indexes. For example, "users(limit: , skip" puts the stray comma at
// token 4 and "Num(where" puts "where" at 2. Leading "$" signs are stripped from argument names,
// so "$limit" and "$$limit" share one key, and the later value, "@cond", is the one kept. A
// relation accepts fewer arguments than the root, and the root alone accepts pipeline.
INSTANTIATE_TEST_SUITE_P(
    QueryText, Parse,
    testing::Values(
        ParseCase{"ModelAlone", "users", R"({"model":"users","params":{},"fields":[],"relations":{}})", ""},
        ParseCase{"EmptyBody", "users {}", R"({"model":"users","params":{},"fields":[],"relations":{}})", ""},
        ParseCase{"FullQuery",
                  "users(condition: @cond, limit: @n) { name, email, posts(sort: @s) { title } }",
                  R"({"model":"users","params":{"condition":"@cond","limit":"@n"},"fields":["name","email"],
                      "relations":{"posts":{"params":{"sort":"@s"},"fields":["title"],"relations":{}}}})",
                  ""},
        ParseCase{"CommasAreOptionalAndRepeatable", "users { ,a,, b c, }",
                  R"({"model":"users","params":{},"fields":["a","b","c"],"relations":{}})", ""},
        ParseCase{"DuplicateFieldsKept", "users { a, a }",
                  R"({"model":"users","params":{},"fields":["a","a"],"relations":{}})", ""},
        ParseCase{"DollarPrefixesFoldIntoOneKey", "users($limit: @n, $$limit: @cond)",
                  R"({"model":"users","params":{"limit":"@cond"},"fields":[],"relations":{}})", ""},
        ParseCase{"ParameterCommasOptional", "users(skip: @x limit: @y)",
                  R"({"model":"users","params":{"limit":"@y","skip":"@x"},"fields":[],"relations":{}})", ""},
        ParseCase{"NamesBeyondAscii", "Ärger(condition: @über) { tö, Café(limit: @n) { ö } }",
                  R"({"model":"Ärger","params":{"condition":"@über"},"fields":["tö"],
                      "relations":{"Café":{"params":{"limit":"@n"},"fields":["ö"],"relations":{}}}})",
                  ""},
        ParseCase{"EveryRootArgument",
                  "m(condition: @a, group: @b, having: @c, limit: @d, pipeline: @e, skip: @f, sort: @g)",
                  R"({"model":"m","params":{"condition":"@a","group":"@b","having":"@c","limit":"@d","pipeline":"@e",
                      "skip":"@f","sort":"@g"},"fields":[],"relations":{}})",
                  ""},
        // An argument the text does not know would be dropped, and with it
        // the condition it meant.
        ParseCase{"UnknownArgument", "Num(where: @c) { n }", "",
                  "ERR_GQL_PARSE:查询 没有参数 \"where\" 位置 2" + kRootArguments},
        ParseCase{"ArgumentNamesAreCaseSensitive", "Num(Condition: @c)", "",
                  "ERR_GQL_PARSE:查询 没有参数 \"Condition\" 位置 2" + kRootArguments},
        ParseCase{"LoneDollarIsNoArgument", "users($: @n)", "",
                  "ERR_GQL_PARSE:查询 没有参数 \"$\" 位置 2" + kRootArguments},
        ParseCase{"RelationArgumentUnknown", "users { posts(group: @g) { a } }", "",
                  "ERR_GQL_PARSE:关系 \"posts\" 没有参数 \"group\" 位置 4（可用参数: condition / limit / skip / sort）"},
        ParseCase{"PunctuationValueRefused", "users(limit: , skip: @n)", "",
                  "ERR_GQL_PARSE:参数 limit 的值须写作 @名字（值放在 params 中），实际 p(,) 位置 4"},
        ParseCase{"BareIdentifierValueRefused", "users(condition: c)", "",
                  "ERR_GQL_PARSE:参数 condition 的值须写作 @名字（值放在 params 中），实际 id(c) 位置 4"},
        ParseCase{"MissingValueAtTheEnd", "users($limit:", "",
                  "ERR_GQL_PARSE:参数 limit 缺少值 但已到达末尾（写作 limit: @名字）"},
        ParseCase{"EmptyParamsMakeARelation", "users { posts() }",
                  R"({"model":"users","params":{},"fields":[],
                      "relations":{"posts":{"params":{},"fields":[],"relations":{}}}})",
                  ""},
        ParseCase{"RootPipelineAccepted", "users($pipeline: @p)",
                  R"({"model":"users","params":{"pipeline":"@p"},"fields":[],"relations":{}})", ""},
        ParseCase{"TrailingTokens", "users { name } trailing (tokens", "",
                  "ERR_GQL_PARSE:根查询之后多出 \"trailing\" 位置 4（一个查询文本只含一个根模型）"},
        ParseCase{"NestedRelations", "a { b { c { d } } }",
                  R"({"model":"a","params":{},"fields":[],"relations":{"b":{"params":{},"fields":[],
                      "relations":{"c":{"params":{},"fields":["d"],"relations":{}}}}}})",
                  ""},
        ParseCase{"EmptyText", "", "", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ParseCase{"StartsWithReference", "@cond { name }", "",
                  "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@cond) 位置 0"},
        ParseCase{"LiteralNumberValue", "users(limit: 10) { name }", "",
                  "ERR_GQL_PARSE:无法读取 \"10\" 位置 4" + kUnreadHint},
        // Refused wherever it stands, even past the root body.
        ParseCase{"UnreadableAfterTheBody", "users { name } -", "",
                  "ERR_GQL_PARSE:无法读取 \"-\" 位置 4" + kUnreadHint},
        ParseCase{"SecondRoot", "users { name } posts { title }", "",
                  "ERR_GQL_PARSE:根查询之后多出 \"posts\" 位置 4（一个查询文本只含一个根模型）"},
        ParseCase{"StrayBraceAfterTheBody", "users { name } }", "",
                  "ERR_GQL_PARSE:根查询之后多出 \"}\" 位置 4（一个查询文本只含一个根模型）"},
        ParseCase{"UnclosedBody", "users { name", "", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"},
        ParseCase{"UnclosedParams", "users(limit: @x", "", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"},
        ParseCase{"MissingColon", "users(limit @x)", "", "ERR_GQL_PARSE:期望 p(:) 实际 ref(@x) 位置 3"},
        ParseCase{"DottedReferenceValue", "users(condition: @cond.x)", "",
                  "ERR_GQL_PARSE:无法读取 \".x\" 位置 5" + kUnreadHint},
        ParseCase{"ReferenceAsField", "users { @x }", "",
                  "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@x) 位置 2"},
        ParseCase{"RelationPipelineRefused", "users { posts($pipeline: @p) { a } }", "",
                  "ERR_GQL_PARSE:关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"}),
    case_name<ParseCase>);

// The text names "posts" twice with different bodies, and places the body-less "tags" between
// them. That "tags" becomes a plain field rather than a relation.
TEST(QueryTextParse, KeepsRelationsInTextOrderWithRepeats) {
  // The JSON form collapses repeats, so the list itself is checked.
  auto r = parse::parse_gql("users { posts { a }, tags, posts { b } }");
  ASSERT_TRUE(r.ok()) << r.error();
  // A size of 2 shows that the second "posts" was appended, not merged into or overwriting the
  // first. Its fields stay ["b"] apart from the first one's ["a"].
  ASSERT_EQ(r->relations.size(), 2u);
  EXPECT_EQ(r->relations[0].first, "posts");
  EXPECT_EQ(r->relations[0].second.fields, std::vector<std::string>{"a"});
  EXPECT_EQ(r->relations[1].second.fields, std::vector<std::string>{"b"});
  EXPECT_EQ(r->fields, std::vector<std::string>{"tags"});
}

// Parsing the tokenizer's output directly must give the same tree as parse_gql on the raw text.
// For this input, parse_gql behaves as tokenizing followed by parsing.
TEST(QueryTextParse, ParseOfTokensMatchesParseOfText) {
  const std::string text = "users(limit: @n) { name, posts { title } }";
  auto from_tokens = parse::parse(token::tokenize(text));
  auto from_text = parse::parse_gql(text);
  ASSERT_TRUE(from_tokens.ok() && from_text.ok());
  EXPECT_EQ(from_tokens->to_value(), from_text->to_value());
}

// ---------------------------------------------------------------- nesting bound

// "m { a { a { ... } } }" with `bodies` bodies, the root's included.
std::string nested(std::size_t bodies) {
  // For example, nested(3) builds "m { a { a { a } } }": three bodies, the innermost holding "a"
  // as a field.
  std::string text = "m";
  for (std::size_t i = 0; i < bodies; ++i) text += " { a";
  for (std::size_t i = 0; i < bodies; ++i) text += " }";
  return text;
}

TEST(QueryTextDepth, AcceptsTheBoundAndRefusesOneMore) {
  // Exactly kMaxBodyDepth bodies, counting the root's, must still parse.
  auto at_bound = parse::parse_gql(nested(parse::kMaxBodyDepth));
  ASSERT_TRUE(at_bound.ok()) << at_bound.error();
  std::size_t levels = 0;
  // Follows the first relation of each level down until a level has none. The innermost "a" has no
  // body, so it is a field, not a relation. That leaves one fewer relation level than bodies.
  for (const auto* rels = &at_bound->relations; !rels->empty(); rels = &rels->front().second.relations) ++levels;
  EXPECT_EQ(levels, parse::kMaxBodyDepth - 1);

  // Tokens: "m", then "{", "a" per body; the 65th "{" stands at 1 + 2 * 64.
  auto past = parse::parse_gql(nested(parse::kMaxBodyDepth + 1));
  ASSERT_FALSE(past.ok());
  // The refusal names the brace that would open the next body. It comes before anything inside
  // that body is read. For the message's 64 this is token 129.
  EXPECT_EQ(past.error(), "ERR_GQL_PARSE:嵌套层级超限（最多 64 层）位置 129");
}

TEST(QueryTextDepth, HostileNestingFailsCleanly) {
  std::string deep = "users";
  // The bodies are never closed, and the text is far deeper than the bound. The same message and
  // position as the bounded case show that the parser stops at the 65th "{". It does not read on
  // toward the end of the text.
  for (int i = 0; i < 100000; ++i) deep += " { a";
  auto r = parse::parse_gql(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ERR_GQL_PARSE:嵌套层级超限（最多 64 层）位置 129");

  // Parameters do not nest, but a relation's parameters sit between bodies.
  std::string with_params = "users";
  // Each level adds the tokens "{", "a", "(", "x", ":", "@y", ")". Only failure is asserted here,
  // not which refusal the parser reports first.
  for (int i = 0; i < 100000; ++i) with_params += " { a(x: @y)";
  EXPECT_FALSE(parse::parse_gql(with_params).ok());

  // With no model name, the root fails on the very first token, which is expected to be an
  // identifier. The depth check is never reached, so the message is the plain "expected id" one at
  // position 0.
  auto bare = parse::parse_gql(std::string(100000, '{'));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 0");
}

}  // namespace
}  // namespace orvane::pipeline
