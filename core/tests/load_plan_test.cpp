// Directory load planning: locating files by their directory layout, the
// stages in which it fails, and the order of its result.
#include "schema/load/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonl_cases.hpp"

namespace orvane::schema::load {
namespace {

const LoadConfig& config() {
  static const LoadConfig cfg = [] {
    auto r = LoadConfig::from_json(Json::parse(R"({
      "sources": {
        "main": {"kind": "mysql", "databases": ["shop", "both"]},
        "pg": {"kind": "PG", "databases": ["crm"]},
        "mg": {"kind": "mongodb", "databases": ["logs", "both"]}
      },
      "defs": ["defs"]})"));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  }();
  return cfg;
}

Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Each case gives the files as [rel, defn] pairs and either the items as
// [defn, [source, database, schema]] or the failure. Load planning claims a
// replica's location under its schema name, so it can report a clash that
// registering the same items would not; the cases hold it to that.
class LoadPlan : public testing::TestWithParam<Json> {};

TEST_P(LoadPlan, LocatesClassifiesAndOrders) {
  const Json& c = GetParam();
  std::vector<FileItem> files;
  for (const Json& f : c.at("files")) files.push_back({f.at(0).get<std::string>(), f.at(1)});
  auto r = plan_load(config(), std::move(files));
  if (c.contains("error")) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  Json got = Json::array();
  for (const auto& item : r.value()) {
    EXPECT_EQ(item.location.role, std::nullopt);
    EXPECT_EQ(item.location.priority, std::nullopt);
    got.push_back(Json::array({item.definition, Json::array({item.location.source, opt_json(item.location.database),
                                                              opt_json(item.location.schema)})}));
  }
  EXPECT_EQ(got, c.at("items"));
}

INSTANTIATE_TEST_SUITE_P(LoadPlan, LoadPlan, testing::ValuesIn(test::jsonl_cases("load_plan_cases.jsonl")),
                         test::jsonl_case_name);

TEST(LoadPlanLocate, SchemaOnlyAtDepthTwoWithADirectory) {
  auto deep = locate("public/x/u.json", "pg", "crm", 2);
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep.value(), (Location{"pg", "crm", "public", std::nullopt, std::nullopt}));
  auto flat = locate("public/u.json", "main", "shop", 1);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat.value(), (Location{"main", "shop", std::nullopt, std::nullopt, std::nullopt}));
  auto file_only = locate("\\u.json", "pg", "crm", 2);
  ASSERT_TRUE(file_only.ok());
  EXPECT_EQ(file_only.value().schema, std::nullopt);
  auto none = locate("//", "pg", "crm", 2);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "ERR:LOAD 定义路径非法（缺文件名）: //");
}

TEST(LoadPlanBatchError, PositionWithoutAFileIsNumbered) {
  registry::BatchError dup{registry::BatchError::DuplicatePrimary{"A", {0, 3}}};
  const std::vector<std::string> rels{"a/x.json"};
  EXPECT_EQ(batch_err_to_load(dup, rels), "ERR:LOAD 主定义重复: A（a/x.json 与 #3）——同名只允许一份主，其余须 replica:true");
}

}  // namespace
}  // namespace orvane::schema::load
