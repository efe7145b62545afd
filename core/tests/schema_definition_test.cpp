// The schema model's own operations: roles, locations, the autoincrement test,
// and the readers of field and computed-field declarations.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json.hpp"
#include "schema/definition.hpp"
#include "schema_model_json.hpp"
#include "case_name.hpp"

namespace orvane::schema {
namespace {

using model_json::describe;

using ::orvane::test::case_name;

// ---- roles and locations ----------------------------------------------------

TEST(SchemaDefinitionRole, ParsesExactLowerCaseNames) {
  // One row: the exact text handed to parse_role and the role it must yield, where no role means
  // the text must be refused.
  struct Case {
    const char* text;
    std::optional<Role> role;
  };
  // Only the four lower-case names are accepted; a capital letter, a leading or trailing space,
  // empty text and a longer word all fail, so matching is exact, case-sensitive, untrimmed and not
  // by prefix.
  const Case cases[] = {
      {"primary", Role::Primary}, {"replica", Role::Replica}, {"cache", Role::Cache},
      {"archive", Role::Archive}, {"Primary", std::nullopt},  {" cache", std::nullopt},
      {"cache ", std::nullopt},   {"", std::nullopt},         {"primaryx", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_role(c.text);
    if (c.role) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.role);
      // role_name of the parsed role must give back the very input text, so parse_role and
      // role_name are inverses over the four accepted names.
      EXPECT_EQ(role_name(*r), c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message embeds the raw input between fixed text, so for empty input nothing appears
      // between the prefix and the parenthesised list of names.
      EXPECT_EQ(r.error(), std::string("未知链路角色: ") + c.text + "（仅 primary/replica/cache/archive）");
    }
  }
}

TEST(SchemaDefinitionLocation, EqualityComparesAllFiveFields) {
  // Every one of the five fields is set here, so resetting any optional one makes a real
  // difference.
  const Location base{"pg1", "app", "public", Role::Primary, 1};
  // Copies base and applies one edit, so each row below differs from base in exactly one field.
  auto with = [&](auto change) {
    Location l = base;
    change(l);
    return l;
  };
  struct Case {
    const char* what;
    Location other;
    bool equal;
  };
  // Changing a value, or making a present optional absent, breaks equality; only the unchanged
  // copy compares equal.
  const Case cases[] = {
      {"same", base, true},
      {"source", with([](Location& l) { l.source = "pg2"; }), false},
      {"database absent", with([](Location& l) { l.database.reset(); }), false},
      {"schema absent", with([](Location& l) { l.schema.reset(); }), false},
      {"role", with([](Location& l) { l.role = Role::Replica; }), false},
      {"role absent", with([](Location& l) { l.role.reset(); }), false},
      {"priority", with([](Location& l) { l.priority = 2; }), false},
      {"priority absent", with([](Location& l) { l.priority.reset(); }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    // The list's first entry is a default Location, whose source is "default" (see the next test)
    // and so never equals base; the answer rests on c.other alone, showing that membership looks
    // past a non-matching entry and uses the same five-field equality.
    EXPECT_EQ(base.slice_contains({Location{}, c.other}), c.equal) << c.what;
  }
  // An empty slice holds nothing, so the answer is false even for a fully set location.
  EXPECT_FALSE(base.slice_contains({}));

  // An empty database or a priority of 0 is a value, not the absence of one.
  Location no_db;
  // Both sides leave every other field at its default, so the database alone decides the
  // comparison.
  Location empty_db;
  empty_db.database = "";
  EXPECT_NE(no_db, empty_db);
  Location zero_priority;
  zero_priority.priority = 0;
  EXPECT_NE(no_db, zero_priority);
}

TEST(SchemaDefinitionLocation, DeclaredLocationDropsRoleAndPriority) {
  Schema s;
  // A fresh Schema's declared location equals a default Location, and its source reads "default"
  // rather than being empty.
  EXPECT_EQ(s.location(), Location{});
  EXPECT_EQ(s.location().source, "default");

  s.source = "pg1";
  s.database = "app";
  // Matches the declared source and database but also carries a role and a priority, as a
  // registered location would.
  const Location registered{"pg1", "app", std::nullopt, Role::Primary, 1};
  const Location declared = s.location();
  // The declared location keeps source and database but has no role or priority, so under
  // five-field equality it never matches a registered location that has them, and slice_contains
  // finds it in no such list.
  EXPECT_EQ(declared, (Location{"pg1", "app", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_NE(declared, registered);
  EXPECT_FALSE(declared.slice_contains({registered}));
}

TEST(SchemaDefinitionIdStrategy, OnlyAutoincrementOnIdCounts) {
  Schema s;
  // An empty schema has no _id field, so the answer is false.
  EXPECT_FALSE(s.id_is_autoincrement());
  // operator[] creates the field; an autoincrement strategy on any field other than _id is ignored
  // by this check.
  s.fields["other"].strategy = "autoincrement";
  EXPECT_FALSE(s.id_is_autoincrement());
  // _id now exists with a type but no strategy, which is still not enough.
  s.fields["_id"].type = "number";
  EXPECT_FALSE(s.id_is_autoincrement());
  s.fields["_id"].strategy = "autoincrement";
  // Only the strategy "autoincrement" on _id turns the answer true.
  EXPECT_TRUE(s.id_is_autoincrement());
}

// ---- field normalisation ----------------------------------------------------

struct FieldsCase {
  // Shown as the test's name through PrintTo and case_name.
  std::string name;
  // Differs from the JSON text "null": a null pointer here means normalize_fields receives no
  // pointer, while "null" gives it a pointer to a null value.
  const char* fields;       // JSON text; nullptr when the key is absent
  const char* expected;     // described field map, when it succeeds
  // The empty default marks a row that must succeed; any other text is the failure expected word
  // for word.
  const char* error = "";   // exact message, when it fails
};

// A reader's result against a case: the exact failure message when one is
// expected, else the model described as JSON.
template <class R>
void expect_outcome(const R& r, const char* error, const char* expected) {
  // Any non-empty error selects the failure branch; expected is not read there.
  if (*error != '\0') {
    // The streamed message is only built when the assertion fails, that is when r is ok, so
    // value() is read only on a successful result.
    ASSERT_FALSE(r.ok()) << describe(r.value()).dump();
    EXPECT_EQ(r.error(), error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error();
  // Both sides are compared as parsed JSON, so spacing and line breaks in the expected literal
  // carry no weight.
  EXPECT_EQ(describe(r.value()), Json::parse(expected));
}

// gtest calls this to print a failing parameter, so only the row's name appears instead of its raw
// bytes.
void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class SchemaDefinitionFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(SchemaDefinitionFields, NormalisesDeclarations) {
  const auto& c = GetParam();
  // Parsed only when text is given; otherwise the default Json is never looked at, because a null
  // pointer is passed instead.
  const Json input = c.fields ? Json::parse(c.fields) : Json();
  // "M" is the schema name, which appears as schema "M" in the refusal messages below.
  auto r = normalize_fields(c.fields ? &input : nullptr, "M");
  expect_outcome(r, c.error, c.expected);
}

// Input that is not an object gives an empty map; a type string is shorthand for that type with
// required false; unknown keys such as label are dropped; a wrongly typed type, required, fields
// or strategy falls back to its default, required being set only by true; fields stays only when
// truthy, so {}, [] and "x" stay but "", false and null go. Refused: rules other than string
// arrays, definitions neither string nor object, strategies other than autoincrement, and names
// with a dot, leading $, NUL, no ASCII column form or any-case __rn/__rp prefix; the first failing
// name in sorted order is reported.
INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaDefinitionFields,
    ::testing::Values(
        FieldsCase{"Absent", nullptr, "{}"},
        FieldsCase{"NotAnObject", R"([{"a": "string"}])", "{}"},
        FieldsCase{"Text", R"("string")", "{}"},
        FieldsCase{"Null", "null", "{}"},
        FieldsCase{"BriefType", R"({"age": "number", "name": ""})",
                   R"({"age": {"type": "number", "required": false},
                       "name": {"type": "", "required": false}})"},
        FieldsCase{"EmptyObject", R"({"a": {}})", R"({"a": {"type": "", "required": false}})"},
        FieldsCase{"EveryKey",
                   R"({"_id": {"type": "number", "required": true, "default": "x",
                               "read": ["admin", "user"], "write": [],
                               "fields": {"k": "string"}, "strategy": "autoincrement",
                               "label": "ignored"}})",
                   R"({"_id": {"type": "number", "required": true, "default": "x",
                               "read": ["admin", "user"], "write": [],
                               "fields": {"k": "string"}, "strategy": "autoincrement"}})"},
        FieldsCase{"WrongKindsFallBack",
                   R"({"a": {"type": 5, "required": "true", "fields": 0, "strategy": 1}})",
                   R"({"a": {"type": "", "required": false}})"},
        FieldsCase{"NullRuleIsNoRule", R"({"a": {"read": null, "write": null}})",
                   R"({"a": {"type": "", "required": false}})"},
        // A rule read as absent, or skipped down to an empty list, would let
        // everybody in.
        FieldsCase{"RuleAsTextRefused", R"({"a": {"read": "admin"}})", "",
                   R"(schema "M" 字段 "a" 的 read 规则必须是角色名数组（如 ["admin"]），实际 "admin")"},
        FieldsCase{"RuleAsObjectRefused", R"({"a": {"write": {"admin": true}}})", "",
                   R"(schema "M" 字段 "a" 的 write 规则必须是角色名数组（如 ["admin"]），实际 {"admin":true})"},
        FieldsCase{"RuleWithOtherEntriesRefused", R"({"a": {"read": ["admin", 1]}})", "",
                   R"(schema "M" 字段 "a" 的 read 规则只能列角色名字符串，实际含 1)"},
        FieldsCase{"DottedNameRefused", R"({"a.b": "string"})", "",
                   R"(schema "M" 的字段名 "a.b" 含 "."：写入时会被当作嵌套路径，无法按该名写入（嵌套字段请在 object 字段的 fields 中声明）)"},
        FieldsCase{"DollarNameRefused", R"({"$a": "string"})", "",
                   R"(schema "M" 的字段名 "$a" 以 "$" 开头：更新时会被当作操作符，无法按该名写入)"},
        FieldsCase{"NameWithoutPhysicalFormRefused", R"({"ö": "string"})", "",
                   R"(schema "M" 的字段名 "ö" 没有可用的物理列名（只含空白、分隔符或非 ASCII 字符），SQL 无法存放该字段)"},
        FieldsCase{"BlankNameRefused", R"({" ": "string"})", "",
                   R"(schema "M" 的字段名 " " 没有可用的物理列名（只含空白、分隔符或非 ASCII 字符），SQL 无法存放该字段)"},
        FieldsCase{"NulInNameRefused", R"({"a\u0000": "string"})", "",
                   R"(schema "M" 的字段名 "a\u0000" 含 NUL 字符，无法作为字段或列名)"},
        // The planner's own keys beside a model's fields, in any letter case.
        FieldsCase{"RowNumberKeyRefused", R"({"__RN": "number"})", "",
                   R"(schema "M" 的字段名 "__RN" 以规划器自用的前缀开头（关系谓词的查找 "__rp…"、其嵌套查找与关系分页的行号 "__rn…"，不分大小写）：读写时会被当作它们)"},
        FieldsCase{"DrillDownLookupKeyRefused", R"({"__rn0__author": "object"})", "",
                   R"(schema "M" 的字段名 "__rn0__author" 以规划器自用的前缀开头（关系谓词的查找 "__rp…"、其嵌套查找与关系分页的行号 "__rn…"，不分大小写）：读写时会被当作它们)"},
        FieldsCase{"PredicateLookupKeyRefused", R"({"__rp0__posts": "array"})", "",
                   R"(schema "M" 的字段名 "__rp0__posts" 以规划器自用的前缀开头（关系谓词的查找 "__rp…"、其嵌套查找与关系分页的行号 "__rn…"，不分大小写）：读写时会被当作它们)"},
        FieldsCase{"NamesWithAPhysicalFormKept", R"({"tö": "string", "__x": "string", "_id": "string"})",
                   R"({"_id": {"type": "string", "required": false}, "__x": {"type": "string", "required": false},
                       "tö": {"type": "string", "required": false}})"},
        FieldsCase{"RequiredOneIsFalse", R"({"a": {"required": 1}})",
                   R"({"a": {"type": "", "required": false}})"},
        // A declared null default is kept apart from an absent one.
        FieldsCase{"DefaultNullKept", R"({"a": {"default": null}})",
                   R"({"a": {"type": "", "required": false, "default": null}})"},
        FieldsCase{"DefaultValuesKept", R"({"a": {"default": 0}, "b": {"default": {"k": 1}},
                                           "c": {"default": false}})",
                   R"({"a": {"type": "", "required": false, "default": 0},
                       "b": {"type": "", "required": false, "default": {"k": 1}},
                       "c": {"type": "", "required": false, "default": false}})"},
        FieldsCase{"NestedFieldsByTruthiness",
                   R"({"a": {"fields": {}}, "b": {"fields": []}, "c": {"fields": ""},
                       "d": {"fields": false}, "e": {"fields": null}, "f": {"fields": "x"}})",
                   R"({"a": {"type": "", "required": false, "fields": {}},
                       "b": {"type": "", "required": false, "fields": []},
                       "c": {"type": "", "required": false},
                       "d": {"type": "", "required": false},
                       "e": {"type": "", "required": false},
                       "f": {"type": "", "required": false, "fields": "x"}})"},
        // Accepted on any field; nothing but `_id` ever reads it.
        FieldsCase{"AutoincrementOnOtherField", R"({"seq": {"strategy": "autoincrement"}})",
                   R"({"seq": {"type": "", "required": false, "strategy": "autoincrement"}})"},
        FieldsCase{"BadKindNumber", R"({"age": 5})", "",
                   "字段 age 定义类型非法（须为类型字符串或对象）"},
        FieldsCase{"BadKindNull", R"({"age": null})", "",
                   "字段 age 定义类型非法（须为类型字符串或对象）"},
        FieldsCase{"BadKindArray", R"({"tags": ["string"]})", "",
                   "字段 tags 定义类型非法（须为类型字符串或对象）"},
        FieldsCase{"BadKindBoolean", R"({"ok": true})", "",
                   "字段 ok 定义类型非法（须为类型字符串或对象）"},
        FieldsCase{"BadStrategyReportedInNameOrder", R"({"b": 1, "a": {"strategy": "uuid"}})", "",
                   R"(字段 a 的 strategy "uuid" 非法（仅支持 "autoincrement"，且仅限 _id 字段）)"},
        FieldsCase{"StrategyCaseMatters", R"({"_id": {"strategy": "AutoIncrement"}})", "",
                   R"(字段 _id 的 strategy "AutoIncrement" 非法（仅支持 "autoincrement"，且仅限 _id 字段）)"},
        FieldsCase{"EmptyStrategyRefused", R"({"_id": {"strategy": ""}})", "",
                   R"(字段 _id 的 strategy "" 非法（仅支持 "autoincrement"，且仅限 _id 字段）)"},
        FieldsCase{"BadKindBeforeLaterStrategy", R"({"a": 5, "b": {"strategy": "x"}})", "",
                   "字段 a 定义类型非法（须为类型字符串或对象）"}),
    case_name<FieldsCase>);

