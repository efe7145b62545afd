// Federated planning: which locations fetch together, how links are chosen
// for every model, how a query is cut into units and edges, and the notices
// of what a cut gives up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "datasource.hpp"
#include "federation/plan.hpp"
#include "federation/plan/route.hpp"
#include "federation/plan/select.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::federation::plan {
namespace {

using ::orvane::test::case_name;
using datasource::DataSourceConfig;
using schema::Location;
using schema::registry::Registry;
using Locations = std::vector<Location>;

using ::orvane::test::J;

// Builds a location from its source; database, schema, role and priority stay unset unless given.
Location loc(std::string source, std::optional<std::string> database = std::nullopt,
             std::optional<std::string> schema = std::nullopt, std::optional<schema::Role> role = std::nullopt,
             std::optional<std::int64_t> priority = std::nullopt) {
  Location out;
  out.source = std::move(source);
  out.database = std::move(database);
  out.schema = std::move(schema);
  out.role = role;
  out.priority = priority;
  return out;
}

// A replica-role location at the source. The optional priority lets the selection cases order
// otherwise equal candidates.
Location replica(std::string source, std::optional<std::int64_t> priority = std::nullopt) {
  return loc(std::move(source), std::nullopt, std::nullopt, schema::Role::Replica, priority);
}

Location with_role(std::string source, schema::Role role) {
  return loc(std::move(source), std::nullopt, std::nullopt, role);
}

// A config that fails to parse records a non-fatal failure and yields an empty one, so the calling
// test still runs to its own checks.
DataSourceConfig sources_of(const std::string& text) {
  auto config = DataSourceConfig::from_json(J(text));
  EXPECT_TRUE(config.ok()) << config.error();
  return config.ok() ? std::move(config).value() : DataSourceConfig{};
}

// A model definition with its locations, the first one primary.
struct Placed {
  std::string definition;
  Locations at;
};

// The first location registers the definition as given. Each later location registers a copy
// marked "replica": true. All of them go in through a single register_batch call.
Registry registry_of(const std::vector<Placed>& models) {
  std::vector<schema::registry::LocatedItem> items;
  for (const auto& m : models) {
    items.push_back({J(m.definition), m.at.front()});
    // The twin is made once per model and reused for every further location, since only the
    // location differs between those items.
    Json twin = J(m.definition);
    twin["replica"] = true;
    for (std::size_t i = 1; i < m.at.size(); ++i) items.push_back({twin, m.at[i]});
  }
  Registry r;
  auto st = r.register_batch(items, nullptr);
  // A failed registration is recorded as non-fatal, so the returned registry, possibly incomplete,
  // still reaches the test's own expectations.
  EXPECT_TRUE(st.ok()) << st.error();
  return r;
}

// Post and User at m1, Comment at m2; Tag at m1 and Note at m2.
const Registry& blog() {
  // Built once on first use and shared by every test here. Besides plain relations it has the
  // shapes the cutting cases need. "noted" joins from an array field and "cited" joins on a dotted
  // foreign field inside an object. "odd" and "oddTag" use the type "single": one crosses from m1
  // to m2, and the other stays at m1.
  static const Registry reg = registry_of({
      {R"({"name": "Post", "timestamps": false,
           "fields": {"title": "string", "authorId": "string", "noteIds": "array"},
           "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                         "noted": {"model": "Note", "localField": "noteIds", "foreignField": "_id"},
                         "cited": {"model": "Note", "foreignField": "ref.pid"},
                         "tags": {"model": "Tag", "foreignField": "postId"},
                         "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                         "odd": {"model": "Comment", "type": "single", "foreignField": "postId"},
                         "oddTag": {"model": "Tag", "type": "single", "foreignField": "postId"}}})",
       {loc("m1")}},
      {R"({"name": "Comment", "timestamps": false,
           "fields": {"body": "string", "postId": "string", "userId": "string", "createdAt": "string"},
           "relations": {"author": {"model": "User", "type": "one", "localField": "userId", "foreignField": "_id"}}})",
       {loc("m2")}},
      {R"({"name": "User", "timestamps": false, "fields": {"name": "string"}})", {loc("m1")}},
      {R"({"name": "Tag", "timestamps": false, "fields": {"name": "string", "postId": "string"},
           "relations": {"notes": {"model": "Note", "foreignField": "tagId"}}})",
       {loc("m1")}},
      {R"({"name": "Note", "timestamps": false,
           "fields": {"text": "string", "tagId": "string", "ref": {"type": "object", "fields": {"pid": "string"}}}})",
       {loc("m2")}},
  });
  return reg;
}

// ---------------------------------------------------------------- compatibility

struct CompatCase {
  std::string name;
  Location a, b;
  // Text parsed by sources_of; an empty map leaves every source undeclared.
  std::string sources;  // the data-source map
  bool expected;
};
using ::orvane::test::PrintTo;

