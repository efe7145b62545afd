// Write links of write plans: the locations a write must reach, whether they
// share one connection, the write-link policy across data sources, and the
// degraded notices it leaves in the plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "json_text.hpp"
#include "outcome.hpp"
#include "command/write_links.hpp"
#include "json_print.hpp"
#include "schema/registry/registry.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane::command::write_links {
namespace {

using ::orvane::test::case_name;
using schema::Role;
using schema::registry::LocatedItem;
using schema::registry::Registry;

using ::orvane::test::J;

// A model's definition at its primary location and as replicas at the rest.
std::vector<LocatedItem> at(const char* name, std::vector<Location> locations) {
  Json definition = {{"name", name}};
  // The primary item is built from the definition before the "replica" flag is set, so only the
  // items for locations from index 1 on carry it. At least one location is required, as front() on
  // an empty vector is undefined. Example: at("M", {kA, kB}) yields {name: M} at a and {name: M,
  // replica: true} at b.
  std::vector<LocatedItem> out{{definition, locations.front()}};
  definition["replica"] = true;
  for (std::size_t i = 1; i < locations.size(); ++i) out.push_back({definition, locations[i]});
  return out;
}

// One parameterised case: the models are registered, attach_write_links runs on the parsed plan
// for the model names in written under policy, and the outcome is compared with expected.
struct LinkCase {
  std::string name;
  // Each inner vector goes to register_batch on its own, so a model's primary and replica
  // locations arrive together.
  std::vector<std::vector<LocatedItem>> models;  // one batch per model
  std::vector<std::string> written;
  WriteLinkPolicy policy;
  const char* plan;
  const char* expected;  // the plan afterwards, or the failure text
  // When true, expected is the error text rather than a plan.
  bool fails = false;
};
// Lets gtest print a failing parameter by its case name alone.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class AttachWriteLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(AttachWriteLinks, AddsLinksAndNotices) {
  const auto& c = GetParam();
  Registry r;
  for (const auto& batch : c.models) {
    auto st = r.register_batch(batch, nullptr);
    // A registration failure stops the case before planning and shows the registry's error.
    ASSERT_TRUE(st.ok()) << st.error();
  }
  auto plan = attach_write_links(J(c.plan), r, c.written, c.policy);
  ::orvane::test::expect_outcome(plan, c.fails, c.expected);
}

// kA and kA2 share source "a" and differ only in database; kB is another source. Fields left unset
// appear as null in the planned targets.
const Location kA{.source = "a"};
const Location kA2{.source = "a", .database = "db2"};
const Location kB{.source = "b", .schema = "s"};

// Reject's failure text for M when its locations span sources a and b.
constexpr const char* kSplitMessage =
    "ERR_FEDERATION_WRITE_CROSS_SOURCE: M 的写链路跨连接（sources: a, b）；同连接内跨 db/schema 才可同事务，跨连接无跨源事务";
// PrimaryOnly's notice for the same split; the expected plan holds it twice, in
// writeLinks.degraded and in the plan's top-level degraded list.
constexpr const char* kPrimaryOnlyNotice =
    R"({"code": "writePrimaryOnly", "layer": "federation",
        "message": "M 的写链路跨连接（sources: a, b）；按策略 writePrimaryOnly 仅写主链路，从链路未同步",
        "hint": "将同名链路收敛到同一连接，或由上游补偿同步"})";

