// The caller's condition behind the row conditions: their order, the
// expression form of the row conditions and where it guards the caller's
// "$expr".
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "local/filter.hpp"
#include "local/value/expr.hpp"
#include "row_guard.hpp"

namespace orvane::row_guard {
namespace {

using test::case_name;

using ::orvane::test::J;

// The expression of {field: value} as text: equal, or an array that holds it.
std::string holds(const std::string& field, const std::string& value) {
  const std::string ref = "\"$" + field + "\"";
  return R"({"$or": [{"$eq": [)" + ref + ", " + value + R"(]}, {"$in": [)" + value + R"(, {"$cond": [{"$isArray": )" +
         ref + "}, " + ref + ", []]}]}]}";
}

struct ShapeCase {
  std::string name;
  std::string rows;      // a JSON array of row conditions
  std::string expected;  // the expression, or "null" where none mirrors them
};

class ExpressionOf : public testing::TestWithParam<ShapeCase> {};

TEST_P(ExpressionOf, MirrorsTheRowConditionsOrDeclines) {
  const auto& c = GetParam();
  const Json rows = J(c.rows);
  auto got = expression_of(rows.get_ref<const Json::array_t&>());
  EXPECT_EQ(got ? *got : Json(nullptr), J(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    RowGuard, ExpressionOf,
    testing::Values(
        ShapeCase{"Owner", R"([{"createdBy": "u1"}])", holds("createdBy", R"("u1")")},
        ShapeCase{"PathLikeTextStaysAValue", R"([{"createdBy": "$x"}])",
                  holds("createdBy", R"({"$literal": "$x"})")},
        // A missing field counts as null, as the query reads it.
        ShapeCase{"NullMeetsAMissingField", R"([{"gone": null}])",
                  R"({"$or": [{"$eq": [{"$ifNull": ["$gone", null]}, null]}, {"$in": [null, {"$cond": [)"
                  R"({"$isArray": "$gone"}, "$gone", []]}]}]})"},
        // A grant's null is a stored null: "$eq" tells it from a missing
        // field in a document store's expressions.
        ShapeCase{"StoredNullReadsTheField", R"([{"gone": {"$eq": null, "$exists": true}}])", holds("gone", "null")},
        ShapeCase{"OtherNullTestDeclined", R"([{"gone": {"$eq": null, "$exists": false}}])", "null"},
        ShapeCase{"IdentifierWrapper", R"([{"_id": {"$oid": "65a000000000000000000001"}}])",
                  holds("_id", R"({"$oid": "65a000000000000000000001"})")},
        ShapeCase{"EmptyConditionHoldsEverywhere", R"([{}])", "true"},
        ShapeCase{"GrantsOwnerAndCondition",
                  R"([{"flag": true}, {"$or": [{"$and": [{"createdBy": "u1"}, {"area": "n", "n": 2}]}, {"area": "s"}]}])",
                  R"({"$and": [)" + holds("flag", "true") + R"(, {"$or": [{"$and": [)" + holds("createdBy", R"("u1")") +
                      R"(, {"$and": [)" + holds("area", R"("n")") + ", " + holds("n", "2") + R"(]}]}, )" +
                      holds("area", R"("s")") + "]}]}"},
        ShapeCase{"DottedKeyDeclined", R"([{"a": 1}, {"org.id": 1}])", "null"},
        ShapeCase{"OperatorValueDeclined", R"([{"a": {"$gt": 1}}])", "null"},
        ShapeCase{"OtherGroupDeclined", R"([{"$nor": [{"a": 1}]}])", "null"},
        ShapeCase{"EmptyGroupDeclined", R"([{"$or": []}])", "null"},
        ShapeCase{"NestingPastTheRulesDeclined",
                  R"([{"$or": [{"$or": [{"$or": [{"$or": [{"$or": [{"$or": [{"a": 1}]}]}]}]}]}]}])", "null"}),
    case_name<ShapeCase>);

// The expression holds on every document the row condition matches on the
// local evaluator, and on no other where the value is not null (a missing
// field is null in the evaluator's expressions, so {f: null} admits it too;
// the row condition ahead of it still decides there).
TEST(ExpressionOf, HoldsWhereTheLocalEvaluatorMatches) {
  const Json docs = J(R"([{}, {"f": null}, {"f": "u1"}, {"f": "u2"}, {"f": ["u2", "u1"]}, {"f": [["u1"]]},
                          {"f": 1}, {"f": 1.0}, {"f": true}, {"f": [null]}, {"f": "$g"}, {"g": "u1"}])");
  for (const char* row : {R"({"f": "u1"})", R"({"f": 1})", R"({"f": true})", R"({"f": "$g"})", R"({"f": null})",
                          R"({"f": {"$eq": null, "$exists": true}})", R"({"$or": [{"f": "u2"}, {"f": 1}]})"}) {
    const Json rows = Json::array({J(row)});
    auto guard = expression_of(rows.get_ref<const Json::array_t&>());
    ASSERT_TRUE(guard) << row;
    for (const Json& doc : docs) {
      auto matched = local::filter::matches(doc, rows[0]);
      auto held = local::value::eval_expr(*guard, doc, Json::object());
      ASSERT_TRUE(matched.ok() && held.ok()) << row << " " << doc.dump();
      EXPECT_TRUE(!*matched || held->get<bool>()) << row << " " << doc.dump();
      if (J(row).dump().find("null") == std::string::npos) {
        EXPECT_EQ(*matched, held->get<bool>()) << row << " " << doc.dump();
      }
    }
  }
}

struct BehindCase {
  std::string name;
  std::string rows;
  std::string caller;
  std::string expected;
};

class Behind : public testing::TestWithParam<BehindCase> {};

TEST_P(Behind, PutsTheRowsFirstAndGuardsTheCallersExpr) {
  const auto& c = GetParam();
  Json rows = J(c.rows);
  EXPECT_EQ(behind(std::move(rows.get_ref<Json::array_t&>()), J(c.caller)), J(c.expected));
}

const std::string kOwnerGuard = holds("createdBy", R"("u1")");
const std::string kExpr = R"({"$eq": ["$t", 1]})";
const std::string kGuarded = R"({"$cond": [)" + kOwnerGuard + ", " + kExpr + ", false]}";

INSTANTIATE_TEST_SUITE_P(
    RowGuard, Behind,
    testing::Values(
        BehindCase{"PlainConditionUnchanged", R"([{"createdBy": "u1"}])", R"({"t": 1})",
                   R"({"$and": [{"createdBy": "u1"}, {"t": 1}]})"},
        BehindCase{"TopLevelExpr", R"([{"createdBy": "u1"}])", R"({"$expr": )" + kExpr + "}",
                   R"({"$and": [{"createdBy": "u1"}, {"$expr": )" + kGuarded + "}]}"},
        BehindCase{"ExprInEveryLogicalGroup", R"([{"createdBy": "u1"}])",
                   R"({"$and": [{"$or": [{"$expr": )" + kExpr + R"(}]}], "$nor": [{"$expr": )" + kExpr + "}]}",
                   R"({"$and": [{"createdBy": "u1"}, {"$and": [{"$or": [{"$expr": )" + kGuarded +
                       R"(}]}], "$nor": [{"$expr": )" + kGuarded + "}]}]}"},
        // No store runs "$expr" there: left as written.
        BehindCase{"ExprUnderAFieldLeftAlone", R"([{"createdBy": "u1"}])",
                   R"({"t": {"$elemMatch": {"$expr": true}}})",
                   R"({"$and": [{"createdBy": "u1"}, {"t": {"$elemMatch": {"$expr": true}}}]})"},
        // Rows without an expression form still come first.
        BehindCase{"UnmirroredRowsStillFirst", R"([{"org.id": 1}])", R"({"$expr": )" + kExpr + "}",
                   R"({"$and": [{"org.id": 1}, {"$expr": )" + kExpr + "}]}"}),
    case_name<BehindCase>);

TEST(AppendBehind, GuardsByTheRowsAfterTheJoinOnly) {
  Json::array_t conditions{J(R"({"$expr": {"$eq": ["$k", "$$v"]}})"), J(R"({"createdBy": "u1"})")};
  append_behind(conditions, 1, J(R"({"$expr": )" + kExpr + "}"));
  EXPECT_EQ(Json(conditions), J(R"([{"$expr": {"$eq": ["$k", "$$v"]}}, {"createdBy": "u1"}, {"$expr": )" + kGuarded +
                                  "}]"));
  Json::array_t join_only{J(R"({"$expr": {"$eq": ["$k", "$$v"]}})")};
  append_behind(join_only, 1, J(R"({"$expr": )" + kExpr + "}"));
  EXPECT_EQ(join_only.back(), J(R"({"$expr": )" + kExpr + "}"));
}

}  // namespace
}  // namespace orvane::row_guard
