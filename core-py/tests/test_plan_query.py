"""Read planning from Python: the plans, the route override, restoring a
two-phase order, and finishing results (prepare and strip)."""
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

USER = {"name": "User", "read": ["creator", "admin", "staff"], "timestamps": False,
        "fields": {"name": {"type": "string", "default": "anon"}, "createdBy": "string",
                   "salary": {"type": "int", "read": ["admin"]},
                   "addr": {"type": "object", "fields": {"zip": "string", "city": "string"}}},
        "relations": {"posts": {"model": "Post", "foreignField": "uid"}},
        "computes": {"label": {"fn": True, "fnRef": "lbl", "depends": ["name"]},
                     "score": {"asyncFn": True, "fnRef": "score", "depends": ["posts { title }", "addr.zip"]}}}
POST = {"name": "Post", "timestamps": False, "fields": {"title": "string", "uid": "string"}}
MEMBER = {"userId": "u1", "roles": ["member"]}
PAGED = "User(condition: @c, sort: @s, skip: @k, limit: @l) { name posts { title } }"


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(USER)
    r.register(POST)
    r.set_fn("lbl", lambda d: "<" + d["name"] + ">")
    return r


@pytest.mark.parametrize("method,signature,doc", [
    ("plan_query", "(gql, params=None, ctx=None, route_override=None)",
     ["生成查询计划 `{mode, commands, postprocess, sort, collection}`。",
      "`ctx` 是第三个参数：服务请按关键字传 `ctx=`，位置传在第二位会被当作 `params`，",
      "查询按无上下文（宿主自己的调用）规划；开启 `set_require_context(True)` 可拒绝无上下文的调用。"]),
    ("plan_query_one", "(gql, params=None, ctx=None, route_override=None)",
     ["queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`；按调用方的排序、再按 `_id` 取首条"]),
    ("sorts_by_relation", "(sort=None)", ["排序是否引用关系字段（两段式查询需宿主按 ids 恢复顺序）"]),
    ("restore_sort_order", "(items, ids, sort=None)",
     ["两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`；标识相等与 `merge_federated` 的连接键相同（7 与 7.0、0 与 -0.0）"]),
    ("prepare_query", "(postprocess, items, ctx=None)",
     ["finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`；带 ctx 时同步 fn 只拿到该上下文可读的部分"]),
    ("strip_query", "(postprocess, items)", ["finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"]),
], ids=lambda v: v if isinstance(v, str) and v.isidentifier() else None)
def test_signature_and_doc(reg, method, signature, doc):
    assert str(inspect.signature(getattr(reg, method))) == signature
    assert (getattr(ov.Registry, method).__doc__ or "").splitlines() == doc


def test_two_phase_plan_injects_dependencies_and_leaves_params_alone(reg):
    params = {"c": {"name": "a"}, "s": {"name": 1}, "k": 0, "l": 5}
    before = repr(params)
    plan = reg.plan_query(PAGED, params, ctx=MEMBER)
    assert repr(params) == before
    assert plan["mode"] == "two_phase" and plan["sort"] == {"$sort": {"name": 1}}
    one, two = (c["pipeline"] for c in plan["commands"])
    assert one[0] == {"$match": {"$and": [{"createdBy": "u1"}, {"name": "a"}]}}
    assert one[-1] == {"$project": {"_id": 1}}
    assert two[0] == {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}
    # The async compute depends on addr.zip; the caller did not select addr,
    # so the whole field is stripped afterwards.
    assert plan["postprocess"]["inject"] == {"inject": {"fields": ["addr"]}}
    assert "addr.zip" in plan["postprocess"]["ast"]["fields"]
    assert plan["postprocess"]["ast"]["params"]["condition"] == "@__core_owner__"


