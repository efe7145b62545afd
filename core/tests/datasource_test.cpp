// SQL dialect names, data-source kinds, the data-source map, and the
// registry's data-source questions.
#include "datasource.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dialect/backend.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::datasource {
namespace {

using ::orvane::test::case_name;
using dialect::Backend;

// ---- backends and kinds ----------------------------------------------------

struct ParseCase {
  // Used as the test's printed name through case_name.
  std::string name;
  std::string text;
  std::optional<DataSource> kind;  // none: refused
  std::string backend_error;       // what Backend::parse says ("" when it accepts)
  std::string kind_error;          // what from_kind says ("" when it accepts)
};

class KindParse : public testing::TestWithParam<ParseCase> {};

TEST_P(KindParse, BackendAndKindAgreeOnSqlNames) {
  const auto& c = GetParam();
  // Case comments below show from_kind lower-casing the text before it parses it.
  auto kind = DataSource::from_kind(c.text);
  if (c.kind) {
    ASSERT_TRUE(kind.ok()) << kind.error();
    EXPECT_EQ(kind.value(), *c.kind);
  } else {
    ASSERT_FALSE(kind.ok());
    EXPECT_EQ(kind.error(), c.kind_error);
  }
  auto backend = dialect::Backend::parse(c.text);
  // When Backend::parse accepts a name, from_kind must also have read it as an SQL kind naming the
  // same backend, so the two parsers agree on every SQL name.
  if (c.backend_error.empty()) {
    ASSERT_TRUE(backend.ok()) << backend.error();
    ASSERT_TRUE(c.kind && c.kind->kind == DataSource::Kind::Sql);
    EXPECT_EQ(backend.value(), c.kind->backend);
  } else {
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error(), c.backend_error);
  }
}

// Expected kinds shared by the parse cases and the name checks.
const DataSource kMySql = DataSource::sql(Backend::MySql);
const DataSource kPostgres = DataSource::sql(Backend::Postgres);
const DataSource kSqlite = DataSource::sql(Backend::Sqlite);

// mongo and local names are accepted only as kinds, never as SQL backends; matching is
// case-insensitive but exact, so neither a prefix nor text with a leading space is accepted, and
// non-ASCII letters are lower-cased as well.
INSTANTIATE_TEST_SUITE_P(
    DataSource, KindParse,
    testing::Values(
        ParseCase{"MySql", "mysql", kMySql, "", ""},
        ParseCase{"PostgreSqlMixedCase", "PostgreSQL", kPostgres, "", ""},
        ParseCase{"PgUpper", "PG", kPostgres, "", ""},
        ParseCase{"Postgres", "postgres", kPostgres, "", ""},
        ParseCase{"Sqlite", "sqlite", kSqlite, "", ""},
        ParseCase{"MongoDbMixedCase", "MongoDB", DataSource::mongo(), "不支持的后端: MongoDB", ""},
        ParseCase{"Mongo", "mongo", DataSource::mongo(), "不支持的后端: mongo", ""},
        ParseCase{"MemoryMixedCase", "Memory", DataSource::local(), "不支持的后端: Memory", ""},
        ParseCase{"Local", "local", DataSource::local(), "不支持的后端: local", ""},
        // The backend parser shows the text as given, the kind parser the
        // lower-cased text it passed on.
        ParseCase{"UnknownShownByEach", "MSSQL", std::nullopt, "不支持的后端: MSSQL", "不支持的后端: mssql"},
        ParseCase{"NonAsciiLowerCased", "ÖRACLE", std::nullopt, "不支持的后端: ÖRACLE", "不支持的后端: öracle"},
        ParseCase{"ArmenianLowerCased", "ԱX", std::nullopt, "不支持的后端: ԱX", "不支持的后端: աx"},
        ParseCase{"Prefix", "postgre", std::nullopt, "不支持的后端: postgre", "不支持的后端: postgre"},
        ParseCase{"NotTrimmed", " mysql", std::nullopt, "不支持的后端:  mysql", "不支持的后端:  mysql"},
        ParseCase{"Empty", "", std::nullopt, "不支持的后端: ", "不支持的后端: "}),
    case_name<ParseCase>);

// name gives one canonical name however the kind was spelled, so "PG" and "PostgreSQL" both read
// back as "postgres".
TEST(DataSourceName, CanonicalNames) {
  EXPECT_EQ(DataSource::mongo().name(), "mongo");
  EXPECT_EQ(DataSource::local().name(), "local");
  EXPECT_EQ(kMySql.name(), "mysql");
  EXPECT_EQ(kPostgres.name(), "postgres");
  EXPECT_EQ(kSqlite.name(), "sqlite");
}

