// Building a Schema from a definition object: the order of the steps, the
// timestamp fields, relations, top-level values and the declared location.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/reach.hpp"
#include "schema/registry/builder.hpp"
#include "schema_model_json.hpp"
#include "case_name.hpp"

namespace orvane::schema::registry {
namespace {

using ::orvane::test::case_name;

// The described schema must hold every key of `expected` with an equal value;
// a key given as "<absent>" must be missing.
void expect_facts(const Json& described, const Json& expected) {
  // Only the keys listed in expected are checked; other keys of the described schema are ignored.
  for (const auto& [key, value] : expected.items()) {
    // The "<absent>" marker asks for a missing key rather than a value to compare.
    if (value == "<absent>") {
      EXPECT_FALSE(described.contains(key)) << key << ": " << described[key].dump();
    } else {
      // ASSERT ends this call when the key is missing, before it is read on the next line.
      ASSERT_TRUE(described.contains(key)) << key;
      EXPECT_EQ(described[key], value) << key;
    }
  }
}

// One schema definition, with either the facts expected after a successful build or the exact
// error expected.
struct BuildCase {
  std::string name;
  // Raw JSON text, parsed inside the test.
  const char* definition;
  const char* expected;     // facts of the described schema, when it builds
  // An empty string means the build must succeed.
  const char* error = "";   // exact message, when it fails
  // Passed to build_schema; left default-constructed unless the case is about location.
  Location location = {};
};

// Makes gtest print only the case name instead of the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class SchemaBuilder : public ::testing::TestWithParam<BuildCase> {};

// Every case builds under the same name "User" and collection "users". The name and collection in
// a definition never change the result.
TEST_P(SchemaBuilder, BuildsOrRefuses) {
  const auto& c = GetParam();
  auto r = build_schema(Json::parse(c.definition), "User", "users", c.location);
  // A non-empty error text selects the failure path.
  if (*c.error != '\0') {
    // If the build succeeds where it should fail, the described schema is printed to show what was
    // built.
    ASSERT_FALSE(r.ok()) << model_json::describe(r.value()).dump();
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  expect_facts(model_json::describe(*r), Json::parse(c.expected));
}

// The two fields added when timestamps are on, both optional numbers.
constexpr const char* kStampFields =
    R"({"createdAt": {"type": "number", "required": false},
        "updatedAt": {"type": "number", "required": false}})";

// Name, collection and an empty idPrefix are filled in, with the stamp fields and empty
// collections. read, write and the location parts must be missing, not null.
const std::string kEmptyModel = std::string(R"({"name": "User", "collection": "users", "idPrefix": "",
    "fields": )") + kStampFields + R"(, "relations": {}, "computes": [], "triggers": {}, "indexes": [],
    "timestamps": true, "read": "<absent>", "write": "<absent>", "source": "<absent>",
    "database": "<absent>", "schema": "<absent>"})";

