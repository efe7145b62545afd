// The compute cache, synchronous computed fields through a fake function
// registry, the asynchronous selection, and write-time defaults.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "fake_fns.hpp"
#include "computes/cache.hpp"
#include "computes/defaults.hpp"
#include "computes/run/async_.hpp"
#include "computes/run/sync.hpp"
#include "json.hpp"
#include "json_print.hpp"
#include "schema/registry/builder.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;
using ::orvane::test::FakeFns;


// Parses a literal model definition and builds its schema, taking the model name from the
// definition's "name" key or "M" when it is absent. A build failure shows up as a failed
// expectation carrying the builder's message, so every definition used by the cases below must
// build.
schema::Schema schema_of(const char* definition) {
  Json defn = Json::parse(definition);
  auto s = schema::registry::build_schema(defn, defn.value("name", "M"), "m", schema::Location{});
  EXPECT_TRUE(s.ok()) << s.error();
  return std::move(s).value();
}

// Flattens each entry to a [name, fn_ref, depends] triple so a whole entry list can be compared
// with one JSON literal. Entry order is kept, so the expected arrays also check the order in which
// the cache lists entries.
Json describe(const std::vector<ComputeEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back({e.name, e.fn_ref, e.depends});
  return out;
}

// ---------------------------------------------------------------- cache

struct CacheCase {
  std::string name;
  const char* definition;
  const char* sync;       // [[name, fn_ref, depends]]
  // Same [name, fn_ref, depends] triples, for the asynchronous entries.
  const char* async;
  // Expected field defaults as a JSON object: only fields with a declared non-null default appear
  // here.
  const char* field_defaults;
  // Expected zero value of each compute, keyed by compute name.
  const char* compute_defaults;
};

class EnsureCache : public testing::TestWithParam<CacheCase> {};

TEST_P(EnsureCache, ListsEntriesAndDefaults) {
  const auto& c = GetParam();
  // The cache is built fresh from each case's schema, so cases share no state.
  auto cache = cache::ensure_cache(schema_of(c.definition));
  EXPECT_EQ(describe(cache.sync_entries), Json::parse(c.sync));
  EXPECT_EQ(describe(cache.async_entries), Json::parse(c.async));
  // Wrapping the cache's defaults in Json lets them be compared with a parsed object literal.
  EXPECT_EQ(Json(cache.field_defaults), Json::parse(c.field_defaults));
  EXPECT_EQ(Json(cache.compute_defaults), Json::parse(c.compute_defaults));
}

// In NoComputes, "b" (declared null) and "c" (a bare type name) are both left out of
// field_defaults. In FlagsFnRefsAndZeroValues, "z" has no fnRef and so uses its own name. "both"
// has both flags and so appears in both lists. "later" counts as asynchronous with asyncFn 1.
// "none" has neither flag and still gets a zero value. The zero values come out as string "",
// number null, array [] and int 0. Both entry lists are in key order, for example "both" before
// "z".
INSTANTIATE_TEST_SUITE_P(
    Computes, EnsureCache,
    testing::Values(
        CacheCase{"NoComputes",
                  R"({"name": "M", "timestamps": false,
                      "fields": {"a": {"type": "int", "default": 0}, "b": {"type": "string", "default": null},
                                 "c": "int", "d": {"type": "object", "default": {"x": 1}}}})",
                  "[]", "[]", R"({"a": 0, "d": {"x": 1}})", "{}"},
        CacheCase{"FlagsFnRefsAndZeroValues",
                  R"({"name": "M", "timestamps": false, "computes": {
                      "z": {"type": "int", "fn": true},
                      "both": {"type": "string", "fn": true, "asyncFn": true, "fnRef": "shared", "depends": ["a", "b"]},
                      "later": {"asyncFn": 1, "type": "number"},
                      "none": {"type": "array"}}})",
                  R"([["both", "shared", ["a", "b"]], ["z", "z", []]])",
                  R"([["both", "shared", ["a", "b"]], ["later", "later", []]])", "{}",
                  R"({"both": "", "later": null, "none": [], "z": 0})"}),
    case_name<CacheCase>);

// ---------------------------------------------------------------- run_computes

