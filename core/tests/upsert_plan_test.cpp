// The upsert builders the nested-mutation planner relies on: identifying
// conditions from `_id` and unique indexes, the update document with its
// insert-only part and owner, and the cursor over host identifiers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "command/mutate/upsert.hpp"
#include "command/nested_mutation.hpp"
#include "json_text.hpp"
#include "model_registries.hpp"
#include "outcome.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::expect_outcome;
using permission::Context;
using schema::registry::Registry;

using ::orvane::test::J;

// Acct's five indexes test which ones count as unique. The `email` index counts, and so does the
// `org`/`code` compound, whose `unique` is the text "yes". The key-less index, the one with
// `unique` 0 and the one whose keys are a text do not count. Mine is writable by "creator" and
// owns through `createdBy`. Seq's `_id` is autoincremented.
const char* const kUpsertModels[] = {
    R"({"name": "Acct", "idPrefix": "a", "fields": {"email": "string", "org": "string", "code": "string"},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": true}},
                    {"keys": {}, "options": {"unique": true}},
                    {"keys": {"code": 1}, "options": {"unique": 0}},
                    {"keys": {"org": 1, "code": -1}, "options": {"unique": "yes"}},
                    {"keys": "email", "options": {"unique": true}}]})",
    R"({"name": "Mine", "idPrefix": "m", "timestamps": false, "write": ["creator"],
        "fields": {"title": "string", "createdBy": "string"}})",
    R"({"name": "Seq", "idPrefix": "q", "timestamps": false,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "v": "int"}})",
};

// Each test builds its own registry from these model texts.
Registry upsert_fixture() { return ::orvane::test::registry_of(kUpsertModels); }

// ---------------------------------------------------------------- conditions

struct ConditionCase {
  std::string name;
  const char* data;
  const char* expected;  // the list of conditions, or the failure text
  bool fails = false;
};
using ::orvane::test::PrintTo;

class UpsertConditions : public testing::TestWithParam<ConditionCase> {};

// The expected list puts the `_id` condition ahead of the index conditions, and the compound
// condition lists `code` before `org`, the reverse of that index's key order.
TEST_P(UpsertConditions, IdentifyOneDocument) {
  const auto& c = GetParam();
  Registry r = upsert_fixture();
  expect_outcome(mutate::upsert::build_upsert_conditions(*r.get("Acct").value(), J(c.data)), c.fails, c.expected);
}

// These failure texts name the refused field. One is given for a locating field that holds an
// object or array other than a well-formed `$oid` wrapper.
constexpr const char* kInjected =
    "mutation 定位字段 \"email\" 的值必须是标量或 {\"$oid\": 24 位十六进制}（拒绝对象/数组，防止条件注入）";
constexpr const char* kIdInjected =
    "mutation 定位字段 \"_id\" 的值必须是标量或 {\"$oid\": 24 位十六进制}（拒绝对象/数组，防止条件注入）";

// Whitespace-only values form no condition. `code` alone is not unique. The compound needs both
// `org` and `code`, and a falsy value such as false or 0 still locates.
INSTANTIATE_TEST_SUITE_P(
    Conditions, UpsertConditions,
    testing::Values(
        ConditionCase{"IdThenUniqueIndex", R"({"_id": "a", "email": "m2"})", R"([{"_id": "a"}, {"email": "m2"}])"},
        ConditionCase{"BlankValuesLocateNothing", R"({"_id": " ", "email": "  ", "code": "c"})", "[]"},
        // A key-less index would give {} (every document); a zero `unique`
        // and a `keys` that is no object do not count.
        ConditionCase{"OnlyCountingIndexes", R"({"code": "c", "email": 0})", R"([{"email": 0}])"},
        ConditionCase{"CompoundNeedsEveryKey", R"({"org": "o"})", "[]"},
        ConditionCase{"Compound", R"({"org": "o", "code": false})", R"([{"code": false, "org": "o"}])"},
        ConditionCase{"OidWrapper", R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}})",
                      R"([{"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}}])"},
        ConditionCase{"OidNotHexRefused", R"({"_id": {"$oid": "x"}})", kIdInjected, true},
        ConditionCase{"OperatorRefused", R"({"email": {"$gt": ""}})", kInjected, true},
        ConditionCase{"ArrayRefused", R"({"email": ["a"]})", kInjected, true},
        // A value that forms no condition is not judged.
        ConditionCase{"UnusedObjectIgnored", R"({"org": {"$ne": 1}})", "[]"}),
    case_name<ConditionCase>);

// ---------------------------------------------------------------- update document

