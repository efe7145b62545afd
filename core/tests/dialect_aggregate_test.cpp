// Aggregate SELECT texts pinned per dialect: the grouped statement, the
// window join, placeholder numbering across joins, WHERE, HAVING and the
// paging tail. The engine cases in core-py/tests run every shape for real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggregate_text.hpp"
#include "case_name.hpp"
#include "model_registries.hpp"
#include "dialect/translate.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {
namespace {

using ::orvane::test::case_name;

// Both suites read their models from here. The function-local static is built on the first call
// and reused by every later case. C++ runs that first initialization only once, even when cases
// run on several threads.
const schema::registry::Registry& aggregate_registry() {
  // Six model definitions, each with timestamps off; the expected texts list only _id, the
  // declared fields and __present. User to Post is to-many on authorId. Note to User is to-one
  // from userId to _id. Task's relation p sits beside a root field p_0_title, the label a join of
  // Post's title would take. Pin joins from the path refs.n inside its object field to Order's
  // numeric amount, so the join must read a JSON value as a number.
  static const schema::registry::Registry r = test::registry_of({
             R"({"name": "Order", "collection": "orders", "timestamps": false,
                 "fields": {"status": "string", "amount": "number"}})",
             R"({"name": "User", "collection": "user", "timestamps": false, "fields": {"name": "string"},
                 "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})",
             R"({"name": "Post", "collection": "post", "timestamps": false,
                 "fields": {"title": "string", "tags": "array", "authorId": "string", "createdAt": "number"}})",
             R"({"name": "Note", "collection": "note", "timestamps": false,
                 "fields": {"body": "string", "userId": "string"},
                 "relations": {"user": {"model": "User", "type": "one", "localField": "userId",
                                        "foreignField": "_id"}}})",
             R"({"name": "Task", "collection": "task", "timestamps": false,
                 "fields": {"done": "boolean", "p_0_title": "string"},
                 "relations": {"p": {"model": "Post", "foreignField": "authorId"}}})",
             R"({"name": "Pin", "collection": "pin", "timestamps": false, "fields": {"refs": "object"},
                 "relations": {"orders": {"model": "Order", "localField": "refs.n", "foreignField": "amount"}}})"});
  // The static lives until the program exits, so the returned reference stays valid for every test
  // that holds it.
  return r;
}

// One pinned translation: the pipeline run on collection for backend must give exactly text, with
// params as the values bound to its placeholders. Every member is a C string or enum, so each
// table entry below is aggregate-initialized in member order: name, backend, collection, pipeline,
// text, params.
struct AggregateTextCase {
  // The suffix gtest puts after Cases/AggregateTextTest.PinsTextAndParameters/ for this case.
  // Every name in the table uses only letters and digits, as gtest requires of generated parameter
  // names. Two equal names would fail registration, so a new case needs a new name.
  const char* name;
  // Picks the dialect, which shows in the expected text's quoting and placeholders. MySql quotes
  // with backticks and binds with ?, Postgres uses double quotes and $1, $2, and so on, and Sqlite
  // uses double quotes and ?.
  Backend backend;
  // The collection as declared in the registry ("user", "orders", "pin"), not the model name; the
  // statement reads it as the root alias t.
  const char* collection;
  // The pipeline as a JSON array of stages. Inside a $lookup, the $match whose $expr $eq compares
  // a field with a $$ variable becomes the ON condition. A further $match joins that condition
  // (PgPagedToMany). A $sort with a $limit or $skip becomes a ROW_NUMBER window (PgWindow). A
  // $project decides which related columns are selected.
  const char* pipeline;
  // The full expected SELECT, with no trailing semicolon. The translator adds its own
  // tie-breakers, so the ORDER BY differs from the pipeline's $sort. PgGroup has no $sort yet
  // orders by the group key t."status". Every joined case ends its order with t."_id" and then
  // r0."_id" or r0."__rn", so one root document's rows stay adjacent.
  const char* text;
  // Bound values as a JSON array. Each ? takes the next value; each Postgres $n takes the nth, so
  // a repeated $n is bound once. In PgPagedToMany, $1 appears twice but "a" occurs once, and the
  // values run ["a", 2, 5, "x"]. The WHERE value comes first, then LIMIT 2 before OFFSET 5, though
  // $skip precedes $limit in the pipeline. The join's title comes last, because the paged root
  // subquery precedes the ON clause in the text.
  const char* params;
};

