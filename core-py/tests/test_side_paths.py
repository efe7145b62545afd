"""Side paths fail closed: a setting or a path beside the planners never drops
a rule the host wrote.

Each case is planned as a host plans it and, where a plan comes back, run on
the local evaluator, mongomock and the SQL engines: policy views keep every
key of the base they do not name, a deny-write role counts wherever the
context holds it, host functions are handed only what their caller may read,
a relation's fields in `depends` and trigger conditions are read as written
or refused at registration, the text2query profile judges `$expr` as it
judges a condition, and paging, identifier order and federated joins answer
alike.
"""
import copy
import json

import pytest

import orvane_py as ov
from host_fill import filled, step_ids
from sql_harness import Table
from test_write_identity import EXECUTORS, open_store

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
INTERNAL = {"internal": True}
DENIED = "permission_denied"


def refusal(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return getattr(e.value, "code", None), str(e.value)


def code_of(call):
    return refusal(call)[0]


# Reads with relations are aggregates, which the mongomock store here does
# not run.
READERS = tuple(e for e in EXECUTORS if e != "mongomock")


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


@pytest.fixture(params=READERS)
def reader(request):
    return request.param


def fetch(store, reg, command):
    """The documents a read command gives, aggregates included."""
    if command["kind"] != "aggregate" or store.db is not None:
        return store.run(reg, command)
    if store.snapshot is not None:
        return reg.local_eval(store.snapshot, command)["result"]
    return list(store.mongo[command["collection"]].aggregate(command["pipeline"]))


def read(store, reg, plan, ctx):
    """A read as the README's host runs it: the command, then the finishing."""
    assert plan["mode"] != "two_phase"
    docs = fetch(store, reg, plan["commands"][0])
    post = plan["postprocess"]
    if post is None:
        return docs
    docs = reg.prepare_query(post, docs, ctx)["items"]
    return reg.strip_query(post, docs)["items"]


STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}


def with_twin(collection, columns, **extra):
    """A model's table and its archive twin's."""
    return [Table(collection, columns, **extra), Table(collection + "_deleted", {**columns, **STAMPS})]


def by_id(docs):
    return sorted(docs, key=lambda d: json.dumps(d.get("_id"), sort_keys=True))


# ---------------------------------------------------------------- policy views

NOTE = {"name": "Note", "collection": "notes", "timestamps": False, "fields": {"title": "string"}}
NOTE_TABLES = with_twin("notes", {"title": "text"})
NOTES = {"notes": [{"_id": "n1", "title": "one"}, {"_id": "n2", "title": "two"}], "notes_deleted": []}
BANNED = {"userId": "b1", "roles": ["banned"]}
SCHEMA_ADMIN = {"userId": "s1", "roles": ["schemaadmin"]}


def closed_base():
    """A base that reads and writes rule-less models for nobody, keeps
    `banned` from writing and lets `schemaadmin` alone register."""
    reg = ov.Registry()
    reg.register(NOTE)
    reg.set_unconfigured_policy("closed")
    reg.set_deny_write_roles(["banned"])
    reg.set_meta_policy(True, ["schemaadmin"])
    return reg


@pytest.mark.parametrize("overrides, member_reads, banned_writes", [
    ({}, False, False),
    ({"roleRules": {}}, False, False),
    # Naming one key of a part leaves the others as the base has them.
    ({"roleRules": {"exemptRoles": ["auditor"]}}, False, False),
    ({"roleRules": {"denyWriteRoles": []}}, False, False),  # still closed
    ({"roleRules": {"unconfigured": "open"}}, True, False),  # still banned
    ({"roleRules": {"unconfigured": "open", "denyWriteRoles": []}}, True, True),
    ({"metaPolicy": {"roles": ["member"]}}, False, False),
    ({"metaPolicy": {"closed": False}, "profile": "standard"}, False, False),
], ids=["empty", "empty-role-rules", "exempt-only", "deny-only", "posture-only", "posture-and-deny",
        "meta-roles-only", "meta-opened"])
