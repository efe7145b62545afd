"""Cross-check of local_eval against mongomock: the same documents and the
same find, findOne and countDocuments commands give the same results, except
for the differences listed at the end, each with its reason."""
import copy

import mongomock  # test-only; tools/bootstrap.sh installs it
import pytest
from mongo_native import to_native

import orvane_py as ov

OID_1 = "65a00000000000000000000000000001"
OID_2 = "65a00000000000000000000000000002"

DOCS = [
    {"_id": 1, "name": "alpha", "qty": 5, "price": 2.5, "tags": ["red", "blue"], "dim": {"h": 10, "w": 2},
     "when": {"$date": "2024-01-05T10:00:00Z"}, "flag": True},
    {"_id": 2, "name": "Beta", "qty": 15, "price": 10, "tags": ["blue"], "dim": {"h": 3, "w": 7},
     "when": {"$date": "2024-03-01T00:00:00.500+01:00"}, "flag": False, "note": None},
    {"_id": 3, "name": "gamma ray", "qty": 0, "tags": [], "items": [{"sku": "a", "n": 1}, {"sku": "b", "n": 4}],
     "when": {"$date": 1711929600000}},
    {"_id": 4, "name": "delta", "qty": {"$numberLong": "25"}, "price": 7.25, "tags": ["green", "red"],
     "items": [{"sku": "c", "n": 2}], "ref": {"$oid": OID_1}, "note": "n"},
    {"_id": 5, "name": "epsilon", "qty": -3, "dim": {"h": 10}, "matrix": [[1, 2], [3, 4]], "ref": {"$oid": OID_2}},
    {"_id": 6, "name": "zeta\nline", "price": 0.5, "nested": {"deep": {"x": "y"}}, "flag": True},
]


@pytest.fixture(scope="module")
def oracle():
    collection = mongomock.MongoClient().db.c
    collection.insert_many(to_native(copy.deepcopy(DOCS)))
    return collection


def local(kind, flt, projection=None):
    command = {"kind": kind, "collection": "c", "filter": flt}
    if projection is not None:
        command["projection"] = projection
    return ov.Registry().local_eval({"c": DOCS}, command)["result"]


def mock(oracle, kind, flt, projection=None):
    native = to_native(flt)
    if kind == "find":
        return list(oracle.find(native, projection))
    if kind == "findOne":
        return oracle.find_one(native, projection)
    return oracle.count_documents(native)


FILTERS = {
    "all": {},
    "equal-number": {"qty": 5},
    "equal-across-number-forms": {"qty": 25.0},
    "equal-text": {"name": "delta"},
    "eq": {"price": {"$eq": 10}},
    "ne": {"qty": {"$ne": 5}},
    "ne-null": {"note": {"$ne": None}},
    "gt": {"qty": {"$gt": 5}},
    "gte-double": {"price": {"$gte": 2.5}},
    "lt": {"qty": {"$lt": 1}},
    "lte-number-long": {"qty": {"$lte": 25}},
    "range-pair": {"price": {"$gt": 1, "$lt": 8}},
    "text-range": {"name": {"$gte": "b", "$lt": "e"}},
    "date-after": {"when": {"$gt": {"$date": "2024-02-01T00:00:00Z"}}},
    "date-equal-across-forms": {"when": {"$date": "2024-02-29T23:00:00.500Z"}},
    "date-range": {"when": {"$gte": {"$date": 1704067200000}, "$lt": {"$date": "2024-04-01T00:00:00Z"}}},
    "in": {"qty": {"$in": [0, 15, 99]}},
    "in-array-field": {"tags": {"$in": ["green", "yellow"]}},
    "nin": {"tags": {"$nin": ["red"]}},
    "nin-null": {"note": {"$nin": [None, "n"]}},
    "exists": {"dim": {"$exists": True}},
    "not-exists": {"price": {"$exists": False}},
    "exists-through-array": {"items.sku": {"$exists": True}},
    "element-equal": {"tags": "blue"},
    "whole-array-equal": {"tags": ["red", "blue"]},
    "whole-array-order-matters": {"tags": ["blue", "red"]},
    "empty-array": {"tags": []},
    "nested-array-element": {"matrix": [3, 4]},
    "object-equal": {"dim": {"h": 3, "w": 7}},
    "object-equal-key-order": {"dim": {"w": 7, "h": 3}},
    "dotted": {"dim.h": 10},
    "dotted-deep": {"nested.deep.x": "y"},
    "through-array": {"items.sku": "b"},
    "through-array-range": {"items.n": {"$gt": 3}},
    "array-position": {"tags.0": "red"},
    "array-position-past-end": {"tags.1": {"$exists": True}},
    "array-position-absent": {"tags.0": {"$exists": False}},
    "array-position-then-field": {"items.1.sku": "b"},
    "array-position-range": {"items.0.n": {"$gte": 2}},
    "array-position-nested": {"matrix.1": [3, 4]},
    "array-position-twice": {"matrix.0.1": 2},
    "array-position-in": {"tags.1": {"$in": ["red", "blue"]}},
    "oid": {"ref": {"$oid": OID_2}},
    "bool": {"flag": True},
    "regex": {"name": {"$regex": "^[a-d]"}},
    "regex-case": {"name": {"$regex": "^b", "$options": "i"}},
    "regex-multiline": {"name": {"$regex": "^line", "$options": "m"}},
    "regex-dotall": {"name": {"$regex": "zeta.line", "$options": "s"}},
    "regex-in-array": {"tags": {"$regex": "^gr"}},
    "regex-unicode-class": {"name": {"$regex": "\\s"}},
    "not-range": {"qty": {"$not": {"$gt": 5}}},
    "not-regex": {"name": {"$not": {"$regex": "a$"}}},
    "and": {"$and": [{"qty": {"$gte": 0}}, {"tags": "red"}]},
    "or": {"$or": [{"qty": 0}, {"name": "epsilon"}]},
    "nor": {"$nor": [{"flag": True}, {"qty": {"$lt": 0}}]},
    "groups-and-fields": {"$or": [{"flag": True}, {"qty": 15}], "price": {"$lt": 5}},
    # mongomock raises KeyError for a missing field inside $expr where MongoDB
    # reads null, so references to fields that some documents lack go
    # through $ifNull.
    "expr-eq": {"$expr": {"$eq": [{"$ifNull": ["$qty", None]}, 15]}},
    "expr-fields": {"$expr": {"$eq": [{"$ifNull": ["$dim.h", None]}, 10]}},
    "expr-in": {"$expr": {"$in": ["$name", ["alpha", "delta"]]}},
    "expr-and-or": {"$expr": {"$or": [{"$eq": ["$qty", 0]}, {"$and": ["$flag", {"$eq": ["$price", 0.5]}]}]}},
    "expr-size": {"$expr": {"$eq": [{"$size": {"$ifNull": ["$tags", []]}}, 2]}},
    "expr-cond": {"$expr": {"$eq": [{"$cond": [{"$eq": ["$flag", True]}, 1, 0]}, 1]}},
    # mongomock raises for an index past the end, so only documents with
    # tags reach $arrayElemAt ($and stops at its first false member).
    "expr-elem-at": {"$and": [{"tags": {"$in": ["red", "blue", "green"]}},
                              {"$expr": {"$eq": [{"$arrayElemAt": ["$tags", -1]}, "red"]}}]},
    "expr-is-array": {"$expr": {"$isArray": "$tags"}},
    "expr-sum": {"$expr": {"$eq": [{"$sum": [{"$ifNull": ["$price", 0]}, 1]}, 3.5]}},
    "expr-name": {"$expr": {"$eq": ["$name", "Beta"]}},
    "array-element-object": {"items": {"sku": "a", "n": 1}},
    "exists-null-field": {"note": {"$exists": True}},
    "in-number-long": {"qty": {"$in": [25]}},
    "ne-array-field": {"tags": {"$ne": "red"}},
    "nin-through-array": {"items.sku": {"$nin": ["a", "c"]}},
    "not-equal": {"qty": {"$not": {"$eq": 5}}},
    "no-match": {"name": "omega"},
}

