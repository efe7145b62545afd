// Aggregation expressions of the local evaluator: references, literals, the
// fourteen operators and their refusals, with exact result types.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "local/value/expr.hpp"

namespace orvane::local {
namespace {

using test::case_name;

using ::orvane::test::J;

// When fails is true, expected is the exact failure message; otherwise it is JSON text that is
// parsed and compared.
struct ExprCase {
  std::string name;
  std::string expression;
  std::string expected;  // the result as compact JSON, or the failure message
  bool fails = false;
};

// Array "m" mixes an object with "b", an object without it, a scalar, a nested array, an
// array-valued "b" and a null "b". Path references are checked against each of these forms. "e" is
// empty, and "n" is an explicit null.
const char kDoc[] =
    R"({"a": {"b": 2}, "arr": [3, 1, 2], "l": [{"b": 2}], "n": null, "x": "t",)"
    R"( "m": [{"b": 1}, {"c": 9}, 5, [{"b": 7}], {"b": [3, 4]}, {"b": null}], "e": []})";

class LocalExpr : public testing::TestWithParam<ExprCase> {};

// Every case evaluates against the same document and variables. A failure must match the message
// exactly. A success is compared by dumped text, because parsed JSON would count 3 and 3.0 as
// equal.
TEST_P(LocalExpr, EvaluatesOrRefuses) {
  const auto& c = GetParam();
  const Json doc = J(kDoc);
  // These bind "$$v" to an object and "$$w" to an array of objects, two of which carry "x". That
  // is why "$$w.x" maps to [1, 3].
  const Json vars = J(R"({"v": {"x": 1}, "w": [{"x": 1}, {"y": 2}, {"x": 3}]})");
  auto got = value::eval_expr(J(c.expression), doc, vars);
  if (c.fails) {
    // On an unexpected success, the produced value is printed.
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_EQ(got.error(), c.expected);
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    // Text comparison keeps 3 and 3.0 apart.
    EXPECT_EQ(got->dump(), J(c.expected).dump());
  }
}

// The operator's name goes into the "{}" slot, just after the "$".
const char kUnsupported[] =
    "不支持的聚合表达式算子: ${}（本地求值器仅支持 "
    "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）";

// The message shared by a double sum that leaves the finite range and a sum containing NaN.
const char kSumPastDoubles[] = "$sum 的结果超出双精度浮点数范围（或含 NaN），拒绝以 null 代替";
// The message used when an all-integer sum ends outside the signed 64-bit range.
const char kSumPastIntegers[] =
    "$sum 的整数结果超出 64 位有符号整数范围（-9223372036854775808 到 9223372036854775807），"
    "存储同样无法保存，拒绝返回近似值";
// The message used when the $avg total leaves the doubles' range.
const char kAvgPastDoubles[] = "$avg 的合计超出双精度浮点数范围（或含 NaN），拒绝以 null 代替";

// Replaces the first "{}" in the template, so unsupported("foo") yields a message naming "$foo".
// Every name the cases pass is inserted unchanged, including case ("EQ").
std::string unsupported(const std::string& name) {
  std::string t = kUnsupported;
  return t.replace(t.find("{}"), 2, name);
}

// For an empty name the message shows "$$" directly followed by the bracketed text.
std::string unbound(const std::string& name) {
  return "不支持的聚合表达式变量: $$" + name + "（本地求值器仅绑定 $$ROOT、$$CURRENT 与 $lookup 的 let 变量，拒绝静默）";
}

// Trace of "$m.b": {"b": 1} gives 1, {"c": 9} and 5 are skipped, the nested array [{"b": 7}] is
// not entered, {"b": [3, 4]} gives [3, 4] and {"b": null} gives null. The result is [1, [3, 4],
// null]. Over that array, $sum counts only the 1, $max picks [3, 4] above the number, and $size is
// 3. Integer sums are exact past intermediate overflow: 2×9223372036854775807 −
// 9223372036854775807 − 9223372036854775808 = −1. A single double operand makes the sum a double.
INSTANTIATE_TEST_SUITE_P(
    Local, LocalExpr,
    testing::Values(
        ExprCase{"FieldPath", R"("$a.b")", "2"},
        // A path that meets an array reads the rest of it in each element
        // that is an object and keeps what it finds, in element order.
        ExprCase{"ReferenceMapsOverAnArray", R"("$l.b")", "[2]"},
        ExprCase{"ReferenceSkipsMissesAndNonObjects", R"("$m.b")", "[1, [3, 4], null]"},
        ExprCase{"ReferenceMapsAgainInside", R"("$m.b.c")", "[[]]"},
        ExprCase{"ReferenceOverScalarsFindsNothing", R"("$arr.b")", "[]"},
        ExprCase{"ReferenceOverEmptyArray", R"("$e.b")", "[]"},
        ExprCase{"PositionIsAKeyInReferences", R"("$arr.0")", "[]"},
        ExprCase{"WholeArrayAtTheEnd", R"("$arr")", "[3, 1, 2]"},
        ExprCase{"VariablePathMapsOverAnArray", R"("$$w.x")", "[1, 3]"},
        ExprCase{"SumThroughAnArray", R"({"$sum": "$m.b"})", "1"},
        ExprCase{"AvgThroughAnArray", R"({"$avg": "$l.b"})", "2.0"},
        ExprCase{"AvgThroughAVariableArray", R"({"$avg": "$$w.x"})", "2.0"},
        ExprCase{"MinThroughAnArray", R"({"$min": "$m.b"})", "1"},
        ExprCase{"MaxThroughAnArray", R"({"$max": "$m.b"})", "[3, 4]"},
        ExprCase{"SizeThroughAnArray", R"({"$size": "$m.b"})", "3"},
        ExprCase{"MissingFieldIsNull", R"("$zz")", "null"},
        ExprCase{"DollarAloneIsTheDocument", R"("$")", kDoc},
        ExprCase{"VariablePath", R"("$$v.x")", "1"},
        ExprCase{"RootIsTheDocument", R"("$$ROOT")", kDoc},
        ExprCase{"CurrentPath", R"("$$CURRENT.a.b")", "2"},
        ExprCase{"RootPathMapsOverAnArray", R"("$$ROOT.l.b")", "[2]"},
        ExprCase{"UnboundVariableRefused", R"({"$eq": ["$$nope.x", 1]})", unbound("nope"), true},
        ExprCase{"EmptyVariableNameRefused", R"("$$")", unbound(""), true},
        ExprCase{"VariableNamesAreCaseSensitive", R"("$$root")", unbound("root"), true},
        ExprCase{"UnboundVariableNotReachedIsNoFailure", R"({"$or": [true, "$$nope"]})", "true"},
        ExprCase{"EmptyTextIsLiteral", R"("")", R"("")"},
        ExprCase{"WrapperIsLiteral", R"({"$oid": "$a"})", R"({"$oid": "$a"})"},
        ExprCase{"LiteralKeepsAPathText", R"({"$literal": "$a.b"})", R"("$a.b")"},
        ExprCase{"LiteralKeepsAnOperatorObject", R"({"$literal": {"$size": 1}})", R"({"$size": 1})"},
        ExprCase{"ObjectOfExpressions", R"({"$eq": [1, 1], "k": "$a.b"})", R"({"$eq": [1, 1], "k": 2})"},
        ExprCase{"ArrayOfExpressions", R"(["$a.b", "$x"])", R"([2, "t"])"},
        ExprCase{"EqAcrossNumberForms", R"({"$eq": [2.0, "$a.b"]})", "true"},
        ExprCase{"AndTruthyEmptyTextAndArray", R"({"$and": [1, "", []]})", "true"},
        ExprCase{"AndEmptyIsTrue", R"({"$and": []})", "true"},
        ExprCase{"OrAllFalsy", R"({"$or": [0, null, false]})", "false"},
        ExprCase{"OrShortCircuits", R"({"$or": [true, {"$foo": 1}]})", "true"},
        ExprCase{"AndShortCircuits", R"({"$and": [0, {"$foo": 1}]})", "false"},
        ExprCase{"IfNullFallsBack", R"({"$ifNull": ["$n", "d"]})", R"("d")"},
        ExprCase{"IfNullKeepsFalse", R"({"$ifNull": [false, {"$foo": 1}]})", "false"},
        ExprCase{"CondArrayElse", R"({"$cond": [0, "a", "b"]})", R"("b")"},
        ExprCase{"CondObjectThen", R"({"$cond": {"if": "$x", "then": 1, "else": {"$foo": 1}, "z": 0}})", "1"},
        ExprCase{"IsArrayOfField", R"({"$isArray": "$arr"})", "true"},
        // The one-element array form names the operand, as in the common documented form.
        ExprCase{"IsArrayOneElementForm", R"({"$isArray": ["$a"]})", "false"},
        ExprCase{"IsArrayOneElementFormOfArray", R"({"$isArray": ["$arr"]})", "true"},
        ExprCase{"IsArrayTwoElementsIsAnArray", R"({"$isArray": ["$a", 1]})", "true"},
        ExprCase{"InArrayAgainstArray", R"({"$in": [[1, 2], [2, 3]]})", "true"},
        ExprCase{"InScalar", R"({"$in": ["$a.b", [1, 2.0]]})", "true"},
        ExprCase{"ElemAtNegative", R"({"$arrayElemAt": [[10, 20, 30], -1]})", "30"},
        ExprCase{"ElemAtBeforeStart", R"({"$arrayElemAt": [[10, 20, 30], -4]})", "null"},
        ExprCase{"ElemAtPastEnd", R"({"$arrayElemAt": [[10, 20, 30], 3]})", "null"},
        ExprCase{"SizeOfLiteralArray", R"({"$size": [1, 2]})", "2"},
        ExprCase{"SizeOneElementForm", R"({"$size": ["$arr"]})", "3"},
        ExprCase{"SizeOfField", R"({"$size": "$arr"})", "3"},
        ExprCase{"SumSkipsNonNumbers", R"({"$sum": [1, 2, "x"]})", "3"},
        ExprCase{"SumFractions", R"({"$sum": [0.5, 0.25]})", "0.75"},
        ExprCase{"SumOfText", R"({"$sum": "x"})", "0"},
        ExprCase{"SumOfNumberLong", R"({"$sum": [{"$numberLong": "7"}]})", "7"},
        // Past the doubles' range, or past the signed 64-bit integers for a
        // sum of integers, the total is refused: no store holds it, and null
        // or a rounded number would pass for an answer.
        ExprCase{"SumPastTheDoublesRefused", R"({"$sum": [1e308, 1e308]})", kSumPastDoubles, true},
        ExprCase{"SumPastTheDoublesDownwardsRefused", R"({"$sum": [-1e308, 5, -1e308]})", kSumPastDoubles, true},
        ExprCase{"SumOfNaNRefused", R"({"$sum": [1, {"$numberDecimal": "NaN"}]})", kSumPastDoubles, true},
        ExprCase{"SumOfIntegersIsExactPast2To53", R"({"$sum": [9007199254740993, 1]})", "9007199254740994"},
        ExprCase{"SumOfIntegersReachesTheSignedLimit", R"({"$sum": [9223372036854775806, 1]})",
                 "9223372036854775807"},
        // Intermediate totals may leave the range: only the sum counts.
        ExprCase{"SumOfIntegersComesBackIntoRange",
                 R"({"$sum": [9223372036854775807, 9223372036854775807, -9223372036854775807, -9223372036854775808]})",
                 "-1"},
        ExprCase{"SumPastTheSignedIntegersRefused", R"({"$sum": [9223372036854775807, 1]})", kSumPastIntegers,
                 true},
        ExprCase{"SumBelowTheSignedIntegersRefused", R"({"$sum": [-9223372036854775808, -1]})", kSumPastIntegers,
                 true},
        ExprCase{"SumWithADoubleIsADouble", R"({"$sum": [9007199254740992, 2.0]})", "9007199254740994.0"},
        ExprCase{"SumWithADoublePastTheIntegersIsADouble", R"({"$sum": [9223372036854775807, 1.0]})",
                 "9.223372036854775808e18"},
        ExprCase{"AvgOfIntegersPastTheSignedRange", R"({"$avg": [9223372036854775807, 9223372036854775807]})",
                 "9.223372036854775807e18"},
        ExprCase{"AvgPastTheDoublesRefused", R"({"$avg": [1e308, 1e308]})", kAvgPastDoubles, true},
        ExprCase{"AvgIsDouble", R"({"$avg": [2, 4]})", "3.0"},
        ExprCase{"AvgWithoutNumbers", R"({"$avg": ["x"]})", "null"},
        ExprCase{"AvgOfFieldArray", R"({"$avg": "$arr"})", "2.0"},
        ExprCase{"MaxTextAboveNumbers", R"({"$max": [1, "x"]})", R"("x")"},
        ExprCase{"MinSkipsNull", R"({"$min": [null, 3, null]})", "3"},
        ExprCase{"MinOfNothing", R"({"$min": []})", "null"},
        ExprCase{"MinKeepsEarliestOfEqual", R"({"$min": [2.0, 2]})", "2.0"},
        ExprCase{"PairNotArray", R"({"$eq": 1})", "$eq 需要操作数数组", true},
        ExprCase{"PairWrongCount", R"({"$ifNull": [1]})", "$ifNull 需要恰好两个操作数，收到 1", true},
        ExprCase{"ListNotArray", R"({"$or": true})", "$or 需要操作数数组", true},
        ExprCase{"CondMissingElse", R"({"$cond": {"if": true, "then": 1}})", "$cond 对象形态缺少 \"else\"", true},
        ExprCase{"CondMissingIfFirst", R"({"$cond": {"else": 1}})", "$cond 对象形态缺少 \"if\"", true},
        ExprCase{"CondArrayCount", R"({"$cond": [1, 2]})", "$cond 数组形态需要 3 个操作数，收到 2", true},
        ExprCase{"CondForm", R"({"$cond": 5})", "$cond 需要数组 [if, then, else] 或对象 {if, then, else}", true},
        ExprCase{"InSecondNotArray", R"({"$in": [1, 5]})", "$in 的第二个操作数必须是数组", true},
        ExprCase{"ElemAtIndexFirst", R"({"$arrayElemAt": [5, 1.5]})", "$arrayElemAt 的下标必须是整数", true},
        ExprCase{"ElemAtIntegralDouble", R"({"$arrayElemAt": [[1], 1.0]})", "$arrayElemAt 的下标必须是整数", true},
        ExprCase{"ElemAtNotArray", R"({"$arrayElemAt": [5, 1]})", "$arrayElemAt 的第一个操作数必须是数组", true},
        ExprCase{"SizeNotArray", R"({"$size": "$x"})", "$size 的操作数必须是数组，收到 string", true},
        ExprCase{"SizeOneElementNotArray", R"({"$size": [1]})", "$size 的操作数必须是数组，收到 number", true},
        ExprCase{"UnknownOperator", R"({"$foo": 1})", unsupported("foo"), true},
        ExprCase{"TimestampWrapperIsAnOperator", R"({"$timestamp": {"t": 1, "i": 1}})", unsupported("timestamp"), true},
        ExprCase{"OperatorNamesAreCaseSensitive", R"({"$EQ": [1, 1]})", unsupported("EQ"), true},
        ExprCase{"FailureInsideArray", R"([1, {"$size": 1}])", "$size 的操作数必须是数组，收到 number", true}),
    case_name<ExprCase>);

}  // namespace
}  // namespace orvane::local
