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


# Texts a JSON field holds that read as other JSON values: psycopg hands a
# stored JSON string back as a str, which is the value, not JSON text.
JSON_LOOKALIKES = ["[1,2]", "1", "true", "null", '"q"', '{"a": 1}', "x"]


@pytest.mark.parametrize("text", JSON_LOOKALIKES)
def test_a_json_field_holding_a_text_gives_the_text_back(db, text):
    reg = make_registry()
    run(reg, db, {"kind": "insertOne", "doc": {"_id": "j", "meta": text}})
    assert find(reg, db) == [{"_id": "j", "meta": text}]
    assert upsert(reg, db, {"_id": "j"}, {"$set": {"name": "N"}}) == [{"_id": "j", "name": "N", "meta": text}]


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


@pytest.mark.parametrize("stored", [[{"_id": "k", "name": "A"}], []], ids=["stored", "none"])
def test_upsert_rewriting_its_key_is_refused(db, stored):
    # The engine finds the stored row by the key the INSERT carries: the
    # condition's "A" would insert a row of the key "A" where the local
    # evaluator inserts "B", and "B" would miss the row named "A".
    reg = make_registry()
    db.insert(ITEMS, stored)
    with pytest.raises(RuntimeError, match='"name"') as err:
        upsert(reg, db, {"name": "A"}, {"$set": {"name": "B"}, "$setOnInsert": {"_id": "new"}})
    assert err.value.code == "other"
    assert find(reg, db) == stored
    # The same value is no rewrite.
    got = upsert(reg, db, {"name": "A"}, {"$set": {"name": "A", "n": 1}, "$setOnInsert": {"_id": "new"}})
    assert got == find(reg, db) == [{"_id": stored[0]["_id"] if stored else "new", "name": "A", "n": 1}]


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


def local_contents(reg, docs, cmd):
    """The collection the local evaluator leaves after `cmd`, or its refusal."""
    try:
        out = reg.local_eval({"items": docs}, dict(cmd, collection="items"))
    except RuntimeError as e:
        return "refused", str(e)
    return "ok", sorted(out["collections"]["items"], key=lambda d: d["_id"])


def test_insert_many_upsert_by_id_replaces_whole_documents(db):
    # The replaced document keeps nothing of the old one, also where other
    # documents of the batch carry the fields it lacks.
    reg = make_registry()
    stored = [{"_id": "u1", "name": "Ann", "n": 30, "meta": {"k": 1}, "active": True}]
    db.insert(ITEMS, stored)
    cmd = {"kind": "insertMany", "upsertById": True,
           "docs": [{"_id": "u1", "name": "Ann2"}, {"_id": "u2", "name": "B", "n": 5, "active": None}]}
    run(reg, db, cmd)
    assert ("ok", find(reg, db)) == local_contents(reg, stored, cmd)
    assert names_of(presence(db, "u1")) == ["_id", "name"]
    assert count(reg, db, {"n": {"$exists": True}}) == 1 and count(reg, db, {"active": None}) == 1


@pytest.mark.parametrize("filt, update", [
    ({"_id": "k", "meta.a": 1, "meta.b": 2}, {"$set": {"name": "A"}}),
    ({"_id": "k", "owner": "o"}, {"$set": 5}),
    ({"$and": [{"_id": "k"}, {"owner": "o"}, {"owner": "o"}]}, {"$set": {"name": "A"}}),
], ids=["paths-into-one-object", "set-not-an-object", "one-path-twice"])
def test_upsert_inserts_what_the_local_evaluator_inserts(db, filt, update):
    reg = make_registry()
    cmd = {"kind": "findOneAndUpdate", "filter": filt, "update": update, "options": {"upsert": True}}
    expected = local_contents(reg, [], cmd)
    try:
        run(reg, db, cmd)
        got = ("ok", find(reg, db))
    except RuntimeError as e:
        got = ("refused", str(e))
    assert got == expected
    if got[0] == "refused":
        assert find(reg, db) == []


