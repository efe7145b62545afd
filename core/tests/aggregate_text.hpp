// What the aggregate SELECT tests check of one translation: the pinned text
// and parameters of its statement, or the refusal on every dialect.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "dialect/translate.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::test {

// The pipeline is given as JSON text and parsed here, so each test can write its pipeline as one
// literal beside the SQL it expects.
inline Json aggregate_command(std::string_view collection, std::string_view pipeline) {
  return Json{{"kind", "aggregate"}, {"collection", collection}, {"pipeline", Json::parse(pipeline)}};
}

// Only the first statement of the reply is checked, its text and parameters compared exactly, and
// the reply must carry no warnings; ASSERT_TRUE ends the check on a refusal, printing its error,
// before at() reads a reply that holds none.
inline void expect_aggregate_text(const schema::registry::Registry& registry, dialect::Backend backend,
                                  std::string_view collection, std::string_view pipeline, std::string_view text,
                                  std::string_view params) {
  auto reply = dialect::translate::translate(backend, aggregate_command(collection, pipeline), registry);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const Json& stmt = reply->at("stmts").at(0);
  EXPECT_EQ(stmt.at("text").get<std::string>(), text);
  EXPECT_EQ(stmt.at("params"), Json::parse(params));
  EXPECT_EQ(reply->at("warnings"), Json::array());
}

inline void expect_aggregate_refusal(const schema::registry::Registry& registry, std::string_view collection,
                                     std::string_view pipeline, std::string_view message) {
  using dialect::Backend;
  // All three backends must refuse with the very same message; the backend's name is streamed into
  // each failure so the failing dialect shows.
  for (Backend b : {Backend{Backend::MySql}, Backend{Backend::Postgres}, Backend{Backend::Sqlite}}) {
    auto reply = dialect::translate::translate(b, aggregate_command(collection, pipeline), registry);
    ASSERT_FALSE(reply.ok()) << b.name();
    EXPECT_EQ(reply.error(), message) << b.name();
  }
}

}  // namespace orvane::test
