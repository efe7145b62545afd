"""A relation whose keys are numbers of two kinds, an "int" field (a BIGINT
column) on one side and a "number" field (a DOUBLE column) on the other,
joins exactly what the local evaluator joins: an integer meets a double only
where the double holds that very integer (2^53 + 1 never meets 2^53, 2^63 - 1
never 2^63, 2 never 2.5). PostgreSQL and MariaDB would compare both as
doubles.

Each way a plan joins by the relation (lookups either way, a windowed one, a
two-phase read, computed relation aggregates, relation-aggregate conditions
and their drill-downs, group keys through the relation) runs on the local
evaluator, mongomock, SQLite, PostgreSQL and MariaDB over the same stored
rows.
"""
import json

import pytest

import orvane_py as ov
from host_fill import filled
from sql_harness import Table
from test_condition_meaning import ReadingStore, outcome
from test_relation_key_paths import number_by_value as exact
from test_write_identity import EXECUTORS, open_store

TOP = 2**63
MODELS = [
    {"name": "Acct", "collection": "accts", "timestamps": False, "fields": {"num": "int", "label": "string"},
     "relations": {"ledgers": {"model": "Ledger", "localField": "num", "foreignField": "acct"}},
     "computes": {"entries": {"agg": {"$count": "ledgers"}}, "total": {"agg": {"$sum": "ledgers.amt"}}}},
    {"name": "Ledger", "collection": "ledgers", "timestamps": False,
     "fields": {"acct": "number", "amt": "int", "note": "string"},
     "relations": {"owner": {"model": "Acct", "type": "one", "localField": "acct", "foreignField": "num"},
                   "lines": {"model": "Line", "localField": "amt", "foreignField": "weight"}}},
    {"name": "Line", "collection": "lines", "timestamps": False, "fields": {"weight": "number", "text": "string"}},
    # A key inside an object field is a JSON number, an integer or a double.
    {"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"refs": "object", "name": "string"},
     "relations": {"ledgers": {"model": "Ledger", "localField": "refs.n", "foreignField": "acct"},
                   "accts": {"model": "Acct", "localField": "refs.n", "foreignField": "num"}}},
]
TABLES = [Table("accts", {"num": "int", "label": "text"}),
          Table("ledgers", {"acct": "float", "amt": "int", "note": "text"}),
          Table("lines", {"weight": "float", "text": "text"}),
          Table("tags", {"refs": "json", "name": "text"})]
# Integers one past a double's reach meet no double; the doubles nearest
# them, and -2^63, meet their own integers only.
SEED = {
    "accts": [{"_id": "a1", "num": 2**53 + 1, "label": "A"}, {"_id": "a2", "num": 2**53, "label": "B"},
              {"_id": "a3", "num": TOP - 1, "label": "C"}, {"_id": "a4", "num": 2, "label": "D"},
              {"_id": "a5", "num": -TOP, "label": "E"}],
    "ledgers": [{"_id": "l1", "acct": float(2**53), "amt": 2**53 + 1, "note": "w"},
                {"_id": "l2", "acct": float(TOP), "amt": 7, "note": "x"},
                {"_id": "l3", "acct": 2.5, "amt": 2**53, "note": "y"},
                {"_id": "l4", "acct": 2.0, "amt": 3, "note": "z"},
                {"_id": "l5", "acct": -float(TOP), "amt": 7, "note": "v"}],
    "lines": [{"_id": "n1", "weight": float(2**53), "text": "p"}, {"_id": "n2", "weight": 3.0, "text": "q"},
              {"_id": "n3", "weight": 7.5, "text": "r"}],
    "tags": [{"_id": "t1", "refs": {"n": 2**53 + 1}, "name": "i"}, {"_id": "t2", "refs": {"n": 2**53}, "name": "j"},
             {"_id": "t3", "refs": {"n": 2}, "name": "k"}, {"_id": "t4", "refs": {"n": 2.5}, "name": "l"},
             {"_id": "t5", "refs": {"n": float(2**53)}, "name": "m"}],
}


def registry():
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    return reg


@pytest.fixture(params=EXECUTORS)
def store(request):
    s = open_store(request.param, kind=ReadingStore, seed=SEED, tables=TABLES)
    yield s
    s.close()


