"""local_eval write kinds: replies, `_id` clash rules, update paths, upserts,
the document guard, and writes that fail leaving nothing changed."""
import copy

import pytest

import orvane_py as ov

OID = "65a000000000000000000001"
ROWS = [
    {"_id": 1, "a": 1, "tags": ["x"], "sub": {"n": 1}},
    {"_id": 2, "a": 2, "tags": []},
    {"_id": 3, "a": 1, "n": None},
]
GUARD = "集合 \"{}\" 文档数 {} 超过护栏 MAX_LOCAL_COLLECTION_DOCS=100000（拒绝静默截断）"
ID_CHANGED = "update 不允许修改 _id（拒绝静默）"
NO_ID = "upsert 可能插入没有 _id 的文档：请在条件的等值或 $setOnInsert 中给出 _id（本地求值器不生成 _id，拒绝静默）"
NOT_VALUE = "_id 必须是值：不能是数组，对象中除 {{\"$oid\": 24 位十六进制}} 外不能含 $ 开头的键，收到 {}"


def cmd(kind, collection="c", **keys):
    return {"kind": kind, "collection": collection, **keys}


def fau(flt, update, **options):
    return cmd("findOneAndUpdate", filter=flt, update=update, options=options or None)


@pytest.mark.parametrize("snapshot, command, result, rows", [
    ({}, cmd("insertOne", doc=None), {}, [{}]),
    ({"c": ROWS}, cmd("insertOne", doc={"_id": "1", "v": 1}), {"_id": "1", "v": 1}, ROWS + [{"_id": "1", "v": 1}]),
    ({"c": ROWS[:1]}, cmd("insertMany", docs=[{"_id": 5}, {"v": 1}, None]), {"insertedCount": 3},
     ROWS[:1] + [{"_id": 5}, {"v": 1}, {}]),
    ({}, cmd("insertMany", docs=[{"_id": 1, "v": 1}, {"_id": 1, "v": 2}], upsertById=True), {"insertedCount": 2},
     [{"_id": 1, "v": 2}]),
    ({"c": ROWS[:2]}, cmd("insertMany", docs=[{"_id": 2, "v": 9}, {"_id": 7}], upsertById=True),
     {"insertedCount": 2}, [ROWS[0], {"_id": 2, "v": 9}, {"_id": 7}]),
    # Numbers of another kind, at any depth, are other identities, as SQL keys are.
    ({"c": [{"_id": 1, "v": 0}, {"_id": {"k": 1}, "v": 0}, {"_id": {"k": 2}, "v": 0}]},
     cmd("insertMany", docs=[{"_id": {"$numberLong": "1"}, "v": 1}, {"_id": {"k": 1.0}, "v": 1}, {"_id": 1.0},
                             {"_id": {"k": 2}, "v": 1}], upsertById=True),
     {"insertedCount": 4}, [{"_id": 1, "v": 0}, {"_id": {"k": 1}, "v": 0}, {"_id": {"k": 2}, "v": 1},
                            {"_id": {"$numberLong": "1"}, "v": 1}, {"_id": {"k": 1.0}, "v": 1}, {"_id": 1.0}]),
    ({"c": ROWS}, cmd("updateMany", filter={"a": 1}, update={"$set": {"b": True}}), {"matchedCount": 2, "modifiedCount": 2},
     [{**ROWS[0], "b": True}, ROWS[1], {**ROWS[2], "b": True}]),
    # Equal values count nothing, 1.0 over 1 included; the stored value is still the one written.
    ({"c": ROWS}, cmd("updateMany", filter={"_id": {"$lte": 2}}, update={"$set": {"a": 1.0}}),
     {"matchedCount": 2, "modifiedCount": 1},
     [{**ROWS[0], "a": 1.0}, {**ROWS[1], "a": 1.0}, ROWS[2]]),
    ({"c": ROWS}, cmd("updateMany", update={"$setOnInsert": 5, "$unset": {"tags": 1}}),
     {"matchedCount": 3, "modifiedCount": 2},
     [{"_id": 1, "a": 1, "sub": {"n": 1}}, {"_id": 2, "a": 2}, ROWS[2]]),
    ({"c": ROWS}, cmd("updateMany", filter={"_id": 1}, update={"$set": {"tags.1": "y", "sub.n": 2}}),
     {"matchedCount": 1, "modifiedCount": 1}, [{**ROWS[0], "tags": ["x", "y"], "sub": {"n": 2}}, ROWS[1], ROWS[2]]),
    ({"c": ROWS}, cmd("deleteMany", filter={"a": 1}), {"deletedCount": 2}, [ROWS[1]]),
    ({"c": ROWS}, cmd("deleteMany", filter={"a": 9}), {"deletedCount": 0}, ROWS),
    # A write answers with its collection even when it changed nothing, and adds it when absent.
    ({}, cmd("deleteMany"), {"deletedCount": 0}, []),
    ({}, cmd("updateMany", update={"$set": {"a": 1}}), {"matchedCount": 0, "modifiedCount": 0}, []),
    ({"c": ROWS}, fau({"a": 1}, {"$inc": {"a": 10}}), {**ROWS[0], "a": 11},
     [{**ROWS[0], "a": 11}, ROWS[1], ROWS[2]]),
    ({"c": ROWS}, fau({"a": 1}, {"$inc": {"a": 10}}, returnDocument="before"), ROWS[0],
     [{**ROWS[0], "a": 11}, ROWS[1], ROWS[2]]),
    ({"c": ROWS}, fau({"a": 9}, {"$set": {"b": 1}}), None, ROWS),
    ({"c": ROWS}, fau({"a": 9}, {"$set": {"b": 1}}, upsert=1), None, ROWS),
    ({"c": ROWS}, fau({"a": 9, "x.y": {"$eq": 2}, "z": {"$gt": 1}}, {"$set": {"b": 1}, "$setOnInsert": {"_id": 4}},
                      upsert=True),
     {"_id": 4, "a": 9, "b": 1, "x": {"y": 2}}, ROWS + [{"_id": 4, "a": 9, "b": 1, "x": {"y": 2}}]),
    ({}, fau({"_id": {"$oid": OID}, "$and": [{"k": "v"}]}, {"$inc": {"n": 1}}, upsert=True, returnDocument="before"),
     None, [{"_id": {"$oid": OID}, "k": "v", "n": 1}]),
    # The sort picks the document (object priority by key order, or pairs), the list order breaks ties.
    ({"c": ROWS}, fau({"_id": {"$gte": 1}}, {"$set": {"b": 1}}, sort={"a": -1}), {**ROWS[1], "b": 1},
     [ROWS[0], {**ROWS[1], "b": 1}, ROWS[2]]),
    ({"c": ROWS}, fau({"a": 1}, {"$set": {"b": 1}}, sort=[["a", 1], ["_id", -1]]), {**ROWS[2], "b": 1},
     [ROWS[0], ROWS[1], {**ROWS[2], "b": 1}]),
    ({"c": ROWS}, fau({"a": 1}, {"$set": {"b": 1}}, sort=[["a", 1]]), {**ROWS[0], "b": 1},
     [{**ROWS[0], "b": 1}, ROWS[1], ROWS[2]]),
    # Owner fields replace a document of the same owners, missing and null alike.
    ({"c": [{"_id": 1, "o": "m1", "t": "red", "v": 0}, {"_id": 2, "v": 0}]},
     cmd("insertMany", docs=[{"_id": 1, "o": "m1", "t": "red", "v": 1}, {"_id": 2, "o": None, "v": 1}],
         upsertById=True, ownerFields=["o", "t"]),
     {"insertedCount": 2}, [{"_id": 1, "o": "m1", "t": "red", "v": 1}, {"_id": 2, "o": None, "v": 1}]),
], ids=["insertOne-null", "insertOne", "insertMany", "upsertById-within-batch",
        "upsertById-replaces-and-appends", "upsertById-across-forms", "updateMany", "updateMany-equal-values",
        "updateMany-setOnInsert-ignored",
        "updateMany-array-element", "deleteMany", "deleteMany-none", "deleteMany-absent-collection",
        "updateMany-absent-collection", "fau-after", "fau-before", "fau-no-match", "fau-upsert-needs-true",
        "fau-upsert-seed", "fau-upsert-wrapper-id-before", "fau-sort-object",
        "fau-sort-pairs", "fau-sort-ties-in-list-order", "upsertById-same-owner"])
