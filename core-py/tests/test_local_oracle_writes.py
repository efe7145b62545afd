"""Cross-check of local_eval against mongomock for writes and pipelines: the
same documents and the same updateMany, deleteMany, findOneAndUpdate and
aggregate commands give the same results and the same collections, except
for the differences listed at the end, each with its reason."""
import copy

import mongomock  # test-only; tools/bootstrap.sh installs it
import pytest
from mongo_native import to_native
from mongomock.collection import ReturnDocument

import orvane_py as ov

USERS = [
    {"_id": 1, "name": "ann", "age": 30, "score": 8.5, "tags": ["a", "b"], "addr": {"city": "北京", "zip": 100},
     "team": "red", "joined": {"$date": "2024-01-05T10:00:00Z"}},
    {"_id": 2, "name": "bob", "age": 25, "score": 6, "tags": ["b"], "addr": {"city": "上海"}, "team": "blue"},
    {"_id": 3, "name": "cy", "age": 35, "tags": [], "team": "red", "n": None},
    {"_id": 4, "name": "dee", "age": 25, "score": 9.25, "addr": {"city": "北京", "zip": 200}, "team": "green",
     "items": [{"sku": "x", "q": 1}, {"sku": "y", "q": 3}]},
    {"_id": 5, "name": "eve", "age": 41, "score": 7, "tags": ["c", "a"], "team": "blue",
     "items": [{"sku": "x", "q": 2}]},
]
TEAMS = [{"_id": "red", "lead": 1}, {"_id": "blue", "lead": 5}, {"_id": "gray"}]
ORDERS = [{"_id": 100, "user": 1, "amt": 5}, {"_id": 101, "user": 2, "amt": 7.5}, {"_id": 102, "user": 1, "amt": 1},
          {"_id": 103, "user": 9, "amt": 2}]
SNAP = {"users": USERS, "teams": TEAMS, "orders": ORDERS}


def oracle():
    db = mongomock.MongoClient().db
    for name, docs in SNAP.items():
        db[name].insert_many(to_native(copy.deepcopy(docs)))
    return db


def local(command):
    reply = ov.Registry().local_eval(SNAP, {"collection": "users", **command})
    return to_native(reply["result"]), to_native(reply["collections"]["users"])


UPDATES = {
    "set-field": ({"team": "red"}, {"$set": {"level": 2}}),
    "set-nested-creates": ({}, {"$set": {"addr.country": "cn"}}),
    "inc-integer": ({"age": {"$gte": 30}}, {"$inc": {"age": 1}}),
    "inc-float-and-missing": ({}, {"$inc": {"score": 0.5}}),
    "inc-new-nested": ({"_id": 1}, {"$inc": {"stats.visits": 1}}),
    "unset": ({}, {"$unset": {"tags": ""}}),
    "unset-nested": ({"addr.city": "北京"}, {"$unset": {"addr.zip": 1}}),
    "set-array-element": ({"_id": 1}, {"$set": {"tags.1": "z"}}),
    "set-array-pad": ({"_id": 2}, {"$set": {"tags.3": "z"}}),
    "set-field-of-element": ({"_id": 4}, {"$set": {"items.1.q": 10}}),
    "inc-field-of-element": ({"_id": 5}, {"$inc": {"items.0.q": 5}}),
    "operators-together": ({"team": "blue"}, {"$inc": {"age": -1}, "$set": {"team": "navy"}, "$unset": {"score": 1}}),
    "equal-value-counts-nothing": ({"_id": {"$in": [1, 2]}}, {"$set": {"age": 30}}),
    "equal-number-form-counts-nothing": ({"_id": 1}, {"$set": {"age": 30.0}}),
    "set-on-insert-ignored": ({}, {"$setOnInsert": {"x": 1}, "$set": {"y": 1}}),
    "filter-through-array": ({"items.sku": "x"}, {"$set": {"buyer": True}}),
    "no-match": ({"name": "zed"}, {"$set": {"x": 1}}),
    "set-id-to-equal-value": ({"_id": 3}, {"$set": {"_id": 3, "name": "cyd"}}),
}


