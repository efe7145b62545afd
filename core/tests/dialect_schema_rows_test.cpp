// Schema definitions from catalogue rows, and overlays merged into them. The
// cases live in tests/data: each gives the input and the whole result.
#include <gtest/gtest.h>

#include "dialect/backend.hpp"
#include "dialect/introspect.hpp"
#include "dialect/overlay.hpp"
#include "json.hpp"
#include "jsonl_cases.hpp"

namespace orvane::dialect {
namespace {

class IntrospectTest : public testing::TestWithParam<Json> {};

// "expected" maps each table to its "fields" and "relations"; the keys every
// derived definition carries alike are added here.
TEST_P(IntrospectTest, DerivesDefinitionsInNameOrder) {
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
    EXPECT_EQ(introspect::introspect_to_schema_json(c.at("rows"), b), expected) << b.name();
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, IntrospectTest, testing::ValuesIn(test::jsonl_cases("introspect_cases.jsonl")),
                         test::jsonl_case_name);

class OverlayTest : public testing::TestWithParam<Json> {};

TEST_P(OverlayTest, MergesByNameOneLevelDeep) {
  const Json& c = GetParam();
  EXPECT_EQ(overlay::merge_schema(c.at("base"), c.at("overlay")), c.at("expected"));
}

INSTANTIATE_TEST_SUITE_P(Overlay, OverlayTest, testing::ValuesIn(test::jsonl_cases("overlay_cases.jsonl")),
                         test::jsonl_case_name);

}  // namespace
}  // namespace orvane::dialect
