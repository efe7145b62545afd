"""A condition means one thing on every executor, or is refused naming what
it cannot say: an empty object is a value to equal, never "no condition"; the
owner and RBAC row conditions (and every text equality) compare bytes
whatever the column's collation; an integer a double column would round is
refused; a keyless group gives one document or none; a text holding NUL
against a JSON value is refused where the engine would cut it.

Each case is planned as a host plans it and run on the local evaluator,
mongomock, SQLite, PostgreSQL and MariaDB, whose text columns ignore case
(SQLite NOCASE, a nondeterministic ICU collation, MariaDB's default); a
write's stored rows are read back before and after.
"""
import copy

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_write_identity import EXECUTORS, Store, answered, remove

M1 = {"userId": "m1", "roles": ["member"]}
RED = {"userId": "r1", "roles": ["red"]}
BEYOND = 2**53 + 1

MODELS = [
    # A user's handle names the notes it owns.
    {"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string", "handle": "string"},
     "relations": {"notes": {"model": "Note", "localField": "handle", "foreignField": "createdBy"}}},
    # Members read and write the notes they own.
    {"name": "Note", "collection": "notes", "timestamps": False, "read": ["creator", "admin"],
     "write": ["creator", "admin"], "fields": {"title": "string", "createdBy": "string"}},
    # A red member reaches the red team's tasks.
    {"name": "Task", "collection": "tasks", "timestamps": False, "fields": {"title": "string", "team": "string"}},
    {"name": "Log", "collection": "logs", "timestamps": False,
     "fields": {"msg": "string", "n": "number", "big": "int", "meta": "object", "tags": "array"}},
]
POLICY = {"grants": [{"role": "red", "model": "Task", "actions": ["read", "update", "remove"],
                      "condition": {"team": "red"}}]}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
NOTE_COLS = {"title": "text", "createdBy": "text"}
TASK_COLS = {"title": "text", "team": "text"}
LOG_COLS = {"msg": "text", "n": "float", "big": "int", "meta": "json", "tags": "json"}
TABLES = [Table("users", {"name": "text", "handle": "text"}, folded=True),
          Table("notes", NOTE_COLS, folded=True), Table("notes_deleted", {**NOTE_COLS, **STAMPS}, folded=True),
          Table("tasks", TASK_COLS, folded=True), Table("tasks_deleted", {**TASK_COLS, **STAMPS}, folded=True),
          Table("logs", LOG_COLS), Table("logs_deleted", {**LOG_COLS, **STAMPS})]
# Other owners and teams one case or one blank from the caller's; a log whose
# `_id` is the text "{}" and whose tags hold "x" only inside an array, and
# true, which some JSON functions read as 1; one whose JSON values hold NUL,
# which PostgreSQL does not store.
NUL_LOG = {"_id": "l4", "msg": "nul", "meta": {"k": "a\u0000b"}, "tags": ["a\u0000b"]}
SEED = {
    "users": [{"_id": "u1", "name": "Mia", "handle": "m1"}],
    "notes": [{"_id": "n1", "title": "mine", "createdBy": "m1"}, {"_id": "n2", "title": "upper", "createdBy": "M1"},
              {"_id": "n3", "title": "spaced", "createdBy": "m1 "}],
    "notes_deleted": [],
    "tasks": [{"_id": "t1", "title": "ours", "team": "red"}, {"_id": "t2", "title": "upper", "team": "RED"},
              {"_id": "t3", "title": "spaced", "team": "Red "}, {"_id": "t4", "title": "blue", "team": "blue"}],
    "tasks_deleted": [],
    "logs": [{"_id": "l1", "msg": "boot", "n": 2**53, "big": BEYOND, "meta": {}, "tags": ["a"]},
             {"_id": "l2", "msg": "{}", "meta": {"k": "x"}, "tags": []},
             {"_id": "{}", "msg": "odd", "tags": [["x"], True]}, NUL_LOG],
    "logs_deleted": [],
}


def registry(models=MODELS, policy=POLICY):
    reg = ov.Registry()
    for d in models:
        reg.register(d)
    reg.set_rbac(policy)
    return reg


class ReadingStore(Store):
    """A Store that also runs counts and aggregates, as a host does."""

    def run(self, reg, command):
        kind = command["kind"]
        if kind not in ("countDocuments", "aggregate"):
            return super().run(reg, command)
        if self.snapshot is not None:
            return reg.local_eval(self.snapshot, command)["result"]
        if self.mongo is not None:
            coll = self.mongo[command["collection"]]
            if kind == "aggregate":
                return list(coll.aggregate(copy.deepcopy(command["pipeline"])))
            return coll.count_documents(command.get("filter") or {})
        [stmt] = reg.dialect_translate(self.db.backend, command)["stmts"]
        rows = self.db.run_stmt(stmt)
        return rows[0]["count"] if kind == "countDocuments" else reg.restore_rows(stmt["rowShape"], rows)


