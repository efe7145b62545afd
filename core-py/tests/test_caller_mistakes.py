"""A caller's mistake gets an error, never a silent answer: an argument of the
wrong kind raises TypeError naming it, an insert that would store a
"creator" document without an owner is refused, and a document a write hands
back to a context holds only what that context may read, with no made-up
value for a field hidden from it."""
import collections

import pytest

import orvane_py as ov
from sql_harness import Table

MEMBER = {"userId": "u1", "roles": ["member"]}
MODERATOR = {"userId": "m1", "roles": ["moderator"]}
INTERNAL = {"internal": True}
DENIED = "ERR_PERMISSION:无写入权限"

MODELS = [
    # A member writes and reads its own notes; `moderatorNote` and the
    # computed `flag` only a moderator reads.
    {"name": "Note", "collection": "notes", "idPrefix": "n_", "timestamps": False,
     "read": ["creator", "moderator"], "write": ["creator", "moderator"],
     "fields": {"text": "string", "moderatorNote": {"type": "string", "read": ["moderator"]},
                "pinned": {"type": "boolean", "default": False}, "createdBy": "string"},
     "relations": {"replies": {"model": "Reply", "type": "many", "localField": "_id", "foreignField": "noteId"}},
     "computes": {"summary": {"fn": True, "fnRef": "summary", "depends": ["text"], "type": "string"},
                  "flag": {"fn": True, "fnRef": "flag", "type": "string", "read": ["moderator"]}}},
    {"name": "Reply", "collection": "replies", "idPrefix": "r_", "timestamps": False,
     "read": ["creator", "moderator"], "write": ["creator", "moderator"],
     "fields": {"noteId": "string", "body": "string", "createdBy": "string"}},
    # Anyone writes, only the creator reads: the write rule names no role.
    {"name": "Draft", "collection": "drafts", "idPrefix": "d_", "timestamps": False, "read": ["creator"],
     "fields": {"body": "string", "createdBy": "string"}},
    # No "creator" rule at all.
    {"name": "Tag", "collection": "tags", "idPrefix": "t_", "timestamps": False,
     "fields": {"label": "string", "weight": {"type": "int", "read": ["moderator"]}}},
    # Anyone writes, only a moderator reads.
    {"name": "Inbox", "collection": "inbox", "idPrefix": "i_", "timestamps": False, "read": ["moderator"],
     "fields": {"msg": "string", "seen": {"type": "boolean", "default": False}}},
]


@pytest.fixture
def reg():
    r = ov.Registry()
    for d in MODELS:
        r.register(d)
    r.set_exempt_roles(["ops"])
    # A scribe inserts tags that are its own, by RBAC rather than by rule.
    r.set_rbac({"grants": [{"role": "scribe", "model": "Tag", "actions": ["read", "insert", "update"],
                              "ownerOnly": True}]})
    r.set_fn("summary", lambda doc: (doc.get("text") or "")[:2])
    r.set_fn("flag", lambda doc: "ok")
    return r


# ---------------------------------------------------------------- arguments of the wrong kind

NOTE_QUERY = "Note(condition: @c) { text }"


