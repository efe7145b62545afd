"""Aggregate commands translated by dialect_translate and run on SQLite,
PostgreSQL and MariaDB: relation joins (nested, windowed, sorted, paged) and
grouped queries, compared with the documents MongoDB gives for the same
pipeline. The cases are plain data (seed, pipeline, expected documents) so
that another evaluator can run the same table."""
import pytest

import orvane_py as ov
from sql_harness import Table

USERS = Table("users", {"name": "text", "age": "float", "teamId": "text", "profile": "json", "admin": "bool"})
TEAMS = Table("teams", {"title": "text"})
POSTS = Table("posts", {"title": "text", "score": "float", "authorId": "text", "status": "text", "tags": "json",
                        "pinned": "bool"})
COMMENTS = Table("comments", {"body": "text", "postId": "text"})

MODELS = [
    {"name": "User", "collection": "users", "timestamps": False,
     "fields": {"name": "string", "age": "number", "teamId": "string", "profile": "object", "admin": "boolean"},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                   "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}},
    {"name": "Team", "collection": "teams", "timestamps": False, "fields": {"title": "string"}},
    {"name": "Post", "collection": "posts", "timestamps": False,
     "fields": {"title": "string", "score": "number", "authorId": "string", "status": "string", "tags": "array",
                "pinned": "boolean"},
     "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                   "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}}},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"body": "string", "postId": "string"}},
]

SEED = {
    "users": [
        {"_id": "u1", "name": "Ann", "age": 30, "teamId": "t1", "profile": {"rank": 10}, "admin": True},
        {"_id": "u2", "name": "Bob", "age": 25, "teamId": "t2", "profile": {"rank": 9, "note": None}, "admin": False},
        {"_id": "u3", "name": "Cy", "age": None, "teamId": None},
        {"_id": "u4", "name": "Dee", "age": 40, "teamId": "t1", "profile": {"rank": 100}},
    ],
    "teams": [{"_id": "t1", "title": "Red"}, {"_id": "t2", "title": "Blue"}],
    "posts": [
        {"_id": "p1", "title": "A", "score": 5, "authorId": "u1", "status": "pub", "tags": ["x"], "pinned": True},
        {"_id": "p2", "title": "B", "score": 7, "authorId": "u1", "status": "draft", "pinned": False},
        {"_id": "p3", "title": "C", "score": 1, "authorId": "u1", "status": "pub", "pinned": False},
        {"_id": "p4", "title": "D", "score": 3, "authorId": "u2", "status": "pub", "pinned": None},
        {"_id": "p5", "title": "E", "score": None, "authorId": "u2", "status": None},
        {"_id": "p6", "title": "F", "score": 2, "authorId": "u9"},
    ],
    "comments": [{"_id": "c1", "body": "x", "postId": "p1"}, {"_id": "c2", "body": "y", "postId": "p1"},
                 {"_id": "c3", "body": "z", "postId": "p4"}],
}


def row(collection, _id, **extra):
    """A stored document as a joined element restores it: stored nulls kept."""
    doc = next(d for d in SEED[collection] if d["_id"] == _id)
    return {**doc, **extra}


def user(_id, **extra):
    return {"_id": _id, "name": row("users", _id)["name"], **extra}


def posts(*ids):
    return [row("posts", i) for i in ids]


def lookup(rel, frm, local, foreign, *stages, match=None):
    """A relation lookup as the pipeline builder writes it."""
    corr = {"$expr": {"$eq": ["$" + foreign, "$$rel_" + local]}}
    first = {"$match": corr if match is None else {"$and": [corr, match]}}
    return {"$lookup": {"as": rel, "from": frm, "let": {"rel_" + local: {"$ifNull": ["$" + local, None]}},
                        "pipeline": [first, *stages]}}


POSTS_OF = lambda *stages, **kw: lookup("posts", "posts", "_id", "authorId", *stages, **kw)  # noqa: E731
TEAM = lookup("team", "teams", "teamId", "_id")
UNWIND_TEAM = {"$unwind": {"path": "$team", "preserveNullAndEmptyArrays": True}}
NAME = {"$project": {"name": 1}}

# (id, collection, pipeline, expected documents in order)
JOIN_CASES = [
    ("to_many_in_lookup_sort_order_nulls_last_desc", "users", [NAME, POSTS_OF({"$sort": {"score": -1}})],
     [user("u1", posts=posts("p2", "p1", "p3")), user("u2", posts=posts("p4", "p5")),
      user("u3", posts=[]), user("u4", posts=[])]),
    ("windowed_page_of_each_parent", "users",
     [NAME, POSTS_OF({"$sort": {"score": -1}}, {"$skip": 1}, {"$limit": 2})],
     [user("u1", posts=posts("p1", "p3")), user("u2", posts=posts("p5")), user("u3", posts=[]),
      user("u4", posts=[])]),
    ("windowed_without_sort_by_id", "users", [NAME, POSTS_OF({"$limit": 1})],
     [user("u1", posts=posts("p1")), user("u2", posts=posts("p4")), user("u3", posts=[]), user("u4", posts=[])]),
    ("to_one_with_unwind", "users", [TEAM, UNWIND_TEAM, {"$project": {"name": 1, "team": 1}}],
     [user("u1", team=row("teams", "t1")), user("u2", team=row("teams", "t2")), user("u3"),
      user("u4", team=row("teams", "t1"))]),
    ("nested_lookup", "users",
     [{"$match": {"_id": {"$in": ["u1", "u2"]}}}, NAME,
      POSTS_OF({"$sort": {"title": 1}}, lookup("comments", "comments", "_id", "postId"))],
     [user("u1", posts=[row("posts", "p1", comments=[row("comments", "c1"), row("comments", "c2")]),
                        row("posts", "p2", comments=[]), row("posts", "p3", comments=[])]),
      user("u2", posts=[row("posts", "p4", comments=[row("comments", "c3")]), row("posts", "p5", comments=[])])]),
    ("lookup_condition_beside_correlation", "users",
     [NAME, POSTS_OF(match={"status": "pub"})],
     [user("u1", posts=posts("p1", "p3")), user("u2", posts=posts("p4")), user("u3", posts=[]),
      user("u4", posts=[])]),
    ("root_paging_counts_documents_not_rows", "users",
     [{"$sort": {"name": 1}}, {"$limit": 2}, NAME, POSTS_OF()],
     [user("u1", posts=posts("p1", "p2", "p3")), user("u2", posts=posts("p4", "p5"))]),
    ("root_paging_sorted_by_to_one_beside_to_many", "users",
     [TEAM, UNWIND_TEAM, POSTS_OF(), {"$sort": {"team.title": -1}}, {"$skip": 1}, {"$limit": 2},
      {"$project": {"name": 1, "team": 1, "posts": 1}}],
     [user("u4", team=row("teams", "t1"), posts=[]),
      user("u2", team=row("teams", "t2"), posts=posts("p4", "p5"))]),
    ("relation_limit_then_skip_in_pipeline_order", "users",
     [NAME, POSTS_OF({"$sort": {"score": -1}}, {"$limit": 2}, {"$skip": 1})],
     [user("u1", posts=posts("p1")), user("u2", posts=posts("p5")), user("u3", posts=[]), user("u4", posts=[])]),
    ("limit_then_skip_in_pipeline_order", "users", [{"$limit": 3}, {"$skip": 1}, NAME],
     [user("u2"), user("u3")]),
    ("second_limit_only_narrows", "users", [{"$limit": 2}, {"$limit": 5}, NAME], [user("u1"), user("u2")]),
    ("json_path_sort_orders_numbers", "users", [{"$sort": {"profile.rank": 1}}, NAME],
     [user("u3"), user("u2"), user("u1"), user("u4")]),
    ("long_alias_is_shortened", "users",
     [{"$match": {"_id": "u2"}}, NAME,
      {"$lookup": {"as": "x" * 60, "from": "posts", "let": {"rel__id": "$_id"},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}]}}],
     [user("u2", **{"x" * 60: posts("p4", "p5")})]),
    ("json_path_column_keeps_numbers", "users", [{"$match": {"_id": "u2"}}, {"$project": {"profile.rank": 1}}],
     [{"_id": "u2", "profile": {"rank": 9}}]),
]

