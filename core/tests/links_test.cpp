// Location lists after registration: link declarations merged into them, the
// read order of a model's locations, and the lookups by location and by
// command.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "location_of.hpp"
#include "location_printer.hpp"
#include "schema/load/config.hpp"
#include "schema/registry/registry.hpp"

// Locations are written with designated initializers; the members left out
// take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane::schema::registry {
namespace {

using Strings = std::vector<std::string>;
using Locations = std::vector<Location>;
using Links = std::vector<std::pair<std::string, std::vector<load::LinkDecl>>>;
using ::orvane::test::case_name;

// The whole text a policy view answers with when asked to apply link declarations; the tests
// compare it in full, so it must match the registry's wording exactly.
const std::string kReadOnly =
    "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）";

using ::orvane::test::item;

// A primary definition followed by replica items, one per further location.
std::vector<LocatedItem> located(const char* definition, const Locations& locations) {
  // The first location goes to the primary definition, and front() needs at least one, so every
  // caller passes a non-empty list.
  std::vector<LocatedItem> out{item(definition, locations.front())};
  // The replicas are the same definition parsed again with "replica" set, so they keep the
  // primary's name and add places to that entry rather than registering new models.
  Json replica = Json::parse(definition);
  replica["replica"] = true;
  // Starting at 1 skips the primary's place: for {a, b} this gives item(definition, a) then
  // {replica, b}, and the entry's list becomes {a, b}, as ReplicasKeepTheirPlace expects.
  for (std::size_t i = 1; i < locations.size(); ++i) out.push_back({replica, locations[i]});
  return out;
}

// Registers the whole list in one batch call, with nullptr as the second argument.
void register_all(Registry& r, const std::vector<LocatedItem>& items) {
  // ASSERT_TRUE in a void helper only returns from the helper, so a failed registration is
  // reported but the calling test goes on with whatever was registered.
  auto st = r.register_batch(items, nullptr);
  ASSERT_TRUE(st.ok()) << st.error();
}

// Only links is set and every other LoadConfig member keeps its default, so only the link
// declarations differ between calls.
load::LoadConfig config_of(Links links) {
  load::LoadConfig config;
  config.links = std::move(links);
  return config;
}

// A copy of every catalogue entry's location list, the Deleted twins included as entries of their
// own; std::map keys by name, so two snapshots compare equal whatever order the catalogue iterates
// in.
std::map<std::string, Locations> all_locations(const Registry& r) {
  std::map<std::string, Locations> out;
  for (const auto& [name, entry] : r.catalog().entries) out[name] = entry.locations;
  return out;
}

// ---------------------------------------------------------------- merging

struct MergeCase {
  std::string name;
  // Registering a model such as Post also makes a twin entry PostDeleted, except when the item
  // sets _isArchive or the name already ends in Deleted, as the cases below show.
  std::vector<LocatedItem> registered;
  // Declarations are keyed by model name; a declaration for an existing place updates it, and any
  // other is appended to the end of the list.
  Links links;
  // Compared against the whole catalogue, so the twins the registry adds must be listed too.
  std::map<std::string, Locations> expected;  // every entry afterwards
};

class LinkMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(LinkMerge, MergesAndIsIdempotent) {
  const auto& c = GetParam();
  Registry r;
  register_all(r, c.registered);
  // Taken before applying, to show that links only change location lists and never add or remove
  // entries.
  const auto names = r.list();
  auto st = r.apply_link_decls(config_of(c.links));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(all_locations(r), c.expected);
  EXPECT_EQ(r.list(), names);

