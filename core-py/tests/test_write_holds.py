"""Writes fail closed, third round: archive copies come only from removals,
write counts and positional paths tell nothing of hidden values, upsert data
holds field values only, and every identifier a plan accepts names its
document again.

Each attack is planned as a host plans it (the permission probe run and
answered, a removal's archive copy written before the delete) and run on the
local evaluator, mongomock and the SQL engines, over two data sets that
differ only in what a member may not read; the stored collections are read
back before and after.
"""
import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_write_identity import DENIED, EXECUTORS, answered, open_store, refused, remove

MEMBER = {"userId": "m1", "roles": ["member"]}
OTHER = {"userId": "m2", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
INTERNAL = {"internal": True}
CONTEXTS = [MEMBER, ADMIN, INTERNAL, None]
CONTEXT_IDS = ["member", "admin", "internal", "none"]
# The probe of a member's update of its own document, answered.
OWN = {"probe_found": True, "probe_doc": {"_id": "d_1", "createdBy": "m1"}}

# Members write their own documents; `flagged`, `score`, `prefs` and
# `codes` they may write but only admins read.
HIDDEN = {"read": ["admin"]}
DOC = {"name": "Doc", "collection": "docs", "idPrefix": "d_", "timestamps": False,
       "read": ["creator", "admin"], "write": ["creator", "admin"],
       "fields": {"title": "string", "flagged": {"type": "boolean", **HIDDEN}, "score": {"type": "number", **HIDDEN},
                  "prefs": {"type": "object", **HIDDEN}, "codes": {"type": "array", **HIDDEN},
                  "createdBy": "string"}}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
COLUMNS = {"title": "text", "flagged": "bool", "score": "int", "prefs": "json", "codes": "json", "createdBy": "text"}
TABLES = [Table("docs", COLUMNS), Table("docs_deleted", {**COLUMNS, **STAMPS})]


def seed(**hidden):
    """The two documents and one archived copy, with the hidden values given."""
    return {
        "docs": [{"_id": "d_1", "title": "mine", **hidden, "createdBy": "m1"},
                 {"_id": "d_2", "title": "theirs", **hidden, "createdBy": "m2"}],
        "docs_deleted": [{"_id": "d_9", "title": "old", "createdBy": "m1", "deletedAt": 1}],
    }


# Two data sets that differ only in the values a member may not read.
DATA = {"low": seed(flagged=False, prefs={"x": 1}, codes=[1, 2]),
        "high": seed(flagged=True, score=5, prefs={}, codes=[6000, 7000])}


def registry():
    reg = ov.Registry()
    reg.register(DOC)
    return reg


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


def stores(executor):
    """One store per data set, closed by the caller."""
    return {name: open_store(executor, seed=data, tables=TABLES) for name, data in DATA.items()}


@pytest.fixture
def store_low(executor):
    store = open_store(executor, seed=DATA["low"], tables=TABLES)
    yield store
    store.close()


def steps(store, reg, commands):
    for command in commands:
        store.run(reg, command)


def planned(call):
    """The commands a plan runs, in order: one, a nested mutation's steps, or
    an update's after its probe."""
    def run(store, reg):
        plan = answered(store, reg, lambda r, probe: call(r, probe or {}))
        steps(store, reg, [s["command"] for s in plan["steps"]] if "steps" in plan else [plan["command"]])
    return run


# ---------------------------------------------------------------- archive copies

TWIN_WRITES = [
    lambda r, p, ctx: r.plan_insert("DocDeleted", {"_id": "d_2", "title": "decoy", "createdBy": "m1"}, ctx=ctx),
    lambda r, p, ctx: r.plan_insert_many("DocDeleted", [{"_id": "d_2", "title": "decoy"}], ctx=ctx),
    lambda r, p, ctx: r.plan_upsert("DocDeleted", {"_id": "d_2"}, {"title": "decoy"}, ctx=ctx),
    lambda r, p, ctx: r.plan_update("DocDeleted", {"_id": "d_9"}, {"title": "decoy"}, ctx=ctx, **p),
    lambda r, p, ctx: r.plan_update("DocDeleted", {"_id": "d_2"}, {"title": "decoy"}, {"upsert": True}, ctx=ctx,
                                    **p),
    lambda r, p, ctx: r.plan_update_many("DocDeleted", {"_id": "d_9"}, {"$set": {"title": "decoy"}}, ctx=ctx),
    lambda r, p, ctx: r.plan_mutation("DocDeleted", {"_id": "d_2", "title": "decoy"}, ctx=ctx),
]
TWIN_WRITE_IDS = ["insert", "insert-many", "upsert", "update", "update-upsert", "update-many", "mutation"]


@pytest.mark.parametrize("ctx", [MEMBER, ADMIN], ids=["member", "admin"])
@pytest.mark.parametrize("write", TWIN_WRITES, ids=TWIN_WRITE_IDS)
def test_only_internal_contexts_write_an_archive_twin(store_low, write, ctx):
    # A copy planted under the `_id` of another user's live document would
    # make that user's removal fail at its archive step, and a restore by
    # `_id` would find the decoy.
    store, reg = store_low, registry()
    before = store.everything(reg)
    assert refused(lambda: planned(lambda r, p: write(r, p, ctx))(store, reg)) == DENIED
    assert store.everything(reg) == before
    # The owner's removal still keeps its own copy.
    remove(store, reg, "Doc", {"_id": "d_2"}, OTHER, now=5)
    assert [d["_id"] for d in store.stored(reg, "docs")] == ["d_1"]
    assert [d for d in store.stored(reg, "docs_deleted") if d["_id"] == "d_2"] == [
        {**DATA["low"]["docs"][1], "deletedAt": 5}]


def test_removals_and_internal_restores_still_write_the_twin(store_low):
    store, reg = store_low, registry()
    remove(store, reg, "Doc", {"_id": "d_1"}, MEMBER, now=5)
    [copy_] = [d for d in store.stored(reg, "docs_deleted") if d["_id"] == "d_1"]
    assert copy_["deletedAt"] == 5
    # An internal restore: the copy back into the model, out of the twin.
    restored = {k: v for k, v in copy_.items() if k != "deletedAt"}
    store.run(reg, reg.plan_insert("Doc", restored, ctx=INTERNAL)["command"])
    store.run(reg, reg.plan_remove("DocDeleted", {"_id": "d_1"}, ctx=INTERNAL)["deleteCommand"])
    assert store.everything(reg) == {"docs": DATA["low"]["docs"], "docs_deleted": DATA["low"]["docs_deleted"]}
    # Internal callers write the twin directly as well; an owner still purges
    # its own copies.
    store.run(reg, reg.plan_update("DocDeleted", {"_id": "d_9"}, {"title": "kept"}, ctx=INTERNAL)["command"])
    plan = answered(store, reg, lambda r, probe: r.plan_remove("DocDeleted", {"_id": "d_9"}, MEMBER, **(probe or {})))
    store.run(reg, plan["deleteCommand"])
    assert store.stored(reg, "docs_deleted") == []


# ---------------------------------------------------------------- write counts

@pytest.mark.parametrize("update", [{"$set": {"flagged": True}}, {"$inc": {"score": 0}}, {"$unset": {"prefs.x": ""}}],
                         ids=["set", "inc-by-zero", "unset-sub-key"])
def test_the_matched_count_is_the_same_whatever_a_hidden_value_holds(update):
    # The modified count says whether the stored value was already the one
    # written; the matched count names only the documents the condition,
    # which the member may read, selects.
    reg = registry()
    plan = reg.plan_update_many("Doc", {"_id": "d_1"}, update, ctx=MEMBER)
    counts = {name: reg.local_eval(data, plan["command"])["result"] for name, data in DATA.items()}
    assert {name: c["matchedCount"] for name, c in counts.items()} == {"low": 1, "high": 1}
    # A findOneAndUpdate answers with what the member may read, which the
    # hidden value does not change.
    plan = reg.plan_update("Doc", {"_id": "d_1"}, update, ctx=MEMBER, **OWN)
    answers = [reg.local_eval(data, plan["command"])["result"] for data in DATA.values()]
    assert answers[0] == answers[1] == {"_id": "d_1", "title": "mine", "createdBy": "m1"}


def matched_rows(store, stmt):
    """The row count a driver reports for one statement, on a connection set
    up as the README says: MariaDB counts found rows only with the
    CLIENT.FOUND_ROWS flag (else the rows whose values changed)."""
    db = store.db
    if db.backend == "sqlite":
        return db.conn.execute(stmt["text"], [sql_harness.bind_value(p) for p in stmt["params"]]).rowcount
    params = tuple(sql_harness.bind_value(p) for p in stmt["params"])
    if db.backend == "postgres":
        with db.conn.cursor() as cur:
            cur.execute(stmt["text"], params)
            return cur.rowcount
    import pymysql
    from pymysql.constants import CLIENT
    conn = pymysql.connect(unix_socket=sql_harness._address("ORVANE_TEST_MARIADB", "MariaDB"), user="root",
                           password="", autocommit=True, charset="utf8mb4", database=db.namespace,
                           client_flag=CLIENT.FOUND_ROWS)
    try:
        with conn.cursor() as cur:
            return cur.execute(sql_harness.to_pyformat(stmt["text"]), params)
    finally:
        conn.close()


@pytest.mark.parametrize("engine", sql_harness.ENGINES)
def test_an_engines_found_rows_are_the_same_whatever_a_hidden_value_holds(engine):
    reg = registry()
    plan = reg.plan_update_many("Doc", {"_id": "d_1"}, {"$set": {"flagged": True}}, ctx=MEMBER)
    [stmt] = reg.dialect_translate(engine, plan["command"])["stmts"]
    by_data = stores(engine)
    try:
        assert {name: matched_rows(store, stmt) for name, store in by_data.items()} == {"low": 1, "high": 1}
    finally:
        for store in by_data.values():
            store.close()


# ---------------------------------------------------------------- positional paths

HIDDEN_POSITIONS = [
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[e]": 1}},
                               {"arrayFilters": [{"e": {"$gte": 5000}}]}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[e]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1", "title": "mine"}, {"$set": {"codes.$": 0}}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$inc": {"codes.$[e]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"codes.$[e]": 0}, {"arrayFilters": [{"e": 1}]}, ctx=MEMBER,
                               **p),
]


@pytest.mark.parametrize("call", HIDDEN_POSITIONS, ids=[
    "unset-filtered", "unset-without-filters", "unset-all", "set-first-match", "inc", "plain-data"])
def test_a_positional_path_through_a_hidden_field_is_refused(executor, call):
    # On a document store each picks elements by the values they hold.
    by_data = stores(executor)
    try:
        reg = registry()
        for store in by_data.values():
            before = store.everything(reg)
            assert refused(lambda: planned(call)(store, reg)) == DENIED
            assert store.everything(reg) == before
    finally:
        for store in by_data.values():
            store.close()


@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
@pytest.mark.parametrize("call", [
    lambda r, ctx: r.plan_update_many("Doc", {"_id": "d_1"}, {"$unset": {"title.$[e]": 1}}, ctx=ctx),
    lambda r, ctx: r.plan_update("Doc", {"_id": "d_1"}, {"$set": {"title.$[e]": 1}},
                                 {"arrayFilters": [{"f": 1}, {"ee": 1}]}, ctx=ctx, **OWN),
], ids=["bulk-update", "other-identifiers"])
def test_an_identifier_without_its_array_filter_is_refused(call, ctx):
    # A document store refuses the update; the others cannot run it.
    reg = registry()
    with pytest.raises(RuntimeError, match=r"\$\[e\].*arrayFilters"):
        call(reg, ctx)


def test_those_who_read_the_array_keep_positional_updates():
    reg = registry()
    filters = {"arrayFilters": [{"e.x": {"$gte": 5000}}]}
    for ctx in (ADMIN, INTERNAL, None):
        command = reg.plan_update("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[e]": 1}}, filters, ctx=ctx)["command"]
        assert command["update"]["$unset"] == {"codes.$[e]": 1}
        assert command["options"]["arrayFilters"] == filters["arrayFilters"]
        assert reg.plan_update_many("Doc", {"_id": "d_1"}, {"$set": {"codes.$[]": 0, "title.$": 1}},
                                    ctx=ctx)["command"]["update"]["$set"] == {"codes.$[]": 0, "title.$": 1}
    # A member's own readable field takes them too.
    assert "command" in reg.plan_update("Doc", {"_id": "d_1"}, {"$set": {"title.$[]": 1}}, ctx=MEMBER, **OWN)


