// The table of values by name, through the catalogue's entry table: lookups,
// growth, a name linked twice, copies and clearing.
#include "schema/registry/entries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace orvane::schema::registry {
namespace {

EntryMap::Node node(const std::string& name, const std::string& collection) {
  Entry entry;
  entry.schema.name = name;
  entry.schema.collection = collection;
  return EntryMap::make(name, std::move(entry));
}

// Links `count` names, growing the table one name at a time as registration
// does; the names are long enough to leave short-string storage.
EntryMap filled(int count) {
  EntryMap map;
  for (int i = 0; i < count; ++i) {
    map.reserve(map.size() + 1);
    EntryMap::Node made = node("Model" + std::to_string(i) + "WithALongerName", "c" + std::to_string(i));
    EXPECT_TRUE(map.insert(made).second);
    EXPECT_EQ(made, nullptr);
  }
  return map;
}

// Every name is found with its own entry after every growth; iteration
// visits each name once; names not linked are not found.
void expect_holds(const EntryMap& map, int count) {
  ASSERT_EQ(map.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string name = "Model" + std::to_string(i) + "WithALongerName";
    auto it = map.find(name);
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->second.schema.collection, "c" + std::to_string(i));
    EXPECT_TRUE(map.contains(name));
  }
  std::map<std::string, int> seen;
  for (const auto& [name, entry] : map) ++seen[name];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
  for (const char* missing : {"", "Model", "model0WithALongerName", "Model0WithALongerName "}) {
    EXPECT_EQ(map.find(missing), map.end()) << missing;
    EXPECT_FALSE(map.contains(missing));
  }
}

TEST(EntryMap, FindsEveryNameThroughEveryGrowth) {
  for (int count : {0, 1, 7, 8, 9, 1000, 5000}) {
    SCOPED_TRACE(count);
    expect_holds(filled(count), count);
  }
  const EntryMap empty;
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_THROW((void)empty.at("Post"), std::out_of_range);
}

TEST(EntryMap, ANameLinkedTwiceKeepsItsFirstEntry) {
  EntryMap map;
  map.reserve(2);
  EntryMap::Node first = node("Post", "posts");
  EntryMap::Node second = node("Post", "posts2");
  ASSERT_TRUE(map.insert(first).second);
  auto [at, linked] = map.insert(second);
  EXPECT_FALSE(linked);
  ASSERT_NE(second, nullptr);  // still the caller's
  EXPECT_EQ(at->second.schema.collection, "posts");
  EXPECT_EQ(map.size(), 1u);

  auto [known, made_known] = map.try_emplace("Post");
  EXPECT_FALSE(made_known);
  EXPECT_EQ(known->second.schema.collection, "posts");
  auto [fresh, made_fresh] = map.try_emplace("Tag");  // grows the table by itself
  EXPECT_TRUE(made_fresh);
  EXPECT_EQ(fresh->first, "Tag");
  EXPECT_TRUE(fresh->second.schema.collection.empty());
  EXPECT_EQ(map.count("Tag"), 1u);
  EXPECT_EQ(map.count("tag"), 0u);
}

TEST(EntryMap, CopiesAreDeepAndClearingKeepsTheTableUsable) {
  EntryMap map = filled(300);
  EntryMap copy = map;
  copy.find("Model7WithALongerName")->second.schema.collection = "changed";
  EXPECT_EQ(map.at("Model7WithALongerName").schema.collection, "c7");
  expect_holds(map, 300);

  EntryMap moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty
  EXPECT_EQ(moved.at("Model7WithALongerName").schema.collection, "changed");

  map.clear();
  expect_holds(map, 0);
  map = filled(20);
  expect_holds(map, 20);
  map = moved;
  EXPECT_EQ(map.size(), 300u);
  EXPECT_EQ(map.at("Model7WithALongerName").schema.collection, "changed");
}

}  // namespace
}  // namespace orvane::schema::registry