def read(text, params=None):
    def run(store, reg):
        plan = reg.plan_query(text, params or {}, None)
        if plan["mode"] == "two_phase":
            ids = [d["_id"] for d in store.run(reg, plan["commands"][0])]
            docs = store.run(reg, filled(plan, lambda _: ids)["commands"][1])
            docs = reg.restore_sort_order(docs, ids, plan["sort"])["items"]
        else:
            [command] = plan["commands"]
            docs = store.run(reg, command)
        if plan.get("postprocess") is not None:
            docs = reg.prepare_query(plan["postprocess"], docs, None)["items"]
        return sorted(exact(docs), key=lambda d: json.dumps(d, sort_keys=True))
    return run


def accts(*pairs, key=None):
    """Documents of accounts: (id, label, what `key` holds)."""
    return sorted(({"_id": i, "label": label, **({key: v} if key else {})} for i, label, v in pairs),
                  key=lambda d: json.dumps(d, sort_keys=True))


def tags(*rows, key):
    return sorted(({"_id": i, "name": name, key: v} for i, name, v in rows), key=lambda d: json.dumps(d, sort_keys=True))


def notes(*names):
    return [{"note": n} for n in names]


BY_NOTE = {"note": 1}
LOOKUPS = accts(("a1", "A", []), ("a2", "B", notes("w")), ("a3", "C", []), ("a4", "D", notes("z")),
                ("a5", "E", notes("v")), key="ledgers")
# (id, read, the documents every executor gives); mongomock runs no $lookup
# with a pipeline.
READS = [
    ("lookup-int-to-number", read("Acct { label ledgers(sort: @s) { note } }", {"s": BY_NOTE}), LOOKUPS),
    ("lookup-number-to-int", read("Ledger { note owner { label } }"), sorted(exact([
        {"_id": "l1", "note": "w", "owner": {"label": "B"}}, {"_id": "l2", "note": "x", "owner": None},
        {"_id": "l3", "note": "y", "owner": None}, {"_id": "l4", "note": "z", "owner": {"label": "D"}},
        {"_id": "l5", "note": "v", "owner": {"label": "E"}}]), key=lambda d: json.dumps(d, sort_keys=True))),
    ("windowed-lookup", read("Acct { label ledgers(sort: @s, limit: @l) { note } }", {"s": BY_NOTE, "l": 1}), LOOKUPS),
    ("two-phase-read", read("Acct(sort: @s, limit: @l) { label ledgers(sort: @s2) { note } }",
                            {"s": {"label": 1}, "l": 5, "s2": BY_NOTE}), LOOKUPS),
    ("nested-lookup", read("Acct(condition: @c) { label ledgers { note lines { text } } }",
                           {"c": {"_id": {"$in": ["a2", "a4"]}}}),
     accts(("a2", "B", [{"note": "w", "lines": []}]), ("a4", "D", [{"note": "z", "lines": [{"text": "q"}]}]),
           key="ledgers")),
    ("computed-aggregates", read("Acct { label entries total }"), sorted(exact([
        {"_id": "a1", "label": "A", "entries": 0, "total": None}, {"_id": "a2", "label": "B", "entries": 1,
                                                                   "total": 2**53 + 1},
        {"_id": "a3", "label": "C", "entries": 0, "total": None}, {"_id": "a4", "label": "D", "entries": 1, "total": 3},
        {"_id": "a5", "label": "E", "entries": 1, "total": 7}]), key=lambda d: json.dumps(d, sort_keys=True))),
    ("aggregate-condition", read("Acct(condition: @c) { label }", {"c": {"ledgers": {"$count": {"$gte": 1}}}}),
     accts(("a2", "B", None), ("a4", "D", None), ("a5", "E", None))),
    ("aggregate-condition-negated", read("Acct(condition: @c) { label }", {"c": {"ledgers": {"$exists": False}}}),
     accts(("a1", "A", None), ("a3", "C", None))),
    ("drill-down", read("Acct(condition: @c) { label }",
                        {"c": {"ledgers": {"$filter": {"lines.text": "q"}, "$exists": True}}}),
     accts(("a4", "D", None))),
    ("drill-down-beyond-2^53", read("Acct(condition: @c) { label }",
                                    {"c": {"ledgers": {"$filter": {"lines.text": "p"}, "$exists": True}}}), []),
    ("lookup-from-a-json-number-to-doubles", read("Tag { name ledgers { note } }"), tags(
        ("t1", "i", notes()), ("t2", "j", notes("w")), ("t3", "k", notes("z")), ("t4", "l", notes("y")),
        ("t5", "m", notes("w")), key="ledgers")),
    ("lookup-from-a-json-number-to-integers", read("Tag { name accts { label } }"), tags(
        ("t1", "i", [{"label": "A"}]), ("t2", "j", [{"label": "B"}]), ("t3", "k", [{"label": "D"}]), ("t4", "l", []),
        ("t5", "m", [{"label": "B"}]), key="accts")),
    ("group-key-through-the-relation", read("Ledger(group: @g) { owner.label n }",
                                            {"g": {"by": ["owner.label"], "agg": {"n": {"$count": "*"}}}}), None),
]


