// Update documents applied to one document (array-aware paths, the $inc
// integer and float paths, the `_id` rule) and the documents upserts are
// seeded with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "local/scope.hpp"
#include "local/value/order.hpp"
#include "local/update/ids.hpp"
#include "local/update/operators.hpp"
#include "local/update/paths.hpp"
#include "local/update/seed.hpp"

namespace orvane::local::update {
namespace {

using test::case_name;

using ::orvane::test::J;

// One row of the ApplyUpdate suite. doc and update are JSON texts, and inserting is handed to
// apply_update as its third argument. A null expected selects the refusal branch, where message
// must equal the error text exactly.
struct UpdateCase {
  std::string name;
  const char* doc;
  const char* update;
  bool inserting;
  const char* expected;  // the document after the update, or nullptr when it fails
  std::string message;   // the failure
};

// Carries only the parameter type; every case runs the single test below.
class ApplyUpdate : public ::testing::TestWithParam<UpdateCase> {};

// Parses the document and lets apply_update change it in place. It then checks either the exact
// refusal text or the resulting document; doc is never compared after a refusal.
TEST_P(ApplyUpdate, GivesTheDocumentOrTheRefusal) {
  const auto& c = GetParam();
  // A mutable copy, since apply_update writes into it rather than returning a new document.
  Json doc = J(c.doc);
  auto st = apply_update(doc, J(c.update), c.inserting);
  if (c.expected == nullptr) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.message);
  } else {
    // ASSERT stops the test here, so a failed update prints its error instead of a confusing
    // document diff.
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(doc, J(c.expected));
    // Integers stay integers and floats floats.
    EXPECT_EQ(doc.dump(), J(c.expected).dump());
  }
}

// Two "{}" placeholders, filled in order by blocked: first the full update path, then the type
// name of the value the path could not pass through.
const std::string kPathBlocked = "更新路径 \"{}\" 在 {} 上无法继续（拒绝静默覆盖）";
// Each replace searches from the start of the text, so the first call fills the path slot and the
// second the type slot. For example, blocked("a.b", "array") yields the text the
// name_on_array_refused case expects.
std::string blocked(const char* path, const char* type) {
  std::string m = kPathBlocked;
  m.replace(m.find("{}"), 2, path);
  m.replace(m.find("{}"), 2, type);
  return m;
}
// One text for every `_id` refusal, whether the value changes, changes kind, is removed, is
// changed inside, is added to a stored document or is overwritten by $setOnInsert.
const std::string kIdChanged = "update 不允许修改 _id（拒绝静默）";

