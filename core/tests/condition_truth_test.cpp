// What a condition comes to on every row: the one rule by which writes and
// trigger registration refuse a condition that holds on every row.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "condition_truth.hpp"
#include "json.hpp"
#include "schema/triggers.hpp"
#include "small_stack.hpp"
#include "text.hpp"

namespace orvane::condition_truth {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;

struct TruthCase {
  std::string name;
  const char* condition;
  // Expected fold; ignored when error is set, since a refusal returns before the value is
  // compared.
  Truth expected;
  const char* error = "";  // exact message, when the condition is refused
  // Decides which texts count as placeholders; null means placeholder text is compared as plain
  // data.
  IsPlaceholder placeholder = nullptr;
};

class ConditionTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(ConditionTruth, FoldsByMeaning) {
  const auto& c = GetParam();
  // A refusal is a failed result, not a Truth value.
  auto truth = condition_truth(Json::parse(c.condition), c.placeholder);
  if (*c.error != '\0') {
    ASSERT_FALSE(truth.ok());
    EXPECT_EQ(truth.error(), c.error);
    return;
  }
  ASSERT_TRUE(truth.ok()) << truth.error();
  EXPECT_EQ(truth.value(), c.expected) << c.condition;
}

// One-letter aliases keep the table readable: Always, Never, Depends, and AlwaysForSomeFill.
constexpr Truth A = Truth::Always, N = Truth::Never, D = Truth::Depends, F = Truth::AlwaysForSomeFill;
// A trigger's placeholders.
constexpr IsPlaceholder kFilled = schema::triggers::is_placeholder;

// Sibling keys combine as "and": in NeverBesideAlways, one never-true part makes the whole Never.
// IdNinAValue depends because a row whose _id is "a" fails. With kFilled, IdNeFilled is
// AlwaysForSomeFill, because filling null turns it into $ne null. IdEqualFilled only Depends,
// since no single fill equals every _id. IdNeTextAroundPlaceholder also Depends, because "x-"
// surrounding the placeholder stops any fill from becoming null. In the range cases, -2^63 is the
// least integer, so $gte it is Always, while $gt it Depends.
INSTANTIATE_TEST_SUITE_P(
    Fold, ConditionTruth,
    ::testing::Values(
        // _id is on every row and never null.
        TruthCase{"IdNeNull", R"({"_id": {"$ne": null}})", A},
        TruthCase{"IdExists", R"({"_id": {"$exists": true}})", A},
        TruthCase{"IdExistsTruthy", R"({"_id": {"$exists": 1}})", A},
        TruthCase{"IdNinNothing", R"({"_id": {"$nin": []}})", A},
        TruthCase{"IdNinNullsOnly", R"({"_id": {"$nin": [null, null]}})", A},
        TruthCase{"IdNotEqNull", R"({"_id": {"$not": {"$eq": null}}})", A},
        TruthCase{"IdNull", R"({"_id": null})", N},
        TruthCase{"IdEqNull", R"({"_id": {"$eq": null}})", N},
        TruthCase{"IdMissing", R"({"_id": {"$exists": false}})", N},
        TruthCase{"IdInNullsOnly", R"({"_id": {"$in": [null]}})", N},
        TruthCase{"IdNinAValue", R"({"_id": {"$nin": [null, "a"]}})", D},
        TruthCase{"IdNeAValue", R"({"_id": {"$ne": "a"}})", D},
        TruthCase{"IdNotNeNull", R"({"_id": {"$not": {"$ne": null}}})", N},
        TruthCase{"IdEverySpellingAtOnce", R"({"_id": {"$exists": true, "$ne": null, "$nin": []}})", A},
        TruthCase{"IdAlwaysBesideAValue", R"({"_id": {"$ne": null, "$gt": "a"}})", D},
        // Another field may be missing or null: only an empty list decides it.
        TruthCase{"FieldNinNothing", R"({"x": {"$nin": []}})", A},
        TruthCase{"FieldNotInNothing", R"({"x": {"$not": {"$in": []}}})", A},
        TruthCase{"FieldInNothing", R"({"x": {"$in": []}})", N},
        TruthCase{"FieldNeNull", R"({"x": {"$ne": null}})", D},
        TruthCase{"FieldExists", R"({"x": {"$exists": true}})", D},
        TruthCase{"FieldNinNull", R"({"x": {"$nin": [null]}})", D},
        TruthCase{"FieldNull", R"({"x": null})", D},
        TruthCase{"DottedId", R"({"_id.a": {"$ne": null}})", D},
        TruthCase{"MixedOperatorObject", R"({"_id": {"$ne": null, "a": 1}})", D},
        TruthCase{"ExtendedValue", R"({"_id": {"$oid": "65f0a0a0a0a0a0a0a0a0a0a0"}})", D},
        // Groups.
        TruthCase{"OrWithOneAlwaysPart", R"({"$or": [{"x": 1}, {"_id": {"$exists": true}}]})", A},
        TruthCase{"AndOfAlwaysParts", R"({"$and": [{"x": {"$nin": []}}, {"_id": {"$ne": null}}]})", A},
        TruthCase{"AndWithADependingPart", R"({"$and": [{"_id": {"$ne": null}}, {"x": 1}]})", D},
        TruthCase{"NorOfNeverParts", R"({"$nor": [{"x": {"$in": []}}, {"_id": null}, {"_id": {"$exists": false}}]})", A},
        TruthCase{"NorWithADependingPart", R"({"$nor": [{"x": {"$in": []}}, {"x": null}]})", D},
        TruthCase{"NeverBesideAlways", R"({"_id": {"$ne": null}, "x": {"$in": []}})", N},
        // $expr: constants only, decided by the local evaluator's expressions.
        TruthCase{"ExprEqualConstants", R"({"$expr": {"$eq": [1, 1]}})", A},
        TruthCase{"ExprUnequalConstants", R"({"$expr": {"$eq": [1, 2]}})", N},
        TruthCase{"ExprConstantCond", R"({"$expr": {"$cond": [{"$in": [1, [1]]}, {"$size": [[0]]}, 0]}})", A},
        TruthCase{"ExprLiteralDollarText", R"({"$expr": {"$eq": [{"$literal": "$x"}, {"$literal": "$x"}]}})", A},
        TruthCase{"ExprReadsAField", R"({"$expr": {"$eq": ["$x", "$y"]}})", D},
        TruthCase{"ExprReadsTheRoot", R"({"$expr": {"$eq": ["$$ROOT", {}]}})", D},
        // The row itself is an object, and a place of it equals itself.
        TruthCase{"ExprTheRootAlone", R"({"$expr": "$$ROOT"})", A},
        TruthCase{"ExprAndOfTheCurrentRow", R"({"$expr": {"$and": ["$$CURRENT"]}})", A},
        TruthCase{"ExprAFieldOfTheRoot", R"({"$expr": "$$ROOT.x"})", D},
        TruthCase{"ExprFieldEqualsItself", R"({"$expr": {"$eq": ["$x", "$x"]}})", A},
        TruthCase{"ExprRootAtMostItself", R"({"$expr": {"$lte": ["$$ROOT", "$$ROOT"]}})", A},
        TruthCase{"ExprFieldBelowItself", R"({"$expr": {"$lt": ["$x", "$x"]}})", N},
        TruthCase{"NorOfAFieldUnequalToItself", R"({"$nor": [{"$expr": {"$ne": ["$_id", "$_id"]}}]})", A},
        TruthCase{"ExprFieldsApart", R"({"$expr": {"$eq": ["$x", "$x.y"]}})", D},
        TruthCase{"AlwaysTrue", R"({"$alwaysTrue": 1})", A},
        TruthCase{"NorOfAlwaysFalse", R"({"$nor": [{"$alwaysFalse": 1}]})", A},
        TruthCase{"ExprReadsAPathOfTheRoot", R"({"$expr": {"$ifNull": ["$$CURRENT.x", true]}})", D},
        // One that reads nothing of the row but that the local evaluator
        // cannot decide may still hold on every row elsewhere.
        TruthCase{"ExprCallTheEvaluatorRefuses", R"({"$expr": {"$gt": [2, 1]}})", D,
                  "$expr 中不读取字段的表达式 {\"$gt\":[2,1]} 无法求值（不支持的聚合表达式算子: $gt（本地求值器仅支持 "
                  "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默））"
                  "：无法判定其是否匹配每一行（拒绝）"},
        TruthCase{"ExprSystemVariable", R"({"$expr": {"$ifNull": ["$$NOW", true]}})", D,
                  "$expr 中不读取字段的表达式 {\"$ifNull\":[\"$$NOW\",true]} 无法求值（不支持的聚合表达式变量: $$NOW（本地求值器仅绑定 "
                  "$$ROOT、$$CURRENT 与 $lookup 的 let 变量，拒绝静默））"
                  "：无法判定其是否匹配每一行（拒绝）"},
        TruthCase{"ExprCallThatFails", R"({"$expr": {"$or": [false, {"$in": [1, 2]}]}})", D,
                  "$expr 中不读取字段的表达式 {\"$in\":[1,2]} 无法求值（$in 的第二个操作数必须是数组）"
                  "：无法判定其是否匹配每一行（拒绝）"},
        TruthCase{"ExprOrDecidedBesideAField", R"({"$expr": {"$or": ["$x", {"$eq": [0, 0]}]}})", A},
        TruthCase{"ExprObjectLiteralReadingAField", R"({"$expr": {"a": "$x"}})", A},
        // A caller's placeholder text is data; a trigger's is filled when it
        // fires, with any scalar, null included.
        TruthCase{"IdNePlaceholderText", R"({"_id": {"$ne": "{{root.a}}"}})", D},
        TruthCase{"ExprPlaceholderText", R"({"$expr": {"$eq": ["{{root.kind}}", "purge"]}})", N},
        TruthCase{"IdNeFilled", R"({"_id": {"$ne": "{{root.a}}"}})", F, "", kFilled},
        TruthCase{"IdNinNullOrFilled", R"({"_id": {"$nin": [null, "{{before.a}}"]}})", F, "", kFilled},
        TruthCase{"IdExistsFilled", R"({"_id": {"$exists": "{{root.a}}"}})", F, "", kFilled},
        TruthCase{"NorOfIdEqualFilled", R"({"$nor": [{"_id": "{{root.a}}"}]})", F, "", kFilled},
        TruthCase{"IdEqualFilled", R"({"_id": "{{root.a}}"})", D, "", kFilled},
        TruthCase{"IdNeTextAroundPlaceholder", R"({"_id": {"$ne": "x-{{root.a}}"}})", D, "", kFilled},
        TruthCase{"FieldNeFilled", R"({"x": {"$ne": "{{root.a}}"}})", D, "", kFilled},
        TruthCase{"IdNeFilledBesideField", R"({"_id": {"$ne": "{{root.a}}"}, "x": 1})", D, "", kFilled},
        TruthCase{"ExprOfFilledOnly", R"({"$expr": {"$eq": ["{{root.kind}}", "purge"]}})", F, "", kFilled},
        TruthCase{"ExprFilledWhole", R"({"$expr": "{{now}}"})", F, "", kFilled},
        TruthCase{"ExprTextAroundPlaceholder", R"({"$expr": {"$eq": ["x-{{root.k}}", "x"]}})", N, "", kFilled},
        TruthCase{"ExprFilledBesideFalse", R"({"$expr": {"$and": [false, "{{root.flag}}"]}})", N, "", kFilled},
        TruthCase{"ExprFilledAgainstAField", R"({"$expr": {"$eq": ["$kind", "{{root.kind}}"]}})", D, "", kFilled},
        TruthCase{"ExprFilledInsideLiteral", R"({"$expr": {"$eq": [{"$literal": "{{root.k}}"}, "x"]}})", F, "",
                  kFilled},
        // No identity is blank.
        TruthCase{"IdNeEmptyText", R"({"_id": {"$ne": ""}})", A},
        TruthCase{"IdBlank", R"({"_id": " "})", N},
        TruthCase{"IdNinBlanksAndNull", R"({"_id": {"$nin": ["", "\t", null]}})", A},
        TruthCase{"IdInBlankAndAValue", R"({"_id": {"$in": ["", "a"]}})", D},
        // A range on _id holds on every identity of a kind beyond the
        // bound: null and $minKey rank below every kind, a date above; ""
        // is below every text, -2^63 every integer, false every boolean.
        TruthCase{"IdAboveNull", R"({"_id": {"$gt": null}})", A},
        TruthCase{"IdAtLeastNull", R"({"_id": {"$gte": null}})", A},
        TruthCase{"IdBelowNull", R"({"_id": {"$lt": null}})", N},
        TruthCase{"IdNotAtMostNull", R"({"_id": {"$not": {"$lte": null}}})", A},
        TruthCase{"IdAboveMinKey", R"({"_id": {"$gt": {"$minKey": 1}}})", A},
        TruthCase{"IdBelowMaxKey", R"({"_id": {"$lt": {"$maxKey": 1}}})", A},
        TruthCase{"IdBeforeADate", R"({"_id": {"$lte": {"$date": 0}}})", A},
        TruthCase{"IdAfterADate", R"({"_id": {"$gt": {"$date": 0}}})", N},
        TruthCase{"IdAtLeastEmptyText", R"({"_id": {"$gte": ""}})", A},
        TruthCase{"IdAboveEmptyText", R"({"_id": {"$gt": ""}})", A},
        TruthCase{"IdNotAtLeastEmptyText", R"({"_id": {"$not": {"$gte": ""}}})", N},
        TruthCase{"IdAtLeastAText", R"({"_id": {"$gte": "a"}})", D},
        TruthCase{"IdBelowEmptyText", R"({"_id": {"$lt": ""}})", D},
        TruthCase{"IdAtLeastLeastInteger", R"({"_id": {"$gte": -9223372036854775808}})", A},
        TruthCase{"IdAtLeastLeastLong", R"({"_id": {"$gte": {"$numberLong": "-9223372036854775808"}}})", A},
        TruthCase{"IdAboveLeastInteger", R"({"_id": {"$gt": -9223372036854775808}})", D},
        TruthCase{"IdAboveAHugeNegative", R"({"_id": {"$gt": -1e300}})", A},
        TruthCase{"IdAtMostGreatestInteger", R"({"_id": {"$lte": 18446744073709551615}})", A},
        TruthCase{"IdBelowGreatestInteger", R"({"_id": {"$lt": 18446744073709551615}})", D},
        TruthCase{"IdAtLeastZero", R"({"_id": {"$gte": 0}})", D},
        TruthCase{"IdAtLeastFalse", R"({"_id": {"$gte": false}})", A},
        TruthCase{"IdAtMostTrue", R"({"_id": {"$lte": true}})", A},
        TruthCase{"IdBelowTrue", R"({"_id": {"$lt": true}})", D},
        TruthCase{"IdAtLeastLeastObjectId", R"({"_id": {"$gte": {"$oid": "000000000000000000000000"}}})", A},
        TruthCase{"IdAtLeastAnObjectId", R"({"_id": {"$gte": {"$oid": "65f0a0a0a0a0a0a0a0a0a0a0"}}})", D},
        TruthCase{"IdRangeBesideAValue", R"({"_id": {"$gte": "", "$lt": "m"}})", D},
        TruthCase{"FieldAtLeastNull", R"({"msg": {"$gte": null}})", D},
        // A pattern on _id that matches every text holds on every row of
        // text identities; one that matches blank texts only on none.
        TruthCase{"IdPatternEmpty", R"({"_id": {"$regex": ""}})", A},
        TruthCase{"IdPatternAnyRun", R"({"_id": {"$regex": ".*", "$options": "s"}})", A},
        TruthCase{"IdPatternStart", R"({"_id": {"$regex": "^"}})", A},
        TruthCase{"IdPatternSpaceUnderX", R"({"_id": {"$regex": " ", "$options": "x"}})", A},
        TruthCase{"IdPatternPrefix", R"({"_id": {"$regex": "^a"}})", D},
        TruthCase{"IdPatternBlankOnly", R"({"_id": {"$regex": "^$"}})", N},
        TruthCase{"IdNotBlankPattern", R"({"_id": {"$not": {"$regex": "^$"}}})", A},
        TruthCase{"IdNotBlankPatternUnderLines", R"({"_id": {"$not": {"$regex": "^$", "$options": "m"}}})", D},
        TruthCase{"IdNotAPrefix", R"({"_id": {"$not": {"$regex": "^tmp_"}}})", D},
        TruthCase{"FieldPatternEmpty", R"({"msg": {"$regex": ""}})", D},
        // $expr comparisons of the row's _id with a constant.
        TruthCase{"ExprIdNeNull", R"({"$expr": {"$ne": ["$_id", null]}})", A},
        TruthCase{"ExprNullBelowId", R"({"$expr": {"$lt": [null, "$$ROOT._id"]}})", A},
        TruthCase{"ExprIdEqNull", R"({"$expr": {"$eq": ["$_id", null]}})", N},
        TruthCase{"ExprIdComparedWithNull", R"({"$expr": {"$cmp": ["$$CURRENT._id", null]}})", A},
        TruthCase{"ExprIdAtLeastAText", R"({"$expr": {"$gte": ["$_id", "a"]}})", D},
        TruthCase{"ExprIdAlone", R"({"$expr": "$_id"})", A},
        TruthCase{"ExprIdPatternEmpty", R"({"$expr": {"$regexMatch": {"input": "$_id", "regex": ""}}})", A},
        // A placeholder in a pattern, a range or an $expr comparison may
        // be filled with any scalar: "", null, true.
        TruthCase{"IdPatternFilled", R"({"_id": {"$regex": "{{root.ref}}"}})", F, "", kFilled},
        TruthCase{"IdNotPatternFilled", R"({"_id": {"$not": {"$regex": "{{root.ref}}"}}})", F, "", kFilled},
        TruthCase{"IdPatternOptionsFilled", R"({"_id": {"$regex": " ", "$options": "{{root.o}}"}})", F, "", kFilled},
        TruthCase{"IdPrefixOptionsFilled", R"({"_id": {"$regex": "^a", "$options": "{{root.o}}"}})", D, "", kFilled},
        TruthCase{"IdAtLeastFilled", R"({"_id": {"$gte": "{{root.ref}}"}})", F, "", kFilled},
        TruthCase{"IdBelowFilled", R"({"_id": {"$lt": "{{root.ref}}"}})", F, "", kFilled},
        TruthCase{"IdRangeFilledBesideField", R"({"_id": {"$gte": "{{root.ref}}"}, "x": 1})", D, "", kFilled},
        TruthCase{"FieldPatternFilled", R"({"x": {"$regex": "{{root.ref}}"}})", D, "", kFilled},
        TruthCase{"ExprIdNeFilled", R"({"$expr": {"$ne": ["$_id", "{{root.ref}}"]}})", F, "", kFilled},
        TruthCase{"ExprFilledAtLeastId", R"({"$expr": {"$gte": ["{{root.ref}}", "$_id"]}})", F, "", kFilled},
        TruthCase{"ExprIdEqFilled", R"({"$expr": {"$eq": ["$_id", "{{root.ref}}"]}})", D, "", kFilled},
        TruthCase{"ExprIdNeCallOfFilled", R"({"$expr": {"$ne": ["$_id", {"$toUpper": "{{root.ref}}"}]}})", F, "",
                  kFilled},
        TruthCase{"ExprIdPatternFilled", R"({"$expr": {"$regexMatch": {"input": "$_id", "regex": "{{root.ref}}"}}})",
                  F, "", kFilled}),
    case_name<TruthCase>);

TEST(ConditionTruthDepth, FieldNegationsAndExpressionsAreBounded) {
  // Wraps inner in the given key levels times, each round moving the previous value one level
  // down.
  auto nested = [](int levels, Json inner, const char* key) {
    for (int i = 0; i < levels; ++i) inner = Json{{key, std::move(inner)}};
    return inner;
  };
  // 300 and 100,000 levels both exceed the 256-level bound; the larger shows the refusal comes
  // before any deep walk.
  for (int levels : {300, 100000}) {
    // Nested $not around $ne null exercises the bound on field negations.
    auto negated = condition_truth(Json{{"_id", nested(levels, Json{{"$ne", nullptr}}, "$not")}});
    ASSERT_FALSE(negated.ok());
    EXPECT_EQ(negated.error(), "条件嵌套超过 256 层，无法判定其是否匹配每一行（拒绝）");
    // Nested $size inside an $expr $eq exercises the same bound on expression depth.
    auto expression = condition_truth(Json{{"$expr", {{"$eq", Json::array({nested(levels, 1, "$size"), 1})}}}});
    ASSERT_FALSE(expression.ok());
    EXPECT_EQ(expression.error(), "条件嵌套超过 256 层，无法判定其是否匹配每一行（拒绝）");
  }
  // 200 levels lie within the bound, so the fold completes.
  auto within = condition_truth(Json{{"_id", nested(200, Json{{"$ne", nullptr}}, "$not")}});
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_EQ(within.value(), Truth::Always);  // an even number of negations
}

// Within the depth bound, a thread whose stack cannot hold the walk gets
// the stack's refusal rather than an overflow; the main thread's answers.
TEST(ConditionTruthDepth, ASmallStackStopsTheWalk) {
  // 250 wrappings stay under the 256-level bound, so only stack size can stop these walks.
  auto nested = [](Json inner, auto wrap) {
    for (int i = 0; i < 250; ++i) inner = wrap(std::move(inner));
    return inner;
  };
  // Builds a wrapper that puts its argument under the given key.
  auto under = [](const char* key) { return [key](Json inner) { return Json{{key, std::move(inner)}}; }; };
  // One condition per kind of deep walk: field negations, $nor groups, $expr $not chains and $expr
  // $size chains.
  const Json conditions[] = {
      Json{{"_id", nested(Json{{"$eq", nullptr}}, under("$not"))}},
      nested(Json{{"x", 1}}, [](Json inner) { return Json{{"$nor", Json::array({std::move(inner)})}}; }),
      Json{{"$expr", nested(Json("$x"), under("$not"))}},
      Json{{"$expr", {{"$eq", Json::array({nested(Json("$x"), under("$size")), 1})}}}},
  };
  for (const Json& condition : conditions) {
    // Each must succeed on the main thread first, so a refusal below can only come from the
    // smaller stack; the first 40 characters are printed to identify the case.
    ASSERT_TRUE(condition_truth(condition).ok()) << compact(condition).substr(0, 40);
    // The same fold is rerun on a thread with a 128 KiB stack.
    test::on_small_stack(128 * 1024, [&] {
      auto truth = condition_truth(condition);
      // Either outcome is accepted, but a refusal must carry exactly the stack-exhaustion message
      // rather than any other error.
      if (!truth.ok()) {
        EXPECT_EQ(truth.error(), kStackExhaustedMessage);
      }
    });
  }
}

}  // namespace
}  // namespace orvane::condition_truth