@pytest.mark.parametrize("name", list(UPDATES))
def test_update_many_agrees(name):
    flt, update = UPDATES[name]
    result, rows = local({"kind": "updateMany", "filter": flt, "update": update})
    db = oracle()
    mocked = db.users.update_many(to_native(flt), to_native(update))
    assert result == {"matchedCount": mocked.matched_count, "modifiedCount": mocked.modified_count}
    assert rows == list(db.users.find())


DELETES = {
    "equal": {"team": "red"},
    "range": {"age": {"$lt": 30}},
    "array-element": {"tags": "a"},
    "all": {},
    "none": {"name": "zed"},
    "or": {"$or": [{"n": 1}, {"score": {"$gt": 9}}]},
}


@pytest.mark.parametrize("name", list(DELETES))
def test_delete_many_agrees(name):
    flt = DELETES[name]
    result, rows = local({"kind": "deleteMany", "filter": flt})
    db = oracle()
    assert result == {"deletedCount": db.users.delete_many(to_native(flt)).deleted_count}
    assert rows == list(db.users.find())


FIND_ONE_AND_UPDATE = {
    "first-match-after": ({"team": "blue"}, {"$inc": {"age": 1}}, {}),
    "first-match-before": ({"team": "blue"}, {"$inc": {"age": 1}}, {"returnDocument": "before"}),
    "no-match": ({"name": "zed"}, {"$set": {"x": 1}}, {}),
    "upsert-updates-a-match": ({"_id": 1}, {"$set": {"x": 1}, "$setOnInsert": {"y": 1}}, {"upsert": True}),
    "upsert-id-from-filter": ({"_id": 9, "name": "zed"}, {"$set": {"age": 1}}, {"upsert": True}),
    "upsert-id-from-update": ({"name": "zed", "age": {"$gt": 5}}, {"$setOnInsert": {"_id": 10}, "$set": {"t": 1}},
                              {"upsert": True}),
    "upsert-before": ({"_id": 11}, {"$inc": {"n": 2}}, {"upsert": True, "returnDocument": "before"}),
    "upsert-eq-operators": ({"_id": {"$eq": 12}, "k": {"$eq": "v"}, "age": {"$lt": 3}}, {"$set": {"z": 0}},
                            {"upsert": True}),
}


@pytest.mark.parametrize("name", list(FIND_ONE_AND_UPDATE))
def test_find_one_and_update_agrees(name):
    flt, update, options = FIND_ONE_AND_UPDATE[name]
    result, rows = local({"kind": "findOneAndUpdate", "filter": flt, "update": update, "options": options})
    db = oracle()
    mode = ReturnDocument.BEFORE if options.get("returnDocument") == "before" else ReturnDocument.AFTER
    mocked = db.users.find_one_and_update(to_native(flt), to_native(update), upsert=options.get("upsert", False),
                                          return_document=mode)
    assert result == mocked
    assert rows == list(db.users.find())