// timestamps true, "ms", "s", null or missing all add the stamp fields, and false adds none.
// Anything else fails, with the value dumped compactly and its keys sorted. A relation gets type
// "many", localField "_id" and foreignField equal to its name; empty texts fall back to these.
// Names are compared after lowercasing and dropping underscores, so "user_name" and "userName"
// both become "username". Steps fail in this order: timestamps, fields, computes, triggers, then
// conflicts.
INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaBuilder,
    ::testing::Values(
        // The described form of a whole schema: every optional part absent.
        BuildCase{"EmptyDefinition", "{}", kEmptyModel.c_str()},
        BuildCase{"NameAndCollectionFromArguments",
                  R"({"name": "Other", "collection": "others", "replica": true, "_isArchive": true})",
                  kEmptyModel.c_str()},
        BuildCase{"TimestampsMs", R"({"timestamps": "ms"})", kEmptyModel.c_str()},
        BuildCase{"TimestampsSeconds", R"({"timestamps": "s"})", kEmptyModel.c_str()},
        BuildCase{"TimestampsNull", R"({"timestamps": null})", kEmptyModel.c_str()},
        BuildCase{"TimestampsFalse", R"({"timestamps": false})", R"({"fields": {}, "timestamps": false})"},
        BuildCase{"TimestampsCaseMatters", R"({"timestamps": "MS"})", "",
                  R"(timestamps 仅支持 true/false/'ms'/'s'，实际 "MS")"},
        BuildCase{"TimestampsNumber", R"({"timestamps": 1})", "", "timestamps 仅支持 true/false/'ms'/'s'，实际 1"},
        BuildCase{"TimestampsObject", R"({"timestamps": {"unit": "ms", "a": [1, "x\"y"]}})", "",
                  R"(timestamps 仅支持 true/false/'ms'/'s'，实际 {"a":[1,"x\"y"],"unit":"ms"})"},
        BuildCase{"DeclaredStampKept", R"({"fields": {"createdAt": {"type": "date", "required": true}}})",
                  R"({"fields": {"createdAt": {"type": "date", "required": true},
                                 "updatedAt": {"type": "number", "required": false}}})"},

        // ---- relations
        BuildCase{"RelationDefaults", R"({"relations": {"author": {"model": "User"}}})",
                  R"({"relations": {"author": {"model": "User", "type": "many", "localField": "_id",
                                               "foreignField": "author"}}})"},
        BuildCase{"RelationNotObject", R"({"relations": {"author": "User"}})",
                  R"({"relations": {"author": {"model": "", "type": "many", "localField": "_id",
                                               "foreignField": "author"}}})"},
        BuildCase{"RelationEmptyTexts",
                  R"({"relations": {"r": {"model": "", "type": "", "localField": "", "foreignField": "",
                                          "read": []}}})",
                  R"({"relations": {"r": {"model": "", "type": "many", "localField": "_id",
                                          "foreignField": "r", "read": []}}})"},
        BuildCase{"RelationEveryKey",
                  R"({"relations": {"owner": {"model": "Account", "type": "one", "localField": "ownerId",
                                              "foreignField": "_id", "read": ["admin"]}}})",
                  R"({"relations": {"owner": {"model": "Account", "type": "one", "localField": "ownerId",
                                              "foreignField": "_id", "read": ["admin"]}}})"},
        BuildCase{"RelationRuleAsTextRefused", R"({"relations": {"owner": {"model": "Account", "read": "admin"}}})",
                  "", R"(schema "User" 关系 "owner" 的 read 规则必须是角色名数组（如 ["admin"]），实际 "admin")"},
        BuildCase{"RelationTypeKeptUnchecked", R"({"relations": {"t": {"model": 5, "type": "several"}}})",
                  R"({"relations": {"t": {"model": "", "type": "several", "localField": "_id",
                                          "foreignField": "t"}}})"},
        // A relation's name is the key its documents take in the parent.
        BuildCase{"RelationNamedIdRefused", R"({"relations": {"_id": {"model": "Post"}}})", "",
                  R"(schema "User" 的关系名 "_id"：关联文档会取代文档的 _id，无法作为关系名)"},
        BuildCase{"RelationNamedEmptyRefused", R"({"relations": {"": {"model": "Post"}}})", "",
                  R"(schema "User" 的关系名为空：无法作为文档的键)"},
        BuildCase{"RelationDottedNameRefused", R"({"relations": {"a.b": {"model": "Post"}}})", "",
                  R"(schema "User" 的关系名 "a.b" 含 "."：写入时会被当作嵌套路径，无法按该名写入（嵌套字段请在 object 字段的 fields 中声明）)"},
        BuildCase{"RelationPlannerKeyRefused", R"({"relations": {"__rp0__posts": {"model": "Post"}}})", "",
                  R"(schema "User" 的关系名 "__rp0__posts" 以规划器自用的前缀开头（关系谓词的查找 "__rp…"、其嵌套查找与关系分页的行号 "__rn…"，不分大小写）：读写时会被当作它们)"},
        BuildCase{"RelationsArray", R"({"relations": [{"model": "User"}]})", R"({"relations": {}})"},

        // ---- top-level values, kept leniently
        BuildCase{"TopLevelValues",
                  R"({"idPrefix": "usr_", "read": ["admin"], "write": [],
                      "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}, "raw", 3]})",
                  R"({"idPrefix": "usr_", "read": ["admin"], "write": [],
                      "indexes": [{"keys": {"email": 1}, "options": {"unique": true}}, "raw", 3]})"},
        BuildCase{"TopLevelWrongKinds", R"({"idPrefix": 5, "read": null, "indexes": {"keys": {}}})",
                  R"({"idPrefix": "", "read": "<absent>", "write": "<absent>", "indexes": []})"},
        // A rule of another kind, read as no rule, would open the model.
        BuildCase{"ModelRuleAsTextRefused", R"({"read": ["admin"], "write": "creator"})", "",
                  R"(schema "User" 的 write 规则必须是角色名数组（如 ["admin"]），实际 "creator")"},
        BuildCase{"ModelRuleWithOtherEntriesRefused", R"({"read": [7]})", "",
                  R"(schema "User" 的 read 规则只能列角色名字符串，实际含 7)"},

        // ---- computes and triggers see what earlier steps built
        BuildCase{"ComputeOverDeclaredRelation",
                  R"({"relations": {"lessons": {"model": "Lesson"}},
                      "computes": {"total": {"agg": {"$count": "lessons"}}}})",
                  R"({"computes": [["total", {"type": "any", "depends": [], "fn": false, "asyncFn": false,
                                              "agg": {"$count": "lessons"}}]]})"},
        BuildCase{"TriggerOnStampField",
                  R"({"triggers": {"update": [{"fnRef": "touch", "onFields": ["updatedAt"]}]}})",
                  R"({"triggers": {"update": [{"name": "", "onFields": ["updatedAt"],
                                               "body": {"fnRef": "touch", "args": null}}]}})"},
        BuildCase{"TriggerOnStampFieldWithoutStamps",
                  R"({"timestamps": false, "triggers": {"update": [{"fnRef": "touch", "onFields": ["updatedAt"]}]}})",
                  "", R"(User.triggers.update[0] 的 onFields 字段 "updatedAt" 未在 schema 中声明)"},

        // ---- name conflicts across fields, relations and computes
        BuildCase{"FieldAndRelationConflict",
                  R"({"fields": {"userName": "string"}, "relations": {"user_name": {"model": "User"}}})", "",
                  R"(ERR_NAME_CONFLICT:名称 "user_name" 与 "userName" 归一后相同（username）)"},
        BuildCase{"RelationAndComputeConflict",
                  R"({"relations": {"lessons": {}}, "computes": {"Lessons": {"fn": true}}})", "",
                  R"(ERR_NAME_CONFLICT:名称 "Lessons" 与 "lessons" 归一后相同（lessons）)"},
        // Inside a group names go in byte order: "User_name" sorts before "userName".
        BuildCase{"ConflictInsideFieldsInByteOrder",
                  R"({"fields": {"userName": "string", "User_name": "string"}})", "",
                  R"(ERR_NAME_CONFLICT:名称 "userName" 与 "User_name" 归一后相同（username）)"},
        BuildCase{"ReservedFieldName", R"({"fields": {"type": "string"}})", "",
                  R"(ERR_NAME_CONFLICT:名称 "type" 归一后命中契约保留键 "type")"},
        BuildCase{"StampFieldConflictsWithRelation", R"({"relations": {"created_at": {"model": "X"}}})", "",
                  R"(ERR_NAME_CONFLICT:名称 "created_at" 与 "createdAt" 归一后相同（createdat）)"},
        BuildCase{"NoStampNoConflict", R"({"timestamps": false, "relations": {"created_at": {"model": "X"}}})",
                  R"({"relations": {"created_at": {"model": "X", "type": "many", "localField": "_id",
                                                   "foreignField": "created_at"}}})"},
        BuildCase{"IdIsNotANameConflict", R"({"timestamps": false, "fields": {"_id": "string", "id": "string"}})",
                  R"({"fields": {"_id": {"type": "string", "required": false},
                                 "id": {"type": "string", "required": false}}})"},

        // ---- precedence: the first failing step is reported
        BuildCase{"TimestampsBeforeFields", R"({"timestamps": 0, "fields": {"a": 1}})", "",
                  "timestamps 仅支持 true/false/'ms'/'s'，实际 0"},
        BuildCase{"FieldsBeforeComputes", R"({"fields": {"a": 1}, "computes": {"c": {"agg": true}}})", "",
                  "字段 a 定义类型非法（须为类型字符串或对象）"},
        BuildCase{"ComputesBeforeTriggers",
                  R"({"computes": {"c": {"agg": true}}, "triggers": {"bad": []}})", "",
                  R"(计算列 "c" 的 agg 必须是对象，如 {"$count": "lessons"})"},
        BuildCase{"TriggersBeforeConflicts",
                  R"({"fields": {"type": "string"}, "triggers": {"insert": [{}]}})", "",
                  "User.triggers.insert[0] 必须二选一：命令式（into+op+data）或回调式（fnRef），不可同给或同缺"},

        // ---- the declared location
        BuildCase{"LocationDefault", "{}",
                  R"({"source": "<absent>", "database": "<absent>", "schema": "<absent>"})", "",
                  Location{"default", "", "", Role::Primary, 3}},
        BuildCase{"LocationNamed", "{}",
                  R"({"source": "pg1", "database": "<absent>", "schema": "app"})", "",
                  Location{"pg1", "", "app", Role::Replica, 1}},
        BuildCase{"LocationFull", "{}", R"({"source": "Default", "database": "app", "schema": "public"})", "",
                  Location{"Default", "app", "public", std::nullopt, std::nullopt}}),
    case_name<BuildCase>);