# ---------------------------------------------------------------- upsert data

@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
@pytest.mark.parametrize("call", [
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d_1"}, {"$setOnInsert": {"title": "first"}}, ctx=ctx),
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d_1"}, {"$set": {"title": "x"}}, ctx=ctx),
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d_1"}, {"title": "x", "$inc": {"n": 1}}, ctx=ctx),
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d_1"}, {"$rename": {"title": "name"}}, ctx=ctx),
    lambda r, ctx: r.plan_mutation("Doc", {"_id": "d_1", "$set": {"title": "x"}}, ctx=ctx),
    lambda r, ctx: r.plan_mutation("Doc", {"$set": {"title": "x"}}, new_ids=["d_5"], ctx=ctx),
    lambda r, ctx: r.plan_insert("Doc", {"title": "x", "$set": {"n": 1}}, new_id="d_5", ctx=ctx),
    lambda r, ctx: r.plan_insert_many("Doc", [{"title": "x"}, {"$inc": {"n": 1}}], new_ids=["d_5", "d_6"], ctx=ctx),
], ids=["set-on-insert", "set", "inc-beside-a-field", "rename", "mutation-upsert", "mutation-insert", "insert",
        "insert-many"])
def test_written_data_with_operator_keys_is_refused_with_every_context(call, ctx):
    # A context's writable fields never held the key: it was dropped, and
    # the write reported success having written none of it (without a
    # context an insert kept it as a field name, which a store refuses).
    reg = registry()
    with pytest.raises(RuntimeError, match=r"操作符键 \"\$"):
        call(reg, ctx)


