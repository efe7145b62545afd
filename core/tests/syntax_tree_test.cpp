// The syntax tree's JSON form, its reading back, copies and parameter
// resolution.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "json_print.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/parse.hpp"

namespace orvane::pipeline::ast {
namespace {

using ::orvane::test::case_name;

struct ReadCase {
  std::string name;
  std::string input;
  std::string written;  // Ast::to_value of what was read, or empty on failure
  std::string error;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AstFromValue : public testing::TestWithParam<ReadCase> {};

TEST_P(AstFromValue, ReadsLenientlyOrRefuses) {
  const auto& c = GetParam();
  auto r = Ast::from_value(Json::parse(c.input));
  // An empty written text selects the failure branch, so every success row must give a non-empty
  // expected form.
  if (c.written.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  // Comparing the re-written form shows how reading normalised the input: missing containers
  // appear empty and wrongly typed field names become empty strings.
  EXPECT_EQ(r->to_value(), Json::parse(c.written));
}

// Wrongly typed values are read as empty rather than refused, non-string params are dropped and
// unknown keys such as extra vanish, but a top-level value or a relation at any depth that is not
// an object is refused.
INSTANTIATE_TEST_SUITE_P(
    SyntaxTree, AstFromValue,
    testing::Values(
        ReadCase{"Array", "[]", "", "Ast 必须是对象"},
        ReadCase{"Empty", "{}", R"({"model":"","params":{},"fields":[],"relations":{}})", ""},
        ReadCase{"WrongTypesReadAsEmpty", R"({"model": 5, "fields": ["a", 1, null, "b"]})",
                 R"({"model":"","params":{},"fields":["a","","","b"],"relations":{}})", ""},
        ReadCase{"OnlyTextParamsKept", R"({"params": {"a": "@cond", "b": 3}})",
                 R"({"model":"","params":{"a":"@cond"},"fields":[],"relations":{}})", ""},
        ReadCase{"RelationNotAnObject", R"({"relations": {"posts": 1}})", "", "RelAst 必须是对象"},
        ReadCase{"NestedRelationNotAnObject", R"({"relations": {"a": {"relations": {"b": []}}}})", "",
                 "RelAst 必须是对象"},
        ReadCase{"ContainersOfTheWrongTypeReadAsEmpty",
                 R"({"model": "m", "params": [], "fields": {}, "relations": [1], "extra": 1})",
                 R"({"model":"m","params":{},"fields":[],"relations":{}})", ""},
        ReadCase{"RelationsReadInNameOrder",
                 R"({"relations": {"b": {"fields": ["x"]}, "a": {"params": {"k": "@v"}}}})",
                 R"({"model":"","params":{},"fields":[],"relations":{
                     "a":{"params":{"k":"@v"},"fields":[],"relations":{}},
                     "b":{"params":{},"fields":["x"],"relations":{}}}})",
                 ""}),
    case_name<ReadCase>);

TEST(SyntaxTree, RelationsReadBackInNameOrder) {
  auto r = Ast::from_value(Json::parse(R"({"relations": {"b": {}, "a": {}}})"));
  ASSERT_TRUE(r.ok());
  // Relations are kept as a list of name and body pairs, and reading puts them in name order even
  // though b comes first in the text.
  ASSERT_EQ(r->relations.size(), 2u);
  EXPECT_EQ(r->relations[0].first, "a");
  EXPECT_EQ(r->relations[1].first, "b");
}

TEST(SyntaxTree, RepeatedRelationWritesTheLastSelection) {
  Ast a;
  a.model = "users";
  RelAst first, second;
  first.fields = {"a"};
  second.fields = {"b"};
  // Two entries share one name; to_value writes them under that name in turn, so only the later
  // selection, fields ["b"], remains.
  a.relations = {{"posts", first}, {"posts", second}};
  EXPECT_EQ(a.to_value()["relations"],
            Json::parse(R"({"posts":{"params":{},"fields":["b"],"relations":{}}})"));
}

TEST(SyntaxTree, RoundTripOfAParsedQueryIsStable) {
  auto parsed = parse::parse_gql("u(condition: @c) { z, a, posts(limit: @n) { t, tags { x } }, author }");
  ASSERT_TRUE(parsed.ok());
  // Writing, reading back and writing again must give the same value, so from_value loses nothing
  // that to_value writes for a parsed query.
  const Json written = parsed->to_value();
  auto back = Ast::from_value(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->to_value(), written);
}

TEST(SyntaxTree, CloneIsIndependent) {
  auto parsed = parse::parse_gql("u { a, posts { t } }");
  ASSERT_TRUE(parsed.ok());
  // clone makes a deep copy: edits to its field list, a nested relation's fields and its params
  // must leave the original equal to a fresh parse of the same text.
  Ast copy = parsed->clone();
  copy.fields.push_back("b");
  copy.relations[0].second.fields.push_back("x");
  copy.params["k"] = "@v";
  EXPECT_EQ(parsed->to_value(), parse::parse_gql("u { a, posts { t } }")->to_value());
}

// {"relations": {"r": {"relations": {"r": ... }}}} with `levels` relations.
Json nested_relations(std::size_t levels) {
  Json root = Json::object();
  Json* at = &root;
  // Each step makes the current level's relations.r object and moves into it; the innermost is
  // then set to an empty object, e.g. 2 levels gives {"relations":{"r":{"relations":{"r":{}}}}}.
  for (std::size_t i = 0; i < levels; ++i) at = &(*at)["relations"]["r"];
  *at = Json::object();
  return root;
}

TEST(SyntaxTree, ReadingBoundsRelationDepth) {
  // Exactly kMaxRelationDepth levels read; one more is refused with the depth message.
  EXPECT_TRUE(Ast::from_value(nested_relations(kMaxRelationDepth)).ok());
  auto past = Ast::from_value(nested_relations(kMaxRelationDepth + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "Ast 关系嵌套层级超限（最多 64 层）");
  // A value 100000 levels deep is likewise refused with an error result.
  EXPECT_FALSE(Ast::from_value(nested_relations(100000)).ok());
  // The deepest tree the parser builds reads back.
  std::string text = "m";
  // Builds "m { a { a ... } }" with kMaxBodyDepth nested bodies; the parser accepts it, and its
  // written form must read back, so the reader's limit admits the parser's deepest tree.
  for (std::size_t i = 0; i < parse::kMaxBodyDepth; ++i) text += " { a";
  for (std::size_t i = 0; i < parse::kMaxBodyDepth; ++i) text += " }";
  auto parsed = parse::parse_gql(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(Ast::from_value(parsed->to_value()).ok());
}

// ---------------------------------------------------------------- parameters

struct ParamCase {
  std::string name;
  std::string text;    // the value text stored under "k"; "-" for no entry
  std::string params;  // the request's params
  std::string value;   // expected JSON, or empty for absent
};
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class ResolveParam : public testing::TestWithParam<ParamCase> {};

// The first character of the stored text is dropped, whatever it is, and the rest is looked up as
// a member of params.
TEST_P(ResolveParam, NamesTheEntryWithoutTheFirstCharacter) {
  const auto& c = GetParam();
  ParamMap map;
  if (c.text != "-") map["k"] = c.text;
  const Json params = Json::parse(c.params);
  // A pointer to the member inside params, or nullptr when there is none.
  const Json* got = resolve_param(map, "k", params);
  if (c.value.empty()) {
    EXPECT_EQ(got, nullptr);
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, Json::parse(c.value));
  }
}

// A null member still resolves to a non-null pointer; empty text resolves to nothing even with a
// "" member, while "@" names ""; "limit" looks up "imit"; "éx" resolves to the "" member rather
// than "x"; params that are not an object give nothing.
INSTANTIATE_TEST_SUITE_P(
    SyntaxTree, ResolveParam,
    testing::Values(ParamCase{"Reference", "@cond", R"({"cond": {"age": 3}})", R"({"age": 3})"},
                    ParamCase{"MissingMember", "@other", R"({"cond": {"age": 3}})", ""},
                    ParamCase{"NullIsAValue", "@cond", R"({"cond": null})", "null"},
                    ParamCase{"NoEntry", "-", R"({"cond": 1})", ""},
                    ParamCase{"EmptyText", "", R"({"": 1})", ""},
                    ParamCase{"LoneAtNamesTheEmptyName", "@", R"({"": 7})", "7"},
                    ParamCase{"BareIdentifierLosesItsFirstLetter", "limit", R"({"imit": 5, "limit": 9})", "5"},
                    ParamCase{"MultiByteFirstCharacterNamesTheEmptyName", "éx", R"({"": 1, "x": 2})", "1"},
                    ParamCase{"ParamsNotAnObject", "@a", "[1]", ""}),
    case_name<ParamCase>);

}  // namespace
}  // namespace orvane::pipeline::ast
