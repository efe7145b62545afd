"""Declared unique keys hold on every executor: no write leaves a second
document with the value of a unique index, whether the local evaluator,
a document store with the index, or a SQL table with it runs the write.

Each write is planned as a host plans it and run on the local evaluator,
mongomock (its indexes created partial, as README "Definitions" says) and
the SQL engines; the stored documents are read back after it.
"""
import pytest

import orvane_py as ov
from sql_harness import Table
from test_write_identity import executor, fails, open_store, update  # noqa: F401 - the fixture

CLERK = {"userId": "c1", "roles": ["clerk"]}
ALL = ["read", "insert", "update", "remove"]
MODELS = [
    # A stock line: one per SKU, one per bin of a warehouse, one per code.
    {"name": "Stock", "collection": "stocks", "timestamps": False,
     "fields": {"sku": "string", "warehouseId": "string", "bin": "string", "code": "int", "qty": "int"},
     "indexes": [{"keys": {"sku": 1}, "options": {"unique": True}},
                 {"keys": {"warehouseId": 1, "bin": 1}, "options": {"unique": True}},
                 {"keys": {"code": 1}, "options": {"unique": True}},
                 {"keys": {"qty": 1}}]},
]
GRANTS = {"grants": [{"role": "clerk", "model": "Stock", "actions": ALL, "condition": {"warehouseId": "wh_1"}}]}
TABLES = [Table("stocks", {"sku": "text", "warehouseId": "text", "bin": "text", "code": "int", "qty": "int"},
                unique=(("sku",), ("warehouseId", "bin"), ("code",)))]
SEED = {"stocks": [
    {"_id": "s1", "sku": "K", "warehouseId": "wh_2", "bin": "b1", "code": 1, "qty": 1},
    {"_id": "s2", "sku": "L", "warehouseId": "wh_1", "bin": "b1", "code": 2, "qty": 1},
    {"_id": "s3", "warehouseId": "wh_1", "qty": 3},
]}


def registry():
    reg = ov.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(GRANTS)
    return reg


def upsert(condition, data, ctx):
    return lambda s, r: s.run(r, r.plan_upsert("Stock", condition, data, new_id="s9", ctx=ctx)["command"])


def insert(*docs, ctx=CLERK):
    if len(docs) == 1:
        return lambda s, r: s.run(r, r.plan_insert("Stock", docs[0], ctx=ctx)["command"])
    return lambda s, r: s.run(r, r.plan_insert_many("Stock", list(docs), ctx=ctx)["command"])


def update_one(_id, data):
    return lambda s, r: update(s, r, "Stock", {"_id": _id}, data, None)


def update_many(condition, data):
    return lambda s, r: s.run(r, r.plan_update_many("Stock", condition, data)["command"])


# A write that would store a second holder of a key changes nothing (a
# document store, which has no transaction here, keeps the documents a
# many-document write stored before the one that failed: `partial`).
@pytest.mark.parametrize("write, partial", [
    # The clerk: K is stored in another warehouse, so the grant's
    # guard fails and the upsert would insert K again in wh_1.
    (upsert({"sku": "K"}, {"qty": 5}, CLERK), False),
    (upsert({"$and": [{"sku": "K"}, {"warehouseId": "wh_1"}]}, {"qty": 5}, None), False),
    (upsert({"_id": "s9"}, {"sku": "K", "warehouseId": "wh_1"}, CLERK), False),
    (insert({"_id": "s9", "sku": "K", "warehouseId": "wh_1"}), False),
    (insert({"_id": "s9", "warehouseId": "wh_1", "bin": "b1"}), False),
    (insert({"_id": "s9", "warehouseId": "wh_1", "code": 1.0}), False),
    (insert({"_id": "s8", "sku": "M", "warehouseId": "wh_1"}, {"_id": "s9", "sku": "K", "warehouseId": "wh_1"}),
     True),
    (insert({"_id": "s8", "sku": "M", "warehouseId": "wh_1"}, {"_id": "s9", "sku": "M", "warehouseId": "wh_1"}),
     True),
    (update_one("s2", {"sku": "K"}), False),
    (update_one("s3", {"bin": "b1"}), False),
    (update_many({"warehouseId": "wh_1"}, {"sku": "Z"}), True),
], ids=["upsert-under-grant", "upsert-host-guard", "upsert-data", "insert", "insert-two-fields",
        "insert-number-of-another-kind", "insert-many", "insert-many-repeats", "update", "update-two-fields",
        "update-many"])
