"""A number means its exact value on every executor, or the translation
refuses it naming the field: a double compared with a whole-number column or
with a value inside a JSON field, an increment of a "number" field, grouped
sums and means, and what the drivers hand back for them.

Each case is planned as a host plans it (a group is the host's own
aggregate command) and run on the local evaluator, mongomock, SQLite,
PostgreSQL and MariaDB over the same stored rows, whose values the drivers
hand to restore_rows as they are.
"""
import pytest

from sql_harness import Table
from test_condition_meaning import ReadingStore, changed, outcome, planned
from test_condition_meaning import registry as registry_of
from test_write_identity import EXECUTORS, open_store
from test_write_identity import update as update_one

E16 = 10**16
INT64_MAX = 2**63 - 1
TOP = 9.223372036854776e18  # 2^63, the double nearest INT64_MAX

MODELS = [
    {"name": "Gauge", "collection": "gauges", "timestamps": False,
     "fields": {"lvl": "int", "n": "number", "f": "number", "g": "string", "meta": "object", "tags": "array",
                "lg": "long", "dbl": "double", "w": "number"}},
    {"name": "Tally", "collection": "tallies", "timestamps": False,
     "fields": {"g": "string", "k": "int", "w": "number"}},
]
BOTH = ["read", "update"]
POLICY = {"grants": [
    {"role": "e16", "model": "Gauge", "actions": BOTH, "condition": {"lvl": 1e16}},
    {"role": "top", "model": "Gauge", "actions": BOTH, "condition": {"lvl": TOP}},
    {"role": "path", "model": "Gauge", "actions": BOTH, "condition": {"meta.v": 1e16}},
    {"role": "near", "model": "Gauge", "actions": BOTH, "condition": {"meta.v": 1152921504606847000}},
]}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
COLS = {"lvl": "int", "n": "float", "f": "float", "g": "text", "meta": "json", "tags": "json", "lg": "int",
        "dbl": "float", "w": "number"}
TALLY_COLS = {"g": "text", "k": "int", "w": "number"}
TABLES = [Table("gauges", COLS), Table("gauges_deleted", {**COLS, **STAMPS}),
          Table("tallies", TALLY_COLS), Table("tallies_deleted", {**TALLY_COLS, **STAMPS})]
# Neighbours one apart past 2^53, where a double holds only every other
# integer; the largest 64-bit integer, which a double rounds up to 2^63;
# means whose sums of squares pass the doubles' range, and means below the
# smallest single-precision number; whole doubles a NUMERIC column keeps as
# integers.
SEED = {
    "gauges": [
        {"_id": "a", "lvl": E16, "n": 2**53, "f": 1e200, "g": "x", "meta": {"v": E16}, "tags": [E16], "lg": 5,
         "dbl": 0.5, "w": 1e16},
        {"_id": "b", "lvl": E16 + 1, "n": 1.5, "f": 3e200, "g": "x", "meta": {"v": E16 + 1}, "tags": [E16 + 1],
         "w": 1.0},
        {"_id": "c", "lvl": INT64_MAX, "n": 2.5, "f": 1e-40, "g": "y", "meta": {"v": 2**53}, "tags": [2**53, 2**63],
         "w": 9e18},
        {"_id": "d", "lvl": -5, "n": -1, "f": 3e-40, "g": "y", "meta": {"v": 0.5}, "tags": [0.5], "w": 9e18},
    ],
    "gauges_deleted": [],
    # Means of integers whose sum in doubles rounds otherwise than their
    # exact sum: past 2^62 and back to 1; a quotient just past the halfway
    # point between two doubles from 2^54 on, from 2^53 on, and below 2^53
    # with a sum past it. Sums of whole doubles, and a mean that underflows.
    "tallies": [
        {"_id": "t1", "g": "third", "k": -2**62, "w": 2.5},
        {"_id": "t2", "g": "third", "k": 1, "w": 0.5},
        {"_id": "t3", "g": "third", "k": 2**62},
        {"_id": "u1", "g": "tie", "k": 2**54 + 2, "w": 1.0},
        {"_id": "u2", "g": "tie", "k": 2**54 + 3},
        {"_id": "o1", "g": "odd", "k": 2**53 + 1, "w": 5e-324},
        {"_id": "o2", "g": "odd", "k": 2**53 + 2, "w": 0.0},
        {"_id": "s1", "g": "small", "k": 2**53 + 1},
        {"_id": "s2", "g": "small", "k": 2**53 + 1},
        {"_id": "s3", "g": "small", "k": 1},
    ],
    "tallies_deleted": [],
}
ALL = ["a", "b", "c", "d"]