def test_a_view_keeps_what_its_overrides_do_not_name(overrides, member_reads, banned_writes):
    view = closed_base().with_policy(overrides)
    if member_reads:
        assert view.plan_query("Note { title }", None, MEMBER)["commands"]
    else:
        assert code_of(lambda: view.plan_query("Note { title }", None, MEMBER)) == DENIED
    insert = lambda: view.plan_insert("Note", {"_id": "n9", "title": "x"}, ctx=BANNED)  # noqa: E731
    if banned_writes:
        assert insert()["command"]["doc"]["title"] == "x"
    else:
        assert code_of(insert) == DENIED
    # A view registers nothing, whoever asks and whatever its meta policy says.
    for ctx in (MEMBER, SCHEMA_ADMIN, INTERNAL, None):
        assert view.can_register(ctx) is False
    code, message = refusal(lambda: view.register_with_ctx({"name": "Other"}, MEMBER))
    assert message.startswith("ERR_POLICY_VIEW_READONLY:") and not view.has("Other")


def test_an_exempt_role_a_view_adds_reads_on_every_executor(executor):
    store = open_store(executor, seed=NOTES, tables=NOTE_TABLES)
    try:
        view = closed_base().with_policy({"roleRules": {"exemptRoles": ["auditor"]}})
        auditor = {"userId": "x1", "roles": ["auditor"]}
        docs = read(store, view, view.plan_query("Note { title }", None, auditor), auditor)
        assert by_id(docs) == NOTES["notes"]
        # The base's deny-write roles still hold for the view's exempt callers.
        assert code_of(lambda: view.plan_insert("Note", {"_id": "n9"}, ctx={"roles": ["auditor", "banned"]})) == DENIED
    finally:
        store.close()


# ---------------------------------------------------------------- deny-write roles

DOC = {"name": "Doc", "collection": "docs", "timestamps": False,
       "fields": {"title": "string", "secret": {"type": "string", "read": ["admin"]}},
       "relations": {"notes": {"model": "Note", "foreignField": "docId"}}}
DOC_NOTE = {**NOTE, "fields": {"title": "string", "docId": "string"}}
DOC_TABLES = with_twin("docs", {"title": "text", "secret": "text"}) + \
    with_twin("notes", {"title": "text", "docId": "text"})
DOCS = {"docs": [{"_id": "d1", "title": "one", "secret": "s1"}], "docs_deleted": [], "notes": [],
        "notes_deleted": []}


def deny_registry():
    reg = ov.Registry()
    reg.register(DOC)
    reg.register(DOC_NOTE)
    reg.set_deny_write_roles(["banned"])
    return reg


WRITES = [
    lambda r, ctx: r.plan_insert("Doc", {"_id": "d9", "title": "x"}, new_id="d9", ctx=ctx),
    lambda r, ctx: r.plan_insert_many("Doc", [{"_id": "d9", "title": "x"}], ctx=ctx),
    lambda r, ctx: r.plan_update("Doc", {"_id": "d1"}, {"title": "x"}, ctx=ctx),
    lambda r, ctx: r.plan_update_many("Doc", {"_id": "d1"}, {"title": "x"}, ctx=ctx),
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d1"}, {"title": "x"}, ctx=ctx),
    lambda r, ctx: r.plan_remove("Doc", {"_id": "d1"}, ctx=ctx),
    lambda r, ctx: r.plan_mutation("Doc", {"_id": "d9", "title": "x", "notes": [{"_id": "n9", "title": "n"}]},
                                   ctx=ctx),
]
WRITE_IDS = ["insert", "insert-many", "update", "update-many", "upsert", "remove", "mutation"]


@pytest.mark.parametrize("ctx", [
    {"userId": "u9", "roles": ["member"], "role": "banned"},
    {"userId": "u9", "roles": ["member", "banned"]},
    {"userId": "u9", "role": "banned"},
    {"userId": "u9", "roles": [], "role": "banned"},
    # Deny-write roles hold for internal calls too.
    {"internal": True, "roles": ["ops"], "role": "banned"},
], ids=["role-beside-roles", "among-roles", "role-alone", "role-beside-empty-roles", "internal-role-beside-roles"])
@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_a_deny_write_role_refuses_wherever_the_context_holds_it(ctx, write):
    reg = deny_registry()
    assert code_of(lambda: write(reg, ctx)) == DENIED
    assert reg.can_write("Doc", ctx) is False and reg.can_write("Note", ctx) is False


