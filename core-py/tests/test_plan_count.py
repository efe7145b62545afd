"""Paged lists with their total, counts and existence tests from Python: the
argument order, "hasMore", the route override on every command, the order of
the refusals, and that a list and its count read the same rows."""
import inspect
import math

import pytest

import orvane_py as ov
from core_failure import failure

USER = {"name": "User", "read": ["creator", "admin", "staff"], "timestamps": False,
        "fields": {"name": "string", "area": "string", "createdBy": "string",
                   "salary": {"type": "int", "read": ["admin"]}},
        "relations": {"posts": {"model": "Post", "foreignField": "uid"}}}
POST = {"name": "Post", "timestamps": False, "fields": {"title": "string", "uid": "string"}}
AUDIT = {"name": "Audit", "read": ["admin"], "timestamps": False, "fields": {"what": "string"},
         "relations": {"posts": {"model": "Post", "foreignField": "uid"}}}
MEMBER = {"userId": "u1", "roles": ["member"]}
CLERK = {"userId": "u1", "roles": ["clerk"]}
DENIED = ("ERR_PERMISSION:无访问权限", "permission_denied")
NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）",
              "no_context")
QUERY_PREDICATE = ("query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，"
                   "请改用 query 并在调用方自行统计")
COUNT_PREDICATE = "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计"
EXISTS_PREDICATE = "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果"
COND = "User(condition: @c) { name }"


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(USER)
    r.register(POST)
    r.register(AUDIT)
    return r


@pytest.fixture
def strict(reg):
    reg.set_require_context(True)
    return reg


@pytest.mark.parametrize("method,signature,doc", [
    ("plan_query_with_count", "(gql, params=None, ctx=None, total=None, route_override=None)",
     ["列表 + total；`total` 由 Host 执行 `countCommand` 后回喂，用于算 `hasMore`",
      "（分组查询按组计数，自带 pipeline 按其阶段给出的文档计数：`countCommand` 是聚合，回喂其唯一文档的 `count`）",
      "（列表之外是否还有行；偏移模式下有 skip 无 limit 的列表含全部行，`hasMore` 为 False）"]),
    ("plan_count", "(model, filter=None, ctx=None, route_override=None)",
     ["计数命令（countDocuments），按上下文叠加 owner 与 RBAC 行条件；条件不得引用关系"]),
    ("plan_exists", "(model, condition=None, route_override=None)",
     ["存在性命令（findOne，只取 `_id`）；不取上下文、不做权限检查，仅供宿主内部使用"]),
], ids=lambda v: v if isinstance(v, str) and v.isidentifier() else None)
def test_signature_and_doc(reg, method, signature, doc):
    assert str(inspect.signature(getattr(reg, method))) == signature
    assert (getattr(ov.Registry, method).__doc__ or "").splitlines() == doc


def test_query_with_count_plan_keys(reg):
    plan = reg.plan_query_with_count("User { name }", {"page": 2, "pageSize": 20}, MEMBER, total=61)
    assert sorted(plan) == ["collection", "commands", "countCommand", "hasMore", "mode", "page", "pageSize",
                            "postprocess", "sort"]
    assert (plan["page"], plan["pageSize"], plan["hasMore"]) == (2, 20, True)
    assert plan["commands"][0]["pipeline"][:3] == [{"$match": {"createdBy": "u1"}}, {"$skip": 40}, {"$limit": 20}]
    assert plan["countCommand"] == {"kind": "countDocuments", "collection": "User", "source": "default",
                                    "database": None, "schema": None,
                                    "filter": {"$and": [{"createdBy": "u1"}, {}]}}


@pytest.mark.parametrize("params,total,expected", [
    ({"page": 1, "pageSize": 50}, 120, True),
    ({"page": 1, "pageSize": 50}, 100, False),
    ({"page": 1, "pageSize": 50}, 100.5, True),
    ({"page": 1, "pageSize": 50}, None, False),
    ({"page": 0, "pageSize": 1}, True, False),
    ({"page": 0, "pageSize": 1}, 2, True),
    ({"page": 0, "pageSize": 1}, math.nan, False),
    ({"page": 0, "pageSize": 1}, math.inf, True),
    ({"page": 0, "pageSize": 1}, 10**400, None),
    # From the resolved page: a size of 0 is 50, so 60 rows leave a second page.
    ({"pageSize": 0}, 60, True),
    ({"pageSize": 0}, 50, False),
], ids=["above", "equal", "fraction-above", "no-total", "bool-total", "int-total", "nan", "inf",
        "int-too-large", "zero-size-is-default", "zero-size-full-page"])
def test_has_more(reg, params, total, expected):
    if expected is None:
        with pytest.raises(OverflowError):
            reg.plan_query_with_count("User { name }", params, total=total)
        return
    assert reg.plan_query_with_count("User { name }", params, total=total)["hasMore"] is expected


class Unconvertible:
    pass


HUGE = 10**400  # an int no JSON number holds
TOO_LARGE = " 的整数超出 64 位整数范围"
NOT_A_DICT = "ctx 必须是 dict 或 None"


