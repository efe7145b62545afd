// Schema definitions from catalogue rows, and overlays merged into them. The
// cases live in tests/data: each gives the input and the whole result.
#include <gtest/gtest.h>

#include "dialect/backend.hpp"
#include "dialect/catalogue.hpp"
#include "dialect/overlay.hpp"
#include "json.hpp"
#include "jsonl_cases.hpp"

namespace orvane::dialect {
namespace {

class CatalogueRowsTest : public testing::TestWithParam<Json> {};

// "expected" maps each table to its "fields" and "relations"; the keys every
// derived definition carries alike are added here.
TEST_P(CatalogueRowsTest, DerivesDefinitionsInNameOrder) {
  const Json& c = GetParam();
  Json expected = Json::array();
  for (const auto& [table, parts] : c.at("expected").items()) {
    expected.push_back(Json{{"name", table},
                            {"collection", table},
                            {"idPrefix", ""},
                            {"timestamps", false},
                            {"fields", parts.at("fields")},
                            {"relations", parts.at("relations")}});
  }
  for (Backend b : {Backend::MySql, Backend::Postgres, Backend::Sqlite}) {
    EXPECT_EQ(catalogue::schema_def_from_rows(c.at("rows"), b), expected) << b.name();
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueRowsTest, testing::ValuesIn(test::jsonl_cases("catalogue_rows_cases.jsonl")),
                         test::jsonl_case_name);

class OverlayTest : public testing::TestWithParam<Json> {};

// A case gives the merged definitions, or the "error" that refuses them.
TEST_P(OverlayTest, MergesByNameOneLevelDeep) {
  const Json& c = GetParam();
  auto merged = overlay::merge_schema(c.at("base"), c.at("overlay"));
  if (c.contains("error")) {
    ASSERT_FALSE(merged.ok()) << merged.value().dump();
    EXPECT_EQ(merged.error(), c.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged.value(), c.at("expected"));
}

INSTANTIATE_TEST_SUITE_P(Overlay, OverlayTest, testing::ValuesIn(test::jsonl_cases("overlay_cases.jsonl")),
                         test::jsonl_case_name);

}  // namespace
}  // namespace orvane::dialect
