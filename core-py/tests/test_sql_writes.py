"""insertOne, insertMany, updateMany, deleteMany and findOneAndUpdate (with
and without upsert) translated by dialect_translate and run on SQLite,
PostgreSQL and MariaDB (see sql_harness): the rows each write leaves, what it
hands back, and hostile names and values."""
import pytest

import orvane_py as ov
from sql_harness import Table

ITEMS = Table("items", {"name": "text", "n": "int", "active": "bool", "meta": "json", "owner": "text"},
              unique=(("name",),))
FIELDS = {"name": "string", "n": "number", "active": "boolean", "meta": "object", "owner": "string"}
CANARY = Table("canary", {"v": "text"})


def make_registry():
    r = ov.Registry()
    r.register({"name": "Item", "collection": "items", "timestamps": False, "fields": FIELDS,
                "indexes": [{"keys": {"name": 1}, "options": {"unique": True}}]})
    return r


@pytest.fixture
def db(engine):
    engine.create(ITEMS, CANARY)
    engine.insert(CANARY, [{"_id": "c1", "v": "keep"}])
    return engine


def run(reg, engine, cmd):
    """Runs a write reply's statements in order; the documents of the one
    statement that carries a row shape, or None."""
    reply = reg.dialect_translate(engine.backend, dict(cmd, collection="items"))
    assert reply["warnings"] == [] and reply["unsupported"] == []
    docs = None
    for stmt in reply["stmts"]:
        rows = engine.run_stmt(stmt)
        if stmt["rowShape"] is not None:
            assert docs is None, "two statements carry a row shape"
            docs = reg.restore_rows(stmt["rowShape"], rows)
    return docs


def find(reg, engine, flt=None):
    reply = reg.dialect_translate(engine.backend, {"kind": "find", "collection": "items", "filter": flt or {}})
    [stmt] = reply["stmts"]
    return sorted(engine.documents(reg, stmt), key=lambda d: d["_id"])


def count(reg, engine, flt):
    reply = reg.dialect_translate(engine.backend, {"kind": "countDocuments", "collection": "items", "filter": flt})
    [row] = engine.run_stmt(reply["stmts"][0])
    return list(row.values())[0]


def presence(engine, _id):
    [row] = engine.run("SELECT __present FROM items WHERE _id = " + ("$1" if engine.backend == "postgres" else "?"),
                       [_id])
    return row["__present"]


def names_of(present):
    return [n for n in (present or "").split(",") if n]


def canary_kept(engine):
    assert engine.run("SELECT v FROM canary") == [{"v": "keep"}]


def test_insert_then_find_restores_document(db):
    reg = make_registry()
    doc = {"_id": "a", "name": "Ann", "n": 3, "active": True, "meta": {"k": [1, {"z": None}]}, "owner": None}
    run(reg, db, {"kind": "insertOne", "doc": doc})
    assert find(reg, db) == [doc]
    assert count(reg, db, {"owner": None}) == 1 and count(reg, db, {"owner": {"$exists": True}}) == 1
    assert count(reg, db, {"n": {"$exists": False}}) == 0


def test_insert_many_with_missing_columns(db):
    reg = make_registry()
    run(reg, db, {"kind": "insertMany", "docs": [{"_id": "a", "name": "A"}, {"_id": "b", "n": 2}, {"_id": "c"}]})
    assert find(reg, db) == [{"_id": "a", "name": "A"}, {"_id": "b", "n": 2}, {"_id": "c"}]
    assert count(reg, db, {"name": {"$exists": False}}) == 2


def test_update_many_keeps_presence(db):
    reg = make_registry()
    run(reg, db, {"kind": "insertMany", "docs": [{"_id": "a", "name": "A", "n": 1, "meta": {"x": 1}},
                                                  {"_id": "b", "name": "B"}]})
    upd = {"$set": {"owner": None, "active": False}, "$inc": {"n": 2}, "$unset": {"meta": 1}}
    for _ in range(2):
        run(reg, db, {"kind": "updateMany", "filter": {}, "update": upd})
    assert find(reg, db) == [{"_id": "a", "name": "A", "n": 5, "active": False, "owner": None},
                             {"_id": "b", "name": "B", "n": 4, "active": False, "owner": None}]
    assert count(reg, db, {"meta": {"$exists": True}}) == 0
    assert count(reg, db, {"owner": {"$exists": True}}) == 2 and count(reg, db, {"owner": None}) == 2
    for _id in ("a", "b"):
        names = names_of(presence(db, _id))
        assert len(names) == len(set(names)), names
        assert "meta" not in names and {"owner", "n", "active"} <= set(names)