@pytest.mark.parametrize("segments", [61, 62, 256, 257, 100000])
def test_an_upsert_seeds_a_path_as_deep_as_the_local_evaluator_writes(segments):
    # The filter's path is read a step at a time on SQL, one table per
    # segment below the field: past 60 the translation refuses it (the
    # engines would fail on their join limits), past 256 the local
    # evaluator does too.
    reg = make_registry()
    path = "meta." + ".".join(["a"] * (segments - 1))
    cmd = {"kind": "findOneAndUpdate", "collection": "items", "filter": {"_id": "k", path: 1},
           "update": {"$set": {"name": "A"}}, "options": {"upsert": True}}
    assert local_contents(reg, [], cmd)[0] == ("ok" if segments <= 256 else "refused")
    for backend in ("sqlite", "postgres", "mysql"):
        if segments <= 256 and backend == "mysql":
            # MariaDB stores no JSON value nested past 31 levels.
            with pytest.raises(RuntimeError, match="最多嵌套 31 层"):
                reg.dialect_translate(backend, cmd)
            continue
        if segments <= 61:
            assert reg.dialect_translate(backend, cmd)["stmts"]
            continue
        refusal = "超过 SQL 逐段读取路径的上限 60 段" if segments <= 256 else "超过 256 段"
        with pytest.raises(RuntimeError, match=refusal) as err:
            reg.dialect_translate(backend, cmd)
        assert err.value.code == "other"


@pytest.mark.parametrize("delta", ["5", True, None, [1], {"$numberInt": "1"}], ids=repr)
def test_inc_by_a_non_number_is_refused_as_the_local_evaluator_refuses(db, delta):
    reg = make_registry()
    db.insert(ITEMS, SEED)
    for cmd in ({"kind": "updateMany", "filter": {}, "update": {"$inc": {"n": delta}}},
                {"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$inc": {"n": delta}}},
                {"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$inc": {"n": delta}},
                 "options": {"upsert": True}}):
        with pytest.raises(RuntimeError) as err:
            run(reg, db, cmd)
        assert ("refused", str(err.value)) == local_contents(reg, SEED, cmd)
    assert find(reg, db) == SEED


def test_updates_keep_the_presence_list_length(db):
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "a", "name": "A", "n": 1}, {"_id": "b"}])
    lengths = {"a": set(), "b": set()}
    for i in range(50):
        run(reg, db, {"kind": "updateMany", "filter": {}, "update": {"$set": {"owner": f"o{i}"}, "$inc": {"n": 1}}})
        if i % 10 == 0:
            upsert(reg, db, {"_id": "a"}, {"$set": {"name": "U"}})
        for _id in lengths:
            lengths[_id].add(len(presence(db, _id)))
    # Measured after each update: b gained its fields in the first one.
    assert lengths == {"a": {len(",_id,n,name,owner,")}, "b": {len(",_id,n,owner,")}}
    assert sorted(names_of(presence(db, "a"))) == ["_id", "n", "name", "owner"]
    assert sorted(names_of(presence(db, "b"))) == ["_id", "n", "owner"]


ODD = Table("odds", {"a,b": "text", "c": "text"})


@pytest.mark.parametrize("cmd, refused", [
    ({"kind": "insertOne", "doc": {"_id": "k2", "a,b": "v", "c": "w"}}, True),
    ({"kind": "insertOne", "doc": {"_id": "k2", "c": "w"}}, False),
    ({"kind": "find", "filter": {}}, True),
    ({"kind": "find", "filter": {}, "projection": {"c": 1}}, False),
    ({"kind": "find", "filter": {}, "projection": {"a,b": 0}}, False),
    ({"kind": "find", "filter": {"a,b": "v"}, "projection": {"c": 1}}, True),
    ({"kind": "countDocuments", "filter": {"c": "w"}}, False),
    ({"kind": "countDocuments", "filter": {"a,b": {"$exists": True}}}, True),
    ({"kind": "updateMany", "filter": {"c": "w"}, "update": {"$set": {"c": "x"}}}, False),
    ({"kind": "updateMany", "filter": {}, "update": {"$unset": {"a,b": ""}}}, True),
    ({"kind": "findOneAndUpdate", "filter": {"_id": "k1"}, "update": {"$set": {"c": "x"}}}, True),
    ({"kind": "insertMany", "upsertById": True, "docs": [{"_id": "k1", "c": "x"}]}, True),
    ({"kind": "aggregate", "pipeline": [{"$project": {"c": 1}}]}, False),
    ({"kind": "aggregate", "pipeline": [{"$sort": {"a,b": 1}}, {"$project": {"c": 1}}]}, True),
], ids=["insert", "insert_without", "find_every_field", "find_other_field", "find_excluding", "filter", "count",
        "count_filter", "update_other", "unset", "returned_by_update", "replacing_insert", "project", "sort"])
