// SQL writes through the translation entry: the exact statements, parameters,
// returned columns and row shapes of insertOne, insertMany, updateMany,
// deleteMany, findOneAndUpdate and upserts per dialect, and the refusals
// with their messages (tests/data/sql_write_cases.jsonl).
#include <gtest/gtest.h>

#include <string>

#include "backends.hpp"
#include "dialect/translate.hpp"
#include "json_print.hpp"
#include "jsonl_cases.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::jsonl_case_name;
using ::orvane::test::jsonl_cases;

using ::orvane::test::kAllBackends;

const char* const kWriteModels[] = {
    R"({"name": "Item", "collection": "items", "timestamps": false,
        "fields": {"name": "string", "n": "number", "active": "boolean", "meta": "object", "tags": "array",
                   "createdAt": "number", "email": "string"},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}]})",
    R"({"name": "Seq", "collection": "seqs", "timestamps": false,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "v": "int"}})",
    R"({"name": "Ledger", "collection": "ledgers", "database": "app", "schema": "acc", "timestamps": false,
        "fields": {"owner": "string", "total": "number"}})",
    R"({"name": "Odd", "collection": "odds", "timestamps": false, "fields": {"a,b": "string", "c": "string"}})",
};

const schema::registry::Registry& write_registry() {
  static const schema::registry::Registry r = [] {
    schema::registry::Registry out;
    for (const char* def : kWriteModels) {
      auto st = out.register_(Json::parse(def));
      EXPECT_TRUE(st.ok()) << st.error();
    }
    return out;
  }();
  return r;
}

// A statement as the case files write it: its text, parameters and write
// flag, the returned columns when there are any, and the row shape's columns
// as [alias, path, "bool" | "json" | ""] with its presence alias.
Json written_form(const Json& stmt) {
  Json out = Json::object();
  out["text"] = stmt.at("text");
  out["params"] = stmt.at("params");
  out["isWrite"] = stmt.at("isWrite");
  if (!stmt.at("returning").empty()) out["returning"] = stmt.at("returning");
  const Json& shape = stmt.at("rowShape");
  if (!shape.is_null()) {
    Json columns = Json::array();
    for (const Json& col : shape.at("columns")) {
      std::string flag = col.at("bool").get<bool>() ? "bool" : col.at("json").get<bool>() ? "json" : "";
      columns.push_back(Json::array({col.at("alias"), col.at("path"), flag}));
    }
    out["shape"] = Json{{"columns", std::move(columns)}, {"present", shape.at("present")}};
  }
  return out;
}

class WriteTest : public testing::TestWithParam<Json> {};

TEST_P(WriteTest, TranslatesPerDialect) {
  const Json& c = GetParam();
  for (Backend b : kAllBackends) {
    SCOPED_TRACE(std::string(b.name()));
    auto reply = translate::translate(b, c.at("cmd"), write_registry());
    const Json& expected = c.contains("error") ? c : c.at(std::string(b.name()));
    if (expected.contains("error")) {
      ASSERT_FALSE(reply.ok()) << reply.value();
      EXPECT_EQ(reply.error(), expected.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->at("backend"), b.name());
    // Writes refuse what they cannot express; they never degrade.
    EXPECT_EQ(reply->at("warnings"), Json::array());
    EXPECT_EQ(reply->at("unsupported"), Json::array());
    Json stmts = Json::array();
    for (const Json& stmt : reply->at("stmts")) stmts.push_back(written_form(stmt));
    EXPECT_EQ(stmts, expected.at("stmts"));
    // The rows of exactly one statement are the result, when the kind
    // hands rows back at all.
    std::size_t shaped = 0;
    for (const Json& stmt : reply->at("stmts")) shaped += stmt.at("rowShape").is_null() ? 0 : 1;
    EXPECT_EQ(shaped, c.at("cmd").at("kind") == "findOneAndUpdate" ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTest, testing::ValuesIn(jsonl_cases("sql_write_cases.jsonl")), jsonl_case_name);

// Column names are worked out when a model is registered: a model registered
// again is written with its new fields' columns, and a name it no longer
// declares is left out, on every registration path.
TEST(WriteColumns, FollowTheModelRegisteredLast) {
  const Json insert = Json::parse(
      R"({"kind": "insertOne", "collection": "ps", "doc": {"_id": "p1", "userName": "a", "fullName": "b"}})");
  auto text = [&](const schema::registry::Registry& r) {
    auto reply = translate::translate(Backend::Postgres, insert, r);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply->at("stmts")[0].at("text").get<std::string>() : std::string();
  };
  const Json first = Json::parse(R"({"name": "P", "collection": "ps", "timestamps": false,
                                     "fields": {"userName": "string"}})");
  const Json second = Json::parse(R"({"name": "P", "collection": "ps", "timestamps": false,
                                      "fields": {"fullName": "string"}})");
  schema::registry::Registry one_by_one;
  ASSERT_TRUE(one_by_one.register_(first).ok());
  EXPECT_EQ(text(one_by_one), R"(INSERT INTO "ps" ("_id", "user_name", "__present") VALUES ($1, $2, $3))");
  ASSERT_TRUE(one_by_one.register_(second).ok());
  EXPECT_EQ(text(one_by_one), R"(INSERT INTO "ps" ("_id", "full_name", "__present") VALUES ($1, $2, $3))");

  schema::registry::Registry batched;
  std::vector<schema::registry::LocatedItem> items;
  items.push_back({first, {}});
  ASSERT_TRUE(batched.register_batch(std::move(items), nullptr).ok());
  items.clear();
  items.push_back({second, {}});
  ASSERT_TRUE(batched.register_batch(std::move(items), nullptr).ok());
  EXPECT_EQ(text(batched), text(one_by_one));
}

}  // namespace
}  // namespace orvane::dialect
