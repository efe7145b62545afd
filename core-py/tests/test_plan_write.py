"""Insert planning and the schedule listing from Python: signatures, argument
conversion and its order, error codes, host functions under the map's lock,
the route override, write links and trigger steps."""
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

DOC = {"name": "Doc", "idPrefix": "d", "timestamps": False,
       "fields": {"title": "string", "n": {"type": "int", "default": 7}},
       "computes": {"label": {"fn": True, "fnRef": "lbl"}}}
MINE = {"name": "Mine", "idPrefix": "m", "timestamps": False, "read": ["creator"],
        "fields": {"title": "string", "createdBy": "string"}}
SEQ = {"name": "Seq", "timestamps": False, "fields": {"_id": {"type": "int", "strategy": "autoincrement"}}}
CLOSED = {"name": "Closed", "idPrefix": "c", "write": ["admin"]}
HOOKED = {"name": "Hooked", "idPrefix": "h", "timestamps": False, "fields": {"kind": "string", "collection": "string"},
          "triggers": {"insert": [{"name": "audit", "op": "insert", "into": "Seq", "data": {}},
                                  {"fnRef": "notify", "args": {"kind": 1, "collection": "x"}}]}}
TICK = {"name": "Tick", "idPrefix": "t", "triggers": {"schedule": [{"cron": "*/5 * * * *", "fnRef": "tick"}]}}

LOC = {"source": "default", "database": None, "schema": None}


@pytest.fixture
def reg():
    r = ov.Registry()
    for model in (DOC, MINE, SEQ, CLOSED, HOOKED):
        r.register(model)
    r.set_fn("lbl", lambda d: d.get("title", "").upper())
    return r


# ---------------------------------------------------------------- signatures


@pytest.mark.parametrize("name, signature, doc", [
    ("plan_insert", "(model, data=None, now=0, new_id='', ctx=None, route_override=None)",
     ["生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）"]),
    ("plan_insert_many", "(model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)",
     ["批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）。", "",
      "不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤，", "此计划没有 `triggers`（逐条插入用 plan_insert）。"]),
    ("expand_schedule_triggers", "(ctx=None)",
     ["枚举全 registry 的 schedule 触发器：`[{schema, name, cron, step}]`。",
      "宿主定时任务插件启动时拉取，按 cron 到点执行 step（占位符仅 `{{now}}`）。"]),
], ids=["insert", "insert-many", "schedule"])
def test_signature_and_doc(reg, name, signature, doc):
    assert str(inspect.signature(getattr(reg, name))) == signature
    assert getattr(ov.Registry, name).__doc__.splitlines() == doc


# ---------------------------------------------------------------- arguments


def test_defaults_pass_null_data_zero_now_and_no_identifier(reg):
    # Null data starts an empty document, which then needs the host's id.
    assert failure(lambda: reg.plan_insert("Doc")) == ("Host 供给的 newId 数量不足", "other")
    assert reg.plan_insert("Seq")["command"]["doc"] == {}
    assert reg.plan_insert("Mine", {"_id": "a"}, ctx={"userId": "u"})["command"]["doc"] == {
        "_id": "a", "createdBy": "u"}
    assert reg.plan_insert("Mine", {"_id": "a"}, now=9, ctx={"userId": "u"})["returns"] == {
        "_id": "a", "createdBy": "u", "title": ""}


@pytest.mark.parametrize("call, error", [
    (lambda r: r.plan_insert("Doc", now=None), TypeError),
    (lambda r: r.plan_insert("Doc", now=1.0), TypeError),
    (lambda r: r.plan_insert("Doc", now=2 ** 63), OverflowError),
    (lambda r: r.plan_insert("Doc", new_id=None), TypeError),
    (lambda r: r.plan_insert(None), TypeError),
    (lambda r: r.plan_insert_many("Doc", now=None), TypeError),
    (lambda r: r.plan_insert_many("Doc", now=-2 ** 63 - 1), OverflowError),
    (lambda r: r.plan_insert("Doc", tenant="x"), TypeError),
    (lambda r: r.expand_schedule_triggers(ctx=[]), TypeError),
], ids=["now-none", "now-float", "now-overflow", "new-id-none", "model-none", "many-now-none",
        "many-now-underflow", "unknown-keyword", "schedule-ctx-list"])
