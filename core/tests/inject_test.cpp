// Dependencies of asynchronous computed fields: classification of `depends`
// entries, injection into a query, the inject information's JSON form, and
// stripping; the dotted cases end to end through result processing.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "computes/inject.hpp"
#include "computes/run/sync.hpp"
#include "json.hpp"
#include "json_print.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::inject {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;


// A user model whose asynchronous computed fields depend on what `computes`
// declares; `posts` and `author` are relations, `addr` an object field.
Json user_model(const char* computes) {
  // U's `author` relation is declared `one` and joins its local `aid` to P's `_id`, while `posts`
  // declares no type and joins on P's `uid`; `addr` is the only object field and so the only root
  // that dotted dependencies in these cases can name.
  Json m = Json::parse(R"({"name": "U", "timestamps": false,
      "fields": {"name": "string", "age": "int",
                 "addr": {"type": "object", "fields": {"zip": "string", "city": "string"}}},
      "relations": {"posts": {"model": "P", "foreignField": "uid"},
                    "author": {"model": "P", "type": "one", "localField": "aid", "foreignField": "_id"}}})");
  // Each entry maps a compute name to an object whose `fn` or `asyncFn` flag and `depends` list
  // the cases vary; as the first classification case shows, only `asyncFn` entries contribute
  // dependencies.
  m["computes"] = Json::parse(computes);
  return m;
}

// Registers U before the P it relates to and expects both to succeed, so the registry is expected
// to accept a relation to a model it does not know yet.
struct Models {
  schema::registry::Registry reg;
  // Points into `reg`, so it is only valid while this Models object lives; each test keeps it as a
  // local for the whole test.
  const schema::Schema* user = nullptr;

  explicit Models(const char* computes) {
    // Non-fatal checks, because gtest's fatal assertions return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_TRUE(reg.register_(user_model(computes)).ok());
    EXPECT_TRUE(reg.register_(Json::parse(R"({"name": "P", "timestamps": false,
        "fields": {"title": "string", "body": "string", "uid": "string"}})"))
                    .ok());
    user = reg.get("U").value();
  }
};

// Turns the dependencies into one JSON array so a whole result compares in a single EXPECT_EQ and
// prints readably on failure; an entry with empty `fields` stands for the whole relation.
Json describe(const std::vector<RelDep>& deps) {
  Json out = Json::array();
  for (const auto& d : deps) out.push_back(d.to_value());
  return out;
}

// ---------------------------------------------------------------- classification

struct RelDepCase {
  std::string name;
  const char* computes;
  const char* expected;     // relation dependencies, or ""
  // An empty string means the case expects success; the test tells the two kinds apart by the
  // first character.
  const char* error = "";   // the failure's exact text
};

class CollectRelDeps : public testing::TestWithParam<RelDepCase> {};

TEST_P(CollectRelDeps, ClassifiesAndMergesEntries) {
  const auto& c = GetParam();
  Models m(c.computes);
  auto deps = collect_rel_deps(*m.user);
  if (*c.error != '\0') {
    // The streamed text is only evaluated and printed when the assertion fails, and it shows what
    // was wrongly collected.
    ASSERT_FALSE(deps.ok()) << describe(*deps).dump();
    EXPECT_EQ(deps.error(), c.error);
    return;
  }
  ASSERT_TRUE(deps.ok()) << deps.error();
  EXPECT_EQ(describe(*deps), Json::parse(c.expected));
}

