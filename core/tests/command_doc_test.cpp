// Command documents, their location keys, the route override and the
// text2query refusals of the command planner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "command/cmd.hpp"
#include "command/route.hpp"
#include "command/t2q.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using schema::Schema;

using ::orvane::test::J;

// ---------------------------------------------------------------- builders

Schema located(std::optional<std::string> source, std::optional<std::string> database,
               std::optional<std::string> db_schema) {
  // Only name, collection and the three location parts are set; every other field keeps its
  // default.
  Schema s;
  s.name = "User";
  s.collection = "users";
  s.source = std::move(source);
  s.database = std::move(database);
  s.schema = std::move(db_schema);
  return s;
}

TEST(CommandLocation, WritesDeclaredLocationOrDefaults) {
  struct Case {
    Schema schema;
    const char* location;
  };
  const Case cases[] = {
      {located(std::nullopt, std::nullopt, std::nullopt), R"({"source": "default", "database": null, "schema": null})"},
      {located("s2", "db1", "public"), R"({"source": "s2", "database": "db1", "schema": "public"})"},
      // Empty texts mean "none declared", however they got there.
      {located("", "", ""), R"({"source": "default", "database": null, "schema": null})"},
  };
  for (const auto& c : cases) {
    // The input carries stale source and database values. with_loc replaces them from the schema,
    // adds the schema key and keeps kind. With nothing declared, this gives source "default",
    // database null and schema null.
    Json doc = cmd::with_loc(J(R"({"kind": "find", "source": "old", "database": "old"})"), c.schema);
    Json expected = J(c.location);
    // The expected document is only kind plus the location keys, so any leftover "old" value or
    // extra key fails the comparison.
    expected["kind"] = "find";
    EXPECT_EQ(doc, expected) << c.location;
  }
}

TEST(CommandLocation, RegisteredModelCarriesItsDeclaredLocation) {
  schema::registry::Registry reg;
  schema::Location loc;
  // An empty database text comes out as null in the command, while the schema app is kept.
  loc.database = "";
  loc.schema = "app";
  ASSERT_TRUE(reg.register_batch({{J(R"({"name": "User", "collection": "people"})"), loc}}, nullptr).ok());
  // The collection comes from the registered definition (people), not from the builder's schema
  // defaults.
  Json doc = cmd::cmd_count_documents(*reg.get("User").value(), Json::object());
  EXPECT_EQ(doc, J(R"({"kind": "countDocuments", "collection": "people", "filter": {},
                       "source": "default", "database": null, "schema": "app"})"));
}

TEST(CommandBuilders, WriteExactlyTheKeysOfTheirKind) {
  // Every expected document gets collection users and this location merged in further down, so
  // each case lists only the keys of its own kind.
  const Schema s = located("main", std::nullopt, std::nullopt);
  const Json projection = J(R"({"_id": 1})");
  const Json stored = J(R"({"kind": 1, "collection": "x"})");
  struct Case {
    const char* label;
    Json doc;
    const char* expected;  // without the location keys
  };
  // findOne adds sort [["_id", 1]]. findOneAndUpdate adds the same sort to its options when none
  // is given and keeps a given sort as it is. Stored documents holding kind or collection pass
  // through unchanged.
  const Case cases[] = {
      {"find", cmd::cmd_find(s, J(R"({"a": 1})"), nullptr),
       R"({"kind": "find", "filter": {"a": 1}, "projection": null})"},
      {"findNullFilter", cmd::cmd_find(s, Json(nullptr), &projection),
       R"({"kind": "find", "filter": null, "projection": {"_id": 1}})"},
      {"findOne", cmd::cmd_find_one(s, Json::object(), &projection),
       R"({"kind": "findOne", "filter": {}, "projection": {"_id": 1}, "sort": [["_id", 1]]})"},
      {"aggregate", cmd::cmd_aggregate(s, {J(R"({"$match": {}})"), J(R"({"$limit": 1})")}),
       R"({"kind": "aggregate", "pipeline": [{"$match": {}}, {"$limit": 1}]})"},
      {"aggregateEmpty", cmd::cmd_aggregate(s, {}), R"({"kind": "aggregate", "pipeline": []})"},
      {"countDocuments", cmd::cmd_count_documents(s, J("{}")), R"({"kind": "countDocuments", "filter": {}})"},
      {"insertOne", cmd::cmd_insert_one(s, stored), R"({"kind": "insertOne", "doc": {"kind": 1, "collection": "x"}})"},
      {"insertMany", cmd::cmd_insert_many(s, {J("{}"), J(R"({"a": 1})")}),
       R"({"kind": "insertMany", "docs": [{}, {"a": 1}]})"},
      {"updateMany", cmd::cmd_update_many(s, J(R"({"a": 1})"), J(R"({"$set": {"b": 2}})")),
       R"({"kind": "updateMany", "filter": {"a": 1}, "update": {"$set": {"b": 2}}})"},
      {"deleteMany", cmd::cmd_delete_many(s, J(R"({"a": 1})")), R"({"kind": "deleteMany", "filter": {"a": 1}})"},
      {"findOneAndUpdate",
       cmd::cmd_find_one_and_update(s, J(R"({"_id": "x"})"), J(R"({"$set": {}})"),
                                    J(R"({"returnDocument": "after", "upsert": true})")),
       R"({"kind": "findOneAndUpdate", "filter": {"_id": "x"}, "update": {"$set": {}},
           "options": {"returnDocument": "after", "sort": [["_id", 1]], "upsert": true}})"},
      {"findOneAndUpdateSorted",
       cmd::cmd_find_one_and_update(s, J("{}"), J(R"({"$set": {}})"), J(R"({"sort": [["n", -1], ["_id", 1]]})")),
       R"({"kind": "findOneAndUpdate", "filter": {}, "update": {"$set": {}},
           "options": {"sort": [["n", -1], ["_id", 1]]}})"},
  };
  for (const auto& c : cases) {
    Json expected = J(c.expected);
    // update merges the location keys into the top level, overwriting any key of the same name.
    expected.update(J(R"({"collection": "users", "source": "main", "database": null, "schema": null})"));
    EXPECT_EQ(c.doc, expected) << c.label;
  }
}