struct RunCase {
  std::string name;
  const char* computes;   // the definition's "computes"
  const char* results;    // fake answers by key
  const char* doc;
  const char* expected;   // the document afterwards
  const char* calls;      // [[key, input]]
  // Exact expected failure message; an empty string means the run must succeed.
  const char* error = "";
  // When false, a null function registry is passed instead of the fakes.
  bool with_fns = true;
};

class RunComputes : public testing::TestWithParam<RunCase> {};

TEST_P(RunComputes, CallsInKeyOrderAndFillsZeroValues) {
  const auto& c = GetParam();
  // The case's computes object is spliced into a fixed definition with timestamps off, so only the
  // computes shape the cache.
  std::string definition = std::string(R"({"name": "M", "timestamps": false, "computes": )") + c.computes + "}";
  auto cache = cache::ensure_cache(schema_of(definition.c_str()));
  FakeFns fns;
  const Json results = Json::parse(c.results);
  // Each key of the results object becomes one fake answer, looked up by function reference.
  for (const auto& [k, v] : results.items()) fns.results.emplace(k, v);
  Json doc = Json::parse(c.doc);
  // A null registry pointer is how the cases check runs that have no function registry at all.
  auto st = run::sync::run_computes(doc, cache, c.with_fns ? &fns : nullptr);
  if (*c.error != '\0') {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
  } else {
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // The document is checked even after a failure, so a case can show which earlier writes are
  // kept.
  EXPECT_EQ(doc, Json::parse(c.expected));
  // The recorded calls show each function's key and the document it received, in call order.
  EXPECT_EQ(fns.describe_calls(), Json::parse(c.calls));
}

// In NoRegistryNamesTheFirstField, "a" is named although "b" is written first, because computes
// run in key order. In FnRefChoosesTheFunctionNameTheKey, "total" takes the answer under "sum"
// (7), not its own key (99). In FailureStopsAndKeepsEarlierValues, "a" keeps 1, "b" fails, and "c"
// is never called. In NullResultTakesZeroValueOfItsType, the inputs show "i" still null during the
// run. It becomes 0 only in the final document, while "num" stays null because number has no zero
// value.
INSTANTIATE_TEST_SUITE_P(
    Computes, RunComputes,
    testing::Values(
        RunCase{"NoSyncComputesNeedNoRegistry", R"({"a": {"asyncFn": true}})", "{}", R"({"n": 1})",
                R"({"n": 1})", "[]", "", false},
        RunCase{"NoRegistryNamesTheFirstField", R"({"b": {"fn": true, "fnRef": "fb"}, "a": {"fn": true, "fnRef": "fa"}})",
                "{}", "{}", "{}", "[]", "计算列 a 未注册同步实现", false},
        RunCase{"FnRefChoosesTheFunctionNameTheKey", R"({"total": {"fn": true, "fnRef": "sum"}})",
                R"({"sum": 7, "total": 99})", R"({"n": 1})", R"({"n": 1, "total": 7})",
                R"([["sum", {"n": 1}]])"},
        RunCase{"LaterFieldSeesEarlierResult", R"({"a": {"fn": true, "fnRef": "inc"}, "b": {"fn": true, "fnRef": "x"}})",
                R"({"x": "ok"})", R"({"n": 1})", R"({"a": 2, "b": "ok", "n": 1})",
                R"([["inc", {"n": 1}], ["x", {"a": 2, "n": 1}]])"},
        RunCase{"FailureStopsAndKeepsEarlierValues",
                R"({"a": {"fn": true, "fnRef": "x"}, "b": {"fn": true}, "c": {"fn": true, "fnRef": "x"}})",
                R"({"x": 1})", "{}", R"({"a": 1})", R"([["x", {}], ["b", {"a": 1}]])", "ValueError: no b"},
        RunCase{"NonObjectDocumentCallsAllWritesNothing", R"({"a": {"fn": true, "fnRef": "x"}, "b": {"fn": true, "fnRef": "x"}})",
                R"({"x": 1})", "[1]", "[1]", R"([["x", [1]], ["x", [1]]])"},
        RunCase{"NullResultTakesZeroValueOfItsType",
                R"({"i": {"fn": true, "type": "int", "fnRef": "x"}, "num": {"fn": true, "type": "number", "fnRef": "x"},
                    "s": {"fn": true, "type": "string", "fnRef": "x"}})",
                R"({"x": null})", "{}", R"({"i": 0, "num": null, "s": ""})",
                R"([["x", {}], ["x", {"i": null}], ["x", {"i": null, "num": null}]])"}),
    case_name<RunCase>);