@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_a_role_beside_roles_that_denies_nothing_writes_on_every_executor(executor, write):
    store = open_store(executor, seed=DOCS, tables=DOC_TABLES)
    try:
        reg = deny_registry()
        ctx = {"userId": "u9", "roles": ["member"], "role": "guest"}
        plan = write(reg, ctx)
        steps = plan["steps"] if "steps" in plan else \
            [{"command": plan["deleteCommand"]}] if "deleteCommand" in plan else [{"command": plan["command"]}]
        ids = []
        for step in steps:
            command = filled(step, step_ids(ids))["command"]
            done = store.run(reg, command)
            ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else (done or {}).get("_id"))
        assert store.everything(reg) != DOCS
    finally:
        store.close()


# ---------------------------------------------------------------- host functions

# Members read a staff member's name, team and mentor but not the secret,
# the mentor link or a team's budget; `secretLen` is an admin's computed field.
TEAM = {"name": "Team", "collection": "teams", "timestamps": False,
        "fields": {"title": "string", "budget": {"type": "number", "read": ["admin"]}},
        "computes": {"teamSeen": {"fn": True, "fnRef": "seen", "type": "string"}}}
STAFF = {"name": "Staff", "collection": "staff", "timestamps": False,
         "fields": {"name": "string", "secret": {"type": "string", "read": ["admin"]}, "teamId": "string",
                    "mentorId": {"type": "string", "read": ["admin"]}},
         "relations": {"team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"},
                       "mentor": {"model": "Team", "type": "one", "localField": "mentorId", "foreignField": "_id"}},
         "computes": {"secretLen": {"fn": True, "fnRef": "secretLen", "type": "string", "read": ["admin"]},
                      "seen": {"fn": True, "fnRef": "seen", "type": "string"}}}
# Values a member may not see, each written only where it is hidden.
HIDDEN_VALUES = ["S3CRET", "B4DGET", "LEN:", "t_mentor"]
STAFF_TABLES = with_twin("staff", {"name": "text", "secret": "text", "teamId": "text", "mentorId": "text"}) + \
    with_twin("teams", {"title": "text", "budget": "float"})
STAFF_DATA = {"staff": [{"_id": "s1", "name": "Ann", "secret": "S3CRET", "teamId": "t1", "mentorId": "t_mentor"}],
              "staff_deleted": [],
              "teams": [{"_id": "t1", "title": "core", "budget": 4.5}, {"_id": "t_mentor", "title": "mentors"}],
              "teams_deleted": []}


class Seen:
    """Host functions that record every document they are handed."""

    def __init__(self, reg):
        self.inputs = []
        reg.set_fn("seen", self.record(lambda d: "seen"))
        reg.set_fn("secretLen", self.record(lambda d: "LEN:%d" % len(d.get("secret") or "")))

    def record(self, fn):
        def run(doc):
            # Texts alone: the hidden values are texts, a budget becomes one.
            self.inputs.append(json.dumps(doc, sort_keys=True).replace("4.5", "B4DGET"))
            return fn(doc)
        return run

    def leaked(self, values=HIDDEN_VALUES):
        return sorted({v for text in self.inputs for v in values if v in text})


def staff_registry():
    reg = ov.Registry()
    reg.register(TEAM)
    reg.register(STAFF)
    return reg


GQL = "Staff { name secret seen secretLen team { title budget teamSeen } mentor { title teamSeen } }"


@pytest.mark.parametrize("ctx, leaked", [
    (MEMBER, []),
    # Who may read everything is handed everything.
    (ADMIN, ["B4DGET", "LEN:", "S3CRET", "t_mentor"]),
    (None, ["B4DGET", "LEN:", "S3CRET", "t_mentor"]),
], ids=["member", "admin", "no-context"])
def test_process_node_hands_functions_what_the_context_reads(ctx, leaked):
    reg = staff_registry()
    seen = Seen(reg)
    doc = copy.deepcopy(STAFF_DATA["staff"][0])
    doc["team"] = copy.deepcopy(STAFF_DATA["teams"][0])
    doc["mentor"] = copy.deepcopy(STAFF_DATA["teams"][1])
    out = reg.process_node(GQL, doc, ctx)["doc"]
    assert seen.inputs and seen.leaked() == leaked
    assert out["seen"] == "seen" and out["team"]["teamSeen"] == "seen"
    if ctx is MEMBER:
        assert out == {"_id": "s1", "name": "Ann", "seen": "seen", "team": {"title": "core", "teamSeen": "seen"},
                       "mentor": {"title": "mentors", "teamSeen": "seen"}}


