"""One plan, five executors: every case is planned once and run by the local
evaluator, mongomock, SQLite, PostgreSQL and MariaDB; a difference from the
local evaluator that differences.LISTED does not explain fails. The stored
reproducers run first, then a fixed-seed generated batch."""
import pytest

import sql_harness
from check import check_case
from compare import same
from differences import LISTED, recognise
from executors import EXECUTORS, open_executors
from generator import generate, generate_federated
from runner import make_registry
from shrink import load_regressions, shrink
import sequences

SEED = 20261214
CASES = 400
FEDERATED_CASES = 120
# Write sequences: a few seconds on each engine.
SEQUENCE_SEEDS = (101, 202, 303)
SEQUENCES = 12


@pytest.fixture(scope="module")
def reg():
    return make_registry()


@pytest.fixture(scope="module")
def executors(reg):
    missing = []
    exs = open_executors(reg, EXECUTORS, lambda name, msg: missing.append(f"{name}: {msg}"))
    if missing and sql_harness.engines_required():
        pytest.fail("; ".join(missing) + " (the test script requires every engine)")
    yield exs
    for ex in exs:
        ex.close()


def unlisted(reg, executors, case):
    v = check_case(reg, executors, case)
    return v if v.unlisted else None


def fail_with(reg, executors, case, verdict):
    small = shrink(case, lambda c: unlisted(reg, executors, c) is not None, budget=300)
    small_verdict = unlisted(reg, executors, small) or verdict
    pytest.fail(f"unlisted difference; minimal case (add it to regressions.jsonl):\n{small}\n"
                f"{small_verdict.report()}", pytrace=False)


REGRESSIONS = load_regressions()


@pytest.mark.parametrize("case", [c for _, c in REGRESSIONS], ids=[label for label, _ in REGRESSIONS])
def test_regressions(reg, executors, case):
    verdict = check_case(reg, executors, case)
    assert verdict.refused is None, verdict.refused
    if verdict.unlisted:
        fail_with(reg, executors, case, verdict)


def test_generated_cases(reg, executors):
    planned = 0
    for case in generate(SEED, CASES, reg):
        verdict = check_case(reg, executors, case)
        planned += verdict.refused is None
        if verdict.unlisted:
            fail_with(reg, executors, case, verdict)
    assert planned > CASES * 0.8  # the generator keeps to what the planners accept


def test_generated_federated_reads(reg, executors):
    """Reads of models kept at two sources, run unit by unit and merged on
    every executor; one that would cross sources inside a unit is refused,
    naming the relation."""
    planned = 0
    for case in generate_federated(SEED, FEDERATED_CASES):
        verdict = check_case(reg, executors, case)
        crosses = case.get("crosses")
        if crosses is not None:
            assert verdict.refused is not None and "跨源" in verdict.refused and f".{crosses} " in verdict.refused, \
                (case, verdict.refused)
            continue
        assert verdict.refused is None or "跨源" not in verdict.refused, (case, verdict.refused)
        planned += verdict.refused is None
        if verdict.unlisted:
            fail_with(reg, executors, case, verdict)
    assert planned > FEDERATED_CASES * 0.5


@pytest.mark.parametrize("seed", SEQUENCE_SEEDS)
def test_write_sequences(reg, executors, seed):
    """Planned writes, step after step on what the earlier ones left: every
    executor's collections stay the local evaluator's."""
    steps = 0
    for n, sequence in enumerate(sequences.generate(seed, SEQUENCES)):
        outcome = sequences.run_sequence(reg, executors, sequence)
        steps += outcome.steps
        if outcome.unlisted is not None:
            small = sequences.shrink(reg, executors, sequence, outcome.failing)
            pytest.fail(f"unlisted difference in sequence {n} of seed {seed} at step {outcome.failing}; "
                        f"its steps, shortened:\n{small['steps']}\nfrom {small['start']}\n{outcome.unlisted}",
                        pytrace=False)
    assert steps > SEQUENCES * 8  # the steps keep to what the planners accept


def test_listed_differences_are_explained():
    names = [e.name for e in LISTED]
    assert len(names) == len(set(names))
    for entry in LISTED:
        assert entry.reason and entry.executors and set(entry.executors) <= set(EXECUTORS) - {"local"}


SORTED = {"op": "query", "model": "User", "sort": {"age": 1},
          "docs": {"users": [{"_id": "a", "age": 1}, {"_id": "b", "age": 1}, {"_id": "c", "age": 2}]}}