def registry():
    return registry_of(MODELS, POLICY)


@pytest.fixture(params=EXECUTORS)
def store(request):
    s = open_store(request.param, kind=ReadingStore, seed=SEED, tables=TABLES)
    yield s
    s.close()


def role(name):
    return {"userId": "u", "roles": [name]}


def answer(store, expected):
    """The answer of the executor `store`: `expected` itself, or its entry
    for the executor in a dict with "*" for the others."""
    return expected.get(store.name, expected["*"]) if isinstance(expected, dict) and "*" in expected else expected


def json_refusal(key, value, engine="mysql", bits=53):
    return ("error", f"{engine} 比较 JSON 数值时，绝对值自 2^{bits} 起的整数按双精度浮点数比较（不再精确）：字段 \"{key}\" 的条件取值 "
                     f"{value} 会与相邻的整数相等或错序，拒绝翻译")


def shortest_refusal(key, op, value):
    return ("error", "postgres 的 JSON 把双精度浮点数存为最短十进制（2^60 存为 1152921504606847000，与该整数无从分辨）："
                     f"字段 \"{key}\" 的条件 {op} {value} 对这样存的双精度浮点数与本地求值器的结果不同，拒绝翻译")


# ---------------------------------------------------------------- reads

def gauges(condition, ctx=None):
    def read(store, reg):
        plan = planned(lambda: reg.plan_query("Gauge(condition: @c) { lvl }", {"c": condition}, ctx))
        [command] = plan["commands"]
        return sorted(d["_id"] for d in store.run(reg, command))
    return read


