// The JSON value type's own allocator, copies and key order: blocks kept per
// thread and handed out again, values freed on another thread than made
// them, values copied deeper than the stack could recurse, and object keys in
// the byte order the rest of the system expects.
#include "json.hpp"
#include "small_stack.hpp"
#include "thread_ready.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(JsonPool, AFreedBlockIsHandedOutAgainForTheSameSize) {
  if (!json_pool::kPooled) GTEST_SKIP() << "every block goes to the general allocator under AddressSanitizer";
  ready_thread();
  void* a = json_pool::take(80);
  json_pool::give(a, 80);
  void* b = json_pool::take(72);  // the same size class
  EXPECT_EQ(a, b);
  json_pool::give(b, 72);
  void* big = json_pool::take(json_pool::kJsonPoolLargest + 1);  // past the lists
  json_pool::give(big, json_pool::kJsonPoolLargest + 1);
}

TEST(JsonPool, ThreadsMakeAndFreeValuesOfEachOther) {
  // Values made on one thread and freed on another put their blocks on the
  // freeing thread's lists; each thread empties its lists when it ends.
  auto make = [](int seed) {
    Json doc(Json::value_t::object);
    for (int i = 0; i < 500; ++i) doc["k" + std::to_string(seed * 1000 + i)] = array_of(i, std::to_string(i), nullptr);
    return doc;
  };
  std::vector<Json> made(4);
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) makers.emplace_back([&, t] { made[t] = make(t); });
  for (auto& th : makers) th.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < 4; ++t) {
    freers.emplace_back([&, t] {
      EXPECT_EQ(made[t].size(), 500u);
      made[t] = Json();  // freed here
      Json again = make(t + 10);
      EXPECT_EQ(again.size(), 500u);
    });
  }
  for (auto& th : freers) th.join();
}

TEST(JsonCopy, AValueDeeperThanTheStackCopiesOnASmallStack) {
  // Arrays and objects by turns, each level beside a leaf and an empty
  // container, so that every kind of member is copied below the point where
  // the copy stops recursing.
  constexpr int kLevels = 100'000;
  Json deep = Json::object();
  for (int i = 0; i < kLevels; ++i) {
    deep = i % 2 == 0 ? array_of(i, std::move(deep), Json::object())
                      : object_of("k" + std::to_string(i), array_of(std::move(deep), Json::array()));
  }
  Json copy;
  test::on_small_stack(256 * 1024, [&] { copy = deep; });
  // Compared level by level, without recursion.
  const Json* a = &deep;
  const Json* b = &copy;
  int levels = 0;
  while (a->is_array() || (a->is_object() && !a->empty())) {
    ASSERT_EQ(a->type(), b->type()) << "at level " << levels;
    ASSERT_EQ(a->size(), b->size()) << "at level " << levels;
    if (a->is_array()) {
      ASSERT_EQ((*a)[0], (*b)[0]);
      ASSERT_EQ((*a)[2], (*b)[2]);
      a = &(*a)[1];
      b = &(*b)[1];
    } else {
      ASSERT_EQ(a->begin().key(), b->begin().key());
      ASSERT_EQ((*a->begin())[1], (*b->begin())[1]);
      a = &(*a->begin())[0];
      b = &(*b->begin())[0];
    }
    ++levels;
  }
  EXPECT_EQ(levels, kLevels);
  EXPECT_EQ(*b, Json::object());
}

TEST(JsonKeyOrder, MatchesByteOrderOfStrings) {
  const std::vector<std::string> keys = {
      "", "a", "b", "ab", "abc", "abcdefgh", "abcdefgi", "abcdefgh1", "abcdefghij", "abcdefgha",
      "Z", "_id", "$match", "\x7f", "\x80", "\xff", "\xc3\xa9t\xc3\xa9", std::string("a\0b", 3), std::string("a\0", 2),
      "0123456789abcdef", "0123456789abcdeg", "0123456789abcdef0", "azzzzzzz", "baaaaaaa", "azzzzzzzz", "baaaaaaaa",
      "0123456789azzzzzzz", "0123456789baaaaaaa",
  };
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      EXPECT_EQ(json_pool::JsonKeyLess{}(a, b), a < b) << '"' << a << "\" vs \"" << b << '"';
    }
  }
  Json doc(Json::value_t::object);
  for (const auto& k : keys) doc[k] = k;
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> order;
  for (const auto& [k, v] : doc.items()) order.push_back(k);
  EXPECT_EQ(order, sorted);
}

}  // namespace
}  // namespace orvane
