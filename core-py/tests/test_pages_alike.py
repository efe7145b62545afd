"""A page holds the same rows on every executor, and its total describes the
list: a grouped list's total counts its groups, under the caller's
condition, the having and the grant's row condition; a caller's own pipeline
is paged after its own stages and counted by what they give; a sort on a
path inside a JSON field orders values of several kinds as the local
evaluator does, or the SQL statement fails naming the field.

Each case is planned as a host plans it and run on the local evaluator,
mongomock, SQLite, PostgreSQL and MariaDB.
"""
import copy
import re

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_condition_meaning import ReadingStore
from test_write_identity import Store

RED = {"userId": "r1", "roles": ["red"]}
# Reads only the rows it created.
OWNER = {"userId": "u1", "roles": ["author"]}

LOG = {"name": "Log", "collection": "logs", "timestamps": False, "read": ["red", "creator"],
       "fields": {"msg": "string", "team": "string", "n": "number", "meta": "object", "tags": "array",
                  "createdBy": "string"}}
POLICY = {"grants": [{"role": "red", "model": "Log", "actions": ["read"], "condition": {"team": "red"}},
                     {"role": "author", "model": "Log", "actions": ["read"]}]}
TABLES = [Table("logs", {"msg": "text", "team": "text", "n": "float", "meta": "json", "tags": "json",
                         "createdBy": "text"})]
# Five rows in two groups by msg; the red team holds three of them, in one
# group; u1 created l1, l3 and l4. Unwound by tags they are six.
TAGS = [["x", "y"], [], ["x"], ["z"], ["y", "z"]]
LOGS = [{"_id": f"l{i}", "msg": "ab"[i % 2], "team": "red" if i % 2 == 0 else "blue", "n": i, "tags": TAGS[i],
         "createdBy": "u1" if i in (1, 3, 4) else "u2"} for i in range(5)]


def registry():
    reg = ov.Registry()
    reg.register(LOG)
    reg.set_rbac(POLICY)
    return reg


class PagingStore(ReadingStore):
    """Gives mongomock a sort of [path, direction] pairs as the ordered
    document a driver takes."""

    def run(self, reg, command):
        if self.mongo is not None and command["kind"] == "aggregate":
            return Store.run(self, reg, command)
        return super().run(reg, command)


def open_store(name, logs):
    return sql_harness.opened(lambda: PagingStore(name, seed={"logs": copy.deepcopy(logs)}, tables=TABLES))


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
    # A caller's pipeline that groups pages over its groups too.
    ("caller-pipeline", "Log(pipeline: @p) { msg }",
     {"p": [{"$group": {"_id": "$msg", "c": {"$sum": 1}}}, {"$match": {"c": {"$gt": 0}}}, {"$sort": {"_id": -1}}]}, None,
     [[{"_id": "b"}], [{"_id": "a"}], []], 2, [True, False, False]),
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


# ---------------------------------------------------------------- a caller's pipeline, paged

# The page is cut from what the caller's stages give (their own $skip and
# $limit first), and the total counts that. One statement cannot give what
# these stages make, so the SQL engines refuse the list and its count alike.
TWO_PROJECTIONS = "多个 $project"
UNWOUND = "不支持的 $unwind 路径 tags"
SORT_AFTER_PAGE = "$skip/$limit 之后的 $sort"