@pytest.mark.parametrize("gql,params,ctx,expected", [
    ("User(condition: @c) { name }", {"c": {"$expr": {"$gt": ["$salary", 100000]}}}, MEMBER,
     ("ERR_PERMISSION:无访问权限", "permission_denied")),
    ("User(condition: @c) { name }", {"c": [1]}, None, ("条件必须是对象，收到 array", "other")),
    ("User(pipeline: @p) { name }", {"p": [{"$out": "x"}]}, None,
     ("聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘", "other")),
    ("Nope { a }", None, None, ("Schema 未注册: Nope", "other")),
    ("User {", None, None, None),
], ids=["hidden-field-in-expr", "condition-not-object", "raw-out", "unknown-model", "parse"])
def test_refusals(reg, gql, params, ctx, expected):
    got = failure(lambda: reg.plan_query(gql, params, ctx))
    if expected is None:
        assert got[0].startswith("ERR_GQL_PARSE:")
    else:
        assert got == expected


def test_plan_query_one_binds_limit_one(reg):
    # The first document by `_id` unless the query sorts (then by its sort, then `_id`).
    plan = reg.plan_query_one("User { name }")
    assert plan["commands"][0]["pipeline"][:2] == [{"$sort": {"_id": 1}}, {"$limit": 1}]
    assert reg.plan_query_one("User(limit: @l) { name }", {"l": 4})["commands"][0]["pipeline"][1] == {"$limit": 4}


@pytest.mark.parametrize("sort, order", [
    (None, {"_id": 1}),
    ({"a": -1}, [["a", -1], ["_id", 1]]),
], ids=["unsorted", "sorted"])
def test_plan_query_one_orders_by_id_for_a_context_that_lists_its_fields(sort, order):
    # The `_id` the planner appends is not the caller's to be judged: a grant
    # that lists the readable fields still reads one document.
    r = ov.Registry()
    r.register({"name": "Doc", "timestamps": False, "fields": {"a": "string", "b": "string"}})
    r.set_rbac({"mode": "enforce", "roles": {"m": 1},
                "grants": [{"role": "m", "model": "Doc", "actions": ["read"], "readFields": ["a"]}]})
    params = {"s": sort} if sort else {}
    plan = r.plan_query_one("Doc(sort: @s) { a }" if sort else "Doc { a }", params, {"userId": "u", "roles": ["m"]})
    assert plan["commands"][0]["pipeline"][:2] == [{"$sort": order}, {"$limit": 1}]


def test_route_override_reaches_commands_only(reg):
    plan = reg.plan_query(PAGED, {"c": {"kind": 1, "collection": 2}, "s": {"name": 1}, "l": 5},
                          route_override={"source": "s2", "database": None})
    for command in plan["commands"]:
        assert (command["source"], command["database"]) == ("s2", None)
    assert plan["commands"][0]["pipeline"][0] == {"$match": {"kind": 1, "collection": 2}}
    with pytest.raises(RuntimeError, match='收到键 "other"'):
        reg.plan_query(PAGED, {"s": {"name": 1}, "l": 5}, route_override={"source": "s2", "other": 1})
    t2q = reg.with_policy({"profile": "text2query"})
    assert failure(lambda: t2q.plan_query("User { name }", ctx=MEMBER, route_override={})) == (
        "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）", "profile_blocked")
    # A planning failure wins over the override's refusal.
    assert failure(lambda: t2q.plan_query("Nope { a }", ctx=MEMBER, route_override={}))[0] == "Schema 未注册: Nope"


@pytest.mark.parametrize("sort,expected", [
    (None, False), ({"$sort": {"a.b": 1}}, True), ({"$sort": {"a": 1}}, False), ({"a.b": 1}, False),
], ids=["none", "dotted", "plain", "no-sort-key"])
def test_sorts_by_relation(reg, sort, expected):
    assert reg.sorts_by_relation(sort) is expected


