// The catalogue's index of location claims against the catalogue itself, and
// the index-based conflict check against the ordered whole-catalogue check.
#include "schema/registry/claims.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "location_of.hpp"
#include "location_printer.hpp"
#include "naming/canonical.hpp"
#include "schema/load/config.hpp"
#include "schema/registry/registry.hpp"

// Locations are written with designated initializers; the members left out
// take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane::schema::registry {
namespace {

using Strings = std::vector<std::string>;
// Key -> (owner, owner's collection).
using Index = std::map<ClaimIndex::Key, std::pair<std::string, std::string>, ClaimIndex::Less>;

// The index a catalogue should have, rebuilt from its entries; fails the test
// when two names claim one key, which no change may leave behind.
Index rebuilt(const Catalog& catalog) {
  // The map is ordered by ClaimIndex::Less, so walking it later yields keys in the same order as
  // the index's ordered() list it is compared against.
  Index out;
  for (const std::string& name : catalog.names) {
    const Entry& entry = catalog.entries.at(name);
    for (const Location& loc : entry.locations) {
      // Each location adds one key of its source, the entry's table, its database and its schema.
      // try_emplace keeps the first owner of a repeated key, so a second name on that key shows up
      // on the next line. For example, Post then Old on (default, posts, none, none) leaves Post
      // stored, and Old's check fails.
      auto [it, added] = out.try_emplace({loc.source, entry.schema.table, loc.database, loc.schema},
                                         std::pair{name, entry.schema.collection});
      // The same name reaching one key twice, as with two equal locations of one entry, passes;
      // only a different owner counts as a clash.
      EXPECT_EQ(it->second.first, name) << "clash in the catalogue";
    }
  }
  return out;
}

// Checks the live index against one rebuilt from the entries: equal counts, the same keys in the
// same order, each with its owner and collection, lookup by key, and the owner lists per source
// and collection.
void expect_consistent(const Registry& r) {
  const Index expected = rebuilt(r.catalog());
  const auto actual = r.catalog().claims.ordered();
  // These are assertions rather than expectations so that the paired walk below never steps past
  // the end of expected.
  ASSERT_EQ(actual.size(), expected.size());
  // size() is checked on its own, apart from the length of the ordered list, so that both counts
  // have to agree.
  ASSERT_EQ(r.catalog().claims.size(), expected.size());
  auto e = expected.begin();
  for (const ClaimIndex::Claim* claim : actual) {
    EXPECT_EQ(claim->key, e->first);
    EXPECT_EQ(claim->owner, e->second.first);
    EXPECT_EQ(claim->collection, e->second.second);
    // Found again by its key, as every lookup finds it.
    EXPECT_EQ(r.catalog().claims.owner(ClaimIndex::view(e->first)), &claim->owner);
    ++e;
  }
  // Every (source, collection) run, its names in key order, each once.
  std::map<std::pair<std::string, std::string>, std::vector<std::string_view>> runs;
  for (const auto& [key, holder] : expected) {
    const auto& [owner, collection] = holder;
    // Keys are visited in index order, so each run's names come out in the order of their first
    // key.
    auto& names = runs[{key.source, collection}];
    // A name with several keys at one source and collection, for example under two databases, is
    // listed once, at the place of its first key.
    if (std::find(names.begin(), names.end(), owner) == names.end()) names.push_back(owner);
  }
  for (const auto& [place, names] : runs) {
    // owners_at must give exactly these names in exactly this order.
    EXPECT_EQ(r.catalog().claims.owners_at(place.first, place.second), names) << place.first << " " << place.second;
  }
}

using ::orvane::test::item;

// Only the link declarations are set; the rest of the config keeps its defaults.
load::LoadConfig links(std::vector<std::pair<std::string, std::vector<load::LinkDecl>>> decls) {
  load::LoadConfig config;
  config.links = std::move(decls);
  return config;
}

// Every way the catalogue changes, each followed by the index check; refused
// changes must leave the index as they leave the catalogue.
TEST(ClaimIndex, FollowsEveryChangeOfTheCatalogue) {
  Registry r;
  // Each step traces its label, checks that the change was accepted or refused as expected, and
  // prints the error when it was refused. It then runs the full index check either way, so refused
  // changes are covered too.
  auto step = [&](const char* what, bool ok, Status st) {
    SCOPED_TRACE(what);
    EXPECT_EQ(st.ok(), ok) << (st.ok() ? std::string() : st.error());
    expect_consistent(r);
  };
  step("first registration", true, r.register_(Json::parse(R"({"name": "Post", "collection": "posts"})")));
  step("new collection", true, r.register_(Json::parse(R"({"name": "Post", "collection": "posts2"})")));
  // Post has just moved to posts2, so posts is no longer held and Old may take it.
  step("old collection is free", true, r.register_(Json::parse(R"({"name": "Old", "collection": "posts"})")));
  step("replica", true, r.register_batch({item(R"({"name": "Post", "replica": true})", {.source = "r"})}, nullptr));
  step("replica again", true,
       r.register_batch({item(R"({"name": "Post", "replica": true})", {.source = "r"})}, nullptr));
  step("primary again drops replicas", true,
       r.register_batch({item(R"({"name": "Post", "collection": "posts2"})", {.source = "x"})}, nullptr));
  step("archiving re-registration keeps the old twin", true,
       r.register_(Json::parse(R"({"name": "Old", "collection": "old", "_isArchive": true})")));
  // Expected to be refused; the check that follows shows that nothing of the batch reached the
  // index.
  step("a twin planned over a definition", false,
       r.register_batch({item(R"({"name": "Tag"})"), item(R"({"name": "TagDeleted", "collection": "td"})")}, nullptr));
  step("a definition beside a twin", true,
       r.register_batch({item(R"({"name": "Tag"})"), item(R"({"name": "TagArchive", "collection": "td"})")}, nullptr));
  step("swap collections in one batch", true,
       r.register_batch({item(R"({"name": "Post", "collection": "old", "_isArchive": true})", {.source = "x"}),
                         item(R"({"name": "Old", "collection": "posts2", "_isArchive": true})", {.source = "x"})},
                        nullptr));
  // Clash asks for td, which TagArchive took in the earlier step. The whole batch, New included,
  // must be refused.
  step("refused batch", false,
       r.register_batch({item(R"({"name": "New"})", {.source = "y"}),
                         item(R"({"name": "Clash", "collection": "td"})")},
                        nullptr));
  step("links", true, r.apply_link_decls(links({{"Tag", {{.source = "s2", .role = Role::Replica}}}})));
  step("links again", true, r.apply_link_decls(links({{"Tag", {{.source = "s2", .role = Role::Cache}}}})));
  // Ghost names no registered model, so the declarations are expected to be refused as a whole,
  // Tag's included.
  step("refused links", false, r.apply_link_decls(links({{"Tag", {{.source = "x"}}}, {"Ghost", {}}})));
  step("a free collection", true, r.register_(Json::parse(R"({"name": "Late", "collection": "old"})")));
  // Post has held old at source x since the swap step, so Late cannot be linked there.
  step("links into a held place", false, r.apply_link_decls(links({{"Late", {{.source = "x"}}}})));

  // The view is a separate registry. The steps below check that later changes and a clear of r do
  // not reach its index.
  Registry view = r.with_policy(PolicyOverrides{}).value();
  const std::size_t keys_before = view.catalog().claims.size();
  // Re-registering Post without a location moves it off (x, old) in r only; the view keeps the old
  // claim, as the lookups below show.
  step("change after a view", true, r.register_(Json::parse(R"({"name": "Post", "collection": "posts3"})")));
  expect_consistent(view);
  EXPECT_EQ(view.catalog().claims.size(), keys_before);
  EXPECT_EQ(view.get_by_location("x", std::nullopt, std::nullopt, "old").value()->name, "Post");
  EXPECT_FALSE(r.get_by_location("x", std::nullopt, std::nullopt, "old").ok());

  // Clearing empties r's index while the view keeps its own key count.
  step("clear", true, r.clear());
  EXPECT_EQ(r.catalog().claims.size(), 0u);
  EXPECT_EQ(view.catalog().claims.size(), keys_before);
  step("register after clear", true, r.register_(Json::parse(R"({"name": "Post", "collection": "old"})")));
  Registry shared = r.with_policy(PolicyOverrides{}).value();
  // The registry copied just before keeps its two claims and stays consistent, so a clear does not
  // empty claims that another registry still uses.
  step("clear while shared", true, r.clear());
  EXPECT_EQ(shared.catalog().claims.size(), 2u);
  expect_consistent(shared);
}

// ---------------------------------------------------------------- randomised

// A small universe, so that names, collections and places meet often.
struct Universe {
  // Seeded per run, so a failure can be replayed from the seed printed by SCOPED_TRACE.
  std::mt19937 rng;
  explicit Universe(unsigned seed) : rng(seed) {}