# (id, the query's pipeline and sort, ctx, the _ids of pages 0, 1 and 2 of
# two each, the total, the text a SQL engine's refusal holds or None)
PIPELINES = [
    ("own-match", {"p": [{"$match": {"n": {"$gte": 1}}}]}, None, [["l1", "l2"], ["l3", "l4"], []], 4, None),
    ("own-limit", {"p": [{"$sort": {"n": -1}}, {"$limit": 3}]}, None, [["l4", "l3"], ["l2"], []], 3, None),
    ("own-skip", {"p": [{"$sort": {"n": 1}}, {"$skip": 2}]}, None, [["l2", "l3"], ["l4"], []], 3, None),
    ("own-skip-then-limit", {"p": [{"$sort": {"n": -1}}, {"$skip": 1}, {"$limit": 3}]}, None,
     [["l3", "l2"], ["l1"], []], 3, None),
    ("own-limit-then-skip", {"p": [{"$sort": {"n": 1}}, {"$limit": 4}, {"$skip": 1}]}, None,
     [["l1", "l2"], ["l3"], []], 3, None),
    ("own-limit-past-the-rows", {"p": [{"$limit": 9}]}, None, [["l0", "l1"], ["l2", "l3"], ["l4"]], 5, None),
    ("own-project", {"p": [{"$match": {"msg": "a"}}, {"$project": {"msg": 1}}]}, None,
     [["l0", "l2"], ["l4"], []], 3, TWO_PROJECTIONS),
    ("own-unwind", {"p": [{"$unwind": {"path": "$tags"}}, {"$sort": {"n": -1}}]}, None,
     [["l4", "l4"], ["l3", "l2"], ["l0", "l0"]], 6, UNWOUND),
    ("own-group-then-limit", {"p": [{"$group": {"_id": "$n"}}, {"$sort": {"_id": -1}}, {"$limit": 3}]}, None,
     [[4, 3], [2], []], 3, None),
    # The query's sort stands in for the caller's $sort, before its $limit;
    # with none to replace it orders what the $limit kept.
    ("sort-in-place-of-own", {"p": [{"$sort": {"n": 1}}, {"$limit": 3}], "s": {"n": -1}}, None,
     [["l4", "l3"], ["l2"], []], 3, None),
    ("sort-after-own-limit", {"p": [{"$limit": 3}], "s": {"n": -1}}, None, [["l2", "l1"], ["l0"], []], 3,
     SORT_AFTER_PAGE),
    ("grant-and-match", {"p": [{"$match": {"n": {"$gte": 1}}}]}, RED, [["l2", "l4"], [], []], 2, None),
    ("grant-and-limit", {"p": [{"$sort": {"n": -1}}, {"$limit": 3}]}, RED, [["l4", "l2"], ["l0"], []], 3, None),
    ("grant-and-unwind", {"p": [{"$unwind": {"path": "$tags"}}]}, RED, [["l0", "l0"], ["l2", "l4"], ["l4"]], 5,
     UNWOUND),
    ("owner", {"p": [{"$sort": {"n": -1}}]}, OWNER, [["l4", "l3"], ["l1"], []], 3, None),
    ("owner-and-limit", {"p": [{"$sort": {"n": 1}}, {"$limit": 2}]}, OWNER, [["l1", "l3"], [], []], 2, None),
]
OWN = "Log(pipeline: @p, sort: @s) { msg n }"


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("query, ctx, pages, total, sql_refusal", [c[1:] for c in PIPELINES],
                         ids=[c[0] for c in PIPELINES])
def test_a_callers_pipeline_is_paged_and_counted_as_it_lists(executor, query, ctx, pages, total, sql_refusal):
    reg = registry()
    store = open_store(executor, LOGS)
    try:
        got_pages, got_totals, got_more = [], [], []
        for page in range(len(pages)):
            params = dict(query, page=page, pageSize=2)
            plan = reg.plan_query_with_count(OWN, params, ctx)
            # The same page read by offset, without a count.
            [offset] = reg.plan_query("Log(pipeline: @p, sort: @s, skip: @k, limit: @l) { msg n }",
                                      dict(query, k=2 * page, l=2), ctx)["commands"]
            if sql_refusal is not None and executor in sql_harness.ENGINES:
                for command in (plan["commands"][0], plan["countCommand"], offset):
                    with pytest.raises(Exception, match=re.escape(sql_refusal)):
                        store.run(reg, command)
                return
            got_pages.append([d["_id"] for d in store.run(reg, plan["commands"][0])])
            assert [d["_id"] for d in store.run(reg, offset)] == got_pages[-1]
            [counted] = store.run(reg, plan["countCommand"])
            got_totals.append(counted["count"])
            got_more.append(reg.plan_query_with_count(OWN, params, ctx, counted["count"])["hasMore"])
    finally:
        store.close()
    assert got_pages == pages
    assert got_totals == [total] * len(pages)
    assert got_more == [total > 2 * (page + 1) for page in range(len(pages))]


# ---------------------------------------------------------------- sorts over several kinds

class Meta:
    """A whole value of meta, in place of one of meta.level."""

    def __init__(self, value):
        self.value = value


def rows(levels):
    """Logs a01, a02, … whose meta.level holds each value; MISSING leaves it
    out, NO_META leaves meta out, and Meta(value) stores meta itself."""
    out = []
    for i, level in enumerate(levels, 1):
        doc = {"_id": f"a{i:02}", "msg": "m"}
        if isinstance(level, Meta):
            doc["meta"] = level.value
        elif level is not NO_META:
            doc["meta"] = {} if level is MISSING else {"level": level}
        out.append(doc)
    return out


MISSING, NO_META = object(), object()
BEYOND = 2**53 + 1
# a01 … a16: numbers (integers past 2^53 and a double between them), texts
# that collations and PAD SPACE would tie or reorder, booleans, nulls.
SCALARS = rows([2.5, "b", True, MISSING, -3, "B", BEYOND, None, "b ", 2.0**53, False, 2**53, "é", 1, "10", NO_META])
SCALARS_UP = ["a04", "a08", "a16", "a05", "a14", "a01", "a10", "a12", "a07",
              "a15", "a06", "a02", "a09", "a13", "a11", "a03"]