// ---------------------------------------------------------------- route override

struct RouteCase {
  std::string name;
  std::string plan;
  std::string override_value;
  std::string expected;
};
// Lets GoogleTest print a case by its name instead of its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteOverride : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteOverride, RewritesCommandDocumentsOnly) {
  const auto& c = GetParam();
  Json plan = J(c.plan.c_str());
  // The override rewrites the plan in place; the plan is then compared as a whole.
  cmd::apply_route_override(plan, J(c.override_value.c_str()));
  EXPECT_EQ(plan, J(c.expected.c_str()));
}

// A find command carrying all three location keys. The argument is spliced in before the closing
// brace by literal concatenation, which allows nesting, as in ProbeAndPreCommand.
#define CMD(extra) R"({"kind": "find", "collection": "c", "source": "s", "database": "d", "schema": "x")" extra "}"

// Only source, database and schema are taken from the override. Keys it leaves out keep their
// values, a non-text source is ignored while a null database applies, and a non-object override
// changes nothing. Command documents are found under commands, countCommand, needsProbe,
// preCommand, triggers, steps and inside arrays. findCommand and deleteCommand, which have no
// source, gain one.
INSTANTIATE_TEST_SUITE_P(
    Command, RouteOverride,
    testing::Values(
        RouteCase{"AllThreeKeys", CMD(""), R"({"source": "s2", "database": "d2", "schema": null})",
                  R"({"kind": "find", "collection": "c", "source": "s2", "database": "d2", "schema": null})"},
        RouteCase{"SourceMustBeText", CMD(""), R"({"source": 5, "database": null})",
                  R"({"kind": "find", "collection": "c", "source": "s", "database": null, "schema": "x"})"},
        RouteCase{"SourceOnly", CMD(""), R"({"source": "s2", "other": 1})",
                  R"({"kind": "find", "collection": "c", "source": "s2", "database": "d", "schema": "x"})"},
        RouteCase{"EmptyOverride", CMD(""), "{}", CMD("")},
        RouteCase{"NotAnObject", CMD(""), "7", CMD("")},
        RouteCase{"ReadPlanCommands",
                  R"({"collection": "c", "mode": "find", "commands": [)" CMD("") R"(], "postprocess": null,
                      "sort": null})",
                  R"({"source": "s2"})",
                  R"({"collection": "c", "mode": "find", "postprocess": null, "sort": null, "commands": [
                      {"kind": "find", "collection": "c", "source": "s2", "database": "d", "schema": "x"}]})"},
        RouteCase{"CountPlanBothPlaces", R"({"commands": [)" CMD("") R"(], "countCommand": )" CMD("") "}",
                  R"({"database": "d2"})",
                  R"({"commands": [{"kind": "find", "collection": "c", "source": "s", "database": "d2", "schema": "x"}],
                      "countCommand": {"kind": "find", "collection": "c", "source": "s", "database": "d2",
                                       "schema": "x"}})"},
        RouteCase{"ProbeAndPreCommand",
                  R"({"needsProbe": )" CMD(R"(, "preCommand": )" CMD("")) "}", R"({"schema": "y"})",
                  R"({"needsProbe": {"kind": "find", "collection": "c", "source": "s", "database": "d", "schema": "y",
                      "preCommand": {"kind": "find", "collection": "c", "source": "s", "database": "d",
                                     "schema": "y"}}})"},
        RouteCase{"TriggerAndMutationSteps",
                  R"({"triggers": [{"name": "t", "when": {"kind": 1, "collection": 2}, "command": )" CMD("") R"(}],
                      "steps": [{"model": "M", "command": )" CMD("") R"(}]})",
                  R"({"source": "s2"})",
                  R"({"triggers": [{"name": "t", "when": {"kind": 1, "collection": 2},
                      "command": {"kind": "find", "collection": "c", "source": "s2", "database": "d", "schema": "x"}}],
                      "steps": [{"model": "M",
                      "command": {"kind": "find", "collection": "c", "source": "s2", "database": "d", "schema": "x"}}]})"},
        // A stored or returned document, a filter or a sort that happens to
        // hold "kind" and "collection" is data and stays as it is.
        RouteCase{"PayloadsAndPlanDataUntouched",
                  R"({"command": {"kind": "insertOne", "collection": "c", "source": "s",
                                  "doc": {"kind": 1, "collection": "x"},
                                  "filter": {"kind": "a", "collection": "b"},
                                  "docs": [{"kind": 1, "collection": "x"}]},
                      "returns": {"kind": 1, "collection": "x"},
                      "sort": {"$sort": {"kind": 1, "collection": 1}, "kind": 1, "collection": 1},
                      "findCommand": {"kind": "find", "collection": "c",
                                      "projection": {"kind": 1, "collection": 1}},
                      "deleteCommand": {"kind": "deleteMany", "collection": "c"}})",
                  R"({"source": "s2"})",
                  R"({"command": {"kind": "insertOne", "collection": "c", "source": "s2",
                                  "doc": {"kind": 1, "collection": "x"},
                                  "filter": {"kind": "a", "collection": "b"},
                                  "docs": [{"kind": 1, "collection": "x"}]},
                      "returns": {"kind": 1, "collection": "x"},
                      "sort": {"$sort": {"kind": 1, "collection": 1}, "kind": 1, "collection": 1},
                      "findCommand": {"kind": "find", "collection": "c", "source": "s2",
                                      "projection": {"kind": 1, "collection": 1}},
                      "deleteCommand": {"kind": "deleteMany", "collection": "c", "source": "s2"}})"},
        RouteCase{"PlanThatIsAnArray", "[" CMD("") ", 3]", R"({"database": null})",
                  R"([{"kind": "find", "collection": "c", "source": "s", "database": null, "schema": "x"}, 3])"}),
    case_name<RouteCase>);

