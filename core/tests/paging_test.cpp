// Number reading of paging values, the page's JSON form and page resolution
// in page and offset mode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "case_name.hpp"
#include "command/number.hpp"
#include "command/query.hpp"
#include "json_print.hpp"
#include "pipeline/parse.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;

// Used both as an input and as an expected value: to_value writes an infinite page as 0, and
// resolve_page turns an infinite page into 0 and an infinite size into the default.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One to_number case: the JSON input, its expected double, and a name that PrintTo below shows in
// failure output.
struct NumberCase {
  std::string name;
  Json value;
  double expected;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class ToNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ToNumber, ReadsLeniently) {
  const auto& c = GetParam();
  const double got = cmd::to_number(&c.value);
  EXPECT_EQ(got, c.expected) << c.value.dump();
  // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign is compared separately; every zero result
  // in the table must come out as positive zero.
  EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.value.dump();
}

// The table pins the reading. Arrays, objects and null read 0, and booleans read 1 or 0. Numbers
// truncate toward zero, and NaN reads 0. Text must be a whole decimal after ASCII and Unicode
// spaces are trimmed, so a trailer, hex, comma, inner space or non-ASCII digit reads 0. Text is
// not truncated: "2.5" stays 2.5. Twenty nines, beyond the int64 range, read 0, while "1e400"
// reads infinity and "1e-400" reads 0.
INSTANTIATE_TEST_SUITE_P(
    Paging, ToNumber,
    testing::Values(
        NumberCase{"Null", nullptr, 0}, NumberCase{"Array", Json::array({5}), 0},
        NumberCase{"Object", Json::object(), 0}, NumberCase{"True", true, 1}, NumberCase{"False", false, 0},
        NumberCase{"PositiveFloatTruncated", 2.7, 2}, NumberCase{"NegativeFloatTruncated", -2.7, -2},
        NumberCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        NumberCase{"Uint64Max", std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0},
        NumberCase{"InfinityKept", kInf, kInf}, NumberCase{"NaNIsZero", std::nan(""), 0},
        NumberCase{"TrimmedInteger", " 42 ", 42}, NumberCase{"UnicodeSpaceTrimmed", "\u3000\u00A07\u2029", 7},
        NumberCase{"LeadingPlus", "+7", 7}, NumberCase{"NegativeInteger", "-12", -12},
        NumberCase{"Exponent", "1e3", 1000}, NumberCase{"TextNotTruncated", "2.5", 2.5},
        NumberCase{"PointWithoutLeadingDigits", ".5", 0.5}, NumberCase{"PointWithoutTrailingDigits", "5.", 5},
        NumberCase{"SignedExponent", "-1.5E-2", -0.015}, NumberCase{"PlusFloat", "+1.5", 1.5},
        NumberCase{"HexIsNotANumber", "0x10", 0}, NumberCase{"TwentyNines", "99999999999999999999", 0},
        NumberCase{"FitsInt64", "9223372036854775807", 9223372036854775807.0},
        NumberCase{"NegativeInf", "-inf", -kInf}, NumberCase{"InfinityAnyCase", "InFiNiTy", kInf},
        NumberCase{"NanText", "NaN", 0}, NumberCase{"FloatOverflow", "1e400", kInf},
        NumberCase{"FloatUnderflow", "1e-400", 0}, NumberCase{"Empty", "", 0}, NumberCase{"Blank", " \t", 0},
        NumberCase{"LonePoint", ".", 0}, NumberCase{"LoneSign", "-", 0}, NumberCase{"DoubleSign", "+-5", 0},
        NumberCase{"ExponentWithoutDigits", "1e", 0}, NumberCase{"InnerSpace", "1 2", 0},
        NumberCase{"DecimalComma", "1,5", 0}, NumberCase{"Trailer", "12abc", 0},
        NumberCase{"NonAsciiDigits", "\u0661\u0662", 0}, NumberCase{"InfWithTrailer", "infx", 0}),
    case_name<NumberCase>);