class Compatible : public testing::TestWithParam<CompatCase> {};

// Compatibility must come out the same in both argument orders, and any location must be
// compatible with itself.
TEST_P(Compatible, BySourceKindAndPlace) {
  const auto& c = GetParam();
  const auto sources = sources_of(c.sources);
  EXPECT_EQ(select::compatible(c.a, c.b, sources), c.expected);
  EXPECT_EQ(select::compatible(c.b, c.a, sources), c.expected);
  EXPECT_TRUE(select::compatible(c.a, c.a, sources));
}

const std::string kNoSources = "{}";
// Gives each source name a kind, so that kind's rules decide; kNoSources leaves the same names
// undeclared.
const std::string kKinds =
    R"({"sources": {"my": "mysql", "pg": "postgresql", "lite": "sqlite", "mg": "mongodb", "mem": "local"}})";

// Different sources never fetch together. An undeclared source needs the same database and schema,
// with an empty database counting as none. mongodb and local sources need the same place too.
// mysql and sqlite sources match wherever they point. postgresql ones match across schemas of one
// database, but not across databases or when one database is absent. Role and priority never
// matter.
INSTANTIATE_TEST_SUITE_P(
    Federation, Compatible,
    testing::Values(
        CompatCase{"DifferentSources", loc("a", "d"), loc("b", "d"), kNoSources, false},
        CompatCase{"UndeclaredSamePlace", loc("a", "d", "s"), loc("a", "d", "s"), kNoSources, true},
        CompatCase{"UndeclaredOtherDatabase", loc("a", "d1"), loc("a", "d2"), kNoSources, false},
        CompatCase{"UndeclaredOneDatabaseAbsent", loc("a", "d1"), loc("a"), kNoSources, false},
        CompatCase{"UndeclaredEmptyDatabaseIsNone", loc("a", ""), loc("a"), kNoSources, true},
        CompatCase{"MongoOtherSchema", loc("mg", "d", "s1"), loc("mg", "d", "s2"), kKinds, false},
        CompatCase{"LocalSamePlace", loc("mem", "d"), loc("mem", "d"), kKinds, true},
        CompatCase{"LocalOtherDatabase", loc("mem", "d1"), loc("mem", "d2"), kKinds, false},
        CompatCase{"MysqlAnyPlace", loc("my", "d1", "s1"), loc("my", "d2"), kKinds, true},
        CompatCase{"SqliteAnyPlace", loc("lite", "main"), loc("lite", "other", "x"), kKinds, true},
        CompatCase{"PostgresOtherSchemaSameDatabase", loc("pg", "d", "s1"), loc("pg", "d", "s2"), kKinds, true},
        CompatCase{"PostgresOtherDatabase", loc("pg", "d1", "s"), loc("pg", "d2", "s"), kKinds, false},
        CompatCase{"PostgresOneDatabaseAbsent", loc("pg", "d1"), loc("pg", std::nullopt, "s"), kKinds, false},
        CompatCase{"RoleAndPriorityPlayNoPart", loc("a", "d", std::nullopt, schema::Role::Primary, 1),
                   loc("a", "d", std::nullopt, schema::Role::Archive, 9), kNoSources, true}),
    case_name<CompatCase>);

// ---------------------------------------------------------------- selection

TEST(FederationSelect, CombinationsSaturateWithoutWrapping) {
  // n models with the same `each` candidates, so the product is each to the power of models.
  auto lists = [](std::size_t models, std::size_t each) {
    return std::vector<Locations>(models, Locations(each, loc("s")));
  };
  // 2^12 and 16^3 both land exactly on 4096, while 2^13 stops at 4097, one past that bound,
  // instead of reaching 8192.
  EXPECT_EQ(select::combinations(lists(12, 2)), 4096u);
  EXPECT_EQ(select::combinations(lists(13, 2)), 4097u);
  EXPECT_EQ(select::combinations(lists(3, 16)), 4096u);
  // 2^200 would wrap a 64-bit product many times over.
  EXPECT_EQ(select::combinations(lists(200, 2)), 4097u);
  EXPECT_EQ(select::combinations(lists(1, 1)), 1u);
}

struct SelectCase {
  std::string name;
  std::vector<std::string> models;
  // Each pair links two models by index, one pair per relation. A repeated pair counts as a second
  // relation, and a model may pair with itself.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<Locations> candidates;
  // Indexes into that model's own candidate list.
  std::vector<std::size_t> expected;  // the chosen candidate of each model
  // The expected score: units counts the fetch units the assignment needs, and pushed counts the
  // relations that stay inside one unit.
  std::size_t units, pushed;
  bool approx = false;
};

