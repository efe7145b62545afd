"""A page holds the same rows on every executor, and its total describes the
list: a grouped list's total counts its groups, under the caller's
condition, the having and the grant's row condition.

Each case is planned as a host plans it and run on the local evaluator,
mongomock, SQLite, PostgreSQL and MariaDB.
"""
import copy

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_condition_meaning import ReadingStore

RED = {"userId": "r1", "roles": ["red"]}

MODELS = [{"name": "Log", "collection": "logs", "timestamps": False,
           "fields": {"msg": "string", "team": "string", "n": "number", "meta": "object"}}]
POLICY = {"grants": [{"role": "red", "model": "Log", "actions": ["read"], "condition": {"team": "red"}}]}
TABLES = [Table("logs", {"msg": "text", "team": "text", "n": "float", "meta": "json"})]
# Five rows in two groups by msg; the red team holds three of them, in one group.
LOGS = [{"_id": f"l{i}", "msg": "ab"[i % 2], "team": "red" if i % 2 == 0 else "blue", "n": i} for i in range(5)]


def registry():
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    reg.set_rbac(POLICY)
    return reg


def open_store(name, logs):
    try:
        return ReadingStore(name, seed={"logs": copy.deepcopy(logs)}, tables=TABLES)
    except sql_harness.EngineUnavailable as e:
        if sql_harness.engines_required():
            pytest.fail(f"{e} (the test script requires every engine)")
        pytest.skip(str(e))


EXECUTORS = ("local", "mongomock", *sql_harness.ENGINES)


# ---------------------------------------------------------------- grouped totals

BY_MSG = {"by": ["msg"], "agg": {"c": {"$count": "*"}}}

# (id, query, params, ctx, the items of pages 0, 1 and 2 of one group each,
# the total, hasMore of each page)
GROUPED = [
    ("groups-of-five-rows", "Log(group: @g, sort: @s) { msg c }", {"g": BY_MSG, "s": {"msg": 1}}, None,
     [[{"msg": "a", "c": 3}], [{"msg": "b", "c": 2}], []], 2, [True, False, False]),
    ("having-keeps-one", "Log(group: @g, having: @h) { msg c }", {"g": BY_MSG, "h": {"c": {"$gt": 2}}}, None,
     [[{"msg": "a", "c": 3}], [], []], 1, [False, False, False]),
    ("keyless", "Log(group: @g) { c }", {"g": {"agg": {"c": {"$count": "*"}}}}, None,
     [[{"c": 5}], [], []], 1, [False, False, False]),
    ("no-row-reaches", "Log(group: @g, condition: @c) { msg }", {"g": {"by": ["msg"]}, "c": {"n": {"$gt": 9}}},
     None, [[], [], []], 0, [False, False, False]),
    ("under-a-grant", "Log(group: @g, sort: @s) { team c }",
     {"g": {"by": ["team"], "agg": {"c": {"$count": "*"}}}, "s": {"team": -1}}, RED,
     [[{"team": "red", "c": 3}], [], []], 1, [False, False, False]),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("gql, params, ctx, pages, total, more", [c[1:] for c in GROUPED],
                         ids=[c[0] for c in GROUPED])
def test_a_grouped_list_totals_its_groups(executor, gql, params, ctx, pages, total, more):
    reg = registry()
    store = open_store(executor, LOGS)
    try:
        got_pages, got_more = [], []
        for page in range(len(pages)):
            paged = dict(params, page=page, pageSize=1)
            plan = reg.plan_query_with_count(gql, paged, ctx)
            [command] = plan["commands"]
            got_pages.append(store.run(reg, command))
            # The count is one document, {"count": n}, also for no group.
            [counted] = store.run(reg, plan["countCommand"])
            assert counted == {"count": total}
            got_more.append(reg.plan_query_with_count(gql, paged, ctx, counted["count"])["hasMore"])
    finally:
        store.close()
    assert got_pages == pages
    assert got_more == more
