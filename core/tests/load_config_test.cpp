// The load configuration reader, the owner of a database directory and the
// layering depth of a connection kind.
#include "schema/load/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "jsonl_cases.hpp"

namespace orvane::schema::load {
namespace {

using ::orvane::test::case_name;
using Strings = std::vector<std::string>;

// ---- every refusal, in check order ----------------------------------------

class LoadConfigError : public testing::TestWithParam<Json> {};

// Each case holds a "config" object and the exact "error" text. The whole message is compared, so
// for a config with several faults the reader must report only the first one its checks reach, and
// the case fixes which check comes first.
TEST_P(LoadConfigError, FirstFaultIsTheMessage) {
  const Json& c = GetParam();
  auto r = LoadConfig::from_json(c.at("config"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), c.at("error").get<std::string>());
}

// Cases come one per line from load_config_errors.jsonl, and test::jsonl_case_name names each
// instance.
INSTANTIATE_TEST_SUITE_P(LoadConfig, LoadConfigError,
                         testing::ValuesIn(test::jsonl_cases("load_config_errors.jsonl")), test::jsonl_case_name);

// ---- what a valid configuration reads as ----------------------------------

Location link(std::string source, std::optional<std::string> database, std::optional<std::string> schema,
              std::optional<Role> role, std::optional<std::int64_t> priority) {
  // Builds a Location from its fields in declaration order (source, database, schema, role,
  // priority), so the expectations below read positionally.
  return Location{std::move(source), std::move(database), std::move(schema), role, priority};
}

TEST(LoadConfigRead, KeepsOrderLowerCasesKindsAndFillsTheOnlyDatabase) {
  // Sources come out in name order ("main" before "pg") and kinds are lower-cased. Non-string and
  // empty database or defs entries are dropped, but duplicates stay ("crm", "crm", "hr"). Unknown
  // keys such as "extra" and "other" are ignored. Null role, priority, database or schema count as
  // absent. A link without a database takes its connection's single database ("main" lists only
  // "shop"). Priority covers the full int64 range, from -3 up to INT64_MAX.
  auto r = LoadConfig::from_json(Json::parse(R"({
    "sources": {
      "pg": {"kind": "PostgreSQL", "databases": ["crm", "", 3, "crm", "hr"], "extra": 1},
      "main": {"kind": "MySQL", "databases": ["shop"]}
    },
    "defs": ["defs", "", 7, "more", "defs"],
    "links": {
      "Post": [
        {"source": "main", "role": "primary", "priority": -3},
        {"source": "pg", "database": "elsewhere", "schema": "public", "role": null, "priority": 9223372036854775807},
        {"source": "main", "role": "cache", "priority": null, "database": null, "schema": null}
      ],
      "Lead": [{"source": "pg", "database": "crm", "role": "primary"}]
    },
    "other": true
  })"));
  ASSERT_TRUE(r.ok()) << r.error();
  const LoadConfig& cfg = r.value();
  ASSERT_EQ(cfg.sources.size(), 2u);
  EXPECT_EQ(cfg.sources[0].name, "main");
  EXPECT_EQ(cfg.sources[0].kind, "mysql");
  EXPECT_EQ(cfg.sources[0].databases, (Strings{"shop"}));
  EXPECT_EQ(cfg.sources[1].name, "pg");
  EXPECT_EQ(cfg.sources[1].kind, "postgresql");
  EXPECT_EQ(cfg.sources[1].databases, (Strings{"crm", "crm", "hr"}));
  EXPECT_EQ(cfg.defs, (Strings{"defs", "more", "defs"}));

  // Links are grouped by definition name in name order ("Lead" before "Post"), and each group
  // keeps its entries in the order written.
  ASSERT_EQ(cfg.links.size(), 2u);
  EXPECT_EQ(cfg.links[0].first, "Lead");
  EXPECT_EQ(cfg.links[0].second, (std::vector<Location>{link("pg", "crm", std::nullopt, Role::Primary, std::nullopt)}));
  EXPECT_EQ(cfg.links[1].first, "Post");
  // An explicit database its connection does not list is kept as written.
  EXPECT_EQ(cfg.links[1].second,
            (std::vector<Location>{link("main", "shop", std::nullopt, Role::Primary, -3),
                                   link("pg", "elsewhere", "public", std::nullopt, INT64_MAX),
                                   link("main", "shop", std::nullopt, Role::Cache, std::nullopt)}));
}

// An absent "links" key and "links": null both produce an empty link list rather than a failure.
TEST(LoadConfigRead, NullOrAbsentLinksAreNone) {
  for (const char* text : {R"({"sources": {"m": {"kind": "memory", "databases": ["x"]}}, "defs": ["d"]})",
                           R"({"sources": {"m": {"kind": "memory", "databases": ["x"]}}, "defs": ["d"], "links": null})"}) {
    auto r = LoadConfig::from_json(Json::parse(text));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().links.empty());
  }
}

// ---- source_of_db ----------------------------------------------------------

struct OwnerCase {
  // The name labels the generated test through case_name.
  std::string name;
  std::string db;
  std::string source;  // the owner's name, or the failure
  int depth = 0;       // 0 when it fails
};

class LoadConfigOwner : public testing::TestWithParam<OwnerCase> {};

// "shared" is listed by all three connections and "crm" twice by "b" alone. Reading still
// succeeds, so any conflict shows up only from source_of_db. The depth comes from the owner's
// kind: "pg" gives 2, while "mongodb" and "sqlite" give 1.
TEST_P(LoadConfigOwner, OneConnectionOwnsEachDirectory) {
  // A database listed by two connections is accepted by the reader and only
  // refused when a file asks for it.
  auto cfg = LoadConfig::from_json(Json::parse(R"({
    "sources": {
      "z": {"kind": "mongodb", "databases": ["logs", "shared"]},
      "b": {"kind": "pg", "databases": ["crm", "crm", "shared"]},
      "a": {"kind": "sqlite", "databases": ["local", "shared"]}
    },
    "defs": ["d"]})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  const auto& c = GetParam();
  auto r = cfg.value().source_of_db(c.db);
  // A zero depth marks a failing case; its source field then holds the expected message.
  if (c.depth == 0) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.source);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().source->name, c.source);
  EXPECT_EQ(r.value().depth, c.depth);
}

