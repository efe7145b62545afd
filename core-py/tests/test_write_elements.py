"""A write through array elements stays inside its grant: under a grant on
the path "meta.desk", a written path that reaches it once its positions
("0", "$", "$[]", "$[name]") are read as "any element" is judged as a write
of "meta.desk" itself, by every planner, while a path beside it is written.

Each write is planned as a host plans it (the permission probe run and
answered, trigger steps filled) and run on the local evaluator, mongomock and
the SQL engines over one set of stored rows; the stored collections are read
back before and after.
"""
import pytest

import orvane_py as ov
from host_fill import filled
from sql_harness import Table
from test_write_identity import DENIED, EXECUTORS, answered, changes_or_refusal, open_store

ALL = ["read", "insert", "update", "remove"]
DESKED = {"userId": "d1", "roles": ["desked"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
COLUMNS = {"title": "text", "meta": "json"}
TABLES = [Table("cards", COLUMNS), Table("cards_deleted", {**COLUMNS, **STAMPS}),
          Table("pings", {"ref": "text"}), Table("pings_deleted", {"ref": "text", **STAMPS})]
# The news desk's cards: c1 through the first element of an array, c2 as an
# object; c3 is another desk's.
SEED = {"cards": [{"_id": "c1", "title": "t1", "meta": [{"desk": "news"}, {"desk": "x"}]},
                  {"_id": "c2", "title": "t2", "meta": {"desk": "news", "n": [{"desk": "y"}]}},
                  {"_id": "c3", "title": "t3", "meta": [{"desk": "sport"}]}],
        "cards_deleted": [], "pings": [{"_id": "p0", "ref": "c1"}], "pings_deleted": []}
C1 = SEED["cards"][0]


def ping_trigger(name, update):
    return {"name": name, "op": "update", "into": "Card", "condition": {"_id": "{{root.ref}}"}, "data": update}


def registry():
    reg = ov.Registry()
    reg.register({"name": "Card", "collection": "cards", "timestamps": False,
                  "fields": {"title": "string", "meta": "object"}})
    # A ping's insert updates the card it names.
    reg.register({"name": "Ping", "collection": "pings", "timestamps": False, "fields": {"ref": "string"},
                  "triggers": {"insert": [ping_trigger("reset", {"$set": {"meta.0.desk": "x"}})],
                               "update": [ping_trigger("note", {"$set": {"meta.1.note": "seen"}})]}})
    reg.set_rbac({"grants": [{"role": "desked", "model": "Card", "actions": ALL, "condition": {"meta.desk": "news"}},
                             {"role": "desked", "model": "Ping", "actions": ALL}]})
    return reg


def update_one(condition, update, ctx=DESKED, options=None):
    """plan_update as a host runs it, the probe answered."""
    def steps(store, reg):
        plan = answered(store, reg, lambda r, probe: r.plan_update("Card", condition, update, options, 0, ctx,
                                                                   **(probe or {})))
        store.run(reg, plan["command"])
    return steps


def update_many(condition, update, ctx=DESKED):
    return lambda store, reg: store.run(reg, reg.plan_update_many("Card", condition, update, ctx=ctx)["command"])


def upsert(condition, data, ctx=DESKED):
    return lambda store, reg: store.run(reg, answered(store, reg, lambda r, probe: r.plan_upsert(
        "Card", condition, data, None, 0, "", ctx, **(probe or {})))["command"])


def ping(plan_call):
    """A ping written, then its trigger steps, filled from the ping."""
    def steps(store, reg):
        plan, root = plan_call(reg)
        store.run(reg, plan["command"])
        for step in plan["triggers"]:
            store.run(reg, filled(step, lambda text: root[text[len("{{root."):-len("}}")]])["command"])
    return steps


def refusal(code, names):
    return ("refused", code, names)


def cards(c1):
    return {"cards": [c1, *SEED["cards"][1:]]}


SQL_PATHS = "SQL 后端不支持点号路径更新字段"


def or_sql_refuses(collections):
    """Written by the local evaluator and a document store; the SQL
    translation writes no path inside a JSON column and refuses it."""
    return {"*": collections, "sql": ("error", SQL_PATHS)}


DESK = refusal(DENIED, '"meta.desk"')
AT_C1 = {"_id": "c1"}
BY_DESK = {"_id": "c1", "meta.desk": "news"}
# Each write and what it leaves: a refusal (its code and a text the message
# names) with every stored row as before, or the collections it changed, the
# same on every executor.
WRITES = {
    # A position into the array the grant's path crosses.
    "update-sets-the-desk-of-an-element": (update_one(AT_C1, {"$set": {"meta.0.desk": "x"}}), DESK),
    "update-sets-an-element": (update_one(AT_C1, {"$set": {"meta.0": {"q": 1}}}), DESK),
    "update-sets-another-element": (update_one(AT_C1, {"$set": {"meta.1": {"q": 1}}}), DESK),
    "update-unsets-an-element": (update_one(AT_C1, {"$unset": {"meta.0": ""}}), DESK),
    "update-unsets-the-desk-of-an-element": (update_one(AT_C1, {"$unset": {"meta.0.desk": ""}}), DESK),
    "update-renames-into-an-element": (update_one(AT_C1, {"$rename": {"title": "meta.0.desk"}}), DESK),
    "update-positional": (update_one(BY_DESK, {"$set": {"meta.$.desk": "x"}}), DESK),
    "update-all-positional": (update_one(AT_C1, {"$set": {"meta.$[].desk": "x"}}), DESK),
    "update-filtered-positional": (update_one(AT_C1, {"$set": {"meta.$[e].desk": "x"}}, options={
        "arrayFilters": [{"e.desk": "news"}]}), DESK),
    "update-upsert-sets-an-element": (update_one(AT_C1, {"$set": {"meta.0.desk": "x"}}, options={"upsert": True}),
                                      DESK),
    "update-many-sets-the-desk-of-an-element": (update_many(AT_C1, {"$set": {"meta.0.desk": "x"}}), DESK),
    "update-many-incs-the-desk-of-an-element": (update_many(AT_C1, {"$inc": {"meta.0.desk": 1}}), DESK),
    "update-many-sets-another-element": (update_many(AT_C1, {"$set": {"meta.1": {"desk": "x"}}}), DESK),
    "update-many-pushes-into-an-element": (update_many(AT_C1, {"$push": {"meta.0.desk": "x"}}), DESK),
    "update-many-on-an-object": (update_many({"_id": "c2"}, {"$set": {"meta.0.desk": "x"}}), DESK),
    "update-many-a-position-in-the-desk": (update_many(AT_C1, {"$set": {"meta.desk.0": "x"}}), DESK),
    "upsert-seeds-an-element": (upsert({"_id": "c9", "meta.0.desk": "x"}, {"title": "t"}), DESK),
    "trigger-sets-the-desk-of-an-element": (ping(lambda r: (r.plan_insert("Ping", {"_id": "p1", "ref": "c1"},
                                                                          ctx=DESKED), {"ref": "c1"})), DESK),
    "mutation-data-takes-no-path": (lambda store, reg: reg.plan_mutation("Card", {"_id": "c1", "meta.0.desk": "x"},
                                                                         ctx=DESKED),
                                    refusal("other", '"meta.0.desk"')),
    # Paths beside the grant's, through the same elements, are written.
    "update-sets-beside-the-desk": (update_one(AT_C1, {"$set": {"meta.1.note": "n"}}),
                                    or_sql_refuses(cards({**C1, "meta": [{"desk": "news"}, {"desk": "x", "note": "n"}]}))),
    "update-many-incs-beside-the-desk": (update_many(AT_C1, {"$inc": {"meta.0.n": 2}}),
                                         or_sql_refuses(cards({**C1, "meta": [{"desk": "news", "n": 2}, {"desk": "x"}]}))),
    "update-many-below-another-key": (update_many({"_id": "c2"}, {"$set": {"meta.n.0.q": 1}}),
                                      or_sql_refuses({"cards": [C1, {**SEED["cards"][1], "meta": {"desk": "news", "n": [
                                          {"desk": "y", "q": 1}]}}, SEED["cards"][2]]})),
    "update-writes-the-whole-array": (update_one(AT_C1, {"$set": {"meta": [{"desk": "x"}, {"desk": "news"}]}}),
                                      cards({**C1, "meta": [{"desk": "x"}, {"desk": "news"}]})),
    "trigger-sets-beside-the-desk": (ping(lambda r: (r.plan_update("Ping", {"_id": "p0"}, {"ref": "c1"},
                                                                   ctx=DESKED), {"ref": "c1"})),
                                     or_sql_refuses(cards({**C1, "meta": [{"desk": "news"}, {"desk": "x", "note": "seen"}]}))),
    # A caller no condition bounds writes an element's desk.
    "admin-sets-the-desk-of-an-element": (update_many(AT_C1, {"$set": {"meta.0.desk": "x"}}, ctx=ADMIN),
                                          or_sql_refuses(cards({**C1, "meta": [{"desk": "x"}, {"desk": "x"}]}))),
}


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


@pytest.mark.parametrize("case", WRITES.values(), ids=WRITES.keys())
def test_a_write_through_array_elements_stays_inside_the_grant(executor, case):
    steps, expected = case
    if isinstance(expected, dict) and "*" in expected:
        expected = expected["*"] if executor in ("local", "mongomock") else expected["sql"]
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        changes_or_refusal(store, registry(), steps, expected)
    finally:
        store.close()


def test_the_grants_rows_read_the_same_after_every_allowed_write(executor):
    # What the news desk reads is what it wrote into: the writes above that
    # pass leave c1 and c2 its own on every executor.
    store = open_store(executor, seed=SEED, tables=TABLES)
    try:
        reg = registry()
        for name in ("update-sets-beside-the-desk", "update-many-incs-beside-the-desk",
                     "update-many-below-another-key", "update-writes-the-whole-array"):
            try:
                WRITES[name][0](store, reg)
            except RuntimeError as e:
                assert SQL_PATHS in str(e) and executor not in ("local", "mongomock")
        [command] = reg.plan_query("Card { title }", {}, DESKED)["commands"]
        assert sorted(d["_id"] for d in store.run(reg, command)) == ["c1", "c2"]
    finally:
        store.close()
