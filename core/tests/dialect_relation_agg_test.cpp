// Relation-aggregate predicates and computed relation aggregates in the
// aggregate SELECT: pinned texts per dialect and the refusals with their
// messages. The engine cases in core-py/tests run every translated shape.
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

// Builds the registry once, on first call, and every case of both suites below shares it. Post and
// Comment are registered, but the Ghost model that the relation "ghosts" names is not, so
// ComputedOverUnregisteredModel fails on locating the target. "tagged" joins from the array field
// tags and "metaMax" aggregates the object field meta, which gives the refusals for non-scalar
// join keys and aggregated fields.
const schema::registry::Registry& relation_agg_registry() {
  // A function-local static is initialised once, even under concurrent first calls, and lives to
  // program exit, so the returned reference never dangles.
  static const schema::registry::Registry r = test::registry_of({
             R"({"name": "User", "collection": "user", "timestamps": false,
                 "fields": {"name": "string", "tags": "array"},
                 "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                               "tagged": {"model": "Post", "localField": "tags", "foreignField": "_id"},
                               "ghosts": {"model": "Ghost", "foreignField": "userId"}},
                 "computes": {"scoreSum": {"agg": {"$sum": "posts.score"}},
                              "postCount": {"agg": {"$count": "posts"}},
                              "taggedCount": {"agg": {"$count": "tagged"}},
                              "metaMax": {"agg": {"$max": "posts.meta"}},
                              "ghostCount": {"agg": {"$count": "ghosts"}}}})",
             R"({"name": "Post", "collection": "post", "timestamps": false,
                 "fields": {"title": "string", "score": "number", "authorId": "string", "status": "string",
                            "meta": "object"},
                 "relations": {"comments": {"model": "Comment", "foreignField": "postId"}}})",
             R"({"name": "Comment", "collection": "comment", "timestamps": false,
                 "fields": {"body": "string", "postId": "string"}})"});
  return r;
}

// A predicate lookup of the relation posts whose sub-pipeline is `stages`.
std::string pred(const std::string& stages, const std::string& as = "__rp0__posts") {
  // Builds the lookup by string concatenation, so `stages` must already be the text of a JSON
  // array; nothing is parsed until translation. `as` must have the form __rp{n}__{relation}:
  // "__rp0posts" and "__rp0__nope" make the shape and unknown-relation refusals. The let binds
  // rel__id to the parent's _id, which kCorr compares against.
  return R"({"$lookup": {"as": ")" + as + R"(", "from": "post", "let": {"rel__id": "$_id"}, "pipeline": )" + stages +
         "}}";
}

// The correlation becomes the subquery's join condition, c."author_id" = t."_id" in the pinned
// texts; every predicate pipeline built here starts its match with it.
const std::string kCorr = R"({"$expr": {"$eq": ["$authorId", "$$rel__id"]}})";
// Grouping on authorId with a count of 1 per row turns into GROUP BY c."author_id", and the
// accumulator n is read back as COUNT(*) in HAVING.
const std::string kCount = R"({"$group": {"_id": "$authorId", "n": {"$sum": 1}}})";
// The shorthand {"posts": {"$count": {"$gt": 5}}} as the builder writes it.
const std::string kMoreThanFive = pred("[{\"$match\": " + kCorr + "}, " + kCount + R"(, {"$match": {"n": {"$gt": 5}}}])");
// The proxy's number and relation must match a predicate lookup's `as`: "__rp0__posts.0" pairs
// with pred's default. $exists true yields EXISTS and false yields NOT EXISTS, as the two MySQL
// cases show; "__rp1__" finds no lookup and is refused.
const std::string kProxy = R"({"$match": {"__rp0__posts.0": {"$exists": true}}})";
// The nested lookup over comments binds nrel__id to the post's _id. In the Postgres text each
// drilled condition becomes its own EXISTS on comment n0 with n0."post_id" = c."_id". Its `as`
// must follow __rn{n}__{relation}, which InnerAsMalformed breaks.
const std::string kComments =
    R"({"$lookup": {"as": "__rn0__comments", "from": "comment", "let": {"nrel__id": "$_id"},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$nrel__id"]}}}]}})";

// A predicate whose pre-group condition beside the correlation is `cond`.
std::string drill(const std::string& cond) {
  // `cond` is spliced into an $and array beside the correlation, so it may hold several
  // comma-separated objects, as PgNumbering passes three. The comments lookup stays first, and the
  // count and the having n > 0 follow. That 0 is the value bound to $7 in the Postgres case.
  return pred("[" + kComments + R"(, {"$match": {"$and": [)" + kCorr + ", " + cond + "]}}, " + kCount +
              R"(, {"$match": {"n": {"$gt": 0}}}])");
}