# ---------------------------------------------------------------- identifiers

WRAPPERS = [{"$date": 1}, {"$numberLong": "1"}, {"$binary": "x"}, {"$numberDecimal": "1.5"}]


@pytest.mark.parametrize("wrapper", WRAPPERS, ids=["date", "number-long", "binary", "number-decimal"])
@pytest.mark.parametrize("call", [
    lambda r, w, ctx: r.plan_insert("Doc", {"_id": w, "title": "t"}, ctx=ctx),
    lambda r, w, ctx: r.plan_insert_many("Doc", [{"title": "ok"}, {"_id": w}], new_ids=["d_5"], ctx=ctx),
    lambda r, w, ctx: r.plan_upsert("Doc", {"title": "t"}, {"_id": w}, ctx=ctx),
    lambda r, w, ctx: r.plan_upsert("Doc", {"_id": {"$eq": w}}, {"title": "t"}, ctx=ctx),
    lambda r, w, ctx: r.plan_update("Doc", {"_id": w}, {"title": "t"}, {"upsert": True}, ctx=ctx),
    lambda r, w, ctx: r.plan_mutation("Doc", {"_id": w, "title": "t"}, ctx=ctx),
], ids=["insert", "insert-many", "upsert-data", "upsert-condition", "update-upsert", "mutation"])
@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
def test_a_new_identifier_takes_no_wrapper_but_an_object_id(call, wrapper, ctx):
    # A document store meets the wrapper in the owner's later filters as an
    # operator it cannot run: the document could never be written again.
    reg = registry()
    with pytest.raises(RuntimeError, match="_id"):
        call(reg, wrapper, ctx)


