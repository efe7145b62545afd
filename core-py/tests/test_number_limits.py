"""Numbers at the edges of what the stores hold. A value from Python that no
store holds exactly (NaN, an infinity, an integer past 64 bits) is refused
where it would be compared or stored, naming its place; one read back from
the host's own store passes. Sums, means and increments give one answer on
the local evaluator and on every engine, or a refusal on each."""
import re

import pytest

import orvane_py as ov
from sql_harness import Table

NUMS = Table("nums", {"k": "text", "n": "int", "f": "float"})
INF, NAN = float("inf"), float("nan")


def make_registry():
    r = ov.Registry()
    r.register({"name": "Num", "collection": "nums", "timestamps": False,
                "fields": {"k": "string", "n": "int", "f": "number"}})
    return r


@pytest.fixture
def reg():
    return make_registry()


# ---------------------------------------------------------------- from Python

NOT_FINITE = " 的值 {} 不是有限数：NaN 与正负无穷既无法存储，也无法与数比较，拒绝转换"
PAST_64_BITS = " 的整数超出 64 位整数范围（-2^63 到 2^64-1），存储无法精确保存，拒绝转换"
FIND = {"kind": "find", "collection": "nums", "filter": {}}

# (id, call, exception, message): each value refused where it sits.
REFUSED_VALUES = [
    ("range-operand", lambda r: r.plan_count("Num", {"f": {"$lt": INF}}),
     ValueError, 'filter["f"]["$lt"]' + NOT_FINITE.format("inf")),
    ("equality-in-a-query-variable", lambda r: r.plan_query("Num(condition: @c) { f }", {"c": {"f": NAN}}),
     ValueError, 'params["c"]["f"]' + NOT_FINITE.format("nan")),
    ("value-to-set", lambda r: r.plan_update_many("Num", {"k": "a"}, {"f": -INF}),
     ValueError, 'data["f"]' + NOT_FINITE.format("-inf")),
    ("document-to-insert", lambda r: r.plan_insert_many("Num", [{"n": 1}, {"n": 2**70 + 1}]),
     OverflowError, 'docs[1]["n"]' + PAST_64_BITS),
    ("list-element-below-64-bits", lambda r: r.plan_count("Num", {"n": {"$in": [1, -2**63 - 1]}}),
     OverflowError, 'filter["n"]["$in"][1]' + PAST_64_BITS),
    ("page-size", lambda r: r.resolve_page("Num { f }", {"pageSize": INF}),
     ValueError, 'params["pageSize"]' + NOT_FINITE.format("inf")),
    ("context", lambda r: r.plan_count("Num", None, {"userId": "u1", "internal": NAN}),
     ValueError, 'ctx["internal"]' + NOT_FINITE.format("nan")),
    ("translated-increment", lambda r: r.dialect_translate("postgres", {
        "kind": "updateMany", "collection": "nums", "filter": {}, "update": {"$inc": {"f": NAN}}}),
     ValueError, 'cmd["update"]["$inc"]["f"]' + NOT_FINITE.format("nan")),
    ("local-command", lambda r: r.local_eval({"nums": []}, dict(FIND, filter={"f": {"$gt": -INF}})),
     ValueError, 'command["filter"]["f"]["$gt"]' + NOT_FINITE.format("-inf")),
    # The local evaluator's snapshot is its store: a write would hand the
    # document back with null in place of the number.
    ("local-stored-document", lambda r: r.local_eval({"nums": [{"_id": "a"}, {"_id": "b", "f": [INF]}]}, FIND),
     ValueError, 'collections["nums"][1]["f"][0]' + NOT_FINITE.format("inf")),
    # A read that converts only the fields and documents it keeps still
    # refuses a document it skips.
    ("local-read-of-named-fields", lambda r: r.local_eval(
        {"nums": [{"_id": "a", "k": "x"}, {"_id": "b", "k": "y", "f": NAN}, {"_id": "c", "k": "z"}]},
        {"kind": "aggregate", "collection": "nums", "pipeline": [{"$match": {"k": "x"}}, {"$limit": 1}]}),
     ValueError, 'collections["nums"][1]["f"]' + NOT_FINITE.format("nan")),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in REFUSED_VALUES],
                         ids=[c[0] for c in REFUSED_VALUES])
