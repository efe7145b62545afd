"""A number wrapper ({"$numberLong": "1"} and its kin) written inside a
field's value is refused by every planner that writes it, naming the field
and the path: the local evaluator would read it as the number, a document
store and the SQL engines as an object, and a grant's condition or a
caller's filter would find the row on one executor only.

Each write is planned as a host plans it and run on the local evaluator,
mongomock and the SQL engines; the stored collections are read back before
and after.
"""
import pytest

import orvane_py as ov
from host_fill import filled
from sql_harness import Table
from test_write_identity import EXECUTORS, answered, changes_or_refusal, open_store

LEVELED = {"userId": "g1", "roles": ["leveled"]}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
COLUMNS = {"title": "text", "meta": "json", "tags": "json", "level": "float"}
TABLES = [Table("cards", COLUMNS), Table("cards_deleted", {**COLUMNS, **STAMPS}),
          Table("pings", {"ref": "text"}), Table("pings_deleted", {"ref": "text", **STAMPS})]
SEED = {"cards": [{"_id": "c1", "title": "t1", "meta": {"level": 1}, "tags": [1]}],
        "cards_deleted": [], "pings": [], "pings_deleted": []}
LONG = {"$numberLong": "1"}


def registry():
    reg = ov.Registry()
    reg.register({"name": "Card", "collection": "cards", "timestamps": False,
                  "fields": {"title": "string", "meta": "object", "tags": "array", "level": "number"}})
    # A ping's insert files a card whose meta holds a wrapper.
    reg.register({"name": "Ping", "collection": "pings", "timestamps": False, "fields": {"ref": "string"},
                  "triggers": {"insert": [{"name": "file", "op": "insert", "into": "Card",
                                           "data": {"_id": "{{root.ref}}", "meta": {"level": LONG}}}],
                               "update": [{"name": "level", "op": "update", "into": "Card",
                                           "condition": {"_id": "{{root.ref}}"},
                                           "data": {"$set": {"meta.level": LONG}}}]}})
    reg.set_rbac({"grants": [{"role": "leveled", "model": "Card", "actions": ["read", "insert", "update"],
                              "condition": {"meta.level": 1}},
                             {"role": "leveled", "model": "Ping", "actions": ["read", "insert", "update"]}]})
    return reg


def run(plan_call):
    """A host's steps for a plan: its command, a nested mutation's steps or
    a trigger's, the probe answered."""
    def steps(store, reg):
        plan = answered(store, reg, lambda r, probe: plan_call(r, probe or {}))
        for step in plan.get("steps") or [plan]:
            store.run(reg, step["command"])
        for step in plan.get("triggers") or []:
            store.run(reg, filled(step, lambda text: "c9")["command"])
    return steps


def wrapped(field, path):
    return ("refused", "other", f'字段 "{field}" 的写入值在路径 "{path}" 处含数值包装')


def card(**fields):
    return {"cards": [SEED["cards"][0], {"_id": "c9", **fields}]}


