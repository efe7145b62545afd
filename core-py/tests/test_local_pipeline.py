"""local_eval aggregate: every stage with its refusals, sorting, grouping
keys and accumulators, both lookup forms, and the nesting bound of
sub-pipelines."""
import copy

import pytest

import orvane_py as ov

DEPTH = "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）"
UNSUPPORTED_STAGE = ("不支持的聚合阶段 {}（本地求值器拒绝静默跳过；支持 "
                     "$match/$sort/$skip/$limit/$project/$unwind/$lookup/$group/$addFields/$set/$facet/$replaceRoot）")

DOCS = [
    {"_id": 1, "a": 2, "b": 1, "g": "x", "arr": [1, 2], "s": {"t": 1}},
    {"_id": 2, "a": 1, "b": 2, "g": "y", "arr": []},
    {"_id": 3, "a": 2, "b": 0, "g": "x", "arr": None},
    {"_id": 4, "b": 5, "g": 1, "arr": "z"},
]
FOREIGN = [
    {"_id": "f1", "k": "x", "n": 1},
    {"_id": "f2", "k": ["y", "x"], "n": 2},
    {"_id": "f3", "k": None, "n": 3},
    {"_id": "f4", "n": 4},
    {"_id": "f5", "k": 1.0, "n": 5},
]
SNAP = {"c": DOCS, "f": FOREIGN}


def agg(reg, pipeline, snapshot=None, collection="c"):
    reply = reg.local_eval(SNAP if snapshot is None else snapshot,
                           {"kind": "aggregate", "collection": collection, "pipeline": pipeline})
    assert reply["changed"] == []
    return reply["result"]


def ids_of(docs):
    return [d["_id"] for d in docs]


@pytest.mark.parametrize("pipeline, expected", [
    ([], [1, 2, 3, 4]),
    ([{"$match": {"g": "x"}}], [1, 3]),
    # An object's priority is the byte order of its keys: _id before g.
    ([{"$sort": {"g": 1, "_id": -1}}], [4, 3, 2, 1]),
    ([{"$sort": [["g", 1], ["_id", -1]]}], [4, 3, 1, 2]),
    # Missing sorts as null, below numbers; equal documents keep their order.
    ([{"$sort": {"a": 1}}], [4, 2, 1, 3]),
    ([{"$sort": {"a": -1}}], [1, 3, 2, 4]),
    ([{"$sort": {"a": -0.5}}], [4, 2, 1, 3]),
    ([{"$sort": [["s.t", -1], ["_id", -1]]}], [1, 4, 3, 2]),
    ([{"$skip": 2.0}], [3, 4]),
    ([{"$skip": 10}], []),
    ([{"$limit": 0}], []),
    ([{"$sort": {"b": -1}}, {"$limit": 2}], [4, 2]),
    # Equal documents keep their input order in the first ones a limit keeps.
    ([{"$sort": {"a": 1}}, {"$limit": 3}], [4, 2, 1]),
    ([{"$sort": {"a": -1}}, {"$limit": 1}], [1]),
    ([{"$sort": {"a": -1}}, {"$limit": 9}], [1, 3, 2, 4]),
    ([{"$sort": {"a": -1}}, {"$limit": 0}], []),
    ([{"$set": {"x": 1}}, {"$sort": {"a": 1}}, {"$limit": 3}], [4, 2, 1]),
    ([{"$match": {"_id": {"$gt": 1}}}, {"$skip": 1}, {"$limit": 1}], [3]),
], ids=["empty", "match", "sort-object-key-order", "sort-array-order", "sort-missing-first", "sort-descending",
        "sort-direction-truncated", "sort-nested-then-id", "skip-integral-float", "skip-all", "limit-zero",
        "sort-then-limit", "sort-limit-ties", "sort-limit-one", "sort-limit-past-end", "sort-limit-zero",
        "sort-limit-after-copy", "match-skip-limit"])
def test_order_and_window(reg, pipeline, expected):
    assert ids_of(agg(reg, pipeline)) == expected


