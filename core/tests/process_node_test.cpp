// Result-document processing: defaults, synchronous computed fields, related
// documents and pruning, with and without a user context.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "case_name.hpp"
#include "computes/run/sync.hpp"
#include "fake_fns.hpp"
#include "json.hpp"
#include "json_print.hpp"
#include "permission.hpp"
#include "pipeline/parse.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::run::sync {
namespace {

using ::orvane::test::case_name;
using ::orvane::test::PrintTo;
using ::orvane::test::FakeFns;


// Model U used by every case. name defaults to "anon"; addr nests a code defaulting to 7; priv and
// secret are read only by admin, mine and the compute c only by the creator. ghost targets the
// unregistered model Nope, and self points back to U for the depth test. a is an asyncFn and never
// appears in a call list, so the synchronous pass leaves it alone.
constexpr const char* kUser = R"({"name": "U", "timestamps": false,
    "fields": {"name": {"type": "string", "default": "anon"}, "n": "int", "tag": "string", "createdBy": "string",
               "addr": {"type": "object", "fields": {"zip": "string", "ok": "boolean",
                                                     "code": {"type": "int", "default": 7}}},
               "priv": {"type": "object", "read": ["admin"], "fields": {"x": "string"}},
               "secret": {"type": "string", "read": ["admin"]},
               "mine": {"type": "string", "read": ["creator"]}},
    "relations": {"posts": {"model": "P", "foreignField": "uid"},
                  "owner": {"model": "P", "type": "one", "localField": "oid", "foreignField": "_id"},
                  "hidden": {"model": "P", "read": ["admin"]},
                  "mineRel": {"model": "P", "read": ["creator"]},
                  "ghost": {"model": "Nope", "type": "one"},
                  "self": {"model": "U", "type": "one", "localField": "sid", "foreignField": "_id"}},
    "computes": {"s": {"fn": true, "type": "int", "depends": ["name"]},
                 "c": {"fn": true, "read": ["creator"]},
                 "a": {"asyncFn": true}}})";

// P's one synchronous compute pt adds a "pt" entry to the call list for each related document it
// runs on.
constexpr const char* kPost = R"({"name": "P", "timestamps": false,
    "fields": {"title": "string", "body": "string", "uid": "string"},
    "computes": {"pt": {"fn": true}}})";

// The "viewer" role may read only these fields of U.
constexpr const char* kViewerPolicy = R"({"mode": "enforce", "roles": {"viewer": 1},
    "grants": [{"role": "viewer", "model": "U", "actions": ["read"], "readFields": ["_id", "name", "tag"]}]})";

struct ProcessCase {
  std::string name;
  // A GQL query text; the case's document is processed against its fields and relations with U as
  // the root model.
  const char* query;
  const char* doc;
  const char* expected;    // the document afterwards
  // Empty means process_node gets a null context; otherwise the object goes through
  // context_from_value.
  const char* ctx = "";    // JSON object, or "" for no context
  // Function keys in call order as a JSON array; an empty text skips the check, so "[]" asserts
  // that no function ran.
  const char* calls = "";  // the function keys called in order, or "" to skip
  // Empty means success is expected; otherwise the exact status text.
  const char* error = "";
  // Results the fake returns per function key. The default gives s null, which becomes int zero; a
  // case that leaves a key out makes that call fail.
  const char* results = R"({"c": "cv", "s": null, "pt": "ptv"})";
};

class ProcessNode : public testing::TestWithParam<ProcessCase> {};