# A desk's diary is its creator's (and a clerk's or an admin's), its secret
# an admin's or a clerk's, so a member reads the desk in part; the vault it
# holds is a model only admins and vaulters read.
VAULT = {"name": "Vault", "collection": "vaults", "timestamps": False, "read": ["admin", "vaulter"],
         "fields": {"code": "string"}}
DESK = {"name": "Desk", "collection": "desks", "timestamps": False,
        "fields": {"name": "string", "createdBy": "string", "vaultId": "string",
                   "diary": {"type": "string", "read": ["creator", "admin", "clerk"]},
                   "secret": {"type": "string", "read": ["admin", "clerk"]}},
        "relations": {"vault": {"model": "Vault", "type": "one", "localField": "vaultId", "foreignField": "_id"}},
        "computes": {"seen": {"fn": True, "fnRef": "seen", "type": "string"}}}
DESK_VALUES = ["D1ARY", "UND3CL", "V4ULT"]


@pytest.mark.parametrize("ctx, leaked", [
    (MEMBER, []),
    ({"userId": "o1", "roles": ["member"]}, ["D1ARY"]),
    ({"userId": "c1", "roles": ["clerk"]}, ["D1ARY", "UND3CL"]),
    ({"userId": "v1", "roles": ["member", "vaulter"]}, ["V4ULT"]),
    (ADMIN, ["D1ARY", "UND3CL", "V4ULT"]),
], ids=["member", "creator", "whole-reader", "vault-reader", "admin"])
@pytest.mark.parametrize("finish", [
    lambda reg, doc, ctx: reg.process_node("Desk { name seen }", doc, ctx)["doc"],
    lambda reg, doc, ctx: reg.apply_write_defaults("Desk", doc, ctx),
], ids=["read", "write"])
def test_functions_are_handed_no_member_a_rule_keeps_from_the_context(ctx, leaked, finish):
    reg = ov.Registry()
    reg.register(VAULT)
    reg.register(DESK)
    seen = Seen(reg)
    doc = {"_id": "d1", "name": "desk", "createdBy": "o1", "diary": "D1ARY", "note": "UND3CL", "vaultId": "v9",
           "vault": {"_id": "v9", "code": "V4ULT"}}
    assert finish(reg, doc, ctx)["seen"] == "seen"
    # What every context reads is handed whole.
    assert seen.inputs and all('"name": "desk"' in text for text in seen.inputs)
    assert seen.leaked(DESK_VALUES) == leaked


def test_a_read_finished_for_a_member_hands_functions_nothing_hidden(reader):
    store = open_store(reader, seed=STAFF_DATA, tables=STAFF_TABLES)
    try:
        reg = staff_registry()
        seen = Seen(reg)
        docs = read(store, reg, reg.plan_query(GQL, None, MEMBER), MEMBER)
        assert docs == [{"_id": "s1", "name": "Ann", "seen": "seen", "team": {"title": "core", "teamSeen": "seen"},
                         "mentor": {"title": "mentors", "teamSeen": "seen"}}]
        # The documents the store gave back, whole, finished for a member.
        whole = by_id(store.run(reg, {"kind": "find", "collection": "staff", "filter": {}, "source": "default",
                                      "database": None, "schema": None, "projection": None}))
        reg.prepare_query(reg.plan_query(GQL, None, MEMBER)["postprocess"], whole, MEMBER)
        assert seen.inputs and seen.leaked() == []
    finally:
        store.close()


def test_written_documents_hand_functions_what_the_writer_reads(executor):
    store = open_store(executor, seed=STAFF_DATA, tables=STAFF_TABLES)
    try:
        reg = staff_registry()
        seen = Seen(reg)
        plan = reg.plan_insert("Staff", {"_id": "s2", "name": "Bo", "secret": "S3CRET"}, ctx=MEMBER)
        assert plan["returns"] == {"_id": "s2", "name": "Bo", "teamId": "", "seen": "seen"}
        plan = reg.plan_update("Staff", {"_id": "s1"}, {"name": "Ann B"}, ctx=MEMBER)
        done = store.run(reg, plan["command"])
        assert reg.apply_write_defaults("Staff", done, MEMBER) == {"_id": "s1", "name": "Ann B", "teamId": "t1",
                                                                   "seen": "seen"}
        # A document the host read whole is cut alike.
        whole = store.run(reg, {"kind": "findOne", "collection": "staff", "filter": {"_id": "s1"},
                                "source": "default", "database": None, "schema": None, "projection": None})
        reg.apply_write_defaults("Staff", whole, MEMBER)
        assert seen.inputs and seen.leaked() == []
    finally:
        store.close()


