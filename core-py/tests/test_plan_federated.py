"""Federated read plans from Python: the plan format, units planned like
ordinary reads, the choice of links, and the refusals with their codes."""
import copy
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

POST = {"name": "Post", "timestamps": False, "read": ["creator", "admin"],
        "fields": {"title": "string", "authorId": "string", "createdBy": "string",
                   "secret": {"type": "string", "read": ["admin"]}},
        "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                      "tags": {"model": "Tag", "foreignField": "postId"}}}
COMMENT = {"name": "Comment", "timestamps": False, "read": ["creator", "admin"],
           "fields": {"body": "string", "postId": "string", "userId": "string", "createdBy": "string"},
           "relations": {"author": {"model": "User", "type": "one", "localField": "userId",
                                    "foreignField": "_id"}}}
USER = {"name": "User", "timestamps": False, "fields": {"name": "string"}}
TAG = {"name": "Tag", "timestamps": False, "fields": {"name": "string", "postId": "string"}}
# Readable by admins only, related from Post at another source.
AUDIT = {"name": "Audit", "timestamps": False, "read": ["admin"], "fields": {"what": "string", "postId": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
EXAMPLE = "Post { title comments { body author { name } } }"


def at(source, database=None, schema=None, role=None, priority=None):
    return {"source": source, "database": database, "schema": schema, "role": role, "priority": priority}


def located(*models):
    """Register items for (definition, primary, *replicas) triples."""
    items = []
    for definition, primary, *replicas in models:
        items.append({"defn": definition, "location": primary})
        items += [{"defn": {**definition, "replica": True}, "location": r} for r in replicas]
    return items


def registry(*models):
    r = ov.Registry()
    r.register_batch(located(*models), None)
    return r


@pytest.fixture
def blog():
    post = {**POST, "relations": {**POST["relations"], "audit": {"model": "Audit", "foreignField": "postId"}}}
    return registry((post, at("m1")), (COMMENT, at("m2")), (USER, at("m1")), (TAG, at("m1")), (AUDIT, at("m2")))


def test_signature_and_doc(blog):
    assert str(inspect.signature(blog.plan_federated)) == "(gql, params=None, ctx=None, ds_config=None)"
    assert ov.Registry.plan_federated.__doc__.splitlines() == [
        "生成联邦计划：按 schema 的 `(source, database, schema)` 与数据源 kind 把一条 GQL",
        "拆成「各源命令序列 + 内存 join 边」；Host 逐源执行命令后调 `merge_federated`",
        "",
        "`ds_config` 形如 `{ \"sources\": { name: kind } }`（与 Host 自身的数据源声明一致；",
        "`None` = 单源 Mongo）。SQL 同源跨 database/schema 仍下推（qualified JOIN），",
        "Mongo 跨 db 剥离为内存 join。",
    ]


def unit(key, source, model, plan):
    return {"key": key, "source": source, "database": None, "schema": None, "model": model,
            "mode": plan["mode"], "commands": plan["commands"], "sort": plan["sort"]}


def test_example_plan_whole(blog):
    plan = blog.plan_federated(EXAMPLE)
    # Every unit is planned exactly as an ordinary read of its own query.
    root = blog.plan_query("Post { title comments { body author { name } } }")
    assert plan == {
        "v": 3,
        "kind": "federated",
        "root": "Post",
        "sources": [
            unit("0", "m1", "Post", blog.plan_query("Post { title }")),
            unit("2", "m2", "Comment", blog.plan_query("Comment { body userId postId }")),
            unit("1", "m1", "User", blog.plan_query("User { name }")),
        ],
        "join": {"type": "hash", "edges": [
            # The units fetch postId and userId only for the merge, which
            # removes them once it has joined.
            {"parent": "Post", "rel": "comments", "local": "_id", "foreign": "postId", "cardinality": "many",
             "path": [], "key": "2", "localArray": False, "dropLocal": None, "dropForeign": "postId"},
            {"parent": "Comment", "rel": "author", "local": "userId", "foreign": "_id", "cardinality": "one",
             "path": ["comments"], "key": "1", "localArray": False, "dropLocal": "userId", "dropForeign": None},
        ]},
        # The merged documents carry every selection, the cut ones included.
        "postprocess": root["postprocess"],
        "degraded": [],
        "links": {"Post": [at("m1")], "Comment": [at("m2")], "User": [at("m1")]},
        "maxRowsPerSource": 100000,
    }
    assert list(plan) == sorted(plan)
    assert all(len(u) == 8 for u in plan["sources"])
    assert all(len(e) == 10 for e in plan["join"]["edges"])


def test_units_read_with_their_own_rules(blog):
    params = {"c": {"title": "a"}, "l": 5}
    before = copy.deepcopy(params)
    plan = blog.plan_federated("Post(condition: @c) { title comments(limit: @l) { body } }", params, MEMBER)
    assert params == before
    root, comments = plan["sources"]
    assert root["commands"] == blog.plan_query("Post(condition: @c) { title }", params, MEMBER)["commands"]
    assert root["commands"][0]["filter"] == {"$and": [{"createdBy": "u1"}, {"title": "a"}]}
    assert comments["commands"] == blog.plan_query("Comment(limit: @l) { body postId }", params, MEMBER)["commands"]
    # The comment unit gets the owner condition of its own model.
    assert comments["commands"][0]["pipeline"][0] == {"$match": {"createdBy": "u1"}}
    assert plan["degraded"] == [{"code": "crossSourceChildPaging", "layer": "federation",
                                 "message": "跨源关系 Post.comments 的 $limit 无法按父下推",
                                 "hint": "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"}]


POST_ASYNC = {**POST, "computes": {"score": {"asyncFn": True, "fnRef": "score",
                                            "depends": ["tags { name }", "authorId"]}}}


@pytest.mark.parametrize("gql,params,ctx,links", [
    ("Post { title }", {}, None, {"Post", "Tag"}),
    ("Post(sort: @s, limit: @l) { title tags { name } }", {"s": {"title": 1}, "l": 3}, MEMBER, {"Post", "Tag"}),
    ("Post(pipeline: @p) { title }", {"p": [{"$match": {"title": "a"}}]}, None, {"Post"}),
    ("Post(group: @g) { title n }", {"g": {"by": ["title"], "agg": {"n": {"$count": "*"}}}}, None, {"Post"}),
], ids=["plain", "two_phase", "raw_pipeline", "group"])
def test_root_unit_equals_plan_query_when_nothing_is_cut(gql, params, ctx, links):
    reg = registry((POST_ASYNC, at("m1")), (COMMENT, at("m2")), (TAG, at("m1")))
    plan = reg.plan_federated(gql, params, ctx)
    single = reg.plan_query(gql, params, ctx)
    assert [u["key"] for u in plan["sources"]] == ["0"]
    assert plan["join"]["edges"] == []
    root = plan["sources"][0]
    assert (root["mode"], root["commands"], root["sort"]) == (single["mode"], single["commands"], single["sort"])
    assert plan["postprocess"] == single["postprocess"]
    # Every involved model is listed, one reached only through an injected
    # dependency too.
    assert set(plan["links"]) == links


def test_replica_chosen_when_it_saves_a_unit():
    reg = registry((POST, at("s1", role="primary"), at("s2", role="replica", priority=1)), (TAG, at("s2")))
    plan = reg.plan_federated("Post { title tags { name } }")
    assert [(u["key"], u["source"]) for u in plan["sources"]] == [("0", "s2")]
    # The commands keep the model's declared location; the unit says where to run them.
    assert plan["sources"][0]["commands"][0]["source"] == "s1"
    assert plan["links"]["Post"] == [at("s1", role="primary"), at("s2", role="replica", priority=1)]


@pytest.mark.parametrize("ds_config,post_at,comment_at,units", [
    (None, at("db", "a"), at("db", "b"), 2),
    ({"sources": {"db": "mongodb"}}, at("db", "a"), at("db", "a"), 1),
    ({"sources": {"db": "mysql"}}, at("db", "a"), at("db", "b", "x"), 1),
    ({"sources": {"db": "sqlite"}}, at("db", "main"), at("db", "other"), 1),
    ({"sources": {"db": "postgresql"}}, at("db", "app", "public"), at("db", "app", "audit"), 1),
    ({"sources": {"db": "pg"}}, at("db", "app", "public"), at("db", "other", "public"), 2),
    ({"sources": {"db": "local"}}, at("db", "a"), at("db", "b"), 2),
    ({"sources": {"other": "mysql"}}, at("db", "a"), at("db", "b"), 2),
], ids=["undeclared_other_db", "mongo_same_place", "mysql_other_db", "sqlite_other_db", "pg_other_schema",
        "pg_other_db", "local_other_db", "declared_elsewhere"])
def test_units_by_source_kind(ds_config, post_at, comment_at, units):
    reg = registry((POST, post_at), (COMMENT, comment_at))
    plan = reg.plan_federated("Post { title comments { body } }", None, None, ds_config)
    assert len(plan["sources"]) == units


def test_empty_params_and_missing_config(blog):
    assert blog.plan_federated(EXAMPLE, None) == blog.plan_federated(EXAMPLE, {}, None, None)
    assert blog.plan_federated(EXAMPLE, ds_config={"sources": "no"}) == blog.plan_federated(EXAMPLE)


def test_text2query_rows_per_source(blog):
    blog.set_profile("text2query")
    assert blog.plan_federated(EXAMPLE, {}, MEMBER)["maxRowsPerSource"] == 10000


def test_raw_pipeline_kept_with_root(blog):
    plan = blog.plan_federated("Post(pipeline: @p) { title }", {"p": [{"$match": {"title": "a"}}]})
    assert plan["postprocess"] is None and len(plan["sources"]) == 1


NO_CONTEXT = "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"


@pytest.mark.parametrize("setup,gql,params,ctx,ds_config,message,code", [
    (None, EXAMPLE, {}, None, {"sources": {"m1": 1}}, "数据源 m1 的 kind 必须是字符串", "other"),
    (None, "Post {", {}, None, {"sources": {"m1": "oracle"}}, "不支持的后端: oracle", "other"),
    (lambda r: r.set_require_context(True), "Nope { x }", {}, None, None, NO_CONTEXT, "no_context"),
    (lambda r: r.set_profile("text2query"), EXAMPLE, {}, None, None,
     "ERR_TEXT2QUERY:text2query 档必须携带用户上下文", "profile_blocked"),
    (lambda r: (r.set_profile("text2query"), r.set_require_context(True)), EXAMPLE, {}, None, None, NO_CONTEXT,
     "no_context"),
    (None, "Nope { x }", {}, None, None, "Schema 未注册: Nope", "other"),
    (None, "Audit { what }", {}, MEMBER, None, "ERR_PERMISSION:无访问权限", "permission_denied"),
    # A cut relation is checked before it is cut.
    (None, "Post { title audit { what } }", {}, MEMBER, None, "ERR_PERMISSION:无访问权限", "permission_denied"),
    (None, "Post(condition: @c) { title }", {"c": {"secret": "x"}}, MEMBER, None, "ERR_PERMISSION:无访问权限",
     "permission_denied"),
    (None, "Post(sort: @s) { title }", {"s": {"secret": 1}}, MEMBER, None, "ERR_PERMISSION:无访问权限",
     "permission_denied"),
    (None, "Post(pipeline: @p) { title comments { body } }", {"p": []}, None, None,
     "联邦查询不支持用户 $pipeline（无法跨源下推）", "other"),
], ids=["kind_not_text", "unknown_kind_before_parse", "no_context_before_lookup", "text2query", "no_context_wins",
        "unregistered", "root_read_rule", "cut_relation_read_rule", "hidden_condition_field", "hidden_sort_field",
        "raw_pipeline_cut"])
def test_refusals(blog, setup, gql, params, ctx, ds_config, message, code):
    if setup:
        setup(blog)
    assert failure(lambda: blog.plan_federated(gql, params, ctx, ds_config)) == (message, code)


# Relations reached by what a unit's own read joins in: computes over them,
# a comment's post, and a tag's audits (a second hop, at the other source).
COUNTED = {**POST, "computes": {"commentCount": {"agg": {"$count": "comments"}}, "tagCount": {"agg": {"$count": "tags"}}}}
COMMENT_OF_POST = {**COMMENT, "relations": {**COMMENT["relations"], "post": {
    "model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}}
AUDITED_TAG = {**TAG, "relations": {"audits": {"model": "Audit", "foreignField": "postId"}}}


def crossing(what, owner, relation, target, target_at, unit, unit_at):
    return (f"联邦查询的{what}跨源：关系 {owner}.{relation} 的目标 {target} 在 {target_at}，取数单元 {unit} 在 "
            f"{unit_at}（一个取数单元读不到另一数据源，拒绝）", "other")


COMMENTS_AT_M2 = crossing("关系条件", "Post", "comments", "Comment", "m2", "Post", "m1")


@pytest.mark.parametrize("gql, params, refusal", [
    ("Post(condition: @c) { title }", {"c": {"comments": {"$exists": True}}}, COMMENTS_AT_M2),
    ("Post(condition: @c) { title }", {"c": {"$or": [{"title": "a"}, {"$nor": [{"comments": {"$count": {"$gt": 2}}}]}]}},
     COMMENTS_AT_M2),
    ("Post(condition: @c) { title comments { body } }", {"c": {"comments": {"$exists": False}}}, COMMENTS_AT_M2),
    ("Post(condition: @c) { title }", {"c": {"tags": {"name": "t", "audits.what": "x"}}},
     crossing("关系条件", "Tag", "audits", "Audit", "m2", "Post", "m1")),
    ("Post { title commentCount }", {}, crossing("计算列 commentCount ", "Post", "comments", "Comment", "m2", "Post", "m1")),
    ("Comment(group: @g) { post.title n }", {"g": {"by": ["post.title"], "agg": {"n": {"$count": "*"}}}},
     crossing("分组键 post.title ", "Comment", "post", "Post", "m1", "Comment", "m2")),
    # A cut unit's own condition joins in at the unit's link.
    ("Post { title comments(condition: @c) { body } }", {"c": {"post": {"$exists": True}}},
     crossing("关系条件", "Comment", "post", "Post", "m1", "Comment", "m2")),
    # Reached at the same source: planned in the unit.
    ("Post(condition: @c) { title tagCount }", {"c": {"tags": {"$exists": True}}}, None),
    ("Post(group: @g) { title n }", {"g": {"by": ["title"], "agg": {"n": {"$count": "*"}}}}, None),
    # A compute the context may not read is never joined in.
    ("Post { title commentCount }", {}, None),
], ids=["condition", "condition-under-or-nor", "condition-beside-a-cut", "drill-down", "compute", "group-key",
        "cut-unit-condition", "same-source", "group-own-key", "compute-hidden"])
def test_a_unit_never_joins_in_another_source(gql, params, refusal):
    reg = registry((COUNTED, at("m1")), (COMMENT_OF_POST, at("m2")), (AUDITED_TAG, at("m1")), (AUDIT, at("m2")),
                   (USER, at("m1")))
    ctx = None
    if refusal is None and "commentCount" in gql:
        reg = registry(({**COUNTED, "computes": {"commentCount": {"agg": {"$count": "comments"}, "read": ["admin"]}}},
                        at("m1")), (COMMENT_OF_POST, at("m2")))
        ctx = MEMBER
    if refusal is not None:
        assert failure(lambda: reg.plan_federated(gql, params, ctx)) == refusal
        # Each unit is what an ordinary read of it plans, so the read alone is not refused.
        reg.plan_query(gql, params, ctx)
        return
    plan = reg.plan_federated(gql, params, ctx)
    assert [u["key"] for u in plan["sources"]] == ["0"]


def test_a_link_at_the_units_source_serves_what_it_joins_in():
    # Comments are kept at m2 and copied to m1, where the post unit reads them.
    reg = registry((COUNTED, at("m1")), (COMMENT_OF_POST, at("m2", role="primary"), at("m1", role="replica")))
    plan = reg.plan_federated("Post(condition: @c) { title commentCount }", {"c": {"comments": {"$exists": True}}})
    assert [(u["key"], u["source"]) for u in plan["sources"]] == [("0", "m1")]


@pytest.mark.parametrize("gql", [
    "Post(limit: @l) { title comments { body } }",
    "Post { title comments(limit: @l) { body } }",
], ids=["root", "cut_unit"])
def test_negative_limit_refused_under_text2query(blog, gql):
    blog.set_profile("text2query")
    message, code = failure(lambda: blog.plan_federated(gql, {"l": -1}, MEMBER))
    assert "limit 不能为负数" in message and code == "profile_blocked"


def test_unregistered_relation_target_fails():
    reg = registry(({**TAG, "relations": {"ghost": {"model": "Ghost"}}}, at("m1")))
    assert failure(lambda: reg.plan_federated("Tag { ghost { x } }")) == ("Schema 未注册: Ghost", "other")


RBAC = {"mode": "enforce", "roles": {"clerk": 1}, "grants": [
    {"role": "clerk", "model": "Post", "actions": ["read"]},
    {"role": "clerk", "model": "Comment", "actions": ["read"], "condition": {"body": "ok"}},
]}
CLERK = {"role": "clerk", "userId": "u1"}


def test_cut_unit_gets_its_own_row_condition(blog):
    blog.set_rbac(RBAC)
    plan = blog.plan_federated("Post { title comments { body } }", {}, CLERK)
    root, comments = plan["sources"]
    assert comments["model"] == "Comment"
    assert comments["commands"] == blog.plan_query("Comment { body postId }", {}, CLERK)["commands"]
    assert {"body": "ok"} in comments["commands"][0]["filter"]["$and"]
    assert "body" not in str(root["commands"])


def test_rbac_refuses_a_cut_target(blog):
    blog.set_rbac(RBAC)
    assert failure(lambda: blog.plan_federated(EXAMPLE, {}, CLERK)) == (
        "ERR_PERMISSION:RBAC:角色对 [User] 无 [read] 权限", "permission_denied")


def test_units_fetch_their_join_fields(blog):
    """Run at their links, the units return what the join edges read."""
    data = {"Post": [{"_id": "p1", "title": "t", "authorId": "a"}],
            "Comment": [{"_id": "c1", "body": "b", "postId": "p1", "userId": "u1", "createdBy": "x"}],
            "User": [{"_id": "u1", "name": "n"}]}
    plan = blog.plan_federated(EXAMPLE)
    rows = {}
    for source in plan["sources"]:
        (command,) = source["commands"]
        rows[source["key"]] = blog.local_eval(data, command)["result"]
    assert rows == {"0": [{"_id": "p1", "title": "t"}],
                    "2": [{"_id": "c1", "body": "b", "postId": "p1", "userId": "u1"}],
                    "1": [{"_id": "u1", "name": "n"}]}


def test_unit_reusing_the_root_condition_gets_only_its_own_rules(blog):
    blog.set_rbac({"mode": "enforce", "roles": {"clerk": 1}, "grants": [
        {"role": "clerk", "model": "Post", "actions": ["read"], "condition": {"title": "pub"}},
        {"role": "clerk", "model": "Comment", "actions": ["read"]}]})
    params = {"c": {"createdBy": "z"}}
    plan = blog.plan_federated("Post(condition: @c) { title comments(condition: @c) { body } }", params, CLERK)
    root, comments = plan["sources"]
    assert {"title": "pub"} in root["commands"][0]["filter"]["$and"]
    # The root's row condition is bound apart, so the unit reads the caller's value.
    assert comments["commands"] == blog.plan_query("Comment(condition: @c) { body postId }", params, CLERK)["commands"]
    assert "pub" not in str(comments["commands"])