// For "shared" the message names "a" and "b", the first two owners in name order, even though "z"
// also lists it. Matching is case-sensitive, so "CRM" does not find "crm". An empty name gives the
// undeclared message with nothing before the bracket.
INSTANTIATE_TEST_SUITE_P(
    LoadConfig, LoadConfigOwner,
    testing::Values(
        OwnerCase{"PostgresLayersTwoDeep", "crm", "b", 2},  // listed twice by one connection: no conflict
        OwnerCase{"MongoOneDeep", "logs", "z", 1},
        OwnerCase{"SqliteOneDeep", "local", "a", 1},
        OwnerCase{"TwoOwnersNamedInNameOrder", "shared",
                  "ERR:LOAD 库归属冲突: shared 同时声明在连接 a 与 b（同一 db 名只能挂一个连接）"},
        OwnerCase{"CaseSensitive", "CRM",
                  "ERR:LOAD 库目录未声明: CRM（须在 orvane.config.json 的某连接 databases 中列出）"},
        OwnerCase{"Undeclared", "",
                  "ERR:LOAD 库目录未声明: （须在 orvane.config.json 的某连接 databases 中列出）"}),
    case_name<OwnerCase>);

struct DepthCase {
  std::string name;
  std::string kind;
  int depth;  // 0: refused
};

class LoadConfigDepth : public testing::TestWithParam<DepthCase> {};

// depth_layered ignores case ("PostgreSQL" gives 2) and accepts "pg", "postgres" and "postgresql"
// as depth 2. The other listed kinds, including "mongo", give 1. An unknown kind is refused, and
// the message repeats the kind exactly as written ("Oracle").
TEST_P(LoadConfigDepth, PostgresKindsLayerBySchema) {
  const auto& c = GetParam();
  auto r = depth_layered(c.kind);
  if (c.depth == 0) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ERR:LOAD 连接 kind 非法: " + c.kind + "（仅 mongodb/mysql/pg/sqlite/local/memory）");
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.depth);
  }
}

INSTANTIATE_TEST_SUITE_P(LoadConfig, LoadConfigDepth,
                         testing::Values(DepthCase{"Pg", "pg", 2}, DepthCase{"Postgres", "postgres", 2},
                                         DepthCase{"PostgreSqlMixedCase", "PostgreSQL", 2},
                                         DepthCase{"MySql", "mysql", 1}, DepthCase{"Sqlite", "sqlite", 1},
                                         DepthCase{"Mongo", "mongo", 1}, DepthCase{"Memory", "memory", 1},
                                         DepthCase{"Local", "local", 1}, DepthCase{"Unknown", "Oracle", 0}),
                         case_name<DepthCase>);

}  // namespace
}  // namespace orvane::schema::load