SCALARS_DOWN = ["a03", "a11", "a13", "a09", "a02", "a06", "a15", "a07", "a10", "a12",
                "a01", "a14", "a05", "a04", "a08", "a16"]
# An array sorts by its smallest element in both directions ([] and [null, 7]
# as null); an array met along the path, or meta itself an array, holds no
# meta.level.
ARRAYS = rows([[5, "a"], 6, ["z", "c"], [None, 7], [], [True], [False, "x"], "d", Meta([{"level": 0}]),
               Meta({"level": 1, "0": "k"})])
ARRAYS_UP = ["a04", "a05", "a09", "a10", "a01", "a02", "a03", "a08", "a07", "a06"]
ARRAYS_DOWN = ["a06", "a07", "a08", "a03", "a02", "a01", "a10", "a04", "a05", "a09"]
# An array holding a number past 2^53 sorts by its smallest element too,
# and ties with that element alone or with another array of that least.
LARGE = rows([[256, 2**60], 256, [2**60, 255], [2.0, True], [9.2e18, 2], 1])
LARGE_UP = ["a06", "a04", "a05", "a03", "a01", "a02"]
LARGE_DOWN = ["a01", "a02", "a03", "a04", "a05", "a06"]
# A segment of digits names a key, never a position in an array.
DIGITS = rows([Meta(["x"]), Meta({"0": "y"}), Meta({"0": "a"}), Meta([["b"]])])
# The local evaluator compares objects, and arrays inside arrays, key by key.
OBJECTS = rows([{"deep": 1}, 3, [[1]], "t"])
UNORDERABLE = "字段 meta.level 的排序值含对象或数组中的数组，SQL 无法按本地求值器的顺序排列（拒绝排序）："

# (id, rows, sort key, direction, page (skip, limit) or None, condition, the
# _ids in order, or per executor ("*" for the others; "error" with a text it
# holds)). mongomock sorts an array by its largest element descending and []
# before null, where the local evaluator holds.
SORTS = [
    ("scalars-up", SCALARS, "meta.level", 1, None, None, SCALARS_UP),
    ("scalars-down", SCALARS, "meta.level", -1, None, None, SCALARS_DOWN),
    ("scalars-page-up", SCALARS, "meta.level", 1, (4, 5), None, SCALARS_UP[4:9]),
    ("scalars-page-down", SCALARS, "meta.level", -1, (9, 4), None, SCALARS_DOWN[9:13]),
    ("arrays-up", ARRAYS, "meta.level", 1, None, None, {"*": ARRAYS_UP, "mongomock": None}),
    ("arrays-down", ARRAYS, "meta.level", -1, None, None, {"*": ARRAYS_DOWN, "mongomock": None}),
    ("arrays-page", ARRAYS, "meta.level", -1, (2, 3), None, {"*": ARRAYS_DOWN[2:5], "mongomock": None}),
    ("large-in-arrays-up", LARGE, "meta.level", 1, None, None, {"*": LARGE_UP, "mongomock": None}),
    ("large-in-arrays-down", LARGE, "meta.level", -1, None, None, {"*": LARGE_DOWN, "mongomock": None}),
    ("digits-name-a-key", DIGITS, "meta.0", 1, None, None, {"*": ["a01", "a04", "a03", "a02"], "mongomock": None}),
    ("objects-refused", OBJECTS, "meta.level", 1, None, None,
     {"*": ("error", UNORDERABLE), "local": ["a02", "a04", "a01", "a03"], "mongomock": None}),
    # Only the rows the condition keeps are ordered.
    ("objects-left-out", OBJECTS, "meta.level", -1, None, {"_id": {"$in": ["a02", "a04"]}}, ["a04", "a02"]),
]


def sorted_read(key, direction, page, condition):
    # Pairs keep the key before "_id", which sorts first as an object key.
    params = {"s": [[key, direction], ["_id", 1]], "c": condition or {}}
    if page is None:
        return "Log(sort: @s, condition: @c) { msg }", params
    return "Log(sort: @s, condition: @c, skip: @k, limit: @n) { msg }", dict(params, k=page[0], n=page[1])


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("docs, key, direction, page, condition, expected", [c[1:] for c in SORTS],
                         ids=[c[0] for c in SORTS])