def test_numbers_no_store_holds_are_refused_where_they_sit(reg, call, error, message):
    with pytest.raises(error) as e:
        call(reg)
    assert str(e.value) == message


def test_rows_read_back_from_the_hosts_store_pass(reg):
    # A row holds what its store held; folding it refuses nothing.
    [stmt] = reg.dialect_translate("postgres", FIND)["stmts"]
    rows = [{"_id": "a", "k": "x", "n": 2**64, "f": INF, "__present": ",_id,f,k,n,"}]
    assert reg.restore_rows(stmt["rowShape"], rows) == [{"_id": "a", "k": "x", "n": 1.8446744073709552e19,
                                                         "f": None}]


# ---------------------------------------------------------------- on every executor

REFUSED = "refused"
# What an engine says when it refuses a number past its range; the SQLite
# text is the translation's own.
ENGINE_REFUSAL = re.compile(r"(?i)out of range|integer overflow|超出双精度浮点数范围")


def local_outcome(reg, docs, cmd):
    """The local evaluator's result (or the collection a write leaves), or
    REFUSED; any refusal must be a planning failure."""
    try:
        out = reg.local_eval({"nums": docs}, cmd)
    except RuntimeError as e:
        assert e.code == "other", e
        return REFUSED
    if cmd["kind"] in ("find", "aggregate"):
        return out["result"]
    return sorted(out["collections"]["nums"], key=lambda d: d["_id"])


def engine_outcome(reg, engine, cmd):
    """The documents a read gives (the rows a write leaves), or REFUSED when
    the engine refuses the number."""
    reply = reg.dialect_translate(engine.backend, cmd)
    try:
        docs = None
        for stmt in reply["stmts"]:
            rows = engine.run_stmt(stmt)
            if stmt["rowShape"] is not None and cmd["kind"] == "aggregate":
                docs = reg.restore_rows(stmt["rowShape"], rows)
    except Exception as e:  # noqa: BLE001 - each driver raises its own type
        assert ENGINE_REFUSAL.search(str(e)), e
        return REFUSED
    if docs is not None:
        return docs
    [stmt] = reg.dialect_translate(engine.backend, FIND)["stmts"]
    return sorted(engine.documents(reg, stmt), key=lambda d: d["_id"])


def seeded(engine, field, values):
    docs = [{"_id": f"r{i}", "k": "g", field: v} for i, v in enumerate(values)]
    engine.create(NUMS)
    engine.insert(NUMS, docs)
    return docs


# (id, column, accumulator, values, the group's value or REFUSED)
TOTALS = [
    # Integers keep every digit, also past 2^53.
    ("integers-past-2^53", "n", "$sum", [2**53 + 1, 1], 2**53 + 2),
    ("integers-to-the-signed-limit", "n", "$sum", [2**63 - 2, 1], 2**63 - 1),
    ("integers-past-the-signed-limit", "n", "$sum", [2**63 - 1, 1], REFUSED),
    ("integers-below-the-signed-limit", "n", "$sum", [-2**63, -1], REFUSED),
    ("doubles-near-their-range", "f", "$sum", [1.5e308, 2.5e307], 1.5e308 + 2.5e307),
    ("doubles-past-their-range", "f", "$sum", [1.5e308, 1.5e308], REFUSED),
    ("doubles-below-their-range", "f", "$sum", [-1.5e308, -1.5e308], REFUSED),
    ("mean-of-doubles-past-their-range", "f", "$avg", [1.5e308, 1.5e308], REFUSED),
    # A mean is a double: integers past the signed range still have one,
    # but SQLite's exact sum stops at that range, so it refuses the mean.
    ("mean-of-integers-past-the-signed-limit", "n", "$avg", [2**63 - 1, 2**63 - 1],
     {"*": float(2**63), "sqlite": REFUSED}),
]