// Empty fixture: TestWithParam only lets each test reach its case through GetParam(), and all
// shared state is the registry above.
class AggregateTextTest : public testing::TestWithParam<AggregateTextCase> {};

// Runs once for each entry in the Cases table below, so one table row is one test.
TEST_P(AggregateTextTest, PinsTextAndParameters) {
  // GetParam() returns a reference to the parameter gtest holds for the test's lifetime, so
  // binding it by const reference copies nothing.
  const AggregateTextCase& c = GetParam();
  // The shared registry, the chosen backend, the collection and the pipeline go to
  // test::expect_aggregate_text together with the expected text and bound values, so a case fails
  // on a change in either one.
  test::expect_aggregate_text(aggregate_registry(), c.backend, c.collection, c.pipeline, c.text, c.params);
}

// Worked numbering, PgGroup: the pre-group $match gives $1 = 1, the post-group $match becomes
// HAVING $2 = 2, and paging gives LIMIT $3 = 3 and OFFSET $4 = 1, hence [1, 2, 3, 1]. MysqlGroup
// repeats the whole SUM expression in HAVING and ORDER BY instead of naming `a1`.
// SqliteHugeCountsClamp binds 9223372036854775807 for a skip of 18446744073709551616. It writes
// the same bound into the window for a limit of 1e300, and gives the root LIMIT -1 where no $limit
// was given.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateTextTest,
    testing::Values(
    AggregateTextCase{"MysqlGroup", Backend::MySql, "orders", R"json([{"$group":{"_id":{"status":"$status"},"n":{"$sum":1},"total":{"$sum":"$amount"}}},{"$match":{"total":{"$gt":100}}},{"$sort":{"total":-1}},{"$limit":10}])json",
             R"sql(SELECT t.`status` AS `b0`, COUNT(*) AS `a0`, CASE WHEN (COALESCE(SUM(t.`amount`), 0) + 0) + 1 <> COALESCE(SUM(t.`amount`), 0) AND COALESCE(SUM(t.`amount`), 0) NOT BETWEEN -9223372036854775808 AND 9223372036854775807 THEN COALESCE(SUM(t.`amount`), 0) DIV 1 ELSE COALESCE(SUM(t.`amount`), 0) END AS `a1` FROM `orders` t GROUP BY t.`status` HAVING CASE WHEN (COALESCE(SUM(t.`amount`), 0) + 0) + 1 <> COALESCE(SUM(t.`amount`), 0) AND COALESCE(SUM(t.`amount`), 0) NOT BETWEEN -9223372036854775808 AND 9223372036854775807 THEN COALESCE(SUM(t.`amount`), 0) DIV 1 ELSE COALESCE(SUM(t.`amount`), 0) END > ? ORDER BY CASE WHEN (COALESCE(SUM(t.`amount`), 0) + 0) + 1 <> COALESCE(SUM(t.`amount`), 0) AND COALESCE(SUM(t.`amount`), 0) NOT BETWEEN -9223372036854775808 AND 9223372036854775807 THEN COALESCE(SUM(t.`amount`), 0) DIV 1 ELSE COALESCE(SUM(t.`amount`), 0) END DESC, t.`status` ASC LIMIT ?)sql",
             R"json([100, 10])json"},
    AggregateTextCase{"PgWindow", Backend::Postgres, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$sort":{"createdAt":-1}},{"$limit":3}]}}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."author_id" AS "posts_0_authorId", r0."created_at" AS "posts_0_createdAt", r0."tags" AS "posts_0_tags", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", t."__present" AS __present FROM "user" t LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."author_id" ORDER BY c."created_at" DESC NULLS LAST, c."_id" ASC NULLS FIRST) AS "__rn" FROM "post" c) w WHERE w."__rn" <= 3) r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC NULLS FIRST, r0."__rn" ASC NULLS FIRST)sql",
             R"json([])json"},
    AggregateTextCase{"PgPagedToMany", Backend::Postgres, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$and":[{"$expr":{"$eq":["$authorId","$$rel__id"]}},{"title":"x"}]}}]}},{"$match":{"name":"a"}},{"$skip":5},{"$limit":2}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."author_id" AS "posts_0_authorId", r0."created_at" AS "posts_0_createdAt", r0."tags" AS "posts_0_tags", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", t."__present" AS __present FROM (SELECT t.* FROM "user" t WHERE (t."name" = $1 AND CAST(t."name" AS TEXT) = $1 COLLATE "C") ORDER BY t."_id" ASC NULLS FIRST LIMIT $2 OFFSET $3) t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" AND (r0."title" = $4 AND CAST(r0."title" AS TEXT) = $4 COLLATE "C") ORDER BY t."_id" ASC NULLS FIRST, r0."_id" ASC NULLS FIRST)sql",
             R"json(["a", 2, 5, "x"])json"},
    AggregateTextCase{"PgGroup", Backend::Postgres, "orders", R"json([{"$match":{"amount":{"$gt":1}}},{"$group":{"_id":"$status","n":{"$sum":1}}},{"$match":{"n":{"$gte":2}}},{"$skip":1},{"$limit":3}])json",
             R"sql(SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "orders" t WHERE t."amount" > $1 GROUP BY t."status" HAVING COUNT(*) >= $2 ORDER BY t."status" ASC NULLS FIRST LIMIT $3 OFFSET $4)sql",
             R"json([1, 2, 3, 1])json"},
    // A local key inside an object field joins on the value there read as
    // the foreign column's type; [path, direction] pairs order in their order.
    AggregateTextCase{"PgKeyPathAndSortPairs", Backend::Postgres, "pin", R"json([{"$lookup":{"as":"orders","from":"orders","let":{"rel_refs_n":"$refs.n"},"pipeline":[{"$match":{"$expr":{"$eq":["$amount","$$rel_refs_n"]}}},{"$sort":[["status",-1],["amount",1]]}]}}])json",
             R"sql(SELECT t."_id", t."refs", r0."_id" AS "orders_0__id", r0."amount" AS "orders_0_amount", r0."status" AS "orders_0_status", r0."__present" AS "orders_0___present", t."__present" AS __present FROM "pin" t LEFT JOIN "orders" r0 ON CASE WHEN CASE WHEN ABS(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END) > 9007199254740992 AND CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) AS text)::numeric = CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END THEN CASE WHEN ABS(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8)) < 9223372036854775808::float8 THEN CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) AS bigint)::numeric ELSE CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) / 4 AS bigint)::numeric * 4 END END <> CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AND ((r0."amount" = CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AND (ABS(r0."amount") < 9007199254740992e0 OR CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END = CASE WHEN r0."amount" >= -9223372036854775808::float8 AND r0."amount" < 9223372036854775808::float8 THEN CAST(r0."amount" AS BIGINT) END)) OR r0."amount" = CASE WHEN ABS(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END) > 9007199254740992 AND CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) AS text)::numeric = CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END THEN CASE WHEN ABS(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8)) < 9223372036854775808::float8 THEN CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) AS bigint)::numeric ELSE CAST(CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS float8) / 4 AS bigint)::numeric * 4 END END) THEN CAST('关系的本地键是 JSON 数值：postgres 存的这个数可能是整数，也可能是以最短十进制存下的双精度浮点数，无从分辨，无法判断能否连接（拒绝连接）：' || CAST(CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AS TEXT) AS INTEGER) = 0 ELSE (r0."amount" = CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END AND (ABS(r0."amount") < 9007199254740992e0 OR CASE WHEN jsonb_typeof(t."refs" #> '{n}') IN ('number') THEN (t."refs" #>> '{n}')::numeric END = CASE WHEN r0."amount" >= -9223372036854775808::float8 AND r0."amount" < 9223372036854775808::float8 THEN CAST(r0."amount" AS BIGINT) END)) END ORDER BY t."_id" ASC NULLS FIRST, r0."status" DESC NULLS LAST, r0."amount" ASC NULLS FIRST, r0."_id" ASC NULLS FIRST)sql",
             R"json([])json"},
    AggregateTextCase{"MysqlKeyPathAndSortPairs", Backend::MySql, "pin", R"json([{"$lookup":{"as":"orders","from":"orders","let":{"rel_refs_n":"$refs.n"},"pipeline":[{"$match":{"$expr":{"$eq":["$amount","$$rel_refs_n"]}}},{"$sort":[["status",-1],["amount",1]]}]}}])json",
             R"sql(SELECT t.`_id`, t.`refs`, r0.`_id` AS `orders_0__id`, r0.`amount` AS `orders_0_amount`, r0.`status` AS `orders_0_status`, r0.`__present` AS `orders_0___present`, t.`__present` AS __present FROM `pin` t LEFT JOIN `orders` r0 ON (r0.`amount` = CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`refs`, '$.n')) IN ('INTEGER', 'DOUBLE', 'DECIMAL', 'UNSIGNED INTEGER') THEN (JSON_EXTRACT(t.`refs`, '$.n') + 0) END AND (ABS(r0.`amount`) < 9007199254740992e0 OR CASE WHEN ABS(JSON_EXTRACT(t.`refs`, '$.n') + 0) < 9007199254740992e0 THEN NULL WHEN JSON_TYPE(JSON_EXTRACT(t.`refs`, '$.n')) IN ('INTEGER', 'UNSIGNED INTEGER') THEN CAST(JSON_EXTRACT(t.`refs`, '$.n') AS DECIMAL(65, 0)) WHEN JSON_EXTRACT(t.`refs`, '$.n') + 0 >= -9223372036854775808e0 AND JSON_EXTRACT(t.`refs`, '$.n') + 0 < 9223372036854775808e0 THEN CAST(CAST(JSON_EXTRACT(t.`refs`, '$.n') + 0 AS SIGNED) AS DECIMAL(65, 0)) WHEN JSON_EXTRACT(t.`refs`, '$.n') + 0 >= 0 AND JSON_EXTRACT(t.`refs`, '$.n') + 0 < 18446744073709551616e0 THEN CAST(CAST(JSON_EXTRACT(t.`refs`, '$.n') + 0 AS UNSIGNED) AS DECIMAL(65, 0)) ELSE CAST(JSON_EXTRACT(t.`refs`, '$.n') + 0 AS DECIMAL(65, 0)) END = CASE WHEN r0.`amount` >= -9223372036854775808e0 AND r0.`amount` < 9223372036854775808e0 THEN CAST(r0.`amount` AS SIGNED) END)) ORDER BY t.`_id` ASC, r0.`status` DESC, r0.`amount` ASC, r0.`_id` ASC)sql",
             R"json([])json"},
    AggregateTextCase{"PgToOne", Backend::Postgres, "note", R"json([{"$lookup":{"as":"user","from":"user","let":{"rel_userId":"$userId"},"pipeline":[{"$match":{"$and":[{"$expr":{"$eq":["$_id","$$rel_userId"]}},{"name":"x"}]}}]}},{"$unwind":{"path":"$user","preserveNullAndEmptyArrays":true}},{"$match":{"body":"b"}},{"$sort":{"user.name":1}},{"$limit":2}])json",
             R"sql(SELECT t."_id", t."body", t."user_id", r0."_id" AS "user_0__id", r0."name" AS "user_0_name", r0."__present" AS "user_0___present", t."__present" AS __present FROM "note" t LEFT JOIN "user" r0 ON r0."_id" = t."user_id" AND (r0."name" = $1 AND CAST(r0."name" AS TEXT) = $1 COLLATE "C") WHERE (t."body" = $2 AND CAST(t."body" AS TEXT) = $2 COLLATE "C") ORDER BY r0."name" ASC NULLS FIRST, t."_id" ASC NULLS FIRST, r0."_id" ASC NULLS FIRST LIMIT $3)sql",
             R"json(["x", "b", 2])json"},
    // A keyless group is one row over no rows too: without the planner's
    // default it must give none, with it a sum gives the default's null.
    AggregateTextCase{"SqliteKeylessGroupGivesNoRowForNoRows", Backend::Sqlite, "orders", R"json([{"$group":{"_id":null,"n":{"$sum":1}}},{"$match":{"n":{"$gt":1}}}])json",
             R"sql(SELECT COUNT(*) AS "a0" FROM "orders" t HAVING COUNT(*) > 0 AND (COUNT(*) > ?))sql",
             R"json([1])json"},
    // A keyless group whose documents keep no value still selects an
    // aggregate: SQLite refuses HAVING on a statement that selects none.
    AggregateTextCase{"SqliteKeylessGroupOfNoValues", Backend::Sqlite, "orders", R"json([{"$group":{"_id":null,"n":{"$sum":1}}},{"$project":{"_id":1}}])json",
             R"sql(SELECT COUNT(*) AS "__one" FROM "orders" t HAVING COUNT(*) > 0)sql",
             R"json([])json"},
    // A grouped list's total: the groups it pages over, counted around the
    // grouped statement; without the default no group gives no document.
    AggregateTextCase{"PgCountOfGroups", Backend::Postgres, "orders", R"json([{"$match":{"amount":{"$gt":1}}},{"$group":{"_id":"$status","n":{"$sum":1}}},{"$match":{"n":{"$gte":2}}},{"$project":{"_id":0,"n":1}},{"$group":{"_id":null,"count":{"$sum":1}}},{"$facet":{"__rows":[{"$match":{}}]}},{"$replaceRoot":{"newRoot":{"$ifNull":[{"$arrayElemAt":["$__rows",0]},{"_id":null,"count":0}]}}},{"$project":{"_id":0,"count":1}}])json",
             R"sql(SELECT COUNT(*) AS "count" FROM (SELECT COUNT(*) AS "a0" FROM "orders" t WHERE t."amount" > $1 GROUP BY t."status" HAVING COUNT(*) >= $2) g)sql",
             R"json([1, 2])json"},
    AggregateTextCase{"SqliteCountOfGroupsWithoutDefault", Backend::Sqlite, "orders", R"json([{"$group":{"_id":"$status"}},{"$group":{"_id":null,"n":{"$sum":1}}}])json",
             R"sql(SELECT COUNT(*) AS "n" FROM (SELECT t."status" AS "b0" FROM "orders" t GROUP BY t."status") g HAVING COUNT(*) > 0)sql",
             R"json([])json"},
    // A list of root rows that is paged before its count: the count is taken
    // around the page's rows, which neither the order nor a to-many join
    // (whose rows fold into one document) changes in number.
    AggregateTextCase{"PgCountOfPagedRows", Backend::Postgres, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}}]}},{"$match":{"name":"a"}},{"$sort":{"name":-1}},{"$skip":1},{"$limit":3},{"$group":{"_id":null,"count":{"$sum":1}}},{"$facet":{"__rows":[{"$match":{}}]}},{"$replaceRoot":{"newRoot":{"$ifNull":[{"$arrayElemAt":["$__rows",0]},{"_id":null,"count":0}]}}},{"$project":{"_id":0,"count":1}}])json",
             R"sql(SELECT COUNT(*) AS "count" FROM (SELECT 1 AS "__one" FROM "user" t WHERE (t."name" = $1 AND CAST(t."name" AS TEXT) = $1 COLLATE "C") LIMIT $2 OFFSET $3) g)sql",
             R"json(["a", 3, 1])json"},
    // A caller's own count after its limit: no row gives no document.
    AggregateTextCase{"MysqlCountAfterALimitWithoutDefault", Backend::MySql, "orders", R"json([{"$limit":4},{"$group":{"_id":null,"n":{"$sum":1}}}])json",
             R"sql(SELECT COUNT(*) AS `n` FROM (SELECT 1 AS `__one` FROM `orders` t LIMIT ?) g HAVING COUNT(*) > 0)sql",
             R"json([4])json"},
    AggregateTextCase{"MysqlKeylessGroupDefault", Backend::MySql, "orders", R"json([{"$group":{"_id":null,"n":{"$sum":1},"total":{"$sum":"$amount"},"top":{"$max":"$amount"}}},{"$facet":{"__rows":[{"$match":{}}]}},{"$replaceRoot":{"newRoot":{"$ifNull":[{"$arrayElemAt":["$__rows",0]},{"_id":null,"n":0,"total":null,"top":null}]}}}])json",
             R"sql(SELECT COUNT(*) AS `a0`, MAX(t.`amount`) AS `a1`, CASE WHEN COUNT(*) = 0 THEN NULL ELSE CASE WHEN (COALESCE(SUM(t.`amount`), 0) + 0) + 1 <> COALESCE(SUM(t.`amount`), 0) AND COALESCE(SUM(t.`amount`), 0) NOT BETWEEN -9223372036854775808 AND 9223372036854775807 THEN COALESCE(SUM(t.`amount`), 0) DIV 1 ELSE COALESCE(SUM(t.`amount`), 0) END END AS `a2` FROM `orders` t)sql",
             R"json([])json"},
    // Extremes of booleans are PostgreSQL's boolean aggregates; a group's
    // values are in every group document, null where they are null.
    AggregateTextCase{"PgExtremesOfBooleansAlwaysPresent", Backend::Postgres, "task", R"json([{"$group":{"_id":"$p_0_title","lo":{"$min":"$done"},"hi":{"$max":"$done"}}},{"$match":{"hi":{"$exists":true},"lo":{"$exists":false}}}])json",
             R"sql(SELECT t."p_0_title" AS "b0", BOOL_OR(t."done") AS "a0", BOOL_AND(t."done") AS "a1" FROM "task" t GROUP BY t."p_0_title" HAVING (TRUE AND FALSE))sql",
             R"json([])json"},
    // A root field's column keeps its label; the joined column that would
    // share it takes another.
    AggregateTextCase{"SqliteJoinLabelBesideRootField", Backend::Sqlite, "task", R"json([{"$lookup":{"as":"p","from":"post","localField":"_id","foreignField":"authorId"}},{"$project":{"p_0_title":1,"p":1}}])json",
             R"sql(SELECT t."_id", t."p_0_title", r0."_id" AS "p_0__id", r0."author_id" AS "p_0_authorId", r0."created_at" AS "p_0_createdAt", r0."tags" AS "p_0_tags", r0."title" AS "__c0", r0."__present" AS "p_0___present", t."__present" AS __present FROM "task" t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC, r0."_id" ASC)sql",
             R"json([])json"},
    // A lookup's $project decides the related columns read: _id and the
    // presence list fold the rows, the rest is what it keeps.
    AggregateTextCase{"SqliteLookupSelectsWhatItProjects", Backend::Sqlite, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$project":{"_id":1,"title":1,"tags.x":1}}]}},{"$project":{"name":1,"posts":1}}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."tags" AS "posts_0_tags", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", t."__present" AS __present FROM "user" t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC, r0."_id" ASC)sql",
             R"json([])json"},
    // Related documents without "_id" still fold by it: it is selected,
    // and the row shape keeps it out of them.
    AggregateTextCase{"SqliteLookupWithoutIdStillFoldsByIt", Backend::Sqlite, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$project":{"_id":0,"title":1}}]}},{"$project":{"name":1,"posts":1}}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", t."__present" AS __present FROM "user" t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC, r0."_id" ASC)sql",
             R"json([])json"},
    AggregateTextCase{"SqliteLookupIdTakenAwayAfterItsProjection", Backend::Sqlite, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$project":{"_id":1}},{"$project":{"_id":0}}]}},{"$project":{"name":1,"posts":1}}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."__present" AS "posts_0___present", t."__present" AS __present FROM "user" t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC, r0."_id" ASC)sql",
             R"json([])json"},
    // A root $project that leaves a relation out needs no join of it.
    AggregateTextCase{"SqliteProjectLeavesRelationOut", Backend::Sqlite, "user", R"json([{"$lookup":{"as":"posts","from":"post","localField":"_id","foreignField":"authorId"}},{"$project":{"_id":0,"name":1}}])json",
             R"sql(SELECT t."name", t."__present" AS __present FROM "user" t)sql",
             R"json([])json"},
    // Counts past the signed 64-bit range are that maximum, for the root's
    // paging and a relation's window alike.
    AggregateTextCase{"SqliteHugeCountsClamp", Backend::Sqlite, "user", R"json([{"$lookup":{"as":"posts","from":"post","let":{"rel__id":"$_id"},"pipeline":[{"$match":{"$expr":{"$eq":["$authorId","$$rel__id"]}}},{"$skip":5},{"$limit":1e300}]}},{"$skip":18446744073709551616}])json",
             R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."author_id" AS "posts_0_authorId", r0."created_at" AS "posts_0_createdAt", r0."tags" AS "posts_0_tags", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", t."__present" AS __present FROM (SELECT t.* FROM "user" t ORDER BY t."_id" ASC LIMIT -1 OFFSET ?) t LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."author_id" ORDER BY c."_id" ASC) AS "__rn" FROM "post" c) w WHERE w."__rn" > 5 AND w."__rn" <= 9223372036854775807) r0 ON r0."author_id" = t."_id" ORDER BY t."_id" ASC, r0."__rn" ASC)sql",
             R"json([9223372036854775807])json"}),
    case_name<AggregateTextCase>);