# (id, read, the rows every executor answers); a dict answers per executor
# where MariaDB, which reads JSON numbers as doubles, refuses ("*" the others).
READS = [
    # A whole double against a whole-number column is that integer.
    ("whole-double", gauges({"lvl": 1e16}), ["a"]),
    ("whole-double-in-a-list", gauges({"lvl": {"$in": [3.5, 1e16]}}), ["a"]),
    ("whole-double-negated", gauges({"lvl": {"$ne": 1e16}}), ["b", "c", "d"]),
    ("whole-double-not-in-a-list", gauges({"lvl": {"$nin": [1e16]}}), ["b", "c", "d"]),
    ("whole-double-range", gauges({"lvl": {"$gte": 1e16, "$lte": 1e16}}), ["a"]),
    ("fraction-range", gauges({"lvl": {"$gt": -5.5, "$lt": -4.5}}), ["d"]),
    # 2^63 lies past every 64-bit integer, 2^63 - 1 included.
    ("past-the-range", gauges({"lvl": TOP}), []),
    ("past-the-range-in-a-list", gauges({"lvl": {"$in": [TOP, -5]}}), ["d"]),
    ("below-past-the-range", gauges({"lvl": {"$lt": TOP}}), ALL),
    ("up-to-past-the-range", gauges({"lvl": {"$lte": TOP}}), ALL),
    ("from-past-the-range", gauges({"lvl": {"$gte": TOP}}), []),
    ("not-past-the-range", gauges({"lvl": {"$ne": TOP}}), ALL),
    ("above-past-the-low-end", gauges({"lvl": {"$gt": -1.8446744073709552e19}}), ALL),
    # A JSON number compares exactly, or the translation refuses it.
    ("whole-double-at-a-path", gauges({"meta.v": 1e16}), {"*": ["a"], "mysql": json_refusal("meta.v", "1e+16")}),
    ("integer-at-a-path", gauges({"meta.v": E16}), {"*": ["a"], "mysql": json_refusal("meta.v", E16)}),
    ("2^53+1-at-a-path", gauges({"meta.v": 2**53 + 1}), {"*": [], "mysql": json_refusal("meta.v", 2**53 + 1)}),
    # -2^53 itself is where MariaDB's doubles stop telling neighbours apart.
    ("minus-2^53-at-a-path", gauges({"meta.v": -2**53}), {"*": [], "mysql": json_refusal("meta.v", -2**53)}),
    ("range-at-a-path", gauges({"meta.v": {"$gt": 1e16}}), {"*": ["b"], "mysql": json_refusal("meta.v", "1e+16")}),
    ("list-at-a-path", gauges({"meta.v": {"$in": [0.25, 1e16]}}),
     {"*": ["a"], "mysql": json_refusal("meta.v", "1e+16")}),
    ("small-at-a-path", gauges({"meta.v": {"$lt": 1}}), ["d"]),
    ("integer-in-an-array", gauges({"tags": E16 + 1}), {"*": ["b"], "mysql": json_refusal("tags", E16 + 1)}),
    ("whole-double-in-an-array", gauges({"tags": 1e16}), {"*": ["a"], "mysql": json_refusal("tags", "1e+16")}),
    ("fraction-in-an-array", gauges({"tags": 0.5}), ["d"]),
    # jsonb keeps a double 2^63 as 9223372036854776000, which meets no 2^63.
    ("2^63-in-an-array", gauges({"tags": TOP}),
     {"*": ["c"], "mysql": json_refusal("tags", "9.223372036854776e+18"),
      "sqlite": json_refusal("tags", "9.223372036854776e+18", "sqlite", 63),
      "postgres": shortest_refusal("tags", "=", "9.223372036854776e+18")}),
    # MariaDB's JSON_OVERLAPS takes numbers less than 1e-12 apart for equal.
    ("near-a-fraction-in-an-array", gauges({"tags": 0.5000000000001}), []),
    ("near-a-fraction-in-an-array-negated", gauges({"tags": {"$ne": 0.5000000000001}}), ALL),
    # "long" and "double" fields are numeric columns too: another kind meets
    # nothing there, never reaches the engine's casts.
    ("text-against-a-long-field", gauges({"lg": "5"}), []),
    ("texts-against-a-double-field", gauges({"dbl": {"$in": ["a"]}}), []),
    ("boolean-negated-on-a-long-field", gauges({"lg": {"$ne": True}}), ALL),
    # Grants read as the caller's own conditions do.
    ("grant-on-a-whole-number-column", gauges({}, role("e16")), ["a"]),
    ("grant-past-the-range", gauges({}, role("top")), []),
    ("grant-at-a-path", gauges({}, role("path")), {"*": ["a"], "mysql": json_refusal("meta.v", "1e+16")}),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_a_number_reads_alike_or_is_refused(store, read, expected):
    got = outcome(lambda: read(store, registry()))
    expected = answer(store, expected)
    assert got == (expected if isinstance(expected, tuple) else ("ok", expected))


# A whole double past 2^53 inside a JSON value: jsonb keeps 2^60 as its
# shortest decimal, 1152921504606847000, which is also an integer of its
# own, so PostgreSQL compares exactly where no stored double could read
# otherwise than it is, and refuses the rest naming the field.
P60 = 2**60
NEAR = 1152921504606847000
BIG_SEED = {
    "gauges": [
        {"_id": "p", "lvl": 1, "g": "x", "meta": {"v": 2.0**60}, "tags": [2.0**60]},
        {"_id": "q", "lvl": 2, "g": "x", "meta": {"v": P60}, "tags": [P60]},
        {"_id": "r", "lvl": 3, "g": "x", "meta": {"v": NEAR}, "tags": [NEAR]},
    ],
    "gauges_deleted": [],
}


@pytest.fixture(params=EXECUTORS)
def big_store(request):
    s = open_store(request.param, kind=ReadingStore, seed=BIG_SEED, tables=TABLES[:2])
    yield s
    s.close()


def refused_on_sql(rows, key, op, value, shown=None):
    """`rows` on the executors that compare exactly; PostgreSQL's refusal of
    `op value` and MariaDB's of every number past 2^53."""
    shown = value if shown is None else shown
    return {"*": rows, "postgres": shortest_refusal(key, op, shown), "mysql": json_refusal(key, shown)}


D60 = "1.152921504606847e+18"
BIG_READS = [
    ("double-2^60-equal", gauges({"meta.v": 2.0**60}), refused_on_sql(["p", "q"], "meta.v", "=", 2.0**60, D60)),
    ("integer-2^60-equal", gauges({"meta.v": P60}), refused_on_sql(["p", "q"], "meta.v", "=", P60)),
    ("its-shortest-decimal-equal", gauges({"meta.v": NEAR}), refused_on_sql(["r"], "meta.v", "=", NEAR)),
    ("its-shortest-decimal-negated", gauges({"meta.v": {"$ne": NEAR}}),
     refused_on_sql(["p", "q"], "meta.v", "=", NEAR)),
    ("above-2^60", gauges({"meta.v": {"$gt": P60}}), refused_on_sql(["r"], "meta.v", ">", P60)),
    ("in-an-array", gauges({"tags": P60}), refused_on_sql(["p", "q"], "tags", "=", P60)),
    ("not-in-an-array", gauges({"tags": {"$ne": NEAR}}), refused_on_sql(["p", "q"], "tags", "=", NEAR)),
    ("whole-array", gauges({"tags": [2.0**60]}), refused_on_sql(["p", "q"], "tags", "=", 2.0**60, D60)),
    # No stored double lies between its shortest decimal and these.
    ("below-a-neighbour", gauges({"meta.v": {"$lt": P60 + 512}}),
     {"*": ["p", "q", "r"], "mysql": json_refusal("meta.v", P60 + 512)}),
    ("from-a-round-number", gauges({"meta.v": {"$gte": 10**18}}),
     {"*": ["p", "q", "r"], "mysql": json_refusal("meta.v", 10**18)}),
    ("a-neighbour-in-a-list", gauges({"meta.v": {"$in": [P60 + 1, 10**18]}}),
     {"*": [], "mysql": json_refusal("meta.v", P60 + 1)}),
    ("a-neighbour-negated", gauges({"meta.v": {"$ne": P60 + 1}}),
     {"*": ["p", "q", "r"], "mysql": json_refusal("meta.v", P60 + 1)}),
    ("grant-on-the-shortest-decimal", gauges({}, role("near")), refused_on_sql(["r"], "meta.v", "=", NEAR)),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in BIG_READS], ids=[c[0] for c in BIG_READS])
