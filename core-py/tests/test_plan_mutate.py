"""Update, bulk update, removal and archive planning from Python: the
permission probe exchange, row restrictions, update documents under field
rules, bulk filters, removal plans with and without an archive twin, and the
archive insert."""
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

# Writable only by its creator; read by anyone.
NOTE = {"name": "Note", "idPrefix": "n", "timestamps": False, "write": ["creator"],
        "fields": {"title": "string", "createdBy": "string", "n": "int"}}
# Admins write it outright, others only as creator.
TEAM = {"name": "Team", "idPrefix": "t", "timestamps": False, "write": ["admin", "creator"],
        "fields": {"title": "string", "createdBy": "string"}}
# RBAC-governed: clerks update only their own orders, and only `status`.
ORDER = {"name": "Order", "idPrefix": "o", "timestamps": False,
         "fields": {"status": "string", "total": "number", "createdBy": "string"}}
# An update trigger that reads the previous total.
SHEET = {"name": "Sheet", "idPrefix": "s",
         "fields": {"total": "number", "title": "string"},
         "triggers": {"update": [{"fnRef": "audit", "args": {"old": "{{before.total}}", "gone": "{{before.ghost}}"}}]}}
# A relation for predicates.
USER = {"name": "User", "idPrefix": "u", "timestamps": False, "fields": {"name": "string"},
        "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}}
POST = {"name": "Post", "idPrefix": "p", "timestamps": False, "fields": {"authorId": "string"}}
# Registered as an archive itself, so it has no archive twin.
LOG = {"name": "Log", "idPrefix": "l", "timestamps": False, "_isArchive": True, "fields": {"msg": "string"}}
CLOSED = {"name": "Closed", "idPrefix": "c", "timestamps": False, "write": ["admin"]}

POLICY = {"grants": [
    {"role": "clerk", "model": "Order", "actions": ["read", "update", "remove"], "ownerOnly": True,
     "writeFields": ["status"]},
    {"role": "viewer", "model": "Order", "actions": ["read"]},
]}

LOC = {"source": "default", "database": None, "schema": None}
U1 = {"role": "user", "userId": "u1"}
CLERK = {"role": "clerk", "userId": "u1"}


@pytest.fixture
def reg():
    r = ov.Registry()
    for model in (NOTE, TEAM, ORDER, SHEET, USER, POST, LOG, CLOSED):
        r.register(model)
    r.set_rbac(POLICY)
    return r


def find_one(collection, filt, projection):
    # Every findOne takes the first match by `_id` unless sorted otherwise.
    return {"kind": "findOne", "collection": collection, "filter": filt, "projection": projection,
            "sort": [["_id", 1]], **LOC}


# ---------------------------------------------------------------- signatures


@pytest.mark.parametrize("name, signature, doc", [
    ("plan_update", "(model, condition=None, data=None, options=None, now=0, ctx=None, probe_found=None, "
     "probe_doc=None, route_override=None)",
     ["更新一条（findOneAndUpdate + returnDocument AFTER）。", "",
      "creator 写权限需探针时返回 `{\"needsProbe\": cmd}`；Host 执行探针后携",
      "`probe_found`（True/False）与 `probe_doc` 重入即得 `{\"command\": cmd}`。"]),
    ("plan_update_many", "(model, condition=None, data=None, now=0, ctx=None, route_override=None)",
     ["批量更新（guest / 无写授权直接拒绝，不走 creator 探针）。", "",
      "不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤，", "此计划没有 `triggers`。"]),
    ("plan_remove", "(model, condition=None, ctx=None, probe_found=None, probe_doc=None, route_override=None)",
     ["删除计划：归档表存在时返回 findCommand（Host 取源文档后调 planArchiveDocs）+",
      "deleteCommand。creator 探针语义同 planUpdate。"]),
    ("plan_archive_docs", "(model, docs=None, now=0, route_override=None)",
     ["归档文档命令：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`"]),
], ids=["update", "update-many", "remove", "archive"])
def test_signature_and_doc(reg, name, signature, doc):
    assert str(inspect.signature(getattr(reg, name))) == signature
    assert getattr(ov.Registry, name).__doc__.splitlines() == doc


# ---------------------------------------------------------------- probe exchange


# The probe reads only among the caller's own notes.
NOTE_PROBE = {"needsProbe": find_one("Note", {"$and": [{"createdBy": "u1"}, {"_id": "a"}]},
                                     {"_id": 1, "createdBy": 1})}


@pytest.mark.parametrize("method", ["update", "remove"])
@pytest.mark.parametrize("probe, expected", [
    ({}, "probe"),
    ({"probe_doc": {"_id": "a", "createdBy": "u1"}}, "probe"),
    ({"probe_found": True, "probe_doc": {"_id": "a", "createdBy": "u1"}}, "plan"),
    ({"probe_found": True, "probe_doc": {"_id": "a", "createdBy": "u2"}}, "denied"),
    ({"probe_found": True}, "denied"),
    ({"probe_found": False, "probe_doc": {"_id": "a", "createdBy": "u1"}}, "denied"),
], ids=["first-call", "doc-alone-ignored", "found-own", "found-other", "true-alone-is-not-found", "false"])
def test_creator_probe_exchange(reg, method, probe, expected):
    if method == "update":
        call = lambda: reg.plan_update("Note", {"_id": "a"}, {"title": "x"}, ctx=U1, **probe)
        refusal = "ERR_PERMISSION:无写入权限"
    else:
        call = lambda: reg.plan_remove("Note", {"_id": "a"}, ctx=U1, **probe)
        refusal = "ERR_PERMISSION:无删除权限"
    if expected == "probe":
        assert call() == NOTE_PROBE
    elif expected == "denied":
        assert failure(call) == (refusal, "permission_denied")
    else:
        plan = call()
        bound = {"$and": [{"_id": "a"}, {"_id": "a"}]}
        command = plan["command"] if method == "update" else plan["deleteCommand"]
        assert command["filter"] == bound


@pytest.mark.parametrize("ctx, condition, expected", [
    ({"role": "admin", "userId": "u9"}, {"_id": "a"}, "allowed"),
    ({"role": "user", "userId": "u1"}, {"_id": "a"}, "probe"),
    ({"internal": True}, {"_id": "a"}, "allowed"),
    (None, {"_id": "a"}, "allowed"),
    ({"role": "user", "userId": "u1"}, {"title": ""}, "probe"),
], ids=["role-admits", "creator-only", "internal", "system-call", "truthy-object"])
def test_role_before_creator(reg, ctx, condition, expected):
    plan = reg.plan_update("Team", condition, {"title": "x"}, ctx=ctx)
    assert ("needsProbe" in plan) == (expected == "probe")
    if expected == "allowed":
        assert plan["command"]["filter"] == condition


def test_probe_found_type_is_checked(reg):
    with pytest.raises(TypeError):
        reg.plan_update("Note", {"_id": "a"}, {"title": "x"}, probe_found=1)


# ---------------------------------------------------------------- RBAC rows and triggers


@pytest.mark.parametrize("method", ["update", "remove"])
def test_rbac_owner_only_is_judged_on_the_probed_document(reg, method):
    def call(**probe):
        if method == "update":
            return reg.plan_update("Order", {"_id": "o1"}, {"status": "done", "total": 5}, ctx=CLERK, **probe)
        return reg.plan_remove("Order", {"_id": "o1"}, ctx=CLERK, **probe)

    probe = call()["needsProbe"]
    assert probe["projection"] == {"_id": 1, "createdBy": 1}
    assert probe["filter"] == {"$and": [{"createdBy": "u1"}, {"_id": "o1"}]}
    action = "update" if method == "update" else "remove"
    assert failure(lambda: call(probe_found=True, probe_doc={"_id": "o1", "createdBy": "u2"})) == (
        f"ERR_PERMISSION:RBAC:角色对 [Order] 的 [{action}] 限于本人/条件内文档", "permission_denied")
    plan = call(probe_found=True, probe_doc={"_id": "o1", "createdBy": "u1"})
    if method == "update":
        # Field rules of the grant drop `total`.
        assert plan["command"]["update"] == {"$set": {"status": "done"}}


def test_rbac_action_refused_without_probe(reg):
    assert failure(lambda: reg.plan_remove("Order", {"_id": "o1"}, ctx={"role": "viewer", "userId": "u1"})) == (
        "ERR_PERMISSION:RBAC:角色对 [Order] 无 [remove] 权限", "permission_denied")


def test_update_trigger_before_values_are_probed_then_bound(reg):
    first = reg.plan_update("Sheet", {"title": "q1"}, {"total": 3}, now=9)
    # Undeclared fields named by a trigger are never projected.
    assert first == {"needsProbe": find_one("Sheet", {"title": "q1"}, {"_id": 1, "total": 1})}
    plan = reg.plan_update("Sheet", {"title": "q1"}, {"total": 3}, now=9,
                           probe_found=True, probe_doc={"_id": "s1", "total": 1})
    command = plan["command"]
    assert command["filter"] == {"$and": [{"_id": "s1"}, {"title": "q1"}]}
    assert command["update"] == {"$set": {"total": 3, "updatedAt": 9}}
    assert command["options"] == {"returnDocument": "after", "sort": [["_id", 1]]}
    assert len(plan["triggers"]) == 1
    assert set(plan) == {"command", "triggers"}


# ---------------------------------------------------------------- conditions


CONDITION_CASES = [
    (None, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ({}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ({"a": []}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ([], ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ({"$and": [{}]}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ({"$or": [{}, {"x": 1}]}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ({"$expr": True}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    *((every_row, ("ERR_PERMISSION:无批量写入权限", "permission_denied")) for every_row in (
        {"_id": {"$ne": None}}, {"_id": {"$exists": True}}, {"_id": {"$nin": []}}, {"_id": {"$not": {"$eq": None}}},
        {"x": {"$not": {"$in": []}}}, {"$nor": [{"x": {"$in": []}}]}, {"$or": [{"_id": {"$exists": True}}]},
        {"$expr": {"$eq": [1, 1]}}, {"$nor": [{"_id": None}, {"_id": {"$exists": False}}]},
        {"$and": [{"x": {"$nin": []}}, {"_id": {"$nin": [None]}}]})),
    ([{"_id": "a"}], ("条件必须是对象，收到 array", "other")),
    ("x", ("条件必须是对象，收到 string", "other")),
    (5, ("条件必须是对象，收到 number", "other")),
    (True, ("条件必须是对象，收到 boolean", "other")),
]
CONDITION_IDS = ["null", "empty", "empty-list-values", "empty-array", "and-of-empty", "or-with-an-empty-branch",
                 "expr-true", "id-ne-null", "id-exists", "id-nin-nothing", "id-not-eq-null", "not-in-nothing",
                 "nor-of-in-nothing", "or-of-id-exists", "expr-constant-call", "nor-of-id-null-or-missing",
                 "and-of-every-row-parts", "array", "string", "number", "boolean"]


@pytest.mark.parametrize("method", ["update", "update_many", "remove"])
@pytest.mark.parametrize("condition, expected", CONDITION_CASES, ids=CONDITION_IDS)
def test_blank_and_non_object_conditions_are_refused(reg, method, condition, expected):
    calls = {
        "update": lambda: reg.plan_update("Closed", condition, {"x": 1}),
        "update_many": lambda: reg.plan_update_many("Closed", condition, {"x": 1}),
        "remove": lambda: reg.plan_remove("Closed", condition),
    }
    assert failure(calls[method]) == expected


# Near an every-row spelling but not one: a missing or null field, an _id
# that is compared, an expression that reads the row, a group with one part
# that depends on the row.
@pytest.mark.parametrize("method", ["update", "update_many", "remove"])
@pytest.mark.parametrize("condition", [
    {"x": {"$ne": None}}, {"x": {"$exists": True}}, {"x": {"$not": {"$eq": None}}}, {"x": {"$nin": [None]}},
    {"_id": {"$nin": ["a"]}}, {"$nor": [{"x": None}]}, {"$or": [{"_id": {"$exists": False}}, {"x": 1}]},
    {"$and": [{"_id": {"$ne": None}}, {"x": 1}]}, {"$expr": {"$eq": ["$x", 1]}}, {"$expr": {"$eq": [1, 2]}},
    {"_id": {"$not": {"$ne": None}}},
], ids=["field-ne-null", "field-exists", "field-not-eq-null", "field-nin-null", "id-nin-a-value", "nor-of-field-null",
        "or-of-never-and-field", "and-of-always-and-field", "expr-reads-a-field", "expr-never", "id-not-ne-null"])
def test_conditions_that_leave_some_row_out_are_planned(reg, method, condition):
    calls = {
        "update": lambda: reg.plan_update("Closed", condition, {"x": 1}),
        "update_many": lambda: reg.plan_update_many("Closed", condition, {"x": 1}),
        "remove": lambda: reg.plan_remove("Closed", condition),
    }
    plan = calls[method]()
    assert plan["deleteCommand" if method == "remove" else "command"]["filter"] == condition


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.plan_update("User", {"posts": {"$exists": True}}, {"name": "x"}),
     ("update 不支持关系聚合谓词条件：单条更新无法表达关系谓词，请先用 query 取得 _id 再按 _id 更新，或改用 update_many",
      "other")),
    (lambda r: r.plan_update("User", {"$nor": [{"posts": {"$exists": True}}]}, {"name": "x"}),
     ("update 不支持关系聚合谓词条件：单条更新无法表达关系谓词，请先用 query 取得 _id 再按 _id 更新，或改用 update_many",
      "other")),
    (lambda r: r.plan_update("Nope", {"_id": "a"}, {"x": 1}), ("Schema 未注册: Nope", "other")),
    (lambda r: r.plan_update("Order", {"_id": "a"}, {"_id": "b", "total": None}),
     ("没有提供要更新的字段", "other")),
    (lambda r: r.plan_update("Closed", {"_id": "a"}, {"x": 1}, ctx={"role": "user"}),
     ("ERR_PERMISSION:无写入权限", "permission_denied")),
    (lambda r: r.plan_update_many("Closed", {"_id": "a"}, {"x": 1}, ctx={"role": "user"}),
     ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    (lambda r: r.plan_remove("Closed", {"_id": "a"}, ctx={"role": "user"}),
     ("ERR_PERMISSION:无删除权限", "permission_denied")),
    (lambda r: r.plan_update_many("Note", {"title": "a"}, {"title": "b"}, ctx={"role": "user"}),
     ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    (lambda r: r.plan_remove("Note", None, ctx=U1, probe_found=True, probe_doc={"_id": "a", "createdBy": "u1"}),
     ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    (lambda r: r.with_policy({"requireContext": True}).plan_remove("Nope", None),
     ('ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）', "no_context")),
], ids=["update-relation-top", "update-relation-nested", "unregistered", "nothing-to-update", "update-write-rule",
        "update-many-write-rule", "remove-write-rule", "update-many-creator-without-user", "remove-blank-after-probe",
        "require-context-first"])
def test_failures_and_codes(reg, call, expected):
    assert failure(lambda: call(reg)) == expected


# ---------------------------------------------------------------- update documents


@pytest.mark.parametrize("model, data, ctx, expected", [
    ("Sheet", {"$inc": {"total": 1}}, None, {"$inc": {"total": 1}, "$set": {"updatedAt": 7}}),
    ("Order", {"$unset": {"status": "", "total": ""}}, CLERK, {"$unset": {"status": ""}}),
    # An operator left with no field is dropped; none left keeps the rows as they are.
    ("Order", {"$set": {"_id": "z", "status": "a"}, "$unset": {"_id": ""}}, None, {"$set": {"status": "a"}}),
    ("Order", {"$rename": {"status": "state", "total": "sum", "createdBy": "_id", "_id": "x", "a": 5}}, None,
     {"$rename": {"status": "state", "total": "sum"}}),
    ("Order", {"$rename": {"status": "status2", "total": "status"}}, CLERK, {"$set": {}}),
    ("Order", {"$set": {"status": None, "total": 1}}, CLERK, {"$set": {}}),
], ids=["inc-with-timestamps", "unset-writable-only", "id-dropped", "rename-id-and-non-text", "rename-unwritable",
        "set-nulls-removed"])
def test_raw_updates(reg, model, data, ctx, expected):
    probe = {"probe_found": True, "probe_doc": {"_id": "a", "createdBy": "u1", "total": 1}}
    plan = reg.plan_update(model, {"_id": "a"}, data, now=7, ctx=ctx, **probe)
    assert plan["command"]["update"] == expected


@pytest.mark.parametrize("options, expected", [
    (None, {"returnDocument": "after", "sort": [["_id", 1]]}),
    ({"returnDocument": "before", "upsert": False}, {"returnDocument": "before", "sort": [["_id", 1]], "upsert": False}),
], ids=["none", "override"])
def test_find_one_and_update_options(reg, options, expected):
    plan = reg.plan_update("Order", {"_id": "a"}, {"status": "x"}, options=options)
    assert plan["command"]["options"] == expected
    assert plan["command"]["kind"] == "findOneAndUpdate"


# ---------------------------------------------------------------- bulk updates


@pytest.mark.parametrize("model, condition, data, ctx, filt, update", [
    ("Order", {"status": "open"}, {"status": "x"}, CLERK,
     {"$and": [{"createdBy": "u1"}, {"status": "open"}]}, {"$set": {"status": "x"}}),
    ("Note", {"title": "a"}, {"title": "b"}, U1,
     {"$and": [{"createdBy": "u1"}, {"title": "a"}]}, {"$set": {"title": "b"}}),
    ("Team", {"title": "a"}, {"title": "b"}, {"role": "admin"}, {"title": "a"}, {"$set": {"title": "b"}}),
    ("Sheet", {"title": "a"}, {"_id": "x"}, None, {"title": "a"}, {"$set": {"updatedAt": 3}}),
    ("Order", {"status": "open"}, None, None, {"status": "open"}, {"$set": {}}),
], ids=["rbac-row", "creator-owner", "role-admits", "empty-with-timestamps", "empty"])
def test_update_many_filters(reg, model, condition, data, ctx, filt, update):
    plan = reg.plan_update_many(model, condition, data, now=3, ctx=ctx)
    assert plan["command"]["kind"] == "updateMany"
    assert plan["command"]["filter"] == filt
    assert plan["command"]["update"] == update
    assert "preCommand" not in plan


# ---------------------------------------------------------------- relation predicates


REL_IDS = {"_id": {"$in": "__REL_PRED_IDS__"}}


@pytest.mark.parametrize("call, key", [
    (lambda r: r.plan_update_many("User", {"posts": {"$exists": True}}, {"name": "x"}), "command"),
    (lambda r: r.plan_update_many("User", {"$or": [{"name": "a"}, {"posts": {"$exists": False}}]}, {"name": "x"}),
     "command"),
    (lambda r: r.plan_remove("User", {"$nor": [{"posts": {"$exists": True}}]}), "deleteCommand"),
    (lambda r: r.plan_remove("User", {"$and": [{"name": "a"}, {"$not": {"posts": {"$exists": True}}}]}),
     "deleteCommand"),
], ids=["update-many", "update-many-or", "remove-nor", "remove-not"])
def test_relation_predicates_plan_a_pre_command_inside_the_write(reg, call, key):
    plan = call(reg)
    assert "preCommand" not in plan
    command = plan[key]
    assert command["filter"] == REL_IDS
    pre = command["preCommand"]
    assert (pre["kind"], pre["collection"]) == ("aggregate", "User")
    assert pre["pipeline"][0]["$lookup"]["from"] == "Post"
    assert "$match" in pre["pipeline"][-2]
    assert pre["pipeline"][-1] == {"$project": {"_id": 1}}
    if key == "deleteCommand":
        # Read whether or not a twin keeps the documents: the host needs the
        # `_id` values the filter stands for.
        assert plan["findCommand"]["filter"] == REL_IDS


def test_relation_predicate_refusals_pass_through(reg):
    message, code = failure(lambda: reg.plan_remove("User", {"posts": {"$count": "x"}}))
    assert code == "other" and "posts" in message


USERS = [{"_id": "u1", "name": "a"}, {"_id": "u2", "name": "a"}, {"_id": "u3", "name": "b"}]
POSTS = [{"_id": "p1", "authorId": "u1"}, {"_id": "p2", "authorId": "u3"}, {"_id": "p3", "authorId": "u3"}]


def run_with_pre_command(reg, snapshot, command):
    """What a host does: runs the preCommand, puts the `_id` values it found
    in place of the placeholder, then runs the write."""
    pre = command.pop("preCommand")
    found = [d["_id"] for d in reg.local_eval(snapshot, pre)["result"]]
    assert command["filter"] == REL_IDS
    command["filter"] = {"_id": {"$in": found}}
    return reg.local_eval(snapshot, command)["collections"]


@pytest.mark.parametrize("condition, changed", [
    ({"posts": {"$exists": True}}, ["u1", "u3"]),
    ({"name": "a", "posts": {"$exists": False}}, ["u2"]),
    ({"$nor": [{"posts": {"$exists": True}}]}, ["u2"]),
    ({"$or": [{"name": "b"}, {"$not": {"posts": {"$exists": True}}}]}, ["u2", "u3"]),
], ids=["has-posts", "with-field", "nor", "or-not"])
def test_relation_predicate_update_changes_only_matching_documents(reg, condition, changed):
    plan = reg.plan_update_many("User", condition, {"name": "z"})
    after = run_with_pre_command(reg, {"User": USERS, "Post": POSTS}, plan["command"])
    assert sorted(d["_id"] for d in after["User"] if d["name"] == "z") == changed
    assert after["Post"] == POSTS


def test_relation_predicate_remove_deletes_only_matching_documents(reg):
    plan = reg.plan_remove("User", {"$nor": [{"posts": {"$exists": True}}]})
    after = run_with_pre_command(reg, {"User": USERS, "Post": POSTS}, plan["deleteCommand"])
    assert [d["_id"] for d in after["User"]] == ["u1", "u3"]


def test_relation_predicate_update_keeps_the_row_restriction(reg):
    users = [{"_id": "o1", "createdBy": "u1"}, {"_id": "o2", "createdBy": "u2"}]
    r = ov.Registry()
    r.register({"name": "Order", "idPrefix": "o", "timestamps": False,
                "fields": {"status": "string", "createdBy": "string"},
                "relations": {"lines": {"model": "Line", "foreignField": "orderId"}}})
    r.register({"name": "Line", "idPrefix": "l", "timestamps": False, "fields": {"orderId": "string"}})
    r.set_rbac({"grants": [{"role": "clerk", "model": "Order", "actions": ["read", "update"], "ownerOnly": True},
                           {"role": "clerk", "model": "Line", "actions": ["read"]}]})
    plan = r.plan_update_many("Order", {"lines": {"$exists": False}}, {"status": "empty"}, ctx=CLERK)
    after = run_with_pre_command(r, {"Order": users, "Line": []}, plan["command"])
    assert [d.get("status") for d in after["Order"]] == ["empty", None]


# ---------------------------------------------------------------- removal and archive


def test_remove_without_twin(reg):
    plan = reg.plan_remove("Log", {"_id": "a"})
    assert plan == {
        "archiveCollection": None,
        "deleteCommand": {"kind": "deleteMany", "collection": "Log", "filter": {"_id": "a"}, **LOC},
        "findCommand": None,
    }


def test_remove_with_twin_bound_to_the_probed_document(reg):
    plan = reg.plan_remove("Note", {"title": "t"}, ctx=U1, probe_found=True,
                           probe_doc={"_id": "n1", "createdBy": "u1"})
    bound = {"$and": [{"_id": "n1"}, {"title": "t"}]}
    assert plan["archiveCollection"] == "Note_deleted"
    assert plan["findCommand"] == {"kind": "find", "collection": "Note", "filter": bound, "projection": None, **LOC}
    assert plan["deleteCommand"]["filter"] == bound
    assert "command" not in plan


@pytest.mark.parametrize("docs, expected", [
    ([{"_id": "a", "deletedAt": 1}], [{"_id": "a", "deletedAt": 9}]),
    ([{"_id": "b", "x": {"y": 1}}], [{"_id": "b", "deletedAt": 9, "x": {"y": 1}}]),
], ids=["stamped", "nested-kept"])
def test_archive_docs(reg, docs, expected):
    plan = reg.plan_archive_docs("Note", docs, now=9)
    command = plan["command"]
    assert set(plan) == {"command"}
    assert command["kind"] == "insertMany"
    assert command["collection"] == "Note_deleted"
    assert command["docs"] == expected
    assert command["upsertById"] is True


@pytest.mark.parametrize("docs", [None, []], ids=["none", "empty"])
def test_archive_of_nothing_plans_no_command(reg, docs):
    assert reg.plan_archive_docs("Note", docs, now=9) == {"command": None}


def test_archive_needs_a_registered_twin(reg):
    assert failure(lambda: reg.plan_archive_docs("Log", [])) == ("Schema 未注册: LogDeleted", "other")


# ---------------------------------------------------------------- route override


def test_route_override_reaches_commands_not_payloads(reg):
    route = {"source": "alt"}
    probe = reg.plan_update("Note", {"_id": "a", "source": "s"}, {"title": "x"}, ctx=U1, route_override=route)
    assert probe["needsProbe"]["source"] == "alt"
    assert probe["needsProbe"]["filter"] == {"$and": [{"createdBy": "u1"}, {"_id": "a", "source": "s"}]}
    removal = reg.plan_remove("Note", {"_id": "a"}, route_override=route)
    assert removal["deleteCommand"]["source"] == "alt"
    assert removal["findCommand"]["source"] == "alt"
    archive = reg.plan_archive_docs("Note", [{"_id": "a", "kind": "k", "collection": "c", "source": "s"}],
                                    route_override=route)
    assert archive["command"]["source"] == "alt"
    assert archive["command"]["docs"][0]["source"] == "s"
    many = reg.plan_update_many("Order", {"status": "open"}, {"source": "s"}, route_override=route)
    assert many["command"]["source"] == "alt"
    rel = reg.plan_update_many("User", {"posts": {"$exists": True}}, {"name": "x"}, route_override=route)
    assert rel["command"]["source"] == rel["command"]["preCommand"]["source"] == "alt"
    assert many["command"]["update"] == {"$set": {"source": "s"}}