def test_a_field_holding_a_comma_is_refused_wherever_its_column_is_read_or_written(engine, cmd, refused):
    # The presence list is a comma-separated text: "a,b" would read back as
    # the fields a and b.
    reg = ov.Registry()
    reg.register({"name": "Odd", "collection": "odds", "timestamps": False, "fields": {"a,b": "string", "c": "string"}})
    engine.create(ODD)
    engine.run("INSERT INTO odds (" + ("`_id`, `c`, `__present`" if engine.backend == "mysql" else '"_id", "c", "__present"')
               + ") VALUES " + ("($1, $2, $3)" if engine.backend == "postgres" else "(?, ?, ?)"), ["k1", "w", ",_id,c,"])
    try:
        reply = reg.dialect_translate(engine.backend, dict(cmd, collection="odds"))
    except RuntimeError as e:
        assert refused and str(e).startswith('字段 "a,b" 的名字含 ","'), str(e)
        return
    assert not refused
    for stmt in reply["stmts"]:
        rows = engine.run_stmt(stmt)
        if stmt["rowShape"] is not None and stmt["rowShape"]["columns"]:
            assert all("a" not in d and "b" not in d for d in reg.restore_rows(stmt["rowShape"], rows))


def test_upsert_guard_that_fails_changes_nothing_and_returns_nothing(db):
    # The conflict target is the key the condition holds in full (_id); its
    # other equality guards the update on every engine, MariaDB's included.
    # The local evaluator refuses the insert of a stored _id instead.
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "u3", "name": "bo", "n": 1}])
    cmd = {"kind": "findOneAndUpdate", "filter": {"_id": "u3", "name": "cy"}, "update": {"$set": {"n": 2}},
           "options": {"upsert": True}}
    for options in ({}, {"returnDocument": "before"}):
        assert run(reg, db, dict(cmd, options=dict(cmd["options"], **options))) == []
    assert find(reg, db) == [{"_id": "u3", "name": "bo", "n": 1}]
    assert local_contents(reg, [{"_id": "u3", "name": "bo", "n": 1}], cmd)[0] == "refused"
    # The guard holds: the row changes and comes back; a new key inserts.
    assert upsert(reg, db, {"_id": "u3", "name": "bo"}, {"$set": {"n": 2}}) == [{"_id": "u3", "name": "bo", "n": 2}]
    assert upsert(reg, db, {"_id": "u4", "name": "cy"}, {"$set": {"n": 3}}) == [{"_id": "u4", "name": "cy", "n": 3}]


def test_upsert_on_a_unique_index_guards_the_other_fields(db):
    reg = make_registry()
    db.insert(ITEMS, [{"_id": "k", "name": "A", "n": 1}])
    assert upsert(reg, db, {"name": "A", "n": 9}, {"$set": {"owner": "o"}, "$setOnInsert": {"_id": "z"}}) == []
    assert upsert(reg, db, {"name": "A", "n": 1}, {"$set": {"owner": "o"}, "$setOnInsert": {"_id": "z"}}) == [
        {"_id": "k", "name": "A", "n": 1, "owner": "o"}]
    assert find(reg, db) == [{"_id": "k", "name": "A", "n": 1, "owner": "o"}]
    with pytest.raises(RuntimeError, match="upsert 需要唯一键条件"):
        upsert(reg, db, {"owner": "o", "n": 1}, {"$set": {"owner": "p"}})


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
    ({"kind": "updateMany", "update": {"$push": {"a": 1}}}, "不支持的更新操作符: $push"),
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
