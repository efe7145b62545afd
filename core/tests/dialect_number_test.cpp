// Numbers compared with a column or a JSON value of another kind, case by
// case with the expected text and parameters per dialect
// (tests/data/sql_number_cases.jsonl): a whole double bound as the integer
// it is, one past the 64-bit range kept from a BIGINT column's integers, a
// fraction compared apart from an IN list's integers, and the refusals where
// an engine would compare rounded values.
#include <gtest/gtest.h>

#include <string>

#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "jsonl_cases.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::jsonl_case_name;
using ::orvane::test::jsonl_cases;

const schema::Schema& gauge_model() {
  static const schema::registry::Registry r = [] {
    schema::registry::Registry made;
    auto st = made.register_(Json::parse(R"({"name": "Gauge", "collection": "gauges", "timestamps": false,
      "fields": {"lvl": "int", "n": "number", "meta": "object", "tags": "array"}})"));
    EXPECT_TRUE(st.ok()) << st.error();
    return made;
  }();
  return *r.get("Gauge").value();
}

class NumberTest : public testing::TestWithParam<Json> {};

TEST_P(NumberTest, TranslatesPerDialect) {
  const Json& c = GetParam();
  for (Backend b : {Backend{Backend::MySql}, Backend{Backend::Postgres}, Backend{Backend::Sqlite}}) {
    SCOPED_TRACE(std::string(b.name()));
    std::size_t counter = 0;
    filter::Ctx ctx{"t", select::col_fn(gauge_model()), counter, nullptr, nullptr, b, gauge_model()};
    auto r = ctx.root(c.at("filter"));
    const Json& expected = c.at(std::string(b.name()));
    if (expected.contains("error")) {
      ASSERT_FALSE(r.ok()) << r->sql;
      EXPECT_EQ(r.error(), expected.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sql, expected.at("sql").get<std::string>());
    // By their text: 1e16 and 10000000000000000 are equal JSON numbers, but
    // only the integer is compared exactly.
    EXPECT_EQ(Json(r->params).dump(), expected.at("params").dump());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberTest, testing::ValuesIn(jsonl_cases("sql_number_cases.jsonl")),
                         jsonl_case_name);

}  // namespace
}  // namespace orvane::dialect
