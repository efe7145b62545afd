// Running out of memory in the core: freeing a value allocates nothing, at
// any depth and on a small stack; and the operations that build or free
// large values, failing at any one allocation, throw std::bad_alloc and
// leave nothing behind (no leaked block, the registry as it was), or give
// their usual answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/mutate/many.hpp"
#include "command/query.hpp"
#include "dialect/backend.hpp"
#include "dialect/row.hpp"
#include "dialect/translate.hpp"
#include "failing_new.hpp"
#include "federation/merge.hpp"
#include "json.hpp"
#include "local/eval.hpp"
#include "schema/registry/registry.hpp"
#include "../small_stack.hpp"

namespace orvane {
namespace {

namespace alloc = test::alloc;
using schema::registry::Registry;
using test::on_small_stack;

// ---------------------------------------------------------------- freeing

struct FreeCase {
  // Also the suffix of the test's name.
  std::string name;
  std::function<Json()> make;
};

// Far more levels than a recursive free could take on the 128 KiB stack used below.
constexpr int kDeep = 100'000;

// Each level an object whose last member leads down, beside a leaf and a
// small container: the walk that frees deep levels must climb back through
// levels that still hold members.
Json deep_documents() {
  Json v = Json::object();
  for (int i = 0; i < kDeep; ++i) {
    Json level = Json::object();
    level["leaf"] = "text that the small-string buffer does not hold";
    level["small"] = array_of(1, "two", Json::object({{"three", 3}}));
    // Moved, not copied: a copy would duplicate the whole chain built so far at each level, making
    // the construction quadratic.
    level["~next"] = std::move(v);
    v = std::move(level);
  }
  return v;
}

const FreeCase kFreeCases[] = {
    {"nested_arrays", [] {
       Json v = Json::array();
       // Each step wraps the previous value as the only element of a new array.
       for (int i = 0; i < kDeep; ++i) v = array_of(std::move(v));
       return v;
     }},
    {"nested_objects", [] {
       Json v = Json::object();
       for (int i = 0; i < kDeep; ++i) v = object_of("k", std::move(v));
       return v;
     }},
    {"deep_documents_with_siblings", deep_documents},
    {"wide_array_of_documents", [] {
       Json::array_t docs;
       // Width rather than depth: 20,000 shallow documents, each with a string and a small array.
       for (int i = 0; i < 20'000; ++i) {
         docs.push_back(Json::object({{"_id", i}, {"name", "n" + std::to_string(i)}, {"tags", array_of("a", i)}}));
       }
       return Json(std::move(docs));
     }},
    {"deep_inside_wide", [] {
       Json::array_t docs;
       for (int i = 0; i < 50; ++i) {
         Json v = Json::array();
         // Each level is an object whose one array holds the deeper value and an integer: fifty
         // chains of 2,000 levels.
         for (int d = 0; d < 2'000; ++d) v = object_of("a", array_of(std::move(v), d));
         docs.push_back(std::move(v));
       }
       return Json(std::move(docs));
     }},
};

class Freeing : public testing::TestWithParam<FreeCase> {};

TEST_P(Freeing, AllocatesNothingAndLeavesNothing) {
  // Read before the value is made, so returning to it shows that every block of the value was
  // freed.
  const long before = alloc::live();
  Json value = GetParam().make();
  std::size_t asked = 0;
  // Only the assignment that frees runs on the small stack and is counted; asked must stay 0, so
  // the walk may not allocate even for its own work list.
  on_small_stack(128 * 1024, [&] {
    alloc::count();
    value = Json();
    asked = alloc::stop();
  });
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(alloc::live(), before);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Json, Freeing, testing::ValuesIn(kFreeCases),
                         [](const auto& info) { return info.param.name; });

// A value whose container could not be made: the type was set, the
// allocation for it failed.
TEST(Freeing, AValueWhoseContainerCouldNotBeMade) {
  Json value;
  // The very first allocation, the container that value["key"] makes, fails after the value's type
  // has been set.
  alloc::fail_from(1);
  EXPECT_THROW(value["key"] = 1, std::bad_alloc);
  alloc::stop();
  value = Json();  // freed without touching the container it never got
  EXPECT_TRUE(value.is_null());
}

// ---------------------------------------------------------------- operations

constexpr const char* kUser = R"({"name": "User", "collection": "users",
  "fields": {"name": "string", "age": "int", "teamId": "string"},
  "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})";
constexpr const char* kPost = R"({"name": "Post", "collection": "posts", "idPrefix": "p",
  "fields": {"title": "string", "authorId": "string", "views": "int", "meta": "object"}})";

// EXPECT, not ASSERT: gtest's ASSERT can only be used in a function returning void.
Registry seeded() {
  Registry reg;
  for (const char* model : {kUser, kPost}) {
    auto st = reg.register_(Json::parse(model));
    EXPECT_TRUE(st.ok()) << st.error();
  }
  return reg;
}

constexpr int kBatch = 40;

// Four sources taken in turn and one collection per item: item 5 is collection "m5" on source
// "s1".
std::string batch_source(int i) { return "s" + std::to_string(i % 4); }
std::string batch_collection(int i) { return "m" + std::to_string(i); }

// What the registry answers: its names, each entry's collection and
// locations, and who owns each place the batch would claim.
Json describe(const Registry& reg) {
  Json out = Json::object();
  for (const std::string& name : reg.list()) {
    const schema::registry::Entry& entry = *reg.get_entry(name).value();
    Json places = Json::array();
    for (const schema::Location& loc : entry.locations) places.push_back(loc.source);
    out["entries"][name] = array_of(entry.schema.collection, std::move(places));
  }
  for (int i = 0; i < kBatch; ++i) {
    // No entry owns these places before register_batch, so every owner starts as null; after it
    // each names the model claiming that place.
    auto owner = reg.get_by_location(batch_source(i), std::nullopt, std::nullopt, batch_collection(i));
    out["owners"].push_back(owner.ok() ? Json(owner.value()->name) : Json());
  }
  return out;
}

// A failure would be a fault here: the inputs are all valid.
Json value_or_throw(Result<Json> r) {
  // A runtime_error, not bad_alloc, so the test's catch does not take a refusal for running out;
  // it fails the test instead.
  if (!r) throw std::runtime_error(r.error());
  return std::move(r).value();
}

Json posts(int n) {
  Json::array_t docs;
  for (int i = 0; i < n; ++i) {
    // authorId cycles through u0 to u6, the seven users merge_federated joins on.
    docs.push_back(Json::object({{"_id", "p" + std::to_string(i)},
                                 {"title", "title " + std::to_string(i)},
                                 {"authorId", "u" + std::to_string(i % 7)},
                                 {"views", i},
                                 {"meta", Json::object({{"tags", array_of("a", "b", i)}})}}));
  }
  return Json(std::move(docs));
}

struct Operation {
  std::string name;
  // The registry is made afresh for every attempt: the operation changes it.
  bool changes_registry;
  // Its answer; throws std::bad_alloc when memory runs out.
  std::function<Json(Registry&)> answer;
};

const Operation kOperations[] = {
    {"register_batch", true, [](Registry& reg) {
       std::vector<schema::registry::LocatedItem> items;
       for (int i = 0; i < kBatch; ++i) {
         Json defn = Json::parse(R"({"fields": {"a": "string", "b": {"type": "int", "default": 3}},
                                     "read": ["member"], "indexes": [{"fields": {"a": 1}}]})");
         defn["name"] = "M" + std::to_string(i);
         defn["collection"] = batch_collection(i);
         schema::Location loc;
         loc.source = batch_source(i);
         items.push_back({std::move(defn), std::move(loc)});
       }
       auto st = reg.register_batch(std::move(items), nullptr);
       if (!st) throw std::runtime_error(st.error());
       return Json();
     }},
    {"plan_insert_many", false, [](Registry& reg) {
       std::vector<std::string> ids;
       for (int i = 0; i < 60; ++i) ids.push_back("id" + std::to_string(i));
       // posts(60) is a temporary, so its array is moved out through get_ref rather than copied.
       return value_or_throw(command::mutate::many::plan_insert_many(
           reg, "Post", nullptr, std::move(posts(60).get_ref<Json::array_t&>()), 1, ids, nullptr));
     }},
    {"plan_query", false, [](Registry& reg) {
       const Json params = Json::parse(R"({"c": {"age": {"$gt": 20}, "$or": [{"name": "a"}, {"teamId": "t"}]},
                                           "s": {"age": -1}, "l": 20, "k": 40})");
       auto plan = command::query::plan_query(
           "User(condition: @c, sort: @s, skip: @k, limit: @l) { name age posts { title views } }", params, reg,
           nullptr);
       if (!plan) throw std::runtime_error(plan.error());
       return std::move(plan).value().to_value();
     }},
    {"dialect_translate", false, [](Registry& reg) {
       const Json command = Json::parse(R"({"kind": "find", "collection": "posts",
         "filter": {"views": {"$gte": 10, "$ne": 99}, "title": {"$in": ["a", "b"]}, "meta.tags": "a",
                    "$or": [{"authorId": "u1"}, {"$nor": [{"views": 3}, {"title": {"$regex": "^x"}}]}]},
         "sort": {"views": -1}, "limit": 50,
         "projection": {"title": 1, "views": 1, "meta.tags": 1}})");
       return value_or_throw(dialect::translate::translate(dialect::Backend::Postgres, command, reg));
     }},
    {"restore_rows", false, [](Registry&) {
       const Json shape = Json::parse(R"({"columns": [{"alias": "_id", "path": ["_id"]},
         {"alias": "name", "path": ["name"]},
         {"alias": "p_id", "path": ["posts", "_id"], "isArray": true},
         {"alias": "p_t", "path": ["posts", "title"], "isArray": true},
         {"alias": "p_m", "path": ["posts", "meta"], "isArray": true, "json": true}]})");
       Json::array_t rows;
       for (int i = 0; i < 300; ++i) {
         // _id is i / 5: rows 0 to 4 share _id 0, rows 5 to 9 share _id 1, giving 60 distinct ids
         // over 300 rows.
         rows.push_back(Json::object({{"_id", i / 5}, {"name", "n"}, {"p_id", i}, {"p_t", "title"},
                                      {"p_m", R"({"tags": ["a", {"b": 1}]})"}}));
       }
       return value_or_throw(dialect::row::restore_rows_json(shape, Json(std::move(rows))));
     }},
    {"local_eval", false, [](Registry&) {
       Json collections = Json::object({{"posts", posts(200)}});
       const Json command = Json::parse(R"({"kind": "aggregate", "collection": "posts", "pipeline": [
         {"$match": {"views": {"$gte": 5}}},
         {"$group": {"_id": "$authorId", "n": {"$sum": 1}, "top": {"$max": "$views"}}},
         {"$sort": {"n": -1, "_id": 1}},
         {"$project": {"n": 1, "top": 1, "many": {"$cond": [{"$in": ["$_id", ["u1", "u2"]]}, "$n", 0]}}}]})");
       return value_or_throw(local::eval::eval_command(std::move(collections), command));
     }},
    {"merge_federated", false, [](Registry&) {
       const Json plan = Json::parse(R"({"sources": [{"key": "0"}, {"key": "1"}],
         "join": {"type": "hash", "edges": [{"rel": "author", "cardinality": "one", "local": "authorId",
                                             "foreign": "_id", "key": "1", "path": []}]}})");
       Json::array_t users;
       for (int i = 0; i < 7; ++i) users.push_back(Json::object({{"_id", "u" + std::to_string(i)}, {"n", i}}));
       Json::array_t results{posts(150), Json(std::move(users))};
       return value_or_throw(federation::merge::merge_federated(plan, std::move(results)));
     }},
};