@pytest.mark.parametrize("call,error,message", [
    # `total` is extracted before params, ctx and route_override are converted.
    (lambda r: r.plan_query_with_count(COND, HUGE, 5, "5", HUGE), TypeError,
     "argument 'total' must be float or int, not str"),
    (lambda r: r.plan_query_with_count(COND, {"n": HUGE}, ["ctx"]), OverflowError, 'params["n"]' + TOO_LARGE),
    (lambda r: r.plan_query_with_count(COND, None, ["ctx"], route_override=HUGE), TypeError, NOT_A_DICT),
    (lambda r: r.plan_count("User", HUGE, ["ctx"]), TypeError, NOT_A_DICT),
    (lambda r: r.plan_count("User", HUGE, None, Unconvertible()), OverflowError, "filter" + TOO_LARGE),
    (lambda r: r.plan_count(5), TypeError, "argument 'model' must be str"),
    (lambda r: r.plan_exists("User", HUGE, Unconvertible()), OverflowError, "condition" + TOO_LARGE),
    (lambda r: r.plan_exists("User", route_override=HUGE), OverflowError, "route_override" + TOO_LARGE),
], ids=["total-first", "params-before-ctx", "ctx-before-route", "count-ctx-before-filter",
        "count-filter-before-route", "count-model", "exists-condition-before-route", "exists-route"])
def test_argument_errors_in_order(reg, call, error, message):
    with pytest.raises(error) as e:
        call(reg)
    assert message in str(e.value)


@pytest.mark.parametrize("call", [
    lambda r, o: r.plan_query_with_count("User(condition: @c) { name posts { title } }",
                                         {"c": {"name": "a"}, "page": 0}, MEMBER, route_override=o),
    lambda r, o: r.plan_count("User", {"name": "a"}, MEMBER, o),
    lambda r, o: r.plan_exists("User", {"name": "a"}, o),
], ids=["query_with_count", "count", "exists"])
def test_route_override_reaches_every_command(reg, call):
    plan = call(reg, {"source": "s2", "database": None, "schema": "t"})
    commands = plan["commands"] + [plan["countCommand"]] if "commands" in plan else [plan]
    assert len(commands) in (1, 3)
    for command in commands:
        assert (command["source"], command["database"], command["schema"]) == ("s2", None, "t")
    # NaN is no route: as null it would read as none given.
    with pytest.raises(ValueError, match=r"^route_override 的值 nan 不是有限数"):
        call(reg, math.nan)
    t2q = reg.with_policy({"profile": "text2query"})
    assert failure(lambda: call(t2q, {})) == (
        "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）", "profile_blocked")


@pytest.mark.parametrize("route, message", [
    # A context handed to a method that takes none lands where the override stands.
    ({"userId": "u1", "roles": ["member"]}, '^route_override 只接受 source、database、schema，收到键 "roles"'),
    ({"source": "s2", "internal": True}, '收到键 "internal"'),
    ({"source": 2}, "^route_override 的 source 必须是字符串，收到 number"),
    (["s2"], r"^route_override 必须是对象（source、database、schema），收到 array"),
], ids=["context", "extra-key", "source-number", "list"])
def test_route_override_is_its_three_keys_or_refused(reg, route, message):
    calls = [lambda: reg.plan_exists("User", {"name": "a"}, route),
             lambda: reg.plan_archive_docs("User", [{"_id": "u1"}], 5, route),
             lambda: reg.plan_count("User", {"name": "a"}, MEMBER, route)]
    for call in calls:
        with pytest.raises(RuntimeError, match=message):
            call()
    assert reg.plan_exists("User", {"name": "a"}, {"source": "s2", "schema": None})["source"] == "s2"


def test_planning_failure_wins_over_route_refusal(reg):
    t2q = reg.with_policy({"profile": "text2query"})
    assert failure(lambda: t2q.plan_count("Nope", None, MEMBER, {}))[0] == "Schema 未注册: Nope"
    assert failure(lambda: t2q.plan_exists("Nope", None, {}))[0] == "Schema 未注册: Nope"
    assert failure(lambda: t2q.plan_query_with_count("Nope { a }", None, MEMBER, None, {}))[0] == \
        "Schema 未注册: Nope"


@pytest.mark.parametrize("gql,params,ctx,expected", [
    ("User {", None, None, "parse"),
    ("Nope { a }", None, None, ("Schema 未注册: Nope", "other")),
    # Refused before the missing context and the access checks.
    (COND, {"c": {"posts": {"$size": 0}}}, None, (QUERY_PREDICATE, "other")),
    (COND, {"c": {"name": "a"}}, None, NO_CONTEXT),
    (COND, {"c": {"salary": {"$gt": 5}}}, MEMBER, DENIED),
    (COND, {"c": [1]}, MEMBER, ("条件必须是对象，收到 array", "other")),
], ids=["parse", "unknown-model", "relation-predicate-first", "no-context", "hidden-field", "condition-type"])
def test_query_with_count_refusals(strict, gql, params, ctx, expected):
    got = failure(lambda: strict.plan_query_with_count(gql, params, ctx))
    if expected == "parse":
        assert got[0].startswith("ERR_GQL_PARSE:")
    else:
        assert got == expected


