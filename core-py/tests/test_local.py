"""local_eval: the reply, the refusals with their precedence, filters,
projection, regular-expression limits and the nesting bound."""
import copy
import os
import subprocess
import sys
import textwrap

import pytest

import orvane_py as ov

DOCS = [
    {"_id": 1, "a": 5, "s": "Hello", "tags": ["x", "y"], "d": {"$date": "2024-01-01T00:00:00Z"}},
    {"_id": 2, "a": [1, 9], "s": "world\nhello", "n": None, "d": {"$date": "2024-06-01T12:00:00.250+02:00"}},
    {"_id": 3, "a": "text", "sub": {"x": 1}, "d": {"$date": 1717236000250}},
    {"_id": 4, "sub": [{"x": 2, "y": 1}, {"y": 3}], "n": 0},
]
SNAP = {"c": DOCS, "other": 5}

UNSUPPORTED_KIND = ("未支持的命令: {}（本地求值器拒绝静默；支持 "
                    "find/aggregate/countDocuments/findOne/insertOne/insertMany/updateMany/findOneAndUpdate/deleteMany）")
DEPTH = "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）"


def run(reg, command, snapshot=None):
    return reg.local_eval(SNAP if snapshot is None else snapshot, command)


def ids_of(docs):
    return [d["_id"] for d in docs]


def ids(reg, flt):
    return [d["_id"] for d in run(reg, {"kind": "find", "collection": "c", "filter": flt})["result"]]


def test_signature_and_documentation(reg):
    assert reg.local_eval.__text_signature__ == "($self, collections, command)"
    assert reg.local_eval.__doc__ == "本地磁盘数据源纯求值（宿主提供集合快照 → 返回 `{result, changed, collections}`）"
    with pytest.raises(TypeError):
        reg.local_eval({})
    with pytest.raises(TypeError):
        reg.local_eval({}, {}, extra=1)
    assert reg.local_eval(command={"kind": "countDocuments", "collection": "c"}, collections={})["result"] == 0


@pytest.mark.parametrize("command, result", [
    ({"kind": "find", "collection": "c", "filter": {"a": 5}}, [DOCS[0]]),
    ({"kind": "find", "collection": "missing"}, []),
    ({"kind": "findOne", "collection": "c", "filter": {"sub": {"$exists": True}}}, DOCS[2]),
    ({"kind": "findOne", "collection": "c", "filter": {"a": 404}}, None),
    ({"kind": "countDocuments", "collection": "c", "filter": {"n": {"$exists": True}}}, 2),
    ({"kind": "countDocuments", "collection": "missing"}, 0),
    # Keys that the evaluator does not read are ignored.
    ({"kind": "countDocuments", "collection": "c", "source": 5, "projection": 5, "database": []}, 4),
    ({"kind": "find", "collection": "c", "filter": None, "projection": None}, DOCS),
], ids=["find", "find-absent-collection", "findOne", "findOne-none", "count", "count-absent", "ignored-keys",
        "null-filter-and-projection"])
def test_reply_of_read_kinds(reg, command, result):
    snap = copy.deepcopy(SNAP)
    reply = reg.local_eval(snap, command)
    assert reply == {"changed": [], "collections": SNAP, "result": result}
    assert list(reply) == ["changed", "collections", "result"]
    assert reply["collections"] is not snap and snap == SNAP
    if command["kind"] == "countDocuments":
        assert type(reply["result"]) is int


@pytest.mark.parametrize("collections, command, message", [
    ({}, 5, "command 必须是对象，收到 number"),
    ({}, [], "command 必须是对象，收到 array"),
    # The command is judged before the snapshot.
    (5, {"collection": "c"}, "command 缺少 kind"),
    ({}, {"kind": 5, "collection": "c"}, "command 缺少 kind"),
    ({}, {"kind": "find"}, "command 缺少 collection"),
    ({}, {"kind": "find", "collection": 5}, "command 缺少 collection"),
    ([], {"kind": "find", "collection": "c"}, "collections 必须是对象 {集合名: [文档…]}，收到 array"),
    (None, {"kind": "find", "collection": "c"}, "collections 必须是对象 {集合名: [文档…]}，收到 null"),
    ({"c": {}}, {"kind": "find", "collection": "c"}, '集合 "c" 必须是文档数组，收到 object'),
    ({"c": None}, {"kind": "countDocuments", "collection": "c"}, '集合 "c" 必须是文档数组，收到 null'),
    # The rows are checked before the kind is refused.
    ({"c": 5}, {"kind": "dropAll", "collection": "c"}, '集合 "c" 必须是文档数组，收到 number'),
    ({"c": []}, {"kind": "dropAll", "collection": "c"}, UNSUPPORTED_KIND.format("dropAll")),
    ({}, {"kind": "FIND", "collection": "c"}, UNSUPPORTED_KIND.format("FIND")),
], ids=["command-number", "command-array", "command-before-snapshot", "kind-number", "no-collection",
        "collection-number", "snapshot-array", "snapshot-null", "rows-object", "rows-null",
        "rows-before-kind", "unsupported-kind", "kind-case-sensitive"])