// ---- the data-source map ---------------------------------------------------

struct MapCase {
  std::string name;
  std::string json;
  std::vector<std::pair<std::string, std::string>> entries;  // name, kind name
  std::string error;  // non-empty: the read fails with it
};

class MapRead : public testing::TestWithParam<MapCase> {};

TEST_P(MapRead, ReadsSourcesInKeyOrder) {
  const auto& c = GetParam();
  // The map is read from the whole JSON document; only its sources object matters.
  auto r = DataSourceConfig::from_json(Json::parse(c.json));
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::pair<std::string, std::string>> got;
  // entries yields each source's name with its kind, compared here through the kind's canonical
  // name.
  for (const auto& [name, kind] : r.value().entries()) got.emplace_back(name, std::string(kind.name()));
  EXPECT_EQ(got, c.entries);
}

// Input that is null, not an object, or whose sources is not an object gives an empty map rather
// than an error, other top-level keys are ignored, and entries come back sorted by key whatever
// their order in the text.
INSTANTIATE_TEST_SUITE_P(
    DataSource, MapRead,
    testing::Values(
        MapCase{"Kinds", R"({"sources": {"b": "PG", "a": "Memory", "c": "mongodb"}, "x": 1})",
                {{"a", "local"}, {"b", "postgres"}, {"c", "mongo"}}, ""},
        MapCase{"SourcesArray", R"({"sources": ["mysql"]})", {}, ""},
        MapCase{"NoSources", R"({"other": {}})", {}, ""},
        MapCase{"Null", "null", {}, ""},
        MapCase{"NotObject", R"("mysql")", {}, ""},
        MapCase{"KindNotText", R"({"sources": {"a": "mysql", "b": 5}})", {}, "数据源 b 的 kind 必须是字符串"},
        // Keys are read in ascending order: the bad kind of a comes first.
        MapCase{"FirstBadEntryInKeyOrder", R"({"sources": {"b": 5, "a": "Oracle"}})", {}, "不支持的后端: oracle"}),
    case_name<MapCase>);

// Registering m again replaces its kind without adding an entry, and entries stay ordered by name,
// so a comes before m even though m was registered first.
TEST(DataSourceConfigRegister, ReplacesAKnownNameAndKeepsOrder) {
  DataSourceConfig cfg;
  cfg.register_source("m", DataSource::mongo());
  cfg.register_source("a", kMySql);
  cfg.register_source("m", kSqlite);
  ASSERT_EQ(cfg.entries().size(), 2u);
  EXPECT_EQ(cfg.entries()[0].first, "a");
  EXPECT_EQ(cfg.entries()[1].first, "m");
  EXPECT_EQ(cfg.entries()[1].second, kSqlite);
}

struct ResolveCase {
  std::string name;
  std::string map;
  std::optional<std::string> source;  // none: the schema declares "default"
  std::string expected;               // kind name, or the failure
  bool ok = true;
};

class MapResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(MapResolve, NamedSourceMustBeListedDefaultFallsBackToMongo) {
  const auto& c = GetParam();
  auto cfg = DataSourceConfig::from_json(Json::parse(c.map));
  ASSERT_TRUE(cfg.ok());
  // A present name asks for that listed source; nullopt asks for the default, which falls back to
  // mongo when the map has no default entry.
  auto r = cfg.value().resolve(c.source ? std::optional<std::string_view>(*c.source) : std::nullopt);
  // On a mismatch the message shows what was actually resolved or the error received.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string(r.value().name()) : r.error());
  EXPECT_EQ(r.ok() ? std::string(r.value().name()) : r.error(), c.expected);
}

// Source names are matched exactly, so PG1 does not satisfy pg1, and a named source never falls
// back to the default entry or to mongo.
INSTANTIATE_TEST_SUITE_P(
    DataSource, MapResolve,
    testing::Values(
        ResolveCase{"DefaultEmptyMap", "{}", std::nullopt, "mongo"},
        ResolveCase{"DefaultListed", R"({"sources": {"default": "sqlite"}})", std::nullopt, "sqlite"},
        ResolveCase{"DefaultUnlistedOthersIgnored", R"({"sources": {"pg1": "pg"}})", std::nullopt, "mongo"},
        ResolveCase{"NamedListed", R"({"sources": {"pg1": "pg", "default": "mysql"}})", "pg1", "postgres"},
        ResolveCase{"NamedEmptyMap", "{}", "pg1", "schema 绑定的数据源未在配置中声明: pg1", false},
        ResolveCase{"NamedCaseSensitive", R"({"sources": {"PG1": "pg"}})", "pg1",
                    "schema 绑定的数据源未在配置中声明: pg1", false},
        // A schema declared at a source literally named "default" never gets
        // here with a name: the registry records that source as absent.
        ResolveCase{"NamedDefaultMissing", R"({"sources": {}})", "default",
                    "schema 绑定的数据源未在配置中声明: default", false}),
    case_name<ResolveCase>);