def test_a_json_double_past_2_53_reads_alike_or_is_refused(big_store, read, expected):
    got = outcome(lambda: read(big_store, registry()))
    expected = answer(big_store, expected)
    assert got == (expected if isinstance(expected, tuple) else ("ok", expected))


def test_a_grant_on_a_json_double_past_2_53_admits_its_rows_or_fails(big_store):
    reg = registry()
    before = big_store.everything(reg)
    got = outcome(lambda: update("p", role("near"))(big_store, reg))
    assert changed(before, big_store.everything(reg)) == {}
    if big_store.name in ("postgres", "mysql"):
        assert got[0] == "error" and "meta.v" in got[1]


# ---------------------------------------------------------------- writes

def update_many(condition, data):
    return lambda store, reg: store.run(reg, planned(lambda: reg.plan_update_many("Gauge", condition, data))["command"])


def update(_id, ctx):
    """A member's update of one row, as a host runs it (the probe answered)."""
    return lambda store, reg: update_one(store, reg, "Gauge", {"_id": _id}, {"g": "z"}, ctx)


WRITES = [
    ("grant-admits-its-row", update("a", role("e16")), {"gauges": {"a"}}),
    ("grant-keeps-out-the-neighbour", update("b", role("e16")), {}),
    ("grant-past-the-range", update("c", role("top")), {}),
    ("grant-at-a-path-admits-its-row", update("a", role("path")), {"*": {"gauges": {"a"}}, "mysql": {}}),
    ("grant-at-a-path-keeps-out-the-neighbour", update("b", role("path")), {}),
    ("whole-double-negated", update_many({"lvl": {"$ne": 1e16}, "g": "x"}, {"$set": {"g": "z"}}), {"gauges": {"b"}}),
]