  // A second run finds every declared place already present and updates it in place, so the lists
  // are the same as after the first run.
  ASSERT_TRUE(r.apply_link_decls(config_of(c.links)).ok());
  EXPECT_EQ(all_locations(r), c.expected) << "a second application changes nothing";
}

// All members defaulted: the place item() gives a model registered without a location.
// Declarations reach it by naming source "default", as the first case shows.
const Location kDefault{};

// In the first case Post's default place takes the Primary role, s2 is appended, and PostDeleted
// gets the same list. A declaration without role or priority clears those on the matched place. An
// absent database, "app" and the empty text are three places, so PlaceIsExact ends with three. In
// LaterDeclarationsMatchPlacesAddedEarlier the second s2 declaration updates the place the first
// one appended instead of adding another. A twin with its own declarations takes those rather than
// its model's.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkMerge,
    testing::Values(
        MergeCase{"UpdatesAKnownPlaceAndAppendsANewOne",
                  {item(R"({"name": "Post"})")},
                  {{"Post", {{.source = "default", .role = Role::Primary},
                             {.source = "s2", .role = Role::Replica, .priority = 2}}}},
                  {{"Post", {{.role = Role::Primary}, {.source = "s2", .role = Role::Replica, .priority = 2}}},
                   {"PostDeleted", {{.role = Role::Primary}, {.source = "s2", .role = Role::Replica, .priority = 2}}}}},
        MergeCase{"AbsentRoleAndPriorityClearThem",
                  located(R"({"name": "A"})", {{.source = "s", .role = Role::Replica, .priority = 3}, {.source = "t"}}),
                  {{"A", {{.source = "s"}}}},
                  {{"A", {{.source = "s"}, {.source = "t"}}}, {"ADeleted", {{.source = "s"}, {.source = "t"}}}}},
        // Absent and the empty text are different places here.
        MergeCase{"PlaceIsExact",
                  {item(R"({"name": "A", "_isArchive": true})")},
                  {{"A", {{.source = "default", .database = "app"}, {.source = "default", .database = ""}}}},
                  {{"A", {kDefault, {.database = "app"}, {.database = ""}}}}},
        MergeCase{"LaterDeclarationsMatchPlacesAddedEarlier",
                  {item(R"({"name": "A", "_isArchive": true})")},
                  {{"A", {{.source = "s2", .role = Role::Replica}, {.source = "s2", .role = Role::Cache, .priority = 1}}}},
                  {{"A", {kDefault, {.source = "s2", .role = Role::Cache, .priority = 1}}}}},
        MergeCase{"ReplicasKeepTheirPlace",
                  located(R"({"name": "A", "_isArchive": true})", {{.source = "a"}, {.source = "b"}}),
                  {{"A", {{.source = "c"}}}},
                  {{"A", {{.source = "a"}, {.source = "b"}, {.source = "c"}}}}},
        MergeCase{"ATwinWithItsOwnLinksIsMergedFromThem",
                  {item(R"({"name": "Post"})")},
                  {{"Post", {{.source = "s2", .role = Role::Replica}}},
                   {"PostDeleted", {{.source = "arch", .role = Role::Archive}}}},
                  {{"Post", {kDefault, {.source = "s2", .role = Role::Replica}}},
                   {"PostDeleted", {kDefault, {.source = "arch", .role = Role::Archive}}}}},
        MergeCase{"ANameEndingInDeletedHasNoTwin",
                  {item(R"({"name": "ADeleted"})"), item(R"({"name": "ADeletedDeleted"})")},
                  {{"ADeleted", {{.source = "s2"}}}},
                  {{"ADeleted", {kDefault, {.source = "s2"}}}, {"ADeletedDeleted", {kDefault}}}},
        MergeCase{"OtherEntriesStayAsTheyWere",
                  {item(R"({"name": "A"})"), item(R"({"name": "B"})", {.source = "b"})},
                  {{"A", {{.source = "s2"}}}},
                  {{"A", {kDefault, {.source = "s2"}}},
                   {"ADeleted", {kDefault, {.source = "s2"}}},
                   {"B", {{.source = "b"}}},
                   {"BDeleted", {{.source = "b"}}}}}),
    case_name<MergeCase>);

struct LinkRefusalCase {
  std::string name;
  std::vector<LocatedItem> registered;
  Links links;
  // A place is printed as (source, database, schema, collection), with an absent part as None and
  // a present one as Some with its value quoted and escaped.
  std::string message;
};

class LinkRefusal : public testing::TestWithParam<LinkRefusalCase> {};

