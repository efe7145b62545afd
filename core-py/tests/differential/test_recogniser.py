"""The recogniser held to what each listed entry explains: per entry an
outcome the executor really gives, which the entry explains, and beside it
the same outcome with one row, value, count, total or stored row off (or
a refusal or crash the case does not call for), which nothing explains, so
that the differential fails on it. The reference is the local evaluator's
own outcome; no SQL engine is needed."""
import copy

import pytest

import sequences
from differences import LISTED, recognise
from generator import generate
from meaning import pcre_search
from predict import Predictor, Reference
from runner import Refused, make_registry, plan_case, run_on
from schema import DESK

USERS = [
    {"_id": "u1", "name": "Ann", "age": 30, "active": True, "tags": ["a", "b"], "meta": {"level": 3, "city": "Oslo"}},
    {"_id": "u2", "name": None, "age": None, "active": False, "tags": [], "meta": {"level": "3"}},
    {"_id": "u3", "age": None, "active": True, "meta": {"level": None}},
    {"_id": "u4", "age": 41},
    {"_id": "u5", "age": 25.5, "active": False},
    {"_id": "u6", "active": True},
    {"_id": "u7", "name": "bob", "meta": {}},
    {"_id": "u8", "tags": ["c"]},
]
POSTS = [
    {"_id": "p1", "title": "Hello", "score": 5, "createdAt": 100, "authorId": "u1"},
    {"_id": "p2", "title": "Hello", "score": None, "authorId": "u2"},
    {"_id": "p3", "title": "abc", "score": 2.5, "createdAt": 300, "authorId": "u3"},
    {"_id": "p4", "score": 9.0, "createdAt": 200},
    {"_id": "p5", "title": None, "score": 1},
]
# Doubles and integers whose exact sum (2^53 + 2) no double order reaches
# from the left: (2^53 + 1) + 1 rounds twice.
NEAR_2_53 = [{"_id": "q1", "title": "S", "score": 9007199254740992.0}, {"_id": "q2", "title": "S", "score": 1},
             {"_id": "q3", "title": "S", "score": 1}]


def case(**kw):
    kw.setdefault("docs", {"users": USERS, "posts": POSTS})
    return kw


def users(*ids, **changed):
    """The fixture's users with those ids (all when none), each changed by
    the fields given under its id."""
    return [dict(u, **changed.get(u["_id"], {})) for u in USERS if not ids or u["_id"] in ids]


def dropped(docs, *ids):
    return [d for d in docs if d["_id"] not in ids]


def written(stored_users, returned=None, posts=POSTS):
    return ("ok", {"returned": returned, "contents": {"users": stored_users, "posts": posts, "users_deleted": [],
                                                      "posts_deleted": []}})


def names(*ids):
    """The users with those ids, in that order, as a read of their names."""
    by_id = {u["_id"]: u for u in USERS}
    return [{k: v for k, v in by_id[i].items() if k in ("_id", "name")} for i in ids]


NULL_READ = case(op="query", model="User", fields=["name"], condition={"name": None})
NULL_PAGE = dict(NULL_READ, sort={"_id": 1}, skip=1, limit=2)
NULL_COUNT = case(op="count", model="User", condition={"name": None})
NULL_TOTAL = dict(NULL_READ, op="query_with_count", sort={"_id": 1}, limit=2)
NULL_WRITE = case(op="update_many", model="User", condition={"name": None}, data={"$set": {"active": True}}, now=1000)
CLASH = case(op="upsert", model="User", condition={"_id": "u4", "name": None}, data={"active": True}, now=1000,
             new_id="u-9")
RANGE_READ = case(op="query", model="User", fields=["name"], condition={"meta.level": {"$gt": 2}})
RANGE_COUNT = dict(RANGE_READ, op="count")
RANGE_TOTAL = dict(RANGE_READ, op="query_with_count", sort={"_id": -1}, limit=1)
RANGE_RELATION = case(op="query", model="Post", fields=["title"], condition={},
                      relations={"author": {"fields": ["name"], "condition": {"meta.level": {"$gt": 2}}}})
# A relation selection of the root's own model, two levels down.
RANGE_NESTED = case(op="query", model="User", fields=["name"], condition={"_id": "u2"},
                    relations={"posts": {"fields": ["title"], "relations": {"author": {
                        "fields": ["name"], "condition": {"meta.level": {"$gte": 3}}}}}},
                    docs={"users": USERS, "posts": [dict(POSTS[0], authorId="u2"), POSTS[1]]})
RANGE_WRITE = case(op="update_many", model="User", condition={"meta.level": {"$lt": 5}}, data={"$set": {"name": "z"}},
                   now=1000)
RANGE_INC = dict(RANGE_WRITE, data={"$inc": {"age": 1}})
HAVING = case(op="group", model="Post", condition={}, having={"hi": {"$lt": 6}}, fields=["authorId", "hi", "n"],
              group={"by": ["authorId"], "agg": {"hi": {"$max": "score"}, "n": {"$count": "*"}}})
TWO_KEYS = case(op="group", model="Post", condition={}, fields=["title", "authorId", "n"],
                group={"by": ["title", "authorId"], "agg": {"n": {"$count": "*"}}})
NOTHING = case(op="group", model="Post", condition={"title": "none"}, fields=["s", "n"],
               group={"by": [], "agg": {"s": {"$sum": "score"}, "n": {"$count": "*"}}})
RAW_NOTHING = case(op="pipeline", model="Post", fields=["a0"],
                   pipeline=[{"$match": {"title": "none"}}, {"$group": {"_id": None, "a0": {"$sum": "$score"}}}])
HAVING_SUM = case(op="group", model="Post", condition={}, fields=["title", "s"], having={"s": {"$in": [2**53]}},
                  group={"by": ["title"], "agg": {"s": {"$sum": "score"}}}, docs={"users": [], "posts": NEAR_2_53})
MEAN = case(op="group", model="Post", condition={}, fields=["title", "m", "s"],
            group={"by": ["title"], "agg": {"m": {"$avg": "views"}, "s": {"$sum": "views"}}},
            docs={"users": [], "posts": [{"_id": "v1", "title": "V", "views": 10**16},
                                         {"_id": "v2", "title": "V", "views": -(2**53 + 1)}]})
MEAN_PAST = dict(MEAN, docs={"users": [], "posts": [{"_id": "v1", "title": "V", "views": 2**53 + 1},
                                                   {"_id": "v2", "title": "V", "views": 2**53 + 1},
                                                   {"_id": "v3", "title": "V", "views": 1}]})