// ---- registry questions ----------------------------------------------------

using schema::Location;
using schema::registry::LocatedItem;
using schema::registry::Registry;

class RegistryDatasource : public testing::Test {
 protected:
  // Lead is placed at source pg1 and database crm, Post at a default Location with no source,
  // which the registry reports as no declared source.
  void SetUp() override {
    Location crm;
    crm.source = "pg1";
    crm.database = "crm";
    std::vector<LocatedItem> items{{Json::parse(R"({"name": "Lead"})"), crm},
                                   {Json::parse(R"({"name": "Post"})"), Location{}}};
    // A batch failure stops the fixture here, so no test runs against a partial registry.
    ASSERT_TRUE(registry.register_batch(items, nullptr).ok());
  }
  Registry registry;
};

TEST_F(RegistryDatasource, DeclaredSource) {
  auto lead = registry.schema_datasource("Lead");
  ASSERT_TRUE(lead.ok());
  EXPECT_EQ(lead.value(), std::optional<std::string>("pg1"));
  auto twin = registry.schema_datasource("LeadDeleted");  // the archive twin shares the location
  ASSERT_TRUE(twin.ok());
  EXPECT_EQ(twin.value(), std::optional<std::string>("pg1"));
  auto post = registry.schema_datasource("Post");
  ASSERT_TRUE(post.ok());
  // A schema at the default location has no declared source, which is nullopt rather than an
  // error.
  EXPECT_EQ(post.value(), std::nullopt);
  auto missing = registry.schema_datasource("Nope");
  ASSERT_FALSE(missing.ok());
  // An unknown schema is an error, unlike a schema without a source.
  EXPECT_EQ(missing.error(), "Schema 未注册: Nope");
}

struct RegistryResolveCase {
  std::string name;
  std::string schema;
  std::string map;
  std::string expected;
  bool ok = true;
};

// Combines the fixture with a parameter so each case resolves against the registry built in SetUp.
class RegistryResolve : public RegistryDatasource, public testing::WithParamInterface<RegistryResolveCase> {};

TEST_P(RegistryResolve, LooksUpTheSchemaThenReadsTheMap) {
  const auto& c = GetParam();
  // resolve_datasource takes the schema name and the raw map JSON, reading the map itself.
  auto r = registry.resolve_datasource(c.schema, Json::parse(c.map));
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string(r.value().name()) : r.error());
  EXPECT_EQ(r.ok() ? std::string(r.value().name()) : r.error(), c.expected);
}

// The schema is looked up before the map is read, so an unknown schema hides a bad map; a bad map
// still fails for a schema at the default source, and Lead's pg1 never falls back to the map's
// default entry.
INSTANTIATE_TEST_SUITE_P(
    DataSource, RegistryResolve,
    testing::Values(
        RegistryResolveCase{"DefaultNoMap", "Post", "null", "mongo"},
        RegistryResolveCase{"DefaultFromMap", "Post", R"({"sources": {"default": "SQLite"}})", "sqlite"},
        RegistryResolveCase{"NamedFromMap", "Lead", R"({"sources": {"pg1": "postgresql"}})", "postgres"},
        RegistryResolveCase{"NamedIgnoresDefault", "Lead", R"({"sources": {"default": "mysql"}})",
                            "schema 绑定的数据源未在配置中声明: pg1", false},
        RegistryResolveCase{"NamedNoMap", "Lead", "null", "schema 绑定的数据源未在配置中声明: pg1", false},
        RegistryResolveCase{"BadMapFails", "Post", R"({"sources": {"x": 1}})", "数据源 x 的 kind 必须是字符串", false},
        RegistryResolveCase{"UnknownSchemaBeforeBadMap", "Nope", R"({"sources": {"x": 1}})", "Schema 未注册: Nope",
                            false}),
    case_name<RegistryResolveCase>);

}  // namespace
}  // namespace orvane::datasource
