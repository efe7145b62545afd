"""Writes fail closed, second round: identifiers that are values, archive
copies that never replace another owner's, upserts that conflict only on the
key they name, and SQL that refuses what the local evaluator refuses.

Each attack is planned as a host plans it (the permission probe run and
answered, a removal's archive copy written before the delete) and run on
the local evaluator, mongomock and the SQL engines; the stored collections
are read back before and after.
"""
import copy
import json

import mongomock
import pytest
from mongomock.collection import ReturnDocument

import orvane_py as ov
import sql_harness
from mongo_native import seedable
from sql_harness import Table, create_unique_indexes

MEMBER = {"userId": "m1", "roles": ["member"]}
OTHER = {"userId": "m2", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
RED = {"userId": "r1", "roles": ["red"]}
BLUE = {"userId": "b1", "roles": ["blue"]}
SCRIBE = {"userId": "m1", "roles": ["scribe"]}
DENIED = "permission_denied"
OP_ID = {"$ne": "~"}

MODELS = [
    # Members write their own posts.
    {"name": "Post", "collection": "posts", "timestamps": False, "read": ["creator", "admin"],
     "write": ["creator", "admin"], "fields": {"title": "string", "n": "number", "createdBy": "string"}},
    # Everyone writes accounts; only admins read `email`, which is unique.
    # Neither idPrefix nor autoincrement: identifiers come from the data or the host.
    {"name": "Acct", "collection": "accts", "timestamps": False,
     "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]}, "active": "boolean"},
     "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}]},
    # Rows belong to teams through an RBAC row condition.
    {"name": "Task", "collection": "tasks", "timestamps": False, "fields": {"title": "string", "team": "string"}},
    # No owner rule.
    {"name": "Log", "collection": "logs", "timestamps": False, "fields": {"msg": "string"}},
    # No rules: members reach their own notes through an owner-only grant.
    {"name": "Note", "collection": "notes", "timestamps": False, "fields": {"title": "string", "createdBy": "string"}},
]
ALL = ["read", "insert", "update", "remove"]
TEAMS = {"grants": [{"role": "red", "model": "Task", "actions": ALL, "condition": {"team": "red"}},
                    {"role": "blue", "model": "Task", "actions": ALL, "condition": {"team": "blue"}},
                    {"role": "member", "model": "Note", "actions": ALL, "ownerOnly": True},
                    # A scribe updates any note but inserts only its own.
                    {"role": "scribe", "model": "Note", "actions": ["read", "update"]},
                    {"role": "scribe", "model": "Note", "actions": ["insert"], "ownerOnly": True}]}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
TABLES = [
    Table("posts", {"title": "text", "n": "int", "createdBy": "text"}),
    Table("posts_deleted", {"title": "text", "n": "int", "createdBy": "text", **STAMPS}),
    Table("accts", {"name": "text", "email": "text", "active": "bool"}, unique=(("email",),)),
    Table("tasks", {"title": "text", "team": "text"}),
    Table("tasks_deleted", {"title": "text", "team": "text", **STAMPS}),
    Table("logs", {"msg": "text"}),
    Table("logs_deleted", {"msg": "text", **STAMPS}),
    Table("notes", {"title": "text", "createdBy": "text"}),
    Table("notes_deleted", {"title": "text", "createdBy": "text", **STAMPS}),
]
SEED = {
    "posts": [{"_id": "p1", "title": "mine", "n": 1, "createdBy": "m1"},
              {"_id": "p2", "title": "theirs", "n": 5, "createdBy": "m2"},
              {"_id": "p3", "title": "mine too", "n": 3, "createdBy": "m1"}],
    "posts_deleted": [],
    "accts": [{"_id": "u1", "name": "Ann", "email": "ann@x"}],
    "tasks": [{"_id": "t1", "title": "red one", "team": "red"}, {"_id": "t2", "title": "blue one", "team": "blue"}],
    "tasks_deleted": [],
    "logs": [{"_id": "l1", "msg": "boot"}],
    "logs_deleted": [],
    "notes": [{"_id": "n1", "title": "mine", "createdBy": "m1"}, {"_id": "n2", "title": "theirs", "createdBy": "m2"}],
    "notes_deleted": [],
}
COLLECTIONS = {"Post": "posts", "Acct": "accts", "Task": "tasks", "Log": "logs", "Note": "notes"}
EXECUTORS = ("local", "mongomock", *sql_harness.ENGINES)


def registry():
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    reg.set_rbac(TEAMS)
    return reg


def value_at(doc, path):
    """The value at a dotted path (an owner field a grant's condition names,
    "meta.team"), or None."""
    for key in path.split("."):
        doc = doc.get(key) if isinstance(doc, dict) else None
    return doc


def _id_order(doc):
    return json.dumps(doc.get("_id"), sort_keys=True, default=str)


class Store:
    """One executor holding the seed data, running commands as a host runs
    them: the local evaluator over a snapshot, mongomock, or a SQL engine."""

    def __init__(self, name, first=None, seed=SEED, tables=TABLES):
        self.name = name
        self.collections = list(seed)
        seed = copy.deepcopy(seed)
        # Documents stored ahead of the seed, so that a plain find meets them first.
        for collection, docs in (first or {}).items():
            seed[collection] = docs + seed[collection]
        self.snapshot, self.db, self.mongo = None, None, None
        if name == "local":
            self.snapshot = seed
        elif name == "mongomock":
            self.mongo = mongomock.MongoClient().db
            for table in tables:
                create_unique_indexes(self.mongo[table.collection], table)
            for collection, docs in seed.items():
                if docs:
                    self.mongo[collection].insert_many(docs)
        else:
            self.db = sql_harness.open_engine(name)
            self.db.create(*tables)
            for table in tables:
                self.db.insert(table, seed[table.collection])

    def close(self):
        if self.db is not None:
            self.db.close()

    def run(self, reg, command):
        """What a command hands back: documents for a find, one document (or
        None) for a findOne and findOneAndUpdate, None for other writes."""
        if self.snapshot is not None:
            reply = reg.local_eval(self.snapshot, command)
            self.snapshot = dict(reply["collections"])
            return reply["result"] if command["kind"] in ("find", "findOne", "findOneAndUpdate", "aggregate") else None
        if self.mongo is not None:
            return self._run_mongo(command)
        docs = None
        for stmt in reg.dialect_translate(self.db.backend, command)["stmts"]:
            rows = self.db.run_stmt(stmt)
            if stmt["rowShape"] is not None:
                docs = reg.restore_rows(stmt["rowShape"], rows)
        if command["kind"] in ("findOne", "findOneAndUpdate"):
            return docs[0] if docs else None
        return docs

    def _run_mongo(self, cmd):
        coll = self.mongo[cmd["collection"]]
        kind, flt = cmd["kind"], cmd.get("filter") or {}
        sort = cmd.get("sort")
        pairs = (list(sort.items()) if isinstance(sort, dict) else [tuple(p) for p in sort]) if sort else None
        if kind in ("find", "findOne"):
            docs = list(coll.find(flt, cmd.get("projection") or None, sort=pairs))
            return docs if kind == "find" else (docs[0] if docs else None)
        if kind == "aggregate":
            # A [[path, direction], …] sort as the ordered document a driver takes.
            return list(coll.aggregate([{"$sort": dict(map(tuple, stage["$sort"]))}
                                        if isinstance(stage.get("$sort"), list) else stage
                                        for stage in cmd["pipeline"]]))
        if kind == "insertOne":
            coll.insert_one(copy.deepcopy(cmd["doc"]))
        elif kind == "insertMany":
            for doc in copy.deepcopy(cmd["docs"]):
                if not cmd.get("upsertById"):
                    coll.insert_one(doc)
                    continue
                # "$eq" keeps a stored value that looks like an operator a value.
                match = {"_id": doc["_id"]}
                for field in cmd.get("ownerFields") or ():
                    match[field] = {"$eq": value_at(doc, field)}
                coll.replace_one(match, doc, upsert=True)
        elif kind == "updateMany":
            coll.update_many(flt, copy.deepcopy(cmd["update"]))
        elif kind == "deleteMany":
            coll.delete_many(flt)
        elif kind == "findOneAndUpdate":
            options = cmd.get("options") or {}
            if options.get("upsert") is True:
                flt = seedable(flt)
            sort = options.get("sort")
            pairs = (list(sort.items()) if isinstance(sort, dict) else [tuple(p) for p in sort]) if sort else None
            return coll.find_one_and_update(
                flt, copy.deepcopy(cmd["update"]), projection=options.get("projection"), sort=pairs,
                upsert=options.get("upsert") is True,
                return_document=ReturnDocument.BEFORE if options.get("returnDocument") == "before"
                else ReturnDocument.AFTER)
        else:
            raise NotImplementedError(kind)
        return None

    def stored(self, reg, collection):
        docs = self.run(reg, {"kind": "find", "collection": collection, "filter": {}, "source": "default",
                              "database": None, "schema": None, "projection": None})
        return sorted(docs, key=_id_order)

    def everything(self, reg):
        return {c: self.stored(reg, c) for c in self.collections}


def open_store(name, first=None, kind=None, **data):
    """A Store (or the subclass `kind`), or the test skipped (failed where the
    test script requires every engine); `data` may name another `seed` and
    its `tables`."""
    return sql_harness.opened(lambda: (kind or Store)(name, first, **data))


def changes_or_refusal(store, reg, steps, expected):
    """Runs a write table's steps and checks what they changed: the rows of
    each collection that differ afterwards, or, where `expected` is a
    refusal `(kind, code, text)`, that it raised and changed nothing (kind
    "error" checks the text alone)."""
    before = store.everything(reg)
    if isinstance(expected, tuple):
        with pytest.raises(RuntimeError) as err:
            steps(store, reg)
        if expected[0] == "error":
            assert expected[1] in str(err.value)
        else:
            assert (getattr(err.value, "code", None), expected[2] in str(err.value)) == (expected[1], True), err.value
        assert store.everything(reg) == before
        return False
    steps(store, reg)
    after = store.everything(reg)
    assert {c: rows for c, rows in after.items() if rows != before[c]} == expected
    return True


@pytest.fixture(params=EXECUTORS)
def executor(request):
    return request.param


@pytest.fixture
def store(executor):
    s = open_store(executor)
    yield s
    s.close()


# ---------------------------------------------------------------- host steps

def answered(store, reg, plan_call):
    """The plan after the permission probe, answered as a host answers it."""
    plan = plan_call(reg, None)
    if "needsProbe" in plan:
        found = store.run(reg, plan["needsProbe"])
        plan = plan_call(reg, {"probe_found": found is not None, "probe_doc": found})
    return plan


def update(store, reg, model, condition, data, ctx, options=None):
    plan = answered(store, reg, lambda r, probe: r.plan_update(model, condition, data, options, 0, ctx,
                                                               **(probe or {})))
    return store.run(reg, plan["command"])


def remove(store, reg, model, condition, ctx, now=9):
    """A removal as the README's host runs it: the archive copy first."""
    plan = answered(store, reg, lambda r, probe: r.plan_remove(model, condition, ctx, **(probe or {})))
    if plan["findCommand"] is not None and plan["archiveCollection"] is not None:
        gone = store.run(reg, plan["findCommand"])
        archive = reg.plan_archive_docs(model, gone, now=now)["command"]
        if archive is not None:
            store.run(reg, archive)
    store.run(reg, plan["deleteCommand"])


def insert(store, reg, model, data, ctx, new_id=""):
    store.run(reg, reg.plan_insert(model, data, 0, new_id, ctx)["command"])


def refused(call):
    with pytest.raises(RuntimeError) as err:
        call()
    return getattr(err.value, "code", None)


def unless_refused(call):
    """Runs the host's steps unless the planner refuses them."""
    try:
        call()
    except RuntimeError as e:
        if getattr(e, "code", None) != DENIED:
            raise


def fails(call):
    """Whether running the host's steps failed, by the planner's refusal or
    the executor's own error."""
    try:
        call()
    except Exception:  # noqa: BLE001 - any executor's error counts as a failed write
        return True
    return False


# ---------------------------------------------------------------- identifiers are values

@pytest.mark.parametrize("call", [
    lambda r: r.plan_insert("Post", {"_id": OP_ID, "title": "t"}, ctx=MEMBER),
    lambda r: r.plan_insert("Post", {"_id": ["p1", "p2"], "title": "t"}, ctx=MEMBER),
    lambda r: r.plan_insert("Post", {"_id": {"$oid": "not hex"}, "title": "t"}, ctx=MEMBER),
    lambda r: r.plan_insert_many("Post", [{"_id": "ok"}, {"_id": {"$gt": ""}}], ctx=MEMBER),
    lambda r: r.plan_upsert("Post", {"title": "t"}, {"_id": OP_ID, "title": "t"}, ctx=MEMBER),
    lambda r: r.plan_upsert("Post", {"_id": {"$eq": OP_ID}}, {"title": "t"}, ctx=MEMBER),
    lambda r: r.plan_update("Post", {"_id": {"$eq": OP_ID}}, {"title": "t"}, {"upsert": True}, ctx=ADMIN),
    lambda r: r.plan_mutation("Post", {"_id": OP_ID, "title": "t"}, ctx=MEMBER),
    lambda r: r.plan_mutation("Log", {"_id": {"$in": ["l1"]}, "msg": "t"}, ctx=None),
], ids=["insert", "insert-array", "insert-bad-oid", "insert-many", "upsert-data", "upsert-seed",
        "update-upsert-seed", "mutation", "mutation-no-context"])
def test_identifiers_that_are_operators_are_never_written(call):
    reg = registry()
    with pytest.raises(RuntimeError, match="_id"):
        call(reg)


def test_identifiers_that_are_values_are_written():
    reg = registry()
    for _id in ("p9", 7, {"$oid": "65a1b2c3d4e5f60718293a4b"}, {"team": "red", "n": 1}):
        assert reg.plan_insert("Post", {"_id": _id, "title": "t"}, ctx=MEMBER)["command"]["doc"]["_id"] == _id
    assert reg.plan_upsert("Post", {"_id": {"$eq": "p9"}}, {"title": "t"}, ctx=MEMBER)["command"]


@pytest.mark.parametrize("model, ctx, condition, victim", [
    ("Post", MEMBER, {"n": {"$in": [0, 5]}}, "p2"),
    ("Task", RED, {"title": {"$in": ["op", "blue one"]}}, "t2"),
], ids=["creator-rule", "rbac-row-condition"])
@pytest.mark.parametrize("write", ["update", "remove"])
def test_a_probed_identifier_never_widens_a_write(executor, model, ctx, condition, victim, write):
    # The store holds the caller's own document whose `_id` reads as an
    # operator (a document store keeps what it is given; SQL keeps its JSON
    # text), the only one of its own the condition matches. The probe finds
    # it, and a write bound to that `_id` as given would reach every document
    # the condition matches.
    collection = "posts" if model == "Post" else "tasks"
    own = {"_id": OP_ID, "title": "op", **({"n": 0, "createdBy": "m1"} if model == "Post" else {"team": "red"})}
    store = open_store(executor, {collection: [own]})
    try:
        reg = registry()
        before = store.everything(reg)
        if write == "update":
            failed = fails(lambda: update(store, reg, model, condition, {"title": "HIT"}, ctx))
        else:
            failed = fails(lambda: remove(store, reg, model, condition, ctx))
        after = store.everything(reg)
        assert [d for d in after[collection] if d["_id"] == victim] == \
            [d for d in before[collection] if d["_id"] == victim]
        if executor in ("local", "mongomock"):
            # The `_id` is an object there: refused before anything is written.
            assert failed and after == before
    finally:
        store.close()


# ---------------------------------------------------------------- renames

@pytest.mark.parametrize("rename", [{"email": "name"}, {"EMAIL": "name"}, {"email": "nick"}],
                         ids=["hidden-into-readable", "spelled", "into-new-field"])
def test_a_rename_never_reads_a_hidden_field(rename):
    reg = registry()
    assert refused(lambda: reg.plan_update("Acct", {"_id": "u1"}, {"$rename": rename}, ctx=MEMBER)) == DENIED
    assert refused(lambda: reg.plan_update_many("Acct", {"_id": "u1"}, {"$rename": rename}, ctx=MEMBER)) == DENIED


def test_renames_the_context_may_read_stay():
    reg = registry()
    plan = reg.plan_update("Acct", {"_id": "u1"}, {"$rename": {"email": "name"}}, ctx=ADMIN)
    assert plan["command"]["update"] == {"$rename": {"email": "name"}}
    # Only mongomock runs "$rename": the admin's answer there is the stored email.
    db = mongomock.MongoClient().db
    db.accts.insert_many(copy.deepcopy(SEED["accts"]))
    db.accts.find_one_and_update(plan["command"]["filter"], plan["command"]["update"])
    assert db.accts.find_one({"_id": "u1"}) == {"_id": "u1", "name": "ann@x"}
    # A source the member reads may move into a field it writes.
    plan = reg.plan_update("Acct", {"_id": "u1"}, {"$rename": {"name": "email"}}, ctx=MEMBER)
    assert plan["command"]["update"] == {"$rename": {"name": "email"}}


# ---------------------------------------------------------------- archive copies

@pytest.mark.parametrize("model, _id, owner, taker, decoy", [
    ("Post", "p2", OTHER, MEMBER, {"title": "decoy"}),
    ("Note", "n2", OTHER, MEMBER, {"title": "decoy", "createdBy": "m1"}),
    ("Task", "t2", BLUE, RED, {"title": "decoy", "team": "red"}),
], ids=["creator-rule", "owner-only-grant", "row-condition"])
def test_an_archive_copy_never_replaces_another_owners(store, model, _id, owner, taker, decoy):
    reg = registry()
    collection = COLLECTIONS[model]
    remove(store, reg, model, {"_id": _id}, owner, now=5)
    [original] = [d for d in SEED[collection] if d["_id"] == _id]
    assert store.stored(reg, collection + "_deleted") == [{**original, "deletedAt": 5}]
    # The taker names a document as the removed one was named, within its
    # own rows, and removes it.
    insert(store, reg, model, {"_id": _id, **decoy}, taker)
    before = store.everything(reg)
    assert fails(lambda: remove(store, reg, model, {"_id": _id}, taker, now=6))
    # The archive step failed before the delete: nothing is lost.
    assert store.everything(reg) == before


@pytest.mark.parametrize("value", [{"$exists": True}, {"$ne": "red"}, {"$in": ["blue", "red"]}],
                         ids=["exists", "ne", "in"])
def test_an_owner_value_that_reads_as_an_operator_replaces_no_archive_copy(store, value):
    # The blue team removed t2. A task t2 whose team holds an operator
    # (written by other means: no planner writes an object into a text field,
    # or a red member out of its team) is removed by a host's own call: the
    # archive copy replaces only a copy whose team holds that very object.
    reg = registry()
    remove(store, reg, "Task", {"_id": "t2"}, BLUE, now=5)
    store.run(reg, command("insertOne", "tasks", doc={"_id": "t2", "title": "decoy", "team": value}))
    before = store.everything(reg)
    assert fails(lambda: remove(store, reg, "Task", {"_id": "t2"}, {"internal": True}, now=6))
    assert store.everything(reg) == before
    assert store.stored(reg, "tasks_deleted") == [{"_id": "t2", "title": "blue one", "team": "blue", "deletedAt": 5}]


@pytest.mark.parametrize("model, _id, data, first, ctx, stored", [
    ("Post", "p1", {"title": "again"}, MEMBER, MEMBER, {"createdBy": "m1", "title": "again"}),
    ("Note", "n1", {"title": "again", "createdBy": "m1"}, MEMBER, MEMBER, {"createdBy": "m1", "title": "again"}),
    ("Task", "t1", {"title": "again", "team": "red"}, RED, RED, {"team": "red", "title": "again"}),
    ("Log", "l1", {"msg": "again"}, MEMBER, OTHER, {"msg": "again"}),
], ids=["same-owner", "same-owner-only-grant", "same-row-condition", "no-owner-rule"])
def test_delete_recreate_delete_keeps_working(store, model, _id, data, first, ctx, stored):
    reg = registry()
    collection = COLLECTIONS[model]
    remove(store, reg, model, {"_id": _id}, first, now=5)
    insert(store, reg, model, {"_id": _id, **data}, ctx)
    remove(store, reg, model, {"_id": _id}, ctx, now=6)
    [copy_] = [d for d in store.stored(reg, collection + "_deleted") if d["_id"] == _id]
    assert {k: copy_[k] for k in stored} == stored and copy_["deletedAt"] == 6
    assert [d["_id"] for d in store.stored(reg, collection)] == sorted(
        d["_id"] for d in SEED[collection] if d["_id"] != _id)


def test_archive_plans_name_the_fields_that_tell_owners_apart():
    reg = registry()
    fields = {model: reg.plan_archive_docs(model, [{"_id": "x"}], now=1)["command"].get("ownerFields")
              for model in ("Post", "Note", "Task", "Log")}
    assert fields == {"Post": ["createdBy"], "Note": ["createdBy"], "Task": ["team"], "Log": None}


# ---------------------------------------------------------------- owners under an owner-only grant

@pytest.mark.parametrize("write", [
    lambda s, r: insert(s, r, "Note", {"_id": "n3", "title": "planted", "createdBy": "m2"}, MEMBER),
    lambda s, r: insert(s, r, "Note", {"_id": "n3", "title": "mine"}, MEMBER),
    lambda s, r: update(s, r, "Note", {"_id": "n1"}, {"title": "handed", "createdBy": "m2"}, MEMBER),
    lambda s, r: update(s, r, "Note", {"_id": "n1"}, {"$set": {"title": "handed", "createdBy": "m2"}}, MEMBER),
    lambda s, r: s.run(r, r.plan_upsert("Note", {"_id": "n3"}, {"title": "planted", "createdBy": "m2"},
                                        ctx=MEMBER)["command"]),
    lambda s, r: s.run(r, r.plan_upsert("Note", {"_id": "n3"}, {"title": "mine"}, ctx=MEMBER)["command"]),
    lambda s, r: s.run(r, r.plan_upsert("Note", {"_id": "n1"}, {"title": "handed", "createdBy": "m2"},
                                        ctx=MEMBER)["command"]),
    lambda s, r: [s.run(r, step["command"]) for step in r.plan_mutation(
        "Note", {"_id": "n3", "title": "planted", "createdBy": "m2"}, ctx=MEMBER)["steps"]],
    # Only the insert is the scribe's own: the owner an upsert names in its
    # data or condition would plant the new note among the victim's.
    lambda s, r: unless_refused(lambda: s.run(r, r.plan_upsert(
        "Note", {"_id": "n3"}, {"title": "planted", "createdBy": "m2"}, ctx=SCRIBE)["command"])),
    lambda s, r: unless_refused(lambda: s.run(r, r.plan_upsert(
        "Note", {"_id": "n3", "createdBy": "m2"}, {"title": "planted"}, ctx=SCRIBE)["command"])),
    lambda s, r: unless_refused(lambda: update(s, r, "Note", {"_id": "n3"}, {"title": "planted", "createdBy": "m2"},
                                               SCRIBE, {"upsert": True})),
    lambda s, r: unless_refused(lambda: update(s, r, "Note", {"_id": "n3", "createdBy": "m2"}, {"title": "planted"},
                                               SCRIBE, {"upsert": True})),
    # The scribe's updates keep "$setOnInsert" as written; only the insert
    # rules take the owner out of it.
    lambda s, r: unless_refused(lambda: update(s, r, "Note", {"_id": "n3"},
                                               {"$set": {"title": "planted"}, "$setOnInsert": {"createdBy": "m2"}},
                                               SCRIBE, {"upsert": True})),
], ids=["insert-other", "insert-none", "update", "update-set", "upsert-new-other", "upsert-new", "upsert-stored",
        "mutation", "insert-only-grant-upsert-data", "insert-only-grant-upsert-condition",
        "insert-only-grant-update-upsert-data", "insert-only-grant-update-upsert-condition",
        "insert-only-grant-update-upsert-set-on-insert"])
def test_a_caller_an_owner_only_grant_limits_owns_what_it_writes(store, write):
    # As under a "creator" rule: another user's rows are found by the owner
    # field, so a member that names another owner plants a document in that
    # user's rows, or hands its own over; one left without an owner no
    # member reaches again.
    reg = registry()
    write(store, reg)
    notes = store.stored(reg, "notes")
    assert [d for d in notes if d["_id"] == "n2"] == [SEED["notes"][1]]
    assert {d.get("createdBy") for d in notes if d["_id"] != "n2"} == {"m1"}


@pytest.mark.parametrize("steps", [
    lambda r: [r.plan_upsert("Task", {"_id": "t9"}, {"title": "new"}, ctx=RED)["command"]],
    lambda r: [s["command"] for s in r.plan_mutation("Task", {"_id": "t9", "title": "new"}, ctx=RED)["steps"]],
], ids=["upsert", "mutation"])
def test_an_upsert_under_a_row_condition_inserts_inside_it(store, steps):
    # The grant's condition stands ahead of the upsert's; the local evaluator
    # and a document store seed the new document with it, SQL only with the
    # key, where the red member would have made a task of no team.
    reg = registry()
    for command in steps(reg):
        store.run(reg, command)
    assert [d.get("team") for d in store.stored(reg, "tasks") if d["title"] == "new"] == ["red"]


# ---------------------------------------------------------------- unique keys

def test_an_upsert_never_takes_over_the_row_of_another_key(store):
    reg = registry()
    before = store.everything(reg)
    plan = reg.plan_upsert("Acct", {"_id": "u9"}, {"name": "Eve", "email": "ann@x"}, ctx=MEMBER)
    try:
        got = store.run(reg, plan["command"])
    except Exception:  # noqa: BLE001 - the engines refuse the second holder of the key
        got = None
        assert store.everything(reg) == before
    # Ann's row is neither changed nor handed back; every executor, each
    # holding the unique key, refuses the write.
    assert got is None
    assert store.everything(reg) == before


def test_an_upsert_on_its_own_key_still_updates(store):
    reg = registry()
    got = store.run(reg, reg.plan_upsert("Acct", {"email": "ann@x"}, {"name": "Ann B"}, new_id="u7",
                                         ctx=ADMIN)["command"])
    assert got == {"_id": "u1", "name": "Ann B", "email": "ann@x"}
    got = store.run(reg, reg.plan_upsert("Acct", {"_id": "u1"}, {"name": "Ann C"}, ctx=ADMIN)["command"])
    assert got == {"_id": "u1", "name": "Ann C", "email": "ann@x"}
    # The condition's other equality held before the update, which changes
    # it: the row written comes back.
    got = store.run(reg, reg.plan_upsert("Acct", {"_id": "u1", "name": "Ann C"}, {"name": "Ann D"},
                                         ctx=ADMIN)["command"])
    assert got == {"_id": "u1", "name": "Ann D", "email": "ann@x"}


# Rows the database numbers; members write their own.
NUMBERED = {"name": "Seq", "collection": "seqs", "timestamps": False, "write": ["creator"],
            "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "x": "int", "createdBy": "string"},
            "indexes": [{"keys": {"x": 1}, "options": {"unique": True}}]}
NUMBERED_DDL = {
    "sqlite": 'CREATE TABLE "seqs" ("_id" INTEGER PRIMARY KEY AUTOINCREMENT, "x" INTEGER UNIQUE, '
              '"created_by" TEXT, "__present" TEXT)',
    "postgres": 'CREATE TABLE "seqs" ("_id" BIGSERIAL PRIMARY KEY, "x" BIGINT UNIQUE, "created_by" TEXT, '
                '"__present" TEXT)',
    "mysql": "CREATE TABLE `seqs` (`_id` BIGINT AUTO_INCREMENT PRIMARY KEY, `x` BIGINT UNIQUE, `created_by` TEXT, "
             "`__present` TEXT)",
}


@pytest.mark.parametrize("engine", sql_harness.ENGINES)
def test_an_upsert_its_guard_stops_hands_back_no_row(engine):
    # m1's earlier insert leaves the session's last generated number behind;
    # an upsert that meets m2's row on its key changes nothing and must not
    # hand that other row back as its result.
    reg = ov.Registry()
    reg.register(NUMBERED)
    store = open_store(engine)
    try:
        store.db.run(NUMBERED_DDL[engine])
        store.run(reg, reg.plan_upsert("Seq", {"x": 1}, {}, ctx=OTHER)["command"])
        store.run(reg, reg.plan_upsert("Seq", {"x": 2}, {}, ctx=MEMBER)["command"])
        before = store.stored(reg, "seqs")
        assert store.run(reg, reg.plan_upsert("Seq", {"x": 1}, {}, ctx=MEMBER)["command"]) is None
        assert store.stored(reg, "seqs") == before
        got = store.run(reg, reg.plan_upsert("Seq", {"x": 3}, {}, ctx=MEMBER)["command"])
        assert (got["x"], got["createdBy"]) == (3, "m1")
    finally:
        store.close()


@pytest.mark.parametrize("call", [
    lambda r: r.plan_upsert("Acct", {"email": None}, {"name": "x"}, new_id="a9", ctx=ADMIN),
    lambda r: r.plan_upsert("Acct", {"email": {"$eq": None}}, {"name": "x"}, new_id="a9", ctx=ADMIN),
    lambda r: r.plan_upsert("Acct", {"_id": None}, {"name": "x"}, new_id="a9", ctx=None),
    lambda r: r.plan_update("Acct", {"email": None}, {"name": "x"}, {"upsert": True}, ctx=ADMIN),
], ids=["upsert", "upsert-eq", "upsert-id", "update-upsert"])
def test_an_upsert_on_a_null_key_is_refused(call):
    reg = registry()
    with pytest.raises(RuntimeError, match="null"):
        call(reg)


def test_an_upsert_takes_the_hosts_identifier(store):
    reg = registry()
    plan = reg.plan_upsert("Acct", {"email": "eve@x"}, {"name": "Eve"}, new_id="a9", ctx=ADMIN)
    assert plan["command"]["update"] == {"$set": {"name": "Eve"}, "$setOnInsert": {"_id": "a9"}}
    store.run(reg, plan["command"])
    assert [d for d in store.stored(reg, "accts") if d["_id"] == "a9"] == [
        {"_id": "a9", "email": "eve@x", "name": "Eve"}]


def test_an_upsert_that_could_insert_without_identifier_is_refused(store):
    reg = registry()
    before = store.everything(reg)
    plan = reg.plan_upsert("Acct", {"email": "eve@x"}, {"name": "Eve"}, ctx=ADMIN)
    if store.mongo is not None:
        # A document store names the document itself.
        store.run(reg, plan["command"])
        assert sorted(d["email"] for d in store.stored(reg, "accts")) == ["ann@x", "eve@x"]
        return
    with pytest.raises(Exception, match="_id"):
        store.run(reg, plan["command"])
    assert store.everything(reg) == before
    # Also when the key finds a stored document: whether it inserts is not
    # known before it runs.
    plan = reg.plan_upsert("Acct", {"email": "ann@x"}, {"name": "Ann B"}, ctx=ADMIN)
    with pytest.raises(Exception, match="_id"):
        store.run(reg, plan["command"])
    assert store.everything(reg) == before


# ---------------------------------------------------------------- findOneAndUpdate sort

@pytest.mark.parametrize("sort", [{"n": -1}, [["n", -1]], [["title", 1], ["n", -1]]],
                         ids=["object", "array", "array-two-keys"])
@pytest.mark.parametrize("ctx, expected", [(ADMIN, "p2"), (MEMBER, "p3")], ids=["admin", "owner-probe"])
def test_find_one_and_update_follows_its_sort(store, sort, ctx, expected):
    reg = registry()
    condition = {"n": {"$gte": 1}} if ctx is ADMIN else {"createdBy": "m1"}
    if sort and isinstance(sort, list) and sort[0][0] == "title":
        # Equal titles leave the order to n.
        for _id in ("p1", "p2", "p3"):
            update(store, reg, "Post", {"_id": _id}, {"title": "same"}, ADMIN)
    got = update(store, reg, "Post", condition, {"n": 100}, ctx, {"sort": sort})
    assert got["_id"] == expected
    changed = [d["_id"] for d in store.stored(reg, "posts") if d["n"] == 100]
    assert changed == [expected]


def test_the_planner_appends_the_identifier_to_the_sort():
    reg = registry()
    plan = reg.plan_update("Post", {"n": {"$gte": 1}}, {"n": 0}, {"sort": {"n": -1, "title": 1}}, ctx=ADMIN)
    assert plan["command"]["options"]["sort"] == [["n", -1], ["title", 1], ["_id", 1]]
    plan = reg.plan_update("Post", {"n": {"$gte": 1}}, {"n": 0}, {"sort": [["_id", -1]]}, ctx=ADMIN)
    assert plan["command"]["options"]["sort"] == [["_id", -1]]
    probe = reg.plan_update("Post", {"createdBy": "m1"}, {"n": 0}, {"sort": {"n": -1}}, ctx=MEMBER)["needsProbe"]
    assert probe["sort"] == [["n", -1], ["_id", 1]]
    # Unsorted, the probe and the write take the first match by `_id`.
    unsorted = reg.plan_update("Post", {"createdBy": "m1"}, {"n": 0}, ctx=MEMBER)["needsProbe"]
    assert unsorted["sort"] == [["_id", 1]]
    probe = {"probe_found": True, "probe_doc": {"_id": "p1", "createdBy": "m1"}}
    plan = reg.plan_update("Post", {"createdBy": "m1"}, {"n": 0}, ctx=MEMBER, **probe)
    assert plan["command"]["options"]["sort"] == [["_id", 1]]
    # The store's own order ("$natural") would pick another document than the
    # other executors' order by a missing field.
    with pytest.raises(RuntimeError, match=r"\$natural"):
        reg.plan_update("Post", {"n": {"$gte": 1}}, {"n": 0}, {"sort": {"$natural": -1}}, ctx=ADMIN)


# ---------------------------------------------------------------- one document where one is meant

# Stored ahead of the seed, so that a plain scan meets it before p1 and p3,
# which the member also owns, though its `_id` sorts after theirs.
LATE = {"posts": [{"_id": "p9", "title": "late", "n": 2, "createdBy": "m1"}]}
# The plan under which PostgreSQL would run an "IN (subquery)" as the inner
# side of a nested-loop semi-join, again for every row of the table: no other
# join, no materialised or sorted inner side, and an index in every order
# the commands pick rows by.
NESTED_LOOP = ("enable_hashjoin", "enable_mergejoin", "enable_material", "enable_hashagg", "enable_sort")
ORDER_INDEXES = ("CREATE INDEX posts_title ON posts (title NULLS FIRST, _id)",
                 "CREATE INDEX posts_n_desc ON posts (n DESC NULLS LAST, _id)", "ANALYZE posts")


def one_of_several(sort=None, ctx=ADMIN, before=False):
    """The update of one of the member's three posts; what it hands back."""
    options = {**({"sort": sort} if sort else {}), **({"returnDocument": "before"} if before else {})}
    return lambda store, reg: update(store, reg, "Post", {"createdBy": "m1"}, {"n": 100}, ctx, options or None)


def removal(ctx):
    def step(store, reg):
        remove(store, reg, "Post", {"createdBy": "m1"}, ctx)
    return step


def read_one(store, reg):
    plan = reg.plan_query_one("Post(condition: @c) { title }", {"c": {"createdBy": "m1"}})
    [command] = plan["commands"]
    return (store.run(reg, command) or [None])[0]


@pytest.mark.parametrize("step, returned, changed", [
    (one_of_several(), "p1", ["p1"]),
    (one_of_several(ctx=MEMBER), "p1", ["p1"]),
    (one_of_several(before=True), "p1", ["p1"]),
    (one_of_several(sort={"title": 1}), "p9", ["p9"]),
    (one_of_several(sort={"n": -1}, ctx=MEMBER, before=True), "p3", ["p3"]),
    (removal(ADMIN), None, ["p1", "p3", "p9"]),
    (removal(MEMBER), None, ["p1"]),
    (read_one, "p1", []),
    (lambda store, reg: store.run(reg, reg.plan_exists("Post", {"createdBy": "m1"})), "p1", []),
], ids=["update", "update-owner-probe", "update-before", "update-sorted", "update-sorted-probe-before",
        "remove-every-match", "remove-owner-probe", "query-one", "exists"])
def test_one_document_where_one_is_meant(executor, step, returned, changed):
    """Of several documents a condition matches, a single-document command
    takes the first by its sort, then `_id`, on every executor, whatever
    order they are stored in, and changes that one alone, whatever plan the
    engine runs. A removal without a probe removes every match."""
    store = open_store(executor, LATE)
    forced = NESTED_LOOP if store.db is not None and store.db.backend == "postgres" else ()
    try:
        reg = registry()
        before = store.stored(reg, "posts")
        for statement in ORDER_INDEXES if forced else ():
            store.db.run(statement)
        for setting in forced:
            store.db.run(f"SET {setting} = off")
        got = step(store, reg)
        assert (got or {}).get("_id") == returned
        after = store.stored(reg, "posts")
        assert [d["_id"] for d in before if d not in after] == changed
    finally:
        for setting in forced:
            store.db.run(f"RESET {setting}")
        store.close()


# ---------------------------------------------------------------- SQL refuses what the local evaluator refuses

def command(kind, collection, **payload):
    return {"kind": kind, "collection": collection, "source": "default", "database": None, "schema": None,
            **payload}


@pytest.mark.parametrize("update_doc", [{"$set": {"_id": "z"}}, {"$unset": {"_id": ""}}, {"$inc": {"_id": 1}}],
                         ids=["set", "unset", "inc"])
@pytest.mark.parametrize("kind", ["updateMany", "findOneAndUpdate"])
def test_no_executor_changes_a_stored_identifier(store, update_doc, kind):
    reg = registry()
    before = store.everything(reg)
    cmd = command(kind, "posts", filter={"_id": "p1"}, update=update_doc)
    if kind == "findOneAndUpdate":
        cmd["options"] = {"returnDocument": "after"}
    if store.mongo is not None:
        # The store refuses it as well.
        assert fails(lambda: store.run(reg, cmd))
    else:
        with pytest.raises(Exception, match="_id"):
            store.run(reg, cmd)
    assert store.everything(reg) == before


@pytest.mark.parametrize("field", ["title", "active"], ids=["text", "boolean"])
def test_inc_on_a_field_declared_other_than_a_number_is_refused(field):
    reg = registry()
    model = "Post" if field == "title" else "Acct"
    with pytest.raises(RuntimeError, match=f"\\$inc.*{field}"):
        reg.plan_update(model, {"_id": "u1"}, {"$inc": {field: 1}}, ctx=ADMIN)
    with pytest.raises(RuntimeError, match=f"\\$inc.*{field}"):
        reg.plan_update_many(model, {"_id": "u1"}, {"$inc": {field: 1}}, ctx=None)
    for backend in sql_harness.ENGINES:
        with pytest.raises(RuntimeError, match=f"\\$inc.*{field}"):
            reg.dialect_translate(backend, command("updateMany", "posts" if field == "title" else "accts",
                                                   filter={}, update={"$inc": {field: 1}}))
    # Numbers keep their increments.
    assert reg.plan_update("Post", {"_id": "p1"}, {"$inc": {"n": 1}}, ctx=ADMIN)["command"]["update"] == \
        {"$inc": {"n": 1}}


def test_a_repeated_identifier_in_a_replacing_insert_keeps_the_last(store):
    reg = registry()
    cmd = command("insertMany", "logs", upsertById=True,
                  docs=[{"_id": "l1", "msg": "first"}, {"_id": "l2", "msg": "a"}, {"_id": "l1", "msg": "last"}])
    store.run(reg, cmd)
    assert store.stored(reg, "logs") == [{"_id": "l1", "msg": "last"}, {"_id": "l2", "msg": "a"}]


def test_a_declared_field_named_with_a_comma_is_refused_when_null():
    reg = ov.Registry()
    reg.register({"name": "Odd", "collection": "odd", "timestamps": False, "fields": {"a,b": "string", "c": "string"}})
    for backend in sql_harness.ENGINES:
        for cmd in (command("insertOne", "odd", doc={"_id": "o1", "a,b": None, "c": "x"}),
                    command("insertMany", "odd", docs=[{"_id": "o1", "a,b": None, "c": "x"}])):
            with pytest.raises(RuntimeError, match="a,b"):
                reg.dialect_translate(backend, cmd)