// Joins stage texts with ", " between brackets, so list({"A", "B"}) gives "[A, B]" and an empty
// vector gives "[]". Nothing is validated; the translator sees exactly this text.
std::string list(const std::vector<std::string>& stages) {
  std::string out = "[";
  for (std::size_t i = 0; i < stages.size(); ++i) out += (i > 0 ? ", " : "") + stages[i];
  return out + "]";
}

// One pinned translation for one dialect. `pipeline` is the aggregate's JSON text on collection
// "user", `text` is the whole expected SQL, and `params` is the JSON text of the bound values in
// placeholder order.
struct RelationAggTextCase {
  const char* name;
  Backend backend;
  std::string pipeline;
  const char* text;
  const char* params;
};

class RelationAggTextTest : public testing::TestWithParam<RelationAggTextCase> {};

// Each case runs against the shared registry with only its own backend. The compared text is
// exact, so any change in spacing, quoting or placeholder numbering in the translator shows up
// here.
TEST_P(RelationAggTextTest, PinsTextAndParameters) {
  const RelationAggTextCase& c = GetParam();
  test::expect_aggregate_text(relation_agg_registry(), c.backend, "user", c.pipeline, c.text, c.params);
}

// In MysqlExists the 5 from kMoreThanFive's having is the only bound value, bound as the single
// "?" in HAVING COUNT(*) > ?. In PgNumbering the params ["t", "pub", "pub", "x", 1, 9, 0, "a"]
// follow the texts in order. These are the join's title, the computed join's status, the
// subquery's status, body, the likes bounds, the having's 0 and finally the outer name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelationAggTextTest,
    testing::Values(
        RelationAggTextCase{"MysqlExists", Backend::MySql, list({kMoreThanFive, kProxy}),
                 R"sql(SELECT t.`_id`, t.`name`, t.`tags`, t.`__present` AS __present FROM `user` t WHERE EXISTS (SELECT 1 FROM `post` c WHERE c.`author_id` = t.`_id` GROUP BY c.`author_id` HAVING COUNT(*) > ?))sql",
                 "[5]"},
        RelationAggTextCase{"MysqlNotExists", Backend::MySql,
                 list({kMoreThanFive, R"({"$match": {"__rp0__posts.0": {"$exists": false}}})"}),
                 R"sql(SELECT t.`_id`, t.`name`, t.`tags`, t.`__present` AS __present FROM `user` t WHERE NOT EXISTS (SELECT 1 FROM `post` c WHERE c.`author_id` = t.`_id` GROUP BY c.`author_id` HAVING COUNT(*) > ?))sql",
                 "[5]"},
        // A sum over related rows that are all null is 0; a parent without
        // related rows keeps the null of the missed join.
        RelationAggTextCase{"SqliteComputedJoins", Backend::Sqlite,
                 list({R"({"$lookup": {"as": "_scoreSum", "from": "post", "let": {"aggv": "$_id"},
                           "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}]}})",
                       R"({"$lookup": {"as": "_postCount", "from": "post", "let": {"aggv": "$_id"},
                           "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}]}})",
                       R"({"$addFields": {"scoreSum": {}, "postCount": {}}})",
                       R"({"$project": {"name": 1, "scoreSum": 1, "postCount": 1}})"}),
                 R"sql(SELECT t."_id", t."name", a0."v" AS "scoreSum", COALESCE(a1."v", 0) AS "postCount", t."__present" AS __present FROM "user" t LEFT JOIN (SELECT c."author_id" AS "fk", CASE WHEN COALESCE(SUM(CAST(c."score" AS REAL)), 0) NOT BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308 THEN json_extract('[]', '求和或均值超出双精度浮点数范围：' || COALESCE(SUM(CAST(c."score" AS REAL)), 0)) ELSE COALESCE(SUM(CAST(c."score" AS REAL)), 0) END AS "v" FROM "post" c GROUP BY c."author_id") a0 ON a0."fk" = t."_id" LEFT JOIN (SELECT c."author_id" AS "fk", COUNT(*) AS "v" FROM "post" c GROUP BY c."author_id") a1 ON a1."fk" = t."_id")sql",
                 "[]"},
        // Join, computed-aggregate join, the subquery's condition, its
        // drill-downs (one EXISTS per test), HAVING, then the rest of WHERE.
        RelationAggTextCase{"PgNumbering", Backend::Postgres,
                 list({R"({"$lookup": {"as": "posts", "from": "post", "let": {"rel__id": "$_id"},
                           "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"title": "t"}]}}]}})",
                       R"({"$lookup": {"as": "_scoreSum", "from": "post", "let": {"aggv": "$_id"},
                           "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$aggv"]}}, {"status": "pub"}]}}]}})",
                       R"({"$addFields": {"scoreSum": {}}})",
                       drill(R"({"status": "pub"}, {"__rn0__comments.body": "x"},
                                {"__rn0__comments.likes": {"$gt": 1, "$lt": 9}})"),
                       R"({"$match": {"name": "a", "__rp0__posts.0": {"$exists": true}}})",
                       R"({"$project": {"name": 1, "scoreSum": 1, "posts": 1}})"}),
                 R"sql(SELECT t."_id", t."name", r0."_id" AS "posts_0__id", r0."author_id" AS "posts_0_authorId", r0."meta" AS "posts_0_meta", r0."score" AS "posts_0_score", r0."status" AS "posts_0_status", r0."title" AS "posts_0_title", r0."__present" AS "posts_0___present", a0."v" AS "scoreSum", t."__present" AS __present FROM "user" t LEFT JOIN "post" r0 ON r0."author_id" = t."_id" AND (r0."title" = $1 AND CAST(r0."title" AS TEXT) = $1 COLLATE "C") LEFT JOIN (SELECT c."author_id" AS "fk", CASE WHEN COALESCE(SUM(c."score"), 0) + 1 <> COALESCE(SUM(c."score"), 0) AND COALESCE(SUM(c."score"), 0) NOT BETWEEN -9223372036854775808 AND 9223372036854775807 THEN CAST(COALESCE(SUM(c."score"), 0) AS BIGINT) ELSE COALESCE(SUM(c."score"), 0) END AS "v" FROM "post" c WHERE (c."status" = $2 AND CAST(c."status" AS TEXT) = $2 COLLATE "C") GROUP BY c."author_id") a0 ON a0."fk" = t."_id" WHERE (EXISTS (SELECT 1 FROM "post" c WHERE c."author_id" = t."_id" AND (c."status" = $3 AND CAST(c."status" AS TEXT) = $3 COLLATE "C") AND EXISTS (SELECT 1 FROM "comment" n0 WHERE n0."post_id" = c."_id" AND (n0."body" = $4 AND CAST(n0."body" AS TEXT) = $4 COLLATE "C")) AND EXISTS (SELECT 1 FROM "comment" n0 WHERE n0."post_id" = c."_id" AND n0."likes" > $5) AND EXISTS (SELECT 1 FROM "comment" n0 WHERE n0."post_id" = c."_id" AND n0."likes" < $6) GROUP BY c."author_id" HAVING COUNT(*) > $7) AND (t."name" = $8 AND CAST(t."name" AS TEXT) = $8 COLLATE "C")) ORDER BY t."_id" ASC NULLS FIRST, r0."_id" ASC NULLS FIRST)sql",
                 R"(["t", "pub", "pub", "x", 1, 9, 0, "a"])"}),
    case_name<RelationAggTextCase>);