// Cases of note: `posts { _id title body title comments { x } }` yields title and body, because
// `_id` is dropped, the repeated title merges and the nested selection is ignored. Unicode blanks
// such as the ideographic and no-break spaces are trimmed. A whole dependency merged with a
// selection narrows to the selected fields. `author{_id}` leaves author whole. Plain fields,
// dotted paths, object-field selections and unknown roots yield nothing. A single unparsable entry
// fails the whole call, and the error text must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Inject, CollectRelDeps,
    testing::Values(
        RelDepCase{"SyncDependsDoNotCount", R"({"s": {"fn": true, "depends": ["posts", "author{title}"]}})", "[]"},
        RelDepCase{"BareRelationIsWhole", R"({"a": {"asyncFn": true, "depends": ["posts"]}})",
                   R"([{"name": "posts", "fields": []}])"},
        RelDepCase{"SelectionTakesRootFieldsButId",
                   R"({"a": {"asyncFn": true, "depends": ["posts { _id title body title comments { x } }"]}})",
                   R"([{"name": "posts", "fields": ["title", "body"]}])"},
        RelDepCase{"BlanksTrimmedEmptyAndIdSkipped",
                   "{\"a\": {\"asyncFn\": true, \"depends\": [\"\\u3000posts\\u00a0\", \"\", \" \\t \", \" _id \"]}}",
                   R"([{"name": "posts", "fields": []}])"},
        RelDepCase{"BareAndSelectionGiveTheSelectedField",
                   R"({"a": {"asyncFn": true, "depends": ["posts"]}, "b": {"asyncFn": true, "depends": ["posts{title}"]}})",
                   R"([{"name": "posts", "fields": ["title"]}])"},
        RelDepCase{"SlotsInFirstAppearanceOrder",
                   R"({"a": {"asyncFn": true, "depends": ["author", "posts{body}"]},
                       "b": {"asyncFn": true, "depends": ["posts{title body}", "author{_id}"]}})",
                   R"([{"name": "author", "fields": []}, {"name": "posts", "fields": ["body", "title"]}])"},
        RelDepCase{"FieldsAndForeignRootsIgnored",
                   R"({"a": {"asyncFn": true, "depends": ["name", "addr.zip", "addr { zip }", "other{x}"]}})", "[]"},
        RelDepCase{"SelectionThatDoesNotParseFails",
                   R"({"a": {"asyncFn": true, "depends": ["posts", "posts { title"]}})", "",
                   "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"}),
    case_name<RelDepCase>);

// ---------------------------------------------------------------- injection

struct InjectCase {
  std::string name;
  const char* computes;
  const char* query;
  const char* ast;   // the tree after injection (fields and relations)
  // Expected when empty sections are left out of the output, as in `{"inject": {}}` when nothing
  // was added.
  const char* info;  // InjectInfo::to_value, `fields` from collect_field_deps
};

class InjectDepends : public testing::TestWithParam<InjectCase> {};

// Read planning's order: relations first, then top-level fields.
TEST_P(InjectDepends, AddsOnlyWhatTheQueryLacks) {
  const auto& c = GetParam();
  Models m(c.computes);
  auto tree = pipeline::parse::parse_gql(c.query);
  ASSERT_TRUE(tree.ok()) << tree.error();
  // Adds missing relation dependencies to the parsed tree in place and returns the record of what
  // it added; field dependencies are computed afterwards, from the top-level fields and the
  // already merged relations.
  auto info = merge_depends_into_ast(tree->relations, *m.user);
  ASSERT_TRUE(info.ok()) << info.error();
  // Overwrites the record's field list, so the expected `fields` reflects this call alone and not
  // anything merge_depends_into_ast might have set.
  info->fields = collect_field_deps(tree->fields, tree->relations, *m.user);
  Json shape = tree->to_value();
  // Only `fields` and `relations` are compared, so any other part of the tree's value is free to
  // differ.
  EXPECT_EQ((Json{{"fields", shape["fields"]}, {"relations", shape["relations"]}}), Json::parse(c.ast));
  EXPECT_EQ(info->to_value(), Json::parse(c.info));
}