// The cases fix these rules. A decimal segment indexes an array and pads it with nulls up to index
// 1500000, but is a plain key on an object. A name on an array, or any segment on null, a number
// or a string, is refused rather than overwritten. $inc keeps integer sums integral until they
// leave the 64-bit range, then writes a double. $setOnInsert is ignored, even when malformed,
// unless inserting. The result of inc_runs_before_set shows $set applied after $inc.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyUpdate,
    ::testing::Values(
        UpdateCase{"set_creates_objects", "{}", R"({"$set": {"a.b": 1}})", false, R"({"a": {"b": 1}})", ""},
        UpdateCase{"set_array_element", R"({"a": [1, 2]})", R"({"$set": {"a.1": 5}})", false, R"({"a": [1, 5]})", ""},
        UpdateCase{"set_pads_with_null", R"({"a": [1]})", R"({"$set": {"a.3": 5}})", false,
                   R"({"a": [1, null, null, 5]})", ""},
        UpdateCase{"set_pads_then_nests", R"({"a": []})", R"({"$set": {"a.1.b": 5}})", false,
                   R"({"a": [null, {"b": 5}]})", ""},
        UpdateCase{"set_field_of_element", R"({"a": [{"b": 1}, {"b": 2}]})", R"({"$set": {"a.1.b": 7}})", false,
                   R"({"a": [{"b": 1}, {"b": 7}]})", ""},
        UpdateCase{"digits_on_object_are_a_key", R"({"a": {}})", R"({"$set": {"a.0": 1}})", false,
                   R"({"a": {"0": 1}})", ""},
        UpdateCase{"name_on_array_refused", R"({"a": [{"b": 1}]})", R"({"$set": {"a.b": 2}})", false, nullptr,
                   blocked("a.b", "array")},
        UpdateCase{"scalar_on_the_way_refused", R"({"a": 5})", R"({"$set": {"a.b.c": 1}})", false, nullptr,
                   blocked("a.b.c", "number")},
        UpdateCase{"null_on_the_way_refused", R"({"a": null})", R"({"$set": {"a.b": 1}})", false, nullptr,
                   blocked("a.b", "null")},
        UpdateCase{"null_element_refused", R"({"a": [null]})", R"({"$set": {"a.0.b": 1}})", false, nullptr,
                   blocked("a.0.b", "null")},
        UpdateCase{"text_on_the_way_refused", R"({"a": {"b": "x"}})", R"({"$inc": {"a.b.c": 1}})", false, nullptr,
                   blocked("a.b.c", "string")},
        UpdateCase{"empty_path_refused", R"({"_id": 1})", R"({"$set": {"": 5}})", false, nullptr,
                   "更新路径不能为空（拒绝静默替换整个文档）"},
        // Positional segments pick elements this evaluator cannot pick:
        // $unset passed over them and reported success, $set on a missing
        // field wrote a member named "$[e]".
        UpdateCase{"unset_positional_refused", R"({"a": [1, 6000]})", R"({"$unset": {"a.$[e]": 1}})", false, nullptr,
                   "更新路径 \"a.$[e]\" 含位置段 \"$[e]\"：本地求值器不支持按位置或 arrayFilters 更新数组元素，拒绝静默跳过"},
        UpdateCase{"unset_all_positional_refused", R"({"a": [1]})", R"({"$unset": {"a.$[]": 1}})", false, nullptr,
                   "更新路径 \"a.$[]\" 含位置段 \"$[]\"：本地求值器不支持按位置或 arrayFilters 更新数组元素，拒绝静默跳过"},
        UpdateCase{"set_positional_on_missing_refused", "{}", R"({"$set": {"a.$.b": 1}})", false, nullptr,
                   "更新路径 \"a.$.b\" 含位置段 \"$\"：本地求值器不支持按位置或 arrayFilters 更新数组元素，拒绝静默跳过"},
        UpdateCase{"pad_within_bound", R"({"a": []})", R"({"$set": {"a.3": 0}})", false,
                   R"({"a": [null, null, null, 0]})", ""},
        UpdateCase{"pad_limit_past_bound", R"({"a": []})", R"({"$set": {"a.1500001": 0}})", false, nullptr,
                   "更新路径 \"a.1500001\" 的数组下标超过上限 1500000（拒绝静默补齐）"},
        UpdateCase{"pad_index_beyond_any_integer", R"({"a": []})", R"({"$set": {"a.99999999999999999999999": 0}})",
                   false, nullptr,
                   "更新路径 \"a.99999999999999999999999\" 的数组下标超过上限 1500000（拒绝静默补齐）"},
        UpdateCase{"inc_integers", R"({"n": 1})", R"({"$inc": {"n": 2}})", false, R"({"n": 3})", ""},
        UpdateCase{"inc_overflow_goes_float", R"({"n": 9223372036854775807})", R"({"$inc": {"n": 1}})", false,
                   R"({"n": 9223372036854775808.0})", ""},
        UpdateCase{"inc_unsigned_above_signed", R"({"n": 18446744073709551615})", R"({"$inc": {"n": -1}})", false,
                   R"({"n": 1.8446744073709552e19})", ""},
        UpdateCase{"inc_float", R"({"n": 1})", R"({"$inc": {"n": 1.5}})", false, R"({"n": 2.5})", ""},
        // Null would replace the number; every engine refuses the sum too.
        UpdateCase{"inc_past_the_doubles_refused", R"({"n": 1.7976931348623157e308})",
                   R"({"$inc": {"n": 1.7976931348623157e308}})", false, nullptr,
                   "$inc 后字段 \"n\" 的值超出双精度浮点数范围，拒绝写入"},
        UpdateCase{"inc_past_the_doubles_downwards_refused", R"({"a": {"n": -1.7976931348623157e308}})",
                   R"({"$inc": {"a.n": -1e308}})", false, nullptr,
                   "$inc 后字段 \"a.n\" 的值超出双精度浮点数范围，拒绝写入"},
        UpdateCase{"inc_missing_writes_delta", "{}", R"({"$inc": {"a.b": 2.5}})", false, R"({"a": {"b": 2.5}})", ""},
        UpdateCase{"inc_array_element", R"({"a": [1, 2]})", R"({"$inc": {"a.1": 3}})", false, R"({"a": [1, 5]})", ""},
        UpdateCase{"inc_past_the_end", R"({"a": [1]})", R"({"$inc": {"a.2": 3}})", false, R"({"a": [1, null, 3]})",
                   ""},
        UpdateCase{"inc_on_null_refused", R"({"n": null})", R"({"$inc": {"n": 1}})", false, nullptr,
                   "$inc 目标字段 \"n\" 非数值（null）：Mongo 语义要求对数值字段自增"},
        UpdateCase{"inc_text_delta_refused", R"({"n": 1})", R"({"$inc": {"n": "1"}})", false, nullptr,
                   "$inc 的增量必须是数字，字段 \"n\" 收到 string"},
        UpdateCase{"unset_member", R"({"a": 1, "b": 2})", R"({"$unset": {"a": ""}})", false, R"({"b": 2})", ""},
        UpdateCase{"unset_element_becomes_null", R"({"a": [1, 2]})", R"({"$unset": {"a.0": 1}})", false,
                   R"({"a": [null, 2]})", ""},
        UpdateCase{"unset_leading_nowhere", R"({"a": [{"b": 1}], "s": 5})",
                   R"({"$unset": {"a.b": 1, "a.5": 1, "s.t": 1, "x.y": 1}})", false, R"({"a": [{"b": 1}], "s": 5})",
                   ""},
        UpdateCase{"inc_runs_before_set", "{}", R"({"$set": {"n": 5}, "$inc": {"n": 1}})", false, R"({"n": 5})",
                   ""},
        UpdateCase{"set_on_insert_passed_over", "{}", R"({"$set": {"a": 1}, "$setOnInsert": 5})", false,
                   R"({"a": 1})", ""},
        UpdateCase{"set_on_insert_when_inserting", "{}", R"({"$setOnInsert": {"a": 1}})", true, R"({"a": 1})", ""},
        UpdateCase{"set_on_insert_shape", "{}", R"({"$setOnInsert": 5})", true, nullptr, "$set 需要对象，收到 number"},
        UpdateCase{"unset_shape", "{}", R"({"$unset": []})", false, nullptr, "$unset 需要对象，收到 array"},
        UpdateCase{"unsupported_operator", "{}", R"({"$inc": {"n": 1}, "$push": {"a": 1}})", false, nullptr,
                   "不支持的更新操作符: $push：各执行端只执行 $set、$inc、$unset（upsert 另有 $setOnInsert）；数组请读出后在 Host 改好，用 $set 写入整个数组"},
        UpdateCase{"replacement_refused", "{}", R"({"name": "x"})", false, nullptr,
                   "不支持的更新操作符: name：各执行端只执行 $set、$inc、$unset（upsert 另有 $setOnInsert）；更新文档的键须是操作符：字段值请写进 $set"},
        UpdateCase{"empty_update", "{}", "{}", false, nullptr, "没有提供要更新的字段"},
        UpdateCase{"update_not_object", "{}", "5", false, nullptr, "update 必须是对象，收到 number"},
        UpdateCase{"non_object_document_starts_empty", "5", R"({"$set": {"a": 1}})", false, R"({"a": 1})", ""},
        UpdateCase{"id_same_value_allowed", R"({"_id": 1})", R"({"$set": {"_id": 1}})", false, R"({"_id": 1})", ""},
        // 1.0 is another identity than 1, as a SQL key is.
        UpdateCase{"id_of_another_kind_refused", R"({"_id": 1})", R"({"$set": {"_id": 1.0}})", false, nullptr,
                   kIdChanged},
        UpdateCase{"id_change_refused", R"({"_id": 1})", R"({"$set": {"_id": 2}})", false, nullptr, kIdChanged},
        UpdateCase{"id_removal_refused", R"({"_id": 1})", R"({"$unset": {"_id": 1}})", false, nullptr, kIdChanged},
        UpdateCase{"id_inner_change_refused", R"({"_id": {"a": 1}})", R"({"$inc": {"_id.a": 1}})", false, nullptr,
                   kIdChanged},
        UpdateCase{"id_added_to_stored_refused", R"({"a": 1})", R"({"$set": {"_id": 3}})", false, nullptr,
                   kIdChanged},
        UpdateCase{"id_given_to_new_document", "{}", R"({"$setOnInsert": {"_id": 3}})", true, R"({"_id": 3})", ""},
        UpdateCase{"seeded_id_kept", R"({"_id": 1})", R"({"$setOnInsert": {"_id": 2}})", true, nullptr, kIdChanged}),
    case_name<UpdateCase>);