// A refusal carries no backend or SQL, only the pipeline text and the exact message the
// translation must fail with.
struct RefusalCase {
  const char* name;
  std::string pipeline;
  const char* message;
};

class RelationAggRefusalTest : public testing::TestWithParam<RefusalCase> {};

// The collection passed is "user", so the root schema is User; the messages naming "Post" come
// from the nested relation lookups.
TEST_P(RelationAggRefusalTest, FailsWithTheMessage) {
  const RefusalCase& c = GetParam();
  test::expect_aggregate_refusal(relation_agg_registry(), "user", c.pipeline, c.message);
}

// A predicate lookup with the correlation, `group` and `after` it.
std::string grouped(const std::string& group, const std::string& after = R"(, {"$match": {"n": {"$gt": 0}}})") {
  // `after` is appended as raw text right after `group`, so a non-empty value must begin with ",
  // ". Passing "" drops the having stage entirely, which is how NoHaving is built. Every result
  // ends with kProxy, so only the predicate's inner pipeline varies between these cases.
  return list({pred("[{\"$match\": " + kCorr + "}, " + group + after + "]"), kProxy});
}

// Messages are compared character for character, so rewording a translator error means updating
// its case here. In each case exactly one fault is introduced into an otherwise well-formed
// predicate or computed lookup, so the message pins which check fires first. Examples are an
// unknown relation, a missing $group or having, an unsupported accumulator, a variable in $group,
// a negated drill-down, or a non-scalar join key.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelationAggRefusalTest,
    testing::Values(
        RefusalCase{"AsWithoutRelationPart", list({pred("[]", "__rp0posts")}),
                    "关系聚合谓词 $lookup.as \"__rp0posts\" 形态非法"},
        RefusalCase{"UnknownRelation", list({pred("[]", "__rp0__nope")}),
                    "关系聚合谓词引用的关系 \"nope\" 未在 schema \"User\" 中定义"},
        RefusalCase{"NoGroup", list({pred("[{\"$match\": " + kCorr + "}]")}),
                    "关系聚合谓词 $lookup 子 pipeline 缺少 $group"},
        RefusalCase{"InnerAsMalformed", list({pred(R"([{"$lookup": {"as": "comments"}}, )" + kCount + "]")}),
                    "关系聚合谓词内层 $lookup.as \"comments\" 形态非法（应为 __rn{序号}__{关系名}）"},
        RefusalCase{"InnerRelationUnknown", list({pred(R"([{"$lookup": {"as": "__rn0__nope"}}, )" + kCount + "]")}),
                    "关系聚合谓词嵌套关系 \"nope\" 未在 schema \"Post\" 中定义"},
        RefusalCase{"DrillDownInsideOr",
                    list({drill(R"({"$or": [{"__rn0__comments.body": "x"}, {"status": "a"}]})"), kProxy}),
                    "嵌套关系条件 \"__rn0__comments.body\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo "
                    "语义逐字节对齐（内部不变量破裂）"},
        RefusalCase{"NoHaving", grouped(kCount, ""),
                    "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"},
        RefusalCase{"GroupNotObject", grouped(R"({"$group": 1})"), "关系聚合谓词 $group 阶段必须是对象"},
        RefusalCase{"GroupWithoutAccumulator", grouped(R"({"$group": {"_id": "$authorId"}})"),
                    "关系聚合谓词 $group 没有聚合列"},
        RefusalCase{"CountOperator", grouped(R"({"$group": {"_id": null, "n": {"$count": {}}}})"),
                    "关系聚合谓词不支持的累积器 $count（白名单 $count/$sum/$avg/$min/$max）"},
        RefusalCase{"SumOfTwo", grouped(R"({"$group": {"_id": null, "n": {"$sum": 2}}})"),
                    "关系聚合谓词无法翻译 $sum 累积器 2"},
        RefusalCase{"AvgOfLiteral", grouped(R"({"$group": {"_id": null, "n": {"$avg": 1}}})"),
                    "关系聚合谓词 $avg 累积器必须带字段引用"},
        RefusalCase{"AccumulatorNotObject", grouped(R"({"$group": {"_id": null, "n": 1}})"),
                    "关系聚合谓词累积器必须恰有一个算子键"},
        RefusalCase{"AccumulatorTwoOperators", grouped(R"({"$group": {"_id": null, "n": {"$min": "$score", "$max": "$score"}}})"),
                    "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）"},
        RefusalCase{"AccumulatorOnObjectField", grouped(R"({"$group": {"_id": null, "n": {"$max": "$meta"}}})"),
                    "关系聚合谓词聚合字段 \"meta\" 无法映射到标量列"},
        // Read with every "$" stripped, these named the columns "x" and "score".
        RefusalCase{"AccumulatorOnVariable", grouped(R"({"$group": {"_id": null, "n": {"$max": "$$x"}}})"),
                    "SQL 后端不支持 $group 中的变量 $$x（只按字段分组与聚合：$$ROOT、$$CURRENT 是整个文档，"
                    "其余变量没有绑定，拒绝静默当作字段列）"},
        RefusalCase{"CountOfVariable",
                    grouped(R"({"$group": {"_id": null, "n": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$$CURRENT.score", null]}, null]}, 0, 1]}}}})"),
                    "SQL 后端不支持 $group 中的变量 $$CURRENT.score（只按字段分组与聚合：$$ROOT、$$CURRENT 是整个文档，"
                    "其余变量没有绑定，拒绝静默当作字段列）"},
        RefusalCase{"ProxyWithoutLookup", list({kMoreThanFive, R"({"$match": {"__rp1__posts.0": {"$exists": true}}})"}),
                    "关系聚合谓词代理字段 \"__rp1__posts.0\" 没有对应的 $lookup"},
        RefusalCase{"ProxyExistsNotBool", list({kMoreThanFive, R"({"$match": {"__rp0__posts.0": {"$exists": 1}}})"}),
                    "关系聚合谓词代理字段 \"__rp0__posts.0\" 的条件非法（须为 {\"$exists\": bool}）"},
        RefusalCase{"HavingSaysNothing", grouped(kCount, R"(, {"$match": {}})"),
                    "关系聚合谓词 \"posts\" 的 having 未翻译出任何条件（规划与翻译口径不一致）"},
        RefusalCase{"HavingOutsideAccumulators", grouped(kCount, R"(, {"$match": {"score": 1}})"),
                    "SQL 后端无法翻译字段 \"score\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"},
        RefusalCase{"LocalKeyOnArrayField",
                    list({R"({"$lookup": {"as": "__rp0__tagged", "from": "post",
                              "pipeline": [{"$group": {"_id": "$_id", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}})",
                          R"({"$match": {"__rp0__tagged.0": {"$exists": true}}})"}),
                    "关系聚合谓词 \"tagged\" 的本地键 \"tags\" 无法映射到根表标量列"},
        // MongoDB reads these over the drilled-down array as "no nested
        // document …"; EXISTS would answer the opposite.
        RefusalCase{"DrillDownNotEqual", list({drill(R"({"__rn0__comments.body": {"$ne": "x"}})"), kProxy}),
                    "关系聚合谓词 \"posts\" 的嵌套关系条件 \"__rn0__comments.body\" 在 Mongo 中按「没有任何嵌套文档满足」"
                    "求值（$ne/$nin/$not/$exists false/等于 null），EXISTS 下推会给出相反结果，拒绝翻译"},
        RefusalCase{"DrillDownEqualsNull", list({drill(R"({"__rn0__comments.body": null})"), kProxy}),
                    "关系聚合谓词 \"posts\" 的嵌套关系条件 \"__rn0__comments.body\" 在 Mongo 中按「没有任何嵌套文档满足」"
                    "求值（$ne/$nin/$not/$exists false/等于 null），EXISTS 下推会给出相反结果，拒绝翻译"},
        RefusalCase{"DrillDownNotExists", list({drill(R"({"__rn0__comments.body": {"$exists": false}})"), kProxy}),
                    "关系聚合谓词 \"posts\" 的嵌套关系条件 \"__rn0__comments.body\" 在 Mongo 中按「没有任何嵌套文档满足」"
                    "求值（$ne/$nin/$not/$exists false/等于 null），EXISTS 下推会给出相反结果，拒绝翻译"},
        RefusalCase{"ComputedOverArrayKey",
                    list({R"({"$lookup": {"as": "_taggedCount", "from": "post"}})",
                          R"({"$addFields": {"taggedCount": {}}})"}),
                    "计算列 \"taggedCount\" 的聚合关系 \"tagged\" 以 array/object 字段连接（tags → _id），无法作为 JOIN 键"},
        RefusalCase{"ComputedOverObjectField", list({R"({"$lookup": {"as": "_metaMax", "from": "post"}})"}),
                    "计算列 \"metaMax\" 的聚合字段 meta 无法映射到关系 posts 的标量列"},
        RefusalCase{"ComputedOverUnregisteredModel", list({R"({"$lookup": {"as": "_ghostCount", "from": "ghost"}})"}),
                    "计算列 \"ghostCount\" 的聚合关系 \"ghosts\" 目标不可定位: Schema 未注册: Ghost"},
        // The unregistered target is reported before the lookup's conditions
        // are judged.
        RefusalCase{"ComputedOverUnregisteredModelWithVariable",
                    list({R"({"$lookup": {"as": "_ghostCount", "from": "ghost", "let": {"v": "$name"},
                              "pipeline": [{"$match": {"$expr": {"$eq": ["$title", "$$v"]}}}]}})"}),
                    "计算列 \"ghostCount\" 的聚合关系 \"ghosts\" 目标不可定位: Schema 未注册: Ghost"},
        RefusalCase{"ComputedWithVariableOverRegisteredModel",
                    list({R"({"$lookup": {"as": "_scoreSum", "from": "post", "let": {"v": "$name"},
                              "pipeline": [{"$match": {"$expr": {"$eq": ["$title", "$$v"]}}}]}})"}),
                    "$lookup _scoreSum 的条件引用了 lookup 变量，SQL 后端无法翻译：{\"$expr\":{\"$eq\":[\"$title\",\"$$v\"]}}"},
        RefusalCase{"AddFieldsBeyondComputes",
                    list({R"({"$lookup": {"as": "_scoreSum", "from": "post"}})",
                          R"({"$addFields": {"scoreSum": {}, "other": 1}})"}),
                    "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"}),
    case_name<RefusalCase>);

}  // namespace
}  // namespace orvane::dialect
