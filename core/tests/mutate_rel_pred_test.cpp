// Bulk updates and removals whose condition filters on a relation: the
// aggregate that finds the matching `_id` values rides inside the write
// command, and the write itself only names those values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.hpp"
#include "command/mutate/shared.hpp"
#include "command/mutate/many.hpp"
#include "command/mutate/single.hpp"
#include "json_print.hpp"
#include "json_text.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command {
namespace {

using ::orvane::test::case_name;
using permission::Context;
using schema::registry::Registry;
using write::ProbeState;

using ::orvane::test::J;

// User is the write target of most cases. Its audits relation lists only admin under read, which
// no role in the grants below has, while posts sets no read list. Mine limits writes to creator
// and has its own posts relation, which the probed removal uses. Post and Audit serve only as
// relation targets.
const char* const kRelPredModels[] = {
    R"({"name": "User", "collection": "users", "timestamps": false,
        "fields": {"name": "string", "createdBy": "string"},
        "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                      "audits": {"model": "Audit", "foreignField": "userId", "read": ["admin"]}}})",
    R"({"name": "Post", "collection": "posts", "timestamps": false, "fields": {"authorId": "string", "likes": "int"}})",
    R"({"name": "Audit", "collection": "audits", "timestamps": false, "fields": {"userId": "string"}})",
    R"({"name": "Mine", "collection": "mine", "timestamps": false, "write": ["creator"],
        "fields": {"createdBy": "string"}, "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})",
};

// Clerks update users only inside their own rows.
constexpr const char* kRelPredRbac = R"({"grants": [
    {"role": "clerk", "model": "User", "actions": ["read", "update", "remove"], "ownerOnly": true},
    {"role": "clerk", "model": "Post", "actions": ["read"]}]})";

// Each test builds its own registry, so no case sees another's registry. Registration and policy
// failures are recorded with EXPECT rather than ASSERT, so the registry is still returned and the
// case goes on. A broken fixture then also shows up as plan mismatches further down.
Registry rel_pred_fixture() {
  Registry r;
  for (const char* def : kRelPredModels) {
    auto st = r.register_(J(def));
    EXPECT_TRUE(st.ok()) << st.error();
  }
  // The policy is applied only after all four models are registered, so both grants name models
  // the registry already holds.
  const Json policy = J(kRelPredRbac);
  auto st = r.set_rbac(&policy);
  EXPECT_TRUE(st.ok()) << st.error();
  return r;
}