TEST_P(LinkRefusal, ChangesNoList) {
  const auto& c = GetParam();
  Registry r;
  register_all(r, c.registered);
  // Taken before the failing call to show that a refused set changes no list at all, including the
  // lists of names declared before the bad one, such as A in AnUnregisteredNameAnywhere.
  const auto before = all_locations(r);
  auto st = r.apply_link_decls(config_of(c.links));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), c.message);
  EXPECT_EQ(all_locations(r), before);
  // The catalogue holds no clash, so registering goes on working.
  EXPECT_TRUE(r.register_(Json::parse(R"({"name": "Later", "collection": "later"})")).ok());
}

// A twin's collection is its model's with _deleted appended, and a model's declarations move its
// twin too. In TheTwinFollowsIntoAHeldPlace, B on s1 is free, but BDeleted would then sit at (s1,
// c_deleted), which ADeleted holds. In TwoLinkedNamesMeet, A's changes, twin first, claim (p, x"y,
// c_deleted) for ADeleted, so BDeleted's claim is refused and the message names the holder,
// ADeleted. In APlaceHeldByAnotherName, B is refused because A already holds (default, c).
INSTANTIATE_TEST_SUITE_P(
    Links, LinkRefusal,
    testing::Values(
        LinkRefusalCase{"AnUnregisteredNameAnywhere",
                        {item(R"({"name": "A"})")},
                        {{"A", {{.source = "s2"}}}, {"Ghost", {{.source = "s3"}}}},
                        "未注册 schema: Ghost（config.links 引用了不存在的 schema）"},
        LinkRefusalCase{"APlaceHeldByAnotherName",
                        {item(R"({"name": "A", "collection": "c"})"),
                         item(R"({"name": "B", "collection": "c", "_isArchive": true})", {.source = "s"})},
                        {{"B", {{.source = "default"}}}},
                        "定位冲突: (default, None, None, c) 已被 schema `A` 占用"},
        // B's twin follows B to the place of A's twin.
        LinkRefusalCase{"TheTwinFollowsIntoAHeldPlace",
                        {item(R"({"name": "A", "collection": "c"})", {.source = "s1"}),
                         item(R"({"name": "B", "collection": "c"})", {.source = "s2", .database = "d"})},
                        {{"B", {{.source = "s1", .database = "d"}, {.source = "s1"}}}},
                        "定位冲突: (s1, None, None, c_deleted) 已被 schema `ADeleted` 占用"},
        // Changes are claimed in order, each twin before its model, so the
        // first linked model's twin owns the contested key.
        LinkRefusalCase{"TwoLinkedNamesMeet",
                        {item(R"({"name": "A", "collection": "c"})", {.source = "s1"}),
                         item(R"({"name": "B", "collection": "c"})", {.source = "s2"})},
                        {{"A", {{.source = "p", .schema = "x\"y"}}}, {"B", {{.source = "p", .schema = "x\"y"}}}},
                        R"(定位冲突: (p, None, Some("x\"y"), c_deleted) 已被 schema `ADeleted` 占用)"}),
    case_name<LinkRefusalCase>);

TEST(Links, EmptyLinksSucceedAtOnceEvenOnAView) {
  Registry base;
  register_all(base, {item(R"({"name": "A"})")});
  // with_policy with no overrides still makes a view, and a view refuses any change to links.
  Registry view = base.with_policy(PolicyOverrides{}).value();
  // An empty set of links succeeds before the view is checked, so a view and its base both accept
  // it.
  EXPECT_TRUE(view.apply_link_decls(config_of({})).ok());
  EXPECT_TRUE(base.apply_link_decls(config_of({})).ok());
  // One declaration is enough for the view to refuse with the whole kReadOnly text.
  EXPECT_EQ(view.apply_link_decls(config_of({{"A", {{.source = "s2"}}}})).error(), kReadOnly);
  EXPECT_EQ(view.apply_link_decls(config_of({{"Ghost", {{.source = "s2"}}}})).error(), kReadOnly)
      << "the view is refused before any name is looked up";
}

