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
import test_write_identity as identity
from host_fill import filled, step_ids
from test_write_identity import DENIED, EXECUTORS, answered, changes_or_refusal, open_store, refused, remove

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
                  "labels": "array", "createdBy": "string"}}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
COLUMNS = {"title": "text", "flagged": "bool", "score": "int", "prefs": "json", "codes": "json", "labels": "json",
           "createdBy": "text"}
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


# ---------------------------------------------------------------- elements picked by what they hold

HIDDEN_POSITIONS = [
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[e]": 1}},
                               {"arrayFilters": [{"e": {"$gte": 5000}}]}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[e]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$unset": {"codes.$[]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1", "title": "mine"}, {"$set": {"codes.$": 0}}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$inc": {"codes.$[e]": 1}}, ctx=MEMBER),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"codes.$[e]": 0}, {"arrayFilters": [{"e": 1}]}, ctx=MEMBER,
                               **p),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"$pull": {"codes": {"$gte": 5000}}}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$pull": {"codes": 6000}}, ctx=MEMBER),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$pullAll": {"codes": [6000, 7000]}}, ctx=MEMBER),
    lambda r, p: r.plan_update("Doc", {"_id": "d_1"}, {"$addToSet": {"codes": 6000}}, ctx=MEMBER, **p),
    lambda r, p: r.plan_update_many("Doc", {"_id": "d_1"}, {"$push": {"codes": {"$each": [], "$sort": 1, "$slice": 1}}},
                                    ctx=MEMBER),
]


@pytest.mark.parametrize("call", HIDDEN_POSITIONS, ids=[
    "unset-filtered", "unset-without-filters", "unset-all", "set-first-match", "inc", "plain-data", "pull-condition",
    "pull-value", "pull-all", "add-to-set", "push-sorted"])
def test_an_operator_that_picks_elements_of_a_hidden_field_is_refused(executor, call):
    # On a document store each picks elements by the values they hold, and
    # the matched and modified counts (or the elements left) tell which.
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
        assert reg.plan_update_many("Doc", {"_id": "d_1"}, {"$set": {"codes.$[]": 0, "labels.$": 1}},
                                    ctx=ctx)["command"]["update"]["$set"] == {"codes.$[]": 0, "labels.$": 1}
        assert reg.plan_update_many("Doc", {"_id": "d_1"}, {"$pull": {"codes": {"$gte": 5000}}},
                                    ctx=ctx)["command"]["update"] == {"$pull": {"codes": {"$gte": 5000}}}
    # A member's own readable field takes them too.
    assert "command" in reg.plan_update("Doc", {"_id": "d_1"}, {"$set": {"labels.$[]": 1}}, ctx=MEMBER, **OWN)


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
    if store.db is not None and given is True:
        # A text key column spells true "1" or "true" by engine: refused there.
        before = store.stored(reg, "docs")
        with pytest.raises(RuntimeError, match="^_id 的值 true 是布尔值"):
            store.run(reg, reg.plan_insert("Doc", {"_id": given, "title": "new"}, ctx=MEMBER)["command"])
        assert store.stored(reg, "docs") == before
        return
    store.run(reg, reg.plan_insert("Doc", {"_id": given, "title": "new"}, ctx=MEMBER)["command"])
    # Later writes name the document as a read hands it back (a SQL table's
    # text `_id` gives its text).
    [_id] = [d["_id"] for d in store.stored(reg, "docs") if d["title"] == "new"]
    planned(lambda r, p: r.plan_update("Doc", {"_id": _id}, {"title": "renamed"}, ctx=MEMBER, **p))(store, reg)
    assert [d["title"] for d in store.stored(reg, "docs") if d["_id"] == _id] == ["renamed"]
    remove(store, reg, "Doc", {"_id": _id}, MEMBER, now=5)
    assert [d["_id"] for d in store.stored(reg, "docs")] == ["d_1", "d_2"]
    assert [d["title"] for d in store.stored(reg, "docs_deleted") if d["_id"] == _id] == ["renamed"]


# ---------------------------------------------------------------- rows a write leaves

# The second round's models (a red member's tasks, members' posts, notes and
# accounts), with fields of every declared scalar type and a stamped model
# whose members write their own memos.
KIND = {"name": "Kind", "collection": "kinds", "timestamps": False,
        "fields": {"s": "string", "n": "number", "d": "double", "i": "int", "l": "long", "b": "boolean",
                   "o": "object"}}
MEMO = {"name": "Memo", "collection": "memos", "write": ["creator"], "fields": {"text": "string", "createdBy": "string"}}
# Cards belong to whoever a grant's condition on an array, a path inside an
# object or a number names.
CARD = {"name": "Card", "collection": "cards", "timestamps": False,
        "fields": {"title": "string", "tags": "array", "meta": "object", "level": "number"}}
CARD_COLUMNS = {"title": "text", "tags": "json", "meta": "json", "level": "float"}
BOUND_TABLES = [*identity.TABLES,
                Table("kinds", {"s": "text", "n": "float", "d": "float", "i": "int", "l": "int", "b": "bool",
                                "o": "json"}),
                Table("memos", {"text": "text", "createdBy": "text", "createdAt": "float", "updatedAt": "float"}),
                Table("cards", CARD_COLUMNS), Table("cards_deleted", {**CARD_COLUMNS, **identity.STAMPS})]
BOUND_SEED = {**identity.SEED,
              "kinds": [{"_id": "k1", "s": "a", "n": 1.5, "i": 1, "b": True}],
              "memos": [{"_id": "o1", "text": "old", "createdBy": "m1", "createdAt": 100, "updatedAt": 100}],
              "cards": [{"_id": "c1", "title": "ours", "tags": ["red", "x"], "meta": {"desk": "news"}, "level": 1},
                        {"_id": "c2", "title": "theirs", "tags": ["blue"], "meta": {"desk": "sport"}, "level": 2}],
              "cards_deleted": [{"_id": "c3", "title": "gone", "meta": {"desk": "sport"}, "deletedAt": 1}]}
RED = identity.RED
TAGGED = {"userId": "g1", "roles": ["tagged"]}
DESKED = {"userId": "g2", "roles": ["desked"]}
LEVELED = {"userId": "g3", "roles": ["leveled"]}
INDEXED = {"userId": "g4", "roles": ["indexed"]}
LEVELED_OR_DESKED = {"userId": "g5", "roles": ["leveled", "desked"]}
# A clerk updates any task but creates red ones only: its updates need no
# probe, and what an update that upserts inserts is bounded alone.
CLERK = {"userId": "c1", "roles": ["clerk"]}
NOW = 50