def test_write_replies(reg, snapshot, command, result, rows):
    given = copy.deepcopy(snapshot)
    reply = reg.local_eval(given, command)
    assert reply["result"] == result
    assert reply["changed"] == ["c"]
    assert reply["collections"]["c"] == rows
    assert given == snapshot


def test_find_one_follows_its_sort(reg):
    # The permission probe of a sorted findOneAndUpdate reads what the write will pick.
    find_one = cmd("findOne", filter={"a": 1}, sort=[["_id", -1]], projection={"_id": 1})
    assert reg.local_eval({"c": ROWS}, find_one)["result"] == {"_id": 3}
    assert reg.local_eval({"c": ROWS}, {**find_one, "sort": None})["result"] == {"_id": 1}


def test_write_keeps_other_collections(reg):
    snap = {"c": [], "d": [{"x": 1}], "bad": 5}
    reply = reg.local_eval(snap, cmd("insertOne", doc={"a": 1}))
    assert reply["collections"] == {"bad": 5, "c": [{"a": 1}], "d": [{"x": 1}]}


def test_upsert_finds_its_own_document_again(reg):
    snap = {}
    command = fau({"tenant": "t", "key.name": "k", "_id": {"$oid": OID}}, {"$inc": {"hits": 1}}, upsert=True)
    for hits in (1, 2, 3):
        reply = reg.local_eval(snap, command)
        snap = reply["collections"]
        assert snap["c"] == [{"_id": {"$oid": OID}, "key": {"name": "k"}, "tenant": "t", "hits": hits}]


