// Statement and row-shape records: their JSON forms, the row-shape reader with
// its defaults and refusals, and the round trip through both.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "dialect/ir.hpp"

namespace orvane::dialect::ir {
namespace {

using ::orvane::test::case_name;

// The written form of a column with every key; `extra` overrides keys.
Json col_value(const std::string& alias, Json path, Json extra = Json::object()) {
  // Every key the writer emits, at its default: flags false, ones, keep and drop empty, subShape
  // null. This is the form a column read from just an alias must write back.
  Json c = {{"alias", alias}, {"path", std::move(path)}, {"isArray", false}, {"one", false}, {"always", false},
            {"bool", false},  {"json", false},           {"foldOnly", false},     {"ones", Json::array()},
            {"subShape", nullptr},
            {"keep", Json::array()}, {"drop", Json::array()}};
  // Keys in extra overwrite the defaults, and any key not already present is added.
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

struct ReadCase {
  std::string name;
  Json input;     // a shape value
  Json expected;  // its written form after reading, or the failure message as a string
};

class RowShapeReadTest : public testing::TestWithParam<ReadCase> {};

// A string in expected marks a refusal; any other value is the shape's written form.
TEST_P(RowShapeReadTest, ReadsWithDefaultsOrRefuses) {
  const auto& c = GetParam();
  auto r = RowShape::from_value(c.input);
  if (c.expected.is_string()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected.get<std::string>());
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
    // The read result is compared through to_value, so the defaults are checked as they are
    // written back.
    EXPECT_EQ(r->to_value(), c.expected);
  }
}

// A missing present is written as the empty string, so "" is the default here.
Json shape_of(Json cols, std::string present = "") { return {{"columns", std::move(cols)}, {"present", present}}; }

// Traced rules: with isArray set and ones not an array, ones becomes one element taken from one
// ([true], or [false] when one is absent). Inside an ones array only true stays true, and the
// length is kept. A path keeps only its strings, and a non-array path is empty; keep works the
// same, while a non-array drop is empty. Flags that are not booleans read as false, and a present
// that is not a string reads as "". Columns or an alias that is missing or mistyped, at any depth,
// stop the read with the first message met.
INSTANTIATE_TEST_SUITE_P(
    Dialect, RowShapeReadTest,
    testing::Values(
        ReadCase{"AliasOnlyTakesDefaults", {{"columns", {{{"alias", "a"}}}}}, shape_of({col_value("a", Json::array())})},
        ReadCase{"OnesFromOneWhenArray",
                 {{"columns", {{{"alias", "a"}, {"isArray", true}, {"one", true}}}}},
                 shape_of({col_value("a", Json::array(), {{"isArray", true}, {"one", true}, {"ones", {true}}})})},
        ReadCase{"OnesFromOneFalse",
                 {{"columns", {{{"alias", "a"}, {"isArray", true}, {"ones", "x"}}}}},
                 shape_of({col_value("a", Json::array(), {{"isArray", true}, {"ones", {false}}})})},
        ReadCase{"OnesOnlyTrueCounts",
                 {{"columns", {{{"alias", "a"}, {"ones", {true, 1, nullptr, "true", false}}}}}},
                 shape_of({col_value("a", Json::array(), {{"ones", {true, false, false, false, false}}})})},
        ReadCase{"PathSkipsNonText",
                 {{"columns", {{{"alias", "a"}, {"path", {1, "x", nullptr, {{"y", 1}}}}}}}},
                 shape_of({col_value("a", {"x"})})},
        ReadCase{"PathNotArrayIsEmpty", {{"columns", {{{"alias", "a"}, {"path", "x"}}}}},
                 shape_of({col_value("a", Json::array())})},
        ReadCase{"FlagsMustBeBooleans",
                 {{"columns",
                   {{{"alias", "a"}, {"bool", 1}, {"json", "true"}, {"always", true}, {"one", nullptr}}}}},
                 shape_of({col_value("a", Json::array(), {{"always", true}})})},
        ReadCase{"KeepAndDropTakeTexts",
                 {{"columns", {{{"alias", "a"}, {"keep", {"x", 1, "y.z"}}, {"drop", "w"}}}}},
                 shape_of({col_value("a", Json::array(), {{"keep", {"x", "y.z"}}})})},
        ReadCase{"PresentKept", {{"columns", Json::array()}, {"present", "__present"}}, shape_of(Json::array(), "__present")},
        ReadCase{"PresentEmptyNullOrNumberIsNone", {{"columns", Json::array()}, {"present", 5}}, shape_of(Json::array())},
        ReadCase{"UnknownKeysIgnored", {{"columns", {{{"alias", "a"}, {"zzz", 1}}}}, {"other", true}},
                 shape_of({col_value("a", Json::array())})},
        ReadCase{"SubShapeRead",
                 {{"columns", {{{"alias", "a"}, {"subShape", {{"columns", {{{"alias", "b"}}}}}}}}}},
                 shape_of({col_value("a", Json::array(),
                                     {{"subShape", shape_of({col_value("b", Json::array())})}})})},
        ReadCase{"NullSubShapeIsNone", {{"columns", {{{"alias", "a"}, {"subShape", nullptr}}}}},
                 shape_of({col_value("a", Json::array())})},
        ReadCase{"MissingColumns", Json::object(), "rowShape 缺少 columns"},
        ReadCase{"NullShape", nullptr, "rowShape 缺少 columns"},
        ReadCase{"ColumnsNotArray", {{"columns", {{"alias", "a"}}}}, "rowShape 缺少 columns"},
        ReadCase{"EmptySubShape", {{"columns", {{{"alias", "a"}, {"subShape", Json::object()}}}}},
                 "rowShape 缺少 columns"},
        ReadCase{"AliasNotText", {{"columns", {{{"alias", 1}}}}}, "列缺 alias"},
        ReadCase{"ColumnNotObject", {{"columns", {"a"}}}, "列缺 alias"},
        ReadCase{"NestedAliasMissing",
                 {{"columns", {{{"alias", "a"}, {"subShape", {{"columns", {{{"path", {"x"}}}}}}}}}}},
                 "列缺 alias"},
        // The first failure ends the read, in column order.
        ReadCase{"FirstFailureWins", {{"columns", {{{"alias", 1}}, {{"alias", "b"}, {"subShape", 1}}}}}, "列缺 alias"}),
    case_name<ReadCase>);

// A path of n copies of "s", used to probe the segment limit.
Json path_of(std::size_t n) {
  Json p = Json::array();
  for (std::size_t i = 0; i < n; ++i) p.push_back("s");
  return p;
}

TEST(RowShapeLimits, PathLengthAtTheBoundAndPast) {
  auto at = RowShape::from_value({{"columns", {{{"alias", "a"}, {"path", path_of(kMaxRowPathSegments)}}}}});
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->columns[0].path.size(), kMaxRowPathSegments);
  // Skipped non-text elements do not count.
  Json padded = path_of(kMaxRowPathSegments);
  // The extra element is a number, skipped before the segments are counted, so the path is still
  // at the bound.
  padded.push_back(1);
  EXPECT_TRUE(RowShape::from_value({{"columns", {{{"alias", "a"}, {"path", padded}}}}}).ok());
  // Both one past the bound and far past it must fail with the same message, which names the
  // column's alias.
  for (std::size_t n : {kMaxRowPathSegments + 1, std::size_t{100000}}) {
    auto past = RowShape::from_value({{"columns", {{{"alias", "a"}, {"path", path_of(n)}}}}});
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "rowShape 列 a 的 path 超过 256 段上限");
  }
}