// Expected plan after PrimaryOnly on a split M: writeLinks keeps only the primary target in a and
// is not atomic. degraded_before is spliced verbatim ahead of the notice in the top-level list, so
// when it is not empty it must end with ", ".
std::string primary_only_plan(const char* degraded_before) {
  return std::string(R"({"command": 1, "writeLinks": {"atomic": false, "source": "a",
      "targets": [{"source": "a", "database": null, "schema": null}], "degraded": [)") +
         kPrimaryOnlyNotice + R"(]}, "degraded": [)" + degraded_before + kPrimaryOnlyNotice + "]}";
}

const std::string kPrimaryOnlyFresh = primary_only_plan("");
const std::string kPrimaryOnlyAfter = primary_only_plan(R"({"code": "relationSkipped"}, )");

// A single distinct target adds nothing; several targets in one source add writeLinks with atomic
// true and an empty degraded list. A top-level degraded that is not a list stays as it is when no
// notice is added (5 below) but is replaced when one is ("x"). Targets from several models are
// gathered in the order of written, with source taken from the first, here "a".
INSTANTIATE_TEST_SUITE_P(
    Links, AttachWriteLinks,
    testing::Values(
        LinkCase{"SingleLocationLeavesThePlan", {at("M", {kA})}, {"M"}, WriteLinkPolicy::Reject,
                 R"({"command": 1})", R"({"command": 1})"},
        LinkCase{"IdenticalLocationsCountOnce", {at("M", {kA, kA})}, {"M"}, WriteLinkPolicy::Reject,
                 R"({"command": 1})", R"({"command": 1})"},
        LinkCase{"SameSourceIsAtomic", {at("M", {kA, kA2})}, {"M"}, WriteLinkPolicy::Reject,
                 R"({"command": 1, "degraded": 5})",
                 R"({"command": 1, "degraded": 5, "writeLinks": {"atomic": true, "source": "a", "degraded": [],
                     "targets": [{"source": "a", "database": null, "schema": null},
                                 {"source": "a", "database": "db2", "schema": null}]}})"},
        // Two locations that differ in role alone are one place to write.
        LinkCase{"RoleOnlyDifferenceIsOneTarget",
                 {at("M", {kA, Location{.source = "a", .role = Role::Cache, .priority = 2}})}, {"M"},
                 WriteLinkPolicy::Reject, R"({"command": 1})",
                 R"({"command": 1, "writeLinks": {"atomic": true, "source": "a", "degraded": [],
                     "targets": [{"source": "a", "database": null, "schema": null}]}})"},
        LinkCase{"SplitRejected", {at("M", {kA, kB})}, {"M"}, WriteLinkPolicy::Reject, R"({"command": 1})",
                 kSplitMessage, true},
        LinkCase{"SplitPrimaryOnly", {at("M", {kA, kB})}, {"M"}, WriteLinkPolicy::PrimaryOnly, R"({"command": 1})",
                 kPrimaryOnlyFresh.c_str()},
        LinkCase{"NoticeAppendedAfterEarlierOnes", {at("M", {kA, kB})}, {"M"}, WriteLinkPolicy::PrimaryOnly,
                 R"({"command": 1, "degraded": [{"code": "relationSkipped"}]})", kPrimaryOnlyAfter.c_str()},
        LinkCase{"NonListDegradedReplaced", {at("M", {kA, kB})}, {"M"}, WriteLinkPolicy::PrimaryOnly,
                 R"({"command": 1, "degraded": "x"})", kPrimaryOnlyFresh.c_str()},
        // Refusal is decided per model: two models each at one place are not
        // split, though no transaction covers both.
        LinkCase{"TwoModelsTwoSources", {at("M", {kA}), at("N", {kB})}, {"M", "N"}, WriteLinkPolicy::Reject,
                 R"({"steps": []})",
                 R"({"steps": [], "writeLinks": {"atomic": false, "source": "a", "degraded": [],
                     "targets": [{"source": "a", "database": null, "schema": null},
                                 {"source": "b", "database": null, "schema": "s"}]}})"},
        LinkCase{"PlanNotAnObject", {at("M", {kA, kA2})}, {"M"}, WriteLinkPolicy::Reject, "[1]", "[1]"},
        LinkCase{"UnregisteredModel", {at("M", {kA})}, {"M", "Nope"}, WriteLinkPolicy::Reject, "{}",
                 "Schema 未注册: Nope", true}),
    case_name<LinkCase>);

// With no located items the schema's own source and database form the single target, and no notice
// is left.
TEST(ResolveWriteLinks, EmptyListFallsBackToTheDeclaredLocation) {
  schema::Schema s;
  s.name = "M";
  s.source = "main";
  s.database = "db";
  auto links = resolve_write_links(s, {}, WriteLinkPolicy::Reject);
  ASSERT_TRUE(links.ok()) << links.error();
  EXPECT_EQ(links.value().source, "main");
  ASSERT_EQ(links.value().targets.size(), 1u);
  EXPECT_EQ(links.value().targets[0], (Location{.source = "main", .database = "db"}));
  EXPECT_TRUE(links.value().degraded.empty());
}

}  // namespace
}  // namespace orvane::command::write_links