def test_a_sort_over_several_kinds_orders_alike(executor, docs, key, direction, page, condition, expected):
    if isinstance(expected, dict):
        expected = expected.get(executor, expected["*"])
    if expected is None:
        pytest.skip("mongomock orders arrays otherwise; the local evaluator holds")
    reg = registry()
    store = open_store(executor, docs)
    try:
        [command] = reg.plan_query(*sorted_read(key, direction, page, condition))["commands"]
        if isinstance(expected, tuple):
            with pytest.raises(Exception, match=expected[1]):
                store.run(reg, command)
            return
        assert [d["_id"] for d in store.run(reg, command)] == expected
    finally:
        store.close()


# The one document an update changes is the first in its sort's order.
# (id, rows, sort, the _id changed)
FIRST = [
    ("scalars-down", SCALARS, [["meta.level", -1]], "a03"),
    ("past-2^53", rows([-2**53, -BEYOND, -(2.0**53), "z"]), [["meta.level", 1]], "a02"),
    ("arrays-up", ARRAYS, [["meta.level", 1], ["_id", -1]], "a09"),
]


@pytest.mark.parametrize("executor", EXECUTORS)
@pytest.mark.parametrize("docs, sort, changed", [c[1:] for c in FIRST], ids=[c[0] for c in FIRST])
def test_an_update_changes_the_first_in_order(executor, docs, sort, changed):
    if executor == "mongomock" and docs is ARRAYS:
        pytest.skip("mongomock orders arrays otherwise; the local evaluator holds")
    reg = registry()
    store = open_store(executor, docs)
    try:
        plan = reg.plan_update("Log", {"msg": "m"}, {"msg": "picked"}, {"sort": sort})
        store.run(reg, plan["command"])
        assert [d["_id"] for d in store.stored(reg, "logs") if d["msg"] == "picked"] == [changed]
    finally:
        store.close()


# ---------------------------------------------------------------- sorts through a relation

TEAM = {"name": "Team", "collection": "teams", "timestamps": False, "fields": {"name": "string", "rank": "int"},
        "relations": {"members": {"model": "Member", "foreignField": "teamId"}}}
MEMBER = {"name": "Member", "collection": "members", "timestamps": False,
          "fields": {"name": "string", "teamId": "string"},
          "relations": {"team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}}
TEAM_TABLES = [Table("teams", {"name": "text", "rank": "int"}), Table("members", {"name": "text", "teamId": "text"})]
# Ranks order the teams t2, t3, t1; member names order them t3, t1, t2.
TEAMS = {"teams": [{"_id": "t1", "name": "a", "rank": 3}, {"_id": "t2", "name": "b", "rank": 1},
                   {"_id": "t3", "name": "c", "rank": 2}],
         "members": [{"_id": "m1", "name": "y", "teamId": "t1"}, {"_id": "m2", "name": "z", "teamId": "t2"},
                     {"_id": "m3", "name": "x", "teamId": "t3"}, {"_id": "m4", "name": "w", "teamId": "t1"}]}

# (id, query, params, the _ids in order). A sort path reads the documents as
# the lookups left them: a to-one relation's field its selection keeps
# orders them, one it leaves out is missing, and a to-many relation's
# documents are an array, which a sort path does not enter. The SQL join
# would order by the related column in every case.
THROUGH = [
    ("kept-field", "Member(sort: @s) { name team { rank } }", {"s": [["team.rank", 1], ["_id", -1]]},
     ["m2", "m3", "m4", "m1"]),
    ("left-out-field", "Member(sort: @s) { name team { name } }", {"s": [["team.rank", 1], ["_id", -1]]},
     ["m4", "m3", "m2", "m1"]),
    ("left-out-field-paged", "Member(sort: @s, skip: @k, limit: @n) { name team { name } }",
     {"s": [["team.rank", 1], ["_id", -1]], "k": 1, "n": 2}, ["m3", "m2"]),
    ("to-many", "Team(sort: @s) { name members { name } }", {"s": [["members.name", 1], ["_id", -1]]},
     ["t3", "t2", "t1"]),
    ("to-many-paged", "Team(sort: @s, skip: @k, limit: @n) { name members { name } }",
     {"s": [["members.name", -1], ["_id", 1]], "k": 1, "n": 1}, ["t2"]),
]


@pytest.mark.parametrize("executor", [e for e in EXECUTORS if e != "mongomock"])
@pytest.mark.parametrize("gql, params, expected", [c[1:] for c in THROUGH], ids=[c[0] for c in THROUGH])
def test_a_sort_through_a_relation_reads_what_its_documents_hold(executor, gql, params, expected):
    reg = ov.Registry()
    reg.register(TEAM)
    reg.register(MEMBER)
    store = sql_harness.opened(lambda: PagingStore(executor, seed=copy.deepcopy(TEAMS), tables=TEAM_TABLES))
    try:
        [command] = reg.plan_query(gql, params)["commands"]
        assert [d["_id"] for d in store.run(reg, command)] == expected
    finally:
        store.close()