// Each level wraps the previous shape as the subShape of a column "a". With levels = 0 the result
// is an empty shape with no sub-shape at all.
Json nested_shape(std::size_t levels) {
  Json shape = {{"columns", Json::array()}};
  for (std::size_t i = 0; i < levels; ++i) shape = {{"columns", {{{"alias", "a"}, {"subShape", std::move(shape)}}}}};
  return shape;
}

TEST(RowShapeLimits, SubShapeNestingAtTheBoundAndPast) {
  EXPECT_TRUE(RowShape::from_value(nested_shape(kMaxRowShapeNesting)).ok());
  auto past = RowShape::from_value(nested_shape(kMaxRowShapeNesting + 1));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "rowShape 的 subShape 嵌套超过 256 层上限");
}

// ---- writing ------------------------------------------------------------------

RowShape sample_shape() {
  // Covers each written key: a present column, a bool flag, a computed JSON column with keep and
  // drop, and an array column with ones and a sub-shape. The last column is an array column marked
  // one.
  RowShape shape;
  shape.present = "__present";
  shape.columns.push_back(RowCol::scalar("_id", {"_id"}));
  RowCol flag = RowCol::scalar("active", {"active"});
  flag.bool_ = true;
  shape.columns.push_back(flag);
  RowCol meta = RowCol::computed("meta", {"meta"});
  meta.json = true;
  meta.always = true;
  meta.keep = {"city", "flags.vip"};
  meta.drop = {"level"};
  shape.columns.push_back(meta);
  RowShape posts;
  posts.columns.push_back(RowCol::scalar("r0__id", {"_id"}));
  RowCol post = RowCol::scalar("r0_title", {"posts", "title"});
  post.isArray = true;
  post.ones = {false, true};
  // make_unique copies posts into the column, which then owns its sub-shape.
  post.subShape = std::make_unique<RowShape>(posts);
  shape.columns.push_back(post);
  RowCol author = RowCol::scalar("r1_name", {"author", "name"});
  author.isArray = true;
  author.one = true;
  shape.columns.push_back(author);
  return shape;
}

