// Finding a model by data-source location and by a command's route,
// including tenants whose database or schema the command overrides.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "location_of.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::schema::registry {
namespace {

using ::orvane::test::case_name;
using OptText = std::optional<std::string>;

using ::orvane::test::at;

struct Declared {
  std::string name;
  Location location;
};

struct LocateCase {
  std::string name;
  std::vector<Declared> declared;  // every one with the collection "orders"
  std::string source;
  OptText database, schema;
  std::string expected;  // the model's name, or the failure text
};

class LocateTest : public testing::TestWithParam<LocateCase> {};

TEST_P(LocateTest, ForCommand) {
  const auto& c = GetParam();
  Registry r;
  std::vector<LocatedItem> items;
  for (const auto& d : c.declared) {
    Json defn{{"name", d.name}, {"collection", "orders"}};
    if (d.location.database) defn["database"] = *d.location.database;
    if (d.location.schema) defn["schema"] = *d.location.schema;
    items.push_back(LocatedItem{std::move(defn), d.location});
  }
  auto st = r.register_batch(items, nullptr);
  ASSERT_TRUE(st.ok()) << st.error();
  auto found = r.get_for_command(c.source, c.database, c.schema, "orders");
  if (found.ok()) {
    EXPECT_EQ(found.value()->name, c.expected);
  } else {
    EXPECT_EQ(found.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Route, LocateTest,
    testing::Values(
        LocateCase{"ExactPlace", {{"A", at("s", "a")}, {"B", at("s")}}, "s", "a", std::nullopt, "A"},
        LocateCase{"EmptyDatabaseIsNone", {{"A", at("s", "a")}, {"B", at("s")}}, "s", "", std::nullopt, "B"},
        LocateCase{"OneCandidateServesATenant", {{"A", at("s")}}, "s", "tenant_7", std::nullopt, "A"},
        LocateCase{"OneCandidateWhateverItsDatabase", {{"A", at("s", "a")}}, "s", "b", std::nullopt, "A"},
        LocateCase{"StructuralDeclarationWins", {{"A", at("s", "a")}, {"B", at("s")}}, "s", "t9", std::nullopt, "B"},
        LocateCase{"SeveralQualifiedCandidates",
                   {{"A", at("s", "a")}, {"B", at("s", "b")}},
                   "s",
                   "",
                   std::nullopt,
                   "命令定位 (s, Some(\"\"), None, orders) 存在多个结构 schema（多租户 override 需唯一的 "
                   "(source, collection) 结构声明）"},
        LocateCase{"OtherSource",
                   {{"A", at("s")}},
                   "default",
                   "", std::nullopt,
                   "Schema 未定位（source = default, database = None, schema = None, collection = orders）"}),
    case_name<LocateCase>);

// The registry keeps one model per table at a place, but a command still
// names its collection as its model writes it: another spelling of the same
// table is no model's, at the place or for a tenant.
TEST(Locate, ACommandNamesTheCollectionAsWritten) {
  Registry r;
  ASSERT_TRUE(r.register_batch({LocatedItem{Json{{"name", "A"}, {"collection", "adminNotes"}}, at("s")}}, nullptr).ok());
  ASSERT_TRUE(r.get_for_command("s", std::nullopt, std::nullopt, "adminNotes").ok());
  EXPECT_EQ(r.get_for_command("s", "tenant", std::nullopt, "adminNotes").value()->name, "A");
  EXPECT_EQ(r.get_for_command("s", std::nullopt, std::nullopt, "admin_notes").error(),
            "Schema 未定位（source = s, database = None, schema = None, collection = admin_notes）");
  EXPECT_FALSE(r.get_for_command("s", "tenant", std::nullopt, "admin_notes").ok());
}

}  // namespace
}  // namespace orvane::schema::registry
