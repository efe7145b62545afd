"""A whole array or object compared with an array or object field means what
the local evaluator means by it on every executor: numbers by value (1.0 and
1, 1e16 and 10^16, never 2^53 and 2^53 + 1), an object's members whatever
their order, texts by their characters however the stored JSON writes them
(escaped or not) and by every byte (case and trailing blanks count). Where an
engine would round a number the translation refuses it, naming the field.
A write changes the rows its condition means.

A JSON value nests no deeper than an engine holds: MariaDB refuses a value
nested 32 levels, so the translation refuses writing one, naming the field
and the depth, where the other engines take it.

Each case runs on the local evaluator, mongomock, SQLite, PostgreSQL and
MariaDB over the same stored rows, whose JSON texts are stored as written
here (escapes, blanks, member order and number forms kept where the engine
keeps them); a write's collections are read back before and after.
"""
import json

import pytest

import orvane_py as ov
from sql_harness import Table, physical_of, quote_ident
from test_condition_meaning import ReadingStore, outcome, planned, write_outcome
from test_number_meaning import answer, shortest_refusal
from test_write_identity import EXECUTORS, answered, open_store, remove

MODELS = [{"name": "Shelf", "collection": "shelves", "timestamps": False,
           "fields": {"title": "string", "tags": "array", "meta": "object"}}]
COLUMNS = {"title": "text", "tags": "json", "meta": "json"}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
TABLES = [Table("shelves", COLUMNS), Table("shelves_deleted", {**COLUMNS, **STAMPS})]

# The stored JSON texts of each row: (tags, meta).
TEXTS = {
    "a": ('[1e16]', '{"b":2,"a":1}'),
    "b": ('[10000000000000001]', '{"a":1,"b":2,"c":3}'),
    "c": ('[1.0, "x"]', '{"k":"\\u00e9"}'),
    "d": ('[1, "x "]', '{"k":"é"}'),
    "e": ('[[1.0], [2], "X"]', '{"k":"x "}'),
    "f": ('[ 1 , "x" ]', '{"\\u00e9": [1, {"z": null}]}'),
    "g": ('[9007199254740993]', '[{"a": 1, "b": 2}]'),
    "h": ('["X"]', '{"k": "X"}'),
    "i": ('{"0": [1]}', '{"k": true}'),
    "j": ('[true]', '{"k": 1}'),
    "k": ('[[1, "x"]]', '{"k": "e\\u0301"}'),
    "l": ('[9223372036854775808]', '{}'),
}
SEED = {"shelves": [{"_id": _id, "title": _id, "tags": json.loads(tags), "meta": json.loads(meta)}
                    for _id, (tags, meta) in TEXTS.items()],
        "shelves_deleted": []}


def registry():
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    return reg


def store_texts(store):
    """Stores each row's JSON texts as written, on the SQL engines."""
    if store.db is None:
        return
    q = quote_ident(store.db.backend)
    table = q(physical_of("shelves"))
    for _id, texts in TEXTS.items():
        for n, column in enumerate(("tags", "meta")):
            store.db.run(f"UPDATE {table} SET {q(column)} = {store.db._placeholder(1, 'json')} "
                         f"WHERE {q('_id')} = {store.db._placeholder(2, 'text')}", [texts[n], _id])


@pytest.fixture(params=EXECUTORS)
def store(request):
    s = open_store(request.param, kind=ReadingStore, seed=SEED, tables=TABLES)
    store_texts(s)
    yield s
    s.close()


def rounded(key, value, engine="mysql", bits=53):
    return ("error", f"{engine} 比较 JSON 数值时，绝对值自 2^{bits} 起的整数按双精度浮点数比较（不再精确）：字段 \"{key}\" 的条件取值 "
                     f"{value} 会与相邻的整数相等或错序，拒绝翻译")


# ---------------------------------------------------------------- reads

def shelves(condition):
    def read(store, reg):
        [command] = planned(lambda: reg.plan_query("Shelf(condition: @c) { title }", {"c": condition}, None))["commands"]
        return "".join(sorted(d["_id"] for d in store.run(reg, command)))
    return read