// A refused pipeline leaves no statement behind and names what it refuses.
struct AggregateRefusalCase {
  // The suffix gtest appends for this refusal; as in the text table, it must be unique and made of
  // letters and digits.
  const char* name;
  // Root collection as named in the registry; the refusal is pinned with no backend chosen, since
  // none is passed.
  const char* collection;
  // The pipeline that must be refused. Each one is small, so the stage or value named in the
  // message is the one that triggers it.
  const char* pipeline;
  // The full expected message, including the stage name and the offending value or type.
  // NegativeLimit carries -2, FractionLimit reports the type number for 2.5, and TextLimit reports
  // string for "3". Changing a message's wording in the translator means changing it here too.
  const char* message;
};

// Empty fixture like AggregateTextTest; each test reaches its case through GetParam().
class AggregateRefusalTest : public testing::TestWithParam<AggregateRefusalCase> {};

// One test per refusal case. The case carries no expected SQL, because a refused pipeline is meant
// to leave no statement behind.
TEST_P(AggregateRefusalTest, FailsWithTheMessage) {
  // Bound by const reference to the parameter gtest keeps for the test's lifetime.
  const AggregateRefusalCase& c = GetParam();
  // The shared registry, so a refusal that depends on a model, such as a window sort over Post's
  // array field tags, sees the same schema as the text cases.
  test::expect_aggregate_refusal(aggregate_registry(), c.collection, c.pipeline, c.message);
}