@pytest.mark.parametrize("case, x, y, expected", [
    ({"op": "query"}, [{"_id": "a", "n": 1}], [{"_id": "a", "n": 1.0}], True),
    ({"op": "query"}, [{"_id": "a", "n": True}], [{"_id": "a", "n": 1}], False),
    ({"op": "query"}, [{"_id": "a"}, {"_id": "b"}], [{"_id": "b"}, {"_id": "a"}], True),
    ({"op": "query"}, [{"_id": "a", "t": [1, 2]}], [{"_id": "a", "t": [2, 1]}], False),
    (SORTED, [{"_id": "a"}, {"_id": "b"}, {"_id": "c"}], [{"_id": "b"}, {"_id": "a"}, {"_id": "c"}], True),
    (SORTED, [{"_id": "a"}, {"_id": "b"}, {"_id": "c"}], [{"_id": "c"}, {"_id": "a"}, {"_id": "b"}], False),
    ({"op": "query"}, [{"_id": "a", "n": None}], [{"_id": "a"}], False),
], ids=["numbers-by-value", "bool-is-not-number", "unsorted-any-order", "arrays-keep-order",
        "ties-any-order", "sorted-order-kept", "null-is-not-missing"])
def test_comparison(case, x, y, expected):
    assert same(case, ("ok", x), ("ok", y)) is expected


NESTED = {"op": "query", "model": "User", "fields": ["tags"], "condition": {},
          "relations": {"posts": {"fields": ["createdAt"], "relations": {"author": {
              "fields": ["name"], "condition": {"meta.city": {"$lt": "oslo"}}}}}},
          "docs": {"users": [{"_id": "u3", "meta": {"city": None}}], "posts": [{"_id": "p4", "authorId": "u3"}]}}
RANGED = {"op": "query", "model": "User", "fields": ["name"], "condition": {"age": {"$gt": 20}}, "sort": {"name": 1},
          "docs": {"users": [{"_id": "u1", "name": "A", "age": 30}, {"_id": "u2", "name": "B", "age": 10},
                             {"_id": "u3", "name": "C", "age": None}], "posts": []}}


@pytest.mark.parametrize("case, outcome, reference, expected", [
    (NESTED, [{"_id": "u3", "posts": [{"author": None}]}], [{"_id": "u3", "posts": [{"author": {}}]}],
     "no-type-bracketing"),
    (RANGED, [{"_id": "u1"}], [{"_id": "u1"}, {"_id": "u3"}], "no-type-bracketing"),
    (RANGED, [{"_id": "u1"}, {"_id": "u2"}], [{"_id": "u1"}], None),
    (RANGED, [{"_id": "u3"}, {"_id": "u1"}], [{"_id": "u1"}, {"_id": "u3"}], None),
    (dict(RANGED, condition={}), [{"_id": "u1"}], [{"_id": "u1"}, {"_id": "u3"}], None),
], ids=["relation-selection-of-the-root-model", "root-document-of-other-type", "root-document-of-same-type",
        "order-alone", "no-range-condition"])
def test_recognise_type_rank(case, outcome, reference, expected):
    entry = recognise("postgres", case, None, ("ok", outcome), ("ok", reference))
    assert (entry and entry.name) == expected


GROUPED = {"op": "group", "model": "Post", "group": {"by": ["authorId"], "agg": {"hi": {"$max": "score"}}},
           "fields": ["authorId", "hi"], "having": {"hi": {"$lt": 6}},
           "docs": {"posts": [{"_id": "p1", "authorId": "u1", "score": 5}, {"_id": "p2", "authorId": "u2"},
                              {"_id": "p3", "authorId": "u3", "score": 9}], "users": []}}
TWO_KEYS = dict(GROUPED, group={"by": ["authorId", "title"], "agg": {}}, fields=["authorId", "title"], having={})