# ---------------------------------------------------------------- depends through a relation

OWNER = {"name": "Owner", "collection": "owners", "timestamps": False, "fields": {"name": "string", "email": "string"}}


def post_with(depends):
    return {"name": "Post", "collection": "posts", "timestamps": False, "fields": {"title": "string", "ownerId": "string"},
            "relations": {"owner": {"model": "Owner", "type": "one", "localField": "ownerId", "foreignField": "_id"}},
            "computes": {"ownerMail": {"asyncFn": True, "fnRef": "mail", "type": "string", "depends": depends}}}


def test_a_dotted_depends_through_a_relation_is_refused():
    reg = ov.Registry()
    reg.register(OWNER)
    code, message = refusal(lambda: reg.register(post_with([" owner.email"])))
    assert message == ('schema "Post" 计算列 "ownerMail" 的 depends "owner.email" 经过关系 "owner"：点号路径只取字段，'
                       '不进入关系（拒绝；关系的字段请写作 "owner { email }"）')
    assert code == "other" and not reg.has("Post")


POST_TABLES = with_twin("posts", {"title": "text", "ownerId": "text"}) + \
    with_twin("owners", {"name": "text", "email": "text"})
POSTS = {"posts": [{"_id": "p1", "title": "t", "ownerId": "o1"}], "posts_deleted": [],
         "owners": [{"_id": "o1", "name": "Olga", "email": "o@x"}], "owners_deleted": []}


@pytest.mark.parametrize("gql, expected", [
    ("Post { title }", {"_id": "p1", "title": "t"}),
    ("Post { title owner { name } }", {"_id": "p1", "title": "t", "owner": {"name": "Olga"}}),
], ids=["relation-not-selected", "relation-selected"])
def test_a_relations_fields_in_depends_read_in_selection_form(reader, gql, expected):
    store = open_store(reader, seed=POSTS, tables=POST_TABLES)
    try:
        reg = ov.Registry()
        reg.register(OWNER)
        reg.register(post_with(["owner { email }"]))
        plan = reg.plan_query(gql, None, MEMBER)
        docs = fetch(store, reg, plan["commands"][0])
        # The host's asynchronous function reads the injected dependency.
        assert docs[0]["owner"]["email"] == "o@x"
        prepared = reg.prepare_query(plan["postprocess"], docs, MEMBER)
        assert prepared["fnRefs"] == ["mail"]
        assert reg.strip_query(plan["postprocess"], prepared["items"])["items"] == [expected]
    finally:
        store.close()


# ---------------------------------------------------------------- trigger conditions

TASK = {"name": "Task", "collection": "tasks", "timestamps": False, "fields": {"status": "string", "done": "boolean"}}
TASK_TABLES = with_twin("tasks", {"status": "text", "done": "bool"})
TASKS = {"tasks": [{"_id": "t1", "status": "open", "done": False}, {"_id": "t2", "status": "shut", "done": False},
                   {"_id": "t3", "done": False}],
         "tasks_deleted": []}


def ticker(event, condition, op="update"):
    body = {"into": "Task", "op": op, "condition": condition}
    if op != "remove":
        body["data"] = {"$set": {"done": True}}
    if event == "schedule":
        body["cron"] = "0 * * * *"
    return {"name": "Clock", "collection": "clocks", "fields": {"at": "number"}, "triggers": {event: [body]}}


@pytest.mark.parametrize("condition", [
    {}, {"$and": [{}]}, {"$or": [{}]}, {"$or": [{"status": "open"}, {}]}, {"$and": [{"$and": []}]},
    {"$nor": []}, {"$nor": [{"$or": []}]}, {"$expr": True}, {"$expr": 1}, {"$expr": {"$literal": "x"}},
    {"$expr": {"$not": [False]}}, {"$comment": "every task"}, {"$jsonSchema": {}},
    {"_id": {"$ne": None}}, {"_id": {"$exists": True}}, {"_id": {"$nin": []}}, {"_id": {"$not": {"$eq": None}}},
    {"status": {"$not": {"$in": []}}}, {"$nor": [{"status": {"$in": []}}]}, {"$or": [{"_id": {"$exists": True}}]},
    {"$expr": {"$eq": [1, 1]}}, {"$expr": {"$in": [2, [1, 2]]}},
], ids=["empty", "and-of-empty", "or-of-empty", "or-with-empty", "and-of-empty-and", "nor-of-nothing",
        "nor-of-never", "expr-true", "expr-one", "expr-literal", "expr-not-false", "comment", "empty-json-schema",
        "id-ne-null", "id-exists", "id-nin-nothing", "id-not-eq-null", "not-in-nothing", "nor-of-in-nothing",
        "or-of-id-exists", "expr-equal-constants", "expr-constant-in"])