// Every one of the first allocations, where the paths differ most, then
// points spread over the rest.
std::vector<std::size_t> failure_points(std::size_t total) {
  // With total 1,000 the points are 1 to 48, then 48 + 952 × i / 150 for i from 1 to 150: 54, 60,
  // … up to 1,000.
  constexpr std::size_t kEach = 48;
  constexpr std::size_t kSpread = 150;
  std::vector<std::size_t> points;
  for (std::size_t n = 1; n <= std::min(total, kEach); ++n) points.push_back(n);
  for (std::size_t i = 1; total > kEach && i <= kSpread; ++i) points.push_back(kEach + (total - kEach) * i / kSpread);
  // The list never decreases, so unique drops every repeat; with total 100 the spread begins 48 +
  // 52 / 150 = 48, already present.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

class OutOfMemory : public testing::TestWithParam<Operation> {};

TEST_P(OutOfMemory, FailsCleanlyAtAnyAllocation) {
  const Operation& op = GetParam();
  {
    // What the first call makes once and keeps (a constant made on first
    // use) is made here, before the blocks are counted.
    Registry reg = seeded();
    // Warm-up run, its registry discarded at the brace, so blocks made once on first use already
    // exist when before is read.
    op.answer(reg);
  }
  const long before = alloc::live();
  {
    Registry reg = seeded();
    const Json as_it_was = describe(reg);
    alloc::count();
    // The clean, counted run gives the expected answer and the number of allocations whose
    // failures are tried below.
    const Json expected = op.answer(reg);
    const std::size_t total = alloc::stop();
    ASSERT_GT(total, 0u);
    const Json as_it_becomes = describe(reg);

    std::size_t failed = 0;
    for (std::size_t n : failure_points(total)) {
      // register_batch changes the registry, so each attempt gets a fresh seeded one, made before
      // held is read so its blocks count as held.
      if (op.changes_registry) reg = seeded();
      const long held = alloc::live();
      alloc::fail_from(n);
      Json answer;
      bool ran_out = false;
      try {
        answer = op.answer(reg);
      } catch (const std::bad_alloc&) {
        ran_out = true;
      }
      alloc::stop();
      if (ran_out) {
        ++failed;
        // A failed attempt must leave the registry answering exactly as before the operation.
        ASSERT_EQ(describe(reg), as_it_was) << "after failing at allocation " << n;
        // The leak check here covers only operations that leave the registry unchanged; the others
        // are checked by the final count after the registry's scope.
        if (!op.changes_registry) {
          ASSERT_EQ(alloc::live(), held) << "after failing at allocation " << n;
        }
      } else {
        // An attempt that did not throw, the failure handled inside, must give the clean run's
        // answer and registry, not some other result.
        ASSERT_EQ(answer, expected) << "with allocation " << n << " failing";
        ASSERT_EQ(describe(reg), as_it_becomes) << "with allocation " << n << " failing";
      }
    }
    // At least one point must actually throw, or the loop tested no failure at all.
    EXPECT_GT(failed, 0u);
    // Afterwards the registry answers as before.
    if (op.changes_registry) reg = seeded();
    // The same registry, after all the failed attempts, must still give the clean answer.
    EXPECT_EQ(op.answer(reg), expected);
    EXPECT_EQ(describe(reg), as_it_becomes);
  }
  // Once the registry's scope ends, every block made since the warm-up must be gone.
  EXPECT_EQ(alloc::live(), before);
}

INSTANTIATE_TEST_SUITE_P(Core, OutOfMemory, testing::ValuesIn(kOperations),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane
