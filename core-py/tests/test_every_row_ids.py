"""Conditions on `_id` that one executor reads as every row, and trigger
steps whose placeholders could turn into such a condition or into a row
without an identity.

Each refused spelling is first run as a host's own delete on the local
evaluator, mongomock and the SQL engines, to show where it empties a
collection of text identities; the write planners and trigger
registration then refuse it. Near spellings with a real bound are planned
and remove the same rows everywhere."""
import json

import pytest

import orvane_py as ov
from host_fill import filled
from sql_harness import Table
from test_write_identity import EXECUTORS, fails, open_store, remove

INTERNAL = {"internal": True}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
LOG = {"name": "Log", "collection": "logs", "timestamps": False, "fields": {"msg": "string", "ref": "string"}}
STOCK = {"name": "Stock", "collection": "stocks", "timestamps": False, "fields": {"sku": "string"}}
TABLES = [Table("logs", {"msg": "text", "ref": "text"}), Table("logs_deleted", {"msg": "text", "ref": "text", **STAMPS}),
          Table("stocks", {"sku": "text"}), Table("stocks_deleted", {"sku": "text", **STAMPS})]
LOGS = [{"_id": "a1", "msg": "x"}, {"_id": "b2", "msg": "y"}, {"_id": "c3"}]
SEED = {"logs": LOGS, "logs_deleted": [], "stocks": [], "stocks_deleted": []}


def registry(*extra):
    reg = ov.Registry()
    for definition in (LOG, STOCK, *extra):
        reg.register(definition)
    return reg