def test_entry_refusals(reg, collections, command, message):
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(collections, command)
    assert str(e.value) == message
    assert e.value.code == "other"


def test_other_collections_are_not_checked(reg):
    reply = reg.local_eval({"c": [], "bad": 5}, {"kind": "find", "collection": "c"})
    assert reply["collections"] == {"bad": 5, "c": []}


class Unconvertible:
    """A value no conversion accepts: touching it raises TypeError."""


LOOKUP = {"$lookup": {"from": "f", "localField": "k", "foreignField": "k", "as": "j"}}


@pytest.mark.parametrize("pipeline, result", [
    ([LOOKUP, {"$project": {"_id": 0, "j._id": 1}}], [{"j": [{"_id": 10}]}]),
    ([{"$facet": {"x": [LOOKUP, {"$project": {"_id": 0, "j._id": 1}}]}}], [{"x": [{"j": [{"_id": 10}]}]}]),
    ([{"$lookup": {"from": "c", "pipeline": [LOOKUP], "as": "m"}}, {"$project": {"_id": 0, "m.j._id": 1}}],
     [{"m": [{"j": [{"_id": 10}]}]}]),
], ids=["lookup", "lookup-in-facet", "lookup-in-lookup-pipeline"])
def test_a_read_converts_only_the_collections_it_reads(reg, pipeline, result):
    snap = {"c": [{"_id": 1, "k": 7}], "f": [{"_id": 10, "k": 7}], "junk": Unconvertible(), 5: "five"}
    reply = reg.local_eval(snap, {"kind": "aggregate", "collection": "c", "pipeline": pipeline})
    assert reply["result"] == result and reply["changed"] == []
    # Every collection is the caller's own object, under its key's text, keys in byte order.
    assert list(reply["collections"]) == ["5", "c", "f", "junk"]
    assert all(reply["collections"][str(k)] is v for k, v in snap.items())


@pytest.mark.parametrize("collection", ["c", "new"], ids=["present", "absent"])
def test_a_write_returns_only_its_collection_anew(reg, collection):
    snap = {"c": [{"_id": 1}], "junk": Unconvertible()}
    reply = reg.local_eval(snap, {"kind": "insertOne", "collection": collection, "doc": {"_id": 2}})
    assert reply["changed"] == [collection]
    assert list(reply["collections"]) == sorted({"c", "junk", collection})
    assert reply["collections"]["junk"] is snap["junk"]
    written = reply["collections"][collection]
    assert written == ([{"_id": 1}, {"_id": 2}] if collection == "c" else [{"_id": 2}])
    assert written is not snap.get(collection) and snap["c"] == [{"_id": 1}]
    if collection != "c":
        assert reply["collections"]["c"] is snap["c"]
    # The collection a command reads is converted, and refused when it cannot be.
    with pytest.raises(TypeError):
        reg.local_eval(snap, {"kind": "find", "collection": "junk"})


# Leading stages that test and sort by named fields and keep at most half the
# documents by a limit read those fields of each document only; this
# match-all stage in front makes a read take every document whole, for
# comparison.
WHOLE = {"$match": {"$expr": True}}


class Tagged(dict):
    """A document of a dict subclass: read through its own iteration."""


class Key(str):
    """A str subclass as a document key."""