def bound_registry():
    reg = identity.registry()
    reg.register(KIND)
    reg.register(MEMO)
    reg.register(CARD)
    reg.set_rbac({"grants": [*identity.TEAMS["grants"],
                             {"role": "tagged", "model": "Card", "actions": identity.ALL, "condition": {"tags": "red"}},
                             {"role": "desked", "model": "Card", "actions": identity.ALL,
                              "condition": {"meta.desk": "news"}},
                             {"role": "leveled", "model": "Card", "actions": identity.ALL, "condition": {"level": 1}},
                             # No read may filter on a path through an array.
                             {"role": "indexed", "model": "Card", "actions": ["insert", "update"],
                              "condition": {"tags.k": "x"}},
                             {"role": "clerk", "model": "Task", "actions": ["read", "update"]},
                             {"role": "clerk", "model": "Task", "actions": ["insert"], "condition": {"team": "red"}}]})
    return reg


def run(plan):
    """A host's steps for a plan of one command or of nested-mutation steps,
    the step placeholders filled as a host fills them."""
    def steps(store, reg):
        if "steps" not in plan(reg):
            return store.run(reg, plan(reg)["command"])
        ids = []
        for step in plan(reg)["steps"]:
            command = filled(step, step_ids(ids))["command"]
            got = store.run(reg, command)
            ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else got["_id"])
    return steps


def probed(call):
    """An update or removal as a host runs it, the probe answered."""
    def steps(store, reg):
        plan = answered(store, reg, lambda r, probe: call(r, probe or {}))
        store.run(reg, plan["command"])
    return steps


def refusal(code, names):
    return ("refused", code, names)


