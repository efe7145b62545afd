// Pieces of the local pipeline: group key texts, the values documents sort
// by, and counts read from $skip and $limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson.hpp"
#include "case_name.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "local/eval.hpp"
#include "local/pipeline/group.hpp"
#include "local/pipeline/sort.hpp"
#include "local/pipeline/stages.hpp"

namespace orvane::local::pipeline {
namespace {

using test::case_name;
using test::PrintTo;

using ::orvane::test::J;

// Pairs a value with the exact group key text that bson::value_text must write for it.
struct CanonicalCase {
  std::string name;
  Json value;
  std::string text;
};

class Canonical : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(Canonical, WritesTheGroupKeyText) { EXPECT_EQ(bson::value_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Canonical,
    ::testing::Values(CanonicalCase{"null", nullptr, "z~"}, CanonicalCase{"bool", true, "b~true"},
                      CanonicalCase{"integer", 1, "n~1"}, CanonicalCase{"float_integral", 1.0, "n~1"},
                      CanonicalCase{"unsigned", 18446744073709551615ull, "n~18446744073709551615"},
                      CanonicalCase{"fraction", 0.5, "n~0.5"}, CanonicalCase{"negative_zero", -0.0, "n~0"},
                      CanonicalCase{"large_without_exponent", 1e21, "n~1000000000000000000000"},
                      CanonicalCase{"small_without_exponent", 1.5e-7, "n~0.00000015"},
                      CanonicalCase{"beyond_exact_integers", 9007199254740993ll, "n~9007199254740993"},
                      CanonicalCase{"integral_double_beyond_2_53", 1152921504606846976.0, "n~1152921504606846976"},
                      CanonicalCase{"number_long", J(R"({"$numberLong": "9007199254740993"})"), "n~9007199254740993"},
                      CanonicalCase{"number_decimal_fraction", J(R"({"$numberDecimal": "0.5"})"), "n~0.5"},
                      CanonicalCase{"text", "1", "s~\"1\""},
                      CanonicalCase{"text_escapes", "a\"b\\c\n", "s~\"a\\\"b\\\\c\\u000a\""},
                      CanonicalCase{"text_beyond_ascii", "é", "s~\"é\""},
                      CanonicalCase{"array", J("[1, null, []]"), "a~[n~1,z~,a~[]]"},
                      CanonicalCase{"object", J(R"({"a": [1, null], "b": {}})"), "o~{\"a\":a~[n~1,z~],\"b\":o~{}}"},
                      // A key that looks like written members stays one key.
                      CanonicalCase{"key_escaped", J(R"({"a\":n~1,\"b": 2})"), "o~{\"a\\\":n~1,\\\"b\":n~2}"},
                      CanonicalCase{"wrapper", J(R"({"$oid": "x"})"), "o~{\"$oid\":s~\"x\"}"}),
    case_name<CanonicalCase>);

// Escaped keys keep a key containing "a:n~1,b" apart from two real members, and the type tags keep
// the text "1" apart from the number 1.
TEST(Canonical, KeysThatLookAlikeStayApart) {
  EXPECT_NE(bson::value_text(J(R"({"a:n~1,b": 2})")), bson::value_text(J(R"({"a": 1, "b": 2})")));
  EXPECT_NE(bson::value_text(J(R"({"a": "1"})")), bson::value_text(J(R"({"a": 1})")));
}

// Wraps 1 in 100000 one-element arrays. Each level adds "a~[" and "]", four characters, around the
// three-character "n~1", giving 400003 characters. Text of this depth must be written without one
// call frame per level.
TEST(Canonical, DeepKeysNeedNoRecursion) {
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  const std::string text = bson::value_text(deep);
  EXPECT_EQ(text.size(), 100000 * 4 + 3);
  // Tear the value down level by level: its destructor recurses.
  while (deep.is_array()) {
    Json inner = std::move(deep[0]);
    deep = std::move(inner);
  }
}

// doc and path are raw text; expected is the value the document sorts by, compared with both its
// value and its number form.
struct SortValueCase {
  std::string name;
  const char* doc;
  const char* path;
  Json expected;
};

class SortValue : public ::testing::TestWithParam<SortValueCase> {};

// sort_value returns a reference into doc, which therefore has to outlive v. A missing field or an
// empty array sorts as null, and an array sorts by its smallest element. Numbers rank below text.
// A path through an array is treated as missing, unlike expression references, which map over
// arrays.
TEST_P(SortValue, ReadsTheValueADocumentSortsBy) {
  const auto& c = GetParam();
  const Json doc = J(c.doc);
  const Json& v = sort_value(doc, c.path);
  EXPECT_EQ(v, c.expected);
  // The first of equal smallest elements, not an equal one of another form.
  EXPECT_EQ(v.is_number_float(), c.expected.is_number_float());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortValue,
    ::testing::Values(SortValueCase{"missing", "{}", "a", nullptr},
                      SortValueCase{"empty_array", R"({"a": []})", "a", nullptr},
                      SortValueCase{"smallest_element", R"({"a": [3, 1, 2]})", "a", 1},
                      SortValueCase{"first_of_equal_smallest", R"({"a": [2, 1.0, 1]})", "a", 1.0},
                      SortValueCase{"text_above_number", R"({"a": ["x", 5]})", "a", 5},
                      SortValueCase{"nested", R"({"a": {"b": "x"}})", "a.b", "x"},
                      SortValueCase{"path_through_array_is_missing", R"({"a": [{"b": 1}]})", "a.b", nullptr}),
    case_name<SortValueCase>);

// A non-empty message marks a refused value, and expected is then not read.
struct CountCase {
  std::string name;
  Json value;
  std::uint64_t expected;
  std::string message;  // non-empty when refused
};

class UsizeOf : public ::testing::TestWithParam<CountCase> {};

// The stage name passed to usize_of appears in every refusal. Integral floats are accepted, and
// -0.0 reads as 0. Counts above the signed 64-bit maximum, such as the unsigned maximum or 1e300,
// saturate to 9223372036854775807. Negative values are refused with the value printed as an
// integer (-2.0 as "-2"). Fractions, text and null are refused with their type name.
TEST_P(UsizeOf, ReadsACount) {
  const auto& c = GetParam();
  auto n = usize_of("$skip", c.value);
  if (!c.message.empty()) {
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), c.message);
  } else {
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsizeOf,
    ::testing::Values(CountCase{"integer", 3, 3, ""}, CountCase{"integral_float", 2.0, 2, ""},
                      CountCase{"negative_zero", -0.0, 0, ""},
                      CountCase{"unsigned_saturates", 18446744073709551615ull, 9223372036854775807ull, ""},
                      CountCase{"huge_float_saturates", 1e300, 9223372036854775807ull, ""},
                      CountCase{"negative", -1, 0, "$skip 不能为负数（-1）"},
                      CountCase{"negative_float", -2.0, 0, "$skip 不能为负数（-2）"},
                      CountCase{"fraction", 2.5, 0, "$skip 需要整数，收到 number"},
                      CountCase{"text", "2", 0, "$skip 需要整数，收到 string"},
                      CountCase{"null", nullptr, 0, "$skip 需要整数，收到 null"}),
    case_name<CountCase>);

// ---------------------------------------------------------------- reads of named fields

struct FieldsReadCase {
  // most_kept is checked only when fields is an array.
  std::string name;
  const char* pipeline;
  const char* fields;  // JSON array of the root fields, or "null" when documents are read whole
  std::uint64_t most_kept = 0;
};

class FieldsRead : public ::testing::TestWithParam<FieldsReadCase> {};

// Wraps a pipeline in an aggregate command over collection "c", the shape fields_read and
// eval_command read.
Json aggregate(const char* pipeline) {
  return Json{{"kind", "aggregate"}, {"collection", "c"}, {"pipeline", J(pipeline)}};
}

// Only root segments count: "a.b" and "f.g" give "a" and "f". Paths inside $or count too, and
// repeats fold into one entry ("x.y" and "x" give "x"). most_kept is the smallest limit, 3 from 5,
// 3 and 4; a refused limit gives 0. Stages after the first limit are not scanned for fields. The
// result is empty when no limit ends the leading run, when another stage comes first, or when
// there is a $expr, an empty path, a refused sort direction, an $and that is not an array, or any
// later $lookup, even one inside $facet.
TEST_P(FieldsRead, NamesTheRootFieldsOfLeadingStagesThatEndInALimit) {
  const auto& c = GetParam();
  const Json command = aggregate(c.pipeline);
  const auto fields = eval::fields_read(command);
  const Json expected = J(c.fields);
  if (expected.is_null()) {
    EXPECT_FALSE(fields.has_value());
    return;
  }
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(Json(std::vector<std::string>(fields->fields.begin(), fields->fields.end())), expected);
  EXPECT_EQ(fields->most_kept, c.most_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldsRead,
    ::testing::Values(
        FieldsReadCase{"match_sort_limit",
                       R"([{"$match": {"a.b": 1, "$or": [{"c": 1}, {"d.e": {"$gt": 1}}]}}, {"$sort": {"f.g": 1}},
                           {"$limit": 2}])",
                       R"(["a", "c", "d", "f"])", 2},
        FieldsReadCase{"array_sort_and_repeats", R"([{"$sort": [["x.y", 1], ["x", -1]]}, {"$skip": 1}, {"$limit": 1}])",
                       R"(["x"])", 1},
        FieldsReadCase{"smallest_limit", R"([{"$limit": 5}, {"$skip": 1}, {"$limit": 3}, {"$limit": 4}])", "[]", 3},
        FieldsReadCase{"refused_limit_keeps_none", R"([{"$match": {"a": 1}}, {"$limit": -1}])", R"(["a"])", 0},
        FieldsReadCase{"null_match_and_later_stages",
                       R"([{"$match": null}, {"$limit": 3}, {"$project": {"q": 1}}, {"$group": {"_id": "$w"}}])",
                       "[]", 3},
        FieldsReadCase{"no_limit", R"([{"$match": {"a": 1}}, {"$sort": {"b": 1}}])", "null"},
        FieldsReadCase{"limit_after_another_stage", R"([{"$project": {"a": 1}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"expr", R"([{"$match": {"$expr": true}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"empty_path", R"([{"$match": {"": 1}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"empty_sort_path", R"([{"$sort": {"": 1}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"refused_sort", R"([{"$sort": {"a": "up"}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"group_not_array", R"([{"$match": {"$and": {"a": 1}}}, {"$limit": 1}])", "null"},
        FieldsReadCase{"lookup_later",
                       R"([{"$limit": 1}, {"$lookup": {"from": "c", "localField": "a", "foreignField": "a", "as": "j"}}])",
                       "null"},
        FieldsReadCase{"lookup_in_facet",
                       R"([{"$limit": 1}, {"$facet": {"x": [{"$lookup": {"from": "d", "pipeline": [], "as": "j"}}]}}])",
                       "null"}),
    case_name<FieldsReadCase>);

// Only commands whose kind is "aggregate" and whose pipeline is an array get a field list; a
// "find" and an object pipeline both get none.
TEST(FieldsRead, OnlyAggregates) {
  Json find = aggregate(R"([{"$limit": 1}])");
  find["kind"] = "find";
  EXPECT_FALSE(eval::fields_read(find).has_value());
  EXPECT_FALSE(eval::fields_read(J(R"({"kind": "aggregate", "collection": "c", "pipeline": {}})")).has_value());
}

// The documents with only the members `fields` names.
Json::array_t with_only(const Json& docs, const std::vector<std::string_view>& fields) {
  // Non-object documents pass through unchanged. Objects keep only the named members they actually
  // have, so an absent field stays absent rather than becoming null.
  Json::array_t out;
  for (const Json& doc : docs) {
    if (!doc.is_object()) {
      out.push_back(doc);
      continue;
    }
    Json kept = Json::object();
    for (std::string_view f : fields) {
      if (auto it = doc.find(f); it != doc.end()) kept[std::string(f)] = *it;
    }
    out.push_back(std::move(kept));
  }
  return out;
}

struct KeptReadCase {
  std::string name;
  const char* pipeline;
};

class KeptRead : public ::testing::TestWithParam<KeptReadCase> {};

// Checks the two-step path against a full evaluation. First, positions_kept chooses positions
// using rows cut down to the read fields. Then result_of_kept runs on the complete documents at
// those positions. Both paths must succeed or fail together, with equal results or equal messages.
// The documents mix the scalar 5, arrays, nulls and missing fields.
TEST_P(KeptRead, AnswersAsTheWholeEvaluation) {
  const Json docs = J(R"([
    {"_id": 1, "a": 3, "p": {"q": [2, 9]}, "t": "m", "w": 1},
    {"_id": 2, "a": [0, 7], "p": {"q": 1}, "t": "n"},
    {"_id": 3, "b": {"c": null}, "t": "m", "w": [1, 2]},
    5,
    {"_id": 4, "a": null, "p": [{"q": 0}], "t": null, "w": {"x": 1}},
    {"_id": 5, "a": "text", "p": {"q": 3}, "t": "m"}
  ])");
  const Json command = aggregate(GetParam().pipeline);
  const auto fields = eval::fields_read(command);
  ASSERT_TRUE(fields.has_value());
  // The collection map is keyed by "c", the name aggregate() writes, and the full answer sits
  // under "result".
  auto whole = eval::eval_command(Json{{"c", docs}}, command);

  // The rows carry only the fields fields_read named, so positions_kept must decide from those
  // alone.
  const Json::array_t rows = with_only(docs, fields->fields);
  auto positions = eval::positions_kept(command, rows);
  // This placeholder failure is always overwritten, by one branch or the other.
  Result<Json> result = fail("not evaluated");
  if (positions) {
    Json::array_t kept;
    for (std::size_t at : *positions) kept.push_back(docs[at]);
    result = eval::result_of_kept(command, kept);
  } else {
    result = std::move(positions).failure();
  }
  // On a mismatch the message prints the error of whichever side failed.
  ASSERT_EQ(static_cast<bool>(whole), static_cast<bool>(result)) << (whole ? result.error() : whole.error());
  if (whole) {
    EXPECT_EQ((*whole)["result"], *result);
  } else {
    EXPECT_EQ(whole.error(), result.error());
  }
}

// The later-stage cases pass whole documents to result_of_kept, so $project and $group still see
// "w" and "t" even though fields_read named no fields for them.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptRead,
    ::testing::Values(
        KeptReadCase{"match_sort_limit", R"([{"$match": {"t": "m"}}, {"$sort": {"a": -1}}, {"$limit": 2}])"},
        KeptReadCase{"nested_paths", R"([{"$match": {"$or": [{"p.q": {"$gte": 2}}, {"b.c": null}]}},
                                         {"$sort": [["p.q", 1], ["_id", -1]]}, {"$skip": 1}, {"$limit": 3}])"},
        KeptReadCase{"later_stages_read_whole_documents",
                     R"([{"$sort": {"_id": 1}}, {"$limit": 5}, {"$project": {"w": 1}},
                         {"$group": {"_id": "$t", "n": {"$sum": 1}}}])"},
        KeptReadCase{"group_right_after", R"([{"$limit": 4}, {"$group": {"_id": "$t", "w": {"$push": "$w"}}},
                                              {"$sort": {"_id": 1}}])"},
        KeptReadCase{"refused_operator", R"([{"$match": {"a": {"$foo": 1}}}, {"$limit": 1}])"},
        KeptReadCase{"refused_later_stage", R"([{"$limit": 1}, {"$out": "x"}])"},
        KeptReadCase{"refused_limit", R"([{"$match": {"t": "m"}}, {"$limit": -1}])"}),
    case_name<KeptReadCase>);

}  // namespace
}  // namespace orvane::local::pipeline