struct UpdateCase {
  std::string name;
  const char* model;
  const char* ctx;  // nullptr: no context
  const char* data;
  // An empty new_id puts no `_id` into `$setOnInsert` when the data gives none, as in
  // InternalKeepsGivenOwner.
  const char* new_id;
  const char* expected;  // the update document, or the failure text
  bool fails = false;
};

class UpsertUpdate : public testing::TestWithParam<UpdateCase> {};

// Both builders get the same arguments and must give the same outcome. 5 is the timestamp: it
// becomes `updatedAt`, and `createdAt` when the data gives none.
TEST_P(UpsertUpdate, SplitsSetAndInsertOnly) {
  const auto& c = GetParam();
  Registry r = upsert_fixture();
  std::optional<Context> ctx;
  if (c.ctx != nullptr) ctx = permission::context_from_value(J(c.ctx));
  const auto& schema = *r.get(c.model).value();
  // With an empty condition, the expected documents depend only on data, new_id, context and the
  // timestamp.
  const Json no_condition = Json::object();
  auto got =
      mutate::upsert::build_upsert_update(r, schema, ctx ? &*ctx : nullptr, J(c.data), c.new_id, 5, no_condition);
  expect_outcome(got, c.fails, c.expected);
  auto one =
      mutate::upsert::upsert_one_update(r, schema, ctx ? &*ctx : nullptr, J(c.data), c.new_id, 5, no_condition);
  expect_outcome(one, c.fails, c.expected);
}

// A null member such as "x" is dropped. A given `createdAt` (2) goes insert-only, while
// `updatedAt` takes 5. A falsy `_id` 0 leaves out both it and new_id. Seq gets no `$setOnInsert`
// at all. For Mine, the caller's `userId` replaces the given owner and goes insert-only, leaving
// an empty `$set`.
INSTANTIATE_TEST_SUITE_P(
    Updates, UpsertUpdate,
    testing::Values(
        UpdateCase{"NewIdAndTimestamps", "Acct", nullptr, R"({"email": "e", "createdAt": 2, "x": null})", "n1",
                   R"({"$set": {"email": "e", "updatedAt": 5}, "$setOnInsert": {"_id": "n1", "createdAt": 2}})"},
        // A text that names nothing is no identity a new document could take.
        UpdateCase{"BlankIdRefused", "Acct", nullptr, R"({"_id": " \u3000"})", "n1",
                   "_id 不能是空字符串或只含空白的字符串，收到 \" \u3000\"（请给出有内容的 _id，或不给 _id 由 Host 供给）",
                   true},
        UpdateCase{"FalseIdUsesNoNewId", "Acct", nullptr, R"({"_id": 0})", "n1",
                   R"({"$set": {"updatedAt": 5}, "$setOnInsert": {"createdAt": 5}})"},
        UpdateCase{"AutoincrementTakesNoId", "Seq", nullptr, R"({"v": 1})", "n1", R"({"$set": {"v": 1}})"},
        UpdateCase{"OwnerIsTheCaller", "Mine", R"({"userId": "u1"})", R"({"_id": "k", "createdBy": "u2"})", "",
                   R"({"$set": {}, "$setOnInsert": {"_id": "k", "createdBy": "u1"}})"},
        // Admitted only as "creator" and without a user id, the caller would
        // create a document no one owns.
        UpdateCase{"CallerWithoutUserRefused", "Mine", R"({"role": "x"})", R"({"createdBy": "u2"})", "",
                   "ERR_PERMISSION:无写入权限", true},
        UpdateCase{"InternalKeepsGivenOwner", "Mine", R"({"internal": true, "userId": "s"})",
                   R"({"createdBy": "u2"})", "", R"({"$set": {"createdBy": "u2"}})"}),
    case_name<UpdateCase>);

// ---------------------------------------------------------------- identifiers

TEST(IdCursor, HandsOutInOrderAndRefusesEmptyOrMissing) {
  // The empty second entry stops the cursor. After "a" is taken, `pos` stays at 1, so every later
  // call fails on the same entry instead of skipping it.
  const std::vector<std::string> ids = {"a", "", "c"};
  nested_mutation::IdCursor cursor{ids};
  auto first = cursor.next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "a");
  // Calling twice shows the failure repeats and consumes nothing.
  for (int i = 0; i < 2; ++i) {
    auto empty = cursor.next();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Host 供给的 newId 数量不足");
    EXPECT_EQ(cursor.pos, 1u);
  }
  const std::vector<std::string> none;
  // An empty list fails on the first call and leaves `pos` at 0.
  nested_mutation::IdCursor spent{none};
  EXPECT_FALSE(spent.next().ok());
  EXPECT_EQ(spent.pos, 0u);
}

}  // namespace
}  // namespace orvane::command