class SelectLinks : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectLinks, ChoosesTheBestAssignment) {
  const auto& c = GetParam();
  const select::Graph graph{c.models, c.pairs};
  // No sources are declared, so candidates fetch together only at the same source and place.
  auto result = select::select_links(graph, c.candidates, DataSourceConfig{});
  ASSERT_TRUE(result.ok()) << result.error();
  for (std::size_t i = 0; i < c.models.size(); ++i) {
    // The chosen map is keyed by model name, and each choice must equal the expected candidate in
    // full, role and priority included.
    EXPECT_EQ(result->chosen.at(c.models[i]), c.candidates[i][c.expected[i]]) << c.models[i];
  }
  EXPECT_EQ(result->score.units, c.units);
  EXPECT_EQ(result->score.pushed, c.pushed);
  EXPECT_EQ(result->approx, c.approx);
}

// Candidates at sources "f0", "f1", … for a model that only widens the search.
Locations filler(std::size_t count) {
  Locations out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(loc("f" + std::to_string(i)));
  return out;
}

// A and B fetch together only when both move to their second candidate.
// Their second candidates sort last, so no single move looks better either.
const std::vector<Locations> kBothMust = {{with_role("s1", schema::Role::Primary), replica("s9")},
                                          {with_role("s3", schema::Role::Primary), replica("s9")}};

// Fewer units win first: in ReplicaSavesAUnit, A reading its replica at s2 joins B there, giving
// one unit and one pushed relation. Ties go to read order: primary before archive, replica before
// cache, archive before no role. Next come lower priority, then source and database names.
// ExhaustiveMovesTwoModels has 2 × 2 × 1024 = 4096 combinations, still searched in full, so A and
// B both reach s9. With 1025 fillers the bound is passed: A and B stay apart, giving three units,
// nothing pushed, and approx set.
INSTANTIATE_TEST_SUITE_P(
    Federation, SelectLinks,
    testing::Values(
        SelectCase{"ReplicaSavesAUnit", {"A", "B"}, {{0, 1}}, {{loc("s1"), replica("s2")}, {loc("s2")}},
                   {1, 0}, 1, 1},
        SelectCase{"PrimaryWhenNothingToSave", {"A", "B"}, {{0, 1}}, {{loc("s1"), replica("s2")}, {loc("s1")}},
                   {0, 0}, 1, 1},
        // Among equally good choices the read order decides before any
        // source name: a primary before an archive or a cache copy.
        SelectCase{"PrimaryBeforeArchiveAtASmallerSource", {"Tag"}, {},
                   {{with_role("zeta", schema::Role::Primary), with_role("alpha", schema::Role::Archive)}}, {0}, 1, 0},
        SelectCase{"ReadOrderWhereverTheCandidateIsListed", {"Tag"}, {},
                   {{with_role("alpha", schema::Role::Cache), with_role("zeta", schema::Role::Replica)}}, {1}, 1, 0},
        SelectCase{"PriorityBeforeSource", {"A"}, {}, {{replica("a", 2), replica("z", 1)}}, {1}, 1, 0},
        SelectCase{"NoRoleAfterArchive", {"A"}, {}, {{loc("a"), with_role("z", schema::Role::Archive)}}, {1}, 1, 0},
        // Two assignments of one unit each: B (first by name) keeps its
        // primary, so Z reads its replica.
        SelectCase{"ReadOrderModelByModelByName", {"Z", "B"}, {{0, 1}},
                   {{with_role("s2", schema::Role::Primary), replica("s1")},
                    {with_role("s1", schema::Role::Primary), replica("s2")}},
                   {1, 0}, 1, 1},
        // Equal read order: the smaller source, then database, wins.
        SelectCase{"TieBrokenByCanonicalKey", {"A", "B"}, {{0, 1}}, {{replica("s2"), replica("s1")}, {loc("s3")}},
                   {1, 0}, 2, 0},
        SelectCase{"TieComparesDatabaseAfterSource", {"A", "B"}, {{0, 1}},
                   {{loc("s", "db2"), loc("s", "db1")}, {loc("t")}}, {1, 0}, 2, 0},
        SelectCase{"AbsentDatabaseFirst", {"A", "B"}, {{0, 1}}, {{loc("s", "db"), loc("s")}, {loc("t")}}, {1, 0},
                   2, 0},
        // The key lists models by name: B's place decides before Z's.
        SelectCase{"KeyListsModelsByName", {"Z", "B"}, {},
                   {{replica("b"), replica("a")}, {replica("d"), replica("c")}}, {1, 1}, 2, 0},
        SelectCase{"EqualKeysKeepTheFirstFound", {"A"}, {}, {{replica("s", 1), replica("s", 1)}}, {0}, 1, 0},
        SelectCase{"TwoRelationsToOneModelCountTwice", {"A", "B"}, {{0, 1}, {0, 1}}, {{loc("s")}, {loc("s")}}, {0, 0},
                   1, 2},
        SelectCase{"SelfRelationCounts", {"A"}, {{0, 0}}, {{loc("s")}}, {0}, 1, 1},
        SelectCase{"ExhaustiveMovesTwoModels", {"A", "B", "F"}, {{0, 1}}, {kBothMust[0], kBothMust[1], filler(1024)},
                   {1, 1, 0}, 2, 1},
        // 2 × 2 × 1025 combinations: one model moves at a time, so the pair
        // that needs both moved is never found.
        SelectCase{"ApproximationMovesOneModel", {"A", "B", "F"}, {{0, 1}},
                   {kBothMust[0], kBothMust[1], filler(1025)}, {0, 0, 0}, 3, 0, true}),
    case_name<SelectCase>);