@pytest.mark.parametrize("column, accumulator, values, expected", [c[1:] for c in TOTALS],
                         ids=[c[0] for c in TOTALS])
def test_totals_give_one_answer_or_one_refusal(engine, column, accumulator, values, expected):
    reg = make_registry()
    docs = seeded(engine, column, values)
    cmd = {"kind": "aggregate", "collection": "nums",
           "pipeline": [{"$group": {"_id": "$k", "s": {accumulator: "$" + column}}}]}
    def outcome(value):
        return REFUSED if value == REFUSED else [{"_id": "g", "s": value}]
    per_engine = expected if isinstance(expected, dict) else {"*": expected}
    assert local_outcome(reg, docs, cmd) == outcome(per_engine["*"])
    assert engine_outcome(reg, engine, cmd) == outcome(per_engine.get(engine.backend, per_engine["*"]))


INCREMENTS = [
    ("double-near-its-range", 1.5e308, 2.5e307, 1.5e308 + 2.5e307),
    ("double-past-its-range", 1.5e308, 1.5e308, REFUSED),
    ("double-below-its-range", -1.5e308, -1.5e308, REFUSED),
]
INCREMENT_KINDS = {
    "updateMany": {"kind": "updateMany", "filter": {}},
    "findOneAndUpdate": {"kind": "findOneAndUpdate", "filter": {"_id": "r0"}},
    "upsert": {"kind": "findOneAndUpdate", "filter": {"_id": "r0"}, "options": {"upsert": True}},
}


@pytest.mark.parametrize("kind", list(INCREMENT_KINDS))
@pytest.mark.parametrize("stored, delta, expected", [c[1:] for c in INCREMENTS], ids=[c[0] for c in INCREMENTS])
def test_an_increment_past_the_doubles_is_refused_and_writes_nothing(engine, kind, stored, delta, expected):
    # Written as null (SQLite's infinity reads back as one), the number
    # would be replaced by none.
    reg = make_registry()
    docs = seeded(engine, "f", [stored])
    cmd = dict(INCREMENT_KINDS[kind], collection="nums", update={"$inc": {"f": delta}})
    want = REFUSED if expected == REFUSED else [{"_id": "r0", "k": "g", "f": expected}]
    assert local_outcome(reg, docs, cmd) == want
    assert engine_outcome(reg, engine, cmd) == want
    if want == REFUSED:
        assert engine_outcome(reg, engine, FIND) == docs


# Between 2^63 and 2^64 - 1 an integer crosses as itself: the local
# evaluator and a comparison on PostgreSQL or MariaDB take it exactly, a
# BIGINT column cannot store it (the engine refuses it), and SQLite's driver
# cannot bind it at all, so its translation refuses it, naming the limit.
UNSIGNED = [
    ("compared", dict(FIND, filter={"n": {"$lt": 2**64 - 1}}), "18446744073709551615", "answer"),
    ("stored", {"kind": "insertOne", "collection": "nums", "doc": {"_id": "big", "n": 2**63}},
     "9223372036854775808", REFUSED),
]


@pytest.mark.parametrize("cmd, text, on_server", [c[1:] for c in UNSIGNED], ids=[c[0] for c in UNSIGNED])
def test_integers_past_the_signed_range(engine, cmd, text, on_server):
    reg = make_registry()
    docs = seeded(engine, "n", [2**63 - 1, -5])
    if engine.backend == "sqlite":
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate("sqlite", cmd)
        assert str(e.value) == f"整数参数 {text} 超出 sqlite 可绑定的整数范围（最大 9223372036854775807），拒绝翻译"
        return
    local = local_outcome(reg, docs, cmd)
    assert engine_outcome(reg, engine, cmd) == (REFUSED if on_server == REFUSED else local)
    if on_server == REFUSED:
        assert engine_outcome(reg, engine, FIND) == docs