// The built schema keeps only the source, database and schema parts of the location it is given.
// The role and the fifth member come back empty, so the built location no longer matches the
// registered slice.
TEST(SchemaBuilderLocation, DeclaresSourceDatabaseAndSchemaOnly) {
  const Location registered{"pg1", "app", std::nullopt, Role::Primary, 1};
  auto r = build_schema(Json::object(), "User", "users", registered);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->location(), (Location{"pg1", "app", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r->location().slice_contains({registered}));
}

// The field a name reaches on a SQL source is found through the index that
// registration builds, and answers as a search of every field does on the
// same fields made by hand.
struct ReachCase {
  // Label used by case_name.
  std::string name;
  // The name looked up, as a SQL source might spell it.
  std::string ref;
  const char* field;  // nullptr: none
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class SchemaBuilderReach : public testing::TestWithParam<ReachCase> {};

// Each lookup runs twice: on the built schema, and on a Schema whose fields are copied in one by
// one without the build. Both must give the same field.
TEST_P(SchemaBuilderReach, IndexAnswersAsTheSearch) {
  const auto& c = GetParam();
  auto built = build_schema(Json::parse(R"({"timestamps": false, "fields": {
      "email": "string", "homePage": "string", "__Raw": "string", "profile": "object", "ZIP": "string",
      "café": "string"}})"),
                            "User", "users", Location{});
  ASSERT_TRUE(built.ok()) << built.error();
  Schema by_hand;
  // Copied entry by entry, so this map never goes through build_schema.
  for (const auto& [name, def] : built->fields) by_hand.fields[name] = def;
  for (const Schema* model : {&built.value(), &by_hand}) {
    const std::string* field = column_field(*model, c.ref);
    EXPECT_EQ(field == nullptr ? "<none>" : *field, c.field == nullptr ? "<none>" : c.field)
        << (model == &by_hand ? "by hand" : "built");
  }
}