TEST(Links, AViewKeepsTheListsItWasMadeWith) {
  Registry base;
  register_all(base, {item(R"({"name": "A", "collection": "a"})")});
  // Made before the links are applied. The checks below show the view keeps the lists and the
  // place lookups it had when it was made.
  Registry before = base.with_policy(PolicyOverrides{}).value();
  ASSERT_TRUE(base.apply_link_decls(config_of({{"A", {{.source = "s2"}}}})).ok());
  Registry after = base.with_policy(PolicyOverrides{}).value();
  // The earlier view has neither the s2 place in A's list nor a lookup by it; only a view made
  // after the change has both.
  EXPECT_EQ(before.get_entry("A").value()->locations, Locations{kDefault});
  EXPECT_FALSE(before.get_by_location("s2", std::nullopt, std::nullopt, "a").ok());
  EXPECT_EQ(after.get_entry("A").value()->locations, (Locations{kDefault, {.source = "s2"}}));
  EXPECT_EQ(after.get_by_location("s2", std::nullopt, std::nullopt, "a").value()->name, "A");
}

// ---------------------------------------------------------------- read order

struct ReadOrderCase {
  std::string name;
  Locations locations;  // the primary's first
  Strings expected;     // sources in read order
};

class ReadOrder : public testing::TestWithParam<ReadOrderCase> {};

TEST_P(ReadOrder, SortsStablyByRoleThenPriority) {
  const auto& c = GetParam();
  Registry r;
  register_all(r, located(R"({"name": "A"})", c.locations));
  // Called without a list of unreachable sources, so nothing is dropped and no warning is
  // expected.
  auto links = r.resolve_read_links("A");
  ASSERT_TRUE(links.ok()) << links.error();
  Strings sources;
  for (const auto& loc : links.value().locations) sources.push_back(loc.source);
  EXPECT_EQ(sources, c.expected);
  EXPECT_TRUE(links.value().warnings.empty());
  EXPECT_EQ(r.get_entry("A").value()->locations, c.locations) << "the registered list keeps its order";
}

// Used to show that the largest priority sorts the same as an absent one, which lets the two tie
// and keep their list order.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Roles go Primary, Replica, Cache, Archive, then none; within a role, smaller priorities come
// first and absent ones last. RoleThenPriority: a is Primary, c is Replica 1 and b is Replica 5,
// then d is Cache and e has no role, giving a c b d e. A place without a role sorts last even when
// it is the primary's. In EqualKeysKeepTheirOrder, a and b tie and keep their list order. In
// TheLargestPriorityTiesWithNone, c sorts first, then a, b and d tie and keep their list order.
INSTANTIATE_TEST_SUITE_P(
    Links, ReadOrder,
    testing::Values(
        ReadOrderCase{"RoleThenPriority",
                      {{.source = "a", .role = Role::Primary},
                       {.source = "b", .role = Role::Replica, .priority = 5},
                       {.source = "c", .role = Role::Replica, .priority = 1},
                       {.source = "d", .role = Role::Cache},
                       {.source = "e"}},
                      {"a", "c", "b", "d", "e"}},
        ReadOrderCase{"APrimaryWithoutRoleComesLast",
                      {{.source = "default"}, {.source = "b", .role = Role::Replica}},
                      {"b", "default"}},
        ReadOrderCase{"ListPositionDoesNotCount",
                      {{.source = "a", .role = Role::Archive}, {.source = "b", .role = Role::Cache},
                       {.source = "c", .role = Role::Primary}},
                      {"c", "b", "a"}},
        ReadOrderCase{"EqualKeysKeepTheirOrder",
                      {{.source = "a", .role = Role::Replica}, {.source = "b", .role = Role::Replica},
                       {.source = "c", .role = Role::Replica, .priority = -3},
                       {.source = "d", .role = Role::Replica, .priority = 0}},
                      {"c", "d", "a", "b"}},
        ReadOrderCase{"TheLargestPriorityTiesWithNone",
                      {{.source = "a", .role = Role::Replica}, {.source = "b", .role = Role::Replica, .priority = kMax},
                       {.source = "c", .role = Role::Replica, .priority = kMax - 1},
                       {.source = "d", .role = Role::Replica}},
                      {"c", "a", "b", "d"}}),
    case_name<ReadOrderCase>);