PIPELINES = {
    "match-sort-limit": [{"$match": {"age": {"$gte": 25}}}, {"$sort": {"age": -1, "name": 1}}, {"$limit": 3}],
    "sort-stable-skip": [{"$sort": {"age": 1}}, {"$skip": 1}],
    "sort-missing-first": [{"$sort": {"score": 1}}],
    "sort-dates-and-nulls": [{"$sort": {"joined": -1}}],
    "group-count-average": [{"$group": {"_id": "$team", "n": {"$sum": 1}, "avg": {"$avg": "$score"},
                                        "oldest": {"$max": "$age"}, "low": {"$min": "$score"}}},
                            {"$sort": {"_id": 1}}],
    "group-all": [{"$group": {"_id": None, "ages": {"$sum": "$age"}, "mean": {"$avg": "$age"}}}],
    "group-nested-key": [{"$group": {"_id": "$addr.city", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}],
    "group-compound-key": [{"$group": {"_id": {"t": "$team", "a": "$age"}, "n": {"$sum": 1}}},
                           {"$sort": {"_id.a": 1, "_id.t": 1}}],
    "group-after-unwind": [{"$unwind": {"path": "$tags"}}, {"$group": {"_id": "$tags", "n": {"$sum": 1}}},
                           {"$sort": {"_id": 1}}],
    "project-computed": [{"$project": {"name": 1, "ntags": {"$size": {"$ifNull": ["$tags", []]}}}}],
    "project-exclude": [{"$project": {"tags": 0, "addr": 0, "joined": 0}}],
    "project-dotted": [{"$project": {"addr.city": 1, "_id": 0}}],
    "unwind": [{"$unwind": {"path": "$items"}}, {"$project": {"sku": "$items.sku", "q": "$items.q"}}],
    "unwind-preserve": [{"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": True}}],
    "add-fields": [{"$addFields": {"red": {"$cond": [{"$in": ["$team", ["red"]]}, True, False]},
                                   "s": {"$ifNull": ["$score", 0]}}}],
    "set-nested": [{"$set": {"addr.seen": True}}],
    "replace-root": [{"$match": {"addr": {"$exists": True}}}, {"$replaceRoot": {"newRoot": "$addr"}}],
    "facet": [{"$facet": {"young": [{"$match": {"age": {"$lt": 30}}}, {"$project": {"name": 1}}],
                          "count": [{"$group": {"_id": None, "n": {"$sum": 1}}}]}}],
    "lookup-equality": [{"$lookup": {"from": "orders", "localField": "_id", "foreignField": "user", "as": "orders"}}],
    "lookup-to-one": [{"$lookup": {"from": "teams", "localField": "team", "foreignField": "_id", "as": "t"}},
                      {"$project": {"team": 1, "t": 1}}],
    "lookup-then-group": [{"$lookup": {"from": "orders", "localField": "_id", "foreignField": "user", "as": "o"}},
                          {"$unwind": {"path": "$o"}},
                          {"$group": {"_id": "$name", "spent": {"$sum": "$o.amt"}}}, {"$sort": {"_id": 1}}],
}


@pytest.mark.parametrize("name", list(PIPELINES))
def test_aggregate_agrees(name):
    pipeline = PIPELINES[name]
    result, rows = local({"kind": "aggregate", "pipeline": pipeline})
    db = oracle()
    assert result == list(db.users.aggregate(to_native(pipeline)))
    assert rows == to_native(USERS)


@pytest.mark.parametrize("command, mocked", [
    ({"kind": "updateMany", "filter": {"_id": 1}, "update": {"$set": {"_id": 7}}},
     lambda db: db.users.update_many({"_id": 1}, {"$set": {"_id": 7}})),
    ({"kind": "findOneAndUpdate", "filter": {"_id": 1, "age": 5}, "update": {"$set": {"x": 1}},
      "options": {"upsert": True}},
     lambda db: db.users.find_one_and_update({"_id": 1, "age": 5}, {"$set": {"x": 1}}, upsert=True)),
], ids=["id-change", "upsert-id-clash"])
def test_both_refuse(command, mocked):
    with pytest.raises(RuntimeError):
        local(command)
    with pytest.raises(mongomock.OperationFailure):
        mocked(oracle())


def lookup_let(db):
    return db.users.aggregate([{"$lookup": {"from": "orders", "let": {"uid": "$_id"}, "as": "o", "pipeline": []}}])