ROWS = [
    {"_id": 1, "a": 1, "p": {"q": 3}, "tags": ["x", "y"], "t": "m", "s": 2.5},
    {"_id": 2, "a": [4, 0], "p": {"q": [2, 9]}, "t": "n", "s": float("nan")},
    {"_id": 3, "b": {"c": None}, "t": "m", "s": 2 ** 62},
    {"_id": 4, "a": None, "p": [{"q": 1}, {"q": 7}], "tags": ("z",), "t": "é", "s": True},
    {"_id": 5, "a": "text", "p": {"q": 3}, "ü": {"deep": [[{"x": 1}]]}, "t": "m", "s": -1},
    {"_id": 6, "p": {}, "t": None, "s": 0.5},
]
ROW_SETS = {
    "plain": ROWS,
    "plain-reversed": ROWS[::-1],
    "not-documents": ROWS[:3] + [7, [1, 2], "x", None] + ROWS[3:],
    "dict-subclass": ROWS[:2] + [Tagged(ROWS[2])] + ROWS[3:],
    "str-subclass-key": ROWS[:4] + [{Key("a"): 1, "_id": 9}] + ROWS[4:],
    "integer-key": ROWS + [{1: "one", "1": "uno", "_id": 10, "a": 1}],
    "huge-integers": ROWS + [{"_id": 11, "a": 1, "s": 10 ** 30, "big": 2 ** 64 - 1}],
}
FIELD_READS = {
    "match-sort-limit": [{"$match": {"a": {"$gte": 0}}}, {"$sort": {"s": -1}}, {"$limit": 2}],
    "nested-sort-skip-limit": [{"$sort": [["p.q", 1], ["_id", -1]]}, {"$skip": 1}, {"$limit": 3}],
    "groups-then-project": [{"$match": {"$or": [{"a": 1}, {"b.c": {"$exists": True}}]}}, {"$limit": 3},
                            {"$project": {"_id": 1, "a": 1}}],
    "limit-then-group": [{"$limit": 3}, {"$group": {"_id": "$t", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}],
    "array-sort-then-unwind": [{"$match": {"a": {"$in": [1, None, 4]}}}, {"$sort": [["a", 1]]}, {"$limit": 3},
                               {"$unwind": "$tags"}],
    "position-path": [{"$match": {"p.1.q": 7}}, {"$limit": 1}],
    "unknown-operator": [{"$match": {"a": {"$foo": 1}}}, {"$limit": 1}],
    "bad-direction": [{"$sort": {"a": "up"}}, {"$limit": 1}],
    "bad-limit": [{"$match": {"a": 1}}, {"$limit": "x"}],
    "negative-limit": [{"$limit": -1}],
}


def outcome(reg, snap, pipeline):
    try:
        reply = reg.local_eval(snap, {"kind": "aggregate", "collection": "c", "pipeline": pipeline})
    except Exception as e:  # noqa: BLE001 - the failure itself is compared
        return type(e), str(e)
    assert reply["collections"]["c"] is snap["c"]
    return reply


@pytest.mark.parametrize("rows", list(ROW_SETS), ids=list(ROW_SETS))
@pytest.mark.parametrize("pipeline", list(FIELD_READS), ids=list(FIELD_READS))
def test_a_read_of_named_fields_answers_as_a_read_of_whole_documents(reg, rows, pipeline):
    snap = {"c": ROW_SETS[rows], "junk": Unconvertible()}
    stages = FIELD_READS[pipeline]
    assert outcome(reg, snap, stages) == outcome(reg, snap, [WHOLE] + stages)


def nested_list(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


@pytest.mark.parametrize("rows", [
    [{"a": 1}, {"a": 2, "junk": Unconvertible()}],
    [{"a": 1}, {"a": 2, "deep": nested_list(1000)}],
    [{"a": 1, "bad": "\ud800"}],
], ids=["unsupported-value", "too-deep", "unencodable-text"])
def test_a_read_of_named_fields_still_converts_every_document(reg, rows):
    stages = [{"$match": {"a": 1}}, {"$limit": 1}]
    got = outcome(reg, {"c": rows}, stages)
    assert got == outcome(reg, {"c": rows}, [WHOLE] + stages) and isinstance(got, tuple)


def test_a_read_of_named_fields_takes_documents_as_they_were_before_host_code_ran(reg):
    rows = [{"_id": 1, "n": 1}]

    class Changing:
        def __str__(self):
            rows[0]["n"] = 99
            return "k"

    rows.append({"_id": 2, Changing(): 0})
    reply = reg.local_eval({"c": rows}, {"kind": "aggregate", "collection": "c",
                                         "pipeline": [{"$sort": {"_id": 1}}, {"$limit": 1}]})
    assert reply["result"] == [{"_id": 1, "n": 1}] and rows[0]["n"] == 99


def test_a_read_of_named_fields_returns_new_documents(reg):
    rows = [{"_id": 1, "p": {"q": [1]}}, {"_id": 2}]
    result = reg.local_eval({"c": rows}, {"kind": "aggregate", "collection": "c",
                                          "pipeline": [{"$limit": 1}]})["result"]
    assert result == rows[:1] and result[0] is not rows[0] and result[0]["p"] is not rows[0]["p"]


@pytest.mark.parametrize("flt, message", [
    (5, "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"),
    ([], "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"),
    ({"$and": {}}, "$and 需要数组"),
    ({"$or": 1}, "$or 需要数组"),
    ({"$nor": []}, "$nor 需要非空数组"),
    ({"$expr": 1}, "$expr 必须求值为布尔，收到 number（拒绝静默按真值处理）"),
    ({"$expr": "$a"}, "$expr 必须求值为布尔，收到 number（拒绝静默按真值处理）"),
    ({"$where": "1"}, "不支持的过滤条件操作符: $where：条件的顶层只认 $and、$or、$nor 与字段名（$expr 只在本地求值器与文档库上执行）"),
    ({"a": {"$size": 1}}, "不支持的过滤条件操作符: $size（字段 \"a\"）：条件无法比较数组的长度：把长度另存为一个字段，再比较那个字段"),
    ({"d": {"$timestamp": {"t": 1, "i": 1}}}, "不支持的过滤条件操作符: $timestamp（字段 \"d\"）：可用的操作符：$eq、$ne、$gt、$gte、$lt、$lte、$in、$nin、$exists、$regex（与 $options）、$not"),
    ({"a": {"$gte": 0, "x": 2}}, "不支持的过滤条件操作符: x（字段 \"a\"）：操作符与字段名不能混在一个条件对象里：比较整个对象时写 {\"$eq\": {…}}"),
    ({"zz": {"$in": 5}}, "$in 需要数组，收到 number"),
    ({"zz": {"$nin": {}}}, "$nin 需要数组，收到 object"),
    ({"zz": {"$regex": 5}}, "$regex 需要字符串模式，收到 number"),
    ({"zz": {"$regex": "a", "$options": 1}}, "$options 需要字符串，收到 number"),
    ({"zz": {"$regex": "a", "$options": "ix"}}, "不支持的 $regex 修饰符: 'x'（本地求值器仅支持 i/m/s，拒绝静默）"),
    ({"zz": {"$regex": "a", "$options": "é"}}, "不支持的 $regex 修饰符: 'é'（本地求值器仅支持 i/m/s，拒绝静默）"),
    # An invalid pattern fails even where no document has the field.
    ({"zz": {"$regex": "a("}}, "$regex 模式非法: a(（missing closing parenthesis）"),
    ({"zz": {"$regex": "(", "$options": "i"}}, "$regex 模式非法: (（missing closing parenthesis）"),
    ({"s": {"$options": "i"}}, "$options 出现在没有 $regex 的条件中，该修饰符无法生效"),
    ({"$expr": {"$size": "$s"}}, "$size 的操作数必须是数组，收到 string"),
], ids=["filter-number", "filter-array", "and-object", "or-number", "nor-empty", "expr-number",
        "expr-reference", "unknown-top-level", "unknown-operator", "timestamp-wrapper", "unknown-key-after-hit",
        "in-scalar", "nin-object", "regex-number", "options-number", "option-letter", "option-multibyte",
        "invalid-pattern", "invalid-pattern-with-flags", "options-alone", "expr-failure"])
def test_filter_refusals(reg, flt, message):
    with pytest.raises(RuntimeError) as e:
        ids(reg, flt)
    assert str(e.value) == message
    assert e.value.code == "other"


@pytest.mark.parametrize("flt, expected", [
    ({"n": None}, [2]),  # a missing field is not null
    ({"n": {"$ne": None}}, [4]),  # nor "not null": the field must be present
    ({"n": {"$nin": [None, 7]}}, [4]),
    ({"n": {"$nin": [7]}}, [1, 2, 3, 4]),
    ({"n": {"$ne": 0}}, [1, 2, 3]),
    ({"a": {"$gt": 5}}, [2, 3]),  # an element hits; texts rank above numbers
    ({"a": {"$lt": 5}}, [2]),
    ({"a": {"$gt": [1]}}, [2]),  # the whole array is compared too
    ({"a": {"$lt": 0, "x": 2}}, []),  # misses on every document before x is examined
    ({"sub.x": 2}, [4]),
    ({"sub.y": {"$exists": True}}, [4]),
    ({"sub.0.x": 2}, [4]),  # "0" also names the array's first element
    ({"sub.1.x": {"$exists": True}}, []),
    ({"a.1": 9}, [2]),
    ({"a.1": {"$exists": False}}, [1, 3, 4]),
    ({"a.0": {"$ne": 1}}, [1, 3, 4]),
    ({"tags.01": "y"}, []),  # only the written form of a position names one
    ({"tags": ["x", "y"]}, [1]),
    ({"tags": "y"}, [1]),
    ({"sub": {}}, []),
    ({"sub": {"x": 1}}, [3]),
    ({"a": {"$not": {"$gt": 3}}}, [4]),
    ({"$and": [], "$or": []}, []),
    ({"$nor": [{"a": 5}, {"a": "text"}]}, [2, 4]),
    ({"$and": [{"_id": 9}], "$foo": 1}, []),  # the false group stops before $foo
    ({"$expr": {"$eq": [{"$size": {"$ifNull": ["$tags", []]}}, 2]}}, [1]),
    ({"s": {"$regex": "^hello"}}, []),
    ({"s": {"$regex": "^hello", "$options": "im"}}, [1, 2]),
    ({"s": {"$regex": "world.hello", "$options": "s"}}, [2]),
    ({"s": {"$regex": "", "$options": ""}}, [1, 2]),
    ({"tags": {"$regex": "^y$"}}, [1]),
    ({"d": {"$gt": {"$date": "2024-03-01T00:00:00Z"}}}, [2, 3]),
    ({"d": {"$date": "2024-06-01T10:00:00.250Z"}}, [2, 3]),
    ({"d": {"$lt": {"$date": {"$numberLong": "1704067200001"}}}}, [1]),
], ids=["null-needs-field", "ne-null-needs-field", "nin-null-needs-field", "nin-missing", "ne-missing",
        "gt-any-element", "lt-element", "gt-whole-array", "first-miss-stops", "path-through-array", "exists-in-array",
        "array-position", "position-element-lacks-field", "position-in-scalars", "position-absent", "position-ne",
        "position-leading-zero", "whole-array-equal", "element-equal", "empty-object-equal", "object-equal", "not",
        "empty-and-or", "nor", "group-before-unknown", "expr", "regex-case", "regex-flags", "regex-dotall",
        "regex-empty-options", "regex-array-elements", "date-range", "date-iso-and-millis", "date-number-long"])
def test_filter_matching(reg, flt, expected):
    assert ids(reg, flt) == expected


# 2^53 + 1 and its neighbours: no double holds 2^53 + 1.
BIG = [{"_id": 1, "n": 9007199254740993}, {"_id": 2, "n": 9007199254740992}, {"_id": 3, "n": 9007199254740992.0},
       {"_id": 4, "n": 9007199254740994}, {"_id": 5, "n": {"$numberLong": "9007199254740993"}}]
BIG_FOREIGN = [{"_id": "f1", "m": 9007199254740993}, {"_id": "f2", "m": 9007199254740992.0}]


@pytest.mark.parametrize("flt, expected", [
    ({"n": 9007199254740993}, [1, 5]),
    ({"n": 9007199254740992}, [2, 3]),
    ({"n": {"$gt": 9007199254740992}}, [1, 4, 5]),
    ({"n": {"$lte": 9007199254740992.0}}, [2, 3]),
    ({"n": {"$in": [9007199254740993, 0]}}, [1, 5]),
    ({"n": {"$nin": [9007199254740992]}}, [1, 4, 5]),
    ({"$expr": {"$eq": ["$n", 9007199254740994]}}, [4]),
    ({"$expr": {"$in": ["$n", [9007199254740992.0]]}}, [2, 3]),
], ids=["equal", "equal-double-form", "gt", "lte-double", "in", "nin", "expr-eq", "expr-in"])
def test_integers_past_2_53_filter_exactly(reg, flt, expected):
    assert ids_of(run(reg, {"kind": "find", "collection": "c", "filter": flt}, {"c": BIG})["result"]) == expected


@pytest.mark.parametrize("pipeline, expected", [
    ([{"$sort": [["n", -1], ["_id", 1]]}, {"$project": {"_id": 1}}],
     [{"_id": 4}, {"_id": 1}, {"_id": 5}, {"_id": 2}, {"_id": 3}]),
    ([{"$group": {"_id": "$n", "last": {"$max": "$_id"}}}],
     [{"_id": 9007199254740993, "last": 5}, {"_id": 9007199254740992, "last": 3},
      {"_id": 9007199254740994, "last": 4}]),
    ([{"$group": {"_id": None, "top": {"$max": "$n"}, "low": {"$min": "$n"}}}],
     [{"_id": None, "top": 9007199254740994, "low": 9007199254740992}]),
    ([{"$lookup": {"from": "f", "localField": "n", "foreignField": "m", "as": "j"}}, {"$project": {"j._id": 1}}],
     [{"_id": 1, "j": [{"_id": "f1"}]}, {"_id": 2, "j": [{"_id": "f2"}]}, {"_id": 3, "j": [{"_id": "f2"}]},
      {"_id": 4, "j": []}, {"_id": 5, "j": [{"_id": "f1"}]}]),
], ids=["sort", "group-keys", "min-max", "lookup"])
def test_integers_past_2_53_sort_group_and_join_exactly(reg, pipeline, expected):
    reply = run(reg, {"kind": "aggregate", "collection": "c", "pipeline": pipeline}, {"c": BIG, "f": BIG_FOREIGN})
    assert reply["result"] == expected


@pytest.mark.parametrize("new_id, clashes", [
    (9007199254740993, False), ({"$numberLong": "9007199254740993"}, False), (9007199254740992, True),
    # Another kind of number is another identity, as in a SQL key.
    (9007199254740992.0, False),
], ids=["neighbour", "neighbour-number-long", "same-value", "same-value-as-double"])
def test_integer_ids_past_2_53_clash_by_exact_value(reg, new_id, clashes):
    command = {"kind": "insertOne", "collection": "c", "doc": {"_id": new_id}}
    if clashes:
        with pytest.raises(RuntimeError):
            run(reg, command, {"c": [{"_id": 9007199254740992}]})
    else:
        assert len(run(reg, command, {"c": [{"_id": 9007199254740992}]})["collections"]["c"]) == 2


# A stored document's _id matches as an identity, numbers of one kind only;
# an _id an earlier stage built (a group's key, a computed one) is a value
# like any other, and a having's whole double meets the integer key.
@pytest.mark.parametrize("pipeline, expected", [
    ([{"$match": {"_id": 1.0}}], []),
    ([{"$sort": {"n": 1}}, {"$project": {"n": 1}}, {"$match": {"_id": 1.0}}], []),
    ([{"$group": {"_id": "$n"}}, {"$match": {"_id": 30.0}}], [{"_id": 30}]),
    ([{"$group": {"_id": "$n"}}, {"$match": {"_id": {"$in": [30.0]}}}], [{"_id": 30}]),
    ([{"$project": {"_id": "$n"}}, {"$match": {"_id": 30.0}}], [{"_id": 30}]),
    ([{"$group": {"_id": "$n"}}, {"$facet": {"f": [{"$match": {"_id": 30.0}}]}}], [{"f": [{"_id": 30}]}]),
], ids=["stored", "stored-after-projection", "group-key", "group-key-in", "computed", "group-key-in-facet"])
def test_an_id_is_an_identity_only_on_stored_documents(reg, pipeline, expected):
    reply = run(reg, {"kind": "aggregate", "collection": "c", "pipeline": pipeline}, {"c": [{"_id": 1, "n": 30}]})
    assert reply["result"] == expected


UNBOUND = "不支持的聚合表达式变量: $${}（本地求值器仅绑定 $$ROOT、$$CURRENT 与 $lookup 的 let 变量，拒绝静默）"


@pytest.mark.parametrize("command, expected", [
    ({"kind": "find", "filter": {"$expr": {"$eq": ["$$ROOT.a", 5]}}}, [1]),
    ({"kind": "find", "filter": {"$expr": {"$eq": ["$$CURRENT.sub.x", 1]}}}, [3]),
    ({"kind": "find", "filter": {"$nor": [{"$expr": {"$eq": ["$$ROOT.a", 5]}}]}}, [2, 3, 4]),
    ({"kind": "aggregate", "pipeline": [{"$match": {"_id": 3}}, {"$set": {"copy": "$$ROOT.sub"}},
                                        {"$project": {"copy": 1}}]}, [{"_id": 3, "copy": {"x": 1}}]),
    # In a lookup's pipeline the current document is the joined one.
    ({"kind": "aggregate", "pipeline": [
        {"$match": {"_id": 1}},
        {"$lookup": {"from": "c", "let": {"v": "$a"}, "as": "j", "pipeline": [
            {"$match": {"$expr": {"$eq": ["$$CURRENT.a", "$$v"]}}}, {"$project": {"_id": 1}}]}},
        {"$project": {"j": 1}}]}, [{"_id": 1, "j": [{"_id": 1}]}]),
    ({"kind": "find", "filter": {"$expr": {"$eq": ["$$nope", None]}}}, UNBOUND.format("nope")),
    ({"kind": "find", "filter": {"$nor": [{"$expr": {"$eq": ["$$NOW", 1]}}]}}, UNBOUND.format("NOW")),
    # The lookup's index stands in only for a bound variable.
    ({"kind": "aggregate", "pipeline": [{"$lookup": {"from": "c", "as": "j", "pipeline": [
        {"$match": {"$expr": {"$eq": ["$a", "$$v"]}}}]}}]}, UNBOUND.format("v")),
], ids=["root-path", "current-path", "root-under-nor", "root-in-set", "current-in-lookup", "unbound",
        "unbound-under-nor", "unbound-in-lookup-index"])
def test_expression_variables(reg, command, expected):
    command = {"collection": "c", **command}
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as e:
            run(reg, command)
        assert str(e.value) == expected and e.value.code == "other"
        return
    result = run(reg, command)["result"]
    assert (ids_of if command["kind"] == "find" else list)(result) == expected


def test_filter_failure_stops_at_the_document_where_it_arose(reg):
    snap = {"c": [{"a": 1}, {"a": 5}]}
    cmd = {"kind": "find", "collection": "c", "filter": {"a": {"$gt": 2, "x": 1}}}
    with pytest.raises(RuntimeError, match="不支持的过滤条件操作符: x"):
        reg.local_eval(snap, cmd)
    assert reg.local_eval({"c": [{"a": 1}]}, cmd)["result"] == []


DOC = {"_id": 7, "a": 1, "b": 2}


@pytest.mark.parametrize("doc, projection, expected", [
    (DOC, {}, DOC),
    (DOC, {"_id": 0}, {"a": 1, "b": 2}),
    (DOC, {"_id": 1}, {"_id": 7}),
    ({"a": 1}, {"_id": True}, {}),
    (DOC, {"a": 1}, {"_id": 7, "a": 1}),
    (DOC, {"a": 1.0, "_id": 0}, {"a": 1}),
    (DOC, {"b": 0}, {"_id": 7, "a": 1}),
    (DOC, {"b": -0.0, "_id": 1}, {"_id": 7, "a": 1}),
    ({"a": [{"b": 1, "c": 2}, {"c": 3}, 5]}, {"a.b": 1}, {"a": [{"b": 1}]}),
    ({"_id": 1, "a": 5}, {"a.b": True}, {"_id": 1}),
    ({"a": {"b": 1, "c": 2, "d": 3}}, {"a.b": 1, "a.c": 1}, {"a": {"b": 1, "c": 2}}),
    # Both paths through one array keep their fields in every element.
    ({"a": [{"b": 1, "c": 2, "d": 0}, {"c": 3}, {"d": 4}]}, {"a.b": 1, "a.c": 1}, {"a": [{"b": 1, "c": 2}, {"c": 3}]}),
    ({"a": {"b": {"x": 1, "y": 2}}}, {"a": 1, "a.b.x": 1}, {"a": {"b": {"x": 1, "y": 2}}}),
    ({"a": [{"b": 1, "c": 2}, {"b": 3}]}, {"a.b": 0}, {"a": [{"c": 2}, {}]}),
], ids=["empty", "id-excluded", "id-only", "id-only-absent", "include", "include-without-id", "exclude",
        "exclude-keep-id", "through-array", "reaches-nothing", "two-paths-object", "two-paths-array",
        "whole-and-part", "exclude-through-array"])
def test_projection(reg, doc, projection, expected):
    reply = reg.local_eval({"c": [doc]}, {"kind": "find", "collection": "c", "projection": projection})
    assert reply["result"] == [expected]


@pytest.mark.parametrize("projection, message", [
    (False, "投影必须是对象，收到 bool"),
    ([], "投影必须是对象，收到 array"),
    ({"a": 2}, "投影值必须是 0/1 或 false/true，收到 2"),
    ({"a": -1}, "投影值必须是 0/1 或 false/true，收到 -1"),
    ({"a": 0.5}, "投影值必须是 0/1 或 false/true，收到 0.5"),
    ({"a": "$b"}, '不支持的投影形态: "$b"（本地求值器仅支持包含/排除，拒绝静默）'),
    ({"a": {"$slice": 1}}, '不支持的投影形态: {"$slice":1}（本地求值器仅支持包含/排除，拒绝静默）'),
    ({"a": None}, "不支持的投影形态: null（本地求值器仅支持包含/排除，拒绝静默）"),
    ({"a": 1, "b": 0}, "投影不允许同时包含与排除字段（`_id` 除外）"),
], ids=["bool", "array", "two", "minus-one", "half", "text", "operator", "null", "mixed"])
def test_projection_refusals(reg, projection, message):
    with pytest.raises(RuntimeError) as e:
        reg.local_eval({"c": [DOC]}, {"kind": "find", "collection": "c", "projection": projection})
    assert str(e.value) == message


def test_find_one_projects_only_the_document_it_returns(reg):
    cmd = {"kind": "findOne", "collection": "c", "filter": {"a": 1}, "projection": {"x": 1}}
    # The projection is read only once a document matches.
    assert reg.local_eval({"c": [{"a": 1, "x": 2}, {"a": 1}]}, cmd)["result"] == {"x": 2}
    cmd["projection"] = {"x": 3}
    assert reg.local_eval({"c": [{"a": 2}]}, cmd)["result"] is None
    with pytest.raises(RuntimeError, match="投影值必须是"):
        reg.local_eval({"c": [{"a": 1}]}, cmd)


def test_caller_values_are_never_changed(reg):
    snap = {"c": [{"_id": 1, "a": {"b": [1, 2]}}], "d": [1]}
    cmd = {"kind": "find", "collection": "c", "filter": {"a.b": 1}, "projection": {"a.b": 0}}
    before = copy.deepcopy((snap, cmd))
    reply = reg.local_eval(snap, cmd)
    assert reply["result"] == [{"_id": 1, "a": {}}]
    # A collection the command did not change comes back as the caller's own object.
    assert reply["collections"]["c"] is snap["c"] and reply["collections"]["d"] is snap["d"]
    assert (snap, cmd) == before
    cmd["filter"] = {"a": {"$bad": 1}}
    with pytest.raises(RuntimeError):
        reg.local_eval(snap, cmd)
    assert snap == before[0]


@pytest.mark.parametrize("pattern, text", [
    ("^(a+)+$", "a" * 5000 + "b"),
    ("(a|aa)+$", "a" * 5000 + "b"),
    ("(\\w+\\s?)+$", "a" * 5000 + "!"),
], ids=["nested-plus", "alternation", "unanchored"])
def test_runaway_patterns_are_refused_at_the_match_limit(reg, pattern, text):
    # The engine's match limit, not the machine's speed, ends the backtracking.
    snap = {"c": [{"s": "ok"}, {"s": text}]}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(snap, {"kind": "countDocuments", "collection": "c", "filter": {"s": {"$regex": pattern}}})
    assert str(e.value) == f"$regex 匹配超出引擎限制: {pattern}（match limit exceeded）"
    assert e.value.code == "other"


def test_long_texts_within_the_limits_still_match(reg):
    snap = {"c": [{"s": "ab" * 100000 + "y"}, {"s": "ab"}]}
    flt = {"s": {"$regex": "(?:a|b)*y$"}}
    assert reg.local_eval(snap, {"kind": "countDocuments", "collection": "c", "filter": flt})["result"] == 1


def nested_and(levels):
    expr = True
    for _ in range(levels):
        expr = {"$and": [expr]}
    return expr


def test_nesting_bound_holds_at_the_limit_and_refuses_one_past(reg):
    # The filter, each $and level and the innermost literal count one level each.
    cmd = {"kind": "countDocuments", "collection": "c", "filter": {"$expr": nested_and(254)}}
    assert reg.local_eval({"c": [{}]}, cmd)["result"] == 1
    cmd["filter"] = {"$expr": nested_and(255)}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval({"c": [{}]}, cmd)
    assert str(e.value) == DEPTH and e.value.code == "other"


DEEP_CASES = {
    "filter": "flt = {'a': 1}\nfor _ in range(490): flt = {'$and': [flt]}\nsnap = {'c': [{'a': 1}]}",
    "not-chain": "cond = 1\nfor _ in range(990): cond = {'$not': cond}\nflt = {'a': cond}\nsnap = {'c': [{'a': 1}]}",
    "expression": "e = 1\nfor _ in range(990): e = [e]\nflt = {'$expr': {'$eq': [e, e]}}\nsnap = {'c': [{}]}",
    "projection": ("v = {'b': 1}\nfor _ in range(990): v = [v]\nflt = None\nsnap = {'c': [{'a': v}]}\n"
                   "proj = {'a.b': 1}"),
    "compare": "v = 1\nfor _ in range(995): v = [v]\nflt = {'a': {'$gte': v}}\nsnap = {'c': [{'a': v}]}",
    # A key enters one array only; positions go down the rest.
    "candidates": "v = {'b': 1}\nfor _ in range(995): v = [v]\nflt = {'a' + '.0' * 995 + '.b': 1}\nsnap = {'c': [{'a': v}]}",
}


@pytest.mark.parametrize("name", list(DEEP_CASES))
def test_deep_input_evaluates_or_fails_cleanly(name):
    # In a child process, so that a crash fails this test instead of the run.
    script = textwrap.dedent("""\
        import orvane_py as ov
        proj = None
        {setup}
        try:
            reply = ov.Registry().local_eval(snap, {{'kind': 'countDocuments' if proj is None else 'find',
                                                     'collection': 'c', 'filter': flt, 'projection': proj}})
            print('ok', reply['result'] if proj is None else len(reply['result']))
        except RuntimeError as e:
            print('refused', e)
        """).format(setup=DEEP_CASES[name])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    line = out.stdout.strip()
    assert line in ("ok 1", f"refused {DEPTH}"), line
