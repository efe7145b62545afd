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
from generator import generate
from runner import make_registry
from shrink import load_regressions, shrink

SEED = 20261214
CASES = 400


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