@pytest.mark.parametrize("given", ["d_7", 7, True, {"k": "v"}, {"$oid": "65a1b2c3d4e5f60718293a4b"}],
                         ids=["text", "number", "boolean", "object", "object-id"])
def test_an_owner_writes_again_what_it_named(store_low, given):
    store, reg = store_low, registry()
    if store.mongo is not None and isinstance(given, dict) and "$oid" in given:
        pytest.skip("a document store's host hands its store an object id for {$oid}; mongomock gets the JSON")
    store.run(reg, reg.plan_insert("Doc", {"_id": given, "title": "new"}, ctx=MEMBER)["command"])
    # Later writes name the document as a read hands it back (a SQL table's
    # text `_id` gives its text).
    [_id] = [d["_id"] for d in store.stored(reg, "docs") if d["title"] == "new"]
    planned(lambda r, p: r.plan_update("Doc", {"_id": _id}, {"title": "renamed"}, ctx=MEMBER, **p))(store, reg)
    assert [d["title"] for d in store.stored(reg, "docs") if d["_id"] == _id] == ["renamed"]
    remove(store, reg, "Doc", {"_id": _id}, MEMBER, now=5)
    assert [d["_id"] for d in store.stored(reg, "docs")] == ["d_1", "d_2"]
    assert [d["title"] for d in store.stored(reg, "docs_deleted") if d["_id"] == _id] == ["renamed"]