def test_typed_arguments(reg, call, error):
    with pytest.raises(error):
        call(reg)


def test_now_is_written_as_given(reg):
    r = ov.Registry()
    r.register({"name": "T", "idPrefix": "t"})
    now = 2 ** 63 - 1
    assert r.plan_insert("T", {}, now=now, new_id="t-1")["command"]["doc"] == {
        "_id": "t-1", "createdAt": now, "updatedAt": now}


@pytest.mark.parametrize("call, message", [
    # ctx is converted before data, data before the route override.
    (lambda r: r.plan_insert("Doc", {1}, ctx=5, route_override={2}), "ctx 必须是 dict 或 None，实际为 int"),
    (lambda r: r.plan_insert("Doc", {"a": {1}}, route_override={2}), "不支持的 Python 类型"),
    # docs, then new_ids, then ctx.
    (lambda r: r.plan_insert_many("Doc", [{1}], new_ids=[{2}], ctx=5), "argument 'docs[0]' must be dict, not set"),
    (lambda r: r.plan_insert_many("Doc", [{"a": {1}}], new_ids=[{2}], ctx=5), "不支持的 Python 类型"),
    (lambda r: r.plan_insert_many("Doc", [], new_ids=[{2}], ctx=5),
     "argument 'new_ids' must be a sequence of str, not a sequence holding set"),
    (lambda r: r.plan_insert_many("Doc", [], new_ids=[], ctx=5, route_override={2}),
     "ctx 必须是 dict 或 None，实际为 int"),
], ids=["insert-ctx-first", "insert-data-before-route", "many-docs-first", "many-doc-values-first",
        "many-new-ids-before-ctx", "many-ctx-before-route"])
def test_order_of_conversion(reg, call, message):
    with pytest.raises(TypeError) as e:
        call(reg)
    assert message in str(e.value)


def test_no_docs_plan_nothing(reg):
    assert reg.plan_insert_many("Nope", None) == {"command": None, "returns": []}


@pytest.mark.parametrize("docs", [{"a": 1}, "text", 5], ids=["dict", "str", "int"])
def test_docs_that_are_not_a_list_are_refused(reg, docs):
    # Planned as no documents, a lone document would be dropped without a word.
    with pytest.raises(TypeError, match="plan_insert_many\\(\\) argument 'docs' must be list, tuple or None"):
        reg.plan_insert_many("Nope", docs)


def test_new_ids_are_taken_in_order(reg):
    plan = reg.plan_insert_many("Doc", [{}, {"_id": "own"}, {}], new_ids=["d-1", "d-2"])
    assert [d["_id"] for d in plan["command"]["docs"]] == ["d-1", "own", "d-2"]
    assert [d["label"] for d in plan["returns"]] == ["", "", ""]
    assert reg.plan_insert_many("Doc", ({},), new_ids=("d-1",))["command"]["docs"] == [{"_id": "d-1"}]


@pytest.mark.parametrize("call, message", [
    # A lone string would be read as no identifiers at all.
    (lambda r: r.plan_insert_many("Doc", [{}], new_ids="d-1"),
     "plan_insert_many() argument 'new_ids' must be a sequence of str, not str"),
    (lambda r: r.plan_insert_many("Doc", [{}, {}], new_ids=["d-1", 2]),
     "plan_insert_many() argument 'new_ids' must be a sequence of str, not a sequence holding int"),
    # Converted, None would be an empty document, stored or archived.
    (lambda r: r.plan_insert_many("Doc", [{}, None], new_ids=["d-1", "d-2"]),
     "plan_insert_many() argument 'docs[1]' must be dict, not NoneType"),
    (lambda r: r.plan_insert_many("Doc", ({},  "x"), new_ids=["d-1", "d-2"]),
     "plan_insert_many() argument 'docs[1]' must be dict, not str"),
    (lambda r: r.plan_archive_docs("Doc", [None]), "plan_archive_docs() argument 'docs[0]' must be dict, not NoneType"),
], ids=["new-ids-text", "new-ids-number", "docs-none", "docs-text", "archive-none"])
def test_argument_kinds_are_type_errors_naming_the_argument(reg, call, message):
    with pytest.raises(TypeError) as e:
        call(reg)
    assert str(e.value) == message
    # An omitted data keeps its meaning: an empty document.
    assert reg.plan_insert("Doc", None, new_id="d-9")["command"]["doc"] == {"_id": "d-9"}