def refusal(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return getattr(e.value, "code", None), str(e.value)


def raw_delete(reg, condition):
    command = reg.plan_remove("Log", {"_id": "zz"}, ctx=INTERNAL)["deleteCommand"]
    return dict(command, filter=condition)


def emptied_by_a_host_delete(reg, condition):
    """The executors on which a delete of `condition` leaves no row."""
    emptied = []
    for executor in EXECUTORS:
        store = open_store(executor, seed=SEED, tables=TABLES)
        try:
            if not fails(lambda: store.run(reg, raw_delete(reg, condition))) and not store.stored(reg, "logs"):
                emptied.append(executor)
        finally:
            store.close()
    return emptied


SQL = ["sqlite", "postgres", "mysql"]
EVERY_ROW = [
    ("id-above-null", {"_id": {"$gt": None}}, ["local"]),
    ("id-at-least-null", {"_id": {"$gte": None}}, ["local"]),
    ("id-at-least-empty-text", {"_id": {"$gte": ""}}, ["local", "mongomock", *SQL]),
    ("id-above-empty-text", {"_id": {"$gt": ""}}, ["local", "mongomock", *SQL]),
    ("id-pattern-empty", {"_id": {"$regex": ""}}, ["local", "mongomock", *SQL]),
    ("id-pattern-any-run", {"_id": {"$regex": ".*"}}, ["local", "mongomock", *SQL]),
    ("id-pattern-start", {"_id": {"$regex": "^"}}, ["local", "mongomock", *SQL]),
    ("id-not-blank-pattern", {"_id": {"$not": {"$regex": "^$"}}}, ["local", "mongomock", *SQL]),
    ("id-ne-empty-text", {"_id": {"$ne": ""}}, ["local", "mongomock", *SQL]),
    ("id-below-a-date", {"_id": {"$lt": {"$date": 0}}}, ["local"]),
    ("expr-id-ne-null", {"$expr": {"$ne": ["$_id", None]}}, ["mongomock"]),
]


@pytest.mark.parametrize("condition, emptied", [c[1:] for c in EVERY_ROW], ids=[c[0] for c in EVERY_ROW])
def test_a_condition_that_empties_the_collection_somewhere_is_refused_by_every_planner(condition, emptied):
    reg = registry()
    assert emptied_by_a_host_delete(reg, condition) == emptied
    denied = ("permission_denied", "ERR_PERMISSION:无批量写入权限")
    assert refusal(lambda: reg.plan_remove("Log", condition, ctx=INTERNAL)) == denied
    assert refusal(lambda: reg.plan_update_many("Log", condition, {"msg": "z"}, ctx=INTERNAL)) == denied
    assert refusal(lambda: reg.plan_update("Log", condition, {"msg": "z"}, ctx=INTERNAL)) == denied
    trigger = {"name": "Clock", "collection": "clocks", "fields": {"at": "number"},
               "triggers": {"schedule": [{"into": "Log", "op": "remove", "condition": condition, "cron": "0 * * * *"}]}}
    code, message = refusal(lambda: reg.register(trigger))
    assert code == "other" and "匹配目标集合的每一行" in message


# A real bound, a pattern that needs a letter, a field other than _id: the
# rows decide, alike on every executor.
@pytest.mark.parametrize("condition, left", [
    ({"_id": {"$gte": "b"}}, ["a1"]),
    ({"_id": {"$gt": "a1", "$lt": "c"}}, ["a1", "c3"]),
    ({"_id": {"$regex": "^b"}}, ["a1", "c3"]),
    ({"_id": {"$not": {"$regex": "^b"}}}, ["b2"]),
    ({"_id": {"$regex": "3$"}}, ["a1", "b2"]),
    ({"msg": {"$regex": ""}}, ["c3"]),
], ids=["id-from-a-text", "id-between-texts", "id-prefix", "id-not-a-prefix", "id-suffix", "field-pattern-empty"])
def test_a_condition_with_a_real_bound_removes_the_same_rows_everywhere(executor, condition, left):
    reg = registry()
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        remove(store, reg, "Log", condition, INTERNAL)
        assert [d["_id"] for d in store.stored(reg, "logs")] == left
    finally:
        store.close()


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


# A trigger's placeholder is filled with any scalar the written document
# holds: in a pattern, a range or an $expr comparison on _id, one of them
# makes the step remove every row.
@pytest.mark.parametrize("condition", [
    {"_id": {"$regex": "{{root.ref}}"}},
    {"_id": {"$not": {"$regex": "{{root.ref}}"}}},
    {"_id": {"$gte": "{{root.ref}}"}},
    {"_id": {"$lte": "{{before.ref}}"}},
    {"$expr": {"$ne": ["$_id", "{{root.ref}}"]}},
    {"$expr": {"$gt": ["$_id", {"$toLower": "{{root.ref}}"}]}},
], ids=["pattern", "not-pattern", "range-from", "range-to", "expr-ne", "expr-range-of-a-call"])
def test_a_trigger_condition_some_fill_turns_to_every_row_is_refused_at_registration(condition):
    reg = registry()
    trigger = {"name": "Feed", "collection": "feeds", "fields": {"ref": "string"},
               "triggers": {"update": [{"into": "Log", "op": "remove", "condition": condition}]}}
    assert refusal(lambda: reg.register(trigger)) == (
        "other", f"Feed.triggers.update[0] 的 condition {json.dumps(condition, separators=(',', ':'))} "
                 "在占位符取某些值（如 null）时匹配目标集合的每一行：拒绝可能无条件的 remove"
                 "（请在 condition 中给出只匹配部分行的字段条件）")


# ---------------------------------------------------------------- a trigger insert's _id

# Each order keeps one stock row, keyed by the order's sku.
ORDER = {"name": "Order", "collection": "orders", "idPrefix": "or_", "timestamps": False,
         "fields": {"sku": "string"},
         "triggers": {"insert": [{"into": "Stock", "op": "insert", "data": {"_id": "{{root.sku}}", "sku": "{{root.sku}}"}}]}}


def test_a_placeholder_at_a_trigger_inserts_id_is_listed_as_an_identity():
    reg = registry(ORDER)
    [step] = reg.plan_insert("Order", {"sku": "k1"}, new_id="or_1")["triggers"]
    assert step["placeholders"] == [
        {"identity": True, "path": ["command", "doc", "_id"], "text": "{{root.sku}}"},
        {"path": ["command", "doc", "sku"], "text": "{{root.sku}}"}]


@pytest.mark.parametrize("sku, stored", [
    ("k1", [{"_id": "k1", "sku": "k1"}]),
    ("", None), (" \t", None), (None, None),
], ids=["a-text", "empty", "blank", "missing"])
def test_a_trigger_stores_no_row_without_an_identity(executor, sku, stored):
    reg = registry(ORDER)
    data = {} if sku is None else {"sku": sku}
    plan = reg.plan_insert("Order", data, new_id="or_1")
    [step] = plan["triggers"]
    fill = lambda text: plan["command"]["doc"].get(text[len("{{root."):-2])  # noqa: E731
    if stored is None:
        with pytest.raises(ValueError, match="gives no identity"):
            filled(step, fill)
        return
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        store.run(reg, filled(step, fill)["command"])
        assert store.stored(reg, "stocks") == stored
    finally:
        store.close()