// ---------------------------------------------------------------- select_async_fns

struct AsyncCase {
  std::string name;
  const char* ctx;  // JSON object, or "" for no context
  // Expected fn_ref values of the selected entries, in key order.
  const char* expected;
};

class SelectAsyncFns : public testing::TestWithParam<AsyncCase> {};

TEST_P(SelectAsyncFns, FiltersByReadRuleOnlyWithAContext) {
  const auto& c = GetParam();
  schema::registry::Registry reg;
  // "ops" is made exempt, so a context holding that role passes every read rule.
  ASSERT_TRUE(reg.set_exempt_roles({"ops"}).ok());
  // "sync" is synchronous only and so never selected. "open" is listed by its fnRef "o", the
  // others by their own names. "empty" has both flags and an empty read list.
  ASSERT_TRUE(reg.register_(Json::parse(R"({"name": "M", "computes": {
      "open": {"asyncFn": true, "fnRef": "o"},
      "staff": {"asyncFn": true, "read": ["staff"]},
      "mine": {"asyncFn": true, "read": ["creator"]},
      "empty": {"asyncFn": true, "fn": true, "read": []},
      "sync": {"fn": true, "read": ["staff"]}}})"))
                  .ok());
  auto schema = reg.get("M");
  ASSERT_TRUE(schema.ok());
  // No context means a null pointer, under which no read rule filters anything.
  std::optional<permission::Context> ctx;
  if (*c.ctx != '\0') ctx = permission::context_from_value(Json::parse(c.ctx));
  // The schema is read back from the registry, so the exempt roles and rules are those registered
  // above.
  auto out = run::async_::select_async_fns(reg, *schema.value(), ctx ? &*ctx : nullptr);
  Json refs = Json::array();
  for (const auto& e : out) refs.push_back(e.fn_ref);
  EXPECT_EQ(refs, Json::parse(c.expected));
}

// Only OtherRoleLosesRestricted drops an entry, "staff". "mine", ruled by "creator", stays for a
// plain user role, and "o" sorts where its key "open" does, between "mine" and "staff".
INSTANTIATE_TEST_SUITE_P(
    Computes, SelectAsyncFns,
    // An empty read list follows the unconfigured posture, open here.
    testing::Values(AsyncCase{"NoContextListsAll", "", R"(["empty", "mine", "o", "staff"])"},
                    AsyncCase{"OtherRoleLosesRestricted", R"({"roles": ["user"]})", R"(["empty", "mine", "o"])"},
                    AsyncCase{"MatchingRole", R"({"role": "staff"})", R"(["empty", "mine", "o", "staff"])"},
                    AsyncCase{"InternalPassesAll", R"({"internal": true})", R"(["empty", "mine", "o", "staff"])"},
                    AsyncCase{"ExemptRolePassesAll", R"({"roles": ["ops"]})", R"(["empty", "mine", "o", "staff"])"}),
    case_name<AsyncCase>);

// ---------------------------------------------------------------- defaults

struct RawDefaultCase {
  std::string name;
  // A field declaration as JSON text, either a bare type name or an object with "type" and
  // "default".
  const char* decl;
  const char* expected;  // "" for no default
};

class RawFieldDefault : public testing::TestWithParam<RawDefaultCase> {};

TEST_P(RawFieldDefault, ReadsTypeNamesAndDeclarations) {
  const auto& c = GetParam();
  auto d = defaults::raw_field_default(Json::parse(c.decl));
  if (*c.expected == '\0') {
    EXPECT_FALSE(d.has_value()) << d->dump();
  } else {
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, Json::parse(c.expected));
  }
}

// A null default falls back to the type's zero value here: boolean gives false. "number" has no
// zero value, and a non-text type or a bare number yields no default at all.
INSTANTIATE_TEST_SUITE_P(
    Defaults, RawFieldDefault,
    testing::Values(RawDefaultCase{"TypeName", R"("string")", R"("")"},
                    RawDefaultCase{"TypeWithoutZero", R"("number")", ""},
                    RawDefaultCase{"DeclaredDefault", R"({"type": "int", "default": 5})", "5"},
                    RawDefaultCase{"NullDefaultFallsBackToType", R"({"type": "boolean", "default": null})", "false"},
                    RawDefaultCase{"TypeNotText", R"({"type": 1})", ""},
                    RawDefaultCase{"OtherShape", "3", ""}),
    case_name<RawDefaultCase>);