@pytest.mark.parametrize("executor, case, outcome, reference, expected", [
    ("sqlite", GROUPED, [{"authorId": "u1", "hi": 5}], [{"authorId": "u1", "hi": 5}, {"authorId": "u2", "hi": None}],
     "group-having-null-range"),
    ("sqlite", GROUPED, [{"authorId": "u1", "hi": 5}], [{"authorId": "u1", "hi": 5}, {"authorId": "u3", "hi": 9}],
     None),
    ("mongomock", TWO_KEYS, [{"authorId": "u2"}], [{"authorId": "u2", "title": None}], "mongomock-group-missing-key"),
    ("mongomock", TWO_KEYS, [{"authorId": "u2", "title": "x"}], [{"authorId": "u2", "title": None}], None),
    ("sqlite", TWO_KEYS, [{"authorId": "u2"}], [{"authorId": "u2", "title": None}], None),
], ids=["null-group-under-range", "value-group-under-range", "missing-key-apart", "key-of-another-value",
        "missing-key-in-sql"])
def test_recognise_grouped(executor, case, outcome, reference, expected):
    entry = recognise(executor, case, {"commands": []}, ("ok", outcome), ("ok", reference))
    assert (entry and entry.name) == expected


# ---------------------------------------------------------------- what an entry explains

AGED = [{"_id": "u1", "age": 30}, {"_id": "u3", "age": None}, {"_id": "u7"}]
RANGED_WRITE = {"op": "update_many", "model": "User", "condition": {"age": {"$lt": 19}}, "data": {"$inc": {"age": 1}},
                "docs": {"users": AGED, "posts": []}}
NULL_WRITE = dict(RANGED_WRITE, condition={"active": None})
COUNTED = dict(RANGED, op="count")
JSON_COLUMN = dict(RANGED, condition={"tags": {"$gt": "a"}})
CLASH = {"op": "upsert", "model": "User", "condition": {"_id": "u7", "name": None}, "data": {"active": True},
         "docs": {"users": AGED, "posts": []}}


def written(users, returned=None):
    return ("ok", {"returned": returned, "contents": {"users": users, "posts": []}})


PATH_CLASH = ("error", 'RuntimeError: 更新路径冲突："meta" 与 "meta.level" 不能在同一更新中同时修改')
INC_NULL = ("error", 'RuntimeError: $inc 目标字段 "age" 非数值（null）：Mongo 语义要求对数值字段自增')
SERVER_GONE = "OperationalError: server closed the connection unexpectedly"
CRASH = "SystemError: executor crashed (signal 11)"