// ---- computed-field declarations ---------------------------------------------

struct ComputesCase {
  std::string name;
  // As with FieldsCase, a null pointer means normalize_computes gets no pointer at all, which
  // yields an empty list.
  const char* computes;     // JSON text; nullptr when the key is absent
  // A JSON array of [name, definition] pairs in list order, as describe(ComputeList) writes it.
  const char* expected;     // described compute list, when it succeeds
  const char* error = "";   // exact message, when it fails
};

// Prints just the row name when gtest reports a failing parameter.
void PrintTo(const ComputesCase& c, std::ostream* os) { *os << c.name; }

class SchemaDefinitionComputes : public ::testing::TestWithParam<ComputesCase> {};

TEST_P(SchemaDefinitionComputes, ReadsAndChecksAggregates) {
  const auto& c = GetParam();
  // The only relation known to the reader is lessons, so agg paths naming lessons resolve and any
  // other relation, such as x, is reported as undefined.
  RelationMap relations;
  relations["lessons"].model = "Lesson";
  const Json input = c.computes ? Json::parse(c.computes) : Json();
  // Same absent-versus-null split as the field reader; "M" is the schema name used in the
  // rule-refusal messages.
  auto r = normalize_computes(c.computes ? &input : nullptr, relations, "M");
  expect_outcome(r, c.error, c.expected);
}