TEST(ReadLinks, UnreachableSourcesAreDroppedWithAWarningEach) {
  Registry r;
  register_all(r, located(R"({"name": "A"})", {{.source = "a", .role = Role::Primary},
                                               {.source = "b", .role = Role::Replica},
                                               {.source = "c", .role = Role::Cache},
                                               {.source = "b", .database = "d", .role = Role::Replica}}));
  // An empty list of unreachable sources drops nothing and raises no warning.
  Strings none;
  auto all = r.resolve_read_links("A", &none);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().locations.size(), 4u);
  EXPECT_TRUE(all.value().warnings.empty());

  // "elsewhere" is no registered source and has no effect. Source b is at two places, plain and in
  // database d, and both are dropped, with a warning each, hence two.
  Strings down{"b", "elsewhere"};
  auto some = r.resolve_read_links("A", &down);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.value().locations, (Locations{{.source = "a", .role = Role::Primary},
                                                {.source = "c", .role = Role::Cache}}));
  ASSERT_EQ(some.value().warnings.size(), 2u);
  // Only checks that each warning names b; the rest of the wording is not fixed here.
  for (const auto& warning : some.value().warnings) EXPECT_NE(warning.find('b'), std::string::npos) << warning;

  // An unknown name fails at once with this text.
  EXPECT_EQ(r.resolve_read_links("Ghost").error(), "Schema 未注册: Ghost");
}

// ---------------------------------------------------------------- lookups

using OptText = std::optional<std::string>;

struct LookupCase {
  std::string name;
  std::vector<LocatedItem> registered;
  std::string source;
  // Absent and the empty text are different values here, so the cases can show that the lookups
  // treat an empty database or schema like an absent one.
  OptText database;
  OptText schema;
  std::string collection;
  std::string found;    // the schema's name, or empty
  std::string message;  // the failure otherwise
};

// Three models share collection orders at source s and differ only in database and schema; EmptyDb
// is registered with an empty-text database. Each one also has a twin whose collection ends in
// _deleted, such as InDbDeleted.
std::vector<LocatedItem> orders_everywhere() {
  return {item(R"({"name": "Plain", "collection": "orders"})", {.source = "s"}),
          item(R"({"name": "InDb", "collection": "orders"})", {.source = "s", .database = "app"}),
          item(R"({"name": "InSchema", "collection": "orders"})", {.source = "s", .database = "app", .schema = "x"}),
          item(R"({"name": "EmptyDb", "collection": "items"})", {.source = "s", .database = ""})};
}

// Registers the case's models and runs one of the two lookups on its place.
void check_lookup(const LookupCase& c,
                  Result<const Schema*> (Registry::*lookup)(std::string_view, const OptText&, const OptText&,
                                                            std::string_view) const) {
  Registry r;
  register_all(r, c.registered);
  // Calls whichever member function was passed, so both lookups share one case shape and one
  // checking path.
  auto got = (r.*lookup)(c.source, c.database, c.schema, c.collection);
  // An empty found means the case expects a failure and checks its message, so no case can expect
  // success with an empty name.
  if (c.found.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.message);
  } else {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value()->name, c.found);
  }
}

class ByLocation : public testing::TestWithParam<LookupCase> {};

TEST_P(ByLocation, FindsTheSchemaAtThePlace) { check_lookup(GetParam(), &Registry::get_by_location); }