# An integer field's exact sum beside a double one, under a having on the
# integer sum (which no adding in doubles reaches).
EXACT_BESIDE = case(op="group", model="Post", condition={}, fields=["a0", "a1"], having={"a0": {"$ne": None}},
                    group={"by": [], "agg": {"a0": {"$sum": "views"}, "a1": {"$sum": "score"}}},
                    docs={"users": [], "posts": [{"_id": "p1", "score": 2.0**53},
                                                 {"_id": "p2", "score": 1, "views": 2**61 + 1},
                                                 {"_id": "p3", "score": 1}]})
SUM = case(op="group", model="Post", condition={}, fields=["title", "s", "n"],
           group={"by": ["title"], "agg": {"s": {"$sum": "score"}, "n": {"$count": "*"}}},
           docs={"users": [], "posts": NEAR_2_53})
CONFLICT = case(op="update", model="User", condition={"_id": "u1"}, now=1000,
                data={"$set": {"meta": {"city": "Oslo", "level": 4.5}, "meta.level": 5}})
CONFLICT_INC = case(op="update_many", model="User", condition={"active": True}, now=1000,
                    data={"$set": {"meta": {"level": 1}, "meta.level": 5}, "$inc": {"age": 1}})
BOOL = case(op="query", model="User", fields=["active"], condition={"active": 1})
INC_NULL = case(op="update_many", model="User", condition={"age": {"$exists": True}}, data={"$inc": {"age": 1}},
                now=1000)
INC_ACTIVE = dict(INC_NULL, condition={"active": True})
INC_ANN = dict(INC_NULL, condition={"name": "Ann"})
GUARD = case(op="upsert", model="User", condition={"_id": "u1", "name": "Zed"}, data={"active": False}, now=1000,
             new_id="u-9")
# The desk editor's grant guards an upsert too: u1 holds no desk.
DESK_GUARD = dict(GUARD, condition={"_id": "u1"}, ctx=DESK)
# An upsert keyed on the unique handle, which a user of another desk holds.
HANDLED = [{"_id": "h1", "handle": "ann", "meta": {"desk": "sports"}}]
HANDLE_GUARD = case(op="upsert", model="User", condition={"handle": "ann"}, data={"active": False}, now=1000,
                    new_id="u-9", ctx=DESK, docs={"users": HANDLED, "posts": POSTS})
# mongomock's null equality meets both users, which would then share the
# handle: its refusal is the unique index's.
HANDLE_NULL = case(op="update_many", model="User", condition={"name": None}, data={"handle": "nina"}, now=1000,
                   docs={"users": [{"_id": "b1", "name": None}, {"_id": "b2"}], "posts": []})
# mongomock's null equality meets n2, whose level is a number: a store
# refuses the path through it, as the local evaluator would.
THROUGH_NUMBER = case(op="update_many", model="User", condition={"age": {"$in": [None, 30]}},
                      data={"$set": {"meta.level.0": 4}}, now=1000,
                      docs={"users": [{"_id": "n1", "age": 30, "meta": {"level": [1]}}, {"_id": "n2", "meta": {"level": 7}}],
                            "posts": []})
EMPTY = case(op="query", model="User", fields=["name"], condition={"name": {}})
PLAIN = case(op="query", model="User", fields=["name"], condition={"name": "Ann"})
JSON_RANGE = case(op="query", model="User", fields=["name"], condition={"tags": {"$gt": "a"}})
JSON_NULL = case(op="query", model="User", fields=["name"], condition={"tags": None})
JSON_TEXT = case(op="query", model="User", fields=["name"], condition={"tags": "a"})
LOOKUP_SORT = case(op="query", model="Post", fields=["title"], condition={},
                   relations={"author": {"fields": ["name"], "sort": {"meta.level": 1, "_id": 1}}})
LOOKUP_BY_NAME = dict(LOOKUP_SORT, relations={"author": {"fields": ["name"], "sort": {"name": 1, "_id": 1}}})
NOT_OPTIONS = case(op="query", model="User", fields=["name"], condition={"name": {"$not": {"$regex": "^a", "$options": "i"}}})
NOT_REGEX = dict(NOT_OPTIONS, condition={"name": {"$not": {"$regex": "^a"}}})
NUL = case(op="query", model="User", fields=["name"], condition={"meta.city": "Os\u0000lo"})
THROUGH_ARRAY = case(op="update_many", model="User", condition={"_id": "u11"}, data={"$set": {"meta.level": 5}},
                     now=1000, docs={"users": [{"_id": "u11", "meta": [{"desk": "news"}]}], "posts": []})
RAW_SUM = case(op="pipeline", model="Post", fields=["a0"], pipeline=[{"$group": {"_id": None, "a0": {"$sum": "$score"}}}],
               docs={"users": [], "posts": NEAR_2_53})
CONTAINER = case(op="query", model="User", fields=["name"], condition={"meta.level": {"$in": [{"x": 1}]}})
CONTAINER_REFUSAL = 'RuntimeError: JSON 路径 "meta.level" 的条件取值不能是数组或对象（只比较同类型的标量）；拒绝静默丢弃'
BEYOND_2_53 = case(op="query", model="User", fields=["name"], condition={"meta.v": 9007199254740993})
AS_DOUBLE = ('RuntimeError: mysql 比较 JSON 数值时，绝对值自 2^53 起的整数按双精度浮点数比较（不再精确）：字段 "meta.v" 的条件取值 '
             '9007199254740993 会与相邻的整数相等或错序，拒绝翻译')
AS_SHORTEST = ('RuntimeError: postgres 的 JSON 把双精度浮点数存为最短十进制（2^60 存为 1152921504606847000，与该整数无从分辨）：'
               '字段 "meta.v" 的条件 = 1152921504606846976 对这样存的双精度浮点数与本地求值器的结果不同，拒绝翻译')
BY_LEVEL = case(op="query", model="User", fields=["name"], condition={}, sort={"meta.level": 1},
                docs={"users": [{"_id": "l1", "meta": {"level": 2}}, {"_id": "l2", "meta": {"level": [1, [2]]}}],
                      "posts": []})
BY_LEVEL_MATCHED = case(op="query", model="User", fields=["name"], condition={"name": {"$regex": "\\w\\s\\w"}},
                        sort={"meta.level": -1},
                        docs={"users": [{"_id": "l3", "name": "\u00e9\u000b\u00c9", "meta": {"level": {"x": 1}}}],
                              "posts": []})
SORTED_UPDATE = case(op="update", model="User", condition={"_id": {"$in": ["l1", "l2"]}}, data={"name": "x"},
                     options={"sort": {"meta.level": -1}}, now=1000, docs=BY_LEVEL["docs"])
SORT_CONTAINER_SQLITE = ("OperationalError: JSON path error near '字段 meta.level 的排序值含对象或数组中的数组，"
                         "SQL 无法按本地求值器的顺序排列（拒绝排序）：array'")