@pytest.mark.parametrize("snapshot, command, message", [
    ({}, cmd("insertOne"), "insertOne 缺少 doc"),
    ({}, cmd("insertOne", doc=5), "文档必须是对象，收到 number（拒绝静默按空文档写入）"),
    ({}, cmd("insertOne", doc=[{}]), "文档必须是对象，收到 array（拒绝静默按空文档写入）"),
    ({"c": [{"_id": 1}, {"_id": 1.0}]}, cmd("insertOne", doc={"_id": 1.0}), "insertOne: _id 冲突（1.0）"),
    # An SQL primary key cannot hold a null `_id`, so no executor stores one.
    ({"c": [{"a": 1}]}, cmd("insertOne", doc={"_id": None}),
     "_id 不能是 null：SQL 的主键列存不下 null（请给出有内容的 _id，或不给 _id 由 Host 供给）"),
    ({"c": [{"_id": "a"}]}, cmd("insertOne", doc={"_id": "a"}), 'insertOne: _id 冲突（"a"）'),
    ({}, cmd("insertMany"), "insertMany 需要 docs 数组"),
    ({}, cmd("insertMany", docs={"_id": 1}), "insertMany 需要 docs 数组"),
    ({}, cmd("insertMany", docs=[{"_id": 1}, {"_id": 1}]), "insertMany: 批内 _id 重复（1）"),
    ({"c": ROWS}, cmd("insertMany", docs=[{"_id": 9}, {"_id": 3}]), "insertMany: _id 冲突（3）"),
    ({}, cmd("insertMany", docs=[{"_id": 1}, "x"]), "文档必须是对象，收到 string（拒绝静默按空文档写入）"),
    # Clashes follow the total order across the forms of one value, numbers
    # of one kind (1 and 1.0 are two keys of a SQL table).
    ({"c": [{"_id": 5}, {"_id": {"$numberLong": "5"}}]},
     cmd("insertMany", docs=[{"_id": 4}, {"_id": {"$numberLong": "05"}}]), 'insertMany: _id 冲突（{"$numberLong":"05"}）'),
    ({"c": [{"_id": {"$date": "2024-01-01T00:00:00Z"}}]}, cmd("insertMany", docs=[{"_id": {"$date": 1704067200000}}]),
     'insertMany: _id 冲突（{"$date":1704067200000}）'),
    ({"c": [{"_id": 0}]}, cmd("insertMany", docs=[{"_id": {"$oid": OID}}, {"_id": {"$oid": OID}}]),
     f'insertMany: 批内 _id 重复（{{"$oid":"{OID}"}}）'),
    ({}, cmd("insertMany", docs=[{"_id": {"a": [1]}}, {"_id": {"a": [1.0]}}, {"_id": "a"}, {"_id": {"a": [1]}}]),
     'insertMany: 批内 _id 重复（{"a":[1]}）'),
    ({"c": [{"_id": 0}, {"_id": -0.0}]}, cmd("insertMany", docs=[{"_id": 0.0}]), "insertMany: _id 冲突（0.0）"),
    # The order holds NaN equal to every number, here of its kind.
    ({"c": [{"_id": "x"}, {"_id": 7}, {"_id": {"$numberDecimal": "7"}}]},
     cmd("insertMany", docs=[{"_id": {"$numberDecimal": "nan"}}]), 'insertMany: _id 冲突（{"$numberDecimal":"nan"}）'),
    ({"c": [{"_id": {"$numberDecimal": "NaN"}}]},
     cmd("insertMany", docs=[{"_id": "7"}, {"_id": 8}, {"_id": {"$numberDecimal": "8"}}]),
     'insertMany: _id 冲突（{"$numberDecimal":"8"}）'),
    # Only the boolean true turns replacement on.
    ({"c": ROWS}, cmd("insertMany", docs=[{"_id": 1}], upsertById=1), "insertMany: _id 冲突（1）"),
    ({}, cmd("updateMany"), "updateMany 缺少 update"),
    ({"c": ROWS}, cmd("updateMany", update={}), "没有提供要更新的字段"),
    ({"c": ROWS}, cmd("updateMany", update=None), "update 必须是对象，收到 null"),
    ({"c": ROWS}, cmd("updateMany", update={"$inc": {"a": 1}, "$rename": {"a": "b"}}),
     "不支持的更新操作符: $rename：各执行端只执行 $set、$inc、$unset（upsert 另有 $setOnInsert）；请在 Host 算好新值，用 $set 写入"),
    ({"c": ROWS}, cmd("updateMany", update={"$set": {"tags.first": 1}}), '更新路径 "tags.first" 在 array 上无法继续（拒绝静默覆盖）'),
    ({"c": ROWS}, cmd("updateMany", filter={"_id": 3}, update={"$inc": {"n": 1}}),
     '$inc 目标字段 "n" 非数值（null）：Mongo 语义要求对数值字段自增'),
    ({"c": ROWS}, cmd("updateMany", filter={"_id": 1}, update={"$set": {"_id": 5}}), ID_CHANGED),
    ({"c": ROWS}, cmd("updateMany", update={"$unset": {"_id": 1}}), ID_CHANGED),
    ({"c": ROWS}, cmd("deleteMany", filter={"a": {"$foo": 1}}), "不支持的过滤条件操作符: $foo（字段 \"a\"）：可用的操作符：$eq、$ne、$gt、$gte、$lt、$lte、$in、$nin、$exists、$regex（与 $options）、$not"),
    ({}, cmd("findOneAndUpdate"), "findOneAndUpdate 缺少 update"),
    ({"c": ROWS}, fau({"a": 1}, {"$set": {"a.b": 1}}), '更新路径 "a.b" 在 number 上无法继续（拒绝静默覆盖）'),
    # The upserted document is tested like an insert.
    ({"c": ROWS}, fau({"_id": 1, "a": 5}, {"$set": {"b": 1}}, upsert=True), "findOneAndUpdate: _id 冲突（1）"),
    ({"c": ROWS}, fau({"a": 5}, {"$setOnInsert": {"_id": 2}}, upsert=True), "findOneAndUpdate: _id 冲突（2）"),
    ({}, fau({"_id": 1}, {"$set": {"_id": 2}}, upsert=True), ID_CHANGED),
    ({}, fau({"_id": 1, "a": 1, "$and": [{"a": 2}]}, {"$set": {"b": 1}}, upsert=True),
     'upsert 无法从 filter 推断新文档：路径 "a" 与 "a" 冲突（拒绝静默）'),
    ({}, fau(5, {"$set": {"b": 1}}, upsert=True),
     "filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）"),
    # An upsert that names no `_id` is refused, even when a document matches.
    ({"c": ROWS}, fau({"a": 2}, {"$set": {"b": 1}}, upsert=True), NO_ID),
    ({}, fau({"_id": {"$in": [1]}}, {"$set": {"b": 1}}, upsert=True), NO_ID),
    ({}, fau({"$or": [{"_id": 1}]}, {"$setOnInsert": {"b": 1}}, upsert=True), NO_ID),
    ({}, cmd("insertOne", doc={"_id": {"$ne": "~"}}), NOT_VALUE.format('{"$ne":"~"}')),
    # An "$oid" that is no object id reaches a store as text, or is refused there.
    ({}, cmd("insertOne", doc={"_id": {"$oid": "zz"}}), NOT_VALUE.format('{"$oid":"zz"}')),
    ({}, cmd("insertMany", docs=[{"_id": 1}, {"_id": [1]}]), NOT_VALUE.format("[1]")),
    ({}, fau({"_id": {"$eq": {"$gt": ""}}}, {"$set": {"b": 1}}, upsert=True), NOT_VALUE.format('{"$gt":""}')),
    ({}, fau({"_id": {"$oid": "zz"}}, {"$set": {"b": 1}}, upsert=True), NOT_VALUE.format('{"$oid":"zz"}')),
    ({"c": [{"_id": 1, "o": "m2"}]},
     cmd("insertMany", docs=[{"_id": 1, "o": "m1"}], upsertById=True, ownerFields=["o"]),
     "insertMany: _id 冲突（1）：它属于另一所有者的文档（o 不同），拒绝替换"),
    ({"c": [{"_id": 1, "o": "m1", "t": "blue"}]},
     cmd("insertMany", docs=[{"_id": 1, "o": "m1", "t": "red"}], upsertById=True, ownerFields=["o", "t"]),
     "insertMany: _id 冲突（1）：它属于另一所有者的文档（t 不同），拒绝替换"),
    ({}, cmd("insertMany", docs=[{"_id": 1, "o": "m2"}, {"_id": 1, "o": "m1"}], upsertById=True, ownerFields=["o"]),
     "insertMany: _id 冲突（1）：它属于另一所有者的文档（o 不同），拒绝替换"),
    ({}, cmd("insertMany", docs=[{"_id": 1}], upsertById=True, ownerFields="o"),
     'insertMany 的 ownerFields 必须是字段名数组，收到 "o"'),
    # A dotted owner field is a path, as a grant's condition reads it.
    ({"c": [{"_id": 1, "m": {"desk": "sport"}}]},
     cmd("insertMany", docs=[{"_id": 1, "m": {"desk": "news"}}], upsertById=True, ownerFields=["m.desk"]),
     "insertMany: _id 冲突（1）：它属于另一所有者的文档（m.desk 不同），拒绝替换"),
    # Letter case matters: "Before" is neither mode, as SQL reads it.
    ({}, fau({"_id": 1, "k": 1}, {"$set": {"n": 1}}, upsert=True, returnDocument="Before"),
     'findOneAndUpdate 选项 returnDocument 只能是 "before" 或 "after"，收到 "Before"'),
    ({"c": ROWS}, fau({"a": 1}, {"$set": {"b": 1}}, sort={"a": "up"}), '$sort 的方向必须是数字，字段 "a" 收到 string'),
    ({"c": ROWS}, fau({"a": 1}, {"$set": {"b": 1}}, sort={"$natural": -1}),
     '$sort 的键 "$natural" 以 $ 开头，不是字段路径（各执行端的顺序不同，拒绝）'),
], ids=["insertOne-no-doc", "insertOne-number", "insertOne-array", "insertOne-clash-across-number-forms",
        "insertOne-null-id", "insertOne-text-id-clash", "insertMany-no-docs", "insertMany-docs-object",
        "insertMany-in-batch", "insertMany-stored", "insertMany-second-not-object", "clash-number-long",
        "clash-date-forms", "clash-oid-in-batch", "clash-objects-in-batch", "clash-negative-zero", "clash-nan-new",
        "clash-nan-stored", "upsertById-not-boolean",
        "updateMany-no-update", "update-empty", "update-null", "unsupported-operator", "path-through-array",
        "inc-null", "id-change", "id-removal", "deleteMany-filter", "fau-no-update", "fau-path", "fau-upsert-clash",
        "fau-upsert-clash-from-update", "fau-upsert-id-change", "fau-seed-conflict", "fau-seed-bad-filter",
        "fau-upsert-no-id-on-match", "fau-upsert-id-in-set-operator", "fau-upsert-id-in-or", "insertOne-operator-id",
        "insertOne-bad-oid-id", "insertMany-array-id", "fau-upsert-seeded-operator-id", "fau-upsert-seeded-bad-oid-id",
        "upsertById-other-owner",
        "upsertById-other-row-field", "upsertById-other-owner-in-batch", "ownerFields-not-names",
        "upsertById-other-owner-by-path", "fau-return-document-spelling",
        "fau-sort-direction", "fau-sort-store-order"])