SEED = [{"_id": "a", "name": "A", "n": 1}, {"_id": "b", "name": "B", "n": 1}, {"_id": "c", "name": "C", "n": 2}]


@pytest.mark.parametrize("options, filt, update, returned, changed", [
    ({}, {"n": 1}, {"$inc": {"n": 10}}, [{"_id": "a", "name": "A", "n": 11}], {"a"}),
    ({"returnDocument": "before"}, {"n": 1}, {"$inc": {"n": 10}}, [{"_id": "a", "name": "A", "n": 1}], {"a"}),
    ({"returnDocument": "after"}, {"n": 2}, {"$set": {"n": 7}}, [{"_id": "c", "name": "C", "n": 7}], {"c"}),
    ({}, {"n": 99}, {"$set": {"n": 7}}, [], set()),
    ({}, {"n": 2}, {"$set": {}}, [{"_id": "c", "name": "C", "n": 2}], set()),
], ids=["after-default-one-of-several", "before", "filtered-field-changed", "no-match", "names-no-field"])
def test_find_one_and_update(db, options, filt, update, returned, changed):
    reg = make_registry()
    db.insert(ITEMS, SEED)
    got = run(reg, db, {"kind": "findOneAndUpdate", "filter": filt, "update": update, "options": options})
    assert got == returned
    after = {d["_id"]: d for d in find(reg, db)}
    assert {k for k, d in after.items() if d != next(s for s in SEED if s["_id"] == k)} == changed


def test_update_many_naming_no_field_keeps_rows(db):
    reg = make_registry()
    db.insert(ITEMS, SEED)
    run(reg, db, {"kind": "updateMany", "filter": {"n": 1}, "update": {"$set": {}, "$unset": {}}})
    assert find(reg, db) == SEED


def upsert(reg, engine, filt, update, **options):
    return run(reg, engine, {"kind": "findOneAndUpdate", "filter": filt, "update": update,
                             "options": dict(options, upsert=True)})


def test_upsert_inserts_then_updates(db):
    reg = make_registry()
    u = {"$set": {"name": "N"}, "$setOnInsert": {"owner": "o"}, "$inc": {"n": 1}}
    assert upsert(reg, db, {"_id": "k"}, u, returnDocument="before") == []
    assert find(reg, db) == [{"_id": "k", "name": "N", "owner": "o", "n": 1}]
    assert sorted(names_of(presence(db, "k"))) == ["_id", "n", "name", "owner"]
    assert upsert(reg, db, {"_id": "k"}, u) == [{"_id": "k", "name": "N", "owner": "o", "n": 2}]
    before = upsert(reg, db, {"_id": "k"}, {"$unset": {"owner": 1}, "$set": {"name": "M"}}, returnDocument="before")
    assert before == [{"_id": "k", "name": "N", "owner": "o", "n": 2}]
    assert find(reg, db) == [{"_id": "k", "name": "M", "n": 2}]
    canary_kept(db)


def test_upsert_empty_set_twice(db):
    reg = make_registry()
    assert upsert(reg, db, {"_id": "k"}, {"$set": {}}) == [{"_id": "k"}]
    assert upsert(reg, db, {"_id": "k"}, {"$set": {}}) == [{"_id": "k"}]
    assert find(reg, db) == [{"_id": "k"}]


def test_upsert_changing_filtered_field_returns_row(db):
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "k", "name": "A"}])
    assert upsert(reg, db, {"name": "A"}, {"$set": {"name": "B"}, "$setOnInsert": {"_id": "new"}}) == [{"_id": "k", "name": "B"}]


def test_upsert_inserting_hands_back_the_stored_row(db):
    # The key pair names the new row; the "$set" value of that same field
    # applies only to a row that already held the key.
    reg = make_registry()
    got = upsert(reg, db, {"name": "A"}, {"$set": {"name": "B"}, "$setOnInsert": {"_id": "new"}})
    assert got == find(reg, db) == [{"_id": "new", "name": "A"}]


