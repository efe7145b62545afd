"""A relation whose localField is a path inside an object field ("refs.id"):
each plan that reads it (lookups, nested lookups, computed relation
aggregates, group keys through it, relation-aggregate conditions) runs on the
local evaluator and on SQLite, PostgreSQL and MariaDB with the same
documents, and a read across sources joins by the same path. A key matches
only a value of its own JSON type, as a document store's equality does."""
import json

import pytest

import orvane_py as ov
from sql_harness import Table

MODELS = [
    {"name": "Item", "collection": "items", "timestamps": False, "fields": {"name": "string", "refs": "object"},
     "relations": {"tag": {"model": "Tag", "type": "one", "localField": "refs.id", "foreignField": "_id"},
                   "ranked": {"model": "Tag", "localField": "refs.rank", "foreignField": "rank"},
                   "flagged": {"model": "Tag", "localField": "refs.on", "foreignField": "on"}},
     "computes": {"tagCount": {"agg": {"$count": "ranked"}}, "rankSum": {"agg": {"$sum": "ranked.rank"}}}},
    {"name": "Tag", "collection": "tags", "timestamps": False,
     "fields": {"label": "string", "rank": "number", "on": "boolean", "meta": "object"},
     "relations": {"item": {"model": "Item", "type": "one", "localField": "meta.item", "foreignField": "_id"}}},
]
TABLES = [Table("items", {"name": "text", "refs": "json"}),
          Table("tags", {"label": "text", "rank": "float", "on": "bool", "meta": "json"})]
SEED = {
    "items": [
        {"_id": "i1", "name": "A", "refs": {"id": "t1", "rank": 2, "on": True}},
        # Keys of another JSON type than the foreign column's join nothing.
        {"_id": "i2", "name": "B", "refs": {"id": "t2", "rank": "2", "on": "true"}},
        {"_id": "i3", "name": "C"},
        {"_id": "i4", "name": "D", "refs": {"id": 1, "rank": 2.0, "on": False}},
        {"_id": "i5", "name": "E", "refs": {"id": None, "rank": None}},
        {"_id": "i6", "name": "F", "refs": {"id": ["t1"], "rank": {"n": 2}}},
    ],
    "tags": [
        {"_id": "t1", "label": "x", "rank": 2, "on": True, "meta": {"item": "i2"}},
        {"_id": "t2", "label": "y", "rank": 3, "on": False, "meta": {"item": "i1"}},
        {"_id": "1", "label": "one", "rank": 1, "on": False},
        {"_id": "t4", "label": "z", "rank": 2, "on": True, "meta": {"item": 4}},
    ],
}
BY_LABEL = {"label": 1}


def docs(*pairs):
    return [{"_id": f"i{n}", "name": name, **extra} for n, name, extra in pairs]


def labels(*names):
    return [{"label": n} for n in names]


# (id, query text, params, the documents prepare_query gives, by _id)
CASES = [
    ("to_one", "Item { name tag { label } }", {},
     docs((1, "A", {"tag": labels("x")[0]}), (2, "B", {"tag": labels("y")[0]}), (3, "C", {"tag": None}),
          (4, "D", {"tag": None}), (5, "E", {"tag": None}), (6, "F", {"tag": None}))),
    ("to_many_by_number", "Item { name ranked(sort: @s) { label } }", {"s": BY_LABEL},
     docs((1, "A", {"ranked": labels("x", "z")}), (2, "B", {"ranked": []}), (3, "C", {"ranked": []}),
          (4, "D", {"ranked": labels("x", "z")}), (5, "E", {"ranked": []}), (6, "F", {"ranked": []}))),
    ("to_many_by_boolean", "Item { name flagged(sort: @s) { label } }", {"s": BY_LABEL},
     docs((1, "A", {"flagged": labels("x", "z")}), (2, "B", {"flagged": []}), (3, "C", {"flagged": []}),
          (4, "D", {"flagged": labels("one", "y")}), (5, "E", {"flagged": []}), (6, "F", {"flagged": []}))),
    ("windowed", "Item { name ranked(sort: @s, limit: @l) { label } }", {"s": {"label": -1}, "l": 1},
     docs((1, "A", {"ranked": labels("z")}), (2, "B", {"ranked": []}), (3, "C", {"ranked": []}),
          (4, "D", {"ranked": labels("z")}), (5, "E", {"ranked": []}), (6, "F", {"ranked": []}))),
    ("nested_from_a_joined_row", "Item(condition: @c) { name tag { label item { name } } }",
     {"c": {"_id": {"$in": ["i1", "i2"]}}},
     docs((1, "A", {"tag": {**labels("x")[0], "item": {"name": "B"}}}),
          (2, "B", {"tag": {**labels("y")[0], "item": {"name": "A"}}}))),
    ("computed_aggregates", "Item { name tagCount rankSum }", {},
     docs((1, "A", {"tagCount": 2, "rankSum": 4}), (2, "B", {"tagCount": 0, "rankSum": None}),
          (3, "C", {"tagCount": 0, "rankSum": None}), (4, "D", {"tagCount": 2, "rankSum": 4}),
          (5, "E", {"tagCount": 0, "rankSum": None}), (6, "F", {"tagCount": 0, "rankSum": None}))),
    ("relation_aggregate_condition", "Item(condition: @c) { name }", {"c": {"ranked": {"$count": {"$gte": 2}}}},
     docs((1, "A", {}), (4, "D", {}))),
]


