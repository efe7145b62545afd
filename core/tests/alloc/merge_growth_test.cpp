// What a federated merge allocates grows with its rows, never with how many
// child rows share one join key: a "one" relation takes the first child of
// its key without listing the others. Counted in bytes asked for, which no
// load on the machine changes.
#include <gtest/gtest.h>

#include <string>

#include "failing_new.hpp"
#include "federation/merge.hpp"
#include "json.hpp"

namespace orvane {
namespace {

namespace alloc = test::alloc;

// Parents and children of one "one" edge joined on "k"; `key(i)` gives the
// i-th row's key on both sides.
template <typename Key>
Json::array_t rows(int n, int sign, Key key) {
  Json::array_t out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(Json::object({{"_id", sign * i}, {"k", key(i)}}));
  return out;
}

struct Merged {
  Json docs;
  std::size_t bytes;
};

template <typename Key>
Merged merged(int n, Key key) {
  const Json plan = Json::parse(R"({"sources": [{"key": "0"}, {"key": "1"}],
    "join": {"edges": [{"rel": "one", "cardinality": "one", "local": "k", "foreign": "k", "key": "1", "path": []}]}})");
  Json::array_t results{Json(rows(n, 1, key)), Json(rows(n, -1, key))};
  alloc::count();
  auto docs = federation::merge::merge_federated(plan, std::move(results));
  alloc::stop();
  EXPECT_TRUE(docs.ok()) << docs.error();
  return {docs.ok() ? std::move(docs).value() : Json(), alloc::bytes()};
}

TEST(MergeGrowth, ChildrenSharingAKeyCostWhatAKeyEachCosts) {
  // Listing the 2,000 children of the shared key for each parent would ask
  // for 2,000 × 2,000 positions; each parent's own child is a few hundred
  // bytes either way.
  constexpr int kRows = 2'000;
  const Merged apart = merged(kRows, [](int i) { return i; });
  const Merged shared = merged(kRows, [](int) { return 0; });
  ASSERT_EQ(apart.docs.size(), std::size_t{kRows});
  ASSERT_EQ(shared.docs.size(), std::size_t{kRows});
  EXPECT_EQ(apart.docs[kRows - 1]["one"], Json::parse(R"({"_id": -1999, "k": 1999})"));
  // The first child of the key, in the unit's row order, for every parent.
  EXPECT_EQ(shared.docs[0]["one"], Json::parse(R"({"_id": 0, "k": 0})"));
  EXPECT_EQ(shared.docs[kRows - 1]["one"], shared.docs[0]["one"]);
  EXPECT_LE(shared.bytes, 2 * apart.bytes) << "apart " << apart.bytes << " bytes, shared " << shared.bytes;
}

}  // namespace
}  // namespace orvane