@pytest.mark.parametrize("call, message", [
    # A list of pairs read as no parameters would drop the condition and read
    # every row the context may read.
    (lambda r: r.plan_query(NOTE_QUERY, [("c", {"text": "a"})], MEMBER),
     "plan_query() argument 'params' must be dict or None, not list"),
    (lambda r: r.plan_query_one(NOTE_QUERY, '{"c": {"text": "a"}}', MEMBER),
     "plan_query_one() argument 'params' must be dict or None, not str"),
    (lambda r: r.plan_query_with_count(NOTE_QUERY, [("c", 1)], MEMBER),
     "plan_query_with_count() argument 'params' must be dict or None, not list"),
    (lambda r: r.build_pipeline(NOTE_QUERY, [("c", 1)], MEMBER),
     "build_pipeline() argument 'params' must be dict or None, not list"),
    (lambda r: r.resolve_page("Note { text }", [("page", 2)]),
     "resolve_page() argument 'params' must be dict or None, not list"),
    (lambda r: r.plan_federated(NOTE_QUERY, ("c",), MEMBER),
     "plan_federated() argument 'params' must be dict or None, not tuple"),
    # A JSON text taken for no data would insert a document without fields.
    (lambda r: r.plan_insert("Note", '{"text": "hi"}', new_id="n_1", ctx=MEMBER),
     "plan_insert() argument 'data' must be dict or None, not str"),
    (lambda r: r.plan_upsert("Note", {"_id": "n_1"}, '{"text": "hi"}', ctx=MEMBER),
     "plan_upsert() argument 'data' must be dict or None, not str"),
    # An update of nothing but the stamps.
    (lambda r: r.plan_update_many("Tag", {"label": "a"}, '{"label": "b"}', ctx=MEMBER),
     "plan_update_many() argument 'data' must be dict or None, not str"),
    (lambda r: r.plan_update("Tag", {"_id": "t_1"}, [("label", "b")], ctx=MEMBER),
     "plan_update() argument 'data' must be dict or None, not list"),
    # A lone document taken for no documents would plan nothing.
    (lambda r: r.plan_insert_many("Note", {"text": "hi"}, new_ids=["n_1"], ctx=MEMBER),
     "plan_insert_many() argument 'docs' must be list, tuple or None, not dict"),
    # A number meant as `now` in the place of `options`.
    (lambda r: r.plan_update("Note", {"_id": "n_1"}, {"text": "x"}, 1_700_000_000, ctx=MODERATOR),
     "plan_update() argument 'options' must be dict or None, not int"),
    (lambda r: r.plan_upsert("Note", {"_id": "n_1"}, {"text": "x"}, 1_700_000_000, ctx=MODERATOR),
     "plan_upsert() argument 'options' must be dict or None, not int"),
    # "Nothing to archive" would let the host delete without the archive copy.
    (lambda r: r.plan_archive_docs("Note", {"_id": "n_1", "text": "hi"}, now=5),
     "plan_archive_docs() argument 'docs' must be list, tuple or None, not dict"),
], ids=["query-params-list", "query-one-params-text", "count-params-list", "pipeline-params-list",
        "page-params-list", "federated-params-tuple", "insert-data-text", "upsert-data-text",
        "update-many-data-text", "update-data-list",
        "insert-many-docs-dict", "update-options-number", "upsert-options-number", "archive-docs-dict"])
def test_an_argument_of_the_wrong_kind_is_named(reg, call, message):
    with pytest.raises(TypeError) as e:
        call(reg)
    assert str(e.value) == message
    assert not hasattr(e.value, "code")


@pytest.mark.parametrize("call, check", [
    (lambda r: r.plan_query(NOTE_QUERY, collections.OrderedDict(c={"text": "a"}), MEMBER),
     lambda p: "text" in str(p["commands"][0])),
    (lambda r: r.plan_query(NOTE_QUERY, None, MEMBER), lambda p: p["mode"] == "find"),
    (lambda r: r.resolve_page("Note { text }"), lambda p: p == {"page": 0, "pageSize": 50}),
    (lambda r: r.plan_insert_many("Note", ({"text": "a"},), new_ids=["n_1"], ctx=MEMBER),
     lambda p: p["command"]["docs"][0]["text"] == "a"),
    (lambda r: r.plan_insert_many("Note", None, ctx=MEMBER), lambda p: p == {"command": None, "returns": []}),
    (lambda r: r.plan_archive_docs("Note", [], now=5), lambda p: p == {"command": None}),
    (lambda r: r.plan_insert("Tag", None, new_id="t_1"), lambda p: p["command"]["doc"] == {"_id": "t_1"}),
    (lambda r: r.plan_update("Note", {"_id": "n_1"}, {"text": "x"}, None, ctx=MODERATOR), lambda p: "command" in p),
], ids=["dict-subclass", "params-none", "params-left-out", "docs-tuple", "docs-none", "archive-empty",
        "data-none", "options-none"])
def test_the_kinds_that_mean_something_still_plan(reg, call, check):
    assert check(call(reg))


# ---------------------------------------------------------------- the owner of a new document

def insert(r, model, ctx):
    return r.plan_insert(model, {"createdBy": "other"}, new_id="x_1", ctx=ctx)["command"]["doc"]


def insert_many(r, model, ctx):
    return r.plan_insert_many(model, [{"createdBy": "other"}], new_ids=["x_1"], ctx=ctx)["command"]["docs"][0]


def upsert(r, model, ctx):
    update = r.plan_upsert(model, {"_id": "x_1"}, {"createdBy": "other"}, ctx=ctx)["command"]["update"]
    return update.get("$setOnInsert", {})


def mutation(r, model, ctx):
    return r.plan_mutation(model, {"createdBy": "other"}, new_ids=["x_1"], ctx=ctx)["steps"][0]["command"]["doc"]