// In the record, `"__all__"` marks a relation the query never selected, which is removed whole
// later; a list names only the fields added to a relation the query already selected. In
// DottedBeside, `addr { city }` stays and `addr.zip` joins the top fields by path. In
// DottedOfUnselected, two paths are added but the record names `addr`, so the whole field goes. In
// DottedServedBy, the whole `addr` dependency absorbs `addr.zip`.
INSTANTIATE_TEST_SUITE_P(
    Inject, InjectDepends,
    testing::Values(
        InjectCase{"NoAsyncComputeNothingInjected", R"({"s": {"fn": true, "depends": ["posts", "age"]}})",
                   "U { name }", R"({"fields": ["name"], "relations": {}})", R"({"inject": {}})"},
        InjectCase{"SelectedFieldNotInjected", R"({"a": {"asyncFn": true, "depends": [" name "]}})", "U { name }",
                   R"({"fields": ["name"], "relations": {}})", R"({"inject": {}})"},
        // A selection of every field (none declared) holds every dependency;
        // adding one would narrow it to that one.
        InjectCase{"EveryFieldSelectionGetsNoField", R"({"a": {"asyncFn": true, "depends": ["age"]}})", "U",
                   R"({"fields": [], "relations": {}})", R"({"inject": {}})"},
        InjectCase{"WholeRelationGetsNoField", R"({"a": {"asyncFn": true, "depends": ["posts{title}"]}})",
                   "U { name posts { } }",
                   R"({"fields": ["name"], "relations": {"posts": {"fields": [], "params": {}, "relations": {}}}})",
                   R"({"inject": {}})"},
        InjectCase{"FieldAndWholeRelationAdded", R"({"a": {"asyncFn": true, "depends": ["age", "author"]}})",
                   "U { name }",
                   R"({"fields": ["name", "age"],
                       "relations": {"author": {"fields": [], "params": {}, "relations": {}}}})",
                   R"({"inject": {"fields": ["age"], "relations": {"author": "__all__"}}})"},
        InjectCase{"UnselectedRelationAddedWithItsFields", R"({"a": {"asyncFn": true, "depends": ["posts{title}"]}})",
                   "U { name }",
                   R"({"fields": ["name"], "relations": {"posts": {"fields": ["title"], "params": {}, "relations": {}}}})",
                   R"({"inject": {"relations": {"posts": "__all__"}}})"},
        InjectCase{"SelectedRelationGetsOnlyMissingFields",
                   R"({"a": {"asyncFn": true, "depends": ["posts{title body}"]}})", "U { posts { title uid } }",
                   R"({"fields": [], "relations": {"posts": {"fields": ["title", "uid", "body"], "params": {},
                                                             "relations": {}}}})",
                   R"({"inject": {"relations": {"posts": ["body"]}}})"},
        InjectCase{"WholeDependencyOnSelectedRelationAddsNothing",
                   R"({"a": {"asyncFn": true, "depends": ["posts", "author{_id}"]}})", "U { posts { title } author { title } }",
                   R"({"fields": [], "relations": {"author": {"fields": ["title"], "params": {}, "relations": {}},
                                                   "posts": {"fields": ["title"], "params": {}, "relations": {}}}})",
                   R"({"inject": {}})"},
        // An injected sub-field must neither trim a field the query selects
        // whole nor duplicate a path it selects.
        InjectCase{"DottedUnderWholeSelectedFieldNotInjected", R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}})",
                   "U { addr }", R"({"fields": ["addr"], "relations": {}})", R"({"inject": {}})"},
        InjectCase{"DottedPathSelectedInSubSelectionNotInjected",
                   R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}})", "U { addr { zip } }",
                   R"({"fields": [], "relations": {"addr": {"fields": ["zip"], "params": {}, "relations": {}}}})",
                   R"({"inject": {}})"},
        InjectCase{"DottedPathSelectedAsDottedNameNotInjected",
                   R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}})", "U { addr.zip }",
                   R"({"fields": ["addr.zip"], "relations": {}})", R"({"inject": {}})"},
        InjectCase{"DottedBesideOtherSelectedPathsStrippedByPath",
                   R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}})", "U { addr { city } }",
                   R"({"fields": ["addr.zip"], "relations": {"addr": {"fields": ["city"], "params": {}, "relations": {}}}})",
                   R"({"inject": {"fields": ["addr.zip"]}})"},
        InjectCase{"DottedOfUnselectedFieldStripsTheField",
                   R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}, "b": {"asyncFn": true, "depends": ["addr.city"]}})",
                   "U { name }", R"({"fields": ["name", "addr.zip", "addr.city"], "relations": {}})",
                   R"({"inject": {"fields": ["addr"]}})"},
        InjectCase{"DottedServedByWholeFieldDependency",
                   R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}, "b": {"asyncFn": true, "depends": ["addr"]}})",
                   "U { name }", R"({"fields": ["name", "addr"], "relations": {}})",
                   R"({"inject": {"fields": ["addr"]}})"}),
    case_name<InjectCase>);