@pytest.mark.parametrize("filt", [
    {"$and": [{"_id": "k"}, {"owner": "me"}]},
    {"_id": "k", "$and": [{"owner": "me"}]},
    {"$and": [{"_id": "k", "$nor": [{"owner": "other"}]}, {"name": "A"}]},
], ids=["planner-restriction", "group-beside-key", "group-inside-condition"])
def test_upsert_restriction_guards_conflicting_row(db, filt):
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "k", "name": "A", "owner": "other"}])
    got = upsert(reg, db, filt, {"$set": {"name": "X"}, "$inc": {"n": 1}})
    assert got == []
    assert find(reg, db) == [{"_id": "k", "name": "A", "owner": "other"}]


def test_upsert_by_id_keeps_cascading_child(engine):
    reg = make_registry()
    engine.create(ITEMS)
    if engine.backend == "sqlite":
        engine.run("PRAGMA foreign_keys = ON")
    idtype = "VARCHAR(255)" if engine.backend == "mysql" else "TEXT"
    engine.run(f"CREATE TABLE child (_id {idtype} PRIMARY KEY, parent {idtype} REFERENCES items(_id) ON DELETE CASCADE)")
    engine.insert(ITEMS, [{"_id": "p", "name": "A", "n": 5}])
    engine.run("INSERT INTO child (_id, parent) VALUES ('c', 'p')")
    run(reg, engine, {"kind": "insertMany", "upsertById": True, "docs": [{"_id": "p", "name": "B"}]})
    # Updated in place, so the child stays.
    assert engine.run("SELECT _id FROM child") == [{"_id": "c"}]
    assert find(reg, engine) == [{"_id": "p", "name": "B"}]


def test_delete_many(db):
    reg = make_registry()
    db.insert(ITEMS, SEED)
    run(reg, db, {"kind": "deleteMany", "filter": {"n": 1}})
    assert [d["_id"] for d in find(reg, db)] == ["c"]
    run(reg, db, {"kind": "deleteMany"})
    assert find(reg, db) == []
    canary_kept(db)


HOSTILE = ["x'); DROP TABLE canary; --", "a\\'b", "\\", "'", '"', "`", "%s", "?", "$1", "ünï", "a,b,"]


@pytest.mark.parametrize("value", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_values(db, value):
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "other", "name": "O"}])
    run(reg, db, {"kind": "insertOne", "doc": {"_id": value, "name": value, "meta": {value: value}}})
    run(reg, db, {"kind": "updateMany", "filter": {"_id": value}, "update": {"$set": {"owner": value}}})
    got = upsert(reg, db, {"_id": value}, {"$set": {"name": value + "!"}})
    assert got == [{"_id": value, "name": value + "!", "meta": {value: value}, "owner": value}]
    assert [d for d in find(reg, db) if d["_id"] == "other"] == [{"_id": "other", "name": "O"}]
    run(reg, db, {"kind": "deleteMany", "filter": {"name": value + "!"}})
    assert [d["_id"] for d in find(reg, db)] == ["other"]
    canary_kept(db)


@pytest.mark.parametrize("cmd, message", [
    ({"kind": "updateMany", "update": {"$set": {"a.b": 1}}}, 'SQL 后端不支持点号路径更新字段 "a.b"'),
    ({"kind": "updateMany", "update": {"$push": {"a": 1}}}, "translate: 不支持的操作符 $push"),
    ({"kind": "updateMany", "update": {}}, "没有提供要更新的字段"),
    ({"kind": "insertMany", "docs": []}, "insertMany 无文档"),
    ({"kind": "findOneAndUpdate", "filter": {"n": {"$gt": 1}}, "update": {"$set": {"n": 1}},
      "options": {"upsert": True}}, "upsert 条件 n 需为等值（唯一键）条件"),
    ({"kind": "findOneAndUpdate", "filter": {}, "update": {"$set": {"n": 1}}, "options": {"upsert": True}},
     "upsert 需要唯一键条件"),
    ({"kind": "findOneAndUpdate", "filter": {"_id": 1}, "update": {"$set": {"n": 1}},
      "options": {"returnDocument": "later"}}, "returnDocument"),
    ({"kind": "updateMany", "update": {"$set": {"": 1}}}, "SQL 标识符"),
], ids=["dotted", "push", "empty", "no-docs", "upsert-range", "upsert-no-key", "return-document", "empty-name"])
def test_refusals(cmd, message):
    with pytest.raises(RuntimeError) as e:
        make_registry().dialect_translate("postgres", dict(cmd, collection="items"))
    assert message in str(e.value)
    assert e.value.code == "other"