@pytest.fixture(params=EXECUTORS)
def store(request):
    seed = copy.deepcopy(SEED)
    if request.param == "postgres":
        seed["logs"].remove(NUL_LOG)
    s = sql_harness.opened(lambda: ReadingStore(request.param, seed=seed, tables=TABLES))
    yield s
    s.close()


class Refused(Exception):
    """The planner refused the case; no executor ran it."""


def planned(call):
    try:
        return call()
    except RuntimeError as e:
        raise Refused(str(e)) from e


def outcome(call):
    """("ok", value), ("refused", message) when the planner refuses, or
    ("error", message) when the executor (its translation included) does."""
    try:
        return ("ok", call())
    except Refused as e:
        return ("refused", str(e))
    except Exception as e:  # noqa: BLE001 - an executor's own error is its answer
        return ("error", str(e))


# ---------------------------------------------------------------- reads

def query(text, params=None, ctx=None, one=False):
    def read(store, reg):
        plan = planned(lambda: (reg.plan_query_one if one else reg.plan_query)(text, params or {}, ctx))
        [command] = plan["commands"]
        docs = store.run(reg, command)
        if plan.get("postprocess") is not None:
            docs = reg.strip_query(plan["postprocess"], reg.prepare_query(plan["postprocess"], docs)["items"])["items"]
        return sorted(docs, key=lambda d: str(d.get("_id"))) if isinstance(docs, list) else docs
    return read


def count(model, condition, ctx=None):
    return lambda store, reg: store.run(reg, planned(lambda: reg.plan_count(model, condition, ctx)))


def after_inserting(doc, read):
    """The read, once the log `doc` is stored as well."""
    def run(store, reg):
        store.run(reg, reg.plan_insert("Log", doc)["command"])
        return read(store, reg)
    return run


def logs(condition):
    return query("Log(condition: @c) { msg }", {"c": condition})


def ids(*names):
    return [{"_id": n, "msg": m} for n, m in names]


NUL_REFUSED = 'sqlite 的 JSON 函数在 NUL 字符处截断文本：字段 "{}" 的条件取值含 NUL，无法与 JSON 中的文本逐字节比较，拒绝翻译'
ROUNDED = "字段 \"n\" 声明为 number（列中存双精度浮点数）：整数 9007199254740993 超出 ±2^53，列中只能存其近似值，各执行器的比较结果不一致，拒绝该条件"
ALL_LOGS = ids(("l1", "boot"), ("l2", "{}"), ("l4", "nul"), ("{}", "odd"))