// Refusals pair with accepted cases above. A second $group counting groups with the default count
// of 0, or with no default, passes (PgCountOfGroups, SqliteCountOfGroupsWithoutDefault). The same
// shape with a default n of 5, or a $sum of 2, is refused. A $limit is checked inside a lookup's
// pipeline as well as at the root. SortBySpelling and RelationSortBySpelling refuse an undeclared
// name that maps to a declared field's column; each message names both spellings.
INSTANTIATE_TEST_SUITE_P(
    Cases, AggregateRefusalTest,
    testing::Values(
        // $skip and $limit refuse what the local evaluator refuses.
        AggregateRefusalCase{"NegativeLimit", "user", R"([{"$limit": -2}])", "$limit 不能为负数（-2）"},
        AggregateRefusalCase{"NegativeSkip", "user", R"([{"$skip": -1}])", "$skip 不能为负数（-1）"},
        AggregateRefusalCase{"FractionLimit", "user", R"([{"$limit": 2.5}])", "$limit 需要整数，收到 number"},
        AggregateRefusalCase{"TextLimit", "user", R"([{"$limit": "3"}])", "$limit 需要整数，收到 string"},
        AggregateRefusalCase{"TextSkipAfterGroup", "orders", R"([{"$group": {"_id": "$status"}}, {"$skip": "1"}])",
                    "$skip 需要整数，收到 string"},
        AggregateRefusalCase{"FractionLimitOfRelation", "user",
                    R"([{"$lookup": {"as": "posts", "from": "post", "let": {"rel__id": "$_id"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}, {"$limit": 0.5}]}}])",
                    "$limit 需要整数，收到 number"},
        // After a $group only the planner's $facet and $replaceRoot pair is
        // understood; anything else would be answered by the group's rows.
        AggregateRefusalCase{"FacetAfterKeyedGroup", "orders",
                    R"([{"$group": {"_id": "$status"}}, {"$facet": {"__rows": [{"$match": {}}]}}])",
                    "SQL 后端暂不支持的聚合阶段 $facet"},
        AggregateRefusalCase{"ReplaceRootWithoutFacet", "orders",
                    R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$replaceRoot": {"newRoot": {"n": 1}}}])",
                    "SQL 后端暂不支持的聚合阶段 $replaceRoot"},
        AggregateRefusalCase{"DefaultWithAnotherValue", "orders",
                    R"([{"$group": {"_id": null, "top": {"$max": "$amount"}}}, {"$facet": {"__rows": [{"$match": {}}]}},
                        {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"top": 0}]}}}])",
                    "SQL 后端无法给出无行时 $group 累积器 \"top\" 的默认值 0"},
        // A second $group is only a count of the groups, with a count's default.
        AggregateRefusalCase{"SecondGroupSummingTwos", "orders",
                    R"([{"$group": {"_id": "$status"}}, {"$group": {"_id": null, "n": {"$sum": 2}}}])",
                    "SQL 后端不支持第二个 $group 阶段（一条语句只分组一次，拒绝静默只按其中一个分组）"},
        AggregateRefusalCase{"CountOfGroupsWithAnotherDefault", "orders",
                    R"([{"$group": {"_id": "$status"}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$facet": {"__rows": [{"$match": {}}]}},
                        {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "n": 5}]}}}])",
                    "SQL 后端不支持第二个 $group 阶段（一条语句只分组一次，拒绝静默只按其中一个分组）"},
        AggregateRefusalCase{"WindowSortOnJsonField", "user",
                    R"([{"$lookup": {"as": "posts", "from": "post", "let": {"rel__id": "$_id"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}, {"$sort": {"tags": 1}}, {"$limit": 1}]}}])",
                    "$lookup 关系 posts 的子 $sort 字段 tags 无法映射到本层标量列，窗口函数下推不支持"},
        AggregateRefusalCase{"PredicateLookupWithoutRelation", "user", R"([{"$lookup": {"as": "__rpx", "from": "post"}}])",
                    "关系聚合谓词 $lookup.as \"__rpx\" 形态非法"},
        AggregateRefusalCase{"ReplaceRootBeforeGroup", "user", R"([{"$replaceRoot": {}}])",
                    "SQL 后端暂不支持的聚合阶段 $replaceRoot"},
        AggregateRefusalCase{"StageNotObject", "user", R"([1])",
                    "SQL 后端暂不支持的聚合阶段 ?：拒绝静默忽略后返回未聚合的原始行"},
        AggregateRefusalCase{"GroupNotObject", "orders", R"([{"$group": 1}])", "$group 阶段必须是对象"},
        AggregateRefusalCase{"GroupIdLiteral", "orders", R"([{"$group": {"_id": "status"}}])",
                    "$group._id 仅支持字段引用，收到 status"},
        AggregateRefusalCase{"AccumulatorTwoOperators", "orders", R"([{"$group": {"_id": null, "n": {"$min": "$a", "$max": "$a"}}}])",
                    "$group 累积器必须恰有一个算子键"},
        AggregateRefusalCase{"AvgWithoutField", "orders", R"([{"$group": {"_id": null, "n": {"$avg": 1}}}])",
                    "$group 的 $avg 累积器必须带字段引用"},
        // Projections: what the statement cannot give as the local
        // evaluator would is refused, never approximated.
        AggregateRefusalCase{"SecondProject", "user", R"([{"$project": {"name": 1}}, {"$project": {"_id": 1}}])",
                    "SQL 后端不支持 $group 之前的多个 $project 阶段（拒绝只按其中一个投影）"},
        AggregateRefusalCase{"ComputedProjectMember", "user", R"([{"$project": {"n": "$name"}}])",
                    "SQL 后端不支持 $project 的计算成员 \"n\"：\"$name\"（拒绝静默忽略）"},
        AggregateRefusalCase{"SecondLookupProject", "user",
                    R"([{"$lookup": {"as": "posts", "from": "post", "let": {"rel__id": "$_id"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}, {"$project": {"title": 1}}, {"$project": {"tags": 1}}]}}])",
                    "$lookup posts 含多个 $project 阶段，SQL 后端拒绝只按其中一个投影"},
        AggregateRefusalCase{"IdOutUnderToManyJoin", "user",
                    R"([{"$lookup": {"as": "posts", "from": "post", "localField": "_id", "foreignField": "authorId"}}, {"$project": {"_id": 0, "posts": 1}}])",
                    "SQL 后端在 to-many 关系 JOIN 下不能投影去掉 _id（结果行按 _id 折叠成文档）"},
        AggregateRefusalCase{"SortBySpelling", "user", R"([{"$sort": {"Name_": 1}}])",
                    "字段名 \"Name_\" 不是已声明字段，却与已声明字段 \"name\" 映射到同一 SQL 列（文档库读的是另一个字段），拒绝翻译"},
        AggregateRefusalCase{"RelationSortBySpelling", "user",
                    R"([{"$lookup": {"as": "posts", "from": "post", "localField": "_id", "foreignField": "authorId"}}, {"$sort": {"posts.created_at": 1}}])",
                    "字段名 \"created_at\" 不是已声明字段，却与已声明字段 \"createdAt\" 映射到同一 SQL 列（文档库读的是另一个字段），拒绝翻译"}),
    case_name<AggregateRefusalCase>);

}  // namespace
}  // namespace orvane::dialect