def nested_upsert(r, model, ctx):
    # A reply named by its `_id` is upserted under its note.
    plan = r.plan_mutation("Note", {"_id": "n_1", "replies": [{"_id": "x_1"}]}, ctx=ctx)
    return plan["steps"][1]["command"]["update"].get("$setOnInsert", {})


WAYS = [insert, insert_many, upsert, mutation, nested_upsert]
NO_OWNER = object()
OWNER_CASES = [
    # No user id (a misspelt key, an empty one) and only "creator" to admit it.
    ("misspelt-user-id", "Note", {"userID": "u1", "roles": ["member"]}, DENIED),
    ("empty-user-id", "Note", {"userId": "", "roles": ["member"]}, DENIED),
    ("write-rule-names-no-role", "Draft", {"roles": ["member"]}, DENIED),
    # Admitted by role, or a system call: inserts as before, with no owner
    # from the context.
    ("named-role", "Note", {"roles": ["moderator"]}, NO_OWNER),
    ("exempt-role", "Note", {"roles": ["ops"]}, NO_OWNER),
    ("internal", "Note", {"internal": True}, "other"),
    ("no-context", "Note", None, "other"),
    ("user", "Note", MEMBER, "u1"),
    ("no-creator-rule", "Tag", {"roles": ["member"]}, NO_OWNER),
    ("owner-only-grant-no-user-id", "Tag", {"roles": ["scribe"]}, DENIED),
    ("owner-only-grant", "Tag", {"userId": "u1", "roles": ["scribe"]}, "u1"),
]


@pytest.mark.parametrize("way, model, ctx, owner", [
    pytest.param(way, model, ctx, owner, id=f"{way.__name__}-{name}")
    for way in WAYS for name, model, ctx, owner in OWNER_CASES
    # The nested case writes replies under a note.
    if way is not nested_upsert or model == "Note"
])
def test_a_new_document_has_an_owner_or_is_refused(reg, way, model, ctx, owner):
    if way is nested_upsert:
        model = "Reply"
    if owner == DENIED:
        with pytest.raises(RuntimeError) as e:
            way(reg, model, ctx)
        assert str(e.value) == DENIED
        assert getattr(e.value, "code") == "permission_denied"
        return
    doc = way(reg, model, ctx)
    if owner is NO_OWNER:
        assert "createdBy" not in doc
    elif ctx is not None and not ctx.get("internal") or way not in (upsert, nested_upsert):
        assert doc["createdBy"] == owner
    else:
        # A system call's upsert writes the owner it names in `$set`, not on
        # insert only.
        assert "createdBy" not in doc


def test_an_update_that_may_insert_follows_the_owner_rule(reg):
    with pytest.raises(RuntimeError) as e:
        reg.plan_update("Draft", {"_id": "d_1"}, {"body": "b"}, {"upsert": True}, ctx={"roles": ["member"]})
    assert str(e.value) == DENIED
    plan = reg.plan_update("Draft", {"_id": "d_1"}, {"body": "b"}, {"upsert": True}, ctx=MEMBER)
    assert plan["command"]["update"]["$setOnInsert"] == {"createdBy": "u1"}


# ---------------------------------------------------------------- what a write hands back

STORED = {"_id": "n_1", "text": "hello", "createdBy": "u1"}
MEMBER_VIEW = {"_id": "n_1", "text": "hello", "createdBy": "u1", "pinned": False, "summary": "he"}
WHOLE = {**MEMBER_VIEW, "moderatorNote": "", "flag": "ok"}