// Unlike raw_field_default, a FieldDef whose declared default is null returns that null. The int
// without a declaration gets 0, and number again has no default.
TEST(FieldDefault, DeclaredNullIsAValueAndZeroOtherwise) {
  schema::FieldDef declared_null{.type = "int", .default_ = Json(nullptr)};
  schema::FieldDef typed{.type = "int"};
  schema::FieldDef untyped{.type = "number"};
  EXPECT_EQ(defaults::field_default(declared_null), Json(nullptr));
  EXPECT_EQ(defaults::field_default(typed), Json(0));
  EXPECT_FALSE(defaults::field_default(untyped).has_value());
}

struct ApplyCase {
  std::string name;
  const char* definition;
  const char* doc;
  const char* expected;
  // Expected calls as [key, input] pairs; an empty list by default, so most cases also assert no
  // function ran.
  const char* calls = "[]";
  // Exact expected failure; empty means the result must succeed and equal expected.
  const char* error = "";
  // When false, a null registry is passed, as in RunCase.
  bool with_fns = true;
};

class ApplyDefaultsAndComputes : public testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyDefaultsAndComputes, CompletesAWrittenDocument) {
  const auto& c = GetParam();
  FakeFns fns;
  // Two fake answers shared by every case: "nil" returns null and "k" returns "K".
  fns.results.emplace("nil", Json(nullptr));
  fns.results.emplace("k", Json("K"));
  // The document and schema are passed by value and the completed document comes back in the
  // result.
  auto r = defaults::apply_defaults_and_computes(Json::parse(c.doc), schema_of(c.definition),
                                                 c.with_fns ? &fns : nullptr);
  if (*c.error != '\0') {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), Json::parse(c.expected));
  }
  // Calls are checked on both branches, so a failing case still shows how far the run got.
  EXPECT_EQ(fns.describe_calls(), Json::parse(c.calls));
}

// Covers a declared null default ("dn"), a type with no zero value ("num"), plain int and boolean
// zeros, and a declared text default ("s").
constexpr const char* kFields = R"({"name": "M", "timestamps": false, "fields": {
    "dn": {"type": "int", "default": null}, "num": "number", "i": "int", "s": {"type": "string", "default": "x"},
    "b": "boolean"}})";
// Nests objects three levels down. "f" declares a null default, "n" has no zero value, "x"
// declares 3, and "deeper.y" is an array.
constexpr const char* kNested = R"({"name": "M", "timestamps": false, "fields": {
    "o": {"type": "object", "fields": {
        "s": "string", "f": {"type": "boolean", "default": null}, "n": "number",
        "deep": {"type": "object", "fields": {"x": {"type": "int", "default": 3},
                                              "deeper": {"type": "object", "fields": {"y": "array"}}}}}}}})";