// `author` would be injectable on its own, but the unparsable `posts {` makes the call fail before
// the tree changes, so no relation is partly added.
TEST(InjectDepends, ParseFailureLeavesTheQueryAlone) {
  Models m(R"({"a": {"asyncFn": true, "depends": ["author", "posts {"]}})");
  auto tree = pipeline::parse::parse_gql("U { name }");
  ASSERT_TRUE(tree.ok());
  auto info = merge_depends_into_ast(tree->relations, *m.user);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().starts_with("ERR_GQL_PARSE:")) << info.error();
  // The query selected no relations, so an empty map means nothing was injected before the
  // failure.
  EXPECT_TRUE(tree->relations.empty());
}

// ---------------------------------------------------------------- JSON form

struct FormCase {
  std::string name;
  const char* value;
  const char* expected;  // to_value of what was read
};

class InjectInfoForm : public testing::TestWithParam<FormCase> {};

// Reads and then writes back, so each expected value is the normalised form rather than the input.
TEST_P(InjectInfoForm, ReadsLeniently) {
  const auto& c = GetParam();
  EXPECT_EQ(InjectInfo::from_value(Json::parse(c.value)).to_value(), Json::parse(c.expected));
}

// Only one `inject` wrapper is removed, so a nested wrapper is read as the bare form and yields
// nothing. A null wrapper empties the result even though bare `fields` sit beside it. Relation
// values that are neither `"__all__"` nor a list are dropped, and `"all"` is not accepted.
// Non-string list entries become `""`, so `b` keeps two entries. Non-string top-level fields are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Inject, InjectInfoForm,
    testing::Values(
        FormCase{"WrappedRoundTrip", R"({"inject": {"relations": {"a": "__all__", "b": ["x"]}, "fields": ["f"]}})",
                 R"({"inject": {"relations": {"a": "__all__", "b": ["x"]}, "fields": ["f"]}})"},
        FormCase{"BareForm", R"({"relations": {"a": "__all__"}, "fields": ["f"]})",
                 R"({"inject": {"relations": {"a": "__all__"}, "fields": ["f"]}})"},
        FormCase{"WrapperUnwrappedOnce", R"({"inject": {"inject": {"fields": ["f"]}}})", R"({"inject": {}})"},
        FormCase{"NullWrapperIsEmpty", R"({"inject": null, "fields": ["f"]})", R"({"inject": {}})"},
        FormCase{"NotAnObject", R"(["f"])", R"({"inject": {}})"},
        FormCase{"OddEntries",
                 R"({"relations": {"a": "all", "b": [1, "y"], "c": 3, "d": []}, "fields": ["f", 2, null]})",
                 R"({"inject": {"relations": {"b": ["", "y"], "d": []}, "fields": ["f"]}})"}),
    case_name<FormCase>);

// ---------------------------------------------------------------- stripping

struct StripCase {
  std::string name;
  const char* info;
  const char* items;
  const char* expected;
};

class StripDepInjected : public testing::TestWithParam<StripCase> {};

TEST_P(StripDepInjected, RemovesOnlyWhatWasInjected) {
  const auto& c = GetParam();
  Json items = Json::parse(c.items);
  // Strips in place. get_ref requires the parsed value to be an array, which holds for every
  // case's `items`.
  strip_dep_injected(items.get_ref<Json::array_t&>(), InjectInfo::from_value(Json::parse(c.info)));
  EXPECT_EQ(items, Json::parse(c.expected));
}

// A whole relation or top-level field removes the key. A field list removes those keys from a
// related object or from each object in a related list, and leaves non-objects such as 7 alone.
// Items that are not objects are skipped. Dotted names are followed as paths: the literal key
// `"addr.zip"` survives, and a path that meets a non-object (`"flat"`, `3`) changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Inject, StripDepInjected,
    testing::Values(
        StripCase{"WholeRelationAndTopField", R"({"relations": {"posts": "__all__"}, "fields": ["age"]})",
                  R"([{"_id": 1, "age": 3, "name": "n", "posts": []}, {"_id": 2}])",
                  R"([{"_id": 1, "name": "n"}, {"_id": 2}])"},
        StripCase{"FieldsFromRelatedObjectAndList", R"({"relations": {"author": ["body"], "posts": ["body"]}})",
                  R"([{"author": {"title": "t", "body": "b"}, "posts": [{"title": "t", "body": "b"}, 7, {"body": 1}]}])",
                  R"([{"author": {"title": "t"}, "posts": [{"title": "t"}, 7, {}]}])"},
        StripCase{"OtherValuesAndItemsLeftAlone", R"({"relations": {"posts": ["body"]}, "fields": ["age"]})",
                  R"([{"posts": "text"}, 5, null, ["age"]])", R"([{"posts": "text"}, 5, null, ["age"]])"},
        StripCase{"DottedNameByPath", R"({"fields": ["addr.zip", "a.b.c"]})",
                  R"([{"addr": {"zip": "1", "city": "c"}, "addr.zip": 9, "a": {"b": {"c": 1, "d": 2}}},
                      {"addr": "flat"}, {"a": {"b": 3}}])",
                  R"([{"addr": {"city": "c"}, "addr.zip": 9, "a": {"b": {"d": 2}}}, {"addr": "flat"}, {"a": {"b": 3}}])"},
        StripCase{"EmptyInfoChangesNothing", R"({})", R"([{"age": 1}])", R"([{"age": 1}])"}),
    case_name<StripCase>);