def test_sort_reads_arrays_by_their_smallest_element_both_ways(reg):
    snap = {"c": [{"_id": "pair", "k": [3, 1]}, {"_id": "two", "k": 2}, {"_id": "empty", "k": []},
                  {"_id": "nested", "k": {"x": [0]}}]}
    assert ids_of(agg(reg, [{"$sort": {"k": 1}}], snap)) == ["empty", "pair", "two", "nested"]
    assert ids_of(agg(reg, [{"$sort": {"k": -1}}], snap)) == ["nested", "two", "pair", "empty"]


def test_sort_with_nan_stays_in_bounds(reg):
    # NaN compares equal to every number, so the order is not strict; the sort
    # still returns every document once. A float NaN is refused on the way
    # in; a decimal wrapper still reads as one.
    nan = {"$numberDecimal": "NaN"}
    docs = [{"_id": i, "v": (nan if i % 3 == 0 else (i * 7919) % 101)} for i in range(300)]
    out = agg(reg, [{"$sort": {"v": 1}}], {"c": docs})
    assert sorted(ids_of(out)) == list(range(300))
    out = agg(reg, [{"$sort": {"v": -1}}, {"$limit": 50}], {"c": docs})
    assert len(set(ids_of(out))) == 50


@pytest.mark.parametrize("docs, pipeline, expected", [
    ([{"_id": 1, "a": 1, "b": 2, "arr": [1, 2]}], [{"$project": {"a": 1, "c": {"$size": "$arr"}}}],
     [{"_id": 1, "a": 1, "c": 2}]),
    ([{"_id": 1, "a": 1, "x": 7}], [{"$project": {"a": 0, "c": "$x"}}], [{"_id": 1, "c": 7}]),
    ([{"_id": 1, "a": 1, "x": 7}], [{"$project": {"_id": 0, "c.d": "$x", "n": None}}], [{"c.d": 7, "n": None}]),
    ([{"_id": 1, "a": {"b": 1, "c": 2}}], [{"$project": {"a.b": 1, "_id": False}}], [{"a": {"b": 1}}]),
    ([{"_id": 1, "a": 1}], [{"$project": {}}], [{"_id": 1, "a": 1}]),
    ([{"_id": 1, "a": 1}], [{"$project": {"a": 2}}], [{"_id": 1, "a": 2}]),
    ([{"_id": 1, "a": None}, {"_id": 2, "a": [1, 2]}, {"_id": 3, "a": "x"}, {"_id": 4}],
     [{"$unwind": {"path": "$a", "preserveNullAndEmptyArrays": True}}],
     [{"_id": 1}, {"_id": 2, "a": 1}, {"_id": 2, "a": 2}, {"_id": 3, "a": "x"}, {"_id": 4}]),
    ([{"_id": 1, "a": None}, {"_id": 2, "a": {"b": [1, 2]}}, {"_id": 3, "a": {"b": []}}],
     [{"$unwind": {"path": "a.b"}}], [{"_id": 2, "a": {"b": 1}}, {"_id": 2, "a": {"b": 2}}]),
    ([{"_id": 1}], [{"$addFields": {"a": 1, "b": "$a", "c.d": {"$sum": ["$a", "$b"]}}}],
     [{"_id": 1, "a": 1, "b": 1, "c": {"d": 2}}]),
    ([{"_id": 1, "c": 5}], [{"$set": {"c.d": 1}}], [{"_id": 1, "c": {"d": 1}}]),
    ([{"_id": 1, "s": {"t": 1}}], [{"$replaceRoot": {"newRoot": "$s"}}], [{"t": 1}]),
    ([{"_id": 1}, {"_id": 2}], [{"$facet": {"n": [{"$group": {"_id": None, "n": {"$sum": 1}}}],
                                            "top": [{"$sort": {"_id": -1}}, {"$limit": 1}]}}],
     [{"n": [{"_id": None, "n": 2}], "top": [{"_id": 2}]}]),
    ([{"_id": 1}], [{"$facet": {}}], [{}]),
    ([], [{"$facet": {"all": []}}], [{"all": []}]),
    # A shape is judged only when a document reaches the stage.
    ([], [{"$project": 5}], []),
], ids=["project-computed", "project-exclusion-ignored", "project-literal-names", "project-flags",
        "project-empty", "project-other-number-is-a-literal", "unwind-preserve", "unwind-dotted",
        "add-fields-sees-earlier", "set-replaces-scalar",
        "replace-root", "facet", "facet-empty", "facet-no-documents", "project-shape-without-documents"])