SORT_CONTAINER = ('InvalidTextRepresentation: invalid input syntax for type integer: "字段 meta.level 的排序值含对象或数组中的'
                  '数组，SQL 无法按本地求值器的顺序排列（拒绝排序）：array"')
SORT_CONTAINER_MYSQL = ('OperationalError: (1690, "BIGINT UNSIGNED value is out of range in \'18446744073709551615 + '
                        'char_length(concat(\'字段 meta.level 的排序值含对象或数组中的数组，SQL 无法按本地求值器的顺序排列（拒绝排序）：\','
                        'convert(json_type(`e`.`v`) using utf8mb4)))\'")')
OBJECTS = [{"_id": "o1", "meta": {"city": "Oslo", "level": 3}}, {"_id": "o2", "meta": {"a": 1}},
           {"_id": "o3", "meta": {"x": 1}}, {"_id": "o4", "meta": {"level": [2, 9]}}]
BY_OBJECT = case(op="query", model="User", fields=["name"], condition={}, sort={"meta": 1},
                 docs={"users": OBJECTS, "posts": []})
BY_NAME = dict(BY_OBJECT, sort={"name": 1})
PAGED_BY_OBJECT = dict(BY_OBJECT, sort={"meta": -1}, limit=2)
EXISTS = case(op="query", model="User", fields=["name"], condition={"meta.city": {"$exists": False}},
              docs={"users": [{"_id": "e1", "meta": [{"desk": "a"}, {"city": "Oslo"}]}, {"_id": "e2", "meta": {"city": "x"}},
                              {"_id": "e3"}], "posts": []})
BREAKS = [{"_id": "r1", "name": "a\nb"}, {"_id": "r2", "name": "a\u000bb"}, {"_id": "r3", "name": "ab"}]
VERTICAL = case(op="query", model="User", fields=["name"], condition={"name": {"$regex": "a\\vb"}},
                docs={"users": BREAKS, "posts": []})
DIGITS = case(op="count", model="User", condition={"name": {"$regex": "[[:digit:]]"}},
              docs={"users": [{"_id": "r1", "name": "a1"}, {"_id": "r2", "name": "d:"}], "posts": []})
DOTTED = case(op="update", model="User", condition={"_id": "u1"}, data={"$set": {"meta.level": 5}}, now=1000)
# A document store applies both of its readings at once: "x" ("3" is above
# 2 across kinds) is lost to the bracketed range, "y" (no name) added by the
# null equality; neither alone is what it gives.
BOTH_READINGS = case(op="query", model="User", fields=["name"],
                     condition={"$or": [{"name": None}, {"meta.level": {"$gt": 2}}]},
                     docs={"users": [{"_id": "x", "name": "x", "meta": {"level": "3"}}, {"_id": "y", "meta": {"level": 1}},
                                     {"_id": "z", "name": "z", "meta": {"level": 5}}], "posts": []})
# An array inside $in: the local evaluator meets x's array whole and y's
# element; mongomock meets elements only.
ARRAY_IN = case(op="query", model="User", fields=["name"], condition={"meta.level": {"$in": [[1]]}},
                docs={"users": [{"_id": "x", "name": "x", "meta": {"level": [1]}},
                                {"_id": "y", "name": "y", "meta": {"level": [[1], 2]}},
                                {"_id": "z", "name": "z", "meta": {"level": 1}}], "posts": []})
# The range never reaches a stored null on SQL, so no null is added to.
INC_BELOW = case(op="update_many", model="User", condition={"age": {"$lt": 30}}, data={"$inc": {"age": 1}}, now=1000)
# mongomock's null equality meets the missing name of a document whose age
# is null: its increment fails in Python.
INC_MISSING = case(op="update_many", model="User", condition={"name": None}, data={"$inc": {"age": 1}}, now=1000,
                   docs={"users": [{"_id": "b1", "name": None, "age": 1}, {"_id": "b2", "age": None}], "posts": []})
# Without the null score the integers' sum passes 2^63: refused by the
# local evaluator under the bracketed range.
SUM_PAST = case(op="group", model="Post", condition={"score": {"$lt": 5}}, fields=["s"],
                group={"by": [], "agg": {"s": {"$sum": "views"}}},
                docs={"users": [], "posts": [{"_id": "g1", "score": 1, "views": 2**62}, {"_id": "g2", "score": 1, "views": 2**62},
                                             {"_id": "g3", "score": None, "views": -(2**62)}]})
SUM_PAST_REFUSAL = ("RuntimeError: $sum 的整数结果超出 64 位有符号整数范围（-9223372036854775808 到 9223372036854775807），"
                    "存储同样无法保存，拒绝返回近似值")
NUL_WRITE = case(op="update_many", model="User", condition={"_id": "u1"}, data={"$set": {"meta": {"city": "a\u0000b"}}},
                 now=1000)
NUL_WRITE_REFUSAL = ('RuntimeError: sqlite 的 JSON 函数在 NUL 字符处截断文本：字段 "meta" 写入的 JSON 值里有含 NUL 的文本，'
                     '存入后无法逐字节比较，拒绝翻译')
PG_JSON_NUL = ("UntranslatableCharacter: unsupported Unicode escape sequence\nDETAIL:  \\u0000 cannot be converted to "
               "text.\nCONTEXT:  JSON data, line 1: ...")

U1_AFTER_CONFLICT = dict(users("u1")[0], meta={"city": "Oslo", "level": 5})
U4_ACTIVE = dict(users("u4")[0], active=True)
JSON_OP_REFUSAL = 'RuntimeError: JSON 字段 "tags" 不支持条件操作符 $gt（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）'
JSON_VALUE_REFUSAL = ('RuntimeError: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、'
                      '对象字段仅支持对象值；拒绝静默丢弃')
LOOKUP_REFUSAL = "RuntimeError: $lookup 关系 author 的子 $sort 字段 meta.level 无法映射到本层标量列，窗口函数下推不支持"
NUL_REFUSAL = ('RuntimeError: sqlite 的 JSON 函数在 NUL 字符处截断文本：字段 "meta.city" 的条件取值含 NUL，'
               '无法与 JSON 中的文本逐字节比较，拒绝翻译')
PG_NUL = "DataError: PostgreSQL text fields cannot contain NUL (0x00) bytes"
DOTTED_REFUSAL = ('RuntimeError: SQL 后端不支持点号路径更新字段 "meta.level"：SQL 源把字段 "meta" 存为一整列，只能整体写入 —— '
                  '读出文档，在 Host 改好 "meta" 后用 $set 写入整个字段（拒绝只写其中一部分）')