def grouped(docs):
    """Group keys as pairs, whichever shape an executor gives them."""
    return sorted(((d["owner.label"] if "owner.label" in d else (d.get("owner") or {}).get("label"), d["n"])
                   for d in docs), key=repr)


@pytest.mark.parametrize("read, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_a_relation_between_number_kinds_joins_exactly(store, read, expected):
    got = outcome(lambda: read(store, registry()))
    if store.name == "mongomock":
        return  # runs no $lookup with a pipeline
    assert got[0] == "ok", got
    if expected is None:
        assert grouped(got[1]) == sorted([(None, 2), ("B", 1), ("D", 1), ("E", 1)], key=repr)
    else:
        assert got[1] == expected


def test_a_read_across_sources_joins_exactly(store):
    # Each source's unit runs on the executor; the merge meets the keys by
    # their exact values too.
    reg = ov.Registry()
    reg.register_batch([{"defn": MODELS[0], "location": {"source": "a"}},
                        {"defn": MODELS[1], "location": {"source": "b"}},
                        {"defn": MODELS[2], "location": {"source": "b"}}], None)
    plan = reg.plan_federated("Acct { label ledgers { note } }", ds_config={"sources": {"a": "local", "b": "local"}})
    results = [store.run(reg, unit["commands"][0]) for unit in plan["sources"]]
    merged = reg.prepare_query(plan["postprocess"], reg.merge_federated(plan, results), None)["items"]
    assert sorted(exact(merged), key=lambda d: json.dumps(d, sort_keys=True)) == LOOKUPS


# jsonb keeps the double 2^60 as 1152921504606847000, which an integer of
# that value is too: where a stored key may be either and the other side
# holds one of them, PostgreSQL fails the statement rather than guess.
NEAR = 1152921504606847000
BIG_SEED = {
    "accts": [{"_id": "b1", "num": 2**60, "label": "P"}, {"_id": "b2", "num": NEAR, "label": "Q"}],
    "ledgers": [{"_id": "m1", "acct": 2.0**60, "amt": 1, "note": "s"}],
    "lines": [],
    "tags": [{"_id": "u1", "refs": {"n": 2.0**60}, "name": "d"}, {"_id": "u2", "refs": {"n": 2**60}, "name": "i"},
             {"_id": "u3", "refs": {"n": NEAR}, "name": "s"}],
}
UNDECIDED = "无从分辨，无法判断能否连接（拒绝连接）"
BIG_READS = [
    ("to-integers", read("Tag { name accts { label } }"),
     tags(("u1", "d", [{"label": "P"}]), ("u2", "i", [{"label": "P"}]), ("u3", "s", [{"label": "Q"}]), key="accts")),
    ("to-doubles", read("Tag { name ledgers { note } }"),
     tags(("u1", "d", notes("s")), ("u2", "i", notes("s")), ("u3", "s", notes()), key="ledgers")),
]


@pytest.mark.parametrize("executor", [e for e in EXECUTORS if e != "mongomock"])  # mongomock: no $lookup pipeline
@pytest.mark.parametrize("read, expected", [c[1:] for c in BIG_READS], ids=[c[0] for c in BIG_READS])
def test_a_json_key_past_2_53_joins_exactly_or_fails(executor, read, expected):
    s = open_store(executor, kind=ReadingStore, seed=BIG_SEED, tables=TABLES)
    try:
        got = outcome(lambda: read(s, registry()))
    finally:
        s.close()
    if executor == "postgres":
        assert got[0] == "error" and UNDECIDED in got[1], got
    else:
        assert got == ("ok", expected)