# ---------------------------------------------------------------- failures and codes


@pytest.fixture
def strict(reg):
    r = reg.with_policy({"requireContext": True})
    return r


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.plan_insert("Nope"), ("Schema 未注册: Nope", "other")),
    (lambda r: r.plan_insert("Closed", {}, new_id="c-1", ctx={"role": "user"}),
     ("ERR_PERMISSION:无写入权限", "permission_denied")),
    (lambda r: r.plan_insert_many("Closed", [{}], new_ids=["c-1"], ctx={"role": "user"}),
     ("ERR_PERMISSION:无写入权限", "permission_denied")),
    (lambda r: r.with_policy({"requireContext": True}).plan_insert("Doc", {}, new_id="d-1"),
     ('ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）', "no_context")),
    (lambda r: r.with_policy({"requireContext": True}).plan_insert_many("Nope", []),
     ('ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）', "no_context")),
    (lambda r: r.with_policy({"profile": "text2query"}).plan_insert("Doc", {}, new_id="d-1"),
     ("ERR_TEXT2QUERY:text2query 档必须携带用户上下文", "profile_blocked")),
    (lambda r: r.with_policy({"profile": "text2query"}).plan_insert("Hooked", {}, new_id="h-1", ctx={"userId": "u"}),
     ("ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）", "profile_blocked")),
    (lambda r: r.plan_insert_many("Mine", [{}, {}], new_ids=["m-1"]), ("Host 供给的 newId 数量不足", "other")),
    (lambda r: r.plan_insert("Doc", {}, new_id=""), ("Host 供给的 newId 数量不足", "other")),
    (lambda r: r.plan_insert("Doc", {"title": "x"}, new_id="d-1", ctx={"internal": True, "role": "ro"}), None),
], ids=["unregistered", "write-rule", "many-write-rule", "require-context", "require-context-before-empty",
        "text2query-no-context", "text2query-triggers", "too-few-ids", "empty-new-id", "deny-write-internal"])
def test_core_failures_and_their_codes(reg, call, expected):
    reg.set_deny_write_roles(["ro"])
    if expected is None:
        expected = ("ERR_PERMISSION:无写入权限", "permission_denied")
    assert failure(lambda: call(reg)) == expected


# Managed roles with the rights to read and update, and to insert, only.
ENFORCE = {"mode": "enforce", "roles": {"clerk": 1, "filer": 1}, "grants": [
    {"role": "clerk", "model": "Doc", "actions": ["read", "update"]},
    {"role": "filer", "model": "Doc", "actions": ["insert"]}]}


@pytest.mark.parametrize("role, expected", [
    ("clerk", ("ERR_PERMISSION:RBAC:角色对 [Doc] 无 [insert] 权限", "permission_denied")),
    ("filer", None),
], ids=["read-update-refused", "insert-allowed"])
def test_insert_many_asks_the_policy_for_insert(reg, role, expected):
    enforced = reg.with_policy({"rbac": ENFORCE})

    def plan():
        return enforced.plan_insert_many("Doc", [{"title": "a"}, {}], new_ids=["d-1", "d-2"], ctx={"role": role})

    if expected is None:
        assert [d["_id"] for d in plan()["command"]["docs"]] == ["d-1", "d-2"]
    else:
        assert failure(plan) == expected