// An empty database or schema argument is taken as None: (s, "", None, orders) finds Plain, not
// InDb, and a failure message prints empty arguments as None. A model registered with an
// empty-text database is found by a None query. A twin is found by its own collection at its
// model's place.
INSTANTIATE_TEST_SUITE_P(
    Links, ByLocation,
    testing::Values(
        LookupCase{"EmptyDatabaseIsNone", orders_everywhere(), "s", "", std::nullopt, "orders", "Plain", ""},
        LookupCase{"EmptySchemaIsNone", orders_everywhere(), "s", std::nullopt, "", "orders", "Plain", ""},
        LookupCase{"Database", orders_everywhere(), "s", "app", std::nullopt, "orders", "InDb", ""},
        LookupCase{"DatabaseAndSchema", orders_everywhere(), "s", "app", "x", "orders", "InSchema", ""},
        LookupCase{"RegisteredEmptyDatabaseAnswersNone", orders_everywhere(), "s", std::nullopt, std::nullopt,
                   "items", "EmptyDb", ""},
        LookupCase{"ATwinByItsCollection", orders_everywhere(), "s", "app", std::nullopt, "orders_deleted",
                   "InDbDeleted", ""},
        LookupCase{"OtherSource", orders_everywhere(), "t", std::nullopt, std::nullopt, "orders", "",
                   "Schema 未定位（source = t, database = None, schema = None, collection = orders）"},
        LookupCase{"UnknownPlaceShowsDebugForms", orders_everywhere(), "s", "app", "y", "orders", "",
                   R"(Schema 未定位（source = s, database = Some("app"), schema = Some("y"), collection = orders）)"},
        LookupCase{"EmptyArgumentsShowNone", orders_everywhere(), "s", "", "", "nothing", "",
                   "Schema 未定位（source = s, database = None, schema = None, collection = nothing）"}),
    case_name<LookupCase>);

class ForCommand : public testing::TestWithParam<LookupCase> {};

TEST_P(ForCommand, FallsBackToTheStructuralDeclaration) { check_lookup(GetParam(), &Registry::get_for_command); }

// Returned when more than one model could answer; unlike get_by_location's messages, the empty
// database argument prints here as Some("").
const char kSeveral[] =
    R"(命令定位 (s, Some(""), None, orders) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）)";

// The exact place is tried first, so InDb answers (s, app, orders). If nothing is there,
// candidates are models with that collection at that source in any of their places, a replica's
// included. A single candidate answers whatever its database, and among several the one declared
// without a database wins. Several that all declare a database fail with kSeveral, and no
// candidate gives the not-located message with the query's own database.
INSTANTIATE_TEST_SUITE_P(
    Links, ForCommand,
    testing::Values(
        LookupCase{"ThePlaceItself", orders_everywhere(), "s", "app", std::nullopt, "orders", "InDb", ""},
        LookupCase{"OneCandidate", {item(R"({"name": "Orders", "collection": "orders"})", {.source = "s"})}, "s",
                   "tenant_7", std::nullopt, "orders", "Orders", ""},
        LookupCase{"OneCandidateWithADatabase",
                   {item(R"({"name": "Orders", "collection": "orders"})", {.source = "s", .database = "a"})}, "s",
                   "tenant_7", std::nullopt, "orders", "Orders", ""},
        LookupCase{"AReplicaSourceCounts",
                   located(R"({"name": "Orders", "collection": "orders"})",
                           {{.source = "s", .database = "a"}, {.source = "r", .database = "a"}}),
                   "r", "tenant_7", std::nullopt, "orders", "Orders", ""},
        LookupCase{"TheStructuralDeclarationWins",
                   {item(R"({"name": "A", "collection": "orders"})", {.source = "s", .database = "a"}),
                    item(R"({"name": "B", "collection": "orders"})", {.source = "s"})},
                   "s", "tenant_7", std::nullopt, "orders", "B", ""},
        LookupCase{"SeveralDeclaringADatabase",
                   {item(R"({"name": "A", "collection": "orders"})", {.source = "s", .database = "a"}),
                    item(R"({"name": "B", "collection": "orders"})", {.source = "s", .database = "b"})},
                   "s", "", std::nullopt, "orders", "", kSeveral},
        LookupCase{"NoCandidate", {item(R"({"name": "A", "collection": "orders"})", {.source = "t"})}, "s",
                   "tenant", std::nullopt, "orders", "",
                   R"(Schema 未定位（source = s, database = Some("tenant"), schema = None, collection = orders）)"}),
    case_name<LookupCase>);

}  // namespace
}  // namespace orvane::schema::registry