@pytest.mark.parametrize("write, expected", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_a_write_reaches_only_the_exact_rows(store, write, expected):
    reg = registry()
    before = store.everything(reg)
    outcome(lambda: write(store, reg))
    assert changed(before, store.everything(reg)) == answer(store, expected)


# A "number" field holds a double on every executor, as a DOUBLE column
# does: 2^53 + 3 is stored as 2^53 + 4, the double nearest it.
INCREMENTS = [
    ("update-many", lambda reg: reg.plan_update_many("Gauge", {"_id": "a"}, {"$inc": {"n": 3}})["command"]),
    ("update", lambda reg: reg.plan_update("Gauge", {"_id": "a"}, {"$inc": {"n": 3}})["command"]),
    ("upsert", lambda reg: reg.plan_update("Gauge", {"_id": "a"}, {"$inc": {"n": 3}}, {"upsert": True})["command"]),
]


@pytest.mark.parametrize("plan", [c[1] for c in INCREMENTS], ids=[c[0] for c in INCREMENTS])
def test_an_increment_of_a_number_field_stores_a_double(store, plan):
    reg = registry()
    store.run(reg, plan(reg))
    [a] = [d for d in store.stored(reg, "gauges") if d["_id"] == "a"]
    assert a["n"] == 2**53 + 4


# An "int" field taken past 2^63 - 1 holds the double the overflow makes
# (PostgreSQL and MariaDB refuse the overflow, and keep the value). Back
# below 2^63 SQLite's INTEGER column would hold it as an integer, which the
# next $inc adds exactly where the local evaluator adds doubles: SQLite
# refuses that step.
PAST = float(INT64_MAX) + 1e16
BACK = PAST - 2e16
WAY_BACK = {
    "*": [("ok", PAST), ("ok", BACK), ("ok", BACK)],
    "sqlite": [("ok", PAST), ("error", PAST), ("ok", PAST)],
    "postgres": [("error", INT64_MAX), ("ok", INT64_MAX - 2 * E16), ("ok", INT64_MAX - 2 * E16 - 1)],
    "mysql": [("error", INT64_MAX), ("ok", INT64_MAX - 2 * E16), ("ok", INT64_MAX - 2 * E16 - 1)],
    # Python's integers do not overflow.
    "mongomock": [("ok", INT64_MAX + E16), ("ok", INT64_MAX - E16), ("ok", INT64_MAX - E16 - 1)],
}


def test_increments_after_an_overflow_agree_or_are_refused(store):
    reg = registry()
    steps = []
    for delta in (E16, -2 * E16, -1):
        plan = reg.plan_update_many("Gauge", {"_id": "c"}, {"$inc": {"lvl": delta}})["command"]
        got = outcome(lambda: store.run(reg, plan))
        [c] = [d for d in store.stored(reg, "gauges") if d["_id"] == "c"]
        steps.append((got[0], c["lvl"]))
    assert steps == answer(store, WAY_BACK)


# ---------------------------------------------------------------- groups

def grouped(accumulator, having=None):
    def read(store, reg):
        pipeline = [{"$group": {"_id": "$g", "v": accumulator}}] + ([{"$match": having}] if having else [])
        docs = store.run(reg, {"kind": "aggregate", "collection": "gauges", "pipeline": pipeline})
        return sorted([d["_id"], d["v"], type(d["v"]).__name__] for d in docs)
    return read


WHOLE_SUMS = [["x", 2 * E16 + 1, "int"], ["y", INT64_MAX - 5, "int"]]
GROUPS = [
    # The drivers hand an exact sum back as a decimal; asked for a whole
    # number, they give an int.
    ("sum-of-a-whole-number-field", grouped({"$sum": "$lvl"}), WHOLE_SUMS),
    # A "number" field sums doubles, also where SQLite's NUMERIC column
    # holds whole ones as integers (1e16 + 1.0 is 1e16, 9e18 twice no overflow).
    ("sum-of-whole-doubles", grouped({"$sum": "$w"}), [["x", 1e16, "float"], ["y", 1.8e19, "float"]]),
    ("extreme-of-a-whole-number-field", grouped({"$max": "$lvl"}), [["x", E16 + 1, "int"], ["y", INT64_MAX, "int"]]),
    ("sum-against-a-whole-double", grouped({"$sum": "$lvl"}, {"v": 2e16}), []),
    ("sum-against-its-integer", grouped({"$sum": "$lvl"}, {"v": 2 * E16 + 1}), WHOLE_SUMS[:1]),
    # A mean whose values' squares pass the doubles' range.
    ("mean-of-large-values", grouped({"$avg": "$f"}, {"v": {"$gt": 1}}), [["x", 2e200, "float"]]),
    # A mean below the smallest single-precision number is no 0.
    ("mean-of-tiny-values-is-no-zero", grouped({"$avg": "$f"}, {"v": 0}), []),
    ("mean-of-tiny-values-is-above-zero", grouped({"$avg": "$f"}, {"v": {"$lte": 0}}), []),
    ("mean-of-tiny-values", grouped({"$avg": "$f"}, {"v": {"$lt": 1}}), [["y", 2e-40, "float"]]),
    ("mean-against-an-integer-a-double-rounds", grouped({"$avg": "$f"}, {"v": 2**53 + 1}),
     {"*": [], "sqlite": "error", "postgres": "error", "mysql": "error"}),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in GROUPS], ids=[c[0] for c in GROUPS])
def test_grouped_numbers_answer_alike_or_are_refused(store, read, expected):
    got = outcome(lambda: read(store, registry()))
    expected = answer(store, expected)
    if expected == "error":
        assert got[0] == "error", got
    else:
        assert got == ("ok", expected)


