// Unicode lower-casing of whole texts and the generated table behind it;
// compact JSON text.
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "case_name.hpp"
#include "small_stack.hpp"
#include "text_lower_table.hpp"

namespace orvane {
namespace {

using ::orvane::test::case_name;

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

struct LowerCase {
  std::string name;
  std::string input;
  std::string lower;
};

class LowerUnicode : public testing::TestWithParam<LowerCase> {};

TEST_P(LowerUnicode, MapsEveryScript) { EXPECT_EQ(lower_unicode(GetParam().input), GetParam().lower); }

INSTANTIATE_TEST_SUITE_P(
    Text, LowerUnicode,
    testing::Values(
        LowerCase{"Ascii", "MySQL_2x", "mysql_2x"},
        LowerCase{"Latin1", "ÉCOLE", "école"},
        LowerCase{"LatinExtendedB", "\u01CD\u0181", "\u01CE\u0253"},
        LowerCase{"LatinExtendedAdditional", "\u1E00\u1E9E", "\u1E01\u00DF"},
        LowerCase{"Armenian", "\u0531X", "\u0561x"},
        LowerCase{"GeorgianAsomtavruliAndMtavruli", "\u10A0\u1C90", "\u2D00\u10D0"},
        LowerCase{"CyrillicBeyondBasic", "\u0460\u04C0\u0500\uA640", "\u0461\u04CF\u0501\uA641"},
        LowerCase{"RomanNumeral", "\u2160", "\u2170"},
        LowerCase{"CircledLetter", "\u24B6", "\u24D0"},
        LowerCase{"Deseret", "\U00010400", "\U00010428"},
        LowerCase{"GreekExtended", "\u1F08\u1FBC", "\u1F00\u1FB3"},
        LowerCase{"Glagolitic", "\u2C00", "\u2C30"},
        LowerCase{"Cherokee", "\u13A0", "\uAB70"},
        LowerCase{"AdlamOsageWarangCiti", "\U0001E900\U000104B0\U000118A0", "\U0001E922\U000104D8\U000118C0"},
        LowerCase{"TitlecaseDigraph", "\u01C4\u01C5", "\u01C6\u01C6"},
        LowerCase{"SignsWithLetterLowerCase", "\u212A\u212B\u2126", "k\u00E5\u03C9"},
        LowerCase{"FullWidth", "\uFF21", "\uFF41"},
        // Each character on its own: a final capital sigma is σ, not ς.
        LowerCase{"FinalSigmaStaysSimple", "ΟΔΟΣ", "οδοσ"},
        LowerCase{"DottedCapitalIExpands", "\u0130X", "i\u0307x"},
        LowerCase{"NoLowerCaseKept", "ß\u1D2E用\u03C2", "ß\u1D2E用\u03C2"},
        LowerCase{"InvalidBytesKept", "A\xFF\xC3" "B", "a\xFF\xC3" "b"}),
    case_name<LowerCase>);

// The generator's runs must be sorted and apart, or the binary search in
// lower_unicode would pick the wrong run; and lower-casing twice must change
// nothing, which catches a delta or stride written wrong.
TEST(LowerTable, RunsAreOrderedAndLowerCaseIsStable) {
  char32_t previous_last = 0;
  bool first = true;
  std::size_t mapped = 0;
  for (const auto& run : lower_table::kRuns) {
    ASSERT_TRUE(run.stride == 1 || run.stride == 2) << hex(run.first);
    ASSERT_LE(run.first, run.last);
    if (!first) {
      ASSERT_GT(run.first, previous_last) << hex(run.first);
    }
    first = false;
    previous_last = run.last;
    for (char32_t c = run.first; c <= run.last; c += run.stride) {
      const auto target = static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
      ASSERT_TRUE(target <= 0x10FFFF && (target < 0xD800 || target > 0xDFFF)) << hex(c);
      std::string once;
      append_utf8(once, c);
      once = lower_unicode(once);
      std::string expected;
      append_utf8(expected, target);
      ASSERT_EQ(once, expected) << hex(c);
      ASSERT_EQ(lower_unicode(once), once) << hex(c);
      ++mapped;
    }
  }
  // Unicode has some 1,400 single-character lower-case mappings.
  EXPECT_GT(mapped, 1400u);
}

// ---------------------------------------------------------------- compact

struct CompactCase {
  std::string name;
  Json value;
};

class Compact : public testing::TestWithParam<CompactCase> {};

// The text is the library's own, byte for byte: stored JSON fields and
// condition operands are compared with what other writers made of them.
TEST_P(Compact, WritesWhatTheLibraryWrites) {
  const Json& v = GetParam().value;
  EXPECT_EQ(compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

INSTANTIATE_TEST_SUITE_P(
    Text, Compact,
    testing::Values(
        CompactCase{"Scalars", array_of(nullptr, true, false, -0.0, 1.5e300, std::int64_t{-7}, UINT64_MAX, "x")},
        CompactCase{"EmptyContainers", array_of(Json::array(), Json::object(), array_of(Json::object()))},
        CompactCase{"KeysInOrderAndEscaped",
                    Json::parse(R"({"b": {"": [1, {"z": null}]}, "a\"\n\u0001": "\u00e9\u4e2d", "a": []})")},
        CompactCase{"InvalidUtf8Replaced", object_of("k\xff", array_of("a\xc3", "\xed\xa0\x80"))}),
    case_name<CompactCase>);

TEST(Compact, AValueDeeperThanTheStackIsWrittenOnASmallStack) {
  // Far past what conversion admits, with every kind of member at every
  // level, on a stack a recursive writer would overflow a hundred times.
  constexpr int kLevels = 100'000;
  Json deep = Json::object();
  for (int i = 0; i < kLevels; ++i) {
    deep = i % 2 == 0 ? array_of(i, std::move(deep), Json::object()) : object_of("k", array_of(std::move(deep)));
  }
  std::string text;
  test::on_small_stack(256 * 1024, [&] { text = compact(deep); });
  EXPECT_TRUE(text.starts_with(R"({"k":[[99998,{"k":[[99996,)")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(R"(,{}]]},{}]]})")) << text.substr(text.size() - 40);
  EXPECT_NE(text.find(R"({"k":[[0,{},{}]]})"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), kLevels);
}

}  // namespace
}  // namespace orvane