LET = ("NotImplementedError: Although 'let' is a valid lookup operator for the aggregation pipeline, it is "
       "currently not implemented in Mongomock.")
# A number field's increment is planned as a double.
INC_CRASH = "TypeError: unsupported operand type(s) for +: 'NoneType' and 'float'"
SORT_PAIRS = "AttributeError: 'list' object has no attribute 'items'"
PAIRS_PLAN = {"commands": [{"kind": "aggregate", "pipeline": [{"$sort": [["title", 1], ["authorId", 1]]}]}]}
OBJECT_SORT_PLAN = {"commands": [{"kind": "aggregate", "pipeline": [{"$sort": {"title": 1}}]}]}
SERVER_GONE = "OperationalError: server closed the connection unexpectedly"
CRASH = "SystemError: executor crashed (signal 11)"

ok = lambda value: ("ok", value)  # noqa: E731
error = lambda message: ("error", message)  # noqa: E731

# (executor, case, outcome, the entry that explains it or None); a plan
# given in the case under "plan" stands in for the planned one.
TABLE = [
    # null-matches-missing: mongomock also keeps the documents without a name.
    ("null-read", "mongomock", NULL_READ, ok(names("u2", "u3", "u4", "u5", "u6", "u8")), "null-matches-missing"),
    ("null-read-dropped-row", "mongomock", NULL_READ, ok(names("u2", "u3", "u4", "u5", "u6")), None),
    ("null-read-rejected-row", "mongomock", NULL_READ, ok(names("u1", "u2", "u3", "u4", "u5", "u6", "u8")), None),
    ("null-page", "mongomock", NULL_PAGE, ok(names("u3", "u4")), "null-matches-missing"),
    ("null-page-rejected-row", "mongomock", NULL_PAGE, ok(names("u1", "u3")), None),
    ("null-count", "mongomock", NULL_COUNT, ok(6), "null-matches-missing"),
    ("null-count-of-0", "mongomock", NULL_COUNT, ok(0), None),
    ("null-total", "mongomock", NULL_TOTAL, ok({"items": names("u2", "u3"), "total": 6}), "null-matches-missing"),
    ("null-total-of-99", "mongomock", NULL_TOTAL, ok({"items": names("u2", "u3"), "total": 99}), None),
    ("null-write", "mongomock", NULL_WRITE,
     written(users(**{i: {"active": True} for i in ("u2", "u3", "u4", "u5", "u6", "u8")})), "null-matches-missing"),
    ("null-write-renames-another", "mongomock", NULL_WRITE,
     written(users(**{i: {"active": True} for i in ("u2", "u3", "u4", "u5", "u6", "u8")}, u1={"name": "x"})), None),
    ("null-write-deletes-another", "mongomock", NULL_WRITE,
     written(dropped(users(**{i: {"active": True} for i in ("u2", "u3", "u4", "u5", "u6", "u8")}), "u7")), None),
    ("null-write-deletes-an-explained-row", "mongomock", NULL_WRITE,
     written(dropped(users(**{i: {"active": True} for i in ("u2", "u4", "u5", "u6", "u8")}), "u3")), None),
    ("null-write-crash", "mongomock", NULL_WRITE, error(CRASH), None),
    ("null-sorted", "mongomock", dict(NULL_READ, sort={"_id": -1}), ok(names("u8", "u6", "u5", "u4", "u3", "u2")),
     "null-matches-missing"),
    ("null-sorted-other-order", "mongomock", dict(NULL_READ, sort={"_id": -1}),
     ok(names("u2", "u3", "u4", "u5", "u6", "u8")), None),
    ("null-count-server-gone", "mongomock", NULL_COUNT, error(SERVER_GONE), None),
    ("null-clash", "mongomock", CLASH, written(users(u4={"active": True}), U4_ACTIVE),
     "refusal-behind-null-matches-missing"),
    ("null-clash-server-gone", "mongomock", CLASH, error(SERVER_GONE), None),
    ("null-clash-changes-another", "mongomock", CLASH,
     written(users(u4={"active": True}, u1={"active": False}), U4_ACTIVE), None),
    # no-type-bracketing: the text "3" is no number above 2 on SQL.
    ("range-read", "postgres", RANGE_READ, ok(names("u1")), "no-type-bracketing"),
    ("range-read-dropped-row", "postgres", RANGE_READ, ok([]), None),
    ("range-read-rejected-row", "postgres", RANGE_READ, ok(names("u1", "u7")), None),
    ("range-read-server-gone", "postgres", RANGE_READ, error(SERVER_GONE), None),
    ("range-count", "mysql", RANGE_COUNT, ok(1), "no-type-bracketing"),
    ("range-count-of-0", "mysql", RANGE_COUNT, ok(0), None),
    ("range-total", "mysql", RANGE_TOTAL, ok({"items": names("u1"), "total": 1}), "no-type-bracketing"),
    ("range-total-of-99", "mysql", RANGE_TOTAL, ok({"items": names("u1"), "total": 99}), None),
    ("range-relation", "sqlite", RANGE_RELATION, ok([
        {"_id": "p1", "title": "Hello", "author": {"name": "Ann"}}, {"_id": "p2", "title": "Hello", "author": None},
        {"_id": "p3", "title": "abc", "author": None}, {"_id": "p4", "author": None},
        {"_id": "p5", "title": None, "author": None}]), "no-type-bracketing"),
    ("range-relation-wrong-root-field", "sqlite", RANGE_RELATION, ok([
        {"_id": "p1", "title": "Hellp", "author": {"name": "Ann"}}, {"_id": "p2", "title": "Hello", "author": None},
        {"_id": "p3", "title": "abc", "author": None}, {"_id": "p4", "author": None},
        {"_id": "p5", "title": None, "author": None}]), None),
    ("range-nested", "postgres", RANGE_NESTED, ok([{"_id": "u2", "name": None, "posts": [
        {"author": None, "title": "Hello"}, {"author": None, "title": "Hello"}]}]), "no-type-bracketing"),
    ("range-nested-one-related-row-off", "postgres", RANGE_NESTED, ok([{"_id": "u2", "name": None, "posts": [
        {"author": None, "title": "Hello"}, {"author": {"name": None}, "title": "Hello"}]}]), None),
    ("range-write", "postgres", RANGE_WRITE, written(users(u1={"name": "z"})), "no-type-bracketing"),
    ("range-write-deletes-another", "postgres", RANGE_WRITE, written(dropped(users(u1={"name": "z"}), "u7")), None),
    ("range-write-driver-error", "postgres", RANGE_WRITE, error('UndefinedTable: relation "users" does not exist'),
     None),
    ("range-inc-meeting-no-range", "mongomock", dict(RANGE_INC, condition={"name": {"$exists": False}}),
     written(users(u4={"age": 42}, u5={"age": 26.5})), None),
    ("range-inc", "mysql", RANGE_INC, written(users(u1={"age": 31})), "refusal-behind-type-bracketing"),
    ("range-inc-value-off", "mysql", RANGE_INC, written(users(u1={"age": 32})), None),
    # Every reading of an executor at once: one alone explains nothing.
    ("both-readings", "mongomock", BOTH_READINGS, ok([{"_id": "y"}, {"_id": "z", "name": "z"}]),
     "no-type-bracketing+null-matches-missing"),
    ("both-readings-row-lost-only", "mongomock", BOTH_READINGS, ok([{"_id": "z", "name": "z"}]), None),
    ("both-readings-row-added-only", "mongomock", BOTH_READINGS,
     ok([{"_id": "x", "name": "x"}, {"_id": "y"}, {"_id": "z", "name": "z"}]), None),
    ("array-in", "mongomock", ARRAY_IN, ok([{"_id": "y", "name": "y"}]), "mongomock-array-operand"),
    ("array-in-element-lost", "mongomock", ARRAY_IN, ok([]), None),
    ("array-in-scalar-added", "mongomock", ARRAY_IN, ok([{"_id": "y", "name": "y"}, {"_id": "z", "name": "z"}]), None),
    ("inc-below", "sqlite", INC_BELOW, written(users(u5={"age": 26.5})), "refusal-behind-type-bracketing"),
    ("inc-below-untouched-nulls-added-to", "sqlite", INC_BELOW,
     written(users(u2={"age": 1}, u3={"age": 1}, u5={"age": 26.5})), None),
    ("inc-below-an-untouched-null-added-to", "sqlite", INC_BELOW, written(users(u3={"age": 1}, u5={"age": 26.5})),
     None),
    # A refusal is the one the readings predict, nothing else.
    ("inc-missing", "mongomock", INC_MISSING, error(INC_CRASH),
     "mongomock-inc-null+null-matches-missing"),
    ("inc-missing-another-refusal", "mongomock", INC_MISSING, error("RuntimeError: 更新路径冲突"), None),
    ("inc-missing-the-local-refusal", "mongomock", INC_MISSING,
     error('RuntimeError: $inc 目标字段 "age" 非数值（null）：Mongo 语义要求对数值字段自增'), None),
    ("sum-past", "sqlite", SUM_PAST, error(SUM_PAST_REFUSAL), "no-type-bracketing"),
    ("sum-past-another-refusal", "sqlite", SUM_PAST, error("RuntimeError: 更新路径冲突"), None),
    ("sum-past-a-constraint", "sqlite", SUM_PAST, error("IntegrityError: UNIQUE constraint failed: posts._id"), None),
    ("sum-past-a-mean", "sqlite", SUM_PAST,
     error("RuntimeError: $avg 的合计超出双精度浮点数范围（或含 NaN），拒绝以 null 代替"), None),
    # group-having-null-range: the group whose highest score is null fails $lt on SQL.
    ("having", "sqlite", HAVING, ok([{"authorId": "u1", "hi": 5, "n": 1}, {"authorId": "u3", "hi": 2.5, "n": 1}]),
     "group-having-null-range"),
    ("having-count-off", "sqlite", HAVING,
     ok([{"authorId": "u1", "hi": 5, "n": 2}, {"authorId": "u3", "hi": 2.5, "n": 1}]), None),
    ("having-null-group-off", "sqlite", HAVING, ok([{"authorId": "u1", "hi": 5, "n": 1},
                                                    {"authorId": "u2", "hi": None, "n": 2},
                                                    {"authorId": "u3", "hi": 2.5, "n": 1}]), None),
    # mongomock-group-missing-key: p4 lacks both keys, p5 the author.
    ("two-keys", "mongomock", TWO_KEYS, ok([{"n": 1}, {"n": 1, "title": None},
                                            {"n": 1, "authorId": "u1", "title": "Hello"},
                                            {"n": 1, "authorId": "u2", "title": "Hello"},
                                            {"n": 1, "authorId": "u3", "title": "abc"}]),
     "mongomock-group-missing-key"),
    ("two-keys-count-off", "mongomock", TWO_KEYS, ok([{"n": 2}, {"n": 1, "title": None},
                                                      {"n": 1, "authorId": "u1", "title": "Hello"},
                                                      {"n": 1, "authorId": "u2", "title": "Hello"},
                                                      {"n": 1, "authorId": "u3", "title": "abc"}]), None),
    ("two-keys-in-sql", "sqlite", TWO_KEYS, ok([{"n": 1}, {"n": 1, "title": None},
                                                {"n": 1, "authorId": "u1", "title": "Hello"},
                                                {"n": 1, "authorId": "u2", "title": "Hello"},
                                                {"n": 1, "authorId": "u3", "title": "abc"}]), None),
    # The keyless groups of nothing.
    ("nothing", "mongomock", NOTHING, ok([{"n": 0, "s": 0}]), "mongomock-group-of-nothing"),
    ("nothing-count-off", "mongomock", NOTHING, ok([{"n": 1, "s": 0}]), None),
    ("raw-nothing", "mongomock", RAW_NOTHING, ok([{"a0": 0, "_id": None}]), "mongomock-raw-group-of-nothing"),
    ("raw-nothing-sum-off", "mongomock", RAW_NOTHING, ok([{"a0": 5, "_id": None}]), None),
    # sum-rounding-order: the doubles added from the left.
    ("sum", "postgres", SUM, ok([{"n": 3, "s": 9007199254740992.0, "title": "S"}]), "sum-rounding-order"),
    ("sum-no-order-gives", "postgres", SUM, ok([{"n": 3, "s": 9007199254740996.0, "title": "S"}]), None),
    ("sum-count-off", "postgres", SUM, ok([{"n": 4, "s": 9007199254740992.0, "title": "S"}]), None),
    # A sum the read leaves out of its fields, beside a group too many.
    ("sum-not-shown-group-added", "postgres", dict(SUM, fields=["title", "n"]),
     ok([{"n": 3, "title": "S"}, {"n": 1, "title": "T"}]), None),
    # The exact sum, 2^53 + 2, fails the having; added from the left it is 2^53, which holds.
    ("having-sum", "sqlite", HAVING_SUM, ok([{"s": 9007199254740992.0, "title": "S"}]), "sum-rounding-order"),
    ("having-sum-value-it-rejects", "sqlite", HAVING_SUM, ok([{"s": 9007199254740994.0, "title": "S"}]), None),
    # An integer field's mean is its exact sum over the count on every
    # executor: one taken over doubles is no order of adding's.
    ("mean", "postgres", MEAN, ok([{"m": 496400372629504.0, "s": 992800745259007, "title": "V"}]), None),
    # mongomock's mean of integers: their exact sum as a double, over the count.
    ("mean-past", "mongomock", MEAN_PAST, ok([{"m": 6004799503160663.0, "s": 2**54 + 3, "title": "V"}]),
     "mongomock-mean-of-a-rounded-sum"),
    ("mean-past-on-an-engine", "postgres", MEAN_PAST, ok([{"m": 6004799503160663.0, "s": 2**54 + 3, "title": "V"}]),
     None),
    ("mean-past-off", "mongomock", MEAN_PAST, ok([{"m": 6004799503160664.0, "s": 2**54 + 3, "title": "V"}]), None),
    ("mean-off-by-one-more", "postgres", MEAN, ok([{"m": 496400372629505.0, "s": 992800745259007, "title": "V"}]),
     None),
    ("exact-sum-beside", "sqlite", EXACT_BESIDE, ok([{"a0": 2**61 + 1, "a1": 9007199254740992.0}]),
     "sum-rounding-order"),
    ("exact-sum-beside-off", "sqlite", EXACT_BESIDE, ok([{"a0": 2**61, "a1": 9007199254740992.0}]), None),
    ("raw-sum", "mysql", RAW_SUM, ok([{"_id": None, "a0": 9007199254740992.0}]), "sum-rounding-order"),
    ("raw-sum-off", "mysql", RAW_SUM, ok([{"_id": None, "a0": 9007199254740990.0}]), None),
    ("sum-mongomock", "mongomock", SUM, ok([{"n": 3, "s": 9007199254740992.0, "title": "S"}]), "sum-rounding-order"),
    # mongomock's order of objects: {"x": 1} (a number first) before
    # {"city": "Oslo", ...} (a text first), though "city" < "x".
    ("store-sort", "mongomock", BY_OBJECT, ok([{"_id": "o2"}, {"_id": "o3"}, {"_id": "o1"}, {"_id": "o4"}]),
     "mongomock-sort-order"),
    ("store-sort-another", "mongomock", BY_OBJECT, ok([{"_id": "o2"}, {"_id": "o3"}, {"_id": "o4"}, {"_id": "o1"}]),
     None),
    # mongomock's $exists: false where one element of meta lacks city.
    ("exists", "mongomock", EXISTS, ok([{"_id": "e1"}, {"_id": "e3"}]), "mongomock-branch-wise"),
    ("exists-rejected-row", "mongomock", EXISTS, ok([{"_id": "e1"}, {"_id": "e2"}, {"_id": "e3"}]), None),
    # Python's re: \v is the vertical tab alone, [[:digit:]] a set of "[:digt" before a "]".
    ("python-regex", "mongomock", VERTICAL, ok([{"_id": "r2", "name": "a\u000bb"}]), "mongomock-python-regex"),
    ("python-regex-dropped-row", "mongomock", VERTICAL, ok([]), None),
    ("host-regexp", "sqlite", DIGITS, ok(0), "sqlite-host-regexp"),
    ("host-regexp-count-off", "sqlite", DIGITS, ok(2), None),
    ("host-regexp-on-postgres", "postgres", DIGITS, ok(0), None),
    # Refusals and crashes, by what the case holds.
    ("sort-whole-field", "sqlite", BY_OBJECT, error("HostSort: sortField meta"), "sql-sort-whole-json-field"),
    ("sort-whole-field-by-a-column", "sqlite", BY_NAME, error("HostSort: sortField meta"), None),
    ("sort-whole-field-paged", "postgres", PAGED_BY_OBJECT,
     error("RuntimeError: $sort 字段 meta 无法映射到有效列，分页语句无法由 Host 兜底排序，拒绝翻译"), "sql-sort-whole-json-field"),
    ("sort-pairs", "mongomock", dict(TWO_KEYS, plan=PAIRS_PLAN), error(SORT_PAIRS), "mongomock-sort-pairs"),
    ("sort-pairs-without-pairs", "mongomock", dict(TWO_KEYS, plan=OBJECT_SORT_PLAN), error(SORT_PAIRS), None),
    ("json-operator", "sqlite", JSON_RANGE, error(JSON_OP_REFUSAL), "sql-json-column-operators"),
    ("json-operator-on-plain-equality", "sqlite", PLAIN, error(JSON_OP_REFUSAL), None),
    ("json-operator-text-in-a-document", "sqlite", JSON_RANGE, ok([{"_id": "u1", "name": JSON_OP_REFUSAL}]), None),
    ("plain-read-dropped-row", "mongomock", PLAIN, ok([]), None),
    ("json-operator-from-a-driver", "sqlite", JSON_RANGE, error(JSON_OP_REFUSAL.replace("RuntimeError", "OperationalError")),
     None),
    ("json-value", "mysql", JSON_NULL, error(JSON_VALUE_REFUSAL), "sql-json-column-operators"),
    ("json-value-the-column-takes", "mysql", JSON_TEXT, error(JSON_VALUE_REFUSAL), None),
    ("container-operand", "sqlite", CONTAINER, error(CONTAINER_REFUSAL), "sql-json-path-container-operand"),
    ("container-operand-on-a-scalar", "sqlite", dict(CONTAINER, condition={"meta.level": {"$in": [1]}}),
     error(CONTAINER_REFUSAL), None),
    ("number-as-double", "mysql", BEYOND_2_53, error(AS_DOUBLE), "mysql-json-number-as-double"),
    ("number-as-double-below-the-bound", "mysql", dict(BEYOND_2_53, condition={"meta.v": 5}), error(AS_DOUBLE), None),
    ("number-as-double-on-another-engine", "postgres", BEYOND_2_53, error(AS_DOUBLE), None),
    ("sqlite-number-as-double", "sqlite", dict(BEYOND_2_53, condition={"meta.v": {"$gte": 2**63}}),
     error(AS_DOUBLE.replace("mysql", "sqlite").replace("2^53", "2^63").replace("9007199254740993", str(2**63))),
     "sqlite-json-number-as-double"),
    ("sqlite-number-as-double-below-the-bound", "sqlite", BEYOND_2_53,
     error(AS_DOUBLE.replace("mysql", "sqlite").replace("2^53", "2^63")), None),
    ("postgres-number-as-double", "postgres", dict(BEYOND_2_53, condition={"meta.v": {"$in": [2.0**64]}}),
     error(AS_DOUBLE.replace("mysql", "postgres").replace("2^53", "2^64").replace("9007199254740993", "1.8446744073709552e19")),
     "postgres-json-number-as-double"),
    ("postgres-number-as-double-below-the-bound", "postgres", dict(BEYOND_2_53, condition={"meta.v": {"$in": [2**63]}}),
     error(AS_DOUBLE.replace("mysql", "postgres").replace("2^53", "2^64")), None),
    ("double-as-shortest", "postgres", dict(BEYOND_2_53, condition={"meta.v": 2**60}), error(AS_SHORTEST),
     "postgres-json-double-as-shortest"),
    ("double-as-shortest-on-another-path", "postgres", dict(BEYOND_2_53, condition={"meta.w": 2**60}),
     error(AS_SHORTEST), None),
    ("double-as-shortest-below-2^53", "postgres", dict(BEYOND_2_53, condition={"meta.v": 5}), error(AS_SHORTEST),
     None),
    ("sort-container", "postgres", BY_LEVEL, error(SORT_CONTAINER), "sql-sort-json-container"),
    ("sort-container-none-stored", "postgres", dict(BY_LEVEL, docs={"users": USERS, "posts": []}),
     error(SORT_CONTAINER), None),
    ("sort-container-as-a-value-error", "postgres", BY_LEVEL,
     error("ValueError: " + SORT_CONTAINER.split(": ", 1)[1]), None),
    ("sort-container-as-a-programming-error", "postgres", BY_LEVEL,
     error(SORT_CONTAINER.replace("InvalidTextRepresentation", "ProgrammingError")), None),
    ("sort-container-as-sqlites-failure-on-postgres", "postgres", BY_LEVEL, error(SORT_CONTAINER_SQLITE), None),
    ("sort-container-on-mysql", "mysql", BY_LEVEL, error(SORT_CONTAINER_MYSQL), "sql-sort-json-container"),
    ("sort-container-on-mysql-as-another-error", "mysql", BY_LEVEL,
     error(SORT_CONTAINER_MYSQL.replace("(1690, ", "(1064, ")), None),
    ("sort-container-on-sqlite-another-path", "sqlite", BY_LEVEL,
     error(SORT_CONTAINER_SQLITE.replace("meta.level", "meta.v")), None),
    # SQLite's host REGEXP keeps the row (\w and \s over Unicode) that holds an object at the sorted path.
    ("sort-container-host-regexp", "sqlite", BY_LEVEL_MATCHED, error(SORT_CONTAINER_SQLITE.replace("：array", "：object")),
     "sql-sort-json-container"),
    ("sort-container-host-regexp-on-postgres", "postgres", BY_LEVEL_MATCHED,
     error(SORT_CONTAINER.replace("：array", "：object")), None),
    ("sort-container-update", "sqlite", SORTED_UPDATE, error(SORT_CONTAINER_SQLITE), "sql-sort-json-container"),
    ("sort-container-update-none-kept", "sqlite", dict(SORTED_UPDATE, condition={"_id": "l1"}),
     error(SORT_CONTAINER_SQLITE), None),
    ("lookup-sort", "postgres", LOOKUP_SORT, error(LOOKUP_REFUSAL), "sql-lookup-sort-json-path"),
    ("lookup-sort-by-a-column", "postgres", LOOKUP_BY_NAME, error(LOOKUP_REFUSAL), None),
    ("not-options", "mongomock", NOT_OPTIONS, error("OperationFailure: unknown operator: $options"),
     "mongomock-not-options"),
    ("not-options-without-options", "mongomock", NOT_REGEX, error("OperationFailure: unknown operator: $options"),
     None),
    ("conflict", "mongomock", CONFLICT, written(users(u1={"meta": {"city": "Oslo", "level": 5}}), U1_AFTER_CONFLICT),
     "mongomock-update-path-conflict"),
    ("conflict-other-order", "mongomock", CONFLICT,
     written(users(u1={"meta": {"city": "Oslo", "level": 4.5}}), dict(U1_AFTER_CONFLICT, meta={"city": "Oslo", "level": 4.5})),
     None),
    ("conflict-crash", "mongomock", CONFLICT_INC, error(INC_CRASH),
     "mongomock-inc-null+mongomock-update-path-conflict"),
    ("conflict-other-crash", "mongomock", CONFLICT_INC, error(INC_CRASH.replace("'float'", "'int'")), None),
    ("bool", "mongomock", BOOL, ok([{"_id": i, "active": True} for i in ("u1", "u3", "u6")]), "mongomock-bool-number"),
    ("bool-false-too", "mongomock", BOOL, ok([{"_id": i, "active": a} for i, a in
                                             (("u1", True), ("u3", True), ("u5", False), ("u6", True))]), None),
    ("inc-null", "mysql", INC_NULL, written(users(u1={"age": 31}, u2={"age": 1}, u3={"age": 1}, u4={"age": 42},
                                                  u5={"age": 26.5})), "sql-inc-null"),
    ("inc-null-deletes-another", "mysql", INC_NULL,
     written(dropped(users(u1={"age": 31}, u2={"age": 1}, u3={"age": 1}, u4={"age": 42}, u5={"age": 26.5}), "u7")),
     None),
    ("inc-null-reaches-a-missing-age", "mysql", INC_NULL,
     written(users(u1={"age": 31}, u2={"age": 1}, u3={"age": 1}, u4={"age": 42}, u5={"age": 26.5}, u6={"age": 1})),
     None),
    ("guard", "sqlite", GUARD, written(users()), "sql-upsert-guard"),
    ("guard-writes-anyway", "sqlite", GUARD, written(users(u1={"active": False})), None),
    ("guard-of-a-grant", "postgres", DESK_GUARD, written(users()), "sql-upsert-guard"),
    ("guard-of-a-grant-writes-anyway", "postgres", DESK_GUARD, written(users(u1={"active": False})), None),
    ("guard-on-a-unique-key", "mysql", HANDLE_GUARD, written(HANDLED), "sql-upsert-guard"),
    ("guard-on-a-unique-key-hands-back-the-row", "mysql", HANDLE_GUARD, written(HANDLED, returned=HANDLED[0]), None),
    ("through-number-behind-null", "mongomock", THROUGH_NUMBER,
     error("WriteError: Cannot create field '0' in element {level: 7}"), "null-matches-missing"),
    ("through-number-behind-null-other-field", "mongomock", THROUGH_NUMBER,
     error("WriteError: Cannot create field 'x' in element {level: 7}"), None),
    ("unique-behind-null", "mongomock", HANDLE_NULL, error("DuplicateKeyError: E11000 Duplicate Key Error"),
     "null-matches-missing"),
    ("unique-behind-null-other-refusal", "mongomock", HANDLE_NULL,
     error("WriteError: Cannot create field 'handle' in element {b1: [...]}"), None),
    ("inc-null-crash", "mongomock", INC_ACTIVE, error(INC_CRASH), "mongomock-inc-null"),
    ("inc-null-crash-other-increment", "mongomock", INC_ACTIVE, error(INC_CRASH.replace("'float'", "'int'")), None),
    ("inc-null-crash-meeting-no-null", "mongomock", INC_ANN, error(INC_CRASH), None),
    ("through-array", "mongomock", THROUGH_ARRAY, error("ValueError: invalid literal for int() with base 10: 'level'"),
     "mongomock-update-through-array"),
    ("through-array-other-segment", "mongomock", THROUGH_ARRAY,
     error("ValueError: invalid literal for int() with base 10: 'desk'"), None),
    ("let", "mongomock", dict(PLAIN, relations={"posts": {"fields": ["title"]}}), error(LET), "let-lookup"),
    ("let-without-lookup", "mongomock", PLAIN, error(LET), None),
    ("let-cut-short", "mongomock", dict(PLAIN, relations={"posts": {"fields": ["title"]}}), error(LET[:-20]), None),
    ("let-in-a-server-error", "mongomock", dict(PLAIN, relations={"posts": {"fields": ["title"]}}),
     error(SERVER_GONE + " 'let'"), None),
    ("empty-object", "mongomock", EMPTY, ok(names("u3", "u4", "u5", "u6", "u8")),
     "mongomock-empty-object-matches-missing"),
    ("empty-object-rejected-row", "mongomock", EMPTY, ok(names("u1", "u3", "u4", "u5", "u6", "u8")), None),
    ("sqlite-nul", "sqlite", NUL, error(NUL_REFUSAL), "sqlite-json-text-nul"),
    ("sqlite-nul-without-nul", "sqlite", dict(NUL, condition={"meta.city": "Oslo"}), error(NUL_REFUSAL), None),
    ("sqlite-nul-another-field", "sqlite", NUL, error(NUL_REFUSAL.replace('"meta.city"', '"tags"')), None),
    ("sqlite-nul-cut-short", "sqlite", NUL, error(NUL_REFUSAL[:NUL_REFUSAL.index("：字段")]), None),
    ("sqlite-nul-cut-short-of-its-end", "sqlite", NUL, error(NUL_REFUSAL[:-6]), None),
    ("sqlite-nul-written", "sqlite", NUL_WRITE, error(NUL_WRITE_REFUSAL), "sqlite-json-text-nul"),
    ("sqlite-nul-written-another-field", "sqlite", NUL_WRITE, error(NUL_WRITE_REFUSAL.replace('"meta"', '"tags"')),
     None),
    ("sqlite-nul-written-as-compared", "sqlite", NUL_WRITE,
     error(NUL_REFUSAL.replace('"meta.city"', '"meta"')), None),
    ("postgres-nul", "postgres", NUL, error(PG_NUL), "postgres-nul"),
    ("postgres-nul-without-nul", "postgres", dict(NUL, condition={"meta.city": "Oslo"}), error(PG_NUL), None),
    ("postgres-nul-in-json", "postgres", NUL, error(PG_JSON_NUL), "postgres-nul"),
    ("postgres-nul-as-a-value-error", "postgres", NUL, error(PG_NUL.replace("DataError", "ValueError")), None),
    ("postgres-nul-as-a-programming-error", "postgres", NUL, error(PG_NUL.replace("DataError", "ProgrammingError")),
     None),
    ("postgres-nul-in-json-as-an-operational-error", "postgres", NUL,
     error(PG_JSON_NUL.replace("UntranslatableCharacter", "OperationalError")), None),
    ("dotted", "mysql", DOTTED, error(DOTTED_REFUSAL), "sql-dotted-update"),
    ("dotted-without-a-dotted-path", "mysql", dict(DOTTED, data={"$set": {"name": "x"}}), error(DOTTED_REFUSAL), None),
    ("dotted-another-path", "mysql", DOTTED, error(DOTTED_REFUSAL.replace('"meta.level"', '"tags.level"')), None),
    ("dotted-guidance-after", "sqlite", DOTTED, error(DOTTED_REFUSAL + "；请写入整个字段"), "sql-dotted-update"),
]