  // Gives a value from 0 to n - 1 inclusive; n must be at least 1, since n - 1 wraps for zero.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  // chance(25) is true for pick(100) in 0..24, which is 25 of the 100 values.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string name() { return Strings{"A", "B", "C", "ADeleted", "D"}[pick(5)]; }
  // "C1" is the table of "c1" as written otherwise.
  std::string collection() { return Strings{"c1", "c2", "A", "c1_deleted", "C1"}[pick(5)]; }
  Location location() {
    Location loc;
    loc.source = Strings{"default", "s"}[pick(2)];
    // The database is absent, empty text or a real name, so that empty and absent meet in the same
    // keys.
    const std::optional<std::string> texts[] = {std::nullopt, "", "d"};
    loc.database = texts[pick(3)];
    if (chance(20)) loc.schema = "x";
    // Picks among the first four Role values, 0 to 3.
    if (chance(30)) loc.role = static_cast<Role>(pick(4));
    return loc;
  }
  std::vector<Location> locations() {
    std::vector<Location> out;
    // One to three locations.
    for (std::size_t n = 1 + pick(3); n > 0; --n) out.push_back(location());
    return out;
  }
  std::vector<LocatedItem> batch() {
    std::vector<LocatedItem> out;
    // Zero to three items, so empty batches are covered as well.
    for (std::size_t n = pick(4); n > 0; --n) {
      Json definition = {{"name", name()}, {"collection", collection()}};
      if (chance(25)) definition["replica"] = true;
      if (chance(20)) definition["_isArchive"] = true;
      out.push_back({std::move(definition), location()});
    }
    return out;
  }
};

// The index-based check decides exactly as the ordered check does, for any
// change of any catalogue that registration can build.
TEST(ClaimIndex, DecidesAsTheOrderedCheckDoes) {
  // 40 seeds of 60 rounds each.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Universe u(seed);
    Registry r;
    std::vector<Registry> views;
    for (int round = 0; round < 60; ++round) {
      // A copy taken before the change, so that a refused change can be compared against it.
      const Catalog before = r.catalog();
      // Values 0–5 register a batch (60%), 6–7 apply links, 8 takes a view, and 9 clears in 30% of
      // cases and otherwise does nothing.
      const std::size_t op = u.pick(10);
      Status st = ok_status();
      if (op < 6) {
        st = r.register_batch(u.batch(), nullptr);
      } else if (op < 8) {
        std::vector<std::pair<std::string, std::vector<load::LinkDecl>>> decls;
        for (std::size_t n = 1 + u.pick(2); n > 0; --n) decls.emplace_back(u.name(), u.locations());
        // Sorted and then deduplicated by name, so each model appears in at most one declaration;
        // unique keeps the first of each run of equal names.
        std::sort(decls.begin(), decls.end(), [](auto& a, auto& b) { return a.first < b.first; });
        decls.erase(std::unique(decls.begin(), decls.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                    decls.end());
        st = r.apply_link_decls(links(std::move(decls)));
      } else if (op == 8) {
        views.push_back(r.with_policy(PolicyOverrides{}).value());
      } else if (u.chance(30)) {
        st = r.clear();
      }
      expect_consistent(r);
      if (!st.ok()) {
        // Only the list of names is compared with the snapshot.
        EXPECT_EQ(r.list(), before.names) << "a refused change commits nothing";
      }

      // Arbitrary changes of the current catalogue, checked both ways.
      std::vector<std::string> names;
      std::vector<std::string> collections;
      std::vector<std::vector<Location>> lists;
      for (std::size_t n = 1 + u.pick(3); n > 0; --n) {
        names.push_back(u.name());
        collections.push_back(u.collection());
        lists.push_back(u.locations());
      }
      std::vector<std::string> tables;
      // Tables come from physical_name, so "c1" and "C1" can meet in one table, as the comment on
      // collection() says.
      for (const std::string& collection : collections) tables.push_back(naming::canonical::physical_name(collection));
      std::vector<ClaimChange> changes;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Each change points into lists, so lists must not grow after this loop, or the pointers
        // would dangle.
        changes.push_back({names[i], collections[i], tables[i], &lists[i]});
      }
      // Both checks see the same current catalogue and the same changes, whether or not this
      // round's change was accepted.
      EXPECT_EQ(claim_conflict(r.catalog(), changes), ordered_claim_conflict(r.catalog(), changes));
    }
    // Each view is checked last, after every later change and clear of r.
    for (const Registry& view : views) expect_consistent(view);
  }
}

}  // namespace
}  // namespace orvane::schema::registry