TEST(SqlRecords, ColumnConstructorsClearEverythingElse) {
  // scalar and computed must both leave every other key at its default, so their written forms
  // match col_value exactly.
  for (RowCol c : {RowCol::scalar("a", {"x", "y"}), RowCol::computed("a", {"x", "y"})}) {
    RowShape shape;
    shape.columns.push_back(std::move(c));
    EXPECT_EQ(shape.to_value(), shape_of({col_value("a", {"x", "y"})}));
  }
}

TEST(SqlRecords, ShapeRoundTripsThroughItsJsonForm) {
  const RowShape shape = sample_shape();
  const Json written = shape.to_value();
  EXPECT_EQ(written["present"], "__present");
  // The sub-shape sets no present, so it is written as "".
  EXPECT_EQ(written["columns"][3]["subShape"]["present"], "");
  EXPECT_EQ(written["columns"][3]["ones"], Json({false, true}));
  auto back = RowShape::from_value(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), shape);
  // A copy is deep: changing the copy's sub-shape leaves the original alone.
  RowShape copy = shape;
  // Clearing the copy's sub-shape columns is what proves the copy holds its own RowShape rather
  // than sharing it with the original.
  copy.columns[3].subShape->columns.clear();
  EXPECT_NE(copy, shape);
  EXPECT_EQ(shape.columns[3].subShape->columns.size(), 1u);
}

// Every key is written even at its default. A rowShape set to an empty shape is written in full,
// while an unset rowShape is written as null.
TEST(SqlRecords, StatementWritesEveryKey) {
  SqlStmt count;
  count.text = "SELECT COUNT(*) AS n FROM \"users\" t";
  count.rowShape = RowShape{};
  EXPECT_EQ(count.to_value(), Json({{"text", count.text},
                                    {"params", Json::array()},
                                    {"isWrite", false},
                                    {"rowShape", {{"columns", Json::array()}, {"present", ""}}},
                                    {"returning", Json::array()}}));

  SqlStmt write;
  write.text = "UPDATE t SET a = ?";
  // Parameters are raw JSON values; null and nested objects must pass through unchanged.
  write.params = {Json(1), Json({{"k", nullptr}}), Json(nullptr)};
  write.isWrite = true;
  write.returning = {"_id", "a"};
  const Json expected = {{"text", write.text},
                         {"params", {1, {{"k", nullptr}}, nullptr}},
                         {"isWrite", true},
                         {"rowShape", nullptr},
                         {"returning", {"_id", "a"}}};
  EXPECT_EQ(write.to_value(), expected);
  EXPECT_EQ(write.params.size(), 3u);  // the const form leaves the record intact
  // The rvalue form must write the same JSON as the const form.
  EXPECT_EQ(std::move(write).to_value(), expected);
}

// A reply writes the backend's name and the written form of each statement.
// UnsupportedEntry::sort_field produces code "sortField", the field name, and a fixed reason text.
TEST(SqlRecords, ReplyCarriesBackendStatementsWarningsAndUnsupported) {
  SqlStmt s;
  s.text = "SELECT 1";
  TranslationReply reply{Backend::Postgres, {s}, {"w1"}, {UnsupportedEntry::sort_field("score")}};
  EXPECT_EQ(std::move(reply).to_value(),
            Json({{"backend", "postgres"},
                  {"stmts", {s.to_value()}},
                  {"warnings", {"w1"}},
                  {"unsupported",
                   {{{"code", "sortField"},
                     {"field", "score"},
                     {"reason", "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}}}}}));
  // An empty reply still writes all four keys, with empty arrays.
  EXPECT_EQ((TranslationReply{Backend::MySql, {}, {}, {}}.to_value()),
            Json({{"backend", "mysql"}, {"stmts", Json::array()}, {"warnings", Json::array()},
                  {"unsupported", Json::array()}}));
}

}  // namespace
}  // namespace orvane::dialect::ir
