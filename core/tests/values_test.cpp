// Truthiness, field-type zero values, root field types, Extended JSON
// wrappers, identifier keys and the classification of core failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "bson.hpp"
#include "case_name.hpp"
#include "error.hpp"
#include "json.hpp"
#include "json_text.hpp"
#include "schema/definition.hpp"
#include "schema/reach.hpp"
#include "types.hpp"

namespace orvane {
namespace {

using ::orvane::test::J;

// Only null, false, numeric zero of any kind and the empty text are falsy. NaN, the texts "0" and
// "false", and empty arrays and objects are truthy.
TEST(ValuesTruthy, FollowsTheValueType) {
  struct Case {
    Json value;
    bool truthy;
  };
  const Case cases[] = {
      {Json(nullptr), false},
      {Json(false), false},
      {Json(true), true},
      {Json(0), false},
      {Json(0U), false},
      {Json(0.0), false},
      {Json(-0.0), false},
      {Json(-1), true},
      {Json(1U), true},
      {Json(1e-300), true},
      {Json(std::numeric_limits<double>::quiet_NaN()), true},  // NaN != 0.0
      {Json(""), false},
      {Json("0"), true},
      {Json("false"), true},
      {Json::array(), true},
      {Json::object(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(types::is_truthy(c.value), c.truthy) << c.value.dump();
}

// Only the exact lowercase names get a zero value. Case variants, "integer", "bool", the empty
// name and a trailing space all give null.
TEST(ValuesDefault, MatchesTypeNameExactly) {
  struct Case {
    const char* type;
    Json value;
  };
  const Case cases[] = {
      {"int", Json(0)},          {"long", Json(0)},          {"float", Json(0)},
      {"double", Json(0)},       {"string", Json("")},       {"boolean", Json(false)},
      {"array", Json::array()},  {"object", Json::object()}, {"Int", Json(nullptr)},
      {"integer", Json(nullptr)}, {"bool", Json(nullptr)},   {"", Json(nullptr)},
      {"string ", Json(nullptr)},
  };
  for (const auto& c : cases) {
    Json got = types::get_default(c.type);
    EXPECT_EQ(got, c.value) << c.type;
    EXPECT_EQ(got.type(), c.value.type()) << c.type;  // "float" gives the integer 0, not 0.0
  }
}

// The lookup uses the path's segment before the first '.' and matches field names
// case-sensitively. A declared but untyped field gives an empty text, while an undeclared one
// gives no value.
TEST(ValuesRootFieldType, LooksUpTheRootSegment) {
  schema::Schema s;
  s.fields["profile"].type = "object";
  s.fields["name"].type = "string";
  s.fields["untyped"];  // declared without a type text
  s.fields[""].type = "odd";  // only reachable through a path that starts with "."

  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"profile", "object"},      {"profile.city", "object"}, {"profile.a.b", "object"},
      {"name", "string"},         {"untyped", ""},            {"missing", std::nullopt},
      {"missing.profile", std::nullopt},                       {"_id.x", std::nullopt},
      {".profile", "odd"},        {"Profile", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(types::root_field_type(s, c.path), c.type) << c.path;

  // `_id` is treated like any other field: it resolves only once declared.
  s.fields["_id"].type = "string";
  EXPECT_EQ(types::root_field_type(s, "_id.x"), "string");
}

// True only for an object of exactly one member keyed by one of the five names listed as true
// here. The value is not checked. `$regex`, case variants, extra members, arrays and texts do not
// count.
TEST(ValuesExtendedJson, OneWrapperKeyOnly) {
  struct Case {
    Json value;
    bool extended;
  };
  const Case cases[] = {
      {J(R"({"$oid":"x"})"), true},
      {J(R"({"$date":null})"), true},  // the member's value is not examined
      {J(R"({"$binary":{}})"), true},
      {J(R"({"$numberLong":"1"})"), true},
      {J(R"({"$numberDecimal":"1.5"})"), true},
      {J(R"({"$oid":"x","a":1})"), false},
      {J(R"({"$regex":"a"})"), false},
      {J(R"({"$OID":"x"})"), false},
      {J(R"({"oid":"x"})"), false},
      {Json::object(), false},
      {J(R"([{"$oid":"x"}])"), false},
      {Json("$oid"), false},
      {Json(nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(bson::is_extended(c.value), c.extended) << c.value.dump();
}

// Keys meet when values are equal as numbers (7 and 7.0, 0 and -0.0), when a text meets its `$oid`
// wrapper or a number its decimal text, and when true meets "true". Objects meet regardless of
// member order, with 2 equal to 2.0 inside.
TEST(ValuesJoinKey, ValuesMeetByOneEquality) {
  struct Case {
    Json a;
    Json b;
    bool meet;
  };
  // 9007199254740993 (2^53 + 1) and the double 9007199254740992 stay apart, so large integers are
  // not compared through a double.
  const Case cases[] = {
      {Json(7), Json(7.0), true},
      {Json(0), Json(-0.0), true},
      {Json(1e16), Json(10000000000000000LL), true},
      {Json(9007199254740993LL), Json(9007199254740992.0), false},  // 2^53 + 1 keeps its own
      {Json(18446744073709551615ULL), Json(18446744073709551615ULL), true},
      {Json(7), Json("7"), true},  // sources store keys as texts or numbers
      {Json("abc"), J(R"({"$oid":"abc"})"), true},
      {Json(true), Json("true"), true},
      {Json(true), Json(1), false},
      {J(R"({"$oid":"abc","x":1})"), Json("abc"), false},
      {J(R"({"b":[1],"a":2})"), J(R"({"a":2.0,"b":[1.0]})"), true},
      {J(R"([1, "x"])"), Json(R"([1,"x"])"), false},  // no value meets a text of its JSON
      {J("{}"), Json("{}"), false},
  };
  for (const auto& c : cases) {
    auto a = bson::join_key(c.a);
    auto b = bson::join_key(c.b);
    // Every listed value must produce a key before the equality is checked.
    ASSERT_TRUE(a && b) << c.a.dump();
    EXPECT_EQ(*a == *b, c.meet) << c.a.dump() << " / " << c.b.dump();
  }
  // Null meets nothing but null and a missing value, which the callers give none.
  EXPECT_FALSE(bson::join_key(Json(nullptr)).has_value());
  EXPECT_TRUE(bson::join_key(Json("null")).has_value());
}

// The prefixes "ERR_PERMISSION:" and "ERR_TEXT2QUERY:" need their colon and must start the text
// exactly and case-sensitively. The no-context text may be followed by more text but not cut
// short. The stack-exhausted text counts only when it is the whole message. The message is kept
// unchanged for every kind.
TEST(ValuesCoreError, ClassifiesByPrefix) {
  const std::string no_ctx(kNoContextMessage);
  const std::string no_stack(kStackExhaustedMessage);
  struct Case {
    std::string message;
    CoreErrorKind kind;
  };
  const Case cases[] = {
      {"ERR_PERMISSION:RBAC: 拒绝", CoreErrorKind::Permission},
      {"ERR_PERMISSION:", CoreErrorKind::Permission},
      {no_ctx, CoreErrorKind::NoContext},
      {no_ctx + " 附加说明", CoreErrorKind::NoContext},
      {no_ctx.substr(0, no_ctx.size() - 1), CoreErrorKind::Other},  // cut short
      {"ERR_NO_CONTEXT:缺少上下文", CoreErrorKind::Other},
      {"ERR_TEXT2QUERY:text2query 档必须携带用户上下文", CoreErrorKind::Text2Query},
      {"ERR_TEXT2QUERY:", CoreErrorKind::Text2Query},
      {no_stack, CoreErrorKind::StackExhausted},
      {no_stack + " ", CoreErrorKind::Other},  // only the whole text
      {"ERR_PERMISSION", CoreErrorKind::Other},
      {"err_permission:x", CoreErrorKind::Other},
      {" ERR_PERMISSION:x", CoreErrorKind::Other},
      {"ERR_NAME_CONFLICT:名称", CoreErrorKind::Other},
      {"ERR_POLICY_VIEW_READONLY:x", CoreErrorKind::Other},
      {"ERR:LOAD x", CoreErrorKind::Other},
      {"", CoreErrorKind::Other},
  };
  for (const auto& c : cases) {
    CoreError e = CoreError::from_message(c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ValuesCoreError, NoContextTextIsTheFullRefusal) {
  // The classification keys on these exact 119 bytes.
  EXPECT_EQ(kNoContextMessage.size(), 119U);
}

// Each case pairs a declared type name and a value with the expected fit.
struct FitCase {
  std::string name;
  std::string type;
  Json value;
  schema::TypeFit fit;
};

class DeclaredTypeFit : public testing::TestWithParam<FitCase> {};

// There are three outcomes. Fits accepts the value as it is. WholeNumber is a float with an
// integral value given to an integer type. Contradicts refuses the value.
TEST_P(DeclaredTypeFit, TellsWhatEveryExecutorStoresAlike) {
  const auto& c = GetParam();
  EXPECT_EQ(schema::fit_to_declared_type(c.type, c.value), c.fit);
}

using schema::TypeFit;
// 2^53 is 9007199254740992, the largest magnitude up to which every integer converts to a double
// exactly. "number", "double" and "float" accept integers only within ±2^53.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Null fits every type. "string" refuses wrappers and numbers. Number types take fractions but
// refuse booleans and numeric texts. "int" and "long" take any 64-bit integer, and a whole float
// only in [-2^63, 2^63): 2^63 is refused while -2^63 gives WholeNumber. "object" and unrecognised
// names take any value.
INSTANTIATE_TEST_SUITE_P(
    Values, DeclaredTypeFit,
    testing::Values(
        FitCase{"TextTakesText", "string", Json("x"), TypeFit::Fits},
        FitCase{"TextRefusesAWrapper", "string", J(R"({"$date": 1})"), TypeFit::Contradicts},
        FitCase{"TextRefusesANumber", "string", Json(5), TypeFit::Contradicts},
        FitCase{"NullFitsEveryType", "int", Json(nullptr), TypeFit::Fits},
        FitCase{"NumberAtTwo53", "number", Json(kTwo53), TypeFit::Fits},
        FitCase{"NumberPastTwo53", "number", Json(kTwo53 + 1), TypeFit::Contradicts},
        FitCase{"NumberBelowMinusTwo53", "double", Json(-kTwo53 - 1), TypeFit::Contradicts},
        FitCase{"NumberAtMinusTwo53", "float", Json(-kTwo53), TypeFit::Fits},
        FitCase{"NumberUnsignedPastTwo53", "number", Json(std::uint64_t{1} << 63), TypeFit::Contradicts},
        FitCase{"NumberTakesAFraction", "number", Json(1969.5), TypeFit::Fits},
        FitCase{"NumberRefusesABoolean", "number", Json(true), TypeFit::Contradicts},
        FitCase{"NumberRefusesText", "number", Json("2099"), TypeFit::Contradicts},
        FitCase{"IntTakesAnInteger", "long", Json(std::numeric_limits<std::int64_t>::min()), TypeFit::Fits},
        FitCase{"IntTakesAWholeFloat", "int", Json(3.0), TypeFit::WholeNumber},
        FitCase{"IntRefusesAFraction", "int", Json(1.5), TypeFit::Contradicts},
        FitCase{"IntRefusesTwo63AsAFloat", "int", Json(9223372036854775808.0), TypeFit::Contradicts},
        FitCase{"IntTakesMinusTwo63AsAFloat", "int", Json(-9223372036854775808.0), TypeFit::WholeNumber},
        FitCase{"IntRefusesABoolean", "int", Json(false), TypeFit::Contradicts},
        FitCase{"BooleanTakesABoolean", "Bool", Json(false), TypeFit::Fits},
        FitCase{"BooleanRefusesANumber", "boolean", Json(1), TypeFit::Contradicts},
        FitCase{"ObjectTakesAnything", "object", Json("x"), TypeFit::Fits},
        FitCase{"OtherNamesTakeAnything", "date", Json("2099"), TypeFit::Fits}),
    test::case_name<FitCase>);

}  // namespace
}  // namespace orvane