AUTHOR = lookup("author", "users", "authorId", "_id")
UNWIND_AUTHOR = {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": True}}


def SINGLE_GROUP(default):  # noqa: N802 - reads as the stages it stands for
    """The stages the planner puts after a keyless $group: its document, or
    `default` when no row reaches the group."""
    return [{"$facet": {"__rows": [{"$match": {}}]}},
            {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, default]}}}]

COUNT = {"$sum": 1}

GROUP_CASES = [
    ("null_and_missing_keys_are_one_group", "posts",
     [{"$group": {"_id": "$status", "n": COUNT, "s": {"$sum": "$score"}, "lo": {"$min": "$score"},
                  "hi": {"$max": "$score"}, "avg": {"$avg": "$score"}}}, {"$sort": {"_id": 1}}],
     [{"_id": None, "n": 2, "s": 2, "lo": 2, "hi": 2, "avg": 2.0},
      {"_id": "draft", "n": 1, "s": 7, "lo": 7, "hi": 7, "avg": 7.0},
      {"_id": "pub", "n": 3, "s": 9, "lo": 1, "hi": 5, "avg": 3.0}]),
    ("having_sort_and_limit", "posts",
     [{"$group": {"_id": "$status", "n": COUNT, "s": {"$sum": "$score"}}}, {"$match": {"n": {"$gte": 2}}},
      {"$sort": {"s": -1}}, {"$limit": 1}],
     [{"_id": "pub", "n": 3, "s": 9}]),
    ("paging_after_group_in_order", "posts",
     [{"$group": {"_id": "$authorId", "n": COUNT}}, {"$sort": {"n": -1}}, {"$limit": 2}, {"$skip": 1}],
     [{"_id": "u2", "n": 2}]),
    ("sum_of_only_nulls_is_zero", "posts",
     [{"$match": {"_id": "p5"}}, {"$group": {"_id": "$status", "s": {"$sum": "$score"}}}],
     [{"_id": None, "s": 0}]),
    ("keyless_group_over_no_rows_gives_none", "posts",
     [{"$match": {"title": "none"}}, {"$group": {"_id": None, "n": COUNT, "s": {"$sum": "$score"}}}], []),
    ("keyless_group_of_only_nulls_sums_to_zero", "posts",
     [{"$match": {"_id": "p5"}}, {"$group": {"_id": None, "n": COUNT, "s": {"$sum": "$score"}}},
      *SINGLE_GROUP({"_id": None, "n": 0, "s": None})],
     [{"_id": None, "n": 1, "s": 0}]),
    # A count of paged documents: the page is cut from the documents, not
    # from the rows a to-many join makes of them; no row, no document.
    ("count_of_a_page_beside_to_many", "users",
     [POSTS_OF(), {"$sort": {"name": 1}}, {"$skip": 1}, {"$limit": 2}, {"$group": {"_id": None, "n": COUNT}}],
     [{"_id": None, "n": 2}]),
    ("count_of_an_empty_page_gives_none", "users",
     [{"$match": {"name": "Zed"}}, {"$limit": 2}, {"$group": {"_id": None, "n": COUNT}}], []),
    ("key_through_to_one_relation", "posts",
     [AUTHOR, UNWIND_AUTHOR, {"$group": {"_id": "$author.name", "n": COUNT}}, {"$sort": {"_id": 1}}],
     [{"_id": None, "n": 1}, {"_id": "Ann", "n": 3}, {"_id": "Bob", "n": 2}]),
    ("lookup_conditions_guard_group_keys", "posts",
     [lookup("author", "users", "authorId", "_id", match={"age": {"$gte": 28}}), UNWIND_AUTHOR,
      {"$group": {"_id": "$author.name", "n": COUNT}}, {"$sort": {"_id": 1}}],
     [{"_id": None, "n": 3}, {"_id": "Ann", "n": 3}]),
    ("projection_leaves_out_a_key", "posts",
     [{"$group": {"_id": {"st": "$status", "a": "$authorId"}, "n": COUNT}}, {"$project": {"st": 1, "n": 1}},
      {"$match": {"_id.a": "u1"}}, {"$sort": {"_id.st": -1}}],
     [{"_id": {"st": "pub", "a": "u1"}, "n": 2}, {"_id": {"st": "draft", "a": "u1"}, "n": 1}]),
    # The planner's shape: keys renamed out of "_id", which goes.
    ("keys_renamed_out_of_the_id", "posts",
     [{"$group": {"_id": {"st": "$status", "a": "$authorId"}, "n": COUNT}}, {"$sort": [["_id.a", 1], ["n", -1], ["_id.st", -1]]},
      {"$project": {"_id": 0, "n": 1, "author": "$_id.a", "status": "$_id.st"}}, {"$match": {"author": "u2"}}],
     [{"n": 1, "author": "u2", "status": "pub"}, {"n": 1, "author": "u2", "status": None}]),
    ("documents_with_nothing_left", "posts", [{"$group": {"_id": "$status"}}, {"$project": {"_id": 0}}],
     [{}, {}, {}]),
    ("sort_on_what_the_group_lost_orders_nothing", "posts",
     [{"$group": {"_id": "$status", "n": COUNT}}, {"$sort": {"_id": -1}}, {"$sort": {"title": 1}}],
     [{"_id": "pub", "n": 3}, {"_id": "draft", "n": 1}, {"_id": None, "n": 2}]),
    # Names inside a renamed key object find their keys, and a key whose
    # name begins with another's is not taken for it.
    ("match_and_sort_inside_a_renamed_id", "posts",
     [{"$group": {"_id": {"a": "$authorId", "st": "$status"}, "n": COUNT}},
      {"$project": {"_id": 0, "k": "$_id", "n": 1}}, {"$match": {"k.a": "u1"}}, {"$sort": {"k.st": 1}}],
     [{"k": {"a": "u1", "st": "draft"}, "n": 1}, {"k": {"a": "u1", "st": "pub"}, "n": 2}]),
    ("key_named_like_the_start_of_another", "posts",
     [{"$group": {"_id": {"a": "$authorId", "a2": "$status"}, "n": COUNT}},
      {"$project": {"_id": 0, "x": "$_id.a", "n": 1}}, {"$match": {"x": "u2"}}],
     [{"x": "u2", "n": 1}, {"x": "u2", "n": 1}]),
]