def test_write_refusals(reg, snapshot, command, message):
    given = copy.deepcopy(snapshot)
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(given, command)
    assert str(e.value) == message
    assert e.value.code == "other"
    assert given == snapshot


@pytest.mark.parametrize("command", [
    cmd("updateMany", update={"$inc": {"n": 1}}),
    cmd("updateMany", update={"$set": {"sub.n": 5}}),
    cmd("deleteMany", filter={"n": {"$gt": 0, "x": 1}}),
    cmd("insertMany", docs=[{"_id": 8}, {"_id": 8}]),
], ids=["inc-second-document", "path-second-document", "filter-second-document", "batch-second-document"])
def test_write_failing_on_its_second_document_changes_nothing(reg, command):
    snap = {"c": [{"_id": 1, "n": 1, "sub": {}}, {"_id": 2, "n": "x", "sub": 5}, {"_id": 3, "n": 2}]}
    before = copy.deepcopy(snap)
    with pytest.raises(RuntimeError):
        reg.local_eval(snap, command)
    assert snap == before
    # The same snapshot still serves the next command as it was.
    assert reg.local_eval(snap, cmd("find"))["result"] == before["c"]


@pytest.fixture(scope="module")
def full():
    return [{"i": i} for i in range(100000)]


def test_guard_admits_the_bound_and_refuses_one_past(reg, full):
    reply = reg.local_eval({"c": full[:-1]}, cmd("insertOne", doc={"i": -1}))
    assert len(reply["collections"]["c"]) == 100000
    with pytest.raises(RuntimeError) as e:
        reg.local_eval({"c": full}, cmd("insertMany", docs=[{}]))
    assert str(e.value) == GUARD.format("c", 100001) and e.value.code == "other"