// ---------------------------------------------------------------- end to end

struct RoundCase {
  std::string name;
  const char* query;
  const char* doc;       // as the database returns it
  const char* expected;  // what the caller finally sees
};

class DottedDependencyRoundTrip : public testing::TestWithParam<RoundCase> {};

// Inject, process with the flattened selection (the host's asynchronous
// function runs here), strip: the caller gets exactly its own selection.
TEST_P(DottedDependencyRoundTrip, CallerSeesItsSelection) {
  const auto& c = GetParam();
  // A single asynchronous dependency on `addr.zip`, so each case differs only in how the query
  // selects `addr`.
  Models m(R"({"a": {"asyncFn": true, "depends": ["addr.zip"]}})");
  auto tree = pipeline::parse::parse_gql(c.query);
  ASSERT_TRUE(tree.ok()) << tree.error();
  auto info = merge_depends_into_ast(tree->relations, *m.user);
  ASSERT_TRUE(info.ok()) << info.error();
  info->fields = collect_field_deps(tree->fields, tree->relations, *m.user);
  Json doc = Json::parse(c.doc);
  // Processes the document with the tree's selection after injection, so the injected path must
  // survive this step for the compute to see it.
  auto st = run::sync::process_node(doc, tree->fields, tree->relations, *m.user, nullptr, m.reg, nullptr);
  ASSERT_TRUE(st.ok()) << st.error();
  // Fails with the document dumped when processing dropped the injected `zip`, which would mean
  // the compute never received its dependency.
  ASSERT_TRUE(doc["addr"]["zip"].is_string()) << "the dependency did not reach the host: " << doc.dump();
  // strip_dep_injected takes a list of items, so the single document is moved into a one-item
  // array.
  Json::array_t items{std::move(doc)};
  strip_dep_injected(items, *info);
  EXPECT_EQ(items.front(), Json::parse(c.expected));
}

// WholeFieldSelected keeps `addr` intact, including `x`. In OtherPathSelected, `x` goes by
// selection and `zip` by stripping, because the record lists `addr.zip`. In SamePathSelected,
// `zip` stays because nothing was injected. In NothingOfTheFieldSelected, `addr` is removed
// entirely, because the record names the whole field.
INSTANTIATE_TEST_SUITE_P(
    Inject, DottedDependencyRoundTrip,
    testing::Values(
        RoundCase{"WholeFieldSelected", "U { addr }", R"({"_id": 1, "addr": {"zip": "z", "city": "c", "x": 1}})",
                  R"({"_id": 1, "addr": {"zip": "z", "city": "c", "x": 1}})"},
        RoundCase{"OtherPathSelected", "U { addr { city } }", R"({"_id": 1, "addr": {"zip": "z", "city": "c", "x": 1}})",
                  R"({"_id": 1, "addr": {"city": "c"}})"},
        RoundCase{"SamePathSelected", "U { addr { zip } }", R"({"_id": 1, "addr": {"zip": "z", "city": "c"}})",
                  R"({"_id": 1, "addr": {"zip": "z"}})"},
        RoundCase{"NothingOfTheFieldSelected", "U { name }", R"({"_id": 1, "name": "n", "addr": {"zip": "z"}})",
                  R"({"_id": 1, "name": "n"})"}),
    case_name<RoundCase>);

}  // namespace
}  // namespace orvane::computes::inject