@pytest.fixture(scope="module")
def reg():
    return make_registry()


@pytest.fixture(scope="module")
def rerun(reg):
    return Reference(reg)


@pytest.mark.parametrize("executor, case, outcome, expected", [row[1:] for row in TABLE], ids=[row[0] for row in TABLE])
def test_an_entry_explains_its_outcome_and_not_one_beside_it(reg, rerun, executor, case, outcome, expected):
    case = copy.deepcopy(case)
    plan = case.pop("plan", None) or plan_case(reg, case)
    reference = rerun(case)
    entry = recognise(executor, case, plan, outcome, reference, rerun)
    assert (entry and entry.name) == expected


def test_every_entry_has_a_right_and_a_wrong_outcome():
    """Each entry explains some row, and a row named after that one ("x-…"
    beside "x") holds an outcome one step off that nothing explains."""
    ids = {row[0]: row[-1] for row in TABLE}
    for entry in LISTED:
        right = [i for i, e in ids.items() if e and entry.name in e.split("+")]
        assert right, entry.name
        assert any(ids[w] is None for i in right for w in ids if w.startswith(i + "-")), entry.name


SEED = 20261214


def test_the_python_meaning_gives_the_local_evaluators_answer(reg, rerun):
    """Without a reading, what the recogniser predicts from the stored data
    is the local evaluator's own outcome on every generated case (else no
    prediction of it could be trusted): the documents each condition keeps,
    and a grouped read's groups."""

    checked = 0
    for case in generate(SEED, 1500, reg):
        try:
            plan = plan_case(reg, case)
        except Refused:
            continue
        reference = run_on(rerun.local, reg, case, plan)
        predictor = Predictor(case, plan, reference, rerun)
        assert predictor.trusted(), case
        checked += 1
    assert checked > 1000
    # And the steps of write sequences, each on what the earlier left.
    for sequence in sequences.generate(SEED, 12):
        docs = sequence["start"]
        for step in sequence["steps"]:
            case = dict(step, docs=docs)
            try:
                plan = plan_case(reg, case)
            except Refused:
                continue
            reference = run_on(rerun.local, reg, case, plan)
            assert Predictor(case, plan, reference, rerun).trusted(), case
            if reference[0] == "ok":
                docs = dict(docs, **reference[1]["contents"])


@pytest.mark.parametrize("pattern, options, text, found", [
    ("a\\vb", None, "a\nb", True),
    ("\\w", None, "é", False),
    ("é", "i", "É", True),
    ("[[:alpha:]]", None, "a", True),
], ids=["v-is-vertical-space", "w-is-ascii", "i-folds-non-ascii", "posix-class"])
def test_patterns_are_read_by_the_local_evaluator(pattern, options, text, found):
    assert pcre_search(pattern, options, text) is found