// to_value writes a non-finite page or size, and -0.0, as 0. Integral values up to 2^53 are
// written as JSON integers, while 2^54 (18014398509481984) is written as a float. Fractions such
// as 2.5 stay floats.
TEST(PagingPage, WritesByTheNumberRule) {
  struct Case {
    double page, size;
    const char* expected;
  };
  const Case cases[] = {
      {2, 20, R"({"page": 2, "pageSize": 20})"},
      {0, 2.5, R"({"page": 0, "pageSize": 2.5})"},
      {kInf, 50, R"({"page": 0, "pageSize": 50})"},
      {std::nan(""), -kInf, R"({"page": 0, "pageSize": 0})"},
      {-0.0, -3, R"({"page": 0, "pageSize": -3})"},
      {9007199254740992.0, -9007199254740992.0, R"({"page": 9007199254740992, "pageSize": -9007199254740992})"},
      {18014398509481984.0, 1, R"({"page": 1.8014398509481984e16, "pageSize": 1})"},
  };
  for (const auto& c : cases) {
    const Json got = query::Page{c.page, c.size}.to_value();
    const Json expected = Json::parse(c.expected);
    EXPECT_EQ(got, expected) << c.expected;
    // Json equality treats integer 2 and float 2.0 as equal, so whether each member is an integer
    // is compared on its own.
    EXPECT_EQ(got["page"].is_number_integer(), expected["page"].is_number_integer()) << c.expected;
    EXPECT_EQ(got["pageSize"].is_number_integer(), expected["pageSize"].is_number_integer()) << c.expected;
  }
}

// One resolve_page case: query text, the params JSON it is resolved against, and the expected page
// and page size.
struct PageCase {
  std::string name;
  std::string gql;
  std::string params;
  double page;
  double size;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class ResolvePage : public testing::TestWithParam<PageCase> {};

TEST_P(ResolvePage, GivesAWholePageAndAClampedSize) {
  const auto& c = GetParam();
  auto ast = pipeline::parse::parse_gql(c.gql);
  ASSERT_TRUE(ast.ok()) << ast.error();
  const auto page = query::resolve_page(*ast, Json::parse(c.params));
  EXPECT_EQ(page.page, c.page);
  EXPECT_EQ(page.pageSize, c.size);
}

// An offset-mode query whose skip and limit come from the params "s" and "l".
constexpr const char* kOffset = "users(skip: @s, limit: @l) { a }";

// The default size is 50 and the cap 5000. A page is floored, and a negative or infinite page
// becomes 0. A zero, negative or infinite size takes the default; a fractional size is floored but
// raised to at least 1. Without page or pageSize, page = floor(skip / limit), so 45 / 20 gives 2.
// The page uses the limit before capping: skip 20000 and limit 10000 give page 2 and size 5000. A
// missing, false or non-numeric limit drops the skip and gives page 0, size 50.
INSTANTIATE_TEST_SUITE_P(
    Paging, ResolvePage,
    testing::Values(
        PageCase{"PageMode", "users", R"({"page": 2, "pageSize": 20})", 2, 20},
        PageCase{"PageTextFloored", "users", R"({"page": "1.9"})", 1, 50},
        PageCase{"NegativePage", "users", R"({"page": -3})", 0, 50},
        PageCase{"SizeCappedAbove", "users", R"({"pageSize": 10000})", 0, 5000},
        PageCase{"NullPage", "users", R"({"page": null})", 0, 50},
        PageCase{"NullSize", "users", R"({"pageSize": null, "page": 1})", 1, 50},
        PageCase{"InfinitePage", "users", R"({"page": "inf"})", 0, 50},
        PageCase{"ZeroSize", "users", R"({"pageSize": 0})", 0, 50},
        PageCase{"NegativeSize", "users", R"({"pageSize": -5})", 0, 50},
        PageCase{"InfiniteSize", "users", R"({"pageSize": "inf"})", 0, 50},
        PageCase{"FractionalSizeFloored", "users", R"({"pageSize": "2.5"})", 0, 2},
        PageCase{"SizeBelowOneRaised", "users", R"({"pageSize": "0.5"})", 0, 1},
        // Page mode wins over the query's own skip and limit.
        PageCase{"PageModeIgnoresOffsets", kOffset, R"({"page": 1, "s": 45, "l": 20})", 1, 50},
        PageCase{"NoParamsAtAll", "users { a }", R"({"s": 45, "l": 20})", 0, 50},
        PageCase{"Offset", kOffset, R"({"s": 45, "l": 20})", 2, 20},
        PageCase{"OffsetWithoutLimit", kOffset, R"({"s": 45})", 0, 50},
        PageCase{"FalseLimit", kOffset, R"({"s": 45, "l": false})", 0, 50},
        PageCase{"NegativeSkip", kOffset, R"({"s": -45, "l": 20})", 0, 20},
        PageCase{"TruthyLimitReadingZero", kOffset, R"({"s": 45, "l": "abc"})", 0, 50},
        PageCase{"OffsetSizeCapped", kOffset, R"({"s": 20000, "l": 10000})", 2, 5000},
        PageCase{"NullSkip", kOffset, R"({"s": null, "l": 10})", 0, 10}),
    case_name<PageCase>);

}  // namespace
}  // namespace orvane::command