#undef CMD

TEST(RouteOverrideWalk, DeepCommandChainsDoNotExhaustTheStack) {
  Json plan = J(R"({"kind": "find", "collection": "c"})");
  // Builds 100000 levels of nesting under "command", with the find document innermost.
  for (int i = 0; i < 100000; ++i) plan = Json{{"command", std::move(plan)}};
  const std::string source = "s2";
  // Only a source is given; the null database and schema leave those keys as they are.
  cmd::override_walk(plan, &source, nullptr, nullptr);
  const Json* at = &plan;
  while (at->contains("command")) at = &(*at)["command"];
  EXPECT_EQ((*at)["source"], "s2");
}

// ---------------------------------------------------------------- refusals

TEST(CommandText2Query, RefusesOnlyUnderText2Query) {
  schema::registry::Registry standard;
  schema::registry::Registry t2q;
  // The two registries differ only in profile.
  t2q.policy().profile = schema::registry::Profile::Text2Query;
  const std::string route = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）";

  // The standard profile allows a route override; text2query allows it only when none is asked
  // for, as the second argument is false.
  EXPECT_TRUE(ensure_route_override_allowed(standard, true).ok());
  EXPECT_TRUE(ensure_route_override_allowed(t2q, false).ok());
  auto refused = ensure_route_override_allowed(t2q, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), route);

  // The same feature is allowed under the standard profile and refused under text2query, with the
  // feature name in the error.
  EXPECT_TRUE(forbid_t2q(standard, "triggers").ok());
  auto feature = forbid_t2q(t2q, "triggers");
  ASSERT_FALSE(feature.ok());
  EXPECT_EQ(feature.error(), "ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）");

  // Refuses only when the first argument is true; the label and detail then appear in the error
  // text.
  EXPECT_TRUE(forbid_t2q_shape(false, "U1 数组字段条件", "whatever").ok());
  auto shape = forbid_t2q_shape(true, "$group.by object 点号路径", "detail {}");
  ASSERT_FALSE(shape.ok());
  // Labels and details are inserted as plain text, braces included.
  EXPECT_EQ(shape.error(), "ERR_TEXT2QUERY:text2query 档功能收缩 [$group.by object 点号路径]：detail {}");
}

}  // namespace
}  // namespace orvane::command
