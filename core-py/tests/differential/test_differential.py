"""One plan, five executors: every case is planned once and run by the local
evaluator, mongomock, SQLite, PostgreSQL and MariaDB; a difference from the
local evaluator that differences.LISTED does not explain fails. The stored
reproducers run first, then a fixed-seed generated batch."""
import pytest

import sql_harness
from check import check_case
from compare import same
from differences import LISTED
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
UNCONVERTED = "的整数超出 64 位整数范围"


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
            # An integer past 2^64 - 1 is refused before planning, as the
            # binding converts the parameters.
            unconverted = verdict.refused is not None and UNCONVERTED in verdict.refused
            assert unconverted or (verdict.refused is not None and "跨源" in verdict.refused and
                                   f".{crosses} " in verdict.refused), (case, verdict.refused)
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


# ---------------------------------------------------------------- failures that agree

AGED = [{"_id": "u1", "age": 30}, {"_id": "u3", "age": None}, {"_id": "u7"}]
RANGED_WRITE = {"op": "update_many", "model": "User", "condition": {"age": {"$lt": 19}}, "data": {"$inc": {"age": 1}},
                "docs": {"users": AGED, "posts": []}}
INC_NULL = ("error", 'RuntimeError: $inc 目标字段 "age" 非数值（null）：Mongo 语义要求对数值字段自增')
SERVER_GONE = "OperationalError: server closed the connection unexpectedly"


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