PROJECTIONS = {
    "include": {"name": 1},
    "include-without-id": {"name": 1, "_id": 0},
    "include-dotted": {"dim.h": 1, "qty": 1},
    "include-through-array": {"items.sku": 1},
    "exclude": {"tags": 0, "when": 0},
    "exclude-dotted": {"dim.w": 0, "items.n": 0},
    "exclude-id": {"_id": 0},
    "id-only": {"_id": 1},
}


@pytest.mark.parametrize("kind", ["find", "findOne", "countDocuments"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_filters_agree(oracle, kind, name):
    flt = FILTERS[name]
    assert to_native(local(kind, flt)) == mock(oracle, kind, flt)


@pytest.mark.parametrize("kind", ["find", "findOne"])
@pytest.mark.parametrize("name", list(PROJECTIONS))
def test_projections_agree(oracle, kind, name):
    flt = {"qty": {"$gte": 0}}
    projection = PROJECTIONS[name]
    assert to_native(local(kind, flt, projection)) == mock(oracle, kind, flt, projection)


# Where the two give different answers. Each row: the filter, the ids that
# local_eval finds, and why mongomock answers otherwise.
DIFFERENCES = {
    "null-needs-the-field": (
        {"note": None}, [2],
        "deliberate: {f: null} does not match a missing field, as on the SQL side (MongoDB matches it)"),
    "range-across-types": (
        {"name": {"$gt": 5}}, [1, 2, 3, 4, 5, 6],
        "deliberate: ranges compare across types by rank, texts above numbers (MongoDB brackets by type)"),
    "range-across-types-below": (
        {"qty": {"$lt": "a"}}, [1, 2, 3, 4, 5],
        "deliberate: numbers rank below texts (MongoDB brackets by type)"),
    "range-array-element-above-numbers": (
        {"matrix": {"$gt": 3}}, [5],
        "deliberate: the element [3, 4] ranks above every number (MongoDB brackets by type)"),
    "sum-of-one-array-operand": (
        {"$expr": {"$eq": [{"$sum": {"$ifNull": ["$tags", [1]]}}, 1]}}, [5, 6],
        "mongomock: $sum of one operand that resolves to an array does not sum its elements; MongoDB does"),
}


@pytest.mark.parametrize("name", list(DIFFERENCES))
def test_listed_differences(oracle, name):
    flt, local_ids, _reason = DIFFERENCES[name]
    assert [d["_id"] for d in local("find", flt)] == local_ids
    assert [d["_id"] for d in mock(oracle, "find", flt)] != local_ids