// The lookup that keeps a user's posts when it has at least one.
#define POSTS_LOOKUP(N)                                                                                          \
  R"({"$lookup": {"as": "__rp)" #N R"(__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},)" \
  R"( "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},)"                                 \
  R"( {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}})"
// Every command in these plans carries this same location: the aggregate, the write and the find.
// It is the default source with null database and schema. It is spliced after the collection key,
// so it needs no braces of its own.
#define LOC R"("source": "default", "database": null, "schema": null)"
// The write filter as planned: `_id` is in the marker string itself, not in a list of ids. Each
// plan's placeholders entry records where this string sits, so the `_id` values the preCommand
// projects can be named there.
#define IDS R"({"_id": {"$in": "__REL_PRED_IDS__"}})"
// Where a plan lists the marker: the `_id` list of each command's filter,
// `AT` leading to it inside the filter.
#define MARKER_AT(COMMAND, AT) R"({"path": [)" COMMAND R"(, "filter", )" AT R"("_id", "$in"], "text": "__REL_PRED_IDS__"})"
// In an update-many plan the marker appears once, at the top of the command filter.
// PLAN_IDS("command") expands to one placeholder whose path is ["command", "filter", "_id",
// "$in"].
#define PLAN_IDS(COMMAND) R"("placeholders": [)" MARKER_AT(COMMAND, "") R"(])"
// A removal plan filters both its delete and its find command by the marker, so two placeholders
// are listed, delete first. AT is spliced between "filter" and "_id". With "$and", 1, the path
// becomes [..., "filter", "$and", 1, "_id", "$in"], which is the second operand of the $and that
// binds the probed document.
#define REMOVE_IDS(AT) \
  R"("placeholders": [)" MARKER_AT(R"("deleteCommand")", AT) ", " MARKER_AT(R"("findCommand")", AT) R"(])"

// Picks the planner a case runs: UpdateMany calls plan_update_many with a fixed update, and Remove
// calls plan_remove with the probe state.
enum class Method { UpdateMany, Remove };

// A case sets either expected or error. The test looks at error first, so when error is set,
// expected is never read.
struct RelPredCase {
  std::string name;
  Method method;
  const char* model;
  const char* ctx;  // nullptr: no context
  const char* condition;
  // Read only on the Remove path. plan_update_many takes no probe, so update cases leave it null.
  const char* found;     // the probed document, when the probe found one
  const char* expected;  // the whole plan
  const char* error;     // or the refusal
};
// Failure output then names the case rather than printing the struct's raw bytes.
void PrintTo(const RelPredCase& c, std::ostream* os) { *os << c.name; }

class RelPredWrite : public testing::TestWithParam<RelPredCase> {};

TEST_P(RelPredWrite, CarriesThePreCommandInsideTheWrite) {
  const auto& c = GetParam();
  Registry r = rel_pred_fixture();
  std::optional<Context> ctx;
  if (c.ctx != nullptr) ctx = permission::context_from_value(J(c.ctx));
  // The planners take a pointer, so a case without a context passes nullptr rather than an empty
  // Context.
  const Context* ctx_ptr = ctx ? &*ctx : nullptr;
  // A default ProbeState stands for nothing found. Only a case with a found document switches it
  // to Found, holding that document.
  ProbeState probe;
  if (c.found != nullptr) probe = ProbeState{ProbeState::Kind::Found, J(c.found)};
  // Every update case sets name to "x", which is why each expected update reads {"$set": {"name":
  // "x"}}.
  auto plan = c.method == Method::UpdateMany
                  ? mutate::many::plan_update_many(r, c.model, ctx_ptr, J(c.condition), J(R"({"name": "x"})"), 5)
                  : mutate::single::plan_remove(r, c.model, ctx_ptr, J(c.condition), probe);
  if (c.error != nullptr) {
    // If the planner succeeds where a refusal is due, the unexpected plan is printed.
    ASSERT_FALSE(plan.ok()) << plan.value();
    EXPECT_EQ(plan.error(), c.error);
    return;
  }
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The whole plan is compared, preCommand and placeholders included, so any change to the
  // pipeline shape fails here.
  EXPECT_EQ(plan.value(), J(c.expected));
}

// Each pipeline runs the posts lookup under the alias __rp0__posts. "__rp0__posts.0": {"$exists":
// true} keeps users with at least one post, and $not over it becomes $exists false. Under a row
// restriction, {"createdBy": "u1"} leads the pipeline and is ANDed again with the condition. The
// probed removal puts {"_id": "m1"} before the marker in both of its filters.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelPredWrite,
    testing::Values(
        RelPredCase{"UpdateManyTopLevel", Method::UpdateMany, "User", nullptr, R"({"posts": {"$exists": true}})",
                    nullptr,
                    R"({"command": {"kind": "updateMany", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "update": {"$set": {"name": "x"}}, "preCommand": {"kind": "aggregate", "collection": "users", )"
                    LOC R"(, "pipeline": [)" POSTS_LOOKUP(0)
                    R"(, {"$match": {"__rp0__posts.0": {"$exists": true}}}, {"$project": {"_id": 1}}]}}, )"
                    PLAN_IDS(R"("command")") R"(})",
                    nullptr},
        // The row restriction is part of what the aggregate matches, so the
        // `_id` list never names another owner's user.
        RelPredCase{"UpdateManyUnderRowRestriction", Method::UpdateMany, "User", R"({"role": "clerk", "userId": "u1"})",
                    R"({"name": "a", "posts": {"$exists": false}})", nullptr,
                    R"({"command": {"kind": "updateMany", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "update": {"$set": {"name": "x"}}, "preCommand": {"kind": "aggregate", "collection": "users", )"
                    LOC R"(, "pipeline": [{"$match": {"createdBy": "u1"}}, )" POSTS_LOOKUP(0)
                    R"(, {"$match": {"$and": [{"createdBy": "u1"}, {"name": "a", "__rp0__posts.0": {"$exists": false}}]}},)"
                    R"( {"$project": {"_id": 1}}]}}, )" PLAN_IDS(R"("command")") R"(})",
                    nullptr},
        RelPredCase{"RemoveUnderNor", Method::Remove, "User", nullptr, R"({"$nor": [{"posts": {"$exists": true}}]})",
                    nullptr,
                    R"({"archiveCollection": "users_deleted",
                        "deleteCommand": {"kind": "deleteMany", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "preCommand": {"kind": "aggregate", "collection": "users", )" LOC R"(, "pipeline": [)"
                    POSTS_LOOKUP(0)
                    R"(, {"$match": {"$nor": [{"__rp0__posts.0": {"$exists": true}}]}}, {"$project": {"_id": 1}}]}},
                        "findCommand": {"kind": "find", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "projection": null}, )" REMOVE_IDS("") R"(})",
                    nullptr},
        RelPredCase{"RemoveUnderNot", Method::Remove, "User", nullptr,
                    R"({"$and": [{"name": "a"}, {"$not": {"posts": {"$exists": true}}}]})", nullptr,
                    R"({"archiveCollection": "users_deleted",
                        "deleteCommand": {"kind": "deleteMany", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "preCommand": {"kind": "aggregate", "collection": "users", )" LOC R"(, "pipeline": [)"
                    POSTS_LOOKUP(0)
                    R"(, {"$match": {"$and": [{"name": "a"}, {"__rp0__posts.0": {"$exists": false}}]}},)"
                    R"( {"$project": {"_id": 1}}]}},
                        "findCommand": {"kind": "find", "collection": "users", )" LOC R"(, "filter": )" IDS
                    R"(, "projection": null}, )" REMOVE_IDS("") R"(})",
                    nullptr},
        // After the probe the removal reaches the probed document only, and
        // only when the predicate also selects it.
        RelPredCase{"RemoveBoundToTheProbedDocument", Method::Remove, "Mine", R"({"role": "user", "userId": "u1"})",
                    R"({"posts": {"$exists": true}})", R"({"_id": "m1", "createdBy": "u1"})",
                    R"({"archiveCollection": "mine_deleted",
                        "deleteCommand": {"kind": "deleteMany", "collection": "mine", )" LOC
                    R"(, "filter": {"$and": [{"_id": "m1"}, )" IDS R"(]})"
                    R"(, "preCommand": {"kind": "aggregate", "collection": "mine", )" LOC
                    R"(, "pipeline": [{"$match": {"createdBy": "u1"}}, )" POSTS_LOOKUP(0)
                    R"(, {"$match": {"$and": [{"createdBy": "u1"}, {"__rp0__posts.0": {"$exists": true}}]}},)"
                    R"( {"$project": {"_id": 1}}]}},
                        "findCommand": {"kind": "find", "collection": "mine", )" LOC
                    R"(, "filter": {"$and": [{"_id": "m1"}, )" IDS R"(]}, "projection": null}, )" REMOVE_IDS(R"("$and", 1, )") R"(})",
                    nullptr},
        RelPredCase{"UnreadableRelation", Method::UpdateMany, "User", R"({"role": "clerk", "userId": "u1"})",
                    R"({"audits": {"$exists": true}})", nullptr, nullptr, "ERR_PERMISSION:无访问权限"},
        RelPredCase{"MalformedPredicate", Method::Remove, "User", nullptr, R"({"posts": {"$count": "x"}})", nullptr,
                    nullptr, "关系聚合谓词 \"posts\" 的 $count 值必须是对象"}),
    case_name<RelPredCase>);

#undef REMOVE_IDS
#undef PLAN_IDS
#undef MARKER_AT
#undef IDS
#undef LOC
#undef POSTS_LOOKUP

}  // namespace
}  // namespace orvane::command