@pytest.mark.parametrize("items,ids,sort,expected", [
    ([{"_id": 1}, {"_id": 2}, {"_id": 3}], [3, 1, 2], {"$sort": {}}, [3, 1, 2]),
    ([{"_id": 1}, {"_id": 2}, {"_id": 3}], [3, 1, 2], None, [1, 2, 3]),
    ([{"_id": "b"}, {"_id": "x"}, {"_id": "a"}], ["a", "b"], {}, ["a", "b", "x"]),
    ([{"_id": "2"}, {"_id": "1"}], [1, 2], {}, ["1", "2"]),
], ids=["ordered", "no-sort", "unknown-last", "number-matches-text"])
def test_restore_sort_order(reg, items, ids, sort, expected):
    assert [d["_id"] for d in reg.restore_sort_order(items, ids, sort)["items"]] == expected


def test_finishing_runs_prepare_then_strip(reg):
    plan = reg.plan_query("User { name posts { title } }", ctx=MEMBER)
    items = [{"_id": 1, "salary": 9, "addr": {"zip": "z"}, "posts": [{"_id": 5, "title": "t", "uid": "u"}]}]
    prepared = reg.prepare_query(plan["postprocess"], items, MEMBER)
    assert prepared["fnRefs"] == ["score"]
    doc = prepared["items"][0]
    assert doc["name"] == "anon" and "salary" not in doc
    stripped = reg.strip_query(plan["postprocess"], prepared["items"])["items"][0]
    assert "addr" not in stripped and stripped["posts"] == [{"title": "t"}]


@pytest.mark.parametrize("postprocess,items,expected", [
    (None, [{"a": 1}], ({"items": [{"a": 1}], "fnRefs": []})),
    ({"inject": None}, [], ("postprocess 缺少 ast", "other")),
    ({"ast": 3}, [], ("Ast 必须是对象", "other")),
    ({"ast": {"model": "Nope"}}, [], ("Schema 未注册: Nope", "other")),
    ({"ast": {"model": "User", "fields": ["name"]}}, {"not": "a list"}, ({"items": [], "fnRefs": ["score"]})),
], ids=["null", "no-ast", "ast-not-object", "unknown-model", "items-not-list"])
def test_prepare_query_edges(reg, postprocess, items, expected):
    if isinstance(expected, tuple):
        assert failure(lambda: reg.prepare_query(postprocess, items)) == expected
    else:
        assert reg.prepare_query(postprocess, items) == expected


@pytest.mark.parametrize("postprocess,expected", [
    (None, {"a": 1, "b": 2}), ({"inject": None}, {"a": 1, "b": 2}),
    ({"inject": {"inject": {"fields": ["a"]}}}, {"b": 2}), ({"inject": {"fields": ["a"]}}, {"b": 2}),
], ids=["null", "inject-null", "wrapped", "bare"])
def test_strip_query(reg, postprocess, expected):
    assert reg.strip_query(postprocess, [{"a": 1, "b": 2}]) == {"items": [expected]}


def test_prepare_query_host_function_failure(reg):
    reg.set_fn("lbl", lambda d: 1 / 0)
    with pytest.raises(RuntimeError, match="division by zero"):
        reg.prepare_query({"ast": {"model": "User", "fields": ["label"]}}, [{"name": "x"}])


def test_raw_pipeline_with_a_context_gets_the_access_match_once(reg):
    reg.register({"name": "Note", "read": ["creator"], "timestamps": False,
                  "fields": {"text": "string", "createdBy": "string"}})
    raw = "Note(pipeline: @p, condition: @c) { text }"
    params = {"p": [{"$match": {"text": "a"}}, {"$limit": 3}], "c": {"text": "b"}}
    plan = reg.plan_query(raw, params, MEMBER)
    assert plan["mode"] == "aggregate" and plan["postprocess"] is None
    assert plan["commands"][0]["pipeline"] == [
        {"$match": {"createdBy": "u1"}}, {"$match": {"text": "b"}}, {"$limit": 3},
        {"$project": {"_id": 1, "text": 1}}]
    # Cross-collection stages stay the builder's refusal, unchanged.
    params["p"] = [{"$lookup": {"from": "User", "as": "u"}}]
    message, code = failure(lambda: reg.plan_query(raw, params, MEMBER))
    assert code == "permission_denied" and "$lookup" in message