// The bound itself is writable: index kMaxUpdateArrayIndex pads the empty array and creates the
// slot, while the suite shows index 1500001 refused.
TEST(UpdatePath, PadsUpToTheBoundIndex) {
  Json doc = J(R"({"a": []})");
  // slot_for_write creates the missing path and reports through existed whether the slot was
  // already there. It is false here because padding made it.
  auto slot = slot_for_write(doc, "a.1500000");
  ASSERT_TRUE(slot) << slot.error();
  EXPECT_FALSE(slot->existed);
  // The array grows to index plus one elements: the padding before the slot and the slot itself.
  EXPECT_EQ(doc["a"].size(), kMaxUpdateArrayIndex + 1);
}

// One row of the UpsertSeed suite: a filter text and the document an upsert would start from, or
// nullptr with the exact refusal text.
struct SeedCase {
  std::string name;
  const char* filter;
  const char* expected;  // nullptr when refused
  std::string message;
};

class UpsertSeed : public ::testing::TestWithParam<SeedCase> {};

// Builds the seed for each filter and checks either the seed document or the refusal.
TEST_P(UpsertSeed, TakesTheEqualitiesOfTheFilter) {
  const auto& c = GetParam();
  // upsert_seed needs a Scope; in_fresh_scope supplies one with no variables and hands back the
  // lambda's result.
  auto seed = in_fresh_scope(no_vars(), [&](Scope& scope) { return upsert_seed(J(c.filter), scope); });
  if (c.expected == nullptr) {
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error(), c.message);
  } else {
    ASSERT_TRUE(seed) << seed.error();
    EXPECT_EQ(*seed, J(c.expected));
  }
}

