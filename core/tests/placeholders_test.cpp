// Marked placeholders: settling a finished plan lists each one's place and
// leaves every other value, an equal text of the caller's included, alone.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "command/placeholders.hpp"
#include "json_print.hpp"

namespace orvane::command::placeholders {
namespace {

using ::orvane::test::case_name;

struct SettleCase {
  std::string name;
  Json holder;    // with marked values
  Json expected;  // settled
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

Json marked_step(Json filter) {
  Json step = Json::object();
  step["command"] = Json{{"filter", std::move(filter)}, {"kind", "deleteMany"}};
  return step;
}

class Settle : public testing::TestWithParam<SettleCase> {};

TEST_P(Settle, ListsEveryMarkedPlaceInDocumentOrder) {
  Json holder = GetParam().holder;
  settle(holder);
  EXPECT_EQ(holder, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Settle,
    testing::Values(
        SettleCase{"NoneListsNothing", marked_step(Json{{"a", "{{step.0._id}}"}}),
                   marked_step(Json{{"a", "{{step.0._id}}"}})},
        // Array elements by index, keys in their order; the caller's equal
        // text beside the marked one stays unlisted.
        SettleCase{"NestedInArrays",
                   marked_step(Json{{"$and", Json::array({Json{{"a", "{{step.0._id}}"}},
                                                          Json{{"b", Json::array({1, mark("{{step.0._id}}")})}}})},
                                    {"c", mark("{{now}}")}}),
                   [] {
                     Json out = marked_step(Json{{"$and", Json::array({Json{{"a", "{{step.0._id}}"}},
                                                                       Json{{"b", Json::array({1, "{{step.0._id}}"})}}})},
                                                 {"c", "{{now}}"}});
                     out["placeholders"] = Json::array(
                         {entry(Json::array({"command", "filter", "$and", 1, "b", 1}), "{{step.0._id}}"),
                          entry(Json::array({"command", "filter", "c"}), "{{now}}")});
                     return out;
                   }()},
        // Settling twice lists nothing more: a settled value is a text.
        SettleCase{"ListAlreadyThere",
                   [] {
                     Json out = marked_step(Json{{"a", mark("{{now}}")}});
                     settle(out);
                     return out;
                   }(),
                   [] {
                     Json out = marked_step(Json{{"a", "{{now}}"}});
                     out["placeholders"] = Json::array({entry(Json::array({"command", "filter", "a"}), "{{now}}")});
                     return out;
                   }()}),
    case_name<SettleCase>);

TEST(Placeholders, AMarkIsNoTextACallerCanWrite) {
  EXPECT_TRUE(is_marked(mark("{{now}}")));
  EXPECT_FALSE(is_marked(Json("{{now}}")));
  EXPECT_NE(mark("{{now}}"), Json("{{now}}"));
  EXPECT_EQ(readable("字段 \"n\" 不接受值 \"" + mark("{{root.n}}").get<std::string>() + "\""),
            "字段 \"n\" 不接受值 \"{{root.n}}\"");
}

}  // namespace
}  // namespace orvane::command::placeholders
