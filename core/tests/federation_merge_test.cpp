// Joining per-unit results of a federated plan: result checks, the per-unit
// row limit, edge refusals, attaching children along paths, and join keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "federation/merge.hpp"
#include "federation/plan/unit_index.hpp"
#include "json.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "jsonl_cases.hpp"

namespace orvane::federation {
namespace {

using test::case_name;

using ::orvane::test::J;

// ------------------------------------------------------------ table of plans

class MergeCases : public testing::TestWithParam<Json> {};

// Each case from the data file gives merge_federated its plan and its per-unit results. A case
// holding "error" must be refused with exactly that text; any other must merge to the value under
// "expect" (not "expected").
TEST_P(MergeCases, MergesOrRefuses) {
  const Json& c = GetParam();
  auto merged = merge::merge_federated(c.at("plan"), c.at("results").get<Json::array_t>());
  if (c.contains("error")) {
    // The streamed dump is evaluated only when the assertion fails, which is when the merge
    // succeeded, so value() is present there.
    ASSERT_FALSE(merged.ok()) << merged.value().dump();
    EXPECT_EQ(merged.error(), c.at("error").get<std::string>());
  } else {
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged.value(), c.at("expect")) << merged.value().dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Federation, MergeCases, testing::ValuesIn(test::jsonl_cases("federation_merge_cases.jsonl")),
                         test::jsonl_case_name);

// ------------------------------------------------------------ row limit

struct LimitCase {
  std::string name;
  Json max;              // the plan's maxRowsPerSource; discarded (absent) when it is `discarded`
  std::size_t rows;      // rows of the unit under test
  std::size_t unit;      // 0: the root unit, 1: the child unit
  std::uint64_t refused; // limit named by the refusal; 0 when the rows pass
};

// Only the count matters to the limit, so each row is an empty object.
Json rows_of(std::size_t n) { return Json(Json::array_t(n, Json::object())); }

class MergeRowLimit : public testing::TestWithParam<LimitCase> {};

// The plan has two units: "0", the root, and "1", a child. Both start empty, and only the unit
// under test gets c.rows rows, so any refusal can only come from that unit.
TEST_P(MergeRowLimit, CountsRowsAgainstTheLimit) {
  const auto& c = GetParam();
  Json plan = J(R"({"sources": [{"key": "0"}, {"key": "1"}]})");
  // A discarded max leaves maxRowsPerSource out of the plan entirely, so the default limit
  // applies.
  if (!c.max.is_discarded()) plan["maxRowsPerSource"] = c.max;
  Json::array_t results{rows_of(0), rows_of(0)};
  results[c.unit] = rows_of(c.rows);
  auto merged = merge::merge_federated(plan, std::move(results));
  if (c.refused == 0) {
    ASSERT_TRUE(merged.ok()) << merged.error();
    // A passing merge returns the root's rows. RootAtLimit gives 3, while ChildAtLimit has an
    // empty root, so its 3 child rows attach to nothing and the result is empty.
    EXPECT_EQ(merged->size(), c.unit == 0 ? c.rows : 0u);
  } else {
    ASSERT_FALSE(merged.ok());
    // The refusal names the unit's index, its row count and the limit applied: for ChildPastLimit
    // that is unit 1, 4 rows, limit 3.
    EXPECT_EQ(merged.error(), "第 " + std::to_string(c.unit) + " 个取数单元返回 " + std::to_string(c.rows) +
                                  " 行，超过联邦内存 join 上限 " + std::to_string(c.refused) + "（拒绝静默全表拉取）");
  }
}

const Json kAbsent = Json(Json::value_t::discarded);

// The default limit is 100000: 100000 rows pass and 100001 are refused. Only an integer, signed or
// unsigned, sets the limit. Negative, fractional, whole-float, text and null values all fall back
// to the default, so WholeFloatMeansDefault lets 4 rows past 3.0.
INSTANTIATE_TEST_SUITE_P(
    Federation, MergeRowLimit,
    testing::Values(
        LimitCase{"RootAtLimit", Json(std::uint64_t{3}), 3, 0, 0},
        LimitCase{"RootPastLimit", Json(std::uint64_t{3}), 4, 0, 3},
        LimitCase{"ChildAtLimit", Json(std::uint64_t{3}), 3, 1, 0},
        LimitCase{"ChildPastLimit", Json(std::uint64_t{3}), 4, 1, 3},
        // A Python int arrives as a signed integer.
        LimitCase{"SignedLimitCounts", Json(std::int64_t{3}), 4, 1, 3},
        LimitCase{"DefaultAtLimit", kAbsent, 100000, 1, 0},
        LimitCase{"DefaultPastLimit", kAbsent, 100001, 1, 100000},
        LimitCase{"NegativeMeansDefault", Json(std::int64_t{-1}), 100001, 0, 100000},
        LimitCase{"FractionMeansDefault", Json(2.5), 100000, 0, 0},
        LimitCase{"WholeFloatMeansDefault", Json(3.0), 4, 1, 0},
        LimitCase{"TextMeansDefault", Json("3"), 100001, 1, 100000},
        LimitCase{"NullMeansDefault", Json(nullptr), 4, 1, 0}),
    case_name<LimitCase>);

// ------------------------------------------------------------ paths

struct PathCase {
  std::string name;
  const char* values;
  std::vector<std::string> path;
  const char* reached;  // the values reached, as an array
};

class CollectAtPath : public testing::TestWithParam<PathCase> {};

TEST_P(CollectAtPath, ReachesValuesAlongThePath) {
  const auto& c = GetParam();
  Json values = J(c.values);
  std::vector<Json*> out{nullptr};  // appended to, never cleared
  merge::collect_at_path(values.get_ref<Json::array_t&>(), c.path, out);
  Json reached = Json::array();
  // Starts at 1 to skip the null placed before the call. That null must still be first afterwards,
  // which shows the walk only appends.
  for (std::size_t i = 1; i < out.size(); ++i) reached.push_back(*out[i]);
  EXPECT_EQ(out.front(), nullptr);
  EXPECT_EQ(reached, J(c.reached));
}

// An empty path reaches each value itself. A member holding an array fans out into its elements at
// every step. A value without the member, or a scalar met before the path ends, adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Federation, CollectAtPath,
    testing::Values(PathCase{"EmptyPathTakesEveryValue", R"([1, {"a": 1}, null])", {}, R"([1, {"a": 1}, null])"},
                    PathCase{"MemberObject", R"([{"a": {"x": 1}}, {"b": 1}, 5])", {"a"}, R"([{"x": 1}])"},
                    PathCase{"ArrayMemberFansOut", R"([{"a": [{"x": 1}, 2]}, {"a": [[3]]}])", {"a"},
                             R"([{"x": 1}, 2, [3]])"},
                    PathCase{"TwoLevels", R"([{"a": [{"b": [1, 2]}, {"b": 3}, {"c": 4}]}])", {"a", "b"},
                             R"([1, 2, 3])"},
                    PathCase{"ScalarStopsTheWalk", R"([{"a": 1}])", {"a", "b"}, "[]"}),
    case_name<PathCase>);

TEST(CollectAtPathDepth, LongPathNeedsNoStack) {
  // One object nested a hundred thousand levels deep, walked to the bottom.
  constexpr std::size_t kDepth = 100000;
  Json root = Json::object();
  Json* at = &root;
  // Each step makes a new "a" object inside the last one and moves the pointer into it, so the
  // chain is kDepth objects deep before the leaf goes in.
  for (std::size_t i = 0; i < kDepth; ++i) at = &((*at)["a"] = Json::object());
  (*at)["leaf"] = true;
  Json values = Json::array();
  values.push_back(std::move(root));
  std::vector<Json*> out;
  merge::collect_at_path(values.get_ref<Json::array_t&>(), std::vector<std::string>(kDepth, "a"), out);
  // Only the innermost object, the one holding the leaf, lies at the end of a path of kDepth "a"
  // members.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], J(R"({"leaf": true})"));
  // nlohmann destroys nested values iteratively, so tearing this down is safe.
}

// ------------------------------------------------------------ unit index

TEST(UnitIndex, MapsStringKeysLaterWins) {
  // Only objects with a string "key" are indexed, each to its position. {"key": 1}, {} and 5 are
  // skipped, and the second "a" at index 5 overwrites the first at 4, leaving two keys. A
  // non-array input gives an empty index.
  auto index = plan::unit_index(J(R"([{"key": "0"}, {"key": 1}, {}, 5, {"key": "a"}, {"key": "a"}])"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("0"), 0u);
  EXPECT_EQ(index.at("a"), 5u);
  EXPECT_TRUE(plan::unit_index(J(R"({"key": "0"})")).empty());
}

}  // namespace
}  // namespace orvane::federation