def test_guard_applies_after_every_write(reg, full):
    # A delete that leaves more than the bound is refused as well.
    snap = {"big": full + [{"i": -1}, {"i": -2}]}
    with pytest.raises(RuntimeError) as e:
        reg.local_eval(snap, cmd("deleteMany", "big", filter={"i": -1}))
    assert str(e.value) == GUARD.format("big", 100001)
    reply = reg.local_eval(snap, cmd("deleteMany", "big", filter={"i": {"$lt": 0}}))
    assert reply["result"] == {"deletedCount": 2}
    # Reads are not bounded.
    assert reg.local_eval(snap, cmd("countDocuments", "big"))["result"] == 100002


def deep_path(segments):
    return ".".join(["a"] * segments)


@pytest.mark.parametrize("make", [
    lambda p: cmd("updateMany", update={"$set": {p: 1}}),
    lambda p: cmd("findOneAndUpdate", filter={p: 1}, update={"$set": {"x": 1}, "$setOnInsert": {"_id": 1}},
                  options={"upsert": True}),
    lambda p: cmd("aggregate", pipeline=[{"$set": {p: 1}}]),
    lambda p: cmd("aggregate", pipeline=[{"$lookup": {"from": "c", "localField": "x", "as": p}}]),
], ids=["update-path", "upsert-seed-path", "add-fields-path", "lookup-as-path"])
def test_written_paths_hold_the_nesting_bound(reg, make):
    # Each segment of a written path nests the document one level deeper.
    reply = reg.local_eval({"c": [{"x": 2}]}, make(deep_path(256)))
    assert reply["result"] is not None
    for segments in (257, 100000):
        with pytest.raises(RuntimeError) as e:
            reg.local_eval({"c": [{"x": 2}]}, make(deep_path(segments)))
        assert str(e.value) == "本地求值嵌套深度超过上限 MAX_LOCAL_EVAL_DEPTH=256（拒绝继续递归）"