@pytest.mark.parametrize("event, op", [("schedule", "update"), ("insert", "remove"), ("update", "update")],
                         ids=["schedule-update", "insert-remove", "update-update"])
def test_a_trigger_condition_that_matches_every_row_is_refused_at_registration(condition, event, op):
    reg = ov.Registry()
    reg.register(TASK)
    code, message = refusal(lambda: reg.register(ticker(event, condition, op)))
    assert code == "other"
    assert message == (f"Clock.triggers.{event}[0] 的 condition {json.dumps(condition, separators=(',', ':'))} "
                       f"匹配目标集合的每一行：拒绝无条件的 {op}（请在 condition 中给出只匹配部分行的字段条件）")
    assert reg.list() == ["Task", "TaskDeleted"]


# A trigger's placeholders are filled when it fires, with any scalar the
# written document holds, null included: {"_id": {"$ne": null}} then.
@pytest.mark.parametrize("condition, refused", [
    ({"_id": {"$ne": "{{root.ref}}"}}, True),
    ({"$nor": [{"_id": "{{root.ref}}"}]}, True),
    ({"_id": {"$nin": [None, "{{before.ref}}"]}}, True),
    ({"$expr": {"$eq": ["{{root.status}}", "shut"]}}, True),
    ({"$or": [{"status": "open"}, {"$expr": "{{root.flag}}"}]}, True),
    ({"_id": "{{root.ref}}"}, False),
    ({"_id": {"$ne": "{{root.ref}}"}, "status": "open"}, False),
    ({"$expr": {"$eq": ["$status", "{{root.status}}"]}}, False),
], ids=["id-ne", "nor-of-id", "id-nin", "expr-of-placeholders", "or-with-expr-of-placeholder", "id-equal",
        "id-ne-beside-field", "expr-against-a-field"])
def test_a_trigger_condition_a_filled_placeholder_turns_to_every_row_is_refused(condition, refused):
    reg = ov.Registry()
    reg.register(TASK)
    trigger = ticker("update", condition, "remove")
    if not refused:
        reg.register(trigger)
        return
    assert refusal(lambda: reg.register(trigger)) == (
        "other", f"Clock.triggers.update[0] 的 condition {json.dumps(condition, separators=(',', ':'))} "
                 "在占位符取某些值（如 null）时匹配目标集合的每一行：拒绝可能无条件的 remove"
                 "（请在 condition 中给出只匹配部分行的字段条件）")
    assert reg.list() == ["Task", "TaskDeleted"]


@pytest.mark.parametrize("expr, reason", [
    ({"$gt": [2, 1]}, "不支持的聚合表达式算子: $gt（本地求值器仅支持 "
     "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）"),
    ({"$eq": [{"$add": [1, 1]}, 2]}, "不支持的聚合表达式算子: $add（本地求值器仅支持 "
     "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）"),
], ids=["operator", "nested-operator"])
def test_a_constant_expression_the_local_evaluator_cannot_decide_is_refused(expr, reason):
    # Run as written, a document store takes it as true on every row.
    store = open_store("mongomock", seed=TASKS)
    assert store.mongo.tasks.count_documents({"$expr": expr}) == len(TASKS["tasks"])
    reg = ov.Registry()
    reg.register(TASK)
    detail = (f"$expr 中不读取字段的表达式 {json.dumps(expr, separators=(',', ':'))} 无法求值（{reason}）"
              "：无法判定其是否匹配每一行（拒绝）")
    assert refusal(lambda: reg.register(ticker("insert", {"$expr": expr}, "remove"))) == (
        "other", f"Clock.triggers.insert[0] 的 condition：{detail}")
    for plan in (lambda: reg.plan_update_many("Task", {"$expr": expr}, {"done": True}, ctx=INTERNAL),
                 lambda: reg.plan_update("Task", {"$expr": expr}, {"done": True}, ctx=INTERNAL),
                 lambda: reg.plan_remove("Task", {"$expr": expr}, ctx=INTERNAL)):
        assert refusal(plan) == ("other", detail)