@pytest.mark.parametrize("executor, case, outcome, reference, expected", [
    # Documents that differ by the entry's rule.
    ("postgres", RANGED, ("ok", [{"_id": "u1"}]), ("ok", [{"_id": "u1"}, {"_id": "u3"}]), "no-type-bracketing"),
    ("postgres", COUNTED, ("ok", 1), ("ok", 2), "no-type-bracketing"),
    ("sqlite", RANGED_WRITE, written([{"_id": "u1", "age": 30}, {"_id": "u3", "age": 1}, {"_id": "u7"}]),
     written([{"_id": "u1", "age": 30}, {"_id": "u3", "age": None}, {"_id": "u7"}]), "no-type-bracketing"),
    ("mongomock", NULL_WRITE, written([{"_id": "u1", "age": 30}, {"_id": "u3", "age": None}, {"_id": "u7", "age": 1}]),
     written(AGED), "null-matches-missing"),
    # A document the rule does not explain.
    ("sqlite", RANGED_WRITE, written([{"_id": "u1", "age": 31}, {"_id": "u3", "age": None}, {"_id": "u7"}]),
     written(AGED), None),
    # Outcomes of another kind than the entry describes: errors of drivers
    # and servers, crashes, refusals it does not name.
    ("postgres", RANGED, ("error", SERVER_GONE), ("ok", [{"_id": "u1"}]), None),
    ("mysql", RANGED, ("error", CRASH), ("ok", [{"_id": "u1"}, {"_id": "u3"}]), None),
    ("sqlite", RANGED, ("ok", [{"_id": "u1"}]), ("error", "RuntimeError: 条件嵌套过深（超过 128 层）"), None),
    ("postgres", COUNTED, ("error", SERVER_GONE), ("ok", 2), None),
    ("mongomock", RANGED_WRITE, ("error", CRASH), written(AGED), None),
    ("postgres", RANGED_WRITE, ("error", "UndefinedTable: relation \"users\" does not exist"), written(AGED), None),
    # Refusals, by the entry that names them and only as the refusal.
    ("sqlite", JSON_COLUMN, ("error", "RuntimeError: JSON 字段 tags 不支持 $gt（拒绝静默丢弃）"), ("ok", []),
     "sql-json-column-operators"),
    ("sqlite", JSON_COLUMN, ("error", "OperationalError: JSON 字段 tags（拒绝静默丢弃）"), ("ok", []), None),
    ("sqlite", JSON_COLUMN, ("ok", [{"_id": "u1", "name": "JSON 字段 拒绝静默丢弃"}]), ("ok", []), None),
    ("mongomock", dict(RANGED, relations={"posts": {"fields": ["title"]}}),
     ("error", "NotImplementedError: Although 'let' is a valid lookup operator for the aggregation pipeline"),
     ("ok", []), "let-lookup"),
    ("mongomock", dict(RANGED, relations={"posts": {"fields": ["title"]}}), ("error", SERVER_GONE + " 'let'"),
     ("ok", []), None),
    ("mysql", RANGED_WRITE, written(AGED), INC_NULL, "sql-inc-null"),
    ("mysql", RANGED_WRITE, written(AGED), ("error", "RuntimeError: $inc 的增量必须是数字"), None),
    ("mongomock", RANGED_WRITE, written(AGED), INC_NULL, "refusal-behind-type-bracketing"),
    ("mongomock", dict(RANGED_WRITE, condition={"name": {"$exists": False}}), written(AGED), INC_NULL, None),
    ("mongomock", NULL_WRITE, ("error", "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"),
     written(AGED), "mongomock-inc-null"),
    ("mongomock", NULL_WRITE, ("error", "TypeError: " + CRASH), written(AGED), None),
    ("mongomock", NULL_WRITE, ("error", "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"),
     INC_NULL, "mongomock-inc-null"),
    ("mongomock", NULL_WRITE, ("error", "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"),
     ("error", 'RuntimeError: $inc 目标字段 "score" 非数值（null）：Mongo 语义要求对数值字段自增'), None),
    ("mongomock", CLASH, written(AGED, {"_id": "u7", "active": True}), ("error", 'RuntimeError: findOneAndUpdate: _id 冲突（"u7"）'),
     "refusal-behind-null-matches-missing"),
    ("mongomock", CLASH, written(AGED), ("error", SERVER_GONE), None),
    ("mongomock", NULL_WRITE, ("error", "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"),
     PATH_CLASH, "mongomock-update-path-conflict"),
    ("mongomock", NULL_WRITE, ("error", "TypeError: " + CRASH), PATH_CLASH, None),
], ids=["read-by-rule", "count-by-rule", "write-by-rule", "write-by-null-rule", "write-other-document",
        "read-server-gone", "read-crash", "reference-refused", "count-server-gone", "write-crash",
        "write-driver-error", "sql-refusal", "refusal-text-from-driver", "refusal-text-in-a-document",
        "mongomock-let", "let-in-a-server-error", "sql-inc-null", "inc-other-refusal", "inc-null-behind-range",
        "inc-null-behind-no-rule", "mongomock-inc-null-crash", "other-type-error",
        "mongomock-inc-null-crash-beside-refusal", "crash-beside-another-refusal", "clash-behind-null-rule",
        "clash-server-gone", "inc-null-crash-beside-path-conflict", "other-crash-beside-path-conflict"])
def test_recognise_explains_only_what_an_entry_describes(executor, case, outcome, reference, expected):
    plan = {"commands": [{"kind": "aggregate", "pipeline": [{"$lookup": {"from": "posts", "as": "posts"}}]}]}
    entry = recognise(executor, case, plan, outcome, reference)
    assert (entry and entry.name) == expected


@pytest.mark.parametrize("x, y, agree", [
    (INC_NULL, ("error", "RuntimeError: 更新路径冲突"), True),
    (INC_NULL, ("error", "DuplicateKeyError: E11000 Duplicate Key Error"), True),
    (INC_NULL, ("error", "IntegrityError: UNIQUE constraint failed: users._id"), True),
    (INC_NULL, ("error", SERVER_GONE), False),
    (INC_NULL, ("error", "OperationalError: no such table: comments"), False),
    (INC_NULL, ("error", "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"), False),
    (("error", SERVER_GONE), ("error", SERVER_GONE), False),
], ids=["two-refusals", "duplicate-key", "constraint", "server-gone", "missing-table", "crash", "both-lost"])
def test_only_refusals_agree_as_failures(x, y, agree):
    assert same(RANGED_WRITE, x, y) is agree
    assert same(RANGED_WRITE, y, x) is agree