// In NestedObjectAbsentIsBuiltToAnyDepth, "f" comes out false: a nested null default falls back to
// the type, unlike top-level "dn". "n" stays absent. In ComputesSeeDefaultsAndEarlierResults, "k"
// already sees i: 0. "b"'s null answer replaces the written 5 and stays null. In
// OnlyFunctionsRunAtWriteRun, only "b", the compute with a synchronous function, is called. The
// asynchronous-only "a" and the aggregate "c" stay absent.
INSTANTIATE_TEST_SUITE_P(
    Defaults, ApplyDefaultsAndComputes,
    testing::Values(
        ApplyCase{"MissingFieldsTakeDeclaredOrZero", kFields, "{}",
                  R"({"b": false, "dn": null, "i": 0, "s": "x"})"},
        ApplyCase{"PresentValuesStayNullIsFilled", kFields, R"({"s": "", "b": false, "i": null, "dn": 4, "extra": 1})",
                  R"({"b": false, "dn": 4, "extra": 1, "i": 0, "s": ""})"},
        ApplyCase{"NestedObjectAbsentIsBuiltToAnyDepth", kNested, "{}",
                  R"({"o": {"deep": {"deeper": {"y": []}, "x": 3}, "f": false, "s": ""}})"},
        ApplyCase{"NestedObjectPresentFillsOnlyMissing", kNested, R"({"o": {"s": "keep", "deep": {"x": null}}})",
                  R"({"o": {"deep": {"deeper": {"y": []}, "x": 3}, "f": false, "s": "keep"}})"},
        ApplyCase{"NestedObjectGivenAsTextIsLeftAlone", kNested, R"({"o": "text"})", R"({"o": "text"})"},
        ApplyCase{"AutoincrementIdStaysMissing",
                  R"({"name": "M", "timestamps": false, "fields": {"_id": {"type": "int", "strategy": "autoincrement"}}})",
                  "{}", "{}"},
        ApplyCase{"OtherIdTakesItsDefault",
                  R"({"name": "M", "timestamps": false, "fields": {"_id": {"type": "string", "default": "new"}}})",
                  "{}", R"({"_id": "new"})"},
        ApplyCase{"NonObjectComesBackUnchangedWithoutCalls",
                  R"({"name": "M", "fields": {"i": "int"}, "computes": {"c": {"fn": true, "fnRef": "k"}}})", "[1, 2]",
                  "[1, 2]"},
        ApplyCase{"ComputesSeeDefaultsAndEarlierResults",
                  R"({"name": "M", "timestamps": false, "fields": {"i": "int"},
                      "computes": {"a": {"fn": true, "fnRef": "k"}, "b": {"fn": true, "type": "int", "fnRef": "nil"}}})",
                  R"({"b": 5})", R"({"a": "K", "b": null, "i": 0})",
                  R"([["k", {"b": 5, "i": 0}], ["nil", {"a": "K", "b": 5, "i": 0}]])"},
        ApplyCase{"OnlyFunctionsRunAtWriteRun",
                  R"({"name": "M", "timestamps": false, "fields": {"n": "number"},
                      "relations": {"kids": {"model": "Kid", "foreignField": "mId"}},
                      "computes": {"a": {"asyncFn": true, "fnRef": "nil"}, "b": {"fn": true, "asyncFn": true, "fnRef": "k"},
                                   "c": {"agg": {"$count": "kids"}}}})",
                  "{}", R"({"b": "K"})", R"([["k", {}]])"},
        ApplyCase{"HostFailureIsPassedOn",
                  R"({"name": "M", "timestamps": false, "computes": {"a": {"fn": true, "fnRef": "gone"}}})", "{}", "",
                  R"([["gone", {}]])", "ValueError: no gone"},
        ApplyCase{"NoRegistryNamesTheField",
                  R"({"name": "M", "timestamps": false, "computes": {"tot": {"fn": true, "fnRef": "k"}}})", "{}", "",
                  "[]", "计算列 tot 未注册同步实现", false}),
    case_name<ApplyCase>);

TEST(FillNestedDefaults, DeepDeclarationsNeitherRecurseNorStop) {
  // 100,000 nested object declarations, each also declaring an int.
  constexpr int kDepth = 100000;
  Json decls = Json::object();
  // level is re-pointed each round at the freshly created "fields" object, so the next round
  // writes one level deeper.
  Json* level = &decls;
  for (int i = 0; i < kDepth; ++i) {
    (*level)["i"] = "int";
    Json& o = (*level)["o"] = Json{{"type", "object"}};
    // Each level's "o" becomes an object declaration whose own fields are the next level.
    level = &(o["fields"] = Json::object());
  }
  Json target = Json::object();
  // The call must finish at this depth; per the test's name it walks without recursing.
  defaults::fill_nested_defaults(target, decls);
  const Json* at = &target;
  int depth = 0;
  // The check walks down iteratively as well, counting levels that contain "o".
  while (at->contains("o")) {
    // Every level must have received its int default of 0; the depth is printed on failure to
    // locate the gap.
    ASSERT_EQ((*at)["i"], 0) << depth;
    at = &(*at)["o"];
    ++depth;
  }
  // Reaching kDepth shows the default was built all the way to the innermost declared object.
  EXPECT_EQ(depth, kDepth);
}

}  // namespace
}  // namespace orvane::computes