def tallied(accumulator, having=None, match=None):
    def read(store, reg):
        pipeline = ([{"$match": match}] if match else []) + [{"$group": {"_id": "$g", "v": accumulator}}]
        pipeline += [{"$match": having}] if having else []
        docs = store.run(reg, {"kind": "aggregate", "collection": "tallies", "pipeline": pipeline})
        return sorted([d["_id"], d["v"], type(d["v"]).__name__] for d in docs)
    return read


THIRD = [["third", 1 / 3, "float"]]
INTEGER_MEANS = [["odd", 2.0**53 + 2, "float"], ["small", 6004799503160662.0, "float"], ["third", 1 / 3, "float"],
                 ["tie", 2.0**54 + 4, "float"]]
TALLIES = [
    # An "int" field's mean is its exact sum over the count, rounded once
    # (mongomock rounds the exact sum to a double first).
    ("mean-of-integers", tallied({"$avg": "$k"}),
     {"*": INTEGER_MEANS,
      "mongomock": [m if m[0] != "small" else ["small", 6004799503160663.0, "float"] for m in INTEGER_MEANS]}),
    ("having-on-a-mean-of-integers", tallied({"$avg": "$k"}, {"v": {"$gt": 0}}, {"g": "third"}), THIRD),
    ("having-on-a-mean-of-integers-negated", tallied({"$avg": "$k"}, {"v": {"$not": {"$gt": 0}}}, {"g": "third"}),
     []),
    ("sum-of-integers", tallied({"$sum": "$k"}),
     [["odd", 2**54 + 3, "int"], ["small", 2**54 + 3, "int"], ["third", 1, "int"], ["tie", 2**55 + 5, "int"]]),
    # A "number" field's mean stays the sum of doubles over the count; one
    # that underflows is 0.
    ("mean-of-doubles", tallied({"$avg": "$w"}),
     [["odd", 0.0, "float"], ["small", None, "NoneType"], ["third", 1.5, "float"], ["tie", 1.0, "float"]]),
    # A sum with a double among its terms is a double, whole or not.
    ("sum-of-doubles", tallied({"$sum": "$w"}, match={"w": {"$ne": None}}),
     [["odd", 5e-324, "float"], ["third", 3.0, "float"], ["tie", 1.0, "float"]]),
    # A known difference: a group with no number of a "number" field sums
    # to 0, which PostgreSQL and MariaDB give in the double column's type.
    ("sum-of-no-doubles", tallied({"$sum": "$w"}, match={"g": "small"}),
     {"*": [["small", 0, "int"]], "postgres": [["small", 0.0, "float"]], "mysql": [["small", 0.0, "float"]]}),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in TALLIES], ids=[c[0] for c in TALLIES])
def test_means_and_sums_keep_their_kind_and_digits(store, read, expected):
    assert outcome(lambda: read(store, registry())) == ("ok", answer(store, expected))


# A planned group's having compares its values as the documents hold them:
# an integer past 2^53 against doubles (a mean, a key or sum of a "number"
# field) is refused by planning, for every executor.
HAVING_PAST_2_53 = '$having 的 "{}" 取值为双精度浮点数：整数 {} 超出 ±2^53，各执行器的比较结果不一致，拒绝该条件'
PLANNED_HAVINGS = [
    ("mean", {"by": ["g"], "agg": {"m": {"$avg": "f"}}}, {"m": 2**53 + 1}, "g m",
     ("refused", HAVING_PAST_2_53.format("m", 2**53 + 1))),
    ("key-of-doubles-in-a-list", {"by": ["n"]}, {"n": {"$in": [1, -2**53 - 1]}}, "n",
     ("refused", HAVING_PAST_2_53.format("n", -2**53 - 1))),
    ("sum-of-doubles-negated", {"by": ["g"], "agg": {"s": {"$sum": "f"}}}, {"s": {"$not": {"$gt": 2**60}}}, "g s",
     ("refused", HAVING_PAST_2_53.format("s", 2**60))),
    ("sum-of-whole-numbers", {"by": ["g"], "agg": {"s": {"$sum": "lvl"}}}, {"s": 2 * E16 + 1}, "g s", "ok"),
]


@pytest.mark.parametrize("group, having, fields, expected", [c[1:] for c in PLANNED_HAVINGS],
                         ids=[c[0] for c in PLANNED_HAVINGS])
def test_a_planned_having_against_doubles_refuses_integers_past_2_53(group, having, fields, expected):
    got = outcome(lambda: planned(lambda: registry().plan_query(f"Gauge(group: @g, having: @h) {{ {fields} }}",
                                                                {"g": group, "h": having}, None)))
    assert (got if expected != "ok" else got[0]) == expected