// ---------------------------------------------------------------- cutting

// A selection as a list, so that the order of relations shows.
Json selection(const std::vector<std::string>& fields, const pipeline::ast::RelList& relations,
               const pipeline::ast::ParamMap& params) {
  // Relations become [name, selection] pairs, recursively, so the expected JSON shows their order.
  // Params appear only when non-empty, so cases without bindings omit that key.
  Json rels = Json::array();
  for (const auto& [name, sub] : relations) {
    rels.push_back(Json::array({name, selection(sub.fields, sub.relations, sub.params)}));
  }
  Json out = Json{{"fields", fields}, {"relations", std::move(rels)}};
  if (!params.empty()) out["params"] = Json(params);
  return out;
}

struct CutCase {
  std::string name;
  std::string gql;
  std::string params;
  std::string expected;  // {"root", "units", "edges", "degraded"}, or the failure text
  // When set, the walk must fail and `expected` holds its error text instead of a plan.
  bool fails = false;
};

class Cutting : public testing::TestWithParam<CutCase> {};

// Runs the planner's steps by hand: parse, gather the related models, take each model's
// candidates, pick links, then walk from the root as a unit read. Each blog model has one
// location, so the choice is forced, and a cut falls wherever a relation goes between m1 and m2.
TEST_P(Cutting, CutsIncompatibleRelations) {
  const auto& c = GetParam();
  const Registry& reg = blog();
  auto ast = pipeline::parse::parse_gql(c.gql);
  ASSERT_TRUE(ast.ok()) << ast.error();
  auto graph = select::collect_graph(ast->model, ast->relations, reg);
  ASSERT_TRUE(graph.ok()) << graph.error();
  std::vector<Locations> candidates;
  for (const auto& m : graph->models) candidates.push_back(select::candidates_of(reg, m).value());
  // With no declared sources, m1 and m2 are two undeclared sources and so never fetch together.
  const DataSourceConfig sources;
  auto chosen = select::select_links(graph.value(), candidates, sources);
  ASSERT_TRUE(chosen.ok()) << chosen.error();

  const Json params = J(c.params);
  route::Cuts cuts;
  std::vector<std::string> path;
  const route::WalkEnv env{reg, sources, chosen->chosen, params, nullptr};
  // `path` holds the relation names from the root down to the level being walked, and every cut
  // unit, edge and notice lands in `cuts`.
  auto st = route::walk(env, ast->model, route::Level::UnitRead, ast->fields, ast->relations, ast->join_keys, {},
                        path, cuts);
  if (c.fails) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.expected);
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error();
  // A successful walk leaves the path as it found it: empty.
  EXPECT_TRUE(path.empty());
  Json units = Json::array();
  for (const auto& u : cuts.units) {
    // A unit's own query must start from the model the unit fetches.
    EXPECT_EQ(u.ast.model, u.model);
    units.push_back(Json{{"key", u.key},
                         {"model", u.model},
                         {"source", u.location.source},
                         {"depth", u.depth},
                         {"ast", selection(u.ast.fields, u.ast.relations, u.ast.params)}});
  }
  Json edges = Json::array();
  for (const auto& e : cuts.edges) edges.push_back(e.to_value());
  Json messages = Json::array();
  for (const auto& d : cuts.degraded) {
    // Notices are compared as "code: message" text.
    messages.push_back(d["code"].get<std::string>() + ": " + d["message"].get<std::string>());
  }
  // The root selection is the parsed query as the walk left it: cut relations are removed, and any
  // join field the parent needs is added, as the cases' "root" values show.
  const Json got = {{"root", selection(ast->fields, ast->relations, ast->params)},
                    {"units", std::move(units)},
                    {"edges", std::move(edges)},
                    {"degraded", std::move(messages)}};
  EXPECT_EQ(got, J(c.expected));
}