def make_registry():
    r = ov.Registry()
    for m in MODELS:
        r.register(m)
    return r


@pytest.fixture
def seeded(engine):
    engine.create(USERS, TEAMS, POSTS, COMMENTS)
    for table in (USERS, TEAMS, POSTS, COMMENTS):
        engine.insert(table, SEED[table.collection])
    return engine


def run(reg, engine, collection, pipeline):
    reply = reg.dialect_translate(engine.backend, {"kind": "aggregate", "collection": collection,
                                                   "pipeline": pipeline})
    [stmt] = reply["stmts"]
    return engine.documents(reg, stmt), reply


@pytest.mark.parametrize("collection, pipeline, expected", [c[1:] for c in JOIN_CASES + GROUP_CASES],
                         ids=[c[0] for c in JOIN_CASES + GROUP_CASES])
def test_aggregate_gives_the_documents(seeded, collection, pipeline, expected):
    reg = make_registry()
    docs, reply = run(reg, seeded, collection, pipeline)
    assert docs == expected
    assert reply["warnings"] == [] and reply["unsupported"] == []
    # The table holds the local evaluator's documents too.
    assert reg.local_eval(SEED, {"kind": "aggregate", "collection": collection, "pipeline": pipeline})["result"] == docs


def test_builder_pipeline_runs(seeded):
    reg = make_registry()
    pipeline = reg.build_pipeline("User { name posts { title } team { title } }")["pipeline"]
    docs, _ = run(reg, seeded, "users", pipeline)
    got = {d["_id"]: (d["name"], sorted(p["title"] for p in d["posts"]), d.get("team", {}).get("title"))
           for d in docs}
    assert got == {"u1": ("Ann", ["A", "B", "C"], "Red"), "u2": ("Bob", ["D", "E"], "Blue"),
                   "u3": ("Cy", [], None), "u4": ("Dee", [], "Red")}