// Filled like kPathBlocked: the path found first, then the path that clashes with it.
const std::string kSeedConflict = "upsert 无法从 filter 推断新文档：路径 \"{}\" 与 \"{}\" 冲突（拒绝静默）";
std::string seed_conflict(const char* a, const char* b) {
  std::string m = kSeedConflict;
  m.replace(m.find("{}"), 2, a);
  m.replace(m.find("{}"), 2, b);
  return m;
}

// The seed takes plain values and $eq operands, nests dotted keys and walks nested $and arrays.
// $gt, $in and an empty $or add nothing. Two paths clash when they are equal or one continues the
// other past a dot, so "a" and "ab" coexist while "a" and "a.b" are refused. A null filter seeds
// an empty document.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpsertSeed,
    ::testing::Values(
        SeedCase{"values_and_eq", R"({"a": 1, "b": {"$gt": 2}, "c": {"$eq": 3}, "$or": []})", R"({"a": 1, "c": 3})",
                 ""},
        SeedCase{"dotted_keys_nest", R"({"a.b": 1, "a.c": {"$eq": [2]}})", R"({"a": {"b": 1, "c": [2]}})", ""},
        SeedCase{"wrapper_id", R"({"_id": {"$oid": "65a000000000000000000001"}})",
                 R"({"_id": {"$oid": "65a000000000000000000001"}})", ""},
        SeedCase{"sub_document_and_empty_object", R"({"d": {"x": 1}, "e": {}})", R"({"d": {"x": 1}, "e": {}})", ""},
        SeedCase{"inside_and", R"({"$and": [{"a": 1}, {"$and": [{"b.c": 2}]}], "d": {"$in": [1]}})",
                 R"({"a": 1, "b": {"c": 2}})", ""},
        SeedCase{"empty_key_is_a_member", R"({"": 1})", R"({"": 1})", ""},
        SeedCase{"null_filter", "null", "{}", ""},
        SeedCase{"same_path_twice", R"({"a": 1, "$and": [{"a": 2}]})", nullptr, seed_conflict("a", "a")},
        SeedCase{"path_and_path_below", R"({"a": {"b": 1}, "a.b": {"$eq": 2}})", nullptr, seed_conflict("a", "a.b")},
        SeedCase{"sibling_prefix_is_no_conflict", R"({"a": 1, "ab": 2})", R"({"a": 1, "ab": 2})", ""},
        SeedCase{"and_not_array", R"({"$and": 5})", nullptr, "$and 需要数组"},
        SeedCase{"filter_not_object", "5", nullptr,
                 "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"}),
    case_name<SeedCase>);