# Each write and what it leaves: a refusal (its code and a text the message
# holds) with every stored row as before, or the collections it changed, the
# same on every executor. The leveled role's writes and the host's own
# (without a context) alike.
WRITES = {
    "insert-inside-an-object": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {"level": LONG}},
                                                               ctx=LEVELED)), wrapped("meta", "meta.level")),
    "host-insert-inside-an-object": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {"level": LONG}})),
                                     wrapped("meta", "meta.level")),
    "insert-an-array-element": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "tags": [1, {"$numberInt": "2"}]})),
                                wrapped("tags", "tags.1")),
    "insert-deep": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {"a": [{"b": {
        "$numberDouble": "1.5"}}]}})), wrapped("meta", "meta.a.0.b")),
    "insert-the-whole-field": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {"$numberDecimal": "1"}})),
                               wrapped("meta", "meta")),
    "insert-many-second": (run(lambda r, p: r.plan_insert_many("Card", [{"_id": "c8"}, {"_id": "c9", "meta": {
        "level": LONG}}], ctx=LEVELED)), wrapped("meta", "meta.level")),
    "update-sets-a-path": (run(lambda r, p: r.plan_update("Card", {"_id": "c1"}, {"$set": {"meta.level": LONG}},
                                                          ctx=LEVELED, **p)), wrapped("meta", "meta.level")),
    "update-field-values": (run(lambda r, p: r.plan_update("Card", {"_id": "c1"}, {"meta": {"level": LONG}},
                                                           ctx=LEVELED, **p)), wrapped("meta", "meta.level")),
    "update-many-sets-inside": (run(lambda r, p: r.plan_update_many("Card", {"_id": "c1"}, {"$set": {"meta.x": [{
        "$numberDecimal": "1"}]}})), wrapped("meta", "meta.x.0")),
    "update-many-pushes": (run(lambda r, p: r.plan_update_many("Card", {"_id": "c1"}, {"$push": {"tags": LONG}})),
                           wrapped("tags", "tags")),
    "update-many-adds-each": (run(lambda r, p: r.plan_update_many("Card", {"_id": "c1"}, {"$addToSet": {
        "tags": {"$each": [2, LONG]}}})), wrapped("tags", "tags.$each.1")),
    "update-many-max": (run(lambda r, p: r.plan_update_many("Card", {"_id": "c1"}, {"$max": {
        "meta.level": {"$numberInt": "5"}}})), wrapped("meta", "meta.level")),
    "upsert-data": (run(lambda r, p: r.plan_upsert("Card", {"_id": "c9"}, {"meta": {"level": LONG}}, ctx=LEVELED)),
                    wrapped("meta", "meta.level")),
    "upsert-condition-seed": (run(lambda r, p: r.plan_upsert("Card", {"_id": "c9", "meta.level": LONG},
                                                             {"title": "t"})), wrapped("meta", "meta.level")),
    "update-upsert-on-insert": (run(lambda r, p: r.plan_update("Card", {"_id": "c9"}, {
        "$setOnInsert": {"meta": {"level": LONG}}}, {"upsert": True})), wrapped("meta", "meta.level")),
    "mutation": (run(lambda r, p: r.plan_mutation("Card", {"_id": "c9", "meta": {"level": LONG}}, ctx=LEVELED)),
                 wrapped("meta", "meta.level")),
    "trigger-insert": (run(lambda r, p: r.plan_insert("Ping", {"_id": "p1", "ref": "c9"}, ctx=LEVELED)),
                       wrapped("meta", "meta.level")),
    "trigger-update": (run(lambda r, p: r.plan_update("Ping", {"_id": "p1"}, {"ref": "c9"}, ctx=LEVELED, **p)),
                       wrapped("meta", "meta.level")),
    # A field of a number type takes the number alone, as before.
    "insert-a-wrapper-where-a-number-is-declared": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9",
                                                                                            "level": LONG})),
                                                    ("refused", "other", '字段 "level" 声明为 number')),
    # The number itself, and keys that only resemble a wrapper's, are written.
    "insert-the-number": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {"level": 1}}, ctx=LEVELED)),
                          card(meta={"level": 1})),
    "insert-lookalike-keys": (run(lambda r, p: r.plan_insert("Card", {"_id": "c9", "meta": {
        "level": 1, "numberLong": "1", "x": {"$numberLong_": 1}}}, ctx=LEVELED)),
        card(meta={"level": 1, "numberLong": "1", "x": {"$numberLong_": 1}})),
}


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


@pytest.mark.parametrize("case", WRITES.values(), ids=WRITES.keys())
def test_a_number_wrapper_inside_a_written_value_is_refused(executor, case):
    steps, expected = case
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        reg = registry()
        if not changes_or_refusal(store, reg, steps, expected):
            return
        [command] = reg.plan_query("Card { title }", {}, LEVELED)["commands"]
        assert sorted(d["_id"] for d in store.run(reg, command)) == ["c1", "c9"]
    finally:
        store.close()


def test_the_local_evaluator_reads_a_wrapper_in_a_hosts_snapshot_as_its_number():
    # A host that stores Extended JSON as it is hands the local evaluator
    # rows such as this; it compares the number the wrapper names.
    reg = registry()
    snapshot = {"cards": [{"_id": "c1", "meta": {"level": {"$numberLong": "1"}}}, {"_id": "c2", "meta": {"level": 2}}]}
    command = {"kind": "find", "collection": "cards", "filter": {"meta.level": 1}, "projection": None}
    assert [d["_id"] for d in reg.local_eval(snapshot, command)["result"]] == ["c1"]
