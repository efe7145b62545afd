// Order stages, having-key collection, stage replacement in raw pipelines and
// the flattening of object-field selections.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "pipeline/build.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/util.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline {
namespace {

using ::orvane::test::case_name;

using ::orvane::test::J;

// Wraps the array so it compares and prints as one JSON value.
Json array_of(const Json::array_t& stages) { return Json(stages); }

// ---------------------------------------------------------------- append_order

TEST(PipelineAppendOrder, AppendsGivenNonNullStagesInFixedOrder) {
  // Null, a negative number and text are included to show that append_order writes any non-null
  // value as given, without checking it.
  const Json sort = J(R"({"a": 1})"), limit = 10, null = nullptr, skip = 5, minus = -1, text = "abc";
  struct Case {
    const Json *sort, *skip, *limit;
    const char* expected;
  };
  // A null pointer and a pointer to JSON null are both skipped. The stages that remain always come
  // out as sort, then skip, then limit, whatever the case lists.
  const Case cases[] = {
      {&sort, nullptr, &limit, R"([{"$sort": {"a": 1}}, {"$limit": 10}])"},
      {&null, &null, &null, "[]"},
      {nullptr, nullptr, nullptr, "[]"},
      {&sort, &skip, &limit, R"([{"$sort": {"a": 1}}, {"$skip": 5}, {"$limit": 10}])"},
      {nullptr, &minus, &text, R"([{"$skip": -1}, {"$limit": "abc"}])"},
  };
  for (const auto& c : cases) {
    // Each run starts from one existing $match stage, so the checks show that stages are appended
    // after it. The expected array gets the same stage put in front.
    Json::array_t stages{J(R"({"$match": {}})")};
    util::append_order(stages, c.sort, c.skip, c.limit);
    Json expected = J(c.expected);
    expected.insert(expected.begin(), J(R"({"$match": {}})"));
    EXPECT_EQ(array_of(stages), expected) << c.expected;
  }
}

// ---------------------------------------------------------------- let variables

// A variable name holds letters, digits, "_" and non-ASCII text; a "." would
// make "$$rel_refs.id" read the member "id" of a variable "rel_refs".
TEST(PipelineLetVariable, WritesWhatANameMayNotHoldAsUnderscore) {
  struct Case {
    const char* field;
    const char* expected;
  };
  const Case cases[] = {
      {"authorId", "rel_authorId"}, {"_id", "rel__id"},          {"refs.id", "rel_refs_id"},
      {"a.b.c", "rel_a_b_c"},       {"a-b$c d", "rel_a_b_c_d"}, {"名字.x", "rel_名字_x"},
  };
  // The prefix is kept, and each character a name may not hold becomes one "_". So "a-b$c d" gives
  // "rel_a_b_c_d", and "_id" keeps its underscore as "rel__id".
  for (const auto& c : cases) EXPECT_EQ(lookup::let_variable("rel_", c.field), c.expected) << c.field;
}

// ---------------------------------------------------------------- having refs

TEST(PipelineHavingRefs, CollectsFieldKeysThroughLogicalGroups) {
  struct Case {
    const char* having;
    std::set<std::string, std::less<>> refs;
  };
  // In the first case, $or is walked, $expr is skipped, "name" is kept and the non-array "$and": 5
  // adds nothing. In the second, $nor and then $and reach "deep", the number 3 is ignored, and
  // "total" is kept but its operator object's "inner" is not. A non-object root adds nothing.
  const Case cases[] = {
      {R"({"$or": [{"cnt": {"$gt": 1}}, {"$expr": {}}], "name": "x", "$and": 5})", {"cnt", "name"}},
      {R"({"$nor": [{"$and": [{"deep": 1}, 3]}], "total": {"$gt": 5, "inner": 1}})", {"deep", "total"}},
      {R"([{"a": 1}])", {}},
      {R"("a")", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    std::set<std::string, std::less<>> refs;
    // This predicate accepts every key, so the result shows only what the walk itself reaches.
    util::collect_having_agg_refs(J(c.having), [](std::string_view) { return true; }, refs);
    EXPECT_EQ(refs, c.refs) << c.having;
  }
}

TEST(PipelineHavingRefs, KeepsOnlyWhatTheTestAccepts) {
  std::set<std::string, std::less<>> refs{"kept"};
  // "kept" survives, so the call adds to the set rather than replacing it. The predicate is also
  // applied to keys found inside $or, which drops "name" but keeps "sum".
  util::collect_having_agg_refs(J(R"({"cnt": 1, "name": 2, "$or": [{"sum": 3}]})"),
                                [](std::string_view key) { return key != "name"; }, refs);
  EXPECT_EQ(refs, (std::set<std::string, std::less<>>{"cnt", "kept", "sum"}));
}

TEST(PipelineHavingRefs, DeepLogicalNestingDoesNotExhaustTheStack) {
  Json having = J(R"({"leaf": 1})");
  // Builds a chain of 100000 nested $or lists around one leaf. Collecting it must not recurse once
  // per level.
  for (int i = 0; i < 100000; ++i) having = Json{{"$or", Json::array({std::move(having)})}};
  std::set<std::string, std::less<>> refs;
  util::collect_having_agg_refs(having, [](std::string_view) { return true; }, refs);
  EXPECT_EQ(refs, (std::set<std::string, std::less<>>{"leaf"}));
}

// ---------------------------------------------------------------- override_or_append

TEST(PipelineOverrideOrAppend, ReplacesTheFirstStageOfThatKindOrAppends) {
  struct Case {
    const char* stages;
    const char* expected;
  };
  // The first element that has a "$match" member is replaced by {"$match": new}, losing its other
  // members. Elements that are not objects, like 1, are passed over. When no element matches,
  // including an empty list, the stage is appended.
  const Case cases[] = {
      {R"([{"$match": {"a": 1}}, {"$sort": {"b": 1}}, {"$match": {"c": 1}}])",
       R"([{"$match": {"new": 1}}, {"$sort": {"b": 1}}, {"$match": {"c": 1}}])"},
      {R"([{"$project": {"p": 1}}])", R"([{"$project": {"p": 1}}, {"$match": {"new": 1}}])"},
      // Other members of the replaced element go with it.
      {R"([1, {"$sort": 1, "$match": 2}])", R"([1, {"$match": {"new": 1}}])"},
      {"[]", R"([{"$match": {"new": 1}}])"},
  };
  for (const auto& c : cases) {
    Json::array_t stages = J(c.stages).get<Json::array_t>();
    build::override_or_append(stages, "$match", J(R"({"new": 1})"));
    EXPECT_EQ(array_of(stages), J(c.expected)) << c.stages;
  }
}

// ---------------------------------------------------------------- flattening

struct FlattenCase {
  std::string name;
  // Holds the JSON text of the "fields" member of the definition. The fields_after and
  // relations_after members give the expected selection after flattening.
  std::string fields;  // definition's "fields"
  std::string query;
  std::vector<std::string> fields_after;
  std::vector<std::string> relations_after;
};
// Makes gtest print only the case name instead of the struct's bytes.
void PrintTo(const FlattenCase& c, std::ostream* os) { *os << c.name; }

class PipelineFlatten : public testing::TestWithParam<FlattenCase> {};

TEST_P(PipelineFlatten, TurnsObjectSelectionsIntoDottedFields) {
  const auto& c = GetParam();
  // Uses a fresh registry with one model "U", so each case is judged only against its own field
  // definitions.
  schema::registry::Registry reg;
  Json def = J(R"({"name": "U", "timestamps": false})");
  def["fields"] = J(c.fields.c_str());
  ASSERT_TRUE(reg.register_(def).ok());
  auto ast = parse::parse_gql(c.query);
  ASSERT_TRUE(ast.ok()) << ast.error();
  const schema::Schema& s = *reg.get("U").value();
  // Selections of object-typed fields that declare nested "fields" move from the relations into
  // dotted root fields. Every other selection stays a relation.
  build::flatten_object_fields_impl(ast->fields, ast->relations, s);
  EXPECT_EQ(ast->fields, c.fields_after);
  std::vector<std::string> names;
  for (const auto& [name, rel] : ast->relations) names.push_back(name);
  EXPECT_EQ(names, c.relations_after);
}

// In ObjectWithNestedFields, address { city, zip } becomes "address.city" and "address.zip" while
// posts stays a relation. In RepeatsAllGoEachAddingItsOwn, both "a" selections leave the relations
// but only "a.x" is added. An empty "a {}" is removed, leaving "b" as a field.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, PipelineFlatten,
    testing::Values(
        FlattenCase{"ObjectWithNestedFields", R"({"name": "string", "address": {"type": "object",
                      "fields": {"city": "string", "zip": "string"}}})",
                    "U { name, address { city, zip }, posts { title } }",
                    {"name", "address.city", "address.zip"}, {"posts"}},
        FlattenCase{"ObjectWithoutNestedFieldsStays", R"({"address": "object"})", "U { address { city } }", {},
                    {"address"}},
        FlattenCase{"OtherTypeStays", R"({"address": "string"})", "U { address { city } }", {}, {"address"}},
        FlattenCase{"NoDeclaredFields", "{}", "U { address { city } }", {}, {"address"}},
        FlattenCase{"RepeatsAllGoEachAddingItsOwn",
                    R"({"a": {"type": "object", "fields": {"x": "string"}}})",
                    "U { a { x }, r(limit: @n), a { y { z } } }", {"a.x"}, {"r"}},
        FlattenCase{"EmptySelectionIsRemoved", R"({"a": {"type": "object", "fields": {}}})", "U { a {}, b }",
                    {"b"}, {}}),
    case_name<FlattenCase>);

}  // namespace
}  // namespace orvane::pipeline