// The index finds exactly the `_id`s that are one identity (equal by the
// order, numbers of one kind), for every pair of a pool that mixes the forms
// of each kind.
TEST(IdIndex, AgreesWithIdentityOnEveryPair) {
  // The pool mixes equal values in different forms: integer, double, $numberLong, $numberDecimal,
  // several $date forms, and $timestamp with an integer or a double increment. It also holds
  // malformed wrappers and values near 2^53 and 2^64, so kind and value are paired many ways.
  const Json pool = J(R"([
    null, {"$minKey": 1}, {"$maxKey": 1}, true, false, 0, -0.0, 1, 1.0, {"$numberLong": "1"},
    {"$numberDecimal": "1e0"}, {"$numberLong": "x"}, 18446744073709551615, 1.8446744073709552e19,
    9007199254740993, 9007199254740992, {"$numberDecimal": "nan"}, "1", "", "é",
    {"$oid": "65a000000000000000000001"}, {"$oid": 7}, {"$oid": ""},
    {"$date": "2024-01-01T00:00:00Z"}, {"$date": 1704067200000}, {"$date": {"$numberLong": "1704067200000"}},
    {"$date": "not a date"}, {"$timestamp": {"t": 1, "i": 2}}, {"$timestamp": {"t": 1, "i": 2.0}},
    {"a": 1}, {"a": 1.0}, {}, [1, 2], [1.0, 2], [], {"$binary": {"base64": "AA==", "subType": "00"}},
    {"$regularExpression": {"pattern": "a", "options": ""}}
  ])");
  // For each pool value, a one-row index is built with it as `_id`. Looking up every pool value
  // must succeed exactly when same_identity calls the two one identity.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    Json rows = Json::array();
    rows.push_back(Json{{"_id", pool[i]}});
    // find is handed the same rows the index was built from and answers with a row position.
    const IdIndex index(rows);
    for (std::size_t j = 0; j < pool.size(); ++j) {
      const bool equal = value::same_identity(pool[i], pool[j]);
      // On failure both values are printed as JSON so the pair can be read off.
      EXPECT_EQ(index.find(rows, pool[j]).has_value(), equal) << pool[i].dump() << " vs " << pool[j].dump();
    }
  }
}

// Rows without `_id` still count as positions, and each lookup must land on the expected row.
TEST(IdIndex, FindsTheFirstEqualPosition) {
  // Row 0 lacks `_id` yet still takes position 0, so the first `_id` sits at position 1.
  const Json rows = J(R"([{"v": 0}, {"_id": {"$numberDecimal": "nan"}}, {"_id": 5}, {"_id": 5.0}, {"_id": [1]}])");
  const IdIndex index(rows);
  // NaN equals every number of its kind; 5 and 5.0 are two identities.
  EXPECT_EQ(index.find(rows, J(R"({"$numberDecimal": "7"})")), std::optional<std::size_t>(1));
  EXPECT_EQ(index.find(rows, J("5")), std::optional<std::size_t>(2));
  EXPECT_EQ(index.find(rows, J("5.0")), std::optional<std::size_t>(3));
  // Arrays match element by element with number kinds kept, so [1] finds row 4 while [1.0] finds
  // nothing.
  EXPECT_EQ(index.find(rows, J("[1]")), std::optional<std::size_t>(4));
  EXPECT_EQ(index.find(rows, J("[1.0]")), std::nullopt);
  // A string is not one identity with a number, even with the same digits.
  EXPECT_EQ(index.find(rows, J(R"("5")")), std::nullopt);
}

}  // namespace
}  // namespace orvane::local::update