def test_a_second_holder_of_a_unique_key_is_never_stored(executor, write, partial):
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        reg = registry()
        failed = fails(lambda: write(store, reg))
        after = store.stored(reg, "stocks")
        for fields in (("sku",), ("warehouseId", "bin"), ("code",)):
            keys = [tuple(d.get(f) for f in fields) for d in after if all(d.get(f) is not None for f in fields)]
            assert len(keys) == len(set(keys)), fields
        if store.mongo is not None and partial:
            return
        assert after == SEED["stocks"]
        # SQL's upsert whose guard fails on a stored key changes nothing and
        # hands nothing back; every other executor refuses the write.
        assert failed or store.db is not None
    finally:
        store.close()


@pytest.mark.parametrize("write, stored", [
    # Missing and null keys clash with nothing, as NULL in a SQL column.
    (insert({"_id": "s9", "warehouseId": "wh_1", "qty": 1}), {"_id": "s9", "warehouseId": "wh_1", "qty": 1}),
    (insert({"_id": "s9", "sku": "k", "warehouseId": "wh_2", "bin": "b2", "code": 3}, ctx=None),
     {"_id": "s9", "sku": "k", "warehouseId": "wh_2", "bin": "b2", "code": 3}),
    # The holder writes its own key again.
    (update_one("s1", {"sku": "K", "qty": 9}), {"_id": "s1", "sku": "K", "warehouseId": "wh_2", "bin": "b1",
                                                "code": 1, "qty": 9}),
    (upsert({"sku": "L"}, {"qty": 7}, CLERK), {"_id": "s2", "sku": "L", "warehouseId": "wh_1", "bin": "b1",
                                               "code": 2, "qty": 7}),
], ids=["no-key", "other-values", "update-own-key", "upsert-own-key"])
def test_writes_that_keep_every_key_once_are_stored(executor, write, stored):
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        reg = registry()
        write(store, reg)
        after = {d["_id"]: d for d in store.stored(reg, "stocks")}
        assert after[stored["_id"]] == stored
        assert [d for d in after.values() if d["_id"] != stored["_id"]] == \
            [d for d in SEED["stocks"] if d["_id"] != stored["_id"]]
    finally:
        store.close()


def test_the_local_evaluator_names_the_index_and_the_value():
    reg = registry()
    with pytest.raises(RuntimeError, match=r'\(bin, warehouseId\).*\("b1", "wh_1"\)'):
        reg.local_eval(SEED, reg.plan_insert("Stock", {"_id": "s9", "warehouseId": "wh_1", "bin": "b1"})["command"])
    # A removal and a read never fail on keys a host's snapshot repeats.
    twice = {"stocks": SEED["stocks"] + [{"_id": "s4", "sku": "K"}]}
    assert reg.local_eval(twice, {"kind": "deleteMany", "collection": "stocks", "filter": {"_id": "s3"}})
    # Nor an update that leaves them as they were.
    reply = reg.local_eval(twice, reg.plan_update_many("Stock", {"_id": "s4"}, {"qty": 2})["command"])
    assert reply["collections"]["stocks"][-1] == {"_id": "s4", "sku": "K", "qty": 2}
    # A collection no model is registered for keeps no keys.
    plain = {"kind": "insertOne", "collection": "other", "doc": {"_id": "o2", "sku": "K"}}
    reg.local_eval({"other": [{"_id": "o1", "sku": "K"}]}, plain)