// Registers U and P, installs the viewer policy, parses the query, loads the fake's results and
// builds the context, then processes one document in place. The document is compared even on
// failure, so what was written before a failure is part of what each case fixes.
TEST_P(ProcessNode, FinishesOneDocument) {
  const auto& c = GetParam();
  schema::registry::Registry reg;
  ASSERT_TRUE(reg.register_(Json::parse(kUser)).ok());
  ASSERT_TRUE(reg.register_(Json::parse(kPost)).ok());
  Json policy = Json::parse(kViewerPolicy);
  ASSERT_TRUE(reg.set_rbac(&policy).ok());
  auto tree = pipeline::parse::parse_gql(c.query);
  ASSERT_TRUE(tree.ok()) << tree.error();
  FakeFns fns;
  // Results are copied one key at a time into the fake's map before any call is made.
  const Json results = Json::parse(c.results);
  for (const auto& [k, v] : results.items()) fns.results.emplace(k, v);
  std::optional<permission::Context> ctx;
  // A context is built only when the case gives one, so the no-context cases also run without read
  // checks.
  if (*c.ctx != '\0') ctx = permission::context_from_value(Json::parse(c.ctx));

  Json doc = Json::parse(c.doc);
  // The optional's address is passed only when set; otherwise nullptr.
  auto st = process_node(doc, tree->fields, tree->relations, *reg.get("U").value(), ctx ? &*ctx : nullptr, reg, &fns);
  if (*c.error != '\0') {
    ASSERT_FALSE(st.ok()) << doc.dump();
    EXPECT_EQ(st.error(), c.error);
  } else {
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // Also checked on failure: in "HostFailureStopsTheWalk" the root already has its default name
  // and its c and s results, and the post is left as it was.
  EXPECT_EQ(doc, Json::parse(c.expected));
  if (*c.calls != '\0') {
    Json keys = Json::array();
    // Only the function keys are compared; the inputs the fake recorded are ignored.
    for (const auto& [key, input] : fns.calls) keys.push_back(key);
    EXPECT_EQ(keys, Json::parse(c.calls));
  }
}

// A null document runs nothing; a scalar runs U's computes and is left as it is.
// "NullResultTakesZeroValue": s's null result becomes 0 because s is an int, and name, filled for
// s's dependency, is pruned. In "RelatedProcessedAndIdDroppedUnlessSelected" posts entries 3 and
// null are kept as they are. "UnregisteredTargetFailsThoughAbsent" fails on ghost after c and s
// ran, with unselected z not yet pruned. A role named "creator" makes no one the owner.
INSTANTIATE_TEST_SUITE_P(
    Computes, ProcessNode,
    testing::Values(
        ProcessCase{"NullDocumentUntouched", "U { name posts { title } }", "null", "null", "", "[]"},
        ProcessCase{"ScalarDocumentOnlyRunsFunctions", "U { name posts { title } }", R"("text")", R"("text")", "",
                    R"(["c", "s"])"},
        ProcessCase{"NoContextKeepsSelectionAndId", "U { name tag }",
                    R"({"_id": 1, "name": "x", "n": 2, "extra": true})", R"({"_id": 1, "name": "x"})"},
        ProcessCase{"SelectionOfNothingKeepsId", "U { }", R"({"_id": 1, "name": "x", "posts": []})",
                    R"({"_id": 1})"},
        // Only declared defaults that are not null; "n" is an int without one.
        ProcessCase{"DeclaredDefaultsOnly", "U { name n }", R"({"_id": 1, "name": null})",
                    R"({"_id": 1, "name": "anon"})"},
        // "s" depends on "name": filled for the function, then pruned.
        ProcessCase{"NullResultTakesZeroValue", "U { s c }", "{}", R"({"s": 0, "c": "cv"})", "", R"(["c", "s"])"},
        ProcessCase{"MissingRelationsOneNullManyEmpty", "U { posts { title } owner { title } }", R"({"_id": 1})",
                    R"({"_id": 1, "posts": [], "owner": null})", "", R"(["c", "s"])"},
        ProcessCase{"RelatedProcessedAndIdDroppedUnlessSelected", "U { posts { title } owner { _id title } }",
                    R"({"posts": [{"_id": 5, "title": "t", "body": "b"}, 3, null], "owner": {"_id": 6, "body": "b"}})",
                    R"({"posts": [{"title": "t"}, 3, null], "owner": {"_id": 6}})", "",
                    R"(["c", "s", "pt", "pt", "pt"])"},
        ProcessCase{"ObjectFieldSubSelectionWithNestedDefaults", "U { addr { ok code } }",
                    R"({"addr": {"zip": "1", "code": null}})", R"({"addr": {"ok": false, "code": 7}})"},
        ProcessCase{"ObjectFieldMissingGetsNoNestedDefaults", "U { addr { ok } }", R"({"_id": 1})",
                    R"({"_id": 1})"},
        ProcessCase{"UnregisteredTargetFailsThoughAbsent", "U { name ghost { x } }", R"({"name": "n", "z": 1})",
                    R"({"name": "n", "z": 1, "c": "cv", "s": 0})", "", "", "Schema 未注册: Nope"},
        ProcessCase{"HostFailureStopsTheWalk", "U { posts { title } }", R"({"posts": [{"title": "t"}]})",
                    R"({"posts": [{"title": "t"}], "name": "anon", "c": "cv", "s": 0})", "", R"(["c", "s", "pt"])", "ValueError: no pt",
                    R"({"c": "cv", "s": null})"},
        ProcessCase{"UnreadableFieldRemoved", "U { name secret }", R"({"name": "x", "secret": "s"})",
                    R"({"name": "x"})", R"({"roles": ["user"]})"},
        ProcessCase{"ReadableFieldKept", "U { name secret }", R"({"name": "x", "secret": "s"})",
                    R"({"name": "x", "secret": "s"})", R"({"roles": ["admin"]})"},
        ProcessCase{"CreatorEntriesPassForTheOwner", "U { mine c mineRel { title } }",
                    R"({"createdBy": "u1", "mine": "m", "mineRel": []})", R"({"mine": "m", "c": "cv", "mineRel": []})",
                    R"({"userId": "u1", "roles": ["user"]})"},
        ProcessCase{"CreatorEntriesFailForAnotherUser", "U { mine c mineRel { title } }",
                    R"({"createdBy": "u1", "mine": "m", "mineRel": []})", "{}",
                    R"({"userId": "u2", "roles": ["user"]})"},
        ProcessCase{"CreatorEntriesFailWithoutUserId", "U { mine c }", R"({"createdBy": "u1", "mine": "m"})", "{}",
                    R"({"roles": ["user"]})"},
        ProcessCase{"RoleNamedCreatorIsNoOwner", "U { mine c }", R"({"createdBy": "u1", "mine": "m"})", "{}",
                    R"({"userId": "u2", "roles": ["creator"]})"},
        ProcessCase{"UnreadableRelationNeitherProcessedNorKept", "U { name hidden { title } }",
                    R"({"name": "n", "hidden": [{"title": "t"}]})", R"({"name": "n"})", R"({"roles": ["user"]})",
                    R"(["c", "s"])"},
        ProcessCase{"UnreadableObjectFieldRemovedWhole", "U { priv { x } }", R"({"priv": {"x": "1", "y": 2}})",
                    "{}", R"({"roles": ["user"]})"},
        ProcessCase{"RbacNarrowsFieldsAndComputes", "U { name n c }", R"({"_id": 1, "name": "x", "n": 2})",
                    R"({"_id": 1, "name": "x"})", R"({"roles": ["viewer"], "userId": "u1"})"}),
    case_name<ProcessCase>);

// A selection `levels` relations deep and a document nested to match.
void nested(pipeline::ast::RelList& relations, Json& doc, std::size_t levels) {
  // Builds a chain of `levels` "self" relations, each nested in the one before, and a document
  // with a "self" object at every level, so each level of the selection finds matching data.
  pipeline::ast::RelList* at = &relations;
  Json* d = &doc;
  for (std::size_t i = 0; i < levels; ++i) {
    // Each level adds one relation and then descends into that relation's own list, so the next
    // level is added one deeper.
    at->emplace_back("self", pipeline::ast::RelAst{});
    at = &at->back().second.relations;
    (*d)["self"] = Json::object();
    // The pointer moves to the new object so the next iteration nests inside it; the empty
    // document gets exactly `levels` objects.
    d = &(*d)["self"];
  }
}

// Exactly kMaxProcessDepth levels must succeed and one more must fail with the depth message, so
// the limit counts relation levels inclusively.
TEST(ProcessNodeDepth, RelationLevelsAreBounded) {
  schema::registry::Registry reg;
  ASSERT_TRUE(reg.register_(Json::parse(kUser)).ok());
  ASSERT_TRUE(reg.register_(Json::parse(kPost)).ok());
  const auto& user = *reg.get("U").value();
  FakeFns fns;
  // self targets U, so every level runs U's computes c and s; both have results, so a failure can
  // only come from the depth limit.
  fns.results = {{"c", 1}, {"s", 1}};
  for (std::size_t levels : {kMaxProcessDepth, kMaxProcessDepth + 1}) {
    // An empty field selection: the walk is driven by the relations alone.
    std::vector<std::string> fields;
    pipeline::ast::RelList relations;
    Json doc = Json::object();
    nested(relations, doc, levels);
    auto st = process_node(doc, fields, relations, user, nullptr, reg, &fns);
    if (levels == kMaxProcessDepth) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "结果文档处理的关系嵌套层级超限（最多 64 层）");
    }
  }
}

}  // namespace
}  // namespace orvane::computes::run::sync