# (id, read, the rows every executor answers); a dict answers per executor
# ("*" the others). mongomock takes true for 1, and reads no array inside an
# array for "$ne".
READS = [
    ("integer-meets-its-double", shelves({"tags": [10**16]}), {"*": "a", "mysql": rounded("tags", 10**16)}),
    ("double-meets-its-integer", shelves({"tags": [1e16]}), {"*": "a", "mysql": rounded("tags", "1e+16")}),
    ("never-the-neighbour", shelves({"tags": [2**53]}), {"*": "", "mysql": rounded("tags", 2**53)}),
    # jsonb keeps a double 2^63 as 9223372036854776000, which meets no 2^63.
    ("double-past-the-signed-range", shelves({"tags": [9.223372036854776e18]}),
     {"*": "l", "mysql": rounded("tags", "9.223372036854776e+18"),
      "sqlite": rounded("tags", "9.223372036854776e+18", "sqlite", 63),
      "postgres": shortest_refusal("tags", "=", "9.223372036854776e+18")}),
    ("an-element-array-by-value", shelves({"tags": [1]}), {"*": "e", "mongomock": "ej"}),
    ("whatever-the-blanks", shelves({"tags": [1, "x"]}), "cfk"),
    ("trailing-blank-counts", shelves({"tags": [1, "x "]}), "d"),
    ("case-counts", shelves({"tags": ["x"]}), ""),
    ("boolean-is-no-number", shelves({"tags": [True]}), {"*": "j", "mongomock": "ej"}),
    ("negated", shelves({"tags": {"$ne": [1, "x"]}}), {"*": "abdeghijl", "mongomock": "abdeghijkl"}),
    ("eq-and-ne", shelves({"tags": {"$eq": [1, "x"], "$ne": [[1, "x"]]}}), "cf"),
    ("members-in-any-order", shelves({"meta": {"a": 1, "b": 2}}), "ag"),
    ("no-member-more", shelves({"meta": {"a": 1}}), ""),
    ("escaped-or-not", shelves({"meta": {"k": "é"}}), "cd"),
    ("escaped-key", shelves({"meta": {"é": [1, {"z": None}]}}), "f"),
    ("no-other-normal-form", shelves({"meta": {"k": "e\u0301"}}), "k"),
    ("object-trailing-blank-counts", shelves({"meta": {"k": "x"}}), ""),
    ("object-case-counts", shelves({"meta": {"k": "x "}}), "e"),
    ("number-is-no-boolean", shelves({"meta": {"k": 1}}), {"*": "j", "mongomock": "ij"}),
    ("object-negated", shelves({"meta": {"$ne": {"k": "é"}}}), "abefghijkl"),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_a_whole_value_reads_alike_or_is_refused(store, read, expected):
    got = outcome(lambda: read(store, registry()))
    expected = answer(store, expected)
    assert got == (expected if isinstance(expected, tuple) else ("ok", expected))


# ---------------------------------------------------------------- writes

def update_many(condition, data):
    return lambda store, reg: store.run(reg, reg.plan_update_many("Shelf", condition, data)["command"])


def update_one(_id, data):
    return lambda store, reg: store.run(reg, answered(store, reg, lambda r, probe: r.plan_update(
        "Shelf", {"_id": _id}, data, None, 0, None, **(probe or {})))["command"])


def inserting(doc):
    return lambda store, reg: store.run(reg, reg.plan_insert("Shelf", doc)["command"])


def upserting(_id, data):
    return lambda store, reg: store.run(reg, answered(store, reg, lambda r, probe: r.plan_upsert(
        "Shelf", {"_id": _id}, data, None, 0, "", None, **(probe or {})))["command"])


def removing(condition):
    return lambda store, reg: remove(store, reg, "Shelf", condition, None)


RETITLED = {"$set": {"title": "t"}}
WRITES = [
    ("update-many-by-value", update_many({"tags": [1e0, "x"]}, RETITLED), {"shelves": set("cfk")}),
    ("update-many-negated", update_many({"tags": {"$ne": [[1.0], [2], "X"]}, "title": {"$in": ["d", "e"]}},
                                        RETITLED), {"shelves": {"d"}}),
    ("delete-by-value", removing({"tags": [[1], [2.0], "X"]}), {"shelves": {"e"}, "shelves_deleted": {"e"}}),
]


@pytest.mark.parametrize("write, expected", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_a_write_by_a_whole_value_changes_the_rows_it_means(store, write, expected):
    assert write_outcome(store, registry(), write) == answer(store, expected)


# ---------------------------------------------------------------- depth

def nested(levels, leaf=1):
    """A value of `levels` arrays and objects, one inside the other."""
    value = leaf
    for n in range(levels):
        value = [value] if n % 2 else {"a": value}
    return value


def too_deep(field, levels):
    return f"mysql 的 JSON 值最多嵌套 31 层：字段 \"{field}\" 写入的 JSON 值嵌套 {levels} 层，存不进去，拒绝翻译"


def writing(kind, _id, field, value):
    if kind == "insert":
        return inserting({"_id": _id, field: value})
    if kind == "set":
        return update_many({"_id": _id}, {"$set": {field: value}})
    if kind == "update":
        return update_one(_id, {field: value})
    return upserting(_id, {field: value})


# (id, write, the row and field written, the value; the depth MariaDB refuses)
DEEP_WRITES = [
    ("insert-at-the-bound", "insert", "n", "meta", nested(31), None),
    ("insert-past-the-bound", "insert", "n", "meta", nested(32), 32),
    ("insert-into-an-array", "insert", "n", "tags", [nested(31)], 32),
    ("set-past-the-bound", "set", "a", "meta", nested(40), 40),
    ("update-one-past-the-bound", "update", "a", "meta", nested(33), 33),
    ("upsert-past-the-bound", "upsert", "n", "tags", [nested(31)], 32),
    ("upsert-over-a-row", "upsert", "b", "meta", nested(32), 32),
    ("empty-containers", "insert", "n", "tags", nested(32, []), 33),
]


@pytest.mark.parametrize("kind, _id, field, value, depth", [c[1:] for c in DEEP_WRITES],
                         ids=[c[0] for c in DEEP_WRITES])
def test_a_json_value_nests_no_deeper_than_the_engine_holds(store, kind, _id, field, value, depth):
    reg = registry()
    before = store.everything(reg)
    got = outcome(lambda: writing(kind, _id, field, value)(store, reg))
    if store.name == "mysql" and depth is not None:
        assert got == ("error", too_deep(field, depth))
        assert store.everything(reg) == before
        return
    assert got[0] == "ok", got
    [row] = [d for d in store.stored(reg, "shelves") if d["_id"] == _id]
    assert row[field] == value


@pytest.mark.parametrize("condition, expected", [
    ({"tags": nested(40)}, ""),
    ({"meta": {"$ne": nested(41)}}, "abcdefghijkl"),
], ids=["equal", "negated"])
def test_a_value_deeper_than_any_stored_one_is_compared(store, condition, expected):
    assert outcome(lambda: shelves(condition)(store, registry())) == ("ok", expected)


def objects(levels):
    """`levels` objects, one inside the other, around 1."""
    value = 1
    for _ in range(levels):
        value = {"a": value}
    return value


def arrays(levels):
    """`levels` arrays, one inside the other, around 1."""
    value = 1
    for _ in range(levels):
        value = [value]
    return value


ARRAYS_REFUSED = ("error", 'JSON 字段 "tags" 的整值条件嵌套超过 256 层，拒绝翻译')


def chain_refused(engine):
    return ("error", f'JSON 字段 "meta" 的整值条件里对象套对象超过 30 层，{engine} 逐层比较写不下，拒绝翻译')


WRAPPER_REFUSED = ('JSON 字段 "tags" 的整值条件里含 Extended JSON 包装 {"$numberLong":"1"}：本地求值器按它代表的值比较，'
                   'SQL 按 JSON 结构比较，结果会不同，拒绝翻译')


# Each object met is a member found by its key, a table of a join (two on
# MariaDB): past 30 the engines would refuse the statement. Arrays nest in
# paths of positions, up to 256 (MariaDB holds none so deep: no row equals
# such a value there).
@pytest.mark.parametrize("condition, expected", [
    ({"meta": objects(30)}, "n"),
    ({"meta": objects(31)}, {"*": "", "sqlite": chain_refused("sqlite"), "mysql": chain_refused("mysql")}),
    ({"tags": [{"$numberLong": "1"}]}, {"*": "", "local": "e",
                                        **{e: ("error", WRAPPER_REFUSED) for e in ("sqlite", "postgres", "mysql")}}),
    ({"tags": arrays(256)}, ""),
    ({"tags": arrays(257)}, {"*": "", "sqlite": ARRAYS_REFUSED}),
], ids=["objects-at-the-bound", "objects-past-the-bound", "number-wrapper-inside", "arrays-at-the-bound",
        "arrays-past-the-bound"])
def test_a_whole_value_past_what_sql_compares_is_refused(store, condition, expected):
    reg = registry()
    store.run(reg, reg.plan_insert("Shelf", {"_id": "n", "meta": objects(30)})["command"])
    expected = answer(store, expected)
    assert outcome(lambda: shelves(condition)(store, reg)) == (expected if isinstance(expected, tuple) else ("ok", expected))