# Beside them, conditions that leave a row out (t3 has no status) are kept and
# mean one thing on every executor.
@pytest.mark.parametrize("condition, done", [
    ({"status": "open"}, [True, False, False]),
    ({"$and": [{}], "status": "open"}, [True, False, False]),
    ({"status": {"$ne": None}}, [True, True, False]),
    ({"status": {"$exists": True}}, [True, True, False]),
    ({"$nor": [{"status": {"$in": []}}, {"status": "shut"}]}, [True, False, True]),
    ({"$or": [{"_id": {"$exists": False}}, {"_id": {"$nin": ["t1", "t2"]}}]}, [False, False, True]),
    ({"_id": {"$ne": None}, "status": {"$in": ["open", "shut"]}}, [True, True, False]),
], ids=["field", "field-beside-always", "field-ne-null", "field-exists", "nor-of-never-and-field",
        "or-of-never-and-id", "id-ne-null-beside-field"])
def test_a_trigger_condition_that_names_a_field_runs_on_every_executor(executor, condition, done):
    store = open_store(executor, seed=TASKS, tables=TASK_TABLES)
    try:
        reg = ov.Registry()
        reg.register(TASK)
        reg.register(ticker("schedule", condition))
        [item] = reg.expand_schedule_triggers(INTERNAL)
        store.run(reg, item["step"]["command"])
        assert [t["done"] for t in store.stored(reg, "tasks")] == done
    finally:
        store.close()


# ---------------------------------------------------------------- text2query and $expr

ITEM = {"name": "Item", "collection": "items", "timestamps": False,
        "fields": {"n": "number", "t": "string", "meta": "object", "tags": "array"}}
T2Q = "ERR_TEXT2QUERY:text2query 档功能收缩 "


def text2query_registries():
    base = ov.Registry()
    base.register(ITEM)
    made = ov.Registry()
    made.register(ITEM)
    made.set_profile("text2query")
    return [made, base.with_policy({"profile": "text2query"})]


@pytest.mark.parametrize("condition, message", [
    ({"meta.k": "v"}, '[U3 对象点号路径条件]：对象点号路径 "meta.k" 不支持过滤条件（U3/D2）'),
    ({"$expr": {"$eq": ["$meta.k", "v"]}}, '[U3 对象点号路径条件]：对象点号路径 "meta.k" 不支持过滤条件（U3/D2）'),
    ({"tags": "x"}, '[U1 数组字段条件]：数组字段 "tags" 不支持过滤条件（U1/D2）'),
    ({"$expr": {"$in": ["x", "$tags"]}}, '[U1 数组字段条件]：数组字段 "tags" 不支持过滤条件（U1/D2）'),
    ({"$or": [{"n": 1}, {"$expr": {"$gt": [{"$size": "$$ROOT.tags"}, 0]}}]},
     '[U1 数组字段条件]：数组字段 "tags" 不支持过滤条件（U1/D2）'),
    ({"$expr": {"$eq": [{"$getField": "meta"}, {}]}}, '[U2 对象字段条件]：对象字段 "meta" 不支持过滤条件（U2/D2）'),
    ({"$expr": {"$eq": [{"$getField": {"field": {"$concat": ["me", "ta"]}}}, {}]}},
     "[U2 对象字段条件]：表达式 $getField 的字段名不是常量，无法判定它读哪个字段（U2/D2）"),
    ({"$expr": {"$eq": ["$$ROOT", {}]}},
     '[U2 对象字段条件]：表达式 "$$ROOT" 引用整个文档（含其对象与数组字段），不支持过滤条件（U2/D2）'),
], ids=["object-path", "expr-object-path", "array", "expr-array", "expr-root-path-in-or", "expr-get-field",
        "expr-computed-get-field", "expr-root"])
def test_text2query_refuses_in_expr_what_it_refuses_in_a_condition(condition, message):
    for reg in text2query_registries():
        code, text = refusal(lambda: reg.plan_query("Item(condition: @c) { n }", {"c": condition}, MEMBER))
        assert (code, text) == ("profile_blocked", T2Q + message)