# ---------------------------------------------------------------- host functions


def test_returns_run_host_functions_and_the_command_keeps_the_data(reg):
    plan = reg.plan_insert("Doc", {"title": "hi"}, new_id="d-1")
    assert plan == {
        "command": {"kind": "insertOne", "collection": "Doc", **LOC, "doc": {"_id": "d-1", "title": "hi"}},
        "returns": {"_id": "d-1", "title": "hi", "n": 7, "label": "HI"},
    }


def test_host_function_failure_is_the_plans_failure(reg):
    def boom(d):
        raise ValueError("bad title")
    reg.set_fn("lbl", boom)
    assert failure(lambda: reg.plan_insert("Doc", {}, new_id="d-1")) == ("ValueError: bad title", "other")
    assert failure(lambda: reg.plan_insert_many("Doc", [{}], new_ids=["d-1"])) == ("ValueError: bad title", "other")


@pytest.mark.parametrize("inner", [
    lambda r: r.plan_insert("Seq"),
    lambda r: r.with_policy({}).plan_insert_many("Seq", [{}]),
], ids=["insert-same-object", "insert-many-view"])
def test_host_function_calling_an_insert_gets_the_in_use_error(reg, inner):
    caught = []

    def fn(d):
        try:
            inner(reg)
        except RuntimeError as e:
            caught.append(e)
            raise

    reg.set_fn("lbl", fn)
    assert failure(lambda: reg.plan_insert("Doc", {}, new_id="d-1")) == ("RuntimeError: Already borrowed", "other")
    assert [str(e) for e in caught] == ["Already borrowed"] and not hasattr(caught[0], "code")
    # Planning that runs no host function stays callable from one.
    reg.set_fn("lbl", lambda d: reg.expand_schedule_triggers())
    assert reg.plan_insert("Doc", {}, new_id="d-1")["returns"]["label"] == []


# ---------------------------------------------------------------- route override


def test_route_override_reaches_commands_but_not_documents(reg):
    data = {"_id": "h-1", "kind": "k", "collection": "c"}
    route = {"source": "replica", "database": "db2"}
    plan = reg.plan_insert("Hooked", data, ctx={"internal": True}, route_override=route)
    moved = {"source": "replica", "database": "db2", "schema": None}
    assert plan["command"] == {"kind": "insertOne", "collection": "Hooked", **moved, "doc": data}
    assert plan["returns"] == data
    assert plan["triggers"] == [
        {"name": "Hooked.insert.audit", "onFields": [], "when": None,
         "command": {"kind": "insertOne", "collection": "Seq", **moved, "doc": {}}},
        {"name": "Hooked.insert[1]", "onFields": [], "when": None,
         "callback": {"fnRef": "notify", "args": {"kind": 1, "collection": "x"}}},
    ]
    many = reg.plan_insert_many("Hooked", [data], route_override={"schema": "s"})
    assert many["command"]["docs"] == [data] and many["returns"] == [data]
    assert many["command"]["schema"] == "s" and many["command"]["source"] == "default"


@pytest.mark.parametrize("route", [None, {}], ids=["none", "empty"])
def test_route_override_that_changes_nothing(reg, route):
    assert reg.plan_insert("Seq", route_override=route) == reg.plan_insert("Seq")


# A misspelt key or a source that is no text would leave the write on the
# default source, as if it had been sent where the host asked.
@pytest.mark.parametrize("route", [{"source": 5}, 7, {"sorce": "archive"}],
                         ids=["source-not-text", "not-object", "misspelt-key"])
def test_route_override_that_would_change_nothing_is_refused(reg, route):
    with pytest.raises(RuntimeError, match="^route_override "):
        reg.plan_insert("Seq", route_override=route)