// Entries come out sorted by name; a non-object entry takes the defaults of type any, no depends,
// and fn and asyncFn false. fn and asyncFn follow truthiness, so "yes" and [] count but 0 does
// not; an empty type becomes any, an empty fnRef is dropped and depends keeps only an array's
// strings. A truthy agg may not sit beside fn or asyncFn, even when empty, and must be an object
// with one case-exact whitelisted operator naming a non-empty, non-"*" path to a known relation
// with at most one non-empty field part, which $count may not have and the others need.
INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaDefinitionComputes,
    ::testing::Values(
        ComputesCase{"Absent", nullptr, "[]"},
        ComputesCase{"NotAnObject", R"([{"total": {"fn": true}}])", "[]"},
        ComputesCase{"NonObjectEntryTakesDefaults", R"({"total": 1})",
                     R"([["total", {"type": "any", "depends": [], "fn": false, "asyncFn": false}]])"},
        ComputesCase{"SortedByName", R"({"b": {}, "a": {}})",
                     R"([["a", {"type": "any", "depends": [], "fn": false, "asyncFn": false}],
                         ["b", {"type": "any", "depends": [], "fn": false, "asyncFn": false}]])"},
        ComputesCase{"CountOfRelation", R"({"total": {"agg": {"$count": "lessons"}}})",
                     R"([["total", {"type": "any", "depends": [], "fn": false, "asyncFn": false,
                                    "agg": {"$count": "lessons"}}]])"},
        ComputesCase{"SumOfRelationField",
                     R"({"total": {"agg": {"$sum": "lessons.duration"}, "type": "number",
                                   "read": ["admin"]}})",
                     R"([["total", {"type": "number", "depends": [], "fn": false, "asyncFn": false,
                                    "agg": {"$sum": "lessons.duration"}, "read": ["admin"]}]])"},
        ComputesCase{"OtherKeysLenient",
                     R"({"c": {"fn": "yes", "asyncFn": 0, "type": "", "fnRef": "",
                               "depends": ["a", 1, "b"]},
                         "d": {"asyncFn": [], "fnRef": "calc", "depends": "a"}})",
                     R"([["c", {"type": "any", "depends": ["a", "b"], "fn": true, "asyncFn": false}],
                         ["d", {"type": "any", "depends": [], "fn": false, "asyncFn": true,
                                "fnRef": "calc"}]])"},
        ComputesCase{"RuleAsTextRefused", R"({"c": {"fn": true, "read": "admin"}})", "",
                     R"(schema "M" 计算列 "c" 的 read 规则必须是角色名数组（如 ["admin"]），实际 "admin")"},
        // A falsy aggregate is no aggregate, even beside a host function.
        ComputesCase{"FalsyAggIgnored",
                     R"({"a": {"fn": true, "agg": null}, "b": {"asyncFn": true, "agg": 0},
                         "c": {"agg": ""}, "d": {"agg": false}})",
                     R"([["a", {"type": "any", "depends": [], "fn": true, "asyncFn": false}],
                         ["b", {"type": "any", "depends": [], "fn": false, "asyncFn": true}],
                         ["c", {"type": "any", "depends": [], "fn": false, "asyncFn": false}],
                         ["d", {"type": "any", "depends": [], "fn": false, "asyncFn": false}]])"},
        ComputesCase{"AggWithFnBeforeForm", R"({"t": {"fn": true, "agg": {}}})", "",
                     R"(计算列 "t" 不能同时声明 agg 与 fn/asyncFn（二选一）)"},
        ComputesCase{"AggWithAsyncFn", R"({"t": {"asyncFn": "x", "agg": {"$count": "lessons"}}})", "",
                     R"(计算列 "t" 不能同时声明 agg 与 fn/asyncFn（二选一）)"},
        ComputesCase{"AggText", R"({"t": {"agg": "lessons"}})", "",
                     R"(计算列 "t" 的 agg 必须是对象，如 {"$count": "lessons"})"},
        ComputesCase{"AggArray", R"({"t": {"agg": []}})", "",
                     R"(计算列 "t" 的 agg 必须是对象，如 {"$count": "lessons"})"},
        ComputesCase{"AggTrue", R"({"t": {"agg": true}})", "",
                     R"(计算列 "t" 的 agg 必须是对象，如 {"$count": "lessons"})"},
        ComputesCase{"AggNoOperator", R"({"t": {"agg": {}}})", "",
                     R"(计算列 "t" 的 agg 必须且只能声明一个算子键)"},
        ComputesCase{"AggTwoOperators",
                     R"({"t": {"agg": {"$avg": "lessons.duration", "$sum": "lessons.duration"}}})", "",
                     R"(计算列 "t" 的 agg 必须且只能声明一个算子键)"},
        ComputesCase{"OperatorCaseMatters", R"({"t": {"agg": {"$COUNT": "lessons"}}})", "",
                     R"(计算列 "t" 的 agg 算子 $COUNT 不在白名单（$count/$sum/$avg/$min/$max）)"},
        ComputesCase{"UnknownOperator", R"({"t": {"agg": {"$median": "lessons.duration"}}})", "",
                     R"(计算列 "t" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）)"},
        ComputesCase{"PathStar", R"({"t": {"agg": {"$count": "*"}}})", "",
                     R"(计算列 "t" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）)"},
        ComputesCase{"PathNumber", R"({"t": {"agg": {"$count": 5}}})", "",
                     R"(计算列 "t" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）)"},
        ComputesCase{"PathEmpty", R"({"t": {"agg": {"$count": ""}}})", "",
                     R"(计算列 "t" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）)"},
        ComputesCase{"UnknownRelation", R"({"t": {"agg": {"$count": "x"}}})", "",
                     R"(计算列 "t" 的 agg 引用的关系 "x" 未在 schema 中定义)"},
        ComputesCase{"UnknownRelationWithField", R"({"t": {"agg": {"$max": "x.y"}}})", "",
                     R"(计算列 "t" 的 agg 引用的关系 "x" 未在 schema 中定义)"},
        ComputesCase{"TwoLevelPath", R"({"t": {"agg": {"$min": "lessons.duration.value"}}})", "",
                     R"(计算列 "t" 的 agg 关系路径 "lessons.duration.value" 非法：仅支持单级「关系.字段」（二级路径首批不支持）)"},
        ComputesCase{"EmptyFieldPart", R"({"t": {"agg": {"$min": "lessons."}}})", "",
                     R"(计算列 "t" 的 agg 关系路径 "lessons." 非法：仅支持单级「关系.字段」（二级路径首批不支持）)"},
        // The path form is refused before the operator's needs are looked at.
        ComputesCase{"CountTwoLevelPath", R"({"t": {"agg": {"$count": "lessons.a.b"}}})", "",
                     R"(计算列 "t" 的 agg 关系路径 "lessons.a.b" 非法：仅支持单级「关系.字段」（二级路径首批不支持）)"},
        ComputesCase{"CountOfField", R"({"t": {"agg": {"$count": "lessons.duration"}}})", "",
                     R"(计算列 "t" 的 $count 仅支持关系整行计数（如 "lessons"），按字段计数待 P5)"},
        ComputesCase{"SumOfRows", R"({"t": {"agg": {"$sum": "lessons"}}})", "",
                     R"(计算列 "t" 的 agg 算子 $sum 必须引用关系字段（如 "lessons.duration"）)"},
        ComputesCase{"FirstByNameReported",
                     R"({"b": {"agg": "x"}, "a": {"agg": {"$sum": "lessons"}}})", "",
                     R"(计算列 "a" 的 agg 算子 $sum 必须引用关系字段（如 "lessons.duration"）)"}),
    case_name<ComputesCase>);

}  // namespace
}  // namespace orvane::schema