@pytest.mark.parametrize("condition, expected", [
    ({"$expr": {"$eq": ["$n", 2]}}, ["i2"]),
    ({"$expr": {"$eq": [{"$literal": "$tags"}, "$t"]}}, ["i1"]),
    ({"$expr": {"$in": ["$t", ["b", "c"]]}}, ["i2"]),
], ids=["scalar-path", "literal", "in-a-literal-list"])
def test_text2query_keeps_expr_on_scalar_fields(condition, expected):
    store = open_store("local", seed={"items": [{"_id": "i1", "n": 1, "t": "$tags"}, {"_id": "i2", "n": 2, "t": "b"}]},
                       tables=[])
    for reg in text2query_registries():
        docs = read(store, reg, reg.plan_query("Item(condition: @c) { n }", {"c": condition}, MEMBER), MEMBER)
        assert [d["_id"] for d in docs] == expected
        # A field a "$getField" of the document names is judged as its name.
        assert reg.plan_query("Item(condition: @c) { n }", {"c": {"$expr": {"$eq": [{"$getField": "t"}, "b"]}}},
                              MEMBER)["commands"]


# ---------------------------------------------------------------- small answers that agree

COUNTED = {"name": "Row", "collection": "rows", "timestamps": False, "fields": {"n": "int"}}
ROWS = {"rows": [{"_id": "r%d" % i, "n": i} for i in range(7)], "rows_deleted": []}
ROW_TABLES = with_twin("rows", {"n": "int"})


@pytest.mark.parametrize("gql, params, listed, has_more", [
    # A skip without a limit starts over at the first row and lists them all.
    ("Row(skip: @k, sort: @s) { n }", {"k": 3, "s": {"n": 1}}, 7, False),
    ("Row(skip: @k, limit: @l, sort: @s) { n }", {"k": 2, "l": 2, "s": {"n": 1}}, 2, True),
    ("Row(skip: @k, limit: @l, sort: @s) { n }", {"k": 6, "l": 2, "s": {"n": 1}}, 1, False),
    ("Row(sort: @s) { n }", {"s": {"n": 1}, "page": 1, "pageSize": 3}, 3, True),
    ("Row(sort: @s) { n }", {"s": {"n": 1}, "page": 2, "pageSize": 3}, 1, False),
], ids=["skip-without-limit", "offset-page", "offset-last-page", "page-mode", "page-mode-last"])
def test_has_more_says_whether_rows_lie_beyond_the_list(executor, gql, params, listed, has_more):
    store = open_store(executor, seed=ROWS, tables=ROW_TABLES)
    try:
        reg = ov.Registry()
        reg.register(COUNTED)
        first = reg.plan_query_with_count(gql, params, MEMBER)
        total = len(store.run(reg, {**first["countCommand"], "kind": "find", "projection": None}))
        plan = reg.plan_query_with_count(gql, params, MEMBER, total=total)
        assert len(fetch(store, reg, plan["commands"][0])) == listed
        assert plan["hasMore"] is has_more
    finally:
        store.close()


# Pairs of identifiers and whether they are one identifier.
ID_PAIRS = [(7, 7.0, True), (0, -0.0, True), (2 ** 53, 9007199254740992.0, True),
            (2 ** 53 + 1, 9007199254740992.0, False), (7, "7", True), ("ab" * 12, {"$oid": "ab" * 12}, True),
            (True, 1, False), (None, "null", False)]


@pytest.mark.parametrize("a, b, meet", ID_PAIRS, ids=["int-float", "zero-negative-zero", "two-to-53",
                                                       "past-two-to-53", "number-text", "oid-text", "bool-number",
                                                       "null-text"])
def test_restored_order_and_federated_joins_meet_identifiers_alike(reg, a, b, meet):
    restored = reg.restore_sort_order([{"_id": "z"}, {"_id": b}], [a, "z"], {"$sort": {"x": 1}})["items"]
    assert (restored[0] == {"_id": b}) is meet
    plan = {"sources": [{"key": "0"}, {"key": "1"}],
            "join": {"edges": [{"rel": "one", "cardinality": "one", "local": "k", "foreign": "k", "key": "1",
                                "path": []}]}}
    [merged] = reg.merge_federated(plan, [[{"_id": 1, "k": a}], [{"_id": 2, "k": b}]])
    assert (merged["one"] is not None) is meet