@pytest.mark.parametrize("call, expected", [
    # The README's loop: the document a findOneAndUpdate gave back, finished
    # for the member who wrote it.
    (lambda r: r.apply_write_defaults("Note", STORED, ctx=MEMBER), MEMBER_VIEW),
    # A hidden field the host left in is not handed on either.
    (lambda r: r.apply_write_defaults("Note", {**STORED, "moderatorNote": "spam?"}, ctx=MEMBER), MEMBER_VIEW),
    # Contexts that read everything, and no context, get what they got before.
    (lambda r: r.apply_write_defaults("Note", STORED, ctx=MODERATOR), WHOLE),
    (lambda r: r.apply_write_defaults("Note", STORED, ctx=INTERNAL), WHOLE),
    (lambda r: r.apply_write_defaults("Note", STORED), WHOLE),
    (lambda r: r.plan_insert("Note", {"text": "hello"}, new_id="n_1", ctx=MEMBER)["returns"], MEMBER_VIEW),
    (lambda r: r.plan_insert_many("Note", [{"text": "hello"}], new_ids=["n_1"], ctx=MEMBER)["returns"],
     [MEMBER_VIEW]),
    (lambda r: r.plan_insert("Note", {"text": "hello", "createdBy": "u1"}, new_id="n_1")["returns"], WHOLE),
    (lambda r: r.plan_insert("Note", {"text": "hello", "createdBy": "u1"}, new_id="n_1",
                             ctx=dict(MODERATOR, internal=True))["returns"], WHOLE),
    # An RBAC grant that narrows what the member reads narrows it here too.
    (lambda r: r.with_policy({"rbac": {"mode": "overlay", "roles": {"member": 1}, "grants": [
        {"role": "member", "model": "Note", "actions": ["read", "insert", "update"], "readFields": ["_id", "text"]},
    ]}}).apply_write_defaults("Note", STORED, ctx=MEMBER), {"_id": "n_1", "text": "hello"}),
    # A field only a moderator reads on a model without owner rule.
    (lambda r: r.plan_insert("Tag", {"label": "a"}, new_id="t_1", ctx=MEMBER)["returns"],
     {"_id": "t_1", "label": "a"}),
    (lambda r: r.plan_insert("Tag", {"label": "a"}, new_id="t_1", ctx=MODERATOR)["returns"],
     {"_id": "t_1", "label": "a", "weight": 0}),
    # A context that may write the model but not read it learns only the `_id`.
    (lambda r: r.plan_insert("Inbox", {"msg": "hi"}, new_id="i_1", ctx=MEMBER)["returns"], {"_id": "i_1"}),
    (lambda r: r.apply_write_defaults("Inbox", {"_id": "i_1", "msg": "hi"}, ctx=MEMBER), {"_id": "i_1"}),
    # What is not a document comes back as it is.
    (lambda r: r.apply_write_defaults("Note", None, ctx=MEMBER), None),
], ids=["member", "member-hidden-given", "moderator", "internal", "no-context", "insert-member",
        "insert-many-member", "insert-no-context", "insert-internal", "rbac-read-fields", "tag-member", "tag-moderator",
        "write-only-model", "write-only-model-defaults", "not-a-document"])
def test_a_written_document_shows_only_what_the_context_reads(reg, call, expected):
    assert call(reg) == expected


def test_apply_write_defaults_takes_ctx_by_name_and_position(reg):
    assert reg.apply_write_defaults("Note", STORED, MEMBER) == MEMBER_VIEW
    with pytest.raises(TypeError, match="ctx 必须是 dict 或 None"):
        reg.apply_write_defaults("Note", STORED, "member")


# The README's update loop on every executor: probe, update, run the
# findOneAndUpdate, finish the document for the caller.

NOTES = Table("notes", {"text": "text", "moderatorNote": "text", "pinned": "bool", "createdBy": "text"})
LOOP = pytest.mark.parametrize("ctx, expected", [
    (MEMBER, {**MEMBER_VIEW, "text": "hey"}),
    (MODERATOR, {**WHOLE, "text": "hey"}),
], ids=["member", "moderator"])


def update_loop(r, run, ctx):
    """`run` gives the one document a findOne or findOneAndUpdate returns."""
    plan = r.plan_update("Note", {"_id": "n_1"}, {"text": "hey"}, ctx=ctx)
    if "needsProbe" in plan:
        found = run(plan["needsProbe"])
        plan = r.plan_update("Note", {"_id": "n_1"}, {"text": "hey"}, ctx=ctx,
                             probe_found=found is not None, probe_doc=found)
    return r.apply_write_defaults("Note", run(plan["command"]), ctx=ctx)


@LOOP
def test_the_update_loop_on_the_local_evaluator(reg, ctx, expected):
    collections = {"notes": [dict(STORED)]}

    def run(command):
        reply = reg.local_eval(collections, command)
        collections.update(reply["collections"])
        return reply["result"]
    assert update_loop(reg, run, ctx) == expected


@LOOP
def test_the_update_loop_on_sql(reg, engine, ctx, expected):
    engine.create(NOTES)
    engine.insert(NOTES, [STORED])

    def run(command):
        docs = []
        for stmt in reg.dialect_translate(engine.backend, command)["stmts"]:
            rows = engine.run_stmt(stmt)
            if stmt["rowShape"] is not None:
                docs = reg.restore_rows(stmt["rowShape"], rows)
        return docs[0] if docs else None
    assert update_loop(reg, run, ctx) == expected