// A name reaches a field whatever its case, separators or surrounding blanks. Word breaks still
// count: "home_page" and "HOME-PAGE" reach homePage, while "homepage" does not, and "e-mail" does
// not reach email. A dotted path reaches only an object field under its own spelling. "_id" and
// the empty name reach nothing.
INSTANTIATE_TEST_SUITE_P(
    SchemaBuilder, SchemaBuilderReach,
    testing::Values(ReachCase{"Declared", "email", "email"}, ReachCase{"UpperCase", "EMAIL", "email"},
                    ReachCase{"TrailingSeparator", "Email_", "email"}, ReachCase{"Blanks", " email ", "email"},
                    ReachCase{"OtherWords", "e-mail", nullptr}, ReachCase{"SnakeOfCamel", "home_page", "homePage"},
                    ReachCase{"ShoutedSnake", "HOME-PAGE", "homePage"}, ReachCase{"OneWord", "homepage", nullptr},
                    ReachCase{"KeptAsWrittenAnyCase", "__RAW", "__Raw"}, ReachCase{"UpperField", "Zip", "ZIP"},
                    ReachCase{"NonAsciiDropped", "caf", "café"}, ReachCase{"PathIntoJson", "profile.city", "profile"},
                    ReachCase{"PathUnderOtherSpelling", "Profile.city", nullptr},
                    ReachCase{"PathBelowText", "email.x", nullptr}, ReachCase{"Id", "_id", nullptr},
                    ReachCase{"Empty", "", nullptr}),
    case_name<ReachCase>);

