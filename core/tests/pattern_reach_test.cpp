// Which texts a pattern matches where a plain reading decides: every text,
// blank texts only, or not known here. A pattern read as matching every
// text when it does not would refuse a caller's write; one that does but is
// read as unknown would let a write reach every row.
#include "pattern_reach.hpp"

#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"

namespace orvane::pattern_reach {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;

struct ReachCase {
  std::string name;
  const char* pattern;
  const char* options;
  Reach expected;
};

class PatternReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(PatternReach, ReadsWhatItCanDecide) {
  const auto& c = GetParam();
  EXPECT_EQ(reach(c.pattern, c.options), c.expected) << c.pattern << " /" << c.options;
}

constexpr Reach E = Reach::EveryText, B = Reach::BlankOnly, U = Reach::Unknown;

INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternReach,
    ::testing::Values(
        // Empty at the start of any text.
        ReachCase{"Empty", "", "", E}, ReachCase{"AnyRun", ".*", "", E}, ReachCase{"Start", "^", "", E},
        ReachCase{"StartOfText", "\\A", "", E}, ReachCase{"OptionalLetter", "a?", "", E},
        ReachCase{"LazyRun", "a*?", "", E}, ReachCase{"PossessiveRun", "a*+", "", E},
        ReachCase{"ZeroCount", "a{0}", "", E}, ReachCase{"ZeroToThree", "a{0,3}", "", E},
        ReachCase{"OptionalGroup", "(ab)?", "", E}, ReachCase{"GroupOfRuns", "(?:a*b*)", "", E},
        ReachCase{"NamedGroupOfRun", "(?<n>x*)", "", E}, ReachCase{"EmptyBranch", "abc|", "", E},
        ReachCase{"StartThenRun", "^\\d*", "", E}, ReachCase{"RunThenStart", "a*^", "", E},
        ReachCase{"ClassRun", "[a-z\\]]*", "", E}, ReachCase{"GroupOfEmptyBranch", "(a|)", "", E},
        ReachCase{"RepeatedEmptyGroup", "(a?)+", "", E}, ReachCase{"InlineOptionsAlone", "(?i)", "", E},
        ReachCase{"MultiByteRun", "é*", "", E}, ReachCase{"StartTwice", "^^", "", E},
        // Empty at the end of any text.
        ReachCase{"End", "$", "", E}, ReachCase{"RunThenEnd", ".*$", "", E}, ReachCase{"EndOfText", "\\z", "", E},
        ReachCase{"EndUnderLines", "$", "m", E},
        // White space and comments are no parts under "x", inline or not.
        ReachCase{"SpacesUnderX", " ", "x", E}, ReachCase{"CommentUnderX", "# any", "x", E},
        ReachCase{"InlineX", "(?x) a *", "", E}, ReachCase{"SpaceIsALetter", " ", "", U},
        ReachCase{"XEndsWithItsGroup", "(?x: )  ", "", U},
        // Anchors alone at both ends: "" (and "\n", before a final newline).
        ReachCase{"StartAndEnd", "^$", "", B}, ReachCase{"TextBounds", "\\A\\z", "", B},
        ReachCase{"StartAndFinalEnd", "^\\Z", "", B}, ReachCase{"StartAndEndUnderI", "^$", "i", B},
        // Every line has a start and an end under "m": "a\n\nb" holds an empty line.
        ReachCase{"StartAndEndUnderLines", "^$", "m", U}, ReachCase{"InlineLines", "(?m)^$", "", U},
        // Something to match, or a reading not followed.
        ReachCase{"Letter", "a", "", U}, ReachCase{"AtLeastOne", ".+", "", U}, ReachCase{"OneOrMore", "a{1,}", "", U},
        ReachCase{"WholeLine", "^.*$", "", U}, ReachCase{"AnchorBesideLetter", "^a$", "", U},
        ReachCase{"AnchoredGroup", "(^)", "", U}, ReachCase{"LookAhead", "(?=a)?", "", U},
        ReachCase{"LookBehind", "(?<=a)*", "", U}, ReachCase{"WordBoundary", "\\b", "", U},
        ReachCase{"BackReference", "(a)\\1*", "", U}, ReachCase{"ControlEscape", "\\c*", "", U},
        ReachCase{"QuotedRun", "\\Q.*\\E", "", U}, ReachCase{"HexEscape", "\\x{2a}*", "", U},
        ReachCase{"PosixClass", "[[:alpha:]]*", "", U}, ReachCase{"OpenCount", "a{,3}", "", U},
        ReachCase{"LiteralBrace", "{", "", U}, ReachCase{"QuantifiedAnchor", "^*", "", U},
        ReachCase{"DoubleQuantifier", "a**", "", U}, ReachCase{"Verb", "(*UCP).*", "", U},
        ReachCase{"Unclosed", "(a*", "", U}, ReachCase{"Unopened", "a*)", "", U},
        ReachCase{"UnclosedClass", "[a*", "", U}, ReachCase{"TrailingEscape", "\\", "", U},
        ReachCase{"CommentGroup", "(?#x)", "", U}),
    case_name<ReachCase>);

TEST(PatternReachDepth, NestedGroupsNeedNoStack) {
  const std::string deep = std::string(200000, '(') + std::string(200000, ')');
  EXPECT_EQ(reach(deep, ""), Reach::EveryText);
  EXPECT_EQ(reach(std::string(200000, '('), ""), Reach::Unknown);
}

}  // namespace
}  // namespace orvane::pattern_reach