def test_document_stages(reg, docs, pipeline, expected):
    assert agg(reg, pipeline, {"c": docs}) == expected


@pytest.mark.parametrize("keys, expected", [
    ([1, "1", 1.0, 1], [(1, 3), ("1", 1)]),
    ([None, None], [(None, 2)]),
    ([{"a": 1, "b": 2}, {"b": 2, "a": 1.0}, {"a:n~1,b": 2}], [({"a": 1, "b": 2}, 2), ({"a:n~1,b": 2}, 1)]),
    ([[1, None], [1.0, None], [None, 1]], [([1, None], 2), ([None, 1], 1)]),
    ([True, 1, "true"], [(True, 1), (1, 1), ("true", 1)]),
    ([9007199254740993, 9007199254740992, 9007199254740992.0, {"$numberLong": "9007199254740993"}],
     [(9007199254740993, 2), (9007199254740992, 2)]),
    ([{"$oid": "a"}, {"$oid": "a"}, "a"], [({"$oid": "a"}, 2), ("a", 1)]),
], ids=["numbers-across-forms", "null", "object-keys-escaped", "arrays", "types-apart", "beyond-exact-integers",
        "wrappers"])
def test_grouping_keys(reg, keys, expected):
    docs = [{"_id": i, "k": k} for i, k in enumerate(keys)]
    out = agg(reg, [{"$group": {"_id": "$k", "n": {"$sum": 1}}}], {"c": docs})
    assert [(d["_id"], d["n"]) for d in out] == expected


@pytest.mark.parametrize("values, op, expected", [
    ([1.5, 2.5], "$sum", 4.0),
    ([1.0], "$sum", 1.0),
    ([1, 2], "$sum", 3),
    (["a", "b"], "$sum", 0),
    ([1e300, 1e300], "$sum", 2e300),
    ([{"$numberLong": "7"}, 1], "$sum", 8),
    ([1, 3], "$avg", 2.0),
    ([-2**62, 1, 2**62], "$avg", 1 / 3),
    ([2**54 + 2, 2**54 + 3], "$avg", 2.0**54 + 4),
    ([-2**63, -2**63, -2**63 + 1], "$avg", -2.0**63),
    ([None, "x"], "$avg", None),
    ([None, 3, 1], "$min", 1),
    ([1, "a", None], "$max", "a"),
    ([None, None], "$max", None),
    ([1, 1.0], "$min", 1),
], ids=["sum-of-doubles-whole", "sum-of-one-whole-double", "sum-of-integers", "sum-texts", "sum-large",
        "sum-number-long", "avg-float", "avg-of-integers-past-2^62", "avg-just-past-halfway", "avg-near-the-least",
        "avg-none", "min-skips-null",
        "max-across-types", "max-none", "min-first-of-equal"])
def test_accumulators(reg, values, op, expected):
    docs = [{"v": v} for v in values] + [{"w": 1}]
    out = agg(reg, [{"$group": {"_id": None, "r": {op: "$v"}}}], {"c": docs})
    assert out == [{"_id": None, "r": expected}]
    assert type(out[0]["r"]) is type(expected)


def test_group_output_and_order(reg):
    out = agg(reg, [{"$group": {"_id": "$g", "n": {"$sum": 1}, "total": {"$sum": "$b"}, "mean": {"$avg": "$a"},
                                "first": {"$min": "$_id"}}}])
    assert out == [{"_id": "x", "n": 2, "total": 1, "mean": 2.0, "first": 1},
                   {"_id": "y", "n": 1, "total": 2, "mean": 1.0, "first": 2},
                   {"_id": 1, "n": 1, "total": 5, "mean": None, "first": 4}]
    assert agg(reg, [{"$group": {"_id": None, "n": {"$sum": 1}}}], {"c": []}) == []