def make_registry():
    r = ov.Registry()
    for m in MODELS:
        r.register(m)
    return r


def number_by_value(value):
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, dict):
        return {k: number_by_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [number_by_value(v) for v in value]
    return value


def answered(reg, plan, run):
    """The documents a host hands on: the command's, then prepare_query's."""
    [cmd] = plan["commands"]
    got = run(cmd)
    if plan.get("postprocess") is not None:
        got = reg.prepare_query(plan["postprocess"], got, None)["items"]
    return sorted(number_by_value(got), key=lambda d: json.dumps(d, sort_keys=True))


@pytest.fixture
def seeded(engine):
    engine.create(*TABLES)
    for table in TABLES:
        engine.insert(table, SEED[table.collection])
    return engine


@pytest.mark.parametrize("gql, params, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_executor_joins_by_the_path(seeded, gql, params, expected):
    reg = make_registry()
    plan = reg.plan_query(gql, params, None)
    local = answered(reg, plan, lambda cmd: reg.local_eval(SEED, cmd)["result"])
    sql = answered(reg, plan, lambda cmd: seeded.documents(reg, reg.dialect_translate(seeded.backend, cmd)["stmts"][0]))
    assert local == expected
    assert sql == expected


def test_group_key_through_the_relation(seeded):
    reg = make_registry()
    plan = reg.plan_query("Item(group: @g, sort: @s) { tag.label n }",
                          {"g": {"by": ["tag.label"], "agg": {"n": {"$count": "*"}}}, "s": {"tag.label": 1}}, None)
    [cmd] = plan["commands"]

    # The local evaluator writes the key under the flat name "tag.label",
    # SQL nests it; the shape of grouped keys is not what this test is about.
    def counts(docs):
        return [(d["tag.label"] if "tag.label" in d else d["tag"]["label"], d["n"]) for d in docs]
    expected = [(None, 4), ("x", 1), ("y", 1)]
    assert counts(reg.local_eval(SEED, cmd)["result"]) == expected
    [stmt] = reg.dialect_translate(seeded.backend, cmd)["stmts"]
    assert counts(seeded.documents(reg, stmt)) == expected


def test_the_let_variable_holds_no_dot():
    [cmd] = make_registry().plan_query("Item { tag { label } }", {}, None)["commands"]
    lookup = cmd["pipeline"][0]["$lookup"]
    assert lookup["let"] == {"rel_refs_id": {"$ifNull": ["$refs.id", None]}}
    assert lookup["pipeline"][0]["$match"] == {"$expr": {"$eq": ["$_id", "$$rel_refs_id"]}}


def test_a_read_across_sources_joins_by_the_path():
    reg = ov.Registry()
    reg.register_batch([{"defn": MODELS[0], "location": {"source": "a"}},
                        {"defn": MODELS[1], "location": {"source": "b"}}], None)
    plan = reg.plan_federated("Item { name tag { label } }", ds_config={"sources": {"a": "local", "b": "local"}})
    results = [reg.local_eval(SEED, unit["commands"][0])["result"] for unit in plan["sources"]]
    merged = reg.prepare_query(plan["postprocess"], reg.merge_federated(plan, results), None)["items"]
    # Joins across sources meet a number and its text, which sources store
    # differently: D's 1 meets the tag "1" there.
    expected = [dict(d, tag=labels("one")[0]) if d["_id"] == "i4" else d for d in CASES[0][3]]
    assert sorted(merged, key=lambda d: d["_id"]) == expected


def test_a_path_needs_a_typed_foreign_field():
    r = ov.Registry()
    r.register({"name": "A", "collection": "as", "fields": {"refs": "object"},
                "relations": {"b": {"model": "B", "type": "one", "localField": "refs.k", "foreignField": "k"}}})
    r.register({"name": "B", "collection": "bs", "fields": {"k": "date"}})
    [cmd] = r.plan_query("A { b { k } }", {}, None)["commands"]
    with pytest.raises(RuntimeError) as err:
        r.dialect_translate("postgres", cmd)
    assert str(err.value) == ('关系的本地键 "refs.k" 是对象字段内的路径，而 B 的连接字段 "k" 未声明为 '
                              'string/number/boolean：SQL 无法按同类型相等连接，拒绝翻译')
