// The local evaluator's value semantics: the total order across and within
// type ranks, number-text parsing, dates, dotted paths and their candidates,
// deep merges, and the nesting bound of its recursive walks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "local/value/projection.hpp"
#include "number.hpp"

namespace orvane::local {
namespace {

using test::case_name;

using ::orvane::test::J;

// Collapses a std::weak_ordering to -1, 0 or 1, so expected results can be written as plain
// integers and negated.
int sign_of(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// ------------------------------------------------------------ rank order

// One value of each rank, lowest first.
const std::vector<std::pair<int, Json>>& rank_samples() {
  // Built once on first call. The ranks run 1 to 13 in list order, which rank_pairs relies on to
  // know which member of a pair is lower. The $numberLong sample shows a number wrapper ranks as a
  // number. The empty string, object and array show that rank alone decides, not content.
  static const std::vector<std::pair<int, Json>> samples = {
      {1, J(R"({"$minKey": 1})")},
      {2, Json(nullptr)},
      {3, J(R"({"$numberLong": "900"})")},
      {4, Json("")},
      {5, Json::object()},
      {6, Json::array()},
      {7, J(R"({"$binary": {"base64": "", "subType": "00"}})")},
      {8, J(R"({"$oid": "0"})")},
      {9, Json(false)},
      {10, J(R"({"$date": -5})")},
      {11, J(R"({"$timestamp": {"t": 0, "i": 0}})")},
      {12, J(R"({"$regularExpression": {"pattern": "", "options": ""}})")},
      {13, J(R"({"$maxKey": 1})")},
  };
  return samples;
}

// A lower-ranked and a higher-ranked value, named by their ranks.
struct RankPair {
  std::string name;
  Json lower, higher;
};

// Takes every pair i < j of the samples, so lower always comes from the earlier entry. The 13
// samples give 78 pairs, named for instance Rank1Below13.
std::vector<RankPair> rank_pairs() {
  std::vector<RankPair> pairs;
  const auto& s = rank_samples();
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      pairs.push_back({"Rank" + std::to_string(s[i].first) + "Below" + std::to_string(s[j].first), s[i].second,
                       s[j].second});
    }
  }
  return pairs;
}

class LocalRankOrder : public testing::TestWithParam<RankPair> {};

// Checks both argument orders and that a value compares equal to itself.
TEST_P(LocalRankOrder, LowerRankIsLessWhateverTheValues) {
  const auto& c = GetParam();
  EXPECT_EQ(sign_of(value::compare(c.lower, c.higher)), -1);
  EXPECT_EQ(sign_of(value::compare(c.higher, c.lower)), 1);
  EXPECT_EQ(sign_of(value::compare(c.lower, c.lower)), 0);
}

INSTANTIATE_TEST_SUITE_P(Local, LocalRankOrder, testing::ValuesIn(rank_pairs()), case_name<RankPair>);

// Certain $-keys give a one-key object their wrapper rank whatever the value: $oid with a number
// is still rank 8, and $date with unreadable text is still rank 10. A second key, an unknown key
// such as $foo, or $regex leaves it an ordinary object at rank 5.
TEST(LocalRank, OneKeyObjectsAreRankedByTheKeyAlone) {
  struct Case {
    const char* value;
    int rank;
  };
  const Case cases[] = {
      {R"({"$oid": 7})", 8},             {R"({"$oid": "a", "b": 1})", 5}, {R"({"$date": "x"})", 10},
      {R"({"$numberDecimal": []})", 3},  {R"({"$foo": 1})", 5},           {R"({"$maxKey": null})", 13},
      {R"({"$regex": "a"})", 5},         {"1.5", 3},                      {"18446744073709551615", 3},
      {"true", 9},                       {"[]", 6},                       {"{}", 5},
  };
  // Streams the case's text on failure to identify it.
  for (const auto& c : cases) EXPECT_EQ(value::bson_rank(J(c.value)), c.rank) << c.value;
}

// ------------------------------------------------------------ same-rank order

struct OrderCase {
  std::string name;
  Json a, b;
  int expected;  // sign of compare(a, b)
};

class LocalSameRankOrder : public testing::TestWithParam<OrderCase> {};

// Each case is checked in both argument orders, so the sign of the result must flip when a and b
// swap.
TEST_P(LocalSameRankOrder, ComparesByValue) {
  const auto& c = GetParam();
  EXPECT_EQ(sign_of(value::compare(c.a, c.b)), c.expected);
  EXPECT_EQ(sign_of(value::compare(c.b, c.a)), -c.expected);
}

// Under this order NaN compares equal to any number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cases pin these rules. Integers compare by exact value against doubles, so 2^53+1 exceeds
// 2^53 as a double would not. Unparseable decimals count as zero, and NaN equals any number.
// Strings compare bytes as unsigned. Objects compare entry by entry, key before value, shorter
// first on a tie; arrays do the same by element. Binary values compare by data length, then
// subtype, then bytes. Dates reduce to milliseconds: unreadable text, a missing zone, an
// impossible day or a double counts as zero. Timestamps compare t, then i.
INSTANTIATE_TEST_SUITE_P(
    Local, LocalSameRankOrder,
    testing::Values(
        OrderCase{"IntegerAndDoubleEqual", Json(5), Json(5.0), 0},
        OrderCase{"NumberLongTextEqualsNumber", J(R"({"$numberLong": "5"})"), Json(5), 0},
        OrderCase{"UnparseableDecimalCountsAsZero", J(R"({"$numberDecimal": "abc"})"), Json(0), 0},
        // Integers keep every digit; against a double they compare by the
        // double's exact value.
        OrderCase{"IntegersPast2To53Exact", Json(9007199254740993LL), Json(9007199254740992LL), 1},
        OrderCase{"IntegerAgainstDoubleExact", Json(9007199254740993LL), Json(9007199254740992.0), 1},
        OrderCase{"IntegerEqualsItsExactDouble", Json(9007199254740992LL), Json(9007199254740992.0), 0},
        OrderCase{"UnsignedAgainstSigned", Json(9223372036854775808ULL), Json(9223372036854775807LL), 1},
        OrderCase{"UnsignedMaxBelowTwoTo64", Json(18446744073709551615ULL), Json(1.8446744073709552e19), -1},
        OrderCase{"SignedMinEqualsItsDouble", Json(std::numeric_limits<std::int64_t>::min()),
                  Json(-9223372036854775808.0), 0},
        OrderCase{"FractionAboveItsInteger", Json(2.5), Json(2), 1},
        OrderCase{"NegativeFractionBelowItsInteger", Json(-2.5), Json(-2), -1},
        OrderCase{"NegativeZeroEqualsZero", Json(-0.0), Json(0), 0},
        OrderCase{"InfinityAboveEveryInteger", Json(std::numeric_limits<double>::infinity()),
                  Json(18446744073709551615ULL), 1},
        OrderCase{"NumberLongKeepsItsDigits", J(R"({"$numberLong": "9007199254740993"})"), Json(9007199254740992LL),
                  1},
        OrderCase{"NumberDecimalIntegerExact", J(R"({"$numberDecimal": "9007199254740993"})"),
                  Json(9007199254740993LL), 0},
        OrderCase{"NegativeBelowPositive", Json(-1), Json(1U), -1},
        OrderCase{"NaNEqualsAnyNumber", Json(kNaN), Json(1), 0},
        OrderCase{"DecimalFraction", J(R"({"$numberDecimal": "1.25"})"), Json(1.5), -1},
        OrderCase{"StringPrefixIsLess", Json("a"), Json("ab"), -1},
        OrderCase{"StringFirstByteDecides", Json("b"), Json("ab"), 1},
        OrderCase{"StringBytesAreUnsigned", Json("\xc3\xa9"), Json("z"), 1},
        OrderCase{"ObjectWithFewerEntriesIsLess", J(R"({"a": 1})"), J(R"({"a": 1, "b": 0})"), -1},
        OrderCase{"ObjectValueDecidesFirst", J(R"({"a": 2})"), J(R"({"a": 1, "b": 0})"), 1},
        OrderCase{"ObjectKeyDecidesBeforeValue", J(R"({"b": 0})"), J(R"({"a": 9})"), 1},
        OrderCase{"ObjectsNestedEqual", J(R"({"a": {"b": [1, {"c": null}]}})"), J(R"({"a": {"b": [1.0, {"c": null}]}})"), 0},
        OrderCase{"UnknownOneKeyObjectWalkedByKey", J(R"({"$foo": 1})"), J(R"({"a": 0})"), -1},
        OrderCase{"ArrayShorterIsLess", J("[1, 2]"), J("[1, 2, 0]"), -1},
        OrderCase{"ArrayFirstElementDecides", J("[2]"), J("[1, 9]"), 1},
        OrderCase{"ArrayElementsOfMixedRank", J("[1, null]"), J("[1, 0]"), -1},
        OrderCase{"BinaryShorterDataIsLess", J(R"({"$binary": {"base64": "zz", "subType": "ff"}})"),
                  J(R"({"$binary": {"base64": "AAAA", "subType": "00"}})"), -1},
        OrderCase{"BinarySubTypeBeforeData", J(R"({"$binary": {"base64": "BB", "subType": "00"}})"),
                  J(R"({"$binary": {"base64": "AA", "subType": "01"}})"), -1},
        OrderCase{"BinaryDataLast", J(R"({"$binary": {"base64": "AB", "subType": "00"}})"),
                  J(R"({"$binary": {"base64": "AA", "subType": "00"}})"), 1},
        OrderCase{"BinaryMissingPartsDefaultToEmpty", J(R"({"$binary": 5})"),
                  J(R"({"$binary": {"base64": "", "subType": ""}})"), 0},
        OrderCase{"OidNonTextIsEmptyText", J(R"({"$oid": 7})"), J(R"({"$oid": ""})"), 0},
        OrderCase{"OidText", J(R"({"$oid": "a"})"), J(R"({"$oid": "b"})"), -1},
        OrderCase{"FalseBelowTrue", Json(false), Json(true), -1},
        OrderCase{"DateIntegers", J(R"({"$date": -1})"), J(R"({"$date": 0})"), -1},
        OrderCase{"DateTextsByInstant", J(R"({"$date": "2024-03-01T00:00:00Z"})"),
                  J(R"({"$date": "2024-02-29T23:59:59.999Z"})"), 1},
        OrderCase{"DateTextEqualsItsMillis", J(R"({"$date": "1970-01-01T00:00:01Z"})"), J(R"({"$date": 1000})"), 0},
        OrderCase{"DateOffsetApplied", J(R"({"$date": "1970-01-01T01:00:00+01:00"})"), J(R"({"$date": 0})"), 0},
        OrderCase{"DateOffsetWithoutColon", J(R"({"$date": "1969-12-31T23:00:00-0100"})"), J(R"({"$date": 0})"), 0},
        OrderCase{"DateFractionToMillis", J(R"({"$date": "1970-01-01T00:00:00.5Z"})"), J(R"({"$date": 500})"), 0},
        OrderCase{"DateFractionTruncated", J(R"({"$date": "1970-01-01T00:00:00.0129Z"})"), J(R"({"$date": 12})"), 0},
        OrderCase{"DateBeforeEpoch", J(R"({"$date": "1969-12-31T23:59:59Z"})"), J(R"({"$date": -1000})"), 0},
        OrderCase{"DateNumberLong", J(R"({"$date": {"$numberLong": "1000"}})"), J(R"({"$date": 1000})"), 0},
        OrderCase{"DateUnreadableTextIsZero", J(R"({"$date": "yesterday"})"), J(R"({"$date": 0})"), 0},
        OrderCase{"DateWithoutZoneIsZero", J(R"({"$date": "1970-01-01T00:00:01"})"), J(R"({"$date": 0})"), 0},
        OrderCase{"DateImpossibleDayIsZero", J(R"({"$date": "2023-02-29T00:00:00Z"})"), J(R"({"$date": 0})"), 0},
        OrderCase{"DateDoubleIsZero", J(R"({"$date": 2.0})"), J(R"({"$date": 0})"), 0},
        OrderCase{"TimestampSecondsFirst", J(R"({"$timestamp": {"t": 1, "i": 9}})"),
                  J(R"({"$timestamp": {"t": 2, "i": 0}})"), -1},
        OrderCase{"TimestampIncrementNext", J(R"({"$timestamp": {"t": 2, "i": 1}})"),
                  J(R"({"$timestamp": {"t": 2, "i": 0}})"), 1},
        OrderCase{"TimestampMissingPartsAreZero", J(R"({"$timestamp": {"t": 1.0}})"),
                  J(R"({"$timestamp": {"t": 0, "i": 0}})"), 0},
        OrderCase{"RegexPatternFirst", J(R"({"$regularExpression": {"pattern": "a", "options": "s"}})"),
                  J(R"({"$regularExpression": {"pattern": "b", "options": ""}})"), -1},
        OrderCase{"RegexOptionsNext", J(R"({"$regularExpression": {"pattern": "a", "options": "s"}})"),
                  J(R"({"$regularExpression": {"pattern": "a", "options": "i"}})"), 1},
        OrderCase{"MinKeysEqual", J(R"({"$minKey": 1})"), J(R"({"$minKey": 0})"), 0},
        OrderCase{"NullsEqual", Json(nullptr), Json(nullptr), 0}),
    case_name<OrderCase>);

// Built by moving, so neither building nor destroying the value recurses.
Json nested_arrays(std::size_t depth, Json leaf) {
  // Each pass wraps the value in a one-element array, so depth 0 returns leaf unchanged and
  // nested_arrays(2, 1) is [[1]].
  Json v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The two comparisons differ only at the innermost leaf, so the walk must descend all 100000
// levels: 1 against 1.0 is equal and 1 against 2 is less.
TEST(LocalOrderDepth, VeryDeepValuesCompareWithoutRecursing) {
  constexpr std::size_t kDeep = 100000;
  EXPECT_EQ(sign_of(value::compare(nested_arrays(kDeep, 1), nested_arrays(kDeep, 1.0))), 0);
  EXPECT_EQ(sign_of(value::compare(nested_arrays(kDeep, 1), nested_arrays(kDeep, 2))), -1);
}

// ------------------------------------------------------------ numbers

struct NumberCase {
  // One parse_number case; an empty expected means the text must be refused.
  std::string name;
  std::string text;
  std::optional<double> expected;  // NaN stands for "parses to NaN"
};

class LocalNumberText : public testing::TestWithParam<NumberCase> {};

// Compares presence first, then the value. NaN needs isnan because NaN never equals itself.
// signbit is checked because EXPECT_EQ treats -0.0 and 0.0 as equal, which would hide the
// NegativeZero and NegativeUnderflow cases.
TEST_P(LocalNumberText, ParsesTheWholeTextOnly) {
  const auto& c = GetParam();
  auto got = value::parse_number(c.text);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
  if (!got) return;
  if (std::isnan(*c.expected)) {
    EXPECT_TRUE(std::isnan(*got));
  } else {
    EXPECT_EQ(*got, *c.expected);
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
  }
}

// A mean of integers is their exact sum over the count, rounded once; with a
// double among the values, the sum in doubles over the count.
struct MeanCase {
  // The values fed to a Total and the mean it must return for their count.
  std::string name;
  std::vector<number::Number> values;
  double expected;
};

class LocalMean : public testing::TestWithParam<MeanCase> {};

// Adds each value in order, then asks for the mean over the number of values. signbit catches a
// zero mean of the wrong sign.
TEST_P(LocalMean, RoundsTheQuotientOnce) {
  const auto& c = GetParam();
  number::Total total;
  for (const auto& v : c.values) total.add(v);
  const double got = total.mean(c.values.size());
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
}

// Shorthand for an integer Number, so the case list stays readable.
number::Number I(std::int64_t v) { return number::Number::of_int(v); }
// Powers of two where doubles stop holding every integer: above 2^53 their spacing is 2, and above
// 2^54 it is 4.
constexpr std::int64_t k53 = std::int64_t{1} << 53;
constexpr std::int64_t k54 = std::int64_t{1} << 54;
constexpr std::int64_t k62 = std::int64_t{1} << 62;
// The int64 bounds, used to push the exact sum outside 64 bits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// BelowTwoToThe53WithASumPastIt sums 2^53+1, 2^53+1 and 1 exactly to 18014398509481987. Dividing
// by 3 gives 6004799503160662.33, rounded once to 6004799503160662. HalfwayTiesToEven has 2^53+1
// alone, halfway between the doubles 2^53 and 2^53+2, and takes the even 2^53. With a double among
// the values, the sum is done in doubles. 2^53 plus 1.0 rounds back to 2^53, so that mean is 2^52,
// 4503599627370496.
INSTANTIATE_TEST_SUITE_P(
    Local, LocalMean,
    testing::Values(MeanCase{"PastTwoToThe62AndBack", {I(-k62), I(1), I(k62)}, 1.0 / 3.0},
                    MeanCase{"JustPastHalfwayFrom2To54", {I(k54 + 2), I(k54 + 3)}, 18014398509481988.0},
                    MeanCase{"JustPastHalfwayFrom2To53", {I(k53 + 1), I(k53 + 2)}, 9007199254740994.0},
                    MeanCase{"NegativeJustPastHalfway", {I(-k53 - 1), I(-k53 - 2)}, -9007199254740994.0},
                    MeanCase{"HalfwayTiesToEven", {I(k53 + 1)}, 9007199254740992.0},
                    MeanCase{"BelowTwoToThe53WithASumPastIt", {I(k53 + 1), I(k53 + 1), I(1)}, 6004799503160662.0},
                    MeanCase{"SumPastThe64BitRange", {I(kMax), I(kMax), I(kMax)}, 9223372036854775807.0},
                    MeanCase{"NearTheLeast", {I(kMin), I(kMin), I(kMin + 1)}, -9223372036854775808.0},
                    MeanCase{"ZeroSum", {I(5), I(-5)}, 0.0},
                    MeanCase{"WithADoubleTheSumInDoubles", {I(k53), number::Number::of_double(1.0)},
                             4503599627370496.0},
                    MeanCase{"UnderflowIsZero", {number::Number::of_double(5e-324), number::Number::of_double(0.0)},
                             0.0}),
    case_name<MeanCase>);

// Expected for overflowing texts, which parse to infinity rather than being refused.
const double kInf = std::numeric_limits<double>::infinity();

// Accepted are an optional sign, digits with an optional point (one side must have digits), and an
// exponent with at least one digit. inf, infinity and nan are accepted in any letter case.
// Out-of-range exponents give signed infinity or signed zero. Refused are blanks, a doubled sign,
// hexadecimal, separators, fractional exponents, partial words and non-ASCII digits.
INSTANTIATE_TEST_SUITE_P(
    Local, LocalNumberText,
    testing::Values(NumberCase{"Integer", "42", 42.0}, NumberCase{"LeadingPlus", "+5", 5.0},
                    NumberCase{"Negative", "-5", -5.0}, NumberCase{"NegativeZero", "-0", -0.0},
                    NumberCase{"Fraction", "1.5", 1.5}, NumberCase{"EmptyIntegerPart", ".5", 0.5},
                    NumberCase{"EmptyFractionPart", "5.", 5.0}, NumberCase{"Exponent", "1e3", 1000.0},
                    NumberCase{"SignedExponent", "25E-1", 2.5}, NumberCase{"PlusExponent", "1e+2", 100.0},
                    NumberCase{"ManyDigits", "123456789012345678901234567890", 1.2345678901234568e29},
                    NumberCase{"OverflowIsInfinity", "1e400", kInf},
                    NumberCase{"NegativeOverflow", "-18e999", -kInf},
                    NumberCase{"HugeExponent", "1e99999999999999999999", kInf},
                    NumberCase{"UnderflowIsZero", "1e-400", 0.0},
                    NumberCase{"NegativeUnderflow", "-0.0001e-400", -0.0},
                    NumberCase{"Inf", "inf", kInf}, NumberCase{"InfinityAnyCase", "InFiNiTy", kInf},
                    NumberCase{"SignedInfinity", "-Infinity", -kInf}, NumberCase{"PlusInf", "+INF", kInf},
                    NumberCase{"NaN", "nan", kNaN}, NumberCase{"NaNAnyCase", "NaN", kNaN},
                    NumberCase{"Empty", "", std::nullopt}, NumberCase{"SignOnly", "-", std::nullopt},
                    NumberCase{"PointOnly", ".", std::nullopt},
                    NumberCase{"LeadingBlank", " 5", std::nullopt},
                    NumberCase{"TrailingBlank", "5 ", std::nullopt},
                    NumberCase{"DoubleSign", "+-5", std::nullopt},
                    NumberCase{"ExponentWithoutDigits", "1e", std::nullopt},
                    NumberCase{"ExponentSignOnly", "1e+", std::nullopt},
                    NumberCase{"ExponentOnly", "e5", std::nullopt},
                    NumberCase{"Hexadecimal", "0x10", std::nullopt},
                    NumberCase{"Separator", "1_000", std::nullopt},
                    NumberCase{"FractionalExponent", "1e2.5", std::nullopt},
                    NumberCase{"TruncatedWord", "infinit", std::nullopt},
                    NumberCase{"FullWidthDigit", "\xef\xbc\x91", std::nullopt}),
    case_name<NumberCase>);

// as_number reads plain numbers and the $numberLong and $numberDecimal wrappers, keeping integer
// digits exactly. A text $numberLong is used before $numberDecimal even when it fails to parse,
// and a non-text one is passed over. Strings, booleans and null are not numbers.
TEST(LocalNumericReading, ReadsNumbersAndNumericWrappers) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;  // the number's exact text
  };
  const Case cases[] = {
      {"7", "7"},
      {"-7.5", "-7.5"},
      {R"({"$numberLong": "+7"})", "7"},
      {R"({"$numberDecimal": "1e2"})", "100"},
      // Integers keep every digit, where a double would read 2^53.
      {"9007199254740993", "9007199254740993"},
      {R"({"$numberLong": "9007199254740993"})", "9007199254740993"},
      // The long text wins; an unparseable one does not fall back to the decimal.
      {R"({"$numberLong": "x", "$numberDecimal": "2"})", std::nullopt},
      {R"({"$numberLong": 7, "$numberDecimal": "2"})", "2"},
      {R"({"$numberLong": 7})", std::nullopt},
      {R"("5")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto n = value::as_number(J(c.value));
    // number::text prints the exact value, so the comparison shows any digits a double would lose.
    EXPECT_EQ(n ? std::optional<std::string>(number::text(*n)) : std::nullopt, c.expected) << c.value;
  }
}

// read_int64 accepts only integer-typed JSON inside the signed 64-bit range. An unsigned value one
// past the maximum, an integral double and numeric text all give nothing.
TEST(LocalIntegerReading, OnlyIntegersInTheSignedRange) {
  EXPECT_EQ(value::read_int64(Json(-3)), -3);
  EXPECT_EQ(value::read_int64(Json(9223372036854775807ULL)), 9223372036854775807LL);
  EXPECT_EQ(value::read_int64(Json(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(value::read_int64(Json(2.0)), std::nullopt);
  EXPECT_EQ(value::read_int64(Json("2")), std::nullopt);
}

// ------------------------------------------------------------ paths

// The candidates as copies, for comparison.
Json candidates_of(const Json& doc, const char* path) {
  Json out = Json::array();
  for (const Json* c : value::resolve_path_candidates(doc, path)) out.push_back(*c);
  return out;
}

// doc and expected are JSON texts; expected lists the candidates in the order they are found.
struct PathCase {
  std::string name;
  std::string doc, path, expected;  // expected: JSON text
};

class LocalCandidates : public testing::TestWithParam<PathCase> {};

// Parses the document, resolves the path and compares the copied candidates.
TEST_P(LocalCandidates, FanOutOverArraysInDocumentOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(candidates_of(J(c.doc.c_str()), c.path.c_str()), J(c.expected.c_str()));
}

// A field segment on an array visits its object elements, skipping scalars and inner arrays. A
// plain decimal segment also names the element at that position: the element comes first, then any
// matching keys. A leading zero or a sign makes the segment only a key, and a position too large
// names nothing. A missing field or a scalar on the way gives no candidates, but null is one.
// Empty segments are keys named by the empty string.
INSTANTIATE_TEST_SUITE_P(
    Local, LocalCandidates,
    testing::Values(PathCase{"EmptyPathIsTheDocument", R"({"a": 1})", "", R"([{"a": 1}])"},
                    PathCase{"PlainField", R"({"a": {"b": 2}})", "a.b", "[2]"},
                    PathCase{"ArrayAppendedWhole", R"({"a": [1, 2]})", "a", "[[1, 2]]"},
                    PathCase{"ThroughArrayOfObjects", R"({"a": [{"b": 1}, {"b": [2, 3]}, {"c": 4}, 5]})", "a.b",
                             "[1, [2, 3]]"},
                    PathCase{"PositionNamesAnElement", R"({"a": [10, 20]})", "a.1", "[20]"},
                    PathCase{"PositionThenField", R"({"a": [{"b": 1}, {"b": 2}]})", "a.1.b", "[2]"},
                    PathCase{"PositionPastTheEnd", R"({"a": [10]})", "a.1", "[]"},
                    PathCase{"PositionBesideTheFanOut", R"({"a": [{"0": 5}, 7]})", "a.0", R"([{"0": 5}, 5])"},
                    PathCase{"PositionedArrayAppendedWhole", R"({"a": [[1, 2], 3]})", "a.0", "[[1, 2]]"},
                    PathCase{"LeadingZeroIsAKey", R"({"a": [10, {"01": 3}]})", "a.01", "[3]"},
                    PathCase{"SignIsAKey", R"({"a": [10, {"+0": 3}]})", "a.+0", "[3]"},
                    PathCase{"HugePositionNamesNothing", R"({"a": [10]})", "a.99999999999999999999999", "[]"},
                    PathCase{"NumericKeyIsAKey", R"({"a": {"0": 10}})", "a.0", "[10]"},
                    PathCase{"NestedArraysNotEntered", R"({"a": [[{"b": 1}], {"b": 2}]})", "a.b", "[2]"},
                    PathCase{"PositionIntoANestedArray", R"({"a": [[{"b": 1}]]})", "a.0.b", "[1]"},
                    PathCase{"MissingField", R"({"a": 1})", "b", "[]"},
                    PathCase{"ScalarOnTheWay", R"({"a": 1})", "a.b", "[]"},
                    PathCase{"NullIsACandidate", R"({"a": null})", "a", "[null]"},
                    PathCase{"EmptySegments", R"({"": {"": 3}})", ".", "[3]"},
                    PathCase{"TrailingDot", R"({"a": {"": 4}})", "a.", "[4]"}),
    case_name<PathCase>);

// The document holds 100000 nested arrays around {"b": 1}.
TEST(LocalCandidatesDepth, VeryDeepArraysAreWalkedWithoutRecursing) {
  Json doc = Json::object();
  doc["a"] = nested_arrays(100000, J(R"({"b": 1})"));
  // A key enters one array, never the arrays inside it.
  EXPECT_EQ(candidates_of(doc, "a.b"), J("[]"));
  // One ".0" per array level, so the positional path descends all 100000 arrays and reaches the
  // object, whose b is the only candidate.
  std::string path = "a";
  for (int i = 0; i < 100000; ++i) path += ".0";
  EXPECT_EQ(candidates_of(doc, (path + ".b").c_str()), J("[1]"));
}

// get_path follows object keys only: an array on the way makes the path absent, even with a
// numeric segment, while a null value is present. The empty path returns the document itself,
// checked by address.
TEST(LocalGetPath, NeverEntersArrays) {
  const Json doc = J(R"({"a": {"b": 2}, "l": [{"b": 1}], "n": null})");
  struct Case {
    const char* path;
    const char* expected;  // nullptr: absent
  };
  const Case cases[] = {
      {"a.b", "2"}, {"a", R"({"b": 2})"}, {"l.b", nullptr}, {"n", "null"}, {"n.x", nullptr}, {"x", nullptr},
      {"a.b.c", nullptr}, {"l.0", nullptr},
  };
  for (const auto& c : cases) {
    const Json* got = value::get_path(doc, c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, J(c.expected)) << c.path;
    }
  }
  EXPECT_EQ(value::get_path(doc, ""), &doc);
}

// For set cases, written is the value stored at path; the remove cases leave it empty.
struct WriteCase {
  std::string name;
  std::string target, path, written, expected;
};

class LocalSetPath : public testing::TestWithParam<WriteCase> {};

// set_path makes the path exist: arrays and scalars on the way, and a scalar root, are replaced by
// objects. Siblings stay, and the empty path replaces the whole target.
TEST_P(LocalSetPath, CreatesObjectsOnTheWay) {
  const auto& c = GetParam();
  Json target = J(c.target.c_str());
  value::set_path(target, c.path, J(c.written.c_str()));
  EXPECT_EQ(target, J(c.expected.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Local, LocalSetPath,
    testing::Values(WriteCase{"NewNested", "{}", "a.b", "1", R"({"a": {"b": 1}})"},
                    WriteCase{"ReplacesArrayOnTheWay", R"({"a": [1]})", "a.b", "2", R"({"a": {"b": 2}})"},
                    WriteCase{"ReplacesScalarRoot", "5", "x", "1", R"({"x": 1})"},
                    WriteCase{"KeepsSiblings", R"({"a": {"c": 3}})", "a.b", "2", R"({"a": {"b": 2, "c": 3}})"},
                    WriteCase{"EmptyPathReplacesRoot", R"({"a": 1})", "", "[7]", "[7]"}),
    case_name<WriteCase>);

class LocalRemovePath : public testing::TestWithParam<WriteCase> {};

// remove_path, unlike get_path, descends into arrays and the arrays inside them, removing the key
// from each object element. A missing key or the empty path leaves the target as it was.
TEST_P(LocalRemovePath, EntersArraysOnTheWay) {
  const auto& c = GetParam();
  Json target = J(c.target.c_str());
  value::remove_path(target, c.path);
  EXPECT_EQ(target, J(c.expected.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Local, LocalRemovePath,
    testing::Values(WriteCase{"ThroughArray", R"({"a": [{"b": 1, "c": 2}, {"b": 3}]})", "a.b", "",
                              R"({"a": [{"c": 2}, {}]})"},
                    WriteCase{"NestedArrays", R"({"a": [[{"b": 1}], 5]})", "a.b", "", R"({"a": [[{}], 5]})"},
                    WriteCase{"MissingKeyChangesNothing", R"({"a": {"c": 1}})", "a.b", "", R"({"a": {"c": 1}})"},
                    WriteCase{"EmptyPathRemovesNothing", R"({"a": 1})", "", "", R"({"a": 1})"},
                    WriteCase{"TopLevel", R"({"a": 1, "b": 2})", "a", "", R"({"b": 2})"}),
    case_name<WriteCase>);

// merge_into merges nested objects key by key, lets arrays and scalars in the source replace what
// is there, and leaves the target alone when the source is not an object.
TEST(LocalMerge, ObjectsMergeArraysReplace) {
  struct Case {
    const char *target, *source, *expected;
  };
  const Case cases[] = {
      {R"({"a": {"x": 1}})", R"({"a": {"y": 2}})", R"({"a": {"x": 1, "y": 2}})"},
      {R"({"a": [1]})", R"({"a": [2]})", R"({"a": [2]})"},
      {R"({"a": {"x": 1}})", R"({"a": 5})", R"({"a": 5})"},
      {R"({"a": 1})", "[1]", R"({"a": 1})"},
  };
  for (const auto& c : cases) {
    Json target = J(c.target);
    value::merge_into(target, J(c.source));
    EXPECT_EQ(target, J(c.expected)) << c.target << " <- " << c.source;
  }
}

// ------------------------------------------------------------ nesting bound

// Guarded levels: one per array level plus the innermost scalar.
Result<Json> eval_nested(int levels) { return value::eval_expr(nested_arrays(static_cast<std::size_t>(levels - 1), 1), Json::object(), no_vars()); }

// The bound is inclusive: kMaxEvalDepth levels evaluate and one more fails with the message naming
// the limit.
TEST(LocalDepth, ExpressionsEvaluateAtTheBoundAndFailOnePast) {
  EXPECT_TRUE(eval_nested(kMaxEvalDepth).ok());
  auto past = eval_nested(kMaxEvalDepth + 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）");
}

// {a: [{a: [… {a: 1} …]}]} with `levels` arrays, and the reference "$a.a.…"
// that crosses all of them.
std::pair<Json, Json> arrays_crossed(int levels) {
  Json doc = J(R"({"a": 1})");
  std::string path = "$a";
  for (int i = 0; i < levels; ++i) {
    Json wrapped = Json::object();
    wrapped["a"] = Json::array({std::move(doc)});
    doc = std::move(wrapped);
    path += ".a";
  }
  return {std::move(doc), Json(path)};
}

// Reading through 100 arrays keeps each one in the result, so the value is 1 wrapped in 100
// arrays. With kMaxEvalDepth arrays to cross, the read already fails with the depth message.
TEST(LocalDepth, ReferencesCrossArraysUpToTheBound) {
  auto [doc, path] = arrays_crossed(100);
  auto read = value::eval_expr(path, doc, no_vars());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, nested_arrays(100, 1));
  auto [deep, deep_path] = arrays_crossed(kMaxEvalDepth);
  auto past = value::eval_expr(deep_path, deep, no_vars());
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）");
}

// Expression evaluation, filter matching and projection each stop a 100000-level input with the
// same depth message instead of walking it.
TEST(LocalDepth, VeryDeepInputFailsCleanlyInEveryWalk) {
  constexpr std::size_t kDeep = 100000;
  const std::string expected = "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）";

  auto expr = value::eval_expr(nested_arrays(kDeep, 1), Json::object(), no_vars());
  ASSERT_FALSE(expr.ok());
  EXPECT_EQ(expr.error(), expected);

  // Starts from 1 and wraps it in 100000 "$not" objects, moving each level instead of copying it.
  Json not_chain = Json(1);
  for (std::size_t i = 0; i < kDeep; ++i) {
    Json wrapped = Json::object();
    wrapped["$not"] = std::move(not_chain);
    not_chain = std::move(wrapped);
  }
  Json filter = Json::object();
  filter["a"] = std::move(not_chain);
  auto matched = filter::matches(J(R"({"a": 1})"), filter);
  ASSERT_FALSE(matched.ok());
  EXPECT_EQ(matched.error(), expected);

  Json doc = Json::object();
  doc["a"] = nested_arrays(kDeep, J(R"({"b": 1})"));
  auto projected = value::apply_projection(doc, J(R"({"a.b": 1})"));
  ASSERT_FALSE(projected.ok());
  EXPECT_EQ(projected.error(), expected);

  // Equality and range tests only compare, which does not recurse.
  auto equal = filter::matches(doc, J(R"({"a": {"$gte": [[[]]]}})"));
  ASSERT_TRUE(equal.ok());
  EXPECT_TRUE(*equal);
}

}  // namespace
}  // namespace orvane::local