def test_unmappable_sort_is_left_to_the_host(seeded):
    docs, reply = run(make_registry(), seeded, "users", [{"$sort": {"posts": 1}}, NAME])
    assert sorted(d["_id"] for d in docs) == ["u1", "u2", "u3", "u4"]
    assert reply["unsupported"] == [{"code": "sortField", "field": "posts",
                                     "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}]
    assert len(reply["warnings"]) == 1


REFUSALS = [
    ("negative_limit", "users", [{"$limit": -1}], "$limit 不能为负数（-1）"),
    ("sort_not_object", "users", [{"$sort": 1}], "$sort 需要对象或 [键, 方向] 数组，收到 number"),
    ("unmappable_sort_while_paging", "users", [{"$sort": {"posts": 1}}, {"$limit": 2}],
     "$sort 字段 posts 无法映射到有效列，分页语句无法由 Host 兜底排序，拒绝翻译"),
    ("relation_predicate_lookup_without_relation", "users", [{"$lookup": {"as": "__rp0", "from": "posts"}}],
     '关系聚合谓词 $lookup.as "__rp0" 形态非法'),
    ("lookup_variable_outside_correlation", "users",
     [{"$lookup": {"as": "posts", "from": "posts", "let": {"v": "$name"},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$title", "$$v"]}}}]}}],
     '$lookup posts 的条件引用了 lookup 变量，SQL 后端无法翻译：{"$expr":{"$eq":["$title","$$v"]}}'),
    ("facet_before_group", "users", [{"$facet": {}}], "SQL 后端暂不支持的聚合阶段 $facet"),
    ("unwind_short_form", "users", [TEAM, {"$unwind": "$team"}],
     "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"),
    ("unwind_to_many", "users", [POSTS_OF(), {"$unwind": {"path": "$posts"}}],
     "SQL 后端不支持的 $unwind 路径 posts（非 one 关系 $lookup 产物）"),
    ("count_stage", "users", [{"$count": "n"}], "SQL 后端暂不支持的聚合阶段 $count：拒绝静默忽略后返回未聚合的原始行"),
    ("add_fields", "users", [{"$addFields": {"x": 1}}],
     "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"),
    ("group_key_through_to_many", "users", [{"$group": {"_id": "$posts.title"}}],
     'SQL 后端不支持 $group 的 by 键 "posts.title"（many 关系路径扇出会破坏聚合语义）'),
    ("group_count_operator", "posts", [{"$group": {"_id": None, "n": {"$count": {}}}}],
     "SQL 后端不支持的 $group 累积器 $count（白名单 $count/$sum/$avg/$min/$max）"),
    ("group_sum_of_float_one", "posts", [{"$group": {"_id": None, "n": {"$sum": 1.0}}}],
     "SQL 后端无法翻译 $group 的 $sum 累积器 1.0"),
    ("group_null_inside_id", "posts", [{"$group": {"_id": {"a": None}}}],
     "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 null"),
    ("group_without_id", "posts", [{"$group": {"n": COUNT}}], "$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）"),
    ("group_id_with_an_operator", "posts", [{"$group": {"_id": {"$toUpper": "$status"}}}],
     '$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 {"$toUpper":"$status"}'),
    ("group_project_of_an_expression", "posts",
     [{"$group": {"_id": "$status", "n": COUNT}}, {"$project": {"m": {"$add": ["$n", 1]}}}],
     'SQL 后端不支持 $group 之后 $project 的成员 "m"：{"$add":["$n",1]}（只能包含、排除或改名分组的值）'),
    ("group_key_through_a_relation_not_unwound", "posts", [{"$group": {"_id": "$author.name"}}],
     'SQL 后端不支持 $group 的 by 键 "author.name"：文档里没有经 $lookup 与 $unwind 得到的关系 author'),
    # One statement keeps the pipeline's order only where its clauses do.
    # (A keyless group that only counts the groups, or the paged rows, before
    # it is a count of them.)
    ("second_group", "posts", [{"$group": {"_id": "$status", "n": COUNT}}, {"$group": {"_id": "$n", "m": COUNT}}],
     "SQL 后端不支持第二个 $group 阶段（一条语句只分组一次，拒绝静默只按其中一个分组）"),
    ("group_after_paging", "posts", [{"$sort": {"_id": 1}}, {"$limit": 3}, {"$group": {"_id": "$status", "n": COUNT}}],
     "SQL 后端不支持 $skip/$limit 之后的 $group（一条语句先分组再取页，拒绝静默换序）"),
    ("match_after_paging", "users", [{"$sort": {"_id": 1}}, {"$limit": 2}, {"$match": {"name": "Bob"}}],
     "SQL 后端不支持 $skip/$limit 之后的 $match（一条语句先过滤再取页，拒绝静默换序）"),
    ("match_after_group_paging", "posts",
     [{"$group": {"_id": "$status", "n": COUNT}}, {"$sort": {"_id": 1}}, {"$limit": 2}, {"$match": {"n": 1}}],
     "SQL 后端不支持 $skip/$limit 之后的 $match（一条语句先过滤再取页，拒绝静默换序）"),
    ("lookup_after_group", "users", [{"$group": {"_id": "$teamId", "n": COUNT}}, POSTS_OF()],
     "SQL 后端不支持 $group 之后的 $lookup 阶段（拒绝静默忽略）"),
    ("match_on_what_the_project_left_out", "users", [NAME, {"$match": {"age": 30}}],
     'SQL 后端无法翻译字段 "age" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表'),
    ("group_on_what_the_project_left_out", "users", [NAME, {"$group": {"_id": "$teamId"}}],
     'SQL 后端不支持按 $project 未保留的字段 "teamId" 分组或聚合（文档里已没有该值）'),
    ("lookup_by_what_the_project_left_out", "users", [NAME, TEAM, UNWIND_TEAM],
     'SQL 后端不支持 $project 之后以它未保留的字段 "teamId" 连接的 $lookup team'),
    # A lookup joins as its JOIN does, or is refused.
    ("to_one_lookup_without_unwind", "users", [TEAM],
     "SQL 后端不支持没有 $unwind 的 to-one 关系 $lookup team（文档里它是数组，JOIN 给的是一个文档）"),
    ("unwind_dropping_documents", "users", [TEAM, {"$unwind": {"path": "$team"}}],
     'SQL 后端只翻译 {"path", "preserveNullAndEmptyArrays": true} 形态的 $unwind team（丢掉没有关联文档的文档或给元素编号，'
     "LEFT JOIN 不做）"),
    ("lookup_not_by_the_relation", "users",
     [{"$lookup": {"as": "posts", "from": "posts", "let": {"v": "$name"},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$v"]}}}]}}],
     "$lookup posts 不按关系 posts 的键（_id = authorId）连接，SQL 后端只把按关系连接的 $lookup 译为 JOIN"),
    ("lookup_joining_every_row", "users", [{"$lookup": {"as": "posts", "from": "posts", "pipeline": []}}],
     "$lookup posts 不按关系 posts 的键（_id = authorId）连接，SQL 后端只把按关系连接的 $lookup 译为 JOIN"),
    ("lookup_match_after_its_paging", "users", [POSTS_OF({"$limit": 1}, {"$match": {"status": "pub"}})],
     "$lookup posts 的 $skip/$limit 之后还有 $match，SQL 后端拒绝翻译（一条语句先过滤再取页）"),
    ("lookup_with_a_group", "users", [POSTS_OF({"$group": {"_id": None}})],
     "$lookup posts 含 SQL 后端不支持的阶段 $group（拒绝静默忽略）"),
    ("path_below_a_scalar_field", "users", [{"$match": {"name.first": "x"}}],
     '字段路径 "name.first" 不在任何 SQL 列中（"name" 不是 object/array 字段），拒绝翻译'),
    ("group_key_on_json_path", "users", [{"$group": {"_id": "$profile.rank"}}],
     'SQL 后端无法把 $group 的 by 键 "profile.rank" 映射到本表标量列（object/array 点号路径未映射为列）'),
]


@pytest.mark.parametrize("collection, pipeline, message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_refusals_name_what_is_refused(backend, collection, pipeline, message):
    with pytest.raises(RuntimeError) as err:
        make_registry().dialect_translate(backend, {"kind": "aggregate", "collection": collection,
                                                    "pipeline": pipeline})
    assert str(err.value) == message


def test_join_key_on_a_json_field_is_refused():
    r = ov.Registry()
    r.register({"name": "A", "collection": "as", "fields": {"refs": "array"},
                "relations": {"bs": {"model": "B", "localField": "refs", "foreignField": "_id"}}})
    r.register({"name": "B", "collection": "bs", "fields": {"n": "number"}})
    with pytest.raises(RuntimeError, match="连接字段 refs 是 array/object 字段"):
        r.dialect_translate("sqlite", {"kind": "aggregate", "collection": "as",
                                       "pipeline": [{"$lookup": {"as": "bs", "from": "bs"}}]})



def test_a_root_field_named_like_a_join_label_keeps_its_value(engine):
    """Root columns are labelled by their physical names, joined ones as
    "<as>_<n>_<field>": a root field "p_0_title" met the label of relation
    p's title, and each engine handed one value back for both."""
    reg = ov.Registry()
    reg.register({"name": "Root", "collection": "roots", "timestamps": False, "fields": {"p_0_title": "string"},
                  "relations": {"p": {"model": "Leaf", "foreignField": "rootId"}}})
    reg.register({"name": "Leaf", "collection": "leaves", "timestamps": False,
                  "fields": {"title": "string", "rootId": "string"}})
    seed = {"roots": [{"_id": "r1", "p_0_title": "root"}],
            "leaves": [{"_id": "l1", "title": "leaf", "rootId": "r1"}]}
    roots, leaves = Table("roots", {"p_0_title": "text"}), Table("leaves", {"title": "text", "rootId": "text"})
    engine.create(roots, leaves)
    engine.insert(roots, seed["roots"])
    engine.insert(leaves, seed["leaves"])
    [cmd] = reg.plan_query("Root { p_0_title p { title } }", {}, None)["commands"]
    [stmt] = reg.dialect_translate(engine.backend, cmd)["stmts"]
    expected = [{"_id": "r1", "p_0_title": "root", "p": [{"_id": "l1", "title": "leaf"}]}]
    assert engine.documents(reg, stmt) == reg.local_eval(seed, cmd)["result"] == expected


@pytest.mark.parametrize("repeats", [2, 20_000])
def test_a_repeated_relation_answers_as_its_last_selection(seeded, repeats):
    """Each selection of a name would place its documents under that name,
    the last overwriting the others: only the last is planned, at any depth,
    so repeats cost nothing per repeat and the answer is the last one's."""
    reg = make_registry()
    first = " ".join(["posts { score comments { postId } comments { body } }", "team { _id }"] * (repeats - 1))
    gql = f"User {{ name {first} posts {{ title comments {{ body }} }} team {{ title }} }}"
    pipeline = reg.build_pipeline(gql)["pipeline"]
    assert [next(iter(s)) for s in pipeline].count("$lookup") == 2
    expected = reg.build_pipeline("User { name posts { title comments { body } } team { title } }")["pipeline"]
    assert pipeline == expected
    docs, _ = run(reg, seeded, "users", pipeline)
    u1 = next(d for d in docs if d["_id"] == "u1")
    assert sorted(p["title"] for p in u1["posts"]) == ["A", "B", "C"] and u1["team"]["title"] == "Red"
    assert "score" not in u1["posts"][0] and "_id" in u1["team"]

def outcome(call):
    """The documents a call gives, or its refusal."""
    try:
        return "ok", call()
    except RuntimeError as e:
        return "refused", str(e)


def sql_and_local(reg, engine, collection, pipeline):
    cmd = {"kind": "aggregate", "collection": collection, "pipeline": pipeline}
    sql = outcome(lambda: engine.documents(reg, reg.dialect_translate(engine.backend, cmd)["stmts"][0]))
    local = outcome(lambda: reg.local_eval(SEED, cmd)["result"])
    return sql, local


# Grouped queries as the planner writes them: the sort keeps its keys' order
# past their renaming into "_id", and a page of groups is cut the same way by
# every executor, the keys ordering last.
PLANNED_GROUPS = [
    ("sort_keeps_its_order", {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}, "s": {"n": -1, "status": 1}},
     [{"status": "pub", "n": 3}, {"status": None, "n": 2}, {"status": "draft", "n": 1}]),
    ("page_of_unsorted_groups", {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}, "l": 2},
     [{"status": None, "n": 2}, {"status": "draft", "n": 1}]),
    ("page_of_tied_groups", {"g": {"by": ["authorId", "status"], "agg": {"n": {"$count": "*"}}},
                             "s": [["n", 1]], "l": 2},
     [{"authorId": "u1", "status": "draft", "n": 1}, {"authorId": "u2", "status": None, "n": 1}]),
]


@pytest.mark.parametrize("params, expected", [c[1:] for c in PLANNED_GROUPS], ids=[c[0] for c in PLANNED_GROUPS])
def test_planned_groups_give_the_local_evaluators_documents(seeded, params, expected):
    reg = make_registry()
    options = "".join(f", {name}: @{key}" for name, key in (("sort", "s"), ("limit", "l")) if key in params)
    fields = " ".join(params["g"]["by"] + list(params["g"]["agg"]))
    [cmd] = reg.plan_query(f"Post(group: @g{options}) {{ {fields} }}", params, None)["commands"]
    sql = seeded.documents(reg, reg.dialect_translate(seeded.backend, cmd)["stmts"][0])
    assert sql == reg.local_eval(SEED, cmd)["result"] == expected


# Grouped queries that every executor answers alike or that are refused
# where the answers would part: keys through a to-one relation come back in
# the selection's nested shape; an accumulator is never a cast of text or
# booleans; a group's keys and accumulators exist (null where null); a range
# across kinds is refused. (id, group, having, sort, fields, the documents
# or the planner's refusal)
AUTHOR_NAMES = {"by": ["author.name"], "agg": {"n": {"$count": "*"}}}
PLANNED_ANSWERS = [
    ("key_through_relation_nested", AUTHOR_NAMES, None, {"author.name": 1}, "author.name n",
     [{"author": {"name": None}, "n": 1}, {"author": {"name": "Ann"}, "n": 3}, {"author": {"name": "Bob"}, "n": 2}]),
    ("keys_through_one_relation_and_own", {"by": ["status", "author.name", "author.age"]}, None,
     {"author.name": -1, "status": 1}, "author.name author.age status",
     [{"author": {"name": "Bob", "age": 25}, "status": None}, {"author": {"name": "Bob", "age": 25}, "status": "pub"},
      {"author": {"name": "Ann", "age": 30}, "status": "draft"}, {"author": {"name": "Ann", "age": 30}, "status": "pub"},
      {"author": {"name": None, "age": None}, "status": None}]),
    ("boolean_key_through_relation", {"by": ["author.admin"], "agg": {"n": {"$count": "*"}}}, None,
     {"author.admin": 1}, "author.admin n",
     [{"author": {"admin": None}, "n": 1}, {"author": {"admin": False}, "n": 2}, {"author": {"admin": True}, "n": 3}]),
    ("extremes_of_booleans", {"by": ["authorId"], "agg": {"lo": {"$min": "pinned"}, "hi": {"$max": "pinned"}}},
     {"hi": True}, {"authorId": 1}, "authorId lo hi", [{"authorId": "u1", "lo": False, "hi": True}]),
    ("extremes_of_texts", {"agg": {"lo": {"$min": "title"}, "hi": {"$max": "status"}}}, None, None, "lo hi",
     [{"lo": "A", "hi": "pub"}]),
    ("null_extreme_exists", {"by": ["authorId"], "agg": {"hi": {"$max": "pinned"}}}, {"hi": {"$exists": True}},
     {"authorId": 1}, "authorId hi",
     [{"authorId": "u1", "hi": True}, {"authorId": "u2", "hi": None}, {"authorId": "u9", "hi": None}]),
    ("null_extreme_not_exists", {"by": ["authorId"], "agg": {"hi": {"$max": "pinned"}}},
     {"hi": {"$exists": False}}, None, "authorId hi", []),
    ("null_key_member_exists", {"by": ["authorId", "status"], "agg": {"n": {"$count": "*"}}},
     {"status": {"$exists": True}, "n": {"$lt": 2}}, {"authorId": 1, "status": 1}, "authorId status n",
     [{"authorId": "u1", "status": "draft", "n": 1}, {"authorId": "u2", "status": None, "n": 1},
      {"authorId": "u2", "status": "pub", "n": 1}, {"authorId": "u9", "status": None, "n": 1}]),
    ("null_key_member_missing_under_not", {"by": ["authorId", "status"]},
     {"status": {"$not": {"$exists": True}}}, None, "authorId status", []),
    ("sum_of_text", {"agg": {"s": {"$sum": "title"}}}, None, None, "s",
     '$group 的 agg "s"（$sum）字段 "title" 声明为 string（非数值）：只有数值字段可以求和或求平均'),
    ("mean_of_booleans", {"agg": {"a": {"$avg": "pinned"}}}, None, None, "a",
     '$group 的 agg "a"（$avg）字段 "pinned" 声明为 boolean（非数值）：只有数值字段可以求和或求平均'),
    ("count_against_text", {"by": ["status"], "agg": {"n": {"$count": "*"}}}, {"n": {"$lte": "m"}}, None, "status n",
     '$having 的 "n" 取值为 number，$lte 的操作数是 string：不同类型的值之间不比较大小（各执行器的顺序不一致）'),
    ("text_extreme_against_number_under_not", {"by": ["authorId"], "agg": {"t": {"$max": "title"}}},
     {"t": {"$not": {"$lt": 1}}}, None, "authorId t",
     '$having 的 "t" 取值为 string，$lt 的操作数是 number：不同类型的值之间不比较大小（各执行器的顺序不一致）'),
    ("key_against_object", {"by": ["status"]}, {"status": {"$gte": {"a": 1}}}, None, "status",
     '$having 的 "status" 取值为 string，$gte 的操作数是 object：不同类型的值之间不比较大小（各执行器的顺序不一致）'),
    ("alias_on_a_keys_place", {"by": ["author.name"], "agg": {"author": {"$count": "*"}}}, None, None,
     "author.name author", '$group.agg 别名 "author" 与 by 键冲突'),
]


@pytest.mark.parametrize("group, having, sort, fields, expected", [c[1:] for c in PLANNED_ANSWERS],
                         ids=[c[0] for c in PLANNED_ANSWERS])
def test_planned_groups_answer_alike_or_are_refused(seeded, group, having, sort, fields, expected):
    reg = make_registry()
    params = {"g": group, "h": having, "s": sort}
    args = ", ".join(f"{name}: @{key}" for name, key in (("group", "g"), ("having", "h"), ("sort", "s"))
                     if params[key] is not None)
    planned = outcome(lambda: reg.plan_query(f"Post({args}) {{ {fields} }}", params, None)["commands"])
    if isinstance(expected, str):
        assert planned == ("refused", expected)
        return
    [cmd] = planned[1]
    sql, local = sql_and_local(reg, seeded, "posts", cmd["pipeline"])
    assert local == ("ok", expected)
    assert sql == local if sort else by_key(sql) == by_key(local)


def by_key(outcome_):
    kind, value = outcome_
    return (kind, sorted(value, key=repr)) if kind == "ok" else outcome_


# Hand-built pipelines the translation refuses where the engines would
# answer otherwise than the local evaluator. (id, pipeline, message)
GROUP_REFUSALS = [
    ("key_undeclared", [{"$group": {"_id": "$nosuch", "n": COUNT}}],
     'SQL 后端不支持分组键使用未声明字段 "nosuch"（模型 Post 没有这一列），拒绝翻译'),
    ("key_undeclared_in_relation", [AUTHOR, UNWIND_AUTHOR, {"$group": {"_id": "$author.nosuch", "n": COUNT}}],
     'SQL 后端不支持分组键使用未声明字段 "nosuch"（模型 User 没有这一列），拒绝翻译'),
    ("extreme_undeclared", [{"$group": {"_id": "$status", "m": {"$max": "$nosuch"}}}],
     'SQL 后端不支持聚合未声明字段 "nosuch"（模型 Post 没有这一列），拒绝翻译'),
    ("count_of_undeclared", [{"$group": {"_id": None, "c": {"$sum": {"$cond": [
        {"$eq": [{"$ifNull": ["$nosuch", None]}, None]}, 0, 1]}}}}],
     'SQL 后端不支持聚合未声明字段 "nosuch"（模型 Post 没有这一列），拒绝翻译'),
    ("sum_of_text", [{"$group": {"_id": None, "s": {"$sum": "$title"}}}],
     'SQL 后端不对声明为 string 的字段 "title" 求 $sum（文档库跳过非数值，数据库会把它转成数或报错），拒绝翻译'),
    ("mean_of_booleans", [{"$group": {"_id": None, "a": {"$avg": "$pinned"}}}],
     'SQL 后端不对声明为 boolean 的字段 "pinned" 求 $avg（文档库跳过非数值，数据库会把它转成数或报错），拒绝翻译'),
    ("text_extreme_against_number", [{"$group": {"_id": "$authorId", "t": {"$max": "$title"}}},
                                     {"$match": {"t": {"$gte": 2}}}],
     'SQL 后端不翻译分组值 "t" 与 number 类型操作数的大小比较（本地求值器按类型排序，列只比较同类型的值），拒绝翻译'),
    ("dotted_name_after_group", [{"$group": {"_id": "$status"}}, {"$project": {"_id": 0, "a.b": "$_id"}}],
     'SQL 后端不支持 $group 之后 $project 的带点成员名 "a.b"（各执行器对它的读法不一；请写成嵌套对象）'),
    ("nested_literal_after_group", [{"$group": {"_id": "$status"}}, {"$project": {"a": {"b": 1}}}],
     'SQL 后端不支持 $group 之后 $project 的成员 "a"：{"b":1}（只能包含、排除或改名分组的值）'),
]


@pytest.mark.parametrize("pipeline, message", [c[1:] for c in GROUP_REFUSALS], ids=[c[0] for c in GROUP_REFUSALS])
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_group_translation_refuses_other_answers(backend, pipeline, message):
    with pytest.raises(RuntimeError) as err:
        make_registry().dialect_translate(backend, {"kind": "aggregate", "collection": "posts", "pipeline": pipeline})
    assert str(err.value) == message


# Every kind of count a $skip or $limit may hold; a count past the signed
# 64-bit range reads as that maximum.
COUNTS = [0, 1, 2, 2.0, 2**63 - 1, 2**64 - 1, float(2**64), 1e300, 2.5, -1, -1.0, "3", None, True, [1], {"n": 1}]
PAGED = {
    "root": ("users", lambda stage: [{"$sort": {"_id": 1}}, stage, NAME]),
    "relation": ("users", lambda stage: [{"$sort": {"_id": 1}}, NAME, POSTS_OF({"$sort": {"score": -1}}, stage)]),
    "after_group": ("posts", lambda stage: [{"$group": {"_id": "$authorId", "n": COUNT}}, {"$sort": {"_id": 1}},
                                            stage, {"$project": {"_id": 0, "authorId": "$_id", "n": 1}}]),
}


@pytest.mark.parametrize("value", COUNTS, ids=repr)
@pytest.mark.parametrize("stage", ["$skip", "$limit"])
@pytest.mark.parametrize("where", list(PAGED))
def test_paging_counts_give_the_local_evaluators_answer(seeded, where, stage, value):
    collection, pipeline = PAGED[where]
    sql, local = sql_and_local(make_registry(), seeded, collection, pipeline({stage: value}))
    assert sql == local


# A grouped query without keys, as the planner writes it: over no rows the
# sum and the maximum are the default's null and the count 0; a having then
# judges that one document.
SINGLE_GROUP_QUERIES = [
    ("no_rows", {"title": "none"}, None),
    ("no_rows_having_null_sum", {"title": "none"}, {"s": None}),
    ("only_null_scores", {"_id": "p5"}, None),
    ("rows", {"status": "pub"}, None),
    ("rows_failing_having", {"status": "pub"}, {"n": {"$gt": 5}}),
]


@pytest.mark.parametrize("condition, having", [c[1:] for c in SINGLE_GROUP_QUERIES],
                         ids=[c[0] for c in SINGLE_GROUP_QUERIES])
def test_keyless_group_gives_the_local_evaluators_document(seeded, condition, having):
    reg = make_registry()
    params = {"g": {"agg": {"n": {"$count": "*"}, "s": {"$sum": "score"}, "m": {"$max": "score"}}}, "c": condition}
    text = "Post(group: @g, condition: @c) { n s m }"
    if having is not None:
        params["h"] = having
        text = "Post(group: @g, condition: @c, having: @h) { n s m }"
    [cmd] = reg.plan_query(text, params, None)["commands"]
    sql, local = sql_and_local(reg, seeded, "posts", cmd["pipeline"])
    assert sql == local


# ---------------------------------------------------------------- projections

# (id, collection, projection, what SQL gives: "local" for the local
# evaluator's documents or its same refusal, else SQL's own refusal)
PROJECTIONS = [
    ("exclusion_excludes", "users", {"profile": 0, "teamId": 0}, "local"),
    ("float_one_includes", "users", {"age": 1.0, "name": True}, "local"),
    ("missing_parent_stays_missing", "users", {"profile.rank": 1}, "local"),
    ("stored_null_inside_json_stays_null", "users", {"profile.note": 1, "name": 1}, "local"),
    ("stored_null_column_stays_null", "users", {"age": 1}, "local"),
    ("sub_path_excluded", "users", {"profile.rank": 0}, "local"),
    ("id_only", "users", {"_id": 1}, "local"),
    ("id_excluded_with_inclusion", "users", {"_id": 0, "name": 1}, "local"),
    ("id_excluded_alone", "users", {"_id": 0}, "local"),
    ("empty", "users", {}, "local"),
    ("path_through_array", "posts", {"tags.x": 1, "title": 1}, "local"),
    ("path_below_a_text", "posts", {"title.x": 1}, "local"),
    ("mixed_refused_alike", "users", {"name": 1, "age": 0}, "local"),
    ("undeclared_named", "users", {"name": 1, "nickname": 1},
     "SQL 后端不支持投影字段 \"nickname\"（未声明字段；D2：绝不静默返回残缺结果）"),
    ("spelling_named_with_its_field", "users", {"NAME": 1},
     "字段名 \"NAME\" 不是已声明字段，却与已声明字段 \"name\" 映射到同一 SQL 列（文档库读的是另一个字段），拒绝翻译"),
]


def by_id(outcome_):
    kind, value = outcome_
    return (kind, sorted(value, key=lambda d: str(d.get("_id")))) if kind == "ok" else outcome_


@pytest.mark.parametrize("collection, projection, expected", [c[1:] for c in PROJECTIONS],
                         ids=[c[0] for c in PROJECTIONS])
@pytest.mark.parametrize("form", ["find", "$project"])
def test_projections_give_the_local_evaluators_documents(seeded, form, collection, projection, expected):
    reg = make_registry()
    if form == "find":
        cmd = {"kind": "find", "collection": collection, "filter": {}, "projection": projection}
    else:
        cmd = {"kind": "aggregate", "collection": collection, "pipeline": [{"$project": projection}]}
    sql = outcome(lambda: seeded.documents(reg, reg.dialect_translate(seeded.backend, cmd)["stmts"][0]))
    local = outcome(lambda: reg.local_eval(SEED, cmd)["result"])
    if expected == "local":
        assert by_id(sql) == by_id(local)
    else:
        assert sql == ("refused", expected) and local[0] == "ok"


@pytest.mark.parametrize("value", [2, -1, 0.5, "1", None], ids=repr)
def test_find_projection_values_are_refused_as_the_local_evaluator_refuses(seeded, value):
    reg = make_registry()
    cmd = {"kind": "find", "collection": "users", "filter": {}, "projection": {"name": value}}
    sql = outcome(lambda: seeded.documents(reg, reg.dialect_translate(seeded.backend, cmd)["stmts"][0]))
    local = outcome(lambda: reg.local_eval(SEED, cmd)["result"])
    assert sql == local and sql[0] == "refused"


# Relation lookups with their own $project: SQL selects only what it keeps
# (and the _id and presence list that fold the rows), so both executors
# hand back the same related documents.
SORTED_BY_AUTHOR = {"$sort": {"author.name": 1}}
LOOKUP_PROJECTIONS = [
    ("lookup_projects_fields", "users",
     [NAME, POSTS_OF({"$sort": {"title": 1}}, {"$project": {"_id": 1, "title": 1}})]),
    ("lookup_excludes_fields", "users",
     [NAME, POSTS_OF({"$sort": {"title": 1}}, {"$project": {"status": 0, "tags": 0}})]),
    ("lookup_projection_leaves_out_nested", "users", [
        {"$match": {"_id": "u1"}}, NAME,
        POSTS_OF({"$sort": {"title": 1}}, lookup("comments", "comments", "_id", "postId"),
                 {"$project": {"_id": 1, "score": 1}})]),
    ("lookup_projection_keeps_nested", "users", [
        {"$match": {"_id": "u1"}}, NAME,
        POSTS_OF({"$sort": {"title": 1}}, lookup("comments", "comments", "_id", "postId", {"$project": {"body": 1}}),
                 {"$project": {"_id": 1, "comments": 1}})]),
    ("root_projection_leaves_out_relation", "users", [POSTS_OF(), {"$project": {"name": 1}}]),
    # A relation left out by the root's projection is still joined for the
    # order that reads it; its columns, and those of the relations nested
    # in it, stay out of the documents.
    ("relation_joined_only_to_sort", "posts", [AUTHOR, SORTED_BY_AUTHOR, {"$project": {"_id": 1, "title": 1}}]),
    ("relation_nested_in_one_joined_only_to_sort", "posts",
     [lookup("author", "users", "authorId", "_id", TEAM), SORTED_BY_AUTHOR, {"$project": {"_id": 1, "title": 1}}]),
]


@pytest.mark.parametrize("collection, pipeline", [c[1:] for c in LOOKUP_PROJECTIONS],
                         ids=[c[0] for c in LOOKUP_PROJECTIONS])
def test_lookup_projections_give_the_local_evaluators_documents(seeded, collection, pipeline):
    reg = make_registry()
    cmd = {"kind": "aggregate", "collection": collection, "pipeline": pipeline}
    stmt = reg.dialect_translate(seeded.backend, cmd)["stmts"][0]
    sql = outcome(lambda: seeded.documents(reg, stmt))
    local = outcome(lambda: reg.local_eval(SEED, cmd)["result"])
    assert sql[0] == "ok" and by_id(sql) == by_id(local)
    # The related columns a projection leaves out are not read at all.
    selected = stmt["text"].split(" FROM ")[0]
    assert "status" not in selected and "posts_0_tags" not in selected



# ---------------------------------------------------------------- sorts

# $sort stages at the root, in a relation lookup and after a $group, read as
# the local evaluator reads them: [path, direction] pairs in their order (the
# only way to put keys out of byte order), a direction below zero after
# truncation descends, a later $sort orders before an earlier one. (id,
# collection, pipeline, what SQL gives: "local" for the local evaluator's
# documents in its order or its same refusal, else SQL's own refusal)
BY_TEAM = {"$group": {"_id": "$teamId", "n": COUNT}}
TEAM_COUNTS = {"$project": {"_id": 0, "teamId": "$_id", "n": 1}}
AFTER_PAGING = "SQL 后端不支持 $skip/$limit 之后的 $sort（一条语句无法先取页再重排，拒绝静默换序）"
SORTS = [
    ("root_pairs_out_of_byte_order", "users", [{"$sort": [["teamId", 1], ["age", -1]]}, NAME], "local"),
    ("root_float_direction_descends", "users", [{"$sort": {"age": -1.0}}, NAME], "local"),
    ("root_half_direction_ascends", "users", [{"$sort": {"age": -0.5}}, NAME], "local"),
    ("root_later_sort_first", "users", [{"$sort": {"age": -1}}, {"$sort": {"teamId": 1}}, NAME], "local"),
    ("root_pairs_with_paging", "users", [{"$sort": [["teamId", -1], ["name", 1]]}, {"$skip": 1}, {"$limit": 2}, NAME],
     "local"),
    ("root_text_direction", "users", [{"$sort": {"age": "desc"}}], "local"),
    ("root_pair_without_direction", "users", [{"$sort": [["age"]]}], "local"),
    ("root_not_object_or_pairs", "users", [{"$sort": 1}], "local"),
    ("root_after_limit", "users", [{"$sort": {"name": 1}}, {"$limit": 2}, {"$sort": {"age": 1}}], AFTER_PAGING),
    ("lookup_pairs_out_of_byte_order", "users", [NAME, POSTS_OF({"$sort": [["status", -1], ["score", -1]]})],
     "local"),
    ("lookup_windowed_pairs", "users",
     [NAME, POSTS_OF({"$sort": [["status", -1], ["score", -1]]}, {"$limit": 2})], "local"),
    ("lookup_later_sort_first", "users",
     [NAME, POSTS_OF({"$sort": {"score": -1}}, {"$sort": {"status": -1}})], "local"),
    ("lookup_float_direction_descends", "users", [NAME, POSTS_OF({"$sort": {"score": -1.0}})], "local"),
    ("lookup_text_direction", "users", [NAME, POSTS_OF({"$sort": {"score": "desc"}})], "local"),
    ("lookup_after_limit", "users", [NAME, POSTS_OF({"$limit": 2}, {"$sort": {"score": 1}})], AFTER_PAGING),
    ("group_pairs_out_of_byte_order", "users", [BY_TEAM, {"$sort": [["n", -1], ["_id", -1]]}, TEAM_COUNTS],
     "local"),
    ("group_later_sort_first", "users", [BY_TEAM, {"$sort": {"_id": -1}}, {"$sort": {"n": -1}}, TEAM_COUNTS],
     "local"),
    ("group_float_direction_descends", "users", [BY_TEAM, {"$sort": {"_id": -1.0}}, TEAM_COUNTS], "local"),
    ("group_after_limit", "users", [BY_TEAM, {"$limit": 2}, {"$sort": {"n": 1}}, TEAM_COUNTS], AFTER_PAGING),
]


@pytest.mark.parametrize("collection, pipeline, expected", [c[1:] for c in SORTS], ids=[c[0] for c in SORTS])
def test_sorts_give_the_local_evaluators_order(seeded, collection, pipeline, expected):
    sql, local = sql_and_local(make_registry(), seeded, collection, pipeline)
    if expected == "local":
        assert sql == local
    else:
        assert sql == ("refused", expected) and local[0] == "ok"


def test_planned_pair_sorts_run_on_sql(seeded):
    """plan_query takes [path, direction] pairs for the root and a relation;
    every executor runs the plan and orders alike."""
    reg = make_registry()
    params = {"s": [["teamId", 1], ["age", -1]], "ps": [["status", -1], ["score", -1]]}
    [cmd] = reg.plan_query("User(sort: @s) { name posts(sort: @ps) { title } }", params, None)["commands"]
    sql, local = sql_and_local(reg, seeded, "users", cmd["pipeline"])
    assert sql[0] == "ok" and sql == local
    assert [d["_id"] for d in local[1]] == ["u3", "u4", "u1", "u2"]
    assert [p["title"] for p in local[1][2]["posts"]] == ["A", "C", "B"]


# ---------------------------------------------------------------- variables in $group

# A "$$name" where a $group takes a field: SQL read it as the column "name".
# The local evaluator groups by the whole document for $$CURRENT and $$ROOT
# and refuses any other name as unbound; SQL refuses them all. (id, $group,
# whether the local evaluator refuses too)
GROUP_VARIABLES = [
    ("key_current", {"_id": "$$CURRENT", "n": COUNT}, False),
    ("key_root", {"_id": "$$ROOT", "n": COUNT}, False),
    ("key_path_below_root", {"_id": "$$ROOT.teamId", "n": COUNT}, False),
    ("key_unbound", {"_id": "$$nosuch", "n": COUNT}, True),
    ("key_unbound_inside_object", {"_id": {"t": "$teamId", "x": "$$nosuch"}, "n": COUNT}, True),
    ("sum_of_current", {"_id": "$teamId", "s": {"$sum": "$$CURRENT.age"}}, False),
    ("max_of_unbound", {"_id": "$teamId", "m": {"$max": "$$nosuch"}}, True),
    ("count_of_unbound", {"_id": "$teamId", "c": {"$sum": {"$cond": [
        {"$eq": [{"$ifNull": ["$$nosuch", None]}, None]}, 0, 1]}}}, True),
]


@pytest.mark.parametrize("group, local_refuses", [c[1:] for c in GROUP_VARIABLES],
                         ids=[c[0] for c in GROUP_VARIABLES])
def test_group_variables_are_refused(seeded, group, local_refuses):
    sql, local = sql_and_local(make_registry(), seeded, "users", [{"$group": group}])
    assert sql[0] == "refused" and sql[1].startswith("SQL 后端不支持 $group 中的变量 $$")
    assert local[0] == ("refused" if local_refuses else "ok")
    if local_refuses:
        assert "$$nosuch" in local[1]
