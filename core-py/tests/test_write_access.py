"""Writes fail closed: no plan writes, seeds or reveals what the context may
not, and owners stay owners.

Each write is planned as a host would plan it (the permission probe run and
answered) and executed on the local evaluator and on the `engine` fixture's
SQL engine; what is stored afterwards is read back through a plain find.
"""
import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table

MEMBER = {"userId": "m1", "roles": ["member"]}
OTHER = {"userId": "m2", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
INTERNAL = {"internal": True}
DENIED = "permission_denied"

MODELS = [
    # A member writes its own posts; `status` only an admin writes, `secret`
    # and `prefs` only an admin reads.
    {"name": "Post", "collection": "posts", "timestamps": False, "read": ["creator", "admin"],
     "write": ["creator", "admin"],
     "fields": {"title": "string", "status": {"type": "string", "write": ["admin"]},
                "secret": {"type": "string", "read": ["admin"]}, "createdBy": "string", "meta": "object",
                "prefs": {"type": "object", "read": ["admin"]}}},
    {"name": "User", "collection": "users", "timestamps": False,
     "fields": {"name": "string", "visits": "number", "role": {"type": "string", "write": ["admin"]},
                "salary": {"type": "number", "read": ["admin"], "write": ["admin"]},
                "email": {"type": "string", "read": ["admin"]}},
     "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}]},
    # Written by everyone, read by admins only.
    {"name": "Log", "collection": "logs", "timestamps": False, "read": ["admin"],
     "fields": {"msg": "string", "level": "string"}},
    # Stamped and named by the host.
    {"name": "Note", "collection": "notes", "idPrefix": "n_", "read": ["creator", "admin"],
     "fields": {"text": "string", "createdBy": "string"}},
]
TABLES = [
    Table("posts", {"title": "text", "status": "text", "secret": "text", "createdBy": "text", "meta": "json",
                    "prefs": "json"}),
    Table("users", {"name": "text", "visits": "int", "role": "text", "salary": "int", "email": "text"}),
    Table("logs", {"msg": "text", "level": "text"}),
    Table("notes", {"text": "text", "createdBy": "text", "createdAt": "int", "updatedAt": "int"}),
]
SEED = {
    "posts": [{"_id": "p1", "title": "mine", "status": "draft", "secret": "S-BOB", "createdBy": "m1"},
              {"_id": "p2", "title": "theirs", "status": "draft", "secret": "S-ANN", "createdBy": "m2"}],
    "users": [{"_id": "u1", "name": "Ann", "visits": 1, "role": "user", "salary": 10}],
    "logs": [{"_id": "l1", "msg": "boot", "level": "debug"}],
    "notes": [],
}


def registry(rbac=None):
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    if rbac is not None:
        reg.set_rbac(rbac)
    return reg


class Store:
    """One executor holding the seed data: the local evaluator over a
    snapshot, or a SQL engine."""

    def __init__(self, db):
        self.db = db
        self.snapshot = {k: [dict(d) for d in v] for k, v in SEED.items()}
        if db is not None:
            db.create(*TABLES)
            for table in TABLES:
                db.insert(table, SEED[table.collection])

    def run(self, reg, command):
        """The documents a command returns: a list for a find, the document
        (or None) for a findOneAndUpdate, None for other writes."""
        if self.db is None:
            reply = reg.local_eval(self.snapshot, command)
            self.snapshot = dict(reply["collections"])
            return reply["result"]
        docs = None
        for stmt in reg.dialect_translate(self.db.backend, command)["stmts"]:
            rows = self.db.run_stmt(stmt)
            if stmt["rowShape"] is not None:
                docs = reg.restore_rows(stmt["rowShape"], rows)
        if command["kind"] == "findOneAndUpdate":
            return docs[0] if docs else None
        return docs

    def stored(self, reg, collection):
        docs = self.run(reg, {"kind": "find", "collection": collection, "filter": {}})
        return sorted(docs, key=lambda d: d["_id"])


@pytest.fixture(params=["local", *sql_harness.ENGINES])
def store(request):
    if request.param == "local":
        yield Store(None)
        return
    db = sql_harness.opened(lambda: sql_harness.open_engine(request.param))
    try:
        yield Store(db)
    finally:
        db.close()


def write(store, reg, plan_call):
    """Plans a write (answering a permission probe as the host would) and runs
    its command; returns what the command returned."""
    plan = plan_call(reg, None)
    if "needsProbe" in plan:
        probe = plan["needsProbe"]
        found = store.run(reg, {**probe, "kind": "find"})
        plan = plan_call(reg, found[0] if found else None)
    return store.run(reg, plan["command"])


def update(model, condition, data, ctx, options=None):
    def call(reg, found):
        probe = {} if found is None else {"probe_found": True, "probe_doc": found}
        return reg.plan_update(model, condition, data, options, 0, ctx, **probe)
    return call


def refusal(call):
    with pytest.raises(RuntimeError) as err:
        call()
    return getattr(err.value, "code", None)


# ---------------------------------------------------------------- upsert by update

ENFORCE = {"mode": "enforce", "roles": {"editor": 1, "writer": 1}, "grants": [
    {"role": "editor", "model": "User", "actions": ["read", "update"]},
    {"role": "writer", "model": "User", "actions": ["read", "insert", "update"]},
]}
EDITOR = {"userId": "e1", "roles": ["editor"]}
WRITER = {"userId": "w1", "roles": ["writer"]}


@pytest.mark.parametrize("value", [True, 1, "yes", {}], ids=["true", "one", "text", "object"])
def test_an_update_that_may_insert_needs_the_insert_right(value):
    reg = registry(ENFORCE)
    code = refusal(lambda: reg.plan_update("User", {"_id": "new1"}, {"name": "n"}, {"upsert": value}, ctx=EDITOR))
    assert code == DENIED
    # Without the option (or with it false) the editor updates as before.
    for options in (None, {"upsert": False}, {"upsert": None}):
        assert "command" in reg.plan_update("User", {"_id": "u1"}, {"name": "n"}, options, ctx=EDITOR)


def test_an_update_upsert_with_both_rights_creates_and_keeps_operators(store):
    reg = registry(ENFORCE)
    created = write(store, reg, update("User", {"_id": "new1"}, {"$inc": {"visits": 2}, "$set": {"name": "n"}},
                                       WRITER, {"upsert": True}))
    assert created == {"_id": "new1", "name": "n", "visits": 2}
    assert store.stored(reg, "users")[0] == {"_id": "new1", "name": "n", "visits": 2}


def test_an_update_upsert_gets_the_insert_rules(store):
    reg = registry()
    # A stamped model gets its creation time and owner on insert only; a model
    # that names its documents needs the `_id` in the condition.
    plan = reg.plan_update("Note", {"_id": "n_1"}, {"text": "t", "createdBy": "m2"}, {"upsert": True}, 5, ADMIN)
    assert plan["command"]["update"] == {"$set": {"text": "t", "updatedAt": 5},
                                         "$setOnInsert": {"createdAt": 5, "createdBy": "a1"}}
    store.run(reg, plan["command"])
    assert store.stored(reg, "notes") == [
        {"_id": "n_1", "createdAt": 5, "createdBy": "a1", "text": "t", "updatedAt": 5}]
    with pytest.raises(RuntimeError, match="newId"):
        reg.plan_update("Note", {"text": "t"}, {"text": "u"}, {"upsert": True}, 5, ADMIN)
    # Internal calls name owners themselves; the creation time is every
    # inserted document's, whoever asks.
    for ctx in (INTERNAL, None):
        internal = reg.plan_update("Note", {"_id": "n_2"}, {"text": "t"}, {"upsert": True}, 5, ctx)
        assert internal["command"]["update"] == {"$set": {"text": "t", "updatedAt": 5},
                                                 "$setOnInsert": {"createdAt": 5}}


# ---------------------------------------------------------------- seeds

@pytest.mark.parametrize("model, condition", [
    ("Post", {"_id": "p9", "status": "published"}),
    ("Post", {"_id": "p9", "STATUS": "published"}),
    ("Post", {"_id": "p9", "$and": [{"status": "published"}]}),
    ("Post", {"_id": "p9", "status": {"$eq": "published"}}),
    ("Post", {"_id": "p9", "status": {"$in": ["published"]}}),
    ("Post", {"$or": [{"_id": "p9", "status": "published"}]}),
    ("Post", {"_id": "p9", "createdBy": "m2"}),
    ("User", {"_id": "u9", "role": "admin"}),
    # The insert drops a key the model does not declare; its seed must not
    # bring it back.
    ("User", {"name": "zed", "isAdmin": True}),
    # A member reads its own notes whole, so the read rule lets an undeclared
    # name through: only the seed check stands in the way.
    ("Note", {"_id": "n_9", "isAdmin": True}),
    ("Note", {"_id": "n_9", "createdBy": "m2"}),
], ids=["top-level", "spelled", "in-and", "eq", "in-of-one", "one-branch-or", "owner", "role", "undeclared",
        "undeclared-whole-reader", "owner-whole-reader"])
def test_upsert_conditions_seed_only_writable_fields(model, condition):
    reg = registry()
    assert refusal(lambda: reg.plan_upsert(model, condition, {"title": "t"}, new_id="x", ctx=MEMBER)) == DENIED
    assert refusal(lambda: reg.plan_update(model, condition, {"title": "t"}, {"upsert": True}, ctx=MEMBER)) == DENIED


def test_conditions_that_seed_nothing_or_writable_fields_pass(store):
    reg = registry()
    for condition in ({"_id": "p9", "title": "t"}, {"_id": "p8", "status": {"$ne": "published"}}):
        assert "command" in reg.plan_upsert("Post", condition, {"title": "t"}, ctx=MEMBER)
    # An admin seeds what it may write.
    plan = reg.plan_upsert("Post", {"_id": "p9", "status": "published"}, {"title": "t"}, ctx=ADMIN)
    store.run(reg, plan["command"])
    assert store.stored(reg, "posts")[-1] == {"_id": "p9", "createdBy": "a1", "status": "published", "title": "t"}


# ---------------------------------------------------------------- write conditions

@pytest.mark.parametrize("call", [
    lambda r: r.plan_update_many("Post", {"secret": {"$regex": "^S-BO"}}, {"title": "x"}, ctx=MEMBER),
    lambda r: r.plan_update("Post", {"SECRET": "S-BOB"}, {"title": "x"}, ctx=MEMBER),
    lambda r: r.plan_remove("Post", {"$expr": {"$eq": ["$$ROOT.secret", "S-BOB"]}}, ctx=MEMBER),
    lambda r: r.plan_upsert("Post", {"_id": "p1", "secret": "S-BOB"}, {"title": "x"}, ctx=MEMBER),
    lambda r: r.plan_update("Post", {"_id": "p1"}, {"title": "x"}, {"sort": {"secret": 1}}, ctx=MEMBER),
    lambda r: r.plan_update_many("Log", {"level": "debug"}, {"msg": "x"}, ctx=MEMBER),
    lambda r: r.plan_remove("Log", {"_id": {"$regex": "^l"}}, ctx=MEMBER),
    # Only equality and "$in" name documents by identity; the others tell
    # which identifiers exist.
    lambda r: r.plan_update_many("Log", {"_id": {"$nin": []}}, {"msg": "x"}, ctx=MEMBER),
    lambda r: r.plan_remove("Log", {"_id": {"$ne": "l0"}}, ctx=MEMBER),
    lambda r: r.plan_update_many("Log", {"_id": {"$gte": "l"}}, {"msg": "x"}, ctx=MEMBER),
    # Identity takes values only: a store whose host decodes Extended JSON
    # reads a pattern among "$in"'s values as a match on every identifier.
    lambda r: r.plan_update_many("Log", {"_id": {"$in": [{"$regularExpression": {"pattern": "^l", "options": ""}}]}},
                                 {"msg": "x"}, ctx=MEMBER),
    lambda r: r.plan_remove("Log", {"_id": {"$in": ["l0", {"$regex": "^l", "$options": ""}]}}, ctx=MEMBER),
    lambda r: r.plan_update("Log", {"_id": {"$eq": {"$gt": ""}}}, {"msg": "x"}, ctx=MEMBER),
    lambda r: r.plan_mutation("User", {"email": "ann@x", "name": "A"}, ctx=MEMBER),
], ids=["update-many-regex", "spelled", "expr-variable", "upsert", "options-sort", "unreadable-model",
        "unreadable-model-id-regex", "unreadable-model-id-nin", "unreadable-model-id-ne", "unreadable-model-id-range",
        "unreadable-model-id-in-pattern", "unreadable-model-id-in-legacy-pattern", "unreadable-model-id-eq-operator",
        "mutation-key"])
def test_write_conditions_do_not_probe_hidden_values(call):
    reg = registry()
    assert refusal(lambda: call(reg)) == DENIED


@pytest.mark.parametrize("call", [
    lambda r, probe: r.plan_update("Post", {"_id": "p1"}, {"$set": {"secret.x": 1}}, ctx=MEMBER, **probe),
    lambda r, probe: r.plan_update_many("Post", {"_id": "p1"}, {"secret.x": 1}, ctx=MEMBER),
    lambda r, probe: r.plan_update_many("Post", {"_id": "p1"}, {"$set": {"prefs.x": 1}}, ctx=MEMBER),
    lambda r, probe: r.plan_update("Post", {"_id": "p1"}, {"$rename": {"title": "secret.x"}}, ctx=MEMBER, **probe),
    # A model written but not read hides every field, though none has a read rule.
    lambda r, probe: r.plan_update("Log", {"_id": "l1"}, {"$set": {"msg.probe": 1}}, ctx=MEMBER),
    lambda r, probe: r.plan_update("Log", {"_id": "l1"}, {"$rename": {"msg.code": "level"}}, ctx=MEMBER),
], ids=["update", "update-many", "update-many-object", "rename-target", "unreadable-model",
        "unreadable-model-rename-source"])
def test_a_write_below_a_hidden_field_is_refused(call):
    # What the path meets tells what the field holds: MongoDB refuses
    # "secret.x" over a text and quotes the element ("Cannot create field 'x'
    # in element {secret: ...}"), the local evaluator names its type.
    reg = registry()
    probe = {"probe_found": True, "probe_doc": {"_id": "p1", "createdBy": "m1"}}
    assert refusal(lambda: call(reg, probe)) == DENIED
    # A whole hidden field is still written, and below a readable one.
    assert "command" in reg.plan_update("Post", {"_id": "p1"}, {"secret": "s", "meta.x": 1}, ctx=MEMBER, **probe)
    assert "command" in reg.plan_update_many("Post", {"_id": "p1"}, {"$unset": {"prefs.x": ""}}, ctx=MEMBER)
    # Those who read the field write below it.
    assert "command" in reg.plan_update_many("Post", {"_id": "p1"}, {"prefs.x": 1}, ctx=ADMIN)


def test_a_model_written_but_not_read_is_written_by_identity(store):
    reg = registry()
    write(store, reg, lambda r, _: r.plan_update_many("Log", {"_id": {"$in": ["l1", {"$oid": "6" * 24}]}},
                                                      {"msg": "m"}, ctx=MEMBER))
    write(store, reg, update("Log", {"_id": "l1"}, {"level": "info"}, MEMBER))
    assert store.stored(reg, "logs") == [{"_id": "l1", "level": "info", "msg": "m"}]
    # Admins still filter by anything.
    write(store, reg, lambda r, _: r.plan_update_many("Post", {"secret": {"$regex": "^S-BO"}}, {"title": "x"},
                                                      ctx=ADMIN))
    assert [p["title"] for p in store.stored(reg, "posts")] == ["x", "theirs"]


# ---------------------------------------------------------------- owners

@pytest.mark.parametrize("data", [
    {"title": "t", "createdBy": "m2"},
    {"$set": {"title": "t", "createdBy": "m2"}},
    {"$set": {"createdBy.x": "m2", "title": "t"}},
    {"$unset": {"createdBy": ""}, "$set": {"title": "t"}},
], ids=["plain", "set", "set-path", "unset"])
@pytest.mark.parametrize("ctx", [MEMBER, {**ADMIN, "userId": "m1"}], ids=["owner", "admin"])
def test_owners_stay_owners(store, data, ctx):
    reg = registry()
    try:
        write(store, reg, update("Post", {"_id": "p1"}, data, ctx))
    except RuntimeError as e:
        # Dropping the owner may leave nothing to write.
        assert "没有提供要更新的字段" in str(e), str(e)
    [p1] = [p for p in store.stored(reg, "posts") if p["_id"] == "p1"]
    assert p1["createdBy"] == "m1"


def test_renames_never_touch_the_owner():
    # No executor here runs "$rename"; the plan a store would run keeps the
    # owner out of it all the same.
    reg = registry()
    for ctx in (MEMBER, ADMIN):
        plan = reg.plan_update("Post", {"_id": "p1"}, {"$rename": {"title": "createdBy", "createdBy": "status",
                                                                   "status": "title"}},
                               ctx=ctx, probe_found=True, probe_doc={"_id": "p1", "createdBy": "m1"})
        assert plan["command"]["update"].get("$rename") == (None if ctx is MEMBER else {"status": "title"})


def test_internal_callers_set_owners(store):
    reg = registry()
    write(store, reg, update("Post", {"_id": "p1"}, {"createdBy": "m2"}, INTERNAL))
    assert store.stored(reg, "posts")[0]["createdBy"] == "m2"


def test_an_upsert_never_hands_over_a_stored_document(store):
    reg = registry()
    plan = reg.plan_upsert("Post", {"_id": "p1"}, {"title": "t", "createdBy": "m2"}, ctx=MEMBER)
    store.run(reg, plan["command"])
    assert store.stored(reg, "posts")[0] == {"_id": "p1", "createdBy": "m1", "secret": "S-BOB", "status": "draft",
                                             "title": "t"}


# ---------------------------------------------------------------- mixed documents

@pytest.mark.parametrize("ctx", [MEMBER, ADMIN, INTERNAL, None], ids=["member", "admin", "internal", "none"])
def test_update_documents_mixing_operators_and_fields_are_refused(ctx):
    reg = registry()
    for call in (lambda: reg.plan_update("User", {"_id": "u1"}, {"$set": {"name": "t"}, "role": "HACKED"}, ctx=ctx),
                 lambda: reg.plan_update_many("User", {"_id": "u1"}, {"$set": {"name": "t"}, "role": "X"}, ctx=ctx)):
        with pytest.raises(RuntimeError, match="混用了操作符键与字段键 \"role\""):
            call()


# ---------------------------------------------------------------- returned documents

def test_writes_return_only_what_the_context_reads(store):
    reg = registry()
    mine = write(store, reg, update("Post", {"_id": "p1"}, {"title": "t"}, MEMBER))
    assert mine == {"_id": "p1", "createdBy": "m1", "status": "draft", "title": "t"}
    upserted = store.run(reg, reg.plan_upsert("Post", {"_id": "p1"}, {"title": "u"}, ctx=MEMBER)["command"])
    assert upserted == {"_id": "p1", "createdBy": "m1", "status": "draft", "title": "u"}
    # A model the context writes but may not read returns its identity alone.
    logged = write(store, reg, update("Log", {"_id": "l1"}, {"msg": "m"}, MEMBER))
    assert logged == {"_id": "l1"}
    # Those who may read everything get the whole document, as before.
    whole = write(store, reg, update("Post", {"_id": "p1"}, {"title": "v"}, ADMIN))
    assert whole == {"_id": "p1", "createdBy": "m1", "secret": "S-BOB", "status": "draft", "title": "v"}
    assert "projection" not in reg.plan_update("Post", {"_id": "p1"}, {"title": "v"}, ctx=ADMIN)["command"]["options"]
    # The caller's own projection cannot widen it.
    plan = reg.plan_update("Post", {"_id": "p1"}, {"title": "w"}, {"projection": {"secret": 1}}, ctx=OTHER,
                           probe_found=True, probe_doc={"_id": "p1", "createdBy": "m2"})
    assert plan["command"]["options"]["projection"] == {"_id": 1, "createdBy": 1, "meta": 1, "status": 1, "title": 1}


# ---------------------------------------------------------------- owner condition once

def test_an_owner_only_grant_beside_the_creator_rule_lets_the_owner_upsert(store):
    reg = registry({"grants": [{"role": "member", "model": "Post", "actions": ["read", "insert", "update"],
                                "ownerOnly": True}]})
    plan = reg.plan_upsert("Post", {"_id": "p8"}, {"title": "new"}, ctx=MEMBER)
    assert plan["command"]["filter"] == {"$and": [{"createdBy": "m1"}, {"_id": "p8"}]}
    store.run(reg, plan["command"])
    assert store.stored(reg, "posts")[-1] == {"_id": "p8", "createdBy": "m1", "title": "new"}
    steps = reg.plan_mutation("Post", {"_id": "p7", "title": "nested"}, ctx=MEMBER)["steps"]
    assert steps[0]["command"]["filter"] == {"$and": [{"createdBy": "m1"}, {"$or": [{"_id": "p7"}]}]}
    store.run(reg, steps[0]["command"])
    assert [p["_id"] for p in store.stored(reg, "posts")] == ["p1", "p2", "p7", "p8"]


@pytest.mark.parametrize("grant", [{"condition": {"status": "draft"}}, {"ownerOnly": True},
                                   {"ownerOnly": True, "condition": {"status": "draft"}}],
                         ids=["row-condition", "owner-only", "owner-only-with-condition"])
def test_a_creator_writer_under_a_restricting_grant_writes_only_its_own(store, grant):
    # Both posts are drafts: the grant alone would let the member write the
    # other's post too.
    reg = registry({"grants": [{"role": "member", "model": "Post", "actions": ["read", "update"], **grant}]})
    write(store, reg, lambda r, _: r.plan_update_many("Post", {"title": {"$ne": "x"}}, {"title": "x"}, ctx=MEMBER))
    assert [(p["_id"], p["title"]) for p in store.stored(reg, "posts")] == [("p1", "x"), ("p2", "theirs")]