@pytest.mark.parametrize("spec, expected", [
    ({"from": "f", "localField": "g", "foreignField": "k", "as": "j"},
     {1: ["f1", "f2"], 2: ["f2"], 3: ["f1", "f2"], 4: ["f5"], 5: ["f3"], 6: ["f1", "f2", "f5"]}),
    # Without foreignField the local path names both sides.
    # A missing local path reads as null; a foreign document without the path never joins.
    ({"from": "f", "localField": "k", "as": "j"}, {1: ["f3"], 7: ["f1", "f2"]}),
    ({"from": "missing", "localField": "g", "as": "j"}, {1: [], 2: []}),
    # Both paths read array positions as filters do.
    ({"from": "f", "localField": "g.0", "foreignField": "k.1", "as": "j"}, {1: [], 3: ["f2"], 6: ["f2"]}),
    ({"from": "f", "let": {"v": "$g"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$k", "$$v"]}}}], "as": "j"},
     {1: ["f1"], 2: [], 4: ["f5"], 5: ["f3", "f4"]}),
    ({"from": "f", "pipeline": 5, "as": "j"}, {1: ["f1", "f2", "f3", "f4", "f5"]}),
    # With a local path and a pipeline, the pipeline runs over what joined.
    ({"from": "f", "localField": "g", "foreignField": "k", "let": {"m": 2},
      "pipeline": [{"$match": {"$expr": {"$eq": ["$n", "$$m"]}}}], "as": "j"}, {1: ["f2"], 2: ["f2"], 4: []}),
], ids=["equality", "same-path", "absent-collection", "positions", "pipeline-let", "pipeline-not-array", "equality-and-pipeline"])
def test_lookup_forms(reg, spec, expected):
    docs = [{"_id": 1, "g": "x"}, {"_id": 2, "g": "y"}, {"_id": 3, "g": ["x", "q"]}, {"_id": 4, "g": 1},
            {"_id": 5}, {"_id": 6, "g": ["x", 1]}, {"_id": 7, "k": "x"}]
    out = {d["_id"]: [f["_id"] for f in d["j"]] for d in agg(reg, [{"$lookup": spec}], {"c": docs, "f": FOREIGN})}
    assert {k: out[k] for k in expected} == expected


def test_lookup_reads_the_snapshot_as_passed(reg):
    snap = {"c": [{"_id": 1, "p": None}, {"_id": 2, "p": 1}]}
    out = agg(reg, [{"$match": {"_id": 2}}, {"$set": {"_id": 9}},
                    {"$lookup": {"from": "c", "localField": "p", "foreignField": "_id", "as": "parent"}}], snap)
    assert out == [{"_id": 9, "p": 1, "parent": [{"_id": 1, "p": None}]}]


def test_lookup_as_path_and_outer_variables(reg):
    snap = {"c": [{"_id": 1, "x": 2, "o": 5}], "f": [{"n": 1}, {"n": 2}]}
    out = agg(reg, [{"$lookup": {"from": "f", "let": {"x": "$x"}, "as": "m.joined",
                                 "pipeline": [{"$lookup": {"from": "f", "let": {"y": "$n"}, "as": "inner", "pipeline": [
                                     {"$match": {"$expr": {"$and": [{"$eq": ["$n", "$$y"]}, {"$eq": ["$$x", 2]}]}}}]}},
                                     {"$match": {"$expr": {"$eq": ["$n", "$$x"]}}}]}}], snap)
    assert out == [{"_id": 1, "x": 2, "o": 5, "m": {"joined": [{"n": 2, "inner": [{"n": 2}]}]}}]


@pytest.mark.parametrize("pipeline, message", [
    ([5], "管道阶段必须是单键对象，收到 number"),
    ([{"$match": {}, "$limit": 1}], '管道阶段必须恰有一个键，收到 2 个（{"$limit":1,"$match":{}}）'),
    ([{}], "管道阶段必须恰有一个键，收到 0 个（{}）"),
    ([{"$count": "n"}], UNSUPPORTED_STAGE.format("$count")),
    ([{"$Match": {}}], UNSUPPORTED_STAGE.format("$Match")),
    ([{"$match": {"a": {"$foo": 1}}}], "不支持的过滤条件操作符: $foo（字段 \"a\"）：可用的操作符：$eq、$ne、$gt、$gte、$lt、$lte、$in、$nin、$exists、$regex（与 $options）、$not"),
    ([{"$sort": 1}], "$sort 需要对象或 [键, 方向] 数组，收到 number"),
    ([{"$sort": {"a": "asc"}}], '$sort 的方向必须是数字，字段 "a" 收到 string'),
    ([{"$sort": [["a"]]}], "$sort 数组形态缺少方向"),
    ([{"$sort": [[1, 1]]}], "$sort 数组形态的键必须是字符串"),
    ([{"$sort": [[]]}], "$sort 数组形态的键必须是字符串"),
    ([{"$sort": ["a"]}], "$sort 数组形态的元素必须是 [键, 方向]"),
    ([{"$sort": {"a": 1}}, {"$limit": -1}], "$limit 不能为负数（-1）"),
    ([{"$sort": {"a": "up"}}, {"$limit": -1}], '$sort 的方向必须是数字，字段 "a" 收到 string'),
    ([{"$skip": 2.5}], "$skip 需要整数，收到 number"),
    ([{"$limit": -1}], "$limit 不能为负数（-1）"),
    ([{"$limit": "1"}], "$limit 需要整数，收到 string"),
    ([{"$project": 5}], "$project 需要对象，收到 number"),
    ([{"$project": {"a": 1, "b": 0, "c": "$x"}}], "投影不允许同时包含与排除字段（`_id` 除外）"),
    ([{"$project": {"c": {"$size": "$a"}}}], "$size 的操作数必须是数组，收到 number"),
    ([{"$unwind": "$a"}], "$unwind 需要对象，收到 string"),
    ([{"$unwind": {}}], "$unwind 缺少 path"),
    ([{"$unwind": {"path": "$a", "preserveNullAndEmptyArrays": 1}}],
     "$unwind.preserveNullAndEmptyArrays 必须是布尔，收到 number"),
    ([{"$addFields": []}], "$addFields 需要对象，收到 array"),
    ([{"$set": 1}], "$set 需要对象，收到 number"),
    ([{"$set": {"x": {"$foo": 1}}}],
     "不支持的聚合表达式算子: $foo（本地求值器仅支持 "
     "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）"),
    ([{"$replaceRoot": 1}], "$replaceRoot 需要对象，收到 number"),
    ([{"$replaceRoot": {}}], "$replaceRoot 缺少 newRoot"),
    ([{"$replaceRoot": {"newRoot": "$a"}}], "$replaceRoot.newRoot 求值结果必须是文档，收到 number"),
    ([{"$facet": []}], "$facet 需要对象，收到 array"),
    ([{"$facet": {"n": {"$match": {}}}}], '$facet 的子管道 "n" 必须是阶段数组'),
    ([{"$facet": {"n": [{"$out": "x"}]}}], UNSUPPORTED_STAGE.format("$out")),
    ([{"$group": 1}], "$group 需要对象，收到 number"),
    ([{"$group": {"n": {"$sum": 1}}}], "$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）"),
    ([{"$group": {"_id": None, "n": 1}}], '$group 累积器 "n" 的定义必须是对象'),
    ([{"$group": {"_id": None, "n": {"$sum": 1, "$avg": 1}}}], '$group 累积器 "n" 必须恰有一个算子键'),
    ([{"$group": {"_id": None, "n": {"$count": {}}}}],
     "不支持的 $group 累积器算子 $count（本地求值器仅支持 $sum/$avg/$min/$max，$count 由 core 展开为 $sum，拒绝静默）"),
    ([{"$group": {"_id": {"$foo": 1}}}],
     "不支持的聚合表达式算子: $foo（本地求值器仅支持 "
     "$eq/$and/$or/$ifNull/$literal/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/$max，拒绝静默）"),
    ([{"$lookup": []}], "$lookup 需要对象，收到 array"),
    ([{"$lookup": {"as": "j"}}], "$lookup 缺少 from"),
    ([{"$lookup": {"from": "f"}}], "$lookup 缺少 as"),
    ([{"$lookup": {"from": "bad", "localField": "a", "as": "j"}}], '集合 "bad" 必须是文档数组，收到 object'),
    ([{"$lookup": {"from": "f", "as": "j"}}], "$lookup 需要 localField/foreignField 或 pipeline 之一"),
    ([{"$lookup": {"from": "f", "localField": 5, "as": "j"}}],
     "$lookup 的 localField 必须是字符串，收到 number（拒绝静默全连接）"),
    ([{"$lookup": {"from": "f", "as": "j", "pipeline": [{"$limit": -1}]}}], "$limit 不能为负数（-1）"),
], ids=["stage-number", "stage-two-keys", "stage-empty", "count-stage", "stage-case", "match-filter", "sort-shape",
        "sort-direction", "sort-pair-short", "sort-pair-key", "sort-pair-empty", "sort-pair-shape", "limit-after-sort",
        "sort-before-limit", "skip-fraction",
        "limit-negative", "limit-text", "project-shape", "project-mixed",
        "project-expression", "unwind-shape", "unwind-path", "unwind-preserve", "add-fields-shape", "set-shape",
        "set-expression", "replace-root-shape", "replace-root-missing", "replace-root-not-document", "facet-shape",
        "facet-sub-pipeline", "facet-stage", "group-shape", "group-no-id", "group-accumulator-shape",
        "group-two-operators", "group-count", "group-key-expression", "lookup-shape", "lookup-from", "lookup-as",
        "lookup-foreign-not-array", "lookup-form", "lookup-local-field-not-text", "lookup-sub-pipeline"])
def test_stage_refusals(reg, pipeline, message):
    snap = {"c": [{"_id": 1, "a": 5}], "f": [{"n": 1}], "bad": {}}
    with pytest.raises(RuntimeError) as e:
        agg(reg, pipeline, snap)
    assert str(e.value) == message
    assert e.value.code == "other"


@pytest.mark.parametrize("pipeline", [
    [{"$group": {"n": {"$sum": 1}}}],
    [{"$lookup": {"from": "f", "as": "j"}}],
    [{"$lookup": {"from": "bad", "localField": "a", "as": "j"}}],
    [{"$sort": {"a": None}}],
    [{"$limit": 1.5}],
], ids=["group", "lookup-form", "lookup-foreign", "sort", "limit"])
def test_specification_refused_without_documents(reg, pipeline):
    with pytest.raises(RuntimeError):
        agg(reg, pipeline, {"c": [], "bad": 5})


@pytest.mark.parametrize("snapshot, command, message", [
    ({}, {"kind": "aggregate", "collection": "c"}, "aggregate 需要 pipeline 数组"),
    ({}, {"kind": "aggregate", "collection": "c", "pipeline": {}}, "aggregate 需要 pipeline 数组"),
    ({"c": 5}, {"kind": "aggregate", "collection": "c", "pipeline": []}, '集合 "c" 必须是文档数组，收到 number'),
], ids=["no-pipeline", "pipeline-object", "collection-not-array"])
def test_aggregate_entry_refusals(reg, snapshot, command, message):
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(snapshot, command)
    assert str(e.value) == message


def test_aggregate_changes_nothing_it_was_given(reg):
    snap = copy.deepcopy(SNAP)
    reply = reg.local_eval(snap, {"kind": "aggregate", "collection": "c", "pipeline": [
        {"$unwind": {"path": "$arr"}}, {"$set": {"s.t": 9}}, {"$lookup": {"from": "c", "localField": "g", "as": "j"}}]})
    assert [d["arr"] for d in reply["result"]] == [1, 2, "z"]
    assert reply["collections"] == SNAP and snap == SNAP
    assert reply["result"][0]["j"][0] == DOCS[0]


def nested(kind, levels):
    inner = []
    for _ in range(levels):
        if kind == "facet":
            inner = [{"$facet": {"f": inner}}]
        else:
            inner = [{"$lookup": {"from": "c", "as": "j", "pipeline": inner}}]
    return inner


@pytest.mark.parametrize("kind, deepest", [("facet", 255), ("lookup", 127)])
def test_nested_pipelines_hold_the_bound(reg, kind, deepest):
    # The top-level run is one level and each nested pipeline one more; a
    # lookup's sub-pipeline also counts the levels of its `as` path, where its
    # documents land.
    snap = {"c": [{"_id": 1}]}
    assert len(agg(reg, nested(kind, deepest), snap)) == 1
    with pytest.raises(RuntimeError) as e:
        agg(reg, nested(kind, deepest + 1), snap)
    assert str(e.value) == DEPTH


def test_lookup_as_paths_count_across_nested_sub_pipelines(reg):
    inner = []
    for _ in range(2):
        inner = [{"$lookup": {"from": "c", "as": ".".join(["a"] * 127), "pipeline": inner}}]
    with pytest.raises(RuntimeError) as e:
        agg(reg, inner, {"c": [{"_id": 1}]})
    assert str(e.value) == DEPTH


def test_group_reports_the_failure_of_the_first_accumulator_over_its_group(reg):
    # Accumulators are judged group by group, each over all of the group's
    # documents before the next: the first document's failure in `q` comes
    # after the second document's failure in `p`.
    docs = [{"g": 1, "x": [1], "y": 5}, {"g": 1, "x": "s", "y": [1]}]
    group = {"$group": {"_id": "$g", "p": {"$sum": {"$size": "$x"}}, "q": {"$sum": {"$size": "$y"}}}}
    with pytest.raises(RuntimeError) as e:
        agg(reg, [group], {"c": docs})
    assert str(e.value) == "$size 的操作数必须是数组，收到 string"
    with pytest.raises(RuntimeError) as e:
        agg(reg, [{"$group": {"_id": {"$size": "$y"}, "p": {"$sum": {"$size": "$x"}}}}], {"c": docs})
    assert str(e.value) == "$size 的操作数必须是数组，收到 number"


def test_lookup_equality_follows_the_order_for_every_kind_of_value(reg):
    # Joins by the total order: number forms meet, NaN meets every number,
    # objects and arrays compare whole, array candidates also by element.
    docs = [{"_id": 1, "g": {"a": 1}}, {"_id": 2, "g": {"$numberDecimal": "nan"}}, {"_id": 3, "g": [[1, 2]]},
            {"_id": 4, "g": {"$numberLong": "5"}}, {"_id": 5, "g": ["t", "s"]}]
    foreign = [{"_id": "p", "k": [{"a": 1.0}, 7]}, {"_id": "q", "k": ["s", 5.0]}, {"_id": "r", "k": [1, 2]},
               {"_id": "s", "k": {"$numberDecimal": "NaN"}}, {"_id": "t", "k": ["t", "s"]}]
    out = agg(reg, [{"$lookup": {"from": "f", "localField": "g", "foreignField": "k", "as": "j"}}],
              {"c": docs, "f": foreign})
    assert {d["_id"]: [f["_id"] for f in d["j"]] for d in out} == {
        1: ["p"], 2: ["p", "q", "r", "s"], 3: ["r"], 4: ["q", "s"], 5: ["q", "t"]}


VAR_EQ = {"$match": {"$expr": {"$eq": ["$k", "$$v"]}}}
# The same condition in a form that is evaluated document by document.
VAR_EQ_PLAIN = {"$match": {"$expr": {"$eq": ["$k", "$$v"]}, "zz": {"$exists": False}}}


@pytest.mark.parametrize("match", [VAR_EQ, {"$match": {"$expr": {"$eq": ["$$v", "$k"]}}}], ids=["field-first",
                                                                                              "variable-first"])
def test_lookup_on_a_variable_equality_matches_as_evaluated(reg, match):
    docs = [{"_id": i, "x": x} for i, x in enumerate(
        [1, 1.0, {"$numberLong": "1"}, None, "1", [1], {"a": 1}, {"$numberDecimal": "nan"}, True])] + [{"_id": 99}]
    foreign = [{"_id": f"f{i}", "k": k} for i, k in enumerate(
        [1, 2.0, "1", None, [1], {"a": 1.0}, {"$numberDecimal": "NaN"}, True, {"b": {"k": 1}}])] + [{"_id": "none"}]
    snap = {"c": docs, "f": foreign}

    def joined(stage):
        lookup = {"$lookup": {"from": "f", "let": {"v": "$x"}, "pipeline": [stage, {"$project": {"_id": 1}}],
                              "as": "j"}}
        return {d["_id"]: [f["_id"] for f in d["j"]] for d in agg(reg, [lookup], snap)}

    expected = joined(VAR_EQ_PLAIN)
    assert joined(match) == expected
    assert expected[0] == ["f0", "f6"]  # NaN equals every number
    assert expected[3] == ["f3", "none"]  # a missing field reads as null
    assert expected[5] == ["f4"]  # the whole array, not its elements
    assert expected[99] == ["f3", "none"]  # an unbound value is null


def test_lookup_on_a_variable_equality_reads_paths_through_arrays_as_evaluated(reg):
    # "$l.k" over an array of objects reads the array of their k values, so
    # the index must join on that array, as the evaluated $match does.
    docs = [{"_id": i, "x": x} for i, x in enumerate([[1, 2], [1], 1, [], None, [[1]]])]
    foreign = [{"_id": "a", "l": [{"k": 1}, {"k": 2}]}, {"_id": "b", "l": [{"k": 1}, {"z": 0}, 5]},
               {"_id": "c", "l": {"k": 1}}, {"_id": "d", "l": []}, {"_id": "e", "l": [{"k": [1]}]},
               {"_id": "f"}]
    snap = {"c": docs, "f": foreign}

    def joined(match):
        lookup = {"$lookup": {"from": "f", "let": {"v": "$x"}, "pipeline": [match, {"$project": {"_id": 1}}],
                              "as": "j"}}
        return {d["_id"]: [f["_id"] for f in d["j"]] for d in agg(reg, [lookup], snap)}

    indexed = joined({"$match": {"$expr": {"$eq": ["$l.k", "$$v"]}}})
    assert indexed == joined({"$match": {"$expr": {"$eq": ["$l.k", "$$v"]}, "zz": {"$exists": False}}})
    assert indexed == {0: ["a"], 1: ["b"], 2: ["c"], 3: ["d"], 4: ["f"], 5: ["e"]}


@pytest.mark.parametrize("op, expected", [
    ("$sum", [7, 3, 0]), ("$avg", [3.5, 3.0, None]), ("$min", [2, 3, None]), ("$max", [5, 3, None]),
], ids=["sum", "avg", "min", "max"])
def test_aggregates_over_a_looked_up_array(reg, op, expected):
    # The shape computed relation aggregates take: a field read through the
    # array a lookup attached; values that are missing or not numbers drop out.
    docs = [{"_id": 1}, {"_id": 2}, {"_id": 3}]
    foreign = [{"o": 1, "s": 2}, {"o": 1, "s": 5}, {"o": 1}, {"o": 1, "s": None}, {"o": 2, "s": 3}]
    pipeline = [{"$lookup": {"from": "f", "localField": "_id", "foreignField": "o", "as": "_r"}},
                {"$addFields": {"v": {op: "$_r.s"}}}]
    assert [d["v"] for d in agg(reg, pipeline, {"c": docs, "f": foreign})] == expected


def nested_with(stage, levels):
    inner = [stage]
    for _ in range(levels):
        inner = [{"$lookup": {"from": "f", "let": {"v": "$k"}, "as": "j", "pipeline": inner}}]
    return inner


def test_lookup_on_a_variable_equality_holds_the_bound_as_written(reg):
    snap = {"c": [{"_id": 1, "k": 1}], "f": [{"k": 1}]}

    def outcome(stage, levels):
        try:
            agg(reg, nested_with(stage, levels), snap)
            return "ok"
        except RuntimeError as e:
            return str(e)

    outcomes = {levels: outcome(VAR_EQ_PLAIN, levels) for levels in range(124, 129)}
    assert set(outcomes.values()) == {"ok", DEPTH}
    assert {levels: outcome(VAR_EQ, levels) for levels in outcomes} == outcomes