def test_route_override_under_text2query(reg):
    t2q = reg.with_policy({"profile": "text2query"})
    ctx = {"userId": "u"}
    assert t2q.plan_insert("Seq", ctx=ctx, route_override=None) == reg.plan_insert("Seq")
    assert failure(lambda: t2q.plan_insert("Seq", ctx=ctx, route_override={})) == (
        "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）", "profile_blocked")
    assert failure(lambda: t2q.plan_insert_many("Seq", [], ctx=ctx, route_override={"source": "x"}))[1] == \
        "profile_blocked"
    # The planner's own refusal wins over the override's.
    assert failure(lambda: t2q.plan_insert("Closed", {}, new_id="c-1", ctx=ctx, route_override={})) == (
        "ERR_PERMISSION:无写入权限", "permission_denied")


# ---------------------------------------------------------------- write links


@pytest.fixture
def linked():
    r = ov.Registry()
    defn = {"name": "Acct", "idPrefix": "a", "timestamps": False}
    r.register_batch([{"defn": defn, "location": {"source": "main"}},
                      {"defn": dict(defn, replica=True), "location": {"source": "main", "database": "copy"}},
                      {"defn": {"name": "Split", "idPrefix": "s", "timestamps": False},
                       "location": {"source": "main"}},
                      {"defn": {"name": "Split", "idPrefix": "s", "timestamps": False, "replica": True},
                       "location": {"source": "pg", "role": "replica"}}], None)
    return r


def test_same_source_model_gets_links_but_no_degraded(linked):
    plan = linked.plan_insert("Acct", {}, new_id="a-1")
    assert plan["writeLinks"] == {"atomic": True, "source": "main", "degraded": [], "targets": [
        {"source": "main", "database": None, "schema": None},
        {"source": "main", "database": "copy", "schema": None}]}
    assert "degraded" not in plan
    assert linked.plan_insert_many("Acct", [{}], new_ids=["a-1"])["writeLinks"] == plan["writeLinks"]


def test_model_across_sources(linked):
    message = ("ERR_FEDERATION_WRITE_CROSS_SOURCE: Split 的写链路跨连接（sources: main, pg）；"
               "同连接内跨 db/schema 才可同事务，跨连接无跨源事务")
    assert failure(lambda: linked.plan_insert("Split", {}, new_id="s-1")) == (message, "other")
    plan = linked.with_policy({"writeLinkPolicy": "primaryOnly"}).plan_insert_many("Split", [{}], new_ids=["s-1"])
    notice = {"code": "writePrimaryOnly", "layer": "federation", "hint": "将同名链路收敛到同一连接，或由上游补偿同步",
              "message": "Split 的写链路跨连接（sources: main, pg）；按策略 writePrimaryOnly 仅写主链路，从链路未同步"}
    assert plan["writeLinks"] == {"atomic": False, "source": "main", "degraded": [notice],
                                  "targets": [{"source": "main", "database": None, "schema": None}]}
    assert plan["degraded"] == [notice]


# ---------------------------------------------------------------- schedules


def test_schedule_items(reg):
    assert reg.expand_schedule_triggers() == []
    reg.register(TICK)
    reg.register({"name": "Sweep", "idPrefix": "w", "triggers": {"schedule": [
        {"name": "purge", "cron": "0 3 * * *", "op": "remove", "into": "Closed", "condition": {"old": True}}]}})
    step = {"name": "Tick.schedule[0]", "onFields": [], "when": None, "callback": {"fnRef": "tick", "args": None}}
    items = reg.expand_schedule_triggers()
    assert items[0] == {"schema": "Tick", "name": "Tick.schedule[0]", "cron": "*/5 * * * *", "step": step}
    assert items[1]["step"]["command"] == {"kind": "deleteMany", "collection": "Closed", **LOC,
                                           "filter": {"old": True}}
    # A command step is planned under its target's write rule.
    assert failure(lambda: reg.expand_schedule_triggers({"role": "user"})) == (
        "ERR_PERMISSION:无写入权限", "permission_denied")
    assert failure(lambda: reg.with_policy({"profile": "text2query"}).expand_schedule_triggers({"role": "admin"})) == (
        "ERR_TEXT2QUERY:text2query 档禁用 [triggers]（功能收缩）", "profile_blocked")