# Where the two answer differently. Each row: the command, what mongomock is
# asked, what local_eval answers (a result, or the text of its refusal), and why.
DIFFERENCES = {
    "null-needs-the-field": (
        {"kind": "deleteMany", "filter": {"$or": [{"n": None}, {"score": {"$gt": 9}}]}},
        lambda db: {"deletedCount": db.users.delete_many({"$or": [{"n": None}, {"score": {"$gt": 9}}]}).deleted_count},
        {"deletedCount": 2},
        "deliberate: {f: null} does not match a missing field, as on the SQL side (MongoDB matches it)"),
    "array-sorts-by-smallest-element-descending": (
        {"kind": "aggregate", "pipeline": [{"$sort": {"tags": -1}}, {"$project": {"_id": 1}}]},
        lambda db: list(db.users.aggregate([{"$sort": {"tags": -1}}, {"$project": {"_id": 1}}])),
        [{"_id": 2}, {"_id": 1}, {"_id": 5}, {"_id": 3}, {"_id": 4}],
        "deliberate: an array sorts by its smallest element in both directions (MongoDB takes the largest "
        "for a descending sort, and mongomock orders arrays its own way)"),
    "sort-priority-is-key-order": (
        {"kind": "aggregate", "pipeline": [{"$sort": {"team": 1, "age": -1}}, {"$project": {"_id": 1}}]},
        lambda db: list(db.users.aggregate([{"$sort": {"team": 1, "age": -1}}, {"$project": {"_id": 1}}])),
        [{"_id": 5}, {"_id": 3}, {"_id": 1}, {"_id": 2}, {"_id": 4}],
        "deliberate: a $sort object's priority is the byte order of its keys, as JSON objects keep them "
        "(the array form gives any order); mongomock follows the Python dict's order"),
    "count-stage-refused": (
        {"kind": "aggregate", "pipeline": [{"$count": "n"}]},
        lambda db: list(db.users.aggregate([{"$count": "n"}])),
        "不支持的聚合阶段 $count（本地求值器拒绝静默跳过；支持 "
        "$match/$sort/$skip/$limit/$project/$unwind/$lookup/$group/$addFields/$set/$facet/$replaceRoot）",
        "deliberate: $count is refused; a count is $group with {$sum: 1}"),
    "unwind-object-form-only": (
        {"kind": "aggregate", "pipeline": [{"$unwind": "$tags"}]},
        lambda db: list(db.users.aggregate([{"$unwind": "$tags"}])),
        "$unwind 需要对象，收到 string",
        "deliberate: $unwind only in its object form"),
    "path-through-scalar-refused": (
        {"kind": "updateMany", "filter": {"_id": 1}, "update": {"$set": {"age.x": 7}}},
        lambda db: {"modifiedCount": db.users.update_many({"_id": 1}, {"$set": {"age.x": 7}}).modified_count},
        '更新路径 "age.x" 在 number 上无法继续（拒绝静默覆盖）',
        "mongomock: a path through a scalar is skipped silently; MongoDB refuses it"),
    "unset-array-element": (
        {"kind": "updateMany", "filter": {"_id": 1}, "update": {"$unset": {"tags.0": 1}}},
        lambda db: {"matchedCount": 1,
                    "modifiedCount": db.users.update_many({"_id": 1}, {"$unset": {"tags.0": 1}}).modified_count},
        {"matchedCount": 1, "modifiedCount": 1},
        "mongomock: $unset leaves an array element as it is; MongoDB sets it to null"),
    "upsert-seed-inside-and": (
        {"kind": "findOneAndUpdate", "filter": {"$and": [{"_id": 21}, {"k": 1}]}, "update": {"$set": {"x": 1}},
         "options": {"upsert": True}},
        lambda db: db.users.find_one_and_update({"$and": [{"_id": 21}, {"k": 1}]}, {"$set": {"x": 1}}, upsert=True,
                                                return_document=ReturnDocument.AFTER),
        {"_id": 21, "k": 1, "x": 1},
        "mongomock: the upsert seed passes over $and, so the new document gets a generated _id; MongoDB "
        "seeds the equalities inside $and"),
    "group-over-no-document": (
        {"kind": "aggregate", "pipeline": [{"$match": {"name": "zed"}}, {"$group": {"_id": None, "n": {"$sum": 1}}}]},
        lambda db: list(db.users.aggregate([{"$match": {"name": "zed"}}, {"$group": {"_id": None, "n": {"$sum": 1}}}])),
        [],
        "mongomock: $group over no document yields one group; MongoDB yields none"),
    "lookup-with-let": (
        {"kind": "aggregate", "pipeline": [
            {"$lookup": {"from": "orders", "let": {"uid": "$_id"}, "as": "o", "pipeline": [
                {"$match": {"$expr": {"$eq": ["$user", "$$uid"]}}}, {"$sort": {"amt": -1}}, {"$project": {"_id": 1}}]}},
            {"$project": {"o": 1}}]},
        lookup_let,
        [{"_id": 1, "o": [{"_id": 100}, {"_id": 102}]}, {"_id": 2, "o": [{"_id": 101}]}, {"_id": 3, "o": []},
         {"_id": 4, "o": []}, {"_id": 5, "o": []}],
        "mongomock: $lookup with let is not implemented"),
}


@pytest.mark.parametrize("name", list(DIFFERENCES))
def test_listed_differences(name):
    command, mocked, expected, _reason = DIFFERENCES[name]
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as e:
            local(command)
        assert str(e.value) == expected
    else:
        assert local(command)[0] == expected
    try:
        answer = mocked(oracle())
    except NotImplementedError:
        return
    assert answer != expected