// The hash index of the fields follows the map when it is copied or moved:
// a copy finds its own fields, never the ones of the map it came from.
TEST(SchemaBuilderFieldMap, CopiesAndMovesFindTheirOwnFields) {
  // A thousand fields with columns "F_0" to "F_999", named "f0" to "f999", are enough to exercise
  // the column index.
  std::optional<FieldMap> original(std::in_place);
  for (int i = 0; i < 1000; ++i) {
    FieldDef def;
    def.column = "F_" + std::to_string(i);
    original->emplace("f" + std::to_string(i), std::move(def));
  }
  // Builds the column index before copying, so the copy must carry or rebuild it.
  original->index_columns();
  FieldMap copy = *original;
  // Destroying the original means any index entry still pointing into it would dangle rather than
  // quietly match.
  original.reset();
  std::map<std::string, const FieldDef*> own;
  // Records the addresses of the copy's own entries; every later lookup must return exactly these.
  for (const auto& [name, def] : copy) own[name] = &def;
  for (const auto& [name, def] : own) {
    auto found = copy.find(name);
    ASSERT_NE(found, copy.end()) << name;
    EXPECT_EQ(&found->second, def) << name;
    // "f_7" finds column "F_7", so column lookup ignores case, and it must land on the copy's
    // entry.
    EXPECT_EQ(&copy.find_column("f_" + name.substr(1))->second, def) << name;
  }
  // One past the last name finds nothing.
  EXPECT_EQ(copy.find("f1000"), copy.end());

  FieldMap moved = std::move(copy);
  EXPECT_EQ(&moved.find("f7")->second, own["f7"]);
  // After the move, the moved-from map is empty and its lookups find nothing.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find("f7"), copy.end());
  // A field added after its columns were indexed leaves them to the search.
  moved.emplace("g", FieldDef{});
  // Adding a field clears the indexed flag.
  EXPECT_FALSE(moved.columns_indexed());
  EXPECT_EQ(moved.find_column("f_7"), moved.end());
  EXPECT_NE(moved.find("g"), moved.end());
}

// A double column holds integers exactly up to 2^53 only; whole-number
// columns and values that are not integers are never rounded.
TEST(SchemaRoundsInColumn, OnlyIntegersPastTwoToTheFiftyThreeInDoubleColumns) {
  // 2^53, the largest integer a double holds with every smaller one exact.
  const std::int64_t limit = std::int64_t{1} << 53;
  struct Case {
    const char* type;
    Json value;
    bool rounds;
  };
  // Only "number", "float" and "double" round, and only integers whose magnitude passes 2^53:
  // limit stays exact while limit+1 rounds. 1e300 is already a double, so it does not count. The
  // type name is matched with case, so "Number" never rounds. Booleans and numeric strings never
  // round.
  const Case cases[] = {
      {"number", Json(limit), false},         {"number", Json(limit + 1), true},
      {"float", Json(-limit - 1), true},      {"double", Json(-limit), false},
      {"double", Json(UINT64_MAX), true},     {"number", Json(1e300), false},
      {"int", Json(limit + 1), false},        {"long", Json(UINT64_MAX), false},
      {"string", Json(limit + 1), false},     {"Number", Json(limit + 1), false},
      {"number", Json(true), false},          {"number", Json("9007199254740993"), false},
  };
  for (const Case& c : cases) {
    // Type and value name the failing row.
    EXPECT_EQ(schema::rounds_in_column(c.type, c.value), c.rounds) << c.type << " " << c.value.dump();
  }
}

}  // namespace
}  // namespace orvane::schema::registry