class Exact:
    """An expected value that equals only a value of its own kind: an "int"
    field stores 3, never 3.0."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return type(other) is type(self.value) and other == self.value

    def __repr__(self):
        return f"Exact({self.value!r})"


def tasks(*extra, t1=None):
    rows = [t1 or identity.SEED["tasks"][0], identity.SEED["tasks"][1], *extra]
    return {"tasks": sorted(rows, key=lambda d: d["_id"])}


def cards(*extra, c1=None):
    rows = [c1 or BOUND_SEED["cards"][0], BOUND_SEED["cards"][1], *extra]
    return {"cards": sorted(rows, key=lambda d: d["_id"])}


def memo(**fields):
    return {"memos": [BOUND_SEED["memos"][0], {"_id": "o9", **fields}]}


OTHER_TEAM = refusal(DENIED, '"team"')
# Each write, as a host runs it, and what it leaves: a refusal (its code and
# a text the message names) with every stored row as before, or the
# collections it changed, the same on every executor.
BOUNDS = {
    # A red member's rows stay red, whatever writes them.
    "insert-other-team": (run(lambda r: r.plan_insert("Task", {"_id": "t9", "title": "x", "team": "blue"}, ctx=RED)),
                          OTHER_TEAM),
    "insert-many-other-team": (run(lambda r: r.plan_insert_many(
        "Task", [{"_id": "t8", "title": "a"}, {"_id": "t9", "title": "b", "team": "blue"}], ctx=RED)), OTHER_TEAM),
    "insert-null-team": (run(lambda r: r.plan_insert("Task", {"_id": "t9", "team": None}, ctx=RED)), OTHER_TEAM),
    "upsert-data": (run(lambda r: r.plan_upsert("Task", {"_id": "t9"}, {"title": "x", "team": "blue"}, ctx=RED)),
                    OTHER_TEAM),
    "upsert-condition": (run(lambda r: r.plan_upsert("Task", {"_id": "t9", "team": "blue"}, {"title": "x"},
                                                     ctx=RED)), OTHER_TEAM),
    "update-upsert-condition": (run(lambda r: r.plan_update("Task", {"_id": "t9", "team": "blue"}, {"title": "x"},
                                                            {"upsert": True}, ctx=CLERK)), OTHER_TEAM),
    # A condition's seed and the data disagreeing on the field: executors store one or the other.
    "update-upsert-condition-and-data-disagree": (run(lambda r: r.plan_update(
        "Task", {"_id": "t9", "team": "red"}, {"team": "blue"}, {"upsert": True}, ctx=CLERK)), OTHER_TEAM),
    "upsert-condition-and-data-disagree": (run(lambda r: r.plan_upsert("Task", {"_id": "t9", "team": "red"},
                                                                       {"team": "blue"}, ctx=CLERK)), OTHER_TEAM),
    # Under two grants the seed of one and the data of the same field still
    # name two rows, though the row the data names is inside the other grant.
    "upsert-seed-and-data-disagree-under-two-grants": (run(lambda r: r.plan_upsert(
        "Card", {"_id": "c9", "level": 1}, {"level": 2, "meta": {"desk": "news"}}, ctx=LEVELED_OR_DESKED)),
        refusal(DENIED, '"level"')),
    "mutation": (run(lambda r: r.plan_mutation("Task", {"_id": "t9", "title": "x", "team": "blue"}, ctx=RED)),
                 OTHER_TEAM),
    "update-moves-its-row": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"team": "blue"}, ctx=RED, **p)),
                             OTHER_TEAM),
    "update-set": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"$set": {"team": "blue"}}, ctx=RED, **p)),
                   OTHER_TEAM),
    "update-unset": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"$unset": {"team": ""}}, ctx=RED,
                                                       **p)), OTHER_TEAM),
    "update-rename": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"$rename": {"team": "title"}},
                                                        ctx=RED, **p)), OTHER_TEAM),
    "update-rename-into": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"$rename": {"title": "team"}},
                                                             ctx=RED, **p)), OTHER_TEAM),
    "update-path-inside": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"}, {"$set": {"team.x": "red"}},
                                                             ctx=RED, **p)), OTHER_TEAM),
    "update-many-set": (run(lambda r: r.plan_update_many("Task", {"_id": "t1"}, {"team": "blue"}, ctx=RED)),
                        OTHER_TEAM),
    "update-many-unset": (run(lambda r: r.plan_update_many("Task", {"title": "red one"}, {"$unset": {"team": 1}},
                                                           ctx=RED)), OTHER_TEAM),
    "insert-seeded": (run(lambda r: r.plan_insert("Task", {"_id": "t9", "title": "new"}, ctx=RED)),
                      tasks({"_id": "t9", "title": "new", "team": "red"})),
    "upsert-seeded": (run(lambda r: r.plan_upsert("Task", {"_id": "t9"}, {"title": "new"}, ctx=RED)),
                      tasks({"_id": "t9", "title": "new", "team": "red"})),
    "update-upsert-seeded": (run(lambda r: r.plan_update("Task", {"_id": "t9"}, {"title": "new"}, {"upsert": True},
                                                         ctx=CLERK)),
                             tasks({"_id": "t9", "title": "new", "team": "red"})),
    "update-keeps-its-team": (probed(lambda r, p: r.plan_update("Task", {"_id": "t1"},
                                                                {"$set": {"title": "r", "team": "red"}}, ctx=RED, **p)),
                              tasks(t1={"_id": "t1", "title": "r", "team": "red"})),
    # What "$setOnInsert" names is written only where a row is inserted.
    "update-carries-set-on-insert": (probed(lambda r, p: r.plan_update(
        "Task", {"_id": "t1"}, {"$set": {"title": "r"}, "$setOnInsert": {"team": "blue"}}, ctx=RED, **p)),
        tasks(t1={"_id": "t1", "title": "r", "team": "red"})),
    # Options: a context passed one argument too early, host-only options.
    "context-as-options": (probed(lambda r, p: r.plan_update("Note", {"_id": "n2"}, {"title": "x"}, MEMBER, 2, **p)),
                           refusal("other", '"roles"')),
    "member-collation": (probed(lambda r, p: r.plan_update("Note", {"_id": "n1"}, {"title": "x"},
                                                           {"collation": {"locale": "en", "strength": 2}},
                                                           ctx=MEMBER, **p)), refusal(DENIED, '"collation"')),
    "return-document-another-spelling": (probed(lambda r, p: r.plan_update("Note", {"_id": "n1"}, {"title": "x"},
                                                                           {"returnDocument": "Before"}, ctx=MEMBER,
                                                                           **p)), refusal("other", "returnDocument")),
    "projection-not-an-object": (probed(lambda r, p: r.plan_update("Log", {"_id": "l1"}, {"msg": "x"},
                                                                   {"projection": ["msg"]}, ctx=MEMBER, **p)),
                                 refusal("other", '"projection"')),
    # Identities: the data's `_id` is the new document's only when the
    # condition names none.
    "upsert-two-identities": (run(lambda r: r.plan_upsert("Acct", {"_id": "u1"}, {"_id": "u9", "name": "x"},
                                                          ctx=ADMIN)), refusal("other", "_id")),
    "upsert-two-identities-eq": (run(lambda r: r.plan_upsert("Acct", {"_id": {"$eq": "u1"}}, {"_id": "u9"}, ctx=None)),
                                 refusal("other", "_id")),
    "upsert-data-identity": (run(lambda r: r.plan_upsert("Acct", {"email": "eve@x"}, {"_id": "u9", "name": "Eve"},
                                                         ctx=ADMIN)),
                             {"accts": [identity.SEED["accts"][0], {"_id": "u9", "email": "eve@x", "name": "Eve"}]}),
    # Keys that are paths.
    "insert-dotted": (run(lambda r: r.plan_insert("Log", {"_id": "l9", "msg.x": "zz"}, ctx=None)),
                      refusal("other", '"msg.x"')),
    "insert-many-empty-segment": (run(lambda r: r.plan_insert_many("Log", [{"_id": "l9", "msg.": "x"}], ctx=MEMBER)),
                                  refusal("other", '"msg."')),
    "upsert-dotted": (run(lambda r: r.plan_upsert("Post", {"_id": "p9"}, {"meta.lang": "zz"}, ctx=MEMBER)),
                      refusal("other", '"meta.lang"')),
    "mutation-positional": (run(lambda r: r.plan_mutation("Log", {"_id": "l9", "tags.$": 1}, ctx=None)),
                            refusal("other", '"tags.$"')),
    # Values of another kind than the declared type.
    "text-as-number": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "n": "2099"})), refusal("other", '"n"')),
    "boolean-as-number": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "d": True})), refusal("other", '"d"')),
    "integer-past-a-double": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "n": -(2**53 + 1)})),
                              refusal("other", '"n"')),
    "fraction-as-int": (run(lambda r: r.plan_insert_many("Kind", [{"_id": "k9", "i": 1.5}])), refusal("other", '"i"')),
    # A BIGINT column holds no integer from 2^63: PostgreSQL and MariaDB
    # raise, SQLite cannot bind it, the local evaluator would store it.
    "integer-past-a-bigint": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "l": 2**63})), refusal("other", '"l"')),
    "upsert-seed-past-a-bigint": (run(lambda r: r.plan_upsert("Kind", {"_id": "k9", "i": 2**64 - 1}, {"s": "a"})),
                                  refusal("other", '"i"')),
    "inc-by-past-a-bigint": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$inc": {"i": 2**63}})),
                             refusal("other", '"i"')),
    "boolean-as-int": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "l": False}, ctx=ADMIN)),
                       refusal("other", '"l"')),
    "wrapper-as-text": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "s": {"$date": 1}})),
                        refusal("other", '"s"')),
    "number-as-boolean": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "b": 1}, ctx=MEMBER)),
                          refusal("other", '"b"')),
    "update-set-type": (run(lambda r: r.plan_update("Kind", {"_id": "k1"}, {"$set": {"i": "abc"}})),
                   refusal("other", '"i"')),
    "update-many-data": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"s": 5}, ctx=MEMBER)),
                         refusal("other", '"s"')),
    "update-set-on-insert": (run(lambda r: r.plan_update("Kind", {"_id": "k9"}, {"$setOnInsert": {"n": "x"}},
                                                         {"upsert": True})), refusal("other", '"n"')),
    "upsert-seed": (run(lambda r: r.plan_upsert("Kind", {"_id": "k9", "n": "2099"}, {"s": "a"})),
                    refusal("other", '"n"')),
    "upsert-data-type": (run(lambda r: r.plan_upsert("Kind", {"_id": "k9"}, {"b": 0})), refusal("other", '"b"')),
    "mutation-type": (run(lambda r: r.plan_mutation("Kind", {"_id": "k9", "l": 2.5})), refusal("other", '"l"')),
    "values-of-their-types": (run(lambda r: r.plan_insert("Kind", {"_id": "k9", "s": "t", "n": 2**53, "d": -0.5,
                                                                   "i": 3.0, "l": None, "b": False, "o": {"k": 1}})),
                              {"kinds": [BOUND_SEED["kinds"][0],
                                         {"_id": "k9", "s": "t", "n": 2**53, "d": -0.5, "i": Exact(3), "l": None,
                                          "b": False, "o": {"k": 1}}]}),
    "set-an-int-to-a-whole-float": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$set": {"i": 2.0}})),
                                    {"kinds": [{**BOUND_SEED["kinds"][0], "i": Exact(2)}]}),
    # Timestamps are the planner's for a member; internal calls keep theirs.
    "insert-backdated": (run(lambda r: r.plan_insert("Memo", {"_id": "o9", "text": "x", "createdAt": 1,
                                                              "updatedAt": 1}, NOW, ctx=MEMBER)),
                         memo(text="x", createdBy="m1", createdAt=NOW, updatedAt=NOW)),
    "upsert-backdated": (run(lambda r: r.plan_upsert("Memo", {"_id": "o9"}, {"text": "x", "createdAt": 1}, None, NOW,
                                                     ctx=MEMBER)),
                         memo(text="x", createdBy="m1", createdAt=NOW, updatedAt=NOW)),
    "update-backdated": (probed(lambda r, p: r.plan_update("Memo", {"_id": "o1"}, {"text": "y", "createdAt": 1},
                                                           None, NOW, MEMBER, **p)),
                         {"memos": [{**BOUND_SEED["memos"][0], "text": "y", "updatedAt": NOW}]}),
    "update-stamp-operators": (probed(lambda r, p: r.plan_update(
        "Memo", {"_id": "o1"}, {"$set": {"updatedAt": 1, "text": "z"}, "$unset": {"createdAt": ""}}, None, NOW, MEMBER,
        **p)), {"memos": [{**BOUND_SEED["memos"][0], "text": "z", "updatedAt": NOW}]}),
    "internal-insert-keeps-its-stamp": (run(lambda r: r.plan_insert("Memo", {"_id": "o9", "text": "x", "createdBy": "m2",
                                                                             "createdAt": 7}, NOW, ctx=INTERNAL)),
                                        memo(text="x", createdBy="m2", createdAt=7, updatedAt=NOW)),
    "host-update-upsert-stamps-its-insert": (run(lambda r: r.plan_update("Memo", {"_id": "o9"}, {"text": "x"},
                                                                         {"upsert": True}, NOW)),
                                             memo(text="x", createdAt=NOW, updatedAt=NOW)),
    # Values of another type through the other operators, with every
    # context: a document store runs them, the others refuse or round.
    "rename-into-another-type": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$rename": {"n": "s"}})),
                                 refusal("other", '"s"')),
    "max-of-another-type": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$max": {"s": 5}}, ctx=MEMBER)),
                            refusal("other", '"s"')),
    "push-onto-a-scalar": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$push": {"n": 1}})),
                           refusal("other", '"n"')),
    "add-to-set-onto-a-scalar": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$addToSet": {"b": True}})),
                                 refusal("other", '"b"')),
    "multiply-a-text": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$mul": {"s": 2}})),
                        refusal("other", '"s"')),
    "current-date-into-a-number": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$currentDate": {"n": True}},
                                                                    ctx=ADMIN)), refusal("other", '"n"')),
    "inc-past-a-double": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$inc": {"d": 2**53 + 1}})),
                          refusal("other", '"d"')),
    "inc-an-int-by-a-fraction": (probed(lambda r, p: r.plan_update("Kind", {"_id": "k1"}, {"$inc": {"i": 0.5}}, **p)),
                                 refusal("other", '"i"')),
    "path-below-a-scalar": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$set": {"l.x": 1}})),
                            refusal("other", '"l.x"')),
    "unset-a-path-below-a-scalar": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$unset": {"s.x": ""}},
                                                                      ctx=MEMBER)), refusal("other", '"s.x"')),
    "inc-an-int-by-a-whole-float": (run(lambda r: r.plan_update_many("Kind", {"_id": "k1"}, {"$inc": {"i": 2.0}})),
                                    {"kinds": [{**BOUND_SEED["kinds"][0], "i": Exact(3)}]}),
    # A timestamp operator a member may not use is dropped, not left empty.
    "update-renames-its-stamp": (probed(lambda r, p: r.plan_update(
        "Memo", {"_id": "o1"}, {"$set": {"text": "z"}, "$rename": {"createdAt": "made"}}, None, NOW, MEMBER, **p)),
        {"memos": [{**BOUND_SEED["memos"][0], "text": "z", "updatedAt": NOW}]}),
    "update-many-lowers-its-stamp": (run(lambda r: r.plan_update_many(
        "Memo", {"_id": "o1"}, {"$min": {"createdAt": 1}, "$currentDate": {"updatedAt": True}}, now=NOW, ctx=MEMBER)),
        {"memos": [{**BOUND_SEED["memos"][0], "updatedAt": NOW}]}),
    # Grant conditions on an array, a path inside an object and a number.
    "insert-seeds-an-array-condition": (run(lambda r: r.plan_insert("Card", {"_id": "c9", "title": "x"}, ctx=TAGGED)),
                                        cards({"_id": "c9", "title": "x", "tags": ["red"]})),
    "insert-the-text-where-an-array-is-declared": (run(lambda r: r.plan_insert("Card", {"_id": "c9", "tags": "red"},
                                                                               ctx=TAGGED)),
                                                   cards({"_id": "c9", "tags": "red"})),
    "insert-another-text-where-an-array-is-declared": (run(lambda r: r.plan_insert(
        "Card", {"_id": "c9", "tags": "blue"}, ctx=TAGGED)), refusal(DENIED, '"tags"')),
    "insert-an-array-holding-the-condition": (run(lambda r: r.plan_insert("Card", {"_id": "c9", "tags": ["x", "red"]},
                                                                          ctx=TAGGED)),
                                              cards({"_id": "c9", "tags": ["x", "red"]})),
    "upsert-seeds-an-array-condition": (run(lambda r: r.plan_upsert("Card", {"_id": "c9"}, {"title": "x"}, ctx=TAGGED)),
                                        cards({"_id": "c9", "title": "x", "tags": ["red"]})),
    "upsert-seeds-a-path-condition": (run(lambda r: r.plan_upsert("Card", {"_id": "c9"}, {"title": "x"}, ctx=DESKED)),
                                      cards({"_id": "c9", "title": "x", "meta": {"desk": "news"}})),
    "insert-a-number-condition-by-value": (run(lambda r: r.plan_insert("Card", {"_id": "c9", "level": 1.0},
                                                                       ctx=LEVELED)), cards({"_id": "c9", "level": 1})),
    "update-one-under-an-array-condition": (probed(lambda r, p: r.plan_update("Card", {"_id": "c1"}, {"title": "t"},
                                                                              ctx=TAGGED, **p)),
                                            cards(c1={**BOUND_SEED["cards"][0], "title": "t"})),
    "update-one-under-a-path-condition": (probed(lambda r, p: r.plan_update("Card", {"_id": "c1"}, {"title": "t"},
                                                                            ctx=DESKED, **p)),
                                          cards(c1={**BOUND_SEED["cards"][0], "title": "t"})),
    "update-one-under-a-number-condition": (probed(lambda r, p: r.plan_update("Card", {"_id": "c1"}, {"title": "t"},
                                                                              ctx=LEVELED, **p)),
                                            cards(c1={**BOUND_SEED["cards"][0], "title": "t"})),
    "update-many-writes-the-object-a-path-lies-in": (run(lambda r: r.plan_update_many(
        "Card", {"_id": "c1"}, {"meta": {"desk": "news", "x": 1}}, ctx=DESKED)),
        cards(c1={**BOUND_SEED["cards"][0], "meta": {"desk": "news", "x": 1}})),
    "update-many-moves-the-object-out": (run(lambda r: r.plan_update_many("Card", {"_id": "c1"}, {"meta": {"x": 1}},
                                                                          ctx=DESKED)), refusal(DENIED, '"meta.desk"')),
    "insert-under-a-path-through-an-array": (run(lambda r: r.plan_insert("Card", {"_id": "c9"}, ctx=INDEXED)),
                                             refusal(DENIED, '"tags.k"')),
    "upsert-under-a-path-through-an-array": (run(lambda r: r.plan_upsert("Card", {"_id": "c9"}, {"title": "x"},
                                                                         ctx=INDEXED)), refusal(DENIED, '"tags.k"')),
    "update-many-empties-the-array": (run(lambda r: r.plan_update_many("Card", {"_id": "c1"}, {"tags": ["x"]},
                                                                       ctx=TAGGED)), refusal(DENIED, '"tags"')),
    # An upsert by a caller no conditioned grant limits, whose condition
    # seeds a field its data writes: the inserted row is the condition's
    # equalities overwritten by the update, as a document store builds it
    # (SQL once kept the condition's value).
    "upsert-data-over-the-seed": (run(lambda r: r.plan_upsert("Task", {"_id": "t9", "team": "red"}, {"team": "blue"})),
                                  tasks({"_id": "t9", "team": "blue"})),
    "update-upsert-data-over-the-seed": (run(lambda r: r.plan_update("Task", {"_id": "t9", "team": "red"},
                                                                     {"team": "blue", "title": "x"}, {"upsert": True},
                                                                     ctx=ADMIN)),
                                         tasks({"_id": "t9", "team": "blue", "title": "x"})),
    "update-upsert-set-over-the-seed": (run(lambda r: r.plan_update("Task", {"_id": "t9", "team": "red"},
                                                                    {"$set": {"team": "blue"}}, {"upsert": True})),
                                        tasks({"_id": "t9", "team": "blue"})),
    "update-upsert-set-on-insert-over-the-seed": (run(lambda r: r.plan_update(
        "Task", {"_id": "t9", "team": "red"}, {"$set": {"title": "x"}, "$setOnInsert": {"team": "blue"}},
        {"upsert": True}, ctx=ADMIN)), tasks({"_id": "t9", "team": "blue", "title": "x"})),
    "update-upsert-unset-of-the-seed": (run(lambda r: r.plan_update(
        "Task", {"_id": "t9", "team": "red"}, {"$set": {"title": "x"}, "$unset": {"team": ""}}, {"upsert": True})),
        tasks({"_id": "t9", "title": "x"})),
    "update-upsert-inc-of-the-seed": (run(lambda r: r.plan_update("Kind", {"_id": "k9", "i": 4}, {"$inc": {"i": 1}},
                                                                  {"upsert": True}, ctx=ADMIN)),
                                      {"kinds": [BOUND_SEED["kinds"][0], {"_id": "k9", "i": Exact(5)}]}),
    "upsert-data-agrees-with-the-seed": (run(lambda r: r.plan_upsert("Task", {"_id": "t9", "team": "red"},
                                                                     {"team": "red", "title": "x"}, ctx=ADMIN)),
                                         tasks({"_id": "t9", "team": "red", "title": "x"})),
    "upsert-seeds-its-and": (run(lambda r: r.plan_upsert("Task", {"$and": [{"_id": "t9"}, {"team": "red"}]},
                                                         {"title": "x"})),
                             tasks({"_id": "t9", "team": "red", "title": "x"})),
    "upsert-object-over-a-path-seed": (run(lambda r: r.plan_upsert("Card", {"_id": "c9", "meta.desk": "news"},
                                                                   {"meta": {"x": 1}}, ctx=ADMIN)),
                                       cards({"_id": "c9", "meta": {"x": 1}})),
    "upsert-seeds-a-path": (run(lambda r: r.plan_upsert("Card", {"_id": "c9", "meta.desk": "news"}, {"title": "x"})),
                            cards({"_id": "c9", "title": "x", "meta": {"desk": "news"}})),
    "upsert-seeds-a-path-below-a-text": (run(lambda r: r.plan_upsert("Card", {"_id": "c9", "title.x": 1},
                                                                     {"level": 3})), refusal("other", '"title.x"')),
    # The stored row the condition names keeps what the condition seeds,
    # unless the update writes it.
    "upsert-data-over-a-stored-seed": (run(lambda r: r.plan_upsert("Task", {"_id": "t1", "team": "red"},
                                                                   {"team": "blue"})),
                                       tasks(t1={**identity.SEED["tasks"][0], "team": "blue"})),
    "update-upsert-set-on-insert-leaves-the-stored-row": (run(lambda r: r.plan_update(
        "Task", {"_id": "t1", "team": "red"}, {"$set": {"title": "r"}, "$setOnInsert": {"team": "blue"}},
        {"upsert": True}, ctx=ADMIN)), tasks(t1={"_id": "t1", "title": "r", "team": "red"})),
    "upsert-path-seed-leaves-the-stored-row": (run(lambda r: r.plan_upsert("Card", {"_id": "c1", "meta.desk": "news"},
                                                                           {"title": "t"})),
                                               cards(c1={**BOUND_SEED["cards"][0], "title": "t"})),
    "update-upsert-inc-of-a-stored-seed": (run(lambda r: r.plan_update("Kind", {"_id": "k1", "i": 1},
                                                                       {"$inc": {"i": 1}}, {"upsert": True})),
                                           {"kinds": [{**BOUND_SEED["kinds"][0], "i": Exact(2)}]}),
}


@pytest.mark.parametrize("case", BOUNDS.values(), ids=BOUNDS.keys())
def test_every_row_a_write_leaves_is_one_its_writer_reaches_again(executor, case):
    steps, expected = case
    store = open_store(executor, seed=BOUND_SEED, tables=BOUND_TABLES)
    try:
        changes_or_refusal(store, bound_registry(), steps, expected)
    finally:
        store.close()


@pytest.fixture
def bound_store(executor):
    store = open_store(executor, seed=BOUND_SEED, tables=BOUND_TABLES)
    yield store
    store.close()


def test_a_text_in_an_array_field_meets_an_equality_on_every_executor(bound_store):
    # The host's own write keeps a text where an array is declared; a grant's
    # equality reads it as every executor's filter does (PostgreSQL's
    # containment once looked for an array of it).
    store, reg = bound_store, bound_registry()
    store.run(reg, reg.plan_insert("Card", {"_id": "c9", "title": "text", "tags": "red"}, ctx=INTERNAL)["command"])
    [command] = reg.plan_query("Card { title }", {}, TAGGED)["commands"]
    assert sorted(d["_id"] for d in store.run(reg, command)) == ["c1", "c9"]


def test_an_array_condition_reaches_no_value_inside_a_nested_array(bound_store):
    # MariaDB's JSON_CONTAINS found "red" inside [["red"]]: the tagged role's
    # bulk update wrote, and its read listed, a card no grant gives it.
    store, reg = bound_store, bound_registry()
    store.run(reg, reg.plan_insert("Card", {"_id": "c9", "title": "nested", "tags": [["red"]]},
                                   ctx=INTERNAL)["command"])
    store.run(reg, reg.plan_update_many("Card", {"title": {"$exists": True}}, {"$set": {"title": "t"}},
                                        ctx=TAGGED)["command"])
    assert sorted((d["_id"], d["title"]) for d in store.stored(reg, "cards")) == [
        ("c1", "t"), ("c2", "theirs"), ("c9", "nested")]
    [command] = reg.plan_query("Card { title }", {}, TAGGED)["commands"]
    assert [d["_id"] for d in store.run(reg, command)] == ["c1"]


def test_an_archive_copy_under_a_path_condition_replaces_only_its_own_desks(bound_store):
    # The sports desk removed c3; the news desk names a card c3 and removes
    # it: its archive copy must not replace the other desk's, which the
    # owner field "meta.desk", a path, tells apart.
    store, reg = bound_store, bound_registry()
    store.run(reg, reg.plan_insert("Card", {"_id": "c3", "title": "taken"}, ctx=DESKED)["command"])
    before = store.everything(reg)
    assert identity.fails(lambda: remove(store, reg, "Card", {"_id": "c3"}, DESKED, now=5))
    assert store.everything(reg) == before
    # One desk's delete, re-create and delete again still works (the other
    # grants' fields, tags and level, tell owners apart too).
    remove(store, reg, "Card", {"_id": "c1"}, DESKED, now=5)
    store.run(reg, reg.plan_insert("Card", {"_id": "c1", "title": "again", "tags": ["red", "x"], "level": 1},
                                   ctx=DESKED)["command"])
    remove(store, reg, "Card", {"_id": "c1"}, DESKED, now=6)
    assert [(d["title"], d["meta"], d["deletedAt"]) for d in store.stored(reg, "cards_deleted")] == [
        ("again", {"desk": "news"}, 6), ("gone", {"desk": "sport"}, 1)]


# ---------------------------------------------------------------- grant conditions, several grants

DRAFTS = {"name": "Article", "collection": "articles", "timestamps": False,
          "fields": {"title": "string", "status": "string", "desk": "string", "note": "string", "views": "int"}}
EDITOR = {"userId": "e1", "roles": ["editor"]}


def drafts_registry(*grants):
    reg = ov.Registry()
    reg.register(DRAFTS)
    reg.set_rbac({"grants": list(grants)})
    return reg


ONLY_DRAFTS = {"role": "editor", "model": "Article", "actions": ["read", "insert", "update"],
               "condition": {"status": "draft"}}
SPORTS = {"role": "editor", "model": "Article", "actions": ["read", "insert", "update"],
          "condition": {"desk": "sports", "status": "draft"}}
NEWS = {"role": "editor", "model": "Article", "actions": ["read", "insert", "update"],
        "condition": {"desk": "news", "status": "draft"}}
NULL_NOTE = {"role": "editor", "model": "Article", "actions": ["read", "insert", "update"], "condition": {"note": None}}
PUBLISH = {"role": "editor", "model": "Article", "actions": ["update"], "condition": {"status": "published"}}
NEWS_PUBLISHED = {**NEWS, "condition": {"desk": "news", "status": "published"}}


def wide(desk, **more):
    """A grant whose condition names seven more fields than the desk."""
    return {**NEWS, "condition": {"desk": desk, **{f"k{i}": 1 for i in range(7)}, **more}}


@pytest.mark.parametrize("grants, call, written", [
    # One grant: an edited draft stays a draft; moving it out needs a grant of its own.
    ([ONLY_DRAFTS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"title": "t"}, ctx=EDITOR),
     {"$set": {"title": "t"}}),
    ([ONLY_DRAFTS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"status": "published"}, ctx=EDITOR),
     '"status"'),
    ([ONLY_DRAFTS, PUBLISH], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"status": "published"},
                                                          ctx=EDITOR), {"$set": {"status": "published"}}),
    ([ONLY_DRAFTS], lambda r: r.plan_insert("Article", {"_id": "a9"}, ctx=EDITOR), {"_id": "a9", "status": "draft"}),
    # Two grants that agree on a field seed it; where they disagree the data names it.
    ([SPORTS, NEWS], lambda r: r.plan_insert("Article", {"_id": "a9", "desk": "news"}, ctx=EDITOR),
     {"_id": "a9", "desk": "news", "status": "draft"}),
    ([SPORTS, NEWS], lambda r: r.plan_insert("Article", {"_id": "a9"}, ctx=EDITOR), '"desk"'),
    ([SPORTS, NEWS], lambda r: r.plan_insert("Article", {"_id": "a9", "desk": "weather"}, ctx=EDITOR), '"desk"'),
    ([SPORTS, NEWS], lambda r: r.plan_upsert("Article", {"_id": "a9"}, {"title": "t"}, ctx=EDITOR), '"desk"'),
    ([SPORTS, NEWS], lambda r: r.plan_upsert("Article", {"_id": "a9", "desk": "news"}, {"title": "t"}, ctx=EDITOR),
     {"$set": {"title": "t"}, "$setOnInsert": {"status": "draft"}}),
    # A row of either desk may move to the other; leaving both is refused.
    ([SPORTS, NEWS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR),
     {"$set": {"desk": "news"}}),
    ([SPORTS, NEWS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "weather"}, ctx=EDITOR),
     '"desk"'),
    ([SPORTS, NEWS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"$set": {"desk.x": "news"}},
                                                  ctx=EDITOR), '"desk"'),
    # Another operator's operand is no value it leaves, though it equals the condition's.
    ([ONLY_DRAFTS], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"$unset": {"status": "draft"}},
                                                 ctx=EDITOR), '"status"'),
    ([{**ONLY_DRAFTS, "condition": {"status": "draft", "views": 1}}],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"$inc": {"views": 1}}, ctx=EDITOR), '"views"'),
    # Moved, a row keeps the fields the update leaves alone: a sports draft
    # is no published news.
    ([SPORTS, NEWS_PUBLISHED], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR),
     '"desk"'),
    ([SPORTS, NEWS, NEWS_PUBLISHED],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), {"$set": {"desk": "news"}}),
    ([wide("sports"), wide("news")],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), {"$set": {"desk": "news"}}),
    ([wide("sports"), wide("news", k6=2)],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), '"desk"'),
    # What a moved row keeps is compared by value, as every filter reads it.
    ([{**SPORTS, "condition": {"desk": "sports", "rank": 1}}, {**NEWS, "condition": {"desk": "news", "rank": 1.0}}],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), {"$set": {"desk": "news"}}),
    ([{**SPORTS, "condition": {"desk": "sports", "rank": 2 ** 53 + 1}},
      {**NEWS, "condition": {"desk": "news", "rank": float(2 ** 53)}}],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), '"desk"'),
    ([wide("sports"), wide("news", k6=1.0)],
     lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"desk": "news"}, ctx=EDITOR), {"$set": {"desk": "news"}}),
    # A null in a condition is a stored null: seeded as null, never removed.
    ([NULL_NOTE], lambda r: r.plan_insert("Article", {"_id": "a9"}, ctx=EDITOR), {"_id": "a9", "note": None}),
    ([NULL_NOTE], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"$unset": {"note": ""}}, ctx=EDITOR),
     '"note"'),
    ([NULL_NOTE], lambda r: r.plan_insert("Article", {"_id": "a9", "note": "x"}, ctx=EDITOR), '"note"'),
    ([NULL_NOTE], lambda r: r.plan_update_many("Article", {"_id": "a1"}, {"note": "x"}, ctx=EDITOR), '"note"'),
    # The field is seeded also where the context may not write it.
    ([{**ONLY_DRAFTS, "writeFields": ["title"]}],
     lambda r: r.plan_insert("Article", {"_id": "a9", "title": "t", "status": "published"}, ctx=EDITOR),
     {"_id": "a9", "title": "t", "status": "draft"}),
], ids=["edit-a-draft", "publish-a-draft", "publish-with-its-grant", "insert-seeded", "insert-names-the-desk",
        "insert-names-no-desk", "insert-other-desk", "upsert-names-no-desk", "upsert-condition-names-it",
        "move-between-desks", "move-out-of-both", "path-inside", "unset-naming-the-value", "inc-by-the-value",
        "move-keeps-the-rest", "move-to-one-of-two", "move-wide", "move-wide-keeps-the-rest",
        "move-keeps-an-equal-number", "move-keeps-another-number",
        "move-wide-keeps-an-equal-number", "null-seeded", "null-removed", "null-insert-a-value", "null-set-a-value",
        "seeded-where-not-writable"])
def test_a_written_row_meets_the_condition_of_a_grant_that_allows_the_write(grants, call, written):
    reg = drafts_registry(*grants)
    if isinstance(written, str):
        assert refused(lambda: call(reg)) == DENIED
        with pytest.raises(RuntimeError, match=written):
            call(reg)
        return
    command = call(reg)["command"]
    assert command.get("doc", command.get("update")) == written


def test_contexts_no_conditioned_grant_governs_write_as_before():
    reg = drafts_registry(ONLY_DRAFTS, {"role": "chief", "model": "Article", "actions": ["insert", "update"]})
    for ctx in ({"userId": "c1", "roles": ["chief"]}, {"userId": "c1", "roles": ["chief", "editor"]}, INTERNAL, None):
        assert reg.plan_insert("Article", {"_id": "a9", "status": "published"}, ctx=ctx)["command"]["doc"] == \
            {"_id": "a9", "status": "published"}
        assert reg.plan_update_many("Article", {"_id": "a1"}, {"$unset": {"status": ""}},
                                    ctx=ctx)["command"]["update"] == {"$unset": {"status": ""}}


# ---------------------------------------------------------------- options

HOST_OPTIONS = [{"collation": {"locale": "en", "strength": 2}}, {"hint": {"_id": 1}}, {"let": {"v": 1}},
                {"comment": "c"}, {"maxTimeMS": 5}, {"bypassDocumentValidation": True}, {"writeConcern": {"w": 1}}]


@pytest.mark.parametrize("options", HOST_OPTIONS, ids=[next(iter(o)) for o in HOST_OPTIONS])
@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
def test_options_that_change_how_the_write_compares_are_the_hosts(options, ctx):
    reg = registry()
    (key,) = options
    calls = [lambda: reg.plan_update("Doc", {"_id": "d_1"}, {"title": "t"}, options, ctx=ctx, **OWN),
             lambda: reg.plan_upsert("Doc", {"_id": "d_1"}, {"title": "t"}, options, ctx=ctx)]
    if ctx in (MEMBER, ADMIN):
        for call in calls:
            with pytest.raises(RuntimeError, match=f'"{key}"') as err:
                call()
            assert err.value.code == DENIED
        return
    assert calls[0]()["command"]["options"][key] == options[key]
    assert "command" in calls[1]()


@pytest.mark.parametrize("options", [{"userId": "m1", "roles": ["member"]}, {"sorts": {"title": 1}},
                                     {"returnDocument": "after", "Upsert": True}],
                         ids=["a-context", "misspelt", "capitalised"])
@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
def test_an_option_no_store_takes_is_refused_naming_it(options, ctx):
    reg = registry()
    key = sorted(k for k in options if k != "returnDocument")[0]
    for call in (lambda: reg.plan_update("Doc", {"_id": "d_1"}, {"title": "t"}, options, ctx=ctx, **OWN),
                 lambda: reg.plan_upsert("Doc", {"_id": "d_1"}, {"title": "t"}, options, ctx=ctx)):
        with pytest.raises(RuntimeError, match=f'"{key}"') as err:
            call()
        assert err.value.code == "other"


# ---------------------------------------------------------------- identities

@pytest.mark.parametrize("condition", [{"_id": "d_1"}, {"_id": {"$eq": "d_1"}}, {"_id": {"$in": ["d_1"]}},
                                       {"_id": {"$in": ["d_9", "d_1"]}}, {"$and": [{"_id": "d_1"}]}],
                         ids=["value", "eq", "in-one", "in-two", "and"])
@pytest.mark.parametrize("ctx", CONTEXTS, ids=CONTEXT_IDS)
def test_an_upsert_whose_data_names_another_identity_is_refused(condition, ctx):
    reg = registry()
    with pytest.raises(RuntimeError, match="_id"):
        reg.plan_upsert("Doc", condition, {"_id": "d_9", "title": "t"}, ctx=ctx)
    # The same identity twice is one.
    if "$in" not in str(condition) or len(condition["_id"]["$in"]) == 1:
        update = reg.plan_upsert("Doc", condition, {"_id": "d_1", "title": "t"}, ctx=ctx)["command"]["update"]
        assert update["$setOnInsert"]["_id"] == "d_1"


# ---------------------------------------------------------------- archive twins in the permission answers

@pytest.mark.parametrize("ctx, writes", [(MEMBER, False), (ADMIN, False), (INTERNAL, True), (None, True)],
                         ids=CONTEXT_IDS)
def test_a_twin_answers_as_its_write_plans_decide(ctx, writes):
    reg = registry()
    reg.set_rbac({"grants": [{"role": "member", "model": "Doc", "actions": ["read", "write"]}]})
    assert reg.can_write("DocDeleted", ctx) is writes
    assert reg.rbac_can("DocDeleted", "insert", ctx) is writes
    assert reg.rbac_can("DocDeleted", "update", ctx) is writes
    # Removing a copy follows the model's rules.
    assert reg.rbac_can("DocDeleted", "remove", ctx) is True
    if writes:
        assert ctx is None or "title" in reg.writable_fields("DocDeleted", ctx)
        assert reg.filter_writable_data("DocDeleted", ctx, {"_id": "d_1", "title": "t"}) == {"_id": "d_1", "title": "t"}
        return
    assert reg.writable_fields("DocDeleted", ctx) == reg.rbac_writable_fields("DocDeleted", ctx) == []
    assert reg.filter_writable_data("DocDeleted", ctx, {"_id": "d_1", "title": "t"}) == {"_id": "d_1"}
    # The model itself answers as before.
    assert reg.can_write("Doc", ctx) is True and "title" in reg.writable_fields("Doc", ctx)


def test_a_trigger_step_writes_inside_the_grants_of_its_context():
    reg = drafts_registry(ONLY_DRAFTS)
    reg.register({"name": "Job", "collection": "jobs", "timestamps": False, "fields": {"status": "string"},
                  "triggers": {"insert": [{"name": "copy", "op": "insert", "into": "Article",
                                           "data": {"_id": "{{root._id}}", "title": "{{root._id}}"}},
                                          {"name": "file", "op": "update", "into": "Article",
                                           "condition": {"title": "{{root._id}}"},
                                           "data": {"$set": {"title": "filed"}}}],
                               "update": [{"name": "publish", "op": "update", "into": "Article",
                                           "condition": {"title": "{{root._id}}"},
                                           "data": {"$set": {"status": "{{root.status}}"}}}]}})
    reg.set_rbac({"grants": [ONLY_DRAFTS, {"role": "editor", "model": "Job", "actions": ["insert", "update"]}]})
    steps = reg.plan_insert("Job", {"_id": "j1"}, ctx=EDITOR)["triggers"]
    assert [s["command"].get("doc", s["command"].get("update")) for s in steps] == [
        {"_id": "{{root._id}}", "title": "{{root._id}}", "status": "draft"}, {"$set": {"title": "filed"}}]
    # A placeholder in the condition's field is another value.
    with pytest.raises(RuntimeError, match='"status"'):
        reg.plan_update("Job", {"_id": "j1"}, {"status": "published"}, ctx=EDITOR)
    assert len(reg.plan_update("Job", {"_id": "j1"}, {"status": "x"}, ctx=INTERNAL)["triggers"]) == 1


@pytest.mark.parametrize("data", [{"$set": {"status": "published"}}, {"status": "published"}],
                         ids=["operator", "field-values"])
def test_a_trigger_update_of_field_values_is_bounded_as_its_set_is(data):
    # Field values are the fields a step sets: they leave a row outside the
    # grant's condition as the $set does, and the step carries them so.
    reg = drafts_registry(ONLY_DRAFTS)
    reg.register({"name": "Job", "collection": "jobs", "timestamps": False, "fields": {"status": "string"},
                  "triggers": {"insert": [{"name": "publish", "op": "update", "into": "Article",
                                           "condition": {"title": "{{root._id}}"}, "data": data}]}})
    reg.set_rbac({"grants": [ONLY_DRAFTS, {"role": "editor", "model": "Job", "actions": ["insert"]}]})
    with pytest.raises(RuntimeError, match='"status"'):
        reg.plan_insert("Job", {"_id": "j1"}, ctx=EDITOR)
    step = reg.plan_insert("Job", {"_id": "j1"}, ctx=INTERNAL)["triggers"][0]["command"]
    assert step["update"] == {"$set": {"status": "published"}}
    store = {"articles": [{"_id": "a1", "title": "j1", "status": "draft"}]}
    step["filter"] = {"title": "j1"}
    assert reg.local_eval(store, step)["collections"]["articles"][0]["status"] == "published"