// Unit keys count cuts in post-order from "1", and each unit keeps its depth below the root. An
// edge records the parent model, relation, join fields and cardinality. It also records the kept
// relations leading to the parent as "path", and whether the local field is an array. dropLocal or
// dropForeign names what the cut added to a selection that lacked its join field. Both stay null
// when the caller selected that field, or a field holding it, or read every field.
INSTANTIATE_TEST_SUITE_P(
    Federation, Cutting,
    testing::Values(
        CutCase{"AllCompatibleLeavesTheQueryAlone", "Post { title tags { name } author { name } }", "{}",
                R"({"root": {"fields": ["title"], "relations": [["tags", {"fields": ["name"], "relations": []}],
                                                              ["author", {"fields": ["name"], "relations": []}]]},
                    "units": [], "edges": [], "degraded": []})"},
        // The deeper cut comes first: keys count in post-order.
        CutCase{"DeeperCutFirst", "Post { title comments { body author { name } } }", "{}",
                R"({"root": {"fields": ["title"], "relations": []},
                    "units": [
                      {"key": "1", "model": "User", "source": "m1", "depth": 1,
                       "ast": {"fields": ["name"], "relations": []}},
                      {"key": "2", "model": "Comment", "source": "m2", "depth": 0,
                       "ast": {"fields": ["body", "userId", "postId"], "relations": []}}],
                    "edges": [
                      {"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id",
                       "cardinality": "one", "path": ["comments"], "key": "1", "localArray": false,
                       "dropLocal": "userId", "dropForeign": null},
                      {"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
                       "cardinality": "many", "path": [], "key": "2", "localArray": false,
                       "dropLocal": null, "dropForeign": "postId"}],
                    "degraded": []})"},
        CutCase{"LaterSelectionsMoveUp", "Post { comments { body } tags { name } author { name } }", "{}",
                R"({"root": {"fields": [], "relations": [["tags", {"fields": ["name"], "relations": []}],
                                                         ["author", {"fields": ["name"], "relations": []}]]},
                    "units": [{"key": "1", "model": "Comment", "source": "m2", "depth": 0,
                               "ast": {"fields": ["body", "postId"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "postId"}],
                    "degraded": []})"},
        // Kept selections close up in their order around the cut ones.
        CutCase{"KeptSelectionsKeepTheirOrder",
                "Post { title tags { name } comments { body } author { name } noted { text } }", "{}",
                R"({"root": {"fields": ["title", "noteIds"], "relations": [["tags", {"fields": ["name"], "relations": []}],
                                                                  ["author", {"fields": ["name"], "relations": []}]]},
                    "units": [{"key": "1", "model": "Comment", "source": "m2", "depth": 0,
                               "ast": {"fields": ["body", "postId"], "relations": []}},
                              {"key": "2", "model": "Note", "source": "m2", "depth": 0,
                               "ast": {"fields": ["text"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "postId"},
                              {"parent": "Post", "rel": "noted", "local": "noteIds", "foreign": "_id",
                               "cardinality": "many", "path": [], "key": "2", "localArray": true,
                               "dropLocal": "noteIds", "dropForeign": null}],
                    "degraded": []})"},
        // The parent fetches its join field; "_id" on the child side is
        // always there.
        CutCase{"ParentGetsItsJoinField", "Comment { body author { name } }", "{}",
                R"({"root": {"fields": ["body", "userId"], "relations": []},
                    "units": [{"key": "1", "model": "User", "source": "m1", "depth": 0,
                               "ast": {"fields": ["name"], "relations": []}}],
                    "edges": [{"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id",
                               "cardinality": "one", "path": [], "key": "1", "localArray": false,
                               "dropLocal": "userId", "dropForeign": null}],
                    "degraded": []})"},
        CutCase{"JoinFieldNotRepeated", "Comment { userId author { name } }", "{}",
                R"({"root": {"fields": ["userId"], "relations": []},
                    "units": [{"key": "1", "model": "User", "source": "m1", "depth": 0,
                               "ast": {"fields": ["name"], "relations": []}}],
                    "edges": [{"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id",
                               "cardinality": "one", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": null}],
                    "degraded": []})"},
        CutCase{"PathNamesKeptRelations", "Post { tags { name notes { text } } }", "{}",
                R"({"root": {"fields": [], "relations": [["tags", {"fields": ["name"], "relations": []}]]},
                    "units": [{"key": "1", "model": "Note", "source": "m2", "depth": 1,
                               "ast": {"fields": ["text", "tagId"], "relations": []}}],
                    "edges": [{"parent": "Tag", "rel": "notes", "local": "_id", "foreign": "tagId",
                               "cardinality": "many", "path": ["tags"], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "tagId"}],
                    "degraded": []})"},
        // The bindings stay with the unit, which pages all its rows at once.
        CutCase{"ChildPagingNoticed", "Post { comments(sort: @s, skip: @k, limit: @l) { body } }",
                R"({"s": {"body": 1}, "k": null, "l": 5})",
                R"({"root": {"fields": [], "relations": []},
                    "units": [{"key": "1", "model": "Comment", "source": "m2", "depth": 0,
                               "ast": {"fields": ["body", "postId"], "relations": [],
                                       "params": {"limit": "@l", "skip": "@k", "sort": "@s"}}}],
                    "edges": [{"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "postId"}],
                    "degraded": ["crossSourceChildPaging: 跨源关系 Post.comments 的 $sort 无法按父下推",
                                 "crossSourceChildPaging: 跨源关系 Post.comments 的 $limit 无法按父下推"]})"},
        CutCase{"KeptPagingIsNotNoticed", "Post { tags(limit: @l) { name } }", R"({"l": 5})",
                R"({"root": {"fields": [], "relations": [["tags", {"fields": ["name"], "relations": [],
                                                                   "params": {"limit": "@l"}}]]},
                    "units": [], "edges": [], "degraded": []})"},
        // A selection of every field keeps it: the join key comes with it.
        CutCase{"EveryFieldAtTheParentStaysEveryField", "Comment { author { name } }", "{}",
                R"({"root": {"fields": [], "relations": []},
                    "units": [{"key": "1", "model": "User", "source": "m1", "depth": 0,
                               "ast": {"fields": ["name"], "relations": []}}],
                    "edges": [{"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id",
                               "cardinality": "one", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": null}],
                    "degraded": []})"},
        CutCase{"EveryFieldOfTheUnitStaysEveryField", "Post { title comments() }", "{}",
                R"({"root": {"fields": ["title"], "relations": []},
                    "units": [{"key": "1", "model": "Comment", "source": "m2", "depth": 0,
                               "ast": {"fields": [], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": null}],
                    "degraded": []})"},
        // A unit's read projects declared fields only: an unknown name alone
        // still reads every field.
        CutCase{"UndeclaredNamesReadEveryField", "Comment { nosuch author { name } }", "{}",
                R"({"root": {"fields": ["nosuch"], "relations": []},
                    "units": [{"key": "1", "model": "User", "source": "m1", "depth": 0,
                               "ast": {"fields": ["name"], "relations": []}}],
                    "edges": [{"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id",
                               "cardinality": "one", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": null}],
                    "degraded": []})"},
        CutCase{"ArrayLocalFieldJoinsByElement", "Post { title noted { text } }", "{}",
                R"({"root": {"fields": ["title", "noteIds"], "relations": []},
                    "units": [{"key": "1", "model": "Note", "source": "m2", "depth": 0,
                               "ast": {"fields": ["text"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "noted", "local": "noteIds", "foreign": "_id",
                               "cardinality": "many", "path": [], "key": "1", "localArray": true,
                               "dropLocal": "noteIds", "dropForeign": null}],
                    "degraded": []})"},
        // The dotted key's whole field goes, unless the caller selected
        // something else inside it, or the field itself.
        CutCase{"DottedForeignFieldDropsItsField", "Post { cited { text } }", "{}",
                R"({"root": {"fields": [], "relations": []},
                    "units": [{"key": "1", "model": "Note", "source": "m2", "depth": 0,
                               "ast": {"fields": ["text", "ref.pid"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "cited", "local": "_id", "foreign": "ref.pid",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "ref"}],
                    "degraded": []})"},
        CutCase{"DottedForeignFieldBesideASelectedPath", "Post { cited { text ref { x } } }", "{}",
                R"({"root": {"fields": [], "relations": []},
                    "units": [{"key": "1", "model": "Note", "source": "m2", "depth": 0,
                               "ast": {"fields": ["text", "ref.x", "ref.pid"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "cited", "local": "_id", "foreign": "ref.pid",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": "ref.pid"}],
                    "degraded": []})"},
        CutCase{"DottedForeignFieldInsideASelectedField", "Post { cited { ref } }", "{}",
                R"({"root": {"fields": [], "relations": []},
                    "units": [{"key": "1", "model": "Note", "source": "m2", "depth": 0,
                               "ast": {"fields": ["ref"], "relations": []}}],
                    "edges": [{"parent": "Post", "rel": "cited", "local": "_id", "foreign": "ref.pid",
                               "cardinality": "many", "path": [], "key": "1", "localArray": false,
                               "dropLocal": null, "dropForeign": null}],
                    "degraded": []})"},
        CutCase{"CutNeedsOneOrMany", "Post { odd { body } }", "{}",
                R"(跨源关系 Post.odd 的 cardinality 非法（须为 one/many，实际 "single"）)", true},
        CutCase{"KeptRelationTypeUnchecked", "Post { oddTag { name } }", "{}",
                R"({"root": {"fields": [], "relations": [["oddTag", {"fields": ["name"], "relations": []}]]},
                    "units": [], "edges": [], "degraded": []})"},
        CutCase{"UnknownRelationLeftAlone", "Post { nothing { x } }", "{}",
                R"({"root": {"fields": [], "relations": [["nothing", {"fields": ["x"], "relations": []}]]},
                    "units": [], "edges": [], "degraded": []})"}),
    case_name<CutCase>);

// One ensure_field call: `fields` going in, `field` to add, and `expected` as the list afterwards.
struct EnsureCase {
  std::string name;
  std::vector<std::string> fields;
  std::string field;
  std::vector<std::string> expected;
};

class EnsureField : public testing::TestWithParam<EnsureCase> {};

// ensure_field appends the name at the end unless it is empty, "_id", already listed, or inside a
// listed field. "ref" covers "ref.pid", but "ref.x" does not, and "re" is no parent of "ref".
TEST_P(EnsureField, AppendsOnlyWhatIsMissing) {
  auto fields = GetParam().fields;
  route::ensure_field(fields, GetParam().field);
  EXPECT_EQ(fields, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Federation, EnsureField,
                         testing::Values(EnsureCase{"EmptyListGetsTheField", {}, "postId", {"postId"}},
                                         EnsureCase{"AppendedLast", {"a", "b"}, "postId", {"a", "b", "postId"}},
                                         EnsureCase{"IdNeverAdded", {"a"}, "_id", {"a"}},
                                         EnsureCase{"EmptyNameIgnored", {"a"}, "", {"a"}},
                                         EnsureCase{"ListedOnce", {"postId", "a"}, "postId", {"postId", "a"}},
                                         EnsureCase{"InsideAListedField", {"ref"}, "ref.pid", {"ref"}},
                                         EnsureCase{"BesideAListedPath", {"ref.x", "refs"}, "ref.pid",
                                                    {"ref.x", "refs", "ref.pid"}},
                                         EnsureCase{"PrefixIsNoField", {"re"}, "ref", {"re", "ref"}}),
                         case_name<EnsureCase>);

// A root query with its sort binding, the cut edges it is checked against, and the notice messages
// expected.
struct SortCase {
  std::string name;
  std::string gql;
  std::string params;
  std::vector<std::vector<std::string>> edge_paths;  // one edge per entry: its rel, then its path
  std::vector<std::string> expected;                  // the notice messages
};

class CrossSourceSort : public testing::TestWithParam<SortCase> {};

TEST_P(CrossSourceSort, NoticesSortKeysOverCutRootRelations) {
  const auto& c = GetParam();
  auto ast = pipeline::parse::parse_gql(c.gql);
  ASSERT_TRUE(ast.ok()) << ast.error();
  // The edges carry only a rel and a path; every other member keeps its default.
  std::vector<EdgeSpec> edges;
  for (const auto& e : c.edge_paths) {
    EdgeSpec edge;
    edge.rel = e.front();
    edge.path.assign(e.begin() + 1, e.end());
    edges.push_back(std::move(edge));
  }
  Json::array_t degraded;
  route::detect_cross_source_sort(ast.value(), J(c.params), edges, degraded);
  std::vector<std::string> messages;
  for (const auto& d : degraded) {
    const auto message = d["message"].get<std::string>();
    // Every notice must be exactly the crossSourceSort notice built from its own message and the
    // fixed hint, so cases differ only in their messages.
    EXPECT_EQ(d, degraded_notice("crossSourceSort", message, "排序改用本源字段，或由 Host 在内存 join 后自行排序"));
    messages.push_back(message);
  }
  EXPECT_EQ(messages, c.expected);
}

// The root sorts by the binding @s, which each case's params supply.
const std::string kSorted = "Post(sort: @s) { title }";

// A sort key is noticed when it equals the relation of a root-level cut edge (empty path), or
// starts with that name and a dot. "commentsX.a" does not match, nor does "notes.a", because that
// edge's path is ["tags"]. Object keys give notices in ascending order, while a list of pairs
// keeps its own order. A null sort, or no cut, gives none.
INSTANTIATE_TEST_SUITE_P(
    Federation, CrossSourceSort,
    testing::Values(
        SortCase{"OneKeyOverTheCutRelation", kSorted, R"({"s": {"title": 1, "comments.createdAt": -1}})",
                 {{"comments"}}, {"跨源排序无法下推: comments.createdAt"}},
        SortCase{"WholeRelationName", kSorted, R"({"s": {"comments": 1}})", {{"comments"}},
                 {"跨源排序无法下推: comments"}},
        SortCase{"KeysInAscendingOrder", kSorted, R"({"s": {"tags.b": 1, "comments.a": 1}})",
                 {{"comments"}, {"tags"}}, {"跨源排序无法下推: comments.a", "跨源排序无法下推: tags.b"}},
        SortCase{"PairsInTheirOrder", kSorted, R"({"s": [["tags.b", 1], ["title", 1], ["comments.a", -1]]})",
                 {{"comments"}, {"tags"}}, {"跨源排序无法下推: tags.b", "跨源排序无法下推: comments.a"}},
        SortCase{"PrefixIsNotTheRelation", kSorted, R"({"s": {"commentsX.a": 1}})", {{"comments"}}, {}},
        SortCase{"DeeperCutIgnored", kSorted, R"({"s": {"notes.a": 1}})", {{"notes", "tags"}}, {}},
        SortCase{"NullSort", kSorted, R"({"s": null})", {{"comments"}}, {}},
        SortCase{"NoCut", kSorted, R"({"s": {"comments.a": 1}})", {}, {}}),
    case_name<SortCase>);

// ---------------------------------------------------------------- whole plans

// A root related to `n` models, every model at a primary and a replica that
// fetch apart.
Registry star(std::size_t n) {
  // Each relation rN links Root to model MN by the foreign field rootId. Every MN has a primary at
  // pN and a replica at qN, two sources shared with nothing else in the registry.
  std::string relations;
  std::vector<Placed> models;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "M" + std::to_string(i);
    if (i > 0) relations += ", ";
    relations += "\"r" + std::to_string(i) + "\": {\"model\": \"" + name + "\", \"foreignField\": \"rootId\"}";
    models.push_back({R"({"name": ")" + name + R"(", "timestamps": false, "fields": {"x": "string"}})",
                      {loc("p" + std::to_string(i)), replica("q" + std::to_string(i))}});
  }
  // Root goes in first, at its own source "root".
  models.insert(models.begin(), Placed{R"({"name": "Root", "timestamps": false, "fields": {"x": "string"},
                                           "relations": {)" + relations + "}}",
                                       {loc("root")}});
  return registry_of(models);
}

// Selects x at the root and x through every relation, so every model joins the query.
std::string star_query(std::size_t n) {
  std::string q = "Root { x";
  for (std::size_t i = 0; i < n; ++i) q += " r" + std::to_string(i) + " { x }";
  return q + " }";
}

// With n star models the candidate counts multiply to 2^n, so 12 models sit exactly on the 4096
// bound and 13 go past it.
TEST(FederationPlan, ExhaustiveUpToTheBound) {
  // 4096 combinations: no notice.
  const Registry exact = star(12);
  // No context and a null last argument. All twelve relations cross sources, so the plan holds the
  // root unit plus twelve cut units: thirteen sources.
  auto plan = plan_federated(star_query(12), J("{}"), exact, nullptr, Json(nullptr));
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ((*plan)["degraded"], Json::array());
  EXPECT_EQ((*plan)["sources"].size(), 13u);

  // 8192 combinations: the approximation, said first among the notices.
  const Registry over = star(13);
  plan = plan_federated(star_query(13), J("{}"), over, nullptr, Json(nullptr));
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The approximation notice names the bound 4096 and is the only notice this query raises.
  EXPECT_EQ((*plan)["degraded"],
            J(R"([{"code": "linkSelectionApprox", "layer": "federation",
                   "message": "涉及 schema 数 × 候选链路数超过 4096，落点择优走确定性近似",
                   "hint": "收敛本次查询涉及的表/链路数，以恢复精确择优"}])"));
  // Links cover all fourteen models, Root and M0 through M12, even when the choice was
  // approximate.
  EXPECT_EQ((*plan)["links"].size(), 14u);
}

// Post, User and Tag share m1, while Comment and Note sit at m2, so comments, author and notes are
// cut and tags stays with Post. Within one depth, sources keep their cut order. Edges come out by
// path length: comments (path []) before author (["comments"]) and notes (["tags"]).
TEST(FederationPlan, UnitsByDepthEdgesByPathLength) {
  auto plan = plan_federated("Post { title comments { body author { name } } tags { notes { text } } }", J("{}"),
                             blog(), nullptr, Json(nullptr));
  ASSERT_TRUE(plan.ok()) << plan.error();
  Json keys = Json::array();
  for (const auto& u : (*plan)["sources"]) keys.push_back(Json::array({u["key"], u["model"]}));
  // Cut in post-order: author (1), comments (2), notes (3); depth 0 first.
  EXPECT_EQ(keys, J(R"([["0", "Post"], ["2", "Comment"], ["1", "User"], ["3", "Note"]])"));
  Json edges = Json::array();
  for (const auto& e : (*plan)["join"]["edges"]) edges.push_back(Json::array({e["rel"], e["key"]}));
  EXPECT_EQ(edges, J(R"([["comments", "2"], ["author", "1"], ["notes", "3"]])"));
}

// Planning the same query twice must give byte-identical text, so selection, cutting and ordering
// must all be deterministic.
TEST(FederationPlan, SamePlanEveryTime) {
  const std::string gql = "Post { title comments { body author { name } } tags { notes { text } } }";
  auto first = plan_federated(gql, J("{}"), blog(), nullptr, Json(nullptr));
  auto second = plan_federated(gql, J("{}"), blog(), nullptr, Json(nullptr));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->dump(), second->dump());
}

// A user context and a condition bound through @c go in. Whatever the plan derives from them, the
// caller's params must still equal the copy taken before the call.
TEST(FederationPlan, CallerParamsUnchanged) {
  const Json params = J(R"({"c": {"title": "a"}})");
  const Json before = params;
  permission::Context ctx;
  ctx.userId = "u1";
  ctx.roles = {"user"};
  auto plan = plan_federated("Post(condition: @c) { title comments { body } }", params, blog(), &ctx, Json(nullptr));
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(params, before);
}

}  // namespace
}  // namespace orvane::federation::plan