@pytest.mark.parametrize("model,flt,ctx,expected", [
    ("User", None, None, {}),
    ("User", {"name": "a"}, MEMBER, {"$and": [{"createdBy": "u1"}, {"name": "a"}]}),
    ("User", None, MEMBER, {"$and": [{"createdBy": "u1"}, {}]}),
    ("User", {"salary": 5}, {"internal": True}, {"salary": 5}),
], ids=["no-filter", "owner", "owner-no-filter", "internal"])
def test_plan_count(reg, model, flt, ctx, expected):
    command = reg.plan_count(model, flt, ctx)
    assert command["kind"] == "countDocuments" and command["filter"] == expected


@pytest.mark.parametrize("model,flt,ctx,expected", [
    # The filter is validated before the context refusals.
    ("User", {"$where": "1"}, None,
     ("条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件", "other")),
    ("Nope", None, None, NO_CONTEXT),
    ("Nope", None, MEMBER, ("Schema 未注册: Nope", "other")),
    ("Audit", {"posts": {"$size": 0}}, MEMBER, DENIED),
    ("User", {"posts": {"$size": 0}}, MEMBER, (COUNT_PREDICATE, "other")),
    ("User", {"$or": [{"name": "a"}, {"salary": 1}]}, MEMBER, DENIED),
    ("User", "name", MEMBER, ("条件必须是对象，收到 string", "other")),
], ids=["invalid-filter-first", "no-context-before-model", "unknown-model", "read-rule-before-predicate",
        "relation-predicate", "hidden-field", "filter-type"])
def test_plan_count_refusals(strict, model, flt, ctx, expected):
    assert failure(lambda: strict.plan_count(model, flt, ctx)) == expected


def test_plan_count_under_rbac(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"clerk": {}},
                  "grants": [{"role": "clerk", "model": "User", "actions": ["read"], "condition": {"area": "n"}}]})
    assert reg.plan_count("User", {"name": "a"}, CLERK)["filter"] == {
        "$and": [{"area": "n"}, {"$and": [{"createdBy": "u1"}, {"name": "a"}]}]}
    message, code = failure(lambda: reg.plan_count("Post", None, CLERK))
    assert message.startswith("ERR_PERMISSION:RBAC:") and code == "permission_denied"


@pytest.mark.parametrize("args,expected", [
    (("User",), {}),
    (("User", None), {}),
    (("User", {"email": "x"}), {"email": "x"}),
], ids=["left-out", "none", "given"])
def test_plan_exists(strict, args, expected):
    # No context is taken, so requireContext does not apply.
    command = strict.plan_exists(*args)
    assert command["kind"] == "findOne"
    assert command["filter"] == expected and command["projection"] == {"_id": 1}


@pytest.mark.parametrize("model,condition,expected", [
    ("Nope", {"$and": []}, "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
    ("Nope", {}, "Schema 未注册: Nope"),
    ("User", {"posts": {"$size": 1}}, EXISTS_PREDICATE),
], ids=["invalid-condition-first", "unknown-model", "relation-predicate"])
def test_plan_exists_refusals(reg, model, condition, expected):
    assert failure(lambda: reg.plan_exists(model, condition)) == (expected, "other")


ROWS = [{"_id": i, "name": "n%d" % (i % 3), "area": "ns"[i % 2], "createdBy": "u%d" % (i % 2 + 1), "salary": i}
        for i in range(1, 40)]


@pytest.mark.parametrize("ctx,rbac,params", [
    (MEMBER, None, {"c": {"name": "n1"}}),
    (MEMBER, None, {}),
    (CLERK, {"grants": [{"role": "clerk", "model": "User", "actions": ["read"], "condition": {"area": "n"}}]},
     {"c": {"name": {"$ne": "n0"}}}),
    ({"userId": "u2", "roles": ["clerk"]},
     {"grants": [{"role": "clerk", "model": "User", "actions": ["read"], "ownerOnly": True}]}, {}),
], ids=["owner-condition", "owner-alone", "owner-and-row", "rbac-owner-only"])
def test_pages_and_total_read_the_same_rows(reg, ctx, rbac, params):
    if rbac:
        reg.set_rbac(rbac)
    seen = []
    total = None
    for page in range(40):
        plan = reg.plan_query_with_count(COND, dict(params, page=page, pageSize=4), ctx, total)
        snapshot = {"User": ROWS}
        total = reg.local_eval(snapshot, plan["countCommand"])["result"]
        items = reg.local_eval(snapshot, plan["commands"][0])["result"]
        seen += [d["_id"] for d in items]
        if not reg.plan_query_with_count(COND, dict(params, page=page, pageSize=4), ctx, total)["hasMore"]:
            break
    assert 0 < total < len(ROWS)
    assert len(seen) == len(set(seen)) == total