# (id, read, what every executor answers); a dict answers per executor where
# one refuses what it cannot say ("*" for the others).
READS = [
    ("owner-find", query("Note { title }", ctx=M1), [{"_id": "n1", "title": "mine"}]),
    ("owner-find-one", query("Note { title }", ctx=M1, one=True), [{"_id": "n1", "title": "mine"}]),
    ("owner-count", count("Note", {}, M1), 1),
    # The join itself follows the collation; the owner condition does not.
    # mongomock runs no $lookup with a pipeline.
    ("owner-lookup", query("User { name notes { title } }", ctx=M1),
     {"*": [{"_id": "u1", "name": "Mia", "notes": [{"title": "mine"}]}], "mongomock": "error"}),
    ("grant-find", query("Task { title }", ctx=RED), [{"_id": "t1", "title": "ours"}]),
    ("grant-count", count("Task", None, RED), 1),
    ("caller-text-equality", query("Task(condition: @c) { title }", {"c": {"team": "RED"}}),
     [{"_id": "t2", "title": "upper"}]),
    ("empty-object", logs({"_id": {}}), []),
    ("eq-empty-object", logs({"_id": {"$eq": {}}}), []),
    ("in-empty-object", logs({"_id": {"$in": [{}]}}), []),
    ("empty-object-under-or", logs({"$or": [{"msg": {}}, {"_id": "l1"}]}), ids(("l1", "boot"))),
    # mongomock takes a missing field for one equal to {}; MongoDB does not.
    ("empty-object-on-object-field", logs({"meta": {}}),
     {"*": ids(("l1", "boot")), "mongomock": ids(("l1", "boot"), ("{}", "odd"))}),
    ("not-empty-object", logs({"msg": {"$not": {}}}), {"*": ALL_LOGS, "postgres": ALL_LOGS[:2] + ALL_LOGS[3:]}),
    ("empty-object-count", count("Log", {"_id": {}}), 0),
    ("options-without-regex", logs({"msg": {"$options": "i"}}), "error"),
    ("keyless-group", query("Log(pipeline: @p) { msg }", {"p": [{"$group": {"_id": None, "c": {"$sum": 1}}}]}),
     [{"_id": None}]),
    # mongomock makes one group of no documents; MongoDB makes none.
    ("keyless-group-of-nothing", query("Log(pipeline: @p) { msg }", {"p": [
        {"$match": {"msg": "none"}}, {"$group": {"_id": None, "c": {"$sum": 1}}}]}),
     {"*": [], "mongomock": [{"_id": None}]}),
    ("whole-integer-on-int-column", logs({"big": BEYOND}), ids(("l1", "boot"))),
    ("2^53-on-number-column", logs({"n": 2**53}), ids(("l1", "boot"))),
    ("beyond-2^53-on-number-column", logs({"n": {"$in": [1, BEYOND]}}), ("refused", ROUNDED)),
    ("beyond-2^53-counted", count("Log", {"n": BEYOND}), ("refused", ROUNDED)),
    # An array's own elements, of the operand's kind: not "a" inside a
    # nested array (MariaDB's JSON_CONTAINS), nor true as 1 or a nested
    # array as its text (SQLite's json_each). mongomock takes true for 1.
    ("element-not-inside-a-nested-array", logs({"tags": "x"}), []),
    ("element-of-the-operands-kind", logs({"tags": 1}), {"*": [], "mongomock": ids(("{}", "odd"))}),
    ("element-not-as-its-text", logs({"tags": '["x"]'}), []),
    # Every operator of an array field's condition holds, not the last alone.
    ("eq-and-ne-on-an-array", logs({"tags": {"$eq": True, "$ne": "b"}}), ids(("{}", "odd"))),
    ("ne-and-eq-on-an-array", count("Log", {"tags": {"$ne": "b", "$eq": True}}), 1),
    # A text inside a JSON field compares by its bytes, trailing blanks
    # included (MariaDB's JSON type keeps a PAD SPACE collation).
    ("path-text-in-a-list", logs({"meta.k": {"$in": ["x "]}}), []),
    ("path-text-negated", logs({"meta.k": {"$ne": "x "}}), {"*": ALL_LOGS, "postgres": ALL_LOGS[:2] + ALL_LOGS[3:]}),
    ("path-text-range", logs({"meta.k": {"$lt": "x "}}),
     {"*": ids(("l2", "{}"), ("l4", "nul")), "postgres": ids(("l2", "{}"))}),
    # So does it in a sort; mongomock reads no sort of [path, direction] pairs.
    ("path-text-order", after_inserting({"_id": "l0", "msg": "pad", "meta": {"k": "x "}}, query(
        "Log(condition: @c, sort: @s) { msg }", {"c": {"meta.k": {"$gt": "b"}}, "s": {"meta.k": 1}}, one=True)),
     {"*": ids(("l2", "{}")), "mongomock": "error"}),
    # A number written as a wrapper is the number to the local evaluator (as
    # to a store whose host decodes Extended JSON); a column would take it
    # for an object, so SQL refuses it, as it refuses the wrapper alone.
    ("number-wrapper-in-a-list", logs({"big": {"$in": [{"$numberLong": str(BEYOND)}]}}),
     {"*": "error", "local": ids(("l1", "boot")), "mongomock": []}),
    ("number-wrapper-negated", logs({"n": {"$ne": {"$numberLong": str(2**53)}}}),
     {"*": "error", "local": ALL_LOGS[1:], "mongomock": ALL_LOGS}),
    ("nul-on-json-path", logs({"meta.k": "a\u0000b"}),
     {"*": ids(("l4", "nul")), "sqlite": ("error", NUL_REFUSED.format("meta.k")), "postgres": "error"}),
    ("nul-in-array", logs({"tags": {"$ne": "a\u0000b"}}),
     {"*": ids(("l1", "boot"), ("l2", "{}"), ("{}", "odd")), "sqlite": ("error", NUL_REFUSED.format("tags")),
      "postgres": "error"}),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_a_read_answers_alike_or_is_refused(store, read, expected):
    reg = registry()
    got = outcome(lambda: read(store, reg))
    if isinstance(expected, dict):
        expected = expected.get(store.name, expected["*"])
    if expected == "error":
        assert got[0] == "error", got
    elif isinstance(expected, tuple):
        assert got == expected
    else:
        assert got == ("ok", expected)


# ---------------------------------------------------------------- writes

def update_many(model, condition, data, ctx=None):
    def write(store, reg):
        store.run(reg, planned(lambda: reg.plan_update_many(model, condition, data, ctx=ctx))["command"])
    return write


def update(model, condition, data, ctx=None):
    def write(store, reg):
        plan = answered(store, reg, lambda r, probe: planned(lambda: r.plan_update(model, condition, data, None, 0,
                                                                                   ctx, **(probe or {}))))
        store.run(reg, plan["command"])
    return write


def removal(model, condition, ctx=None):
    def write(store, reg):
        try:
            remove(store, reg, model, condition, ctx)
        except RuntimeError as e:
            if getattr(e, "code", None) == "permission_denied":
                raise Refused(str(e)) from e
            raise
    return write


# (id, write, the documents it changes in each collection: every other
# stored row is left as it was).
WRITES = [
    ("remove-empty-object", removal("Log", {"_id": {}}), {}),
    ("remove-eq-empty-object", removal("Log", {"_id": {"$eq": {}}}), {}),
    ("remove-empty-object-under-and", removal("Log", {"$and": [{"msg": {}}]}), {}),
    ("remove-not-empty-object", removal("Log", {"msg": {"$not": {}}, "_id": "l1"}),
     {"logs": {"l1"}, "logs_deleted": {"l1"}}),
    ("update-many-empty-object", update_many("Log", {"msg": {}}, {"$set": {"msg": "x"}}), {}),
    ("update-empty-object", update("Log", {"msg": {}}, {"msg": "x"}), {}),
    ("owner-update-many", update_many("Note", {"title": {"$exists": True}}, {"$set": {"title": "t"}}, M1),
     {"notes": {"n1"}}),
    ("owner-update-by-id", update("Note", {"_id": "n2"}, {"title": "t"}, M1), {}),
    ("owner-remove", removal("Note", {"title": {"$exists": True}}, M1), {"notes": {"n1"}, "notes_deleted": {"n1"}}),
    ("grant-update-many", update_many("Task", {"title": {"$exists": True}}, {"$set": {"title": "t"}}, RED),
     {"tasks": {"t1"}}),
    ("grant-update-by-id", update("Task", {"_id": "t2"}, {"title": "t"}, RED), {}),
    ("grant-remove", removal("Task", {"title": {"$exists": True}}, RED), {"tasks": {"t1"}, "tasks_deleted": {"t1"}}),
]


def changed(before, after):
    """The `_id`s of each collection whose stored document differs."""
    out = {}
    for collection in before:
        old = {repr(d["_id"]): d for d in before[collection]}
        new = {repr(d["_id"]): d for d in after[collection]}
        diff = {eval(k) for k in old.keys() | new.keys() if old.get(k) != new.get(k)}  # noqa: S307 - our own reprs
        if diff:
            out[collection] = diff
    return out


def write_outcome(store, reg, write, refusal=str):
    """What `write` changed in the store (as `changed` gives it), or
    `refusal` of the planner's error, the store then left as it was."""
    before = store.everything(reg)
    try:
        write(store, reg)
    except RuntimeError as e:
        assert store.everything(reg) == before
        return refusal(e)
    return changed(before, store.everything(reg))


@pytest.mark.parametrize("write, expected", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_a_write_touches_only_the_rows_its_condition_means(store, write, expected):
    reg = registry()
    before = store.everything(reg)
    got = outcome(lambda: write(store, reg))
    # A probe that finds no row of the caller's refuses the write.
    assert got[0] == "ok" or (got[0] == "refused" and not expected), got
    assert changed(before, store.everything(reg)) == expected


# ---------------------------------------------------------------- grants

@pytest.mark.parametrize("call", [
    lambda r: r.set_rbac({"grants": [{"role": "m", "model": "Log", "actions": ["read"], "condition": {"n": BEYOND}}]}),
    lambda r: r.set_rbac({"grants": [{"role": "m", "model": "*", "actions": ["read"], "condition": {"n": -BEYOND}}]}),
    lambda r: r.with_policy({"rbac": {"grants": [{"role": "m", "model": "Log", "actions": ["read"],
                                                  "condition": {"n": BEYOND}}]}}),
], ids=["set-rbac", "every-model", "policy-view"])
def test_a_grant_a_double_column_would_round_is_refused(call):
    reg = registry()
    with pytest.raises(RuntimeError, match=r'grants\[0\]\.condition\["n"\] 的整数 -?9007199254740993 超出 ±2\^53'):
        call(reg)
    # A whole-number field keeps the integer exactly.
    reg.set_rbac({"grants": [{"role": "m", "model": "Log", "actions": ["read"], "condition": {"big": BEYOND}}]})


def test_a_model_registered_after_such_a_grant_is_refused():
    # A grant names a model only once it is registered; one on every model
    # meets the models registered after it.
    reg = ov.Registry()
    reg.set_rbac({"grants": [{"role": "m", "model": "*", "actions": ["read"], "condition": {"n": BEYOND}}]})
    with pytest.raises(RuntimeError, match=r'模型 Log 的该字段声明为 number'):
        reg.register(MODELS[3])
    assert not reg.has("Log")
