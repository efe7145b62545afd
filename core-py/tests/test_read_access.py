"""Reads fail closed: a plan made for a context never filters, sorts or
returns a field the context may not read, on any executor, under any
spelling of the field's name, and never runs the caller's condition on a
row the context may not see.

Every read runs twice, as a host would run it, over two datasets that agree
on everything a member may read and differ in every hidden value (emails,
secret keys, salaries, post secrets, which hidden fields a user stores, the
hidden links from posts to their editors and reviewers, which lead to twin
users, the notes of other owners, the tickets a grant's condition leaves
out). A plan that let a hidden value through (as
a filter, a sort, a returned field, or an error raised on a hidden row)
would answer the two differently; a plan that is refused is refused before
anything runs. Each plan runs on the local evaluator and on the `engine`
fixture's SQL engine; the oracle attacks run on mongomock too.
"""
import contextlib
import copy
import random
import re

import mongomock  # test-only; tools/bootstrap.sh installs it
import pytest
from host_fill import filled
from mongo_native import to_native

import orvane_py as ov
import sql_harness
from sql_harness import Table

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
# Reads tickets, but RBAC narrows the fields to subject and status.
CLERK = {"userId": "c1", "roles": ["clerk"]}
HIDDEN = {"email", "secretKey", "salary", "secret", "editorId", "reviewer", "pinnedId"}


def definitions(suffix):
    return [
        {"name": "User", "collection": "users" + suffix, "timestamps": False,
         "fields": {"name": "string", "handle": "string", "email": {"type": "string", "read": ["admin"]},
                    "secretKey": {"type": "string", "read": ["admin"]},
                    "salary": {"type": "number", "read": ["admin"]}},
         "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                       "notes": {"model": "Note", "foreignField": "createdBy"}}},
        # A post's editor and reviewer are hidden, the users behind them are not.
        {"name": "Post", "collection": "posts" + suffix, "timestamps": False,
         "fields": {"title": "string", "authorId": "string",
                    "secret": {"type": "string", "read": ["admin"]},
                    "editorId": {"type": "string", "read": ["admin"]},
                    "reviewer": {"type": "string", "read": ["admin"]},
                    "pinnedId": {"type": "string", "read": ["admin"]}},
         "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                  "foreignField": "_id"},
                       "editedBy": {"model": "User", "type": "one", "localField": "editorId", "foreignField": "_id"},
                       "reviewedBy": {"model": "User", "type": "one", "localField": "reviewer",
                                      "foreignField": "handle"},
                       "pinned": {"model": "Comment", "type": "one", "localField": "pinnedId", "foreignField": "_id"}},
         "computes": {"lastReviewer": {"type": "string", "agg": {"$max": "reviewedBy.handle"}}}},
        # A member reads comments whole, but not the posts their compute joins.
        {"name": "Comment", "collection": "comments" + suffix, "timestamps": False,
         "fields": {"body": "string", "postId": "string"},
         "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}},
         "computes": {"postTitle": {"type": "string", "agg": {"$max": "post.title"}}}},
        # Each member reads (and writes) only the notes it owns.
        {"name": "Note", "collection": "notes" + suffix, "timestamps": False, "read": ["creator", "admin"],
         "write": ["creator", "admin"], "fields": {"text": "string", "createdBy": "string"},
         "relations": {"owner": {"model": "User", "type": "one", "localField": "createdBy",
                                 "foreignField": "_id"}}},
        # RBAC: a member reads and updates open tickets only; a clerk reads
        # every ticket but not its body, nor when it was marked deleted.
        {"name": "Ticket", "collection": "tickets" + suffix, "timestamps": False,
         "fields": {"subject": "string", "status": "string", "body": "string", "deletedAt": "number"}},
    ]


POLICY = {"mode": "overlay", "grants": [
    {"role": "member", "model": "Ticket", "actions": ["read", "update"], "condition": {"status": "open"}},
    {"role": "clerk", "model": "Ticket", "actions": ["read"], "readFields": ["subject", "status"]},
    # A triager reads the tickets whose status is a stored null.
    {"role": "triage", "model": "Ticket", "actions": ["read"], "condition": {"status": None}},
]}
TRIAGE = {"userId": "g1", "roles": ["triage"]}
# Other members whose ids differ from m1's only in a trailing blank or in case.
SPACED = {"userId": "m1 ", "roles": ["member"]}
CASED = {"userId": "M1", "roles": ["member"]}


# Dataset A and dataset B: the same visible values, every hidden value
# different (B orders and spells them the other way round, and its Bob stores
# neither email nor secret key). u4 is a twin of Ann, equal in every visible
# field but "_id": A's post p1 has Ann for editor, B's the twin.
def users(hidden):
    names = [("Ann", "ann"), ("Bob", "bob"), ("Cy", "cy"), ("Ann", "ann")]
    return [{"_id": f"u{i}", "name": n, "handle": h, **more}
            for i, ((n, h), more) in enumerate(zip(names, hidden), 1)]


DATA = {
    "A": {
        "users": users([{"email": "ann@x", "secretKey": "S-ANN", "salary": 10},
                        {"email": "bob@x", "secretKey": "S-BOB", "salary": 20},
                        {"email": "cy@x", "secretKey": "S-CY", "salary": 30},
                        {"email": "ann2@x", "secretKey": "S-ANN2", "salary": 5}]),
        "posts": [{"_id": "p1", "title": "one", "authorId": "u1", "secret": "alpha", "editorId": "u1",
                   "reviewer": "bob"},
                  {"_id": "p2", "title": "two", "authorId": "u2", "secret": "beta", "editorId": "u2",
                   "reviewer": "cy"},
                  {"_id": "p3", "title": "three", "authorId": "u2", "secret": "gamma"}],
    },
    "B": {
        "users": users([{"email": "zed@y", "secretKey": "K-9", "salary": 30},
                        {"salary": 10},
                        {"email": "xo@y", "secretKey": "K-7", "salary": 20},
                        {"email": "ann@y", "secretKey": "K-6", "salary": 5}]),
        "posts": [{"_id": "p1", "title": "one", "authorId": "u1", "secret": "gamma", "editorId": "u4",
                   "reviewer": "cy"},
                  {"_id": "p2", "title": "two", "authorId": "u2", "secret": "alpha", "editorId": "u2",
                   "reviewer": "bob"},
                  {"_id": "p3", "title": "three", "authorId": "u2", "secret": "beta"}],
    },
}
COMMENTS = [{"_id": "c1", "body": "hi", "postId": "p1"}, {"_id": "c2", "body": "yo", "postId": "p2"},
            {"_id": "c3", "body": "ok", "postId": "p3"}]
# Long enough that "^(x+x+)+$" backtracks past the local evaluator's match
# limit before it fails; short enough for Python's re in the SQLite harness.
BACKTRACKS = "x" * 22 + "!"
# A user whose name backtracks: only dataset A's hidden note n3 is its.
DATA["A"]["users"].append({"_id": "u5", "name": BACKTRACKS, "handle": "x", "email": "x@x", "secretKey": "S-X",
                           "salary": 1})
DATA["B"]["users"].append({"_id": "u5", "name": BACKTRACKS, "handle": "x", "email": "w@y", "secretKey": "K-1",
                           "salary": 2})
DATA["A"]["notes"] = [{"_id": "n1", "text": "groceries", "createdBy": "m1"},
                      {"_id": "n2", "text": "pin is 4721", "createdBy": "u2"},
                      {"_id": "n3", "text": BACKTRACKS, "createdBy": "u5"}]
DATA["B"]["notes"] = [{"_id": "n1", "text": "groceries", "createdBy": "m1"},
                      {"_id": "n2", "text": "pin is 0000", "createdBy": "u2"},
                      {"_id": "n3", "text": "short", "createdBy": "u2"}]
# Outside the member's grant: a status that is "open" but for a trailing
# blank; a stored null and a missing status, of which a triager reads the null.
MORE_TICKETS = [{"_id": "t3", "subject": "spaced", "status": "open ", "body": "b3"},
                {"_id": "t4", "subject": "unset", "status": None, "body": "b4"},
                {"_id": "t5", "subject": "bare", "body": "b5"}]
DATA["A"]["tickets"] = [{"_id": "t1", "subject": "printer", "status": "open", "body": "jammed"},
                        {"_id": "t2", "subject": "pin 4721", "status": "closed", "body": "alpha", "deletedAt": 2000},
                        *MORE_TICKETS]
DATA["B"]["tickets"] = [{"_id": "t1", "subject": "printer", "status": "open", "body": "jammed"},
                        {"_id": "t2", "subject": "pin 0000", "status": "closed", "body": "beta", "deletedAt": 500},
                        *MORE_TICKETS]
# Archived tickets: the closed one, which the member's grant leaves out,
# differs only in its body, which the clerk's leaves out.
for key, body in (("A", "gamma"), ("B", "delta")):
    DATA[key]["tickets_deleted"] = [
        {"_id": "t7", "subject": "spaced", "status": "open ", "body": "b7", "deletedAt": 4},
        {"_id": "t8", "subject": "toner", "status": "open", "body": "low", "deletedAt": 5},
        {"_id": "t9", "subject": "badge", "status": "closed", "body": body, "deletedAt": 6}]


def tables(suffix, collation="bytewise"):
    """The datasets' tables, their text compared byte-wise, under the
    server's default collation, or "folded" (case-insensitive)."""
    columns = {"users": {"name": "text", "handle": "text", "email": "text", "secretKey": "text", "salary": "int"},
               "posts": {"title": "text", "authorId": "text", "secret": "text", "editorId": "text",
                         "reviewer": "text", "pinnedId": "text"},
               "comments": {"body": "text", "postId": "text"},
               "notes": {"text": "text", "createdBy": "text"},
               "tickets": {"subject": "text", "status": "text", "body": "text", "deletedAt": "int"},
               "tickets_deleted": {"subject": "text", "status": "text", "body": "text", "deletedAt": "int"}}
    return [Table(collection_of(name, suffix), cols, default_collation=collation == "server-default",
                  folded=collation == "folded")
            for name, cols in columns.items()]


def collection_of(name, suffix):
    """The dataset's collection of `name`: an archive twin's carries the
    suffix of its model's collection before its own."""
    base, archived = (name[:-len("_deleted")], "_deleted") if name.endswith("_deleted") else (name, "")
    return base + suffix + archived


def registry(suffix):
    reg = ov.Registry()
    for d in definitions(suffix):
        reg.register(d)
    reg.set_rbac(POLICY)
    return reg


REGS = {"A": registry("_a"), "B": registry("_b")}


def snapshot(key):
    suffix = "_" + key.lower()
    data = dict(DATA[key], comments=COMMENTS)
    return {collection_of(name, suffix): docs for name, docs in data.items()}


def fill(db, key, collation="bytewise"):
    suffix = "_" + key.lower()
    docs = snapshot(key)
    for table in tables(suffix, collation):
        db.create(table)
        db.insert(table, docs[table.collection])


def fill_mongo(db, key):
    for name, docs in snapshot(key).items():
        db[name].insert_many(to_native(copy.deepcopy(docs)))


def run_read(reg, plan, execute):
    """A read plan run as a host runs it, two-phase plans included."""
    if plan["mode"] == "two_phase":
        ids = [d["_id"] for d in execute(plan["commands"][0])]
        docs = execute(filled(plan, lambda text: ids)["commands"][1])
        return reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    [command] = plan["commands"]
    return execute(command)


def run_plan(reg, plan, execute):
    """A read plan, a count command or a write plan, run as a host runs it."""
    if "mode" in plan:
        return run_read(reg, plan, execute)
    if "kind" in plan:
        return execute(plan)
    return execute(plan["command"] if "command" in plan else plan["deleteCommand"])


def run_sql(reg, db, command):
    answer = None
    for stmt in reg.dialect_translate(db.backend, command)["stmts"]:
        rows = db.run_stmt(stmt)
        if command["kind"] == "countDocuments":
            answer = rows[0]["count"]
        elif stmt["rowShape"] is not None:
            answer = reg.restore_rows(stmt["rowShape"], rows)
    return answer


def run_mongo(db, command):
    collection = db[command["collection"]]
    kind = command["kind"]
    condition = to_native(command.get("filter") or {})
    if kind == "find":
        cursor = collection.find(condition, command.get("projection") or None)
        if command.get("sort"):
            cursor = cursor.sort(list(command["sort"].items()))
        if command.get("skip"):
            cursor = cursor.skip(command["skip"])
        if command.get("limit"):
            cursor = cursor.limit(command["limit"])
        return list(cursor)
    if kind == "findOne":
        return collection.find_one(condition, command.get("projection"))
    if kind == "countDocuments":
        return collection.count_documents(condition)
    if kind == "aggregate":
        return list(collection.aggregate(to_native(command["pipeline"])))
    if kind == "updateMany":
        return collection.update_many(condition, to_native(command["update"])).matched_count
    if kind == "deleteMany":
        return collection.delete_many(condition).deleted_count
    if kind == "findOneAndUpdate":
        return collection.find_one_and_update(condition, to_native(command["update"]),
                                              projection=command["options"].get("projection"))
    raise AssertionError(f"no mongomock runner for {kind}")


def executor(reg, db, key):
    """Runs one command on the local evaluator (db None), mongomock or the SQL
    engine. Writes on the local evaluator leave the dataset as it was."""
    def execute(command):
        if db is None:
            return reg.local_eval(snapshot(key), command)["result"]
        if isinstance(db, mongomock.Database):
            return run_mongo(db, command)
        return run_sql(reg, db, command)
    return execute


NOT_PROBED = object()


def outcome(key, db, plan_call):
    """What one dataset answers: the documents, or the refusal. Planning
    failures are refusals; an engine's own error (an undeclared column) is
    kept by its class, which no hidden value can change. A write that asks
    for the permission probe is planned again with what the probe found,
    as a host does (`plan_call(reg, found)`)."""
    reg = REGS[key]
    execute = executor(reg, db, key)

    def planned(*found):
        try:
            return plan_call(reg, *found), None
        except RuntimeError as e:
            return None, ("refused", getattr(e, "code", None), str(e))
    try:
        plan, refusal = planned()
        if refusal is None and isinstance(plan, dict) and "needsProbe" in plan:
            found = execute({**plan["needsProbe"], "kind": "find"})
            plan, refusal = planned(found)
        if refusal is not None:
            return refusal
        return ("ok", run_plan(reg, plan, execute))
    except RuntimeError as e:  # the translation or the local evaluator refused the plan
        return ("untranslated", getattr(e, "code", None))
    except Exception as e:  # noqa: BLE001 - the engine refused the statement
        return ("engine", type(e).__name__)


def hidden_keys(value):
    if isinstance(value, dict):
        found = HIDDEN & set(value)
        for v in value.values():
            found |= hidden_keys(v)
        return found
    if isinstance(value, list):
        return set().union(*(hidden_keys(v) for v in value)) if value else set()
    return set()


@contextlib.contextmanager
def holding_both(name, collation="bytewise"):
    """None for the local evaluator, else mongomock or a SQL engine holding
    both datasets."""
    if name == "local":
        yield None
        return
    if name == "mongomock":
        db = mongomock.MongoClient().db
        fill_mongo(db, "A")
        fill_mongo(db, "B")
        yield db
        return
    engine = sql_harness.opened(lambda: sql_harness.open_engine(name))
    try:
        for key in DATA:
            fill(engine, key, collation)
        yield engine
    finally:
        engine.close()


@pytest.fixture(params=["local", *sql_harness.ENGINES])
def db(request):
    with holding_both(request.param) as held:
        yield held


@pytest.fixture(params=["local", "mongomock", *sql_harness.ENGINES])
def any_db(request):
    with holding_both(request.param) as held:
        yield held


def query(gql, params=None, ctx=MEMBER, one=False):
    return lambda reg: (reg.plan_query_one if one else reg.plan_query)(gql, params or {}, ctx)


def count(model, condition, ctx=MEMBER):
    return lambda reg: reg.plan_count(model, condition, ctx)


def with_count(gql, params, ctx=MEMBER):
    return lambda reg: reg.plan_query_with_count(gql, params, ctx)["countCommand"]


def federated_root(gql, params, ctx=MEMBER):
    return lambda reg: reg.plan_federated(gql, params, ctx, {"sources": {}})["sources"][0]


def probe_answer(found):
    if found is NOT_PROBED:
        return {}
    return {"probe_found": bool(found), "probe_doc": found[0] if found else None}


def update(model, condition, data, ctx=MEMBER):
    return lambda reg, found=NOT_PROBED: reg.plan_update(model, condition, data, None, 0, ctx, **probe_answer(found))


def remove(model, condition, ctx=MEMBER):
    return lambda reg, found=NOT_PROBED: reg.plan_remove(model, condition, ctx, **probe_answer(found))


def update_many(model, condition, data, ctx=MEMBER):
    return lambda reg: reg.plan_update_many(model, condition, data, 0, ctx)


# Compared as a whole with a literal, "$" orders each document against it:
# u2 comes before {"_id": "u2", "email": "m"} exactly when its hidden email
# does, so a binary search over the literal reads the email.
WHOLE_USER = {"$expr": {"$eq": [{"$min": ["$", {"_id": "u2", "email": "m"}]}, {"_id": "u2", "email": "m"}]}}
WHOLE_TICKET = {"$expr": {"$eq": [{"$min": ["$", {"_id": "t2", "body": "b"}]}, {"_id": "t2", "body": "b"}]}}
# The empty path is the whole document too: the local evaluator compares and
# sorts by it key by key.
WHOLE_USER_KEY = {"": {"$gte": {"_id": "u2", "email": "m"}}}
# A grouped query joins each key's related document whole ahead of its
# condition: a comment read whole still holds its post's hidden secret there
# (only A's p1 holds "alpha").
BY_POST = {"by": ["post.title"], "agg": {"n": {"$count": "*"}}}
GROUPED_SECRET = {"$expr": {"$and": [{"$in": ["$$ROOT.post.secret", ["alpha"]]}, {"$eq": ["$postId", "p1"]}]}}
# A relation predicate's lookup stands ahead of the caller's condition and
# holds the editors' "_id", which is the hidden editorId.
EDITED = {"editedBy": {"$filter": {"name": "Ann"}, "$exists": True}}


REFUSED = [
    # Other spellings of a hidden field reach its SQL column.
    ("upper-case", query("User(condition: @c) { name }", {"c": {"EMAIL": {"$regex": "^b"}}})),
    ("trailing-blank", query("User(condition: @c) { name }", {"c": {"email ": "bob@x"}})),
    ("trailing-separator", query("User(condition: @c) { name }", {"c": {"Email_": {"$gt": "b"}}})),
    ("snake-case", query("User(condition: @c) { name }", {"c": {"secret_key": {"$regex": "^S-B"}}})),
    ("zero-width", query("User(condition: @c) { name }", {"c": {"email\u200b": "bob@x"}})),
    ("no-break-space", query("User(condition: @c) { name }", {"c": {"\u00a0salary": {"$gt": 15}}})),
    ("leading-dot", query("User(condition: @c) { name }", {"c": {".salary": {"$gt": 15}}})),
    ("leading-dash", query("User(condition: @c) { name }", {"c": {"-salary": {"$gt": 15}}})),
    ("leading-underscore", query("User(condition: @c) { name }", {"c": {"_salary": {"$gt": 15}}})),
    ("in-or", query("User(condition: @c) { name }", {"c": {"$or": [{"name": "x"}, {"SALARY": 20}]}})),
    ("in-sort", query("User(sort: @s) { name }", {"s": {"Salary": 1}})),
    ("in-relation-condition", query("Post { title author(condition: @c) { name } }", {"c": {"EMAIL": "bob@x"}})),
    # A selection shadowed by a later one of the same relation is not planned, but still judged.
    ("in-shadowed-selection", query("Post { title author(condition: @c) { name } author { name } }",
                                    {"c": {"email": "bob@x"}})),
    ("in-count", count("User", {"Email": {"$regex": "^b"}})),
    ("in-page-count", with_count("User(condition: @c) { name }", {"c": {"salary_": 20}, "page": 0})),
    ("in-query-one", query("User(condition: @c) { name }", {"c": {"SecretKey": "S-BOB"}}, one=True)),
    ("in-federated-unit", lambda reg: reg.plan_federated("Post(condition: @c) { title author { name } }",
                                                         {"c": {"SECRET": "beta"}}, MEMBER, {"sources": {}})),
    # Expressions reach fields through variables and operators.
    ("root-variable", query("User(condition: @c) { name }",
                            {"c": {"$expr": {"$eq": ["$$ROOT.secretKey", "S-BOB"]}}})),
    ("current-variable", query("User(condition: @c) { name }",
                               {"c": {"$expr": {"$gt": ["$$CURRENT.salary", 15]}}})),
    ("get-field", query("User(condition: @c) { name }",
                        {"c": {"$expr": {"$eq": [{"$getField": "email"}, "bob@x"]}}})),
    ("let", query("User(condition: @c) { name }",
                  {"c": {"$expr": {"$let": {"vars": {"d": "$$CURRENT"}, "in": {"$gt": ["$$d.salary", 15]}}}}})),
    ("object-to-array", query("User(condition: @c) { name }",
                              {"c": {"$expr": {"$in": ["S-BOB", {"$map": {
                                  "input": {"$objectToArray": "$$ROOT"}, "in": "$$this.v"}}]}}})),
    ("expr-in-relation", query("Post { title author(condition: @c) { name } }",
                               {"c": {"$expr": {"$gt": ["$$ROOT.salary", 15]}}})),
    ("expr-in-count", count("User", {"$expr": {"$gt": ["$$ROOT.salary", 15]}})),
    ("json-schema", query("User(condition: @c) { name }",
                          {"c": {"$jsonSchema": {"properties": {"salary": {"minimum": 15}}}}})),
    ("text-search", query("User(condition: @c) { name }", {"c": {"$text": {"$search": "bob"}}})),
    # "$" alone and "$.path" reach the whole document, wherever "$expr" is judged.
    ("whole-document", query("User(condition: @c) { name }", {"c": WHOLE_USER})),
    ("whole-document-dot-path", query("User(condition: @c) { name }", {"c": {"$expr": {"$eq": ["$.salary", 20]}}})),
    # Behind the dot even a name the member reads is a key of the document's
    # empty-named member to the local evaluator, which no field name covers.
    ("whole-document-dot-readable-name", query("User(condition: @c) { name }",
                                               {"c": {"$expr": {"$eq": ["$.name", "Ann"]}}})),
    ("whole-document-in-relation", query("Post { title author(condition: @c) { name } }", {"c": WHOLE_USER})),
    ("whole-document-in-count", count("User", WHOLE_USER)),
    ("whole-document-in-page-count", with_count("User(condition: @c) { name }", {"c": WHOLE_USER, "page": 0})),
    ("whole-document-in-federated-unit", federated_root("User(condition: @c) { name }", {"c": WHOLE_USER})),
    ("whole-document-under-text2query", lambda reg: reg.with_policy({"profile": "text2query"}).plan_query(
        "User(condition: @c) { name }", {"c": WHOLE_USER}, MEMBER)),
    ("whole-document-rbac-fields", query("Ticket(condition: @c) { subject }", {"c": WHOLE_TICKET}, ctx=CLERK)),
    ("whole-document-in-write-condition", update_many("User", WHOLE_USER, {"name": "x"})),
    # An "$elemMatch" operand of a readable field holds an expression too.
    ("root-variable-in-elem-match", query("User(condition: @c) { name }", {"c": {"name": {"$elemMatch": {
        "$expr": {"$eq": ["$$ROOT.secretKey", "S-BOB"]}}}}})),
    ("whole-document-in-negated-elem-match", query("User(condition: @c) { name }",
                                                   {"c": {"name": {"$not": {"$elemMatch": WHOLE_USER}}}})),
    ("empty-key", query("User(condition: @c) { name }", {"c": WHOLE_USER_KEY})),
    ("empty-key-in-relation", query("Post { title author(condition: @c) { name } }", {"c": WHOLE_USER_KEY})),
    ("empty-key-in-count", count("User", WHOLE_USER_KEY)),
    ("empty-key-in-write-condition", update_many("User", WHOLE_USER_KEY, {"name": "x"})),
    ("empty-sort", query("User(sort: @s) { name }", {"s": {"": 1}})),
    # A grouped query joins the related document whole ahead of its condition.
    ("whole-related-document-in-group", query("Post(group: @g, condition: @c) { n }", {
        "g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}},
        "c": {"$expr": {"$eq": [{"$min": ["$author", {"_id": "u2", "email": "m"}]}, {"_id": "u2", "email": "m"}]}}})),
    ("whole-related-document-through-variable-in-group", query("Comment(group: @g, condition: @c) { n }",
                                                                {"g": BY_POST, "c": GROUPED_SECRET})),
    ("whole-related-document-through-operator-in-group", query("Comment(group: @g, condition: @c) { n }", {
        "g": BY_POST, "c": {"$expr": {"$eq": [{"$getField": "post"}, {"secret": "alpha"}]}}})),
    ("predicate-lookup", query("Post(condition: @c) { title }",
                               {"c": {"$and": [EDITED, {"__rp0__editedBy._id": "u4"}]}})),
    ("predicate-lookup-in-expr", query("Post(condition: @c) { title }", {
        "c": {"$and": [EDITED, {"$expr": {"$in": ["u4", "$__rp0__editedBy._id"]}}]}})),
    ("predicate-lookup-sort", query("Post(condition: @c, sort: @s) { title }", {"c": EDITED,
                                                                             "s": {"__rp0__editedBy._id": 1}})),
    ("predicate-lookup-in-write-condition", update_many("Post", {"$and": [EDITED, {"__rp0__editedBy._id": "u4"}]},
                                                        {"title": "x"})),
    # The reviewer's lookup binds the hidden reviewer as a variable that the
    # lookups below it still see, though notes are read whole.
    ("outer-lookup-variable", query("Post { reviewedBy { notes(condition: @c) { text } } }",
                                    {"c": {"$expr": {"$eq": ["$$rel_reviewer", "bob"]}}})),
    # Sorts through relations and in the array form.
    ("sort-through-relation", query("Comment(sort: @s) { body post { title } }", {"s": {"post.secret": 1}})),
    ("sort-through-one", query("Post(sort: @s) { title author { name } }", {"s": {"author.salary": -1}})),
    ("array-sort", query("User(sort: @s) { name }", {"s": [["name", 1], ["salary", 1]]})),
    ("array-sort-in-relation", query("User { name posts(sort: @s) { title } }", {"s": [["secret", 1]]})),
    # A name the model does not declare reaches whatever a stored document
    # or row holds under it, which no selection returns.
    ("undeclared-condition", query("User(condition: @c) { name }", {"c": {"password_hash": {"$regex": "^a"}}})),
    ("undeclared-sort", query("User(sort: @s) { name }", {"s": {"password_hash": 1}})),
    ("undeclared-in-expr", query("User(condition: @c) { name }", {"c": {"$expr": {"$gt": ["$password_hash", "a"]}}})),
    ("undeclared-in-relation-condition", query("Post { title author(condition: @c) { name } }",
                                               {"c": {"password_hash": "x"}})),
    ("undeclared-in-count", count("User", {"password_hash": {"$exists": True}})),
    ("undeclared-in-write-condition", update_many("User", {"password_hash": "x"}, {"name": "x"})),
    ("undeclared-under-rbac-fields", query("Ticket(condition: @c) { subject }", {"c": {"assignee": "c1"}}, ctx=CLERK)),
    # Only an archive twin's deletedAt is the module's own; a live model's is
    # a field its grants list or leave out.
    ("live-stamp-under-rbac-fields", query("Ticket(condition: @c) { subject }", {"c": {"deletedAt": {"$gt": 1000}}},
                                           ctx=CLERK)),
    # Timestamps the model turns off are no field of it.
    ("stamp-of-a-model-without-stamps", query("User(sort: @s) { name }", {"s": {"createdAt": 1}})),
]


@pytest.mark.parametrize("call", [c for _, c in REFUSED], ids=[n for n, _ in REFUSED])
def test_attacks_are_refused_before_anything_runs(call):
    for key in ("A", "B"):
        with pytest.raises(RuntimeError) as err:
            call(REGS[key])
        assert err.value.code == "permission_denied", str(err.value)


def test_text2query_refuses_a_spelling_too():
    reg = registry("_a")
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError, match="无访问权限"):
        reg.plan_query("User(condition: @c) { name }", {"c": {"EMAIL ": "bob@x"}}, MEMBER)


HARMLESS = [
    # A selection without a declared field means "every field it may read".
    ("whole-model", query("User { }")),
    ("only-id", query("User { _id }")),
    ("undeclared-only", query("User { nosuch }")),
    ("hidden-named", query("User { name salary }")),
    ("relation-hidden-named", query("Post { title author { name email secretKey } }")),
    ("relation-whole", query("Post { title author { } }")),
    ("nested-whole", query("Comment { body post { author { } } }")),
    ("paged-two-phase", query("User(sort: @s, skip: @k, limit: @l) { posts { title } }",
                              {"s": {"name": -1}, "k": 1, "l": 2})),
    ("undeclared-spelling", query("User(condition: @c) { name }", {"c": {"mail": {"$exists": True}}})),
    ("readable-through-relation", query("Comment(sort: @s) { body post { title } }", {"s": {"post.title": -1}})),
    ("readable-expr", query("User(condition: @c, sort: @s) { name }",
                            {"c": {"$expr": {"$gt": ["$name", "B"]}}, "s": [["name", -1]]})),
    ("count-readable", count("User", {"name": {"$gt": "A"}})),
    # A relation-aggregate compute joins the posts whole under a working name.
    ("aggregate-compute-alone", query("Comment { postTitle }")),
    ("aggregate-compute-paged", query("Comment(sort: @s, skip: @k, limit: @l) { postTitle }",
                                      {"s": {"body": 1}, "k": 0, "l": 2})),
    # An archived ticket stays under its model's grants.
    ("archived-row-condition", query("TicketDeleted { subject body }")),
    ("archived-read-fields", query("TicketDeleted { subject body }", ctx=CLERK)),
    ("archived-whole", query("TicketDeleted { }", ctx=CLERK)),
    # "_id", the owner field and an archive's deletedAt are the module's own.
    ("id-and-owner-field", query("User(condition: @c, sort: @s) { name }",
                                 {"c": {"createdBy": {"$exists": False}}, "s": {"_id": -1}})),
    ("archived-stamp", query("TicketDeleted(sort: @s) { subject }", {"s": {"deletedAt": -1}})),
]


def run_everywhere(db, call):
    return {key: outcome(key, db, call) for key in ("A", "B")}


@pytest.mark.parametrize("call", [c for _, c in HARMLESS], ids=[n for n, _ in HARMLESS])
def test_what_runs_does_not_depend_on_hidden_values(db, call):
    answers = run_everywhere(db, call)
    assert answers["A"] == answers["B"]
    assert not hidden_keys(answers["A"])


@pytest.mark.parametrize("params,ids", [
    ({"c": {"password_hash": {"$exists": True}}}, []),
    ({"c": {"$expr": {"$eq": ["$password_hash", None]}}, "s": {"password_hash": 1, "_id": -1}},
     ["u5", "u4", "u3", "u2", "u1"]),
], ids=["condition", "expression-and-sort"])
def test_contexts_that_read_everything_name_undeclared_fields(params, ids):
    call = query("User(condition: @c, sort: @s) { name }", {"c": {}, "s": {"_id": 1}, **params}, ctx=ADMIN)
    for key, (status, docs) in run_everywhere(None, call).items():
        assert (status, [d["_id"] for d in docs]) == ("ok", ids), key


def test_allowed_contexts_keep_their_answers(db):
    """An admin reads every field: hidden values come back, sorts and filters
    by them work, and a whole-model read carries no projection."""
    call = query("User(condition: @c, sort: @s) { name email }",
                 {"c": {"salary": {"$gt": 15}}, "s": {"salary": -1}}, ctx=ADMIN)
    answers = run_everywhere(db, call)
    assert answers["A"] == ("ok", [{"_id": "u3", "email": "cy@x", "name": "Cy"},
                                   {"_id": "u2", "email": "bob@x", "name": "Bob"}])
    assert answers["B"] == ("ok", [{"_id": "u1", "email": "zed@y", "name": "Ann"},
                                   {"_id": "u3", "email": "xo@y", "name": "Cy"}])
    whole = REGS["A"].plan_query("User", {}, ADMIN)
    assert whole["commands"][0]["pipeline"] == []
    relation = REGS["A"].plan_query("Post { title author { } }", {}, ADMIN)
    lookup = relation["commands"][0]["pipeline"][0]["$lookup"]
    assert [list(stage) for stage in lookup["pipeline"]] == [["$match"]]


def test_member_whole_model_reads_list_every_readable_field():
    plan = REGS["A"].plan_query("Post { title author { } }", {}, MEMBER)
    pipeline = plan["commands"][0]["pipeline"]
    assert pipeline[0]["$lookup"]["pipeline"][-1] == {"$project": {"_id": 1, "handle": 1, "name": 1}}
    assert pipeline[-1] == {"$project": {"_id": 1, "author": 1, "title": 1}}
    assert REGS["A"].plan_query("User { }", {}, MEMBER)["commands"][0]["pipeline"] == [
        {"$project": {"_id": 1, "handle": 1, "name": 1}}]
    # Comments are read whole, but the compute's lookup holds whole posts.
    assert REGS["A"].plan_query("Comment { postTitle }", {}, MEMBER)["commands"][0]["pipeline"][-1] == {
        "$project": {"_id": 1, "body": 1, "postId": 1, "postTitle": 1}}


# ---------------------------------------------------------------- row oracles

# Fails on the one row whose hidden text it guesses, wherever it runs there.
GUESS_NOTE = {"$expr": {"$cond": [{"$eq": ["$text", "pin is 4721"]}, {"$size": 1}, True]}}
GUESS_TICKET = {"$expr": {"$cond": [{"$eq": ["$subject", "pin 4721"]}, {"$size": 1}, True]}}
# Backtracks past the local evaluator's match limit on dataset A's hidden
# note only.
BACKTRACK = {"text": {"$regex": "^(x+x+)+$"}}

# (name, call, whether the local evaluator must answer it): each attack
# reads a hidden value if its answer, or its failure, differs between the
# datasets.
ORACLES = [
    ("whole-document", query("User(condition: @c) { name }", {"c": WHOLE_USER}), False),
    ("whole-document-rbac-fields", query("Ticket(condition: @c) { subject }", {"c": WHOLE_TICKET}, ctx=CLERK),
     False),
    ("whole-related-document-in-group", query("Comment(group: @g, condition: @c) { n }",
                                              {"g": BY_POST, "c": GROUPED_SECRET}), False),
    ("expression-on-owned-rows", query("Note(condition: @c) { text }", {"c": GUESS_NOTE}), True),
    ("regex-on-owned-rows", query("Note(condition: @c) { text }", {"c": BACKTRACK}), True),
    ("in-query-one", query("Note(condition: @c) { text }", {"c": GUESS_NOTE}, one=True), True),
    ("in-relation", query("User { name notes(condition: @c) { text } }", {"c": GUESS_NOTE}), True),
    ("regex-in-relation", query("User { name notes(condition: @c) { text } }", {"c": BACKTRACK}), True),
    # A relation predicate's lookup runs its filter for every document it
    # meets: a hidden note of u5's would set the regex off on u5's name.
    ("predicate-lookup", query("Note(condition: @c) { text }", {"c": {"owner": {
        "$filter": {"name": {"$regex": "^(x+x+)+$"}}, "$count": {"$gt": 0}}}}), True),
    ("in-count", count("Note", GUESS_NOTE), True),
    ("in-page-count", with_count("Note(condition: @c) { text }", {"c": GUESS_NOTE, "page": 0}), True),
    ("in-two-phase", query("Note(condition: @c, sort: @s, skip: @k, limit: @l) { text owner { name } }",
                           {"c": GUESS_NOTE, "s": {"text": 1}, "k": 0, "l": 5}), True),
    ("in-federated-unit", federated_root("Note(condition: @c) { text }", {"c": GUESS_NOTE}), True),
    ("grant-condition", query("Ticket(condition: @c) { subject }", {"c": GUESS_TICKET}), True),
    ("grant-condition-count", count("Ticket", GUESS_TICKET), True),
    ("owner-probe-of-update", update("Note", GUESS_NOTE, {"text": "x"}), True),
    ("owner-probe-of-remove", remove("Note", GUESS_NOTE), True),
    ("owned-bulk-update", update_many("Note", GUESS_NOTE, {"text": "x"}), True),
    ("granted-update-probe", update("Ticket", GUESS_TICKET, {"subject": "x"}), True),
    ("granted-bulk-update", update_many("Ticket", GUESS_TICKET, {"subject": "x"}), True),
]


@pytest.mark.parametrize("call,runs", [(c, r) for _, c, r in ORACLES], ids=[n for n, _, _ in ORACLES])
def test_no_caller_condition_runs_on_a_row_the_rules_hide(any_db, call, runs):
    answers = run_everywhere(any_db, call)
    assert answers["A"] == answers["B"]
    assert not hidden_keys(answers["A"])
    if runs and any_db is None:
        assert answers["A"][0] == "ok", answers["A"]


def reordered(value):
    """The value with every "$and" run in the other order, as a store's
    optimizer may run it."""
    if isinstance(value, dict):
        return {k: (list(reversed([reordered(x) for x in v])) if k == "$and" and isinstance(v, list) else reordered(v))
                for k, v in value.items()}
    if isinstance(value, list):
        return [reordered(v) for v in value]
    return value


REORDERED = ["expression-on-owned-rows", "in-relation", "in-count", "in-two-phase", "grant-condition",
             "grant-condition-count"]


@pytest.mark.parametrize("executor_name", ["local", "mongomock"])
@pytest.mark.parametrize("call", [c for n, c, _ in ORACLES if n in REORDERED],
                         ids=[n for n, _, _ in ORACLES if n in REORDERED])
def test_a_store_that_reorders_and_still_runs_no_caller_expression_on_hidden_rows(executor_name, call):
    def run_reordered(reg):
        plan = call(reg)
        if "mode" in plan:
            return dict(plan, commands=[reordered(c) for c in plan["commands"]])
        return reordered(plan)
    with holding_both(executor_name) as held:
        answers = run_everywhere(held, run_reordered)
    assert answers["A"] == answers["B"]
    if executor_name == "local":
        assert answers["A"][0] == "ok", answers["A"]


@pytest.mark.parametrize("condition", [WHOLE_USER, WHOLE_USER_KEY], ids=["expression", "empty-key"])
def test_contexts_that_read_everything_keep_the_whole_document(condition):
    call = query("User(condition: @c) { name }", {"c": condition}, ctx=ADMIN)
    answers = run_everywhere(None, call)
    assert answers["A"] == ("ok", [{"_id": "u3", "name": "Cy"}, {"_id": "u4", "name": "Ann"},
                                   {"_id": "u5", "name": BACKTRACKS}])
    # B's Bob stores no email: his next key ("handle") orders him after it.
    assert answers["B"] == ("ok", [{"_id": "u2", "name": "Bob"}, {"_id": "u3", "name": "Cy"},
                                   {"_id": "u4", "name": "Ann"}, {"_id": "u5", "name": BACKTRACKS}])


# What an admin gets from the names and paths that reach past a readable
# field: the hidden editor u4 of B's post p1, Bob's hidden email ("bob@x" is
# before "m" in A), the secret of A's post p1.
ADMIN_REACHES = [
    ("predicate-lookup", query("Post(condition: @c) { title }",
                               {"c": {"$and": [EDITED, {"__rp0__editedBy._id": "u4"}]}}, ctx=ADMIN),
     [], [{"_id": "p1", "title": "one"}]),
    ("whole-related-document-in-group", query("Post(group: @g, condition: @c) { n }", {
        "g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}},
        "c": {"$expr": {"$eq": [{"$min": ["$author", {"_id": "u2", "email": "m"}]}, {"_id": "u2", "email": "m"}]}}},
        ctx=ADMIN), [], [{"n": 2}]),
    ("whole-related-document-through-variable-in-group", query("Comment(group: @g, condition: @c) { n }",
                                                                {"g": BY_POST, "c": GROUPED_SECRET}, ctx=ADMIN),
     [{"n": 1}], []),
]


@pytest.mark.parametrize("call,in_a,in_b", [c[1:] for c in ADMIN_REACHES], ids=[c[0] for c in ADMIN_REACHES])
def test_contexts_that_read_everything_keep_what_lookups_join(call, in_a, in_b):
    assert run_everywhere(None, call) == {"A": ("ok", in_a), "B": ("ok", in_b)}


# Values a grant's condition may hold, and fields that hold them in every
# way a document can: missing, null, the value, another, inside an array.
GRANT_VALUES = ["open", 1, 2.5, True, None, "$status"]
SHAPED = [{}, {"f": None}, {"f": "open"}, {"f": "shut"}, {"f": ["shut", "open"]}, {"f": [["open"]]}, {"f": 1},
          {"f": 1.0}, {"f": 2.5}, {"f": True}, {"f": [None]}, {"f": []}, {"f": "$status"}, {"f": {"k": 1}}]


@pytest.mark.parametrize("value", GRANT_VALUES, ids=repr)
def test_the_guard_holds_where_the_row_condition_does(value):
    """A store that reorders "$and" runs the caller's "$expr" only where the
    planner's guard holds: on mongomock exactly the rows the row condition
    matches; on the local evaluator, which runs the row condition first
    anyway, at least those."""
    reg = ov.Registry()
    reg.register({"name": "Item", "collection": "items", "timestamps": False, "fields": {"f": "string"}})
    reg.set_rbac({"grants": [{"role": "r", "model": "Item", "actions": ["read"], "condition": {"f": value}}]})
    row, guarded = reg.plan_count("Item", {"$expr": True}, {"userId": "u", "roles": ["r"]})["filter"]["$and"]
    # A null means a stored null, on a document store too.
    assert row == {"f": {"$eq": None, "$exists": True} if value is None else value}
    guard, caller, otherwise = guarded["$expr"]["$cond"]
    assert (caller, otherwise) == (True, False)
    docs = [dict(d, _id=i) for i, d in enumerate(SHAPED)]
    collection = mongomock.MongoClient().db.items
    collection.insert_many(copy.deepcopy(docs))

    def ids(found):
        return sorted(d["_id"] for d in found)
    assert ids(collection.find(row)) == ids(collection.find({"$expr": guard}))
    local = {name: ids(reg.local_eval({"items": docs}, {"kind": "find", "collection": "items", "filter": flt})["result"])
             for name, flt in (("row", row), ("guard", {"$expr": guard}))}
    assert set(local["row"]) <= set(local["guard"])
    if value is not None:
        assert local["row"] == local["guard"]


# ---------------------------------------------------------------- exact row conditions

# (name, call, what every executor answers): a row condition admits the same
# rows on every executor, whatever the engine's collation: no trailing blank
# or other case of the caller's id or of a grant's value reaches another
# user's rows, and a grant's null admits a stored null only, not a missing
# field.
EXACT_ROWS = [
    ("owner-trailing-blank", query("Note { text }", ctx=SPACED), []),
    ("owner-other-case", query("Note { text }", ctx=CASED), []),
    ("owner-query-one", query("Note { text }", ctx=SPACED, one=True), []),
    ("owner-count", count("Note", {}, ctx=SPACED), 0),
    ("owner-other-case-query-one", query("Note { text }", ctx=CASED, one=True), []),
    ("owner-other-case-count", count("Note", {}, ctx=CASED), 0),
    ("grant-trailing-blank", query("Ticket { subject }"), [{"_id": "t1", "subject": "printer"}]),
    ("grant-trailing-blank-count", count("Ticket", {"subject": {"$gte": ""}}), 1),
    ("grant-trailing-blank-archived", query("TicketDeleted { subject }"), [{"_id": "t8", "subject": "toner"}]),
    ("grant-null", query("Ticket { subject }", ctx=TRIAGE), [{"_id": "t4", "subject": "unset"}]),
    ("grant-null-count", count("Ticket", {}, ctx=TRIAGE), 1),
]


@pytest.mark.parametrize("call,expected", [c[1:] for c in EXACT_ROWS], ids=[c[0] for c in EXACT_ROWS])
def test_row_conditions_admit_the_same_rows_everywhere(collated, call, expected):
    answers = run_everywhere(collated, call)
    assert answers == run_everywhere(None, call) == {"A": ("ok", expected), "B": ("ok", expected)}


# ---------------------------------------------------------------- raw pipelines

GUESS_NOTE_GROUP = {"$expr": {"$cond": [{"$eq": ["$_id", "pin is 4721"]}, {"$size": 1}, True]}}
# (name, a member's own stages, whether a store may move their "$match"
# ahead of the stages before it, into the access "$match"): the expression
# fails on A's hidden note n2 only, and holds on the member's own note.
RAW_LATER_MATCHES = [
    ("after-sort", [{"$sort": {"text": 1}}, {"$match": GUESS_NOTE}], True),
    ("in-or-after-sort", [{"$sort": {"text": 1}}, {"$match": {"$or": [{"text": "x"}, GUESS_NOTE]}}], True),
    ("after-add-fields", [{"$addFields": {"seen": True}}, {"$match": GUESS_NOTE}], True),
    ("after-project-keeping-owner", [{"$project": {"text": 1, "createdBy": 1}}, {"$match": GUESS_NOTE}], True),
    ("after-two-matches", [{"$match": {"text": {"$gte": ""}}}, {"$sort": {"text": -1}}, {"$match": GUESS_NOTE},
                           {"$match": GUESS_NOTE}], True),
    ("after-project-dropping-owner", [{"$project": {"text": 1}}, {"$match": GUESS_NOTE}], False),
    ("after-owner-rewritten", [{"$addFields": {"createdBy": "someone"}}, {"$match": GUESS_NOTE}], False),
    ("after-group", [{"$group": {"_id": "$text"}}, {"$match": GUESS_NOTE_GROUP}], False),
]


def raw_read(stages):
    return query("Note(pipeline: @p) { text }", {"p": stages})


def caller_exprs(pipeline):
    """The "$expr" values of the "$match" stages behind the access one, at
    their top and inside logical groups."""
    found, pending = [], [s["$match"] for s in pipeline[1:] if "$match" in s]
    while pending:
        condition = pending.pop()
        for key, value in condition.items():
            if key == "$expr":
                found.append(value)
            elif key in ("$and", "$or", "$nor"):
                pending.extend(value)
    return found


def hoisted(pipeline):
    """The pipeline as a store may run it: every "$match" moved ahead and
    folded into one whose "$and" runs in the other order."""
    matches = [s["$match"] for s in pipeline if "$match" in s]
    return [{"$match": {"$and": matches[::-1]}}, *(s for s in pipeline if "$match" not in s)]


@pytest.mark.parametrize("executor_name", ["local", "mongomock"])
@pytest.mark.parametrize("stages,movable", [c[1:] for c in RAW_LATER_MATCHES], ids=[c[0] for c in RAW_LATER_MATCHES])
def test_every_raw_match_is_guarded_wherever_it_stands(executor_name, stages, movable):
    pipeline = raw_read(stages)(REGS["A"])["commands"][0]["pipeline"]
    exprs = caller_exprs(pipeline)
    assert len(exprs) == sum(str(s).count("'$expr'") for s in stages)
    assert all(list(e) == ["$cond"] and e["$cond"][2] is False for e in exprs)

    def as_a_store_runs_it(reg):
        plan = raw_read(stages)(reg)
        [command] = plan["commands"]
        return dict(plan, commands=[dict(command, pipeline=hoisted(command["pipeline"]))]) if movable else plan
    with holding_both(executor_name) as held:
        answers = run_everywhere(held, as_a_store_runs_it)
    # The member's own note, and no failure on A's hidden one.
    assert answers["A"] == answers["B"]
    assert answers["A"][0] == "ok" and answers["A"][1], answers["A"]


# ---------------------------------------------------------------- spellings

SEPARATORS = ["_", "-", " ", ".", "\u200b", "\u00a0", "\ufeff", "\t", "__", "$"]


def spellings(name, rng, n):
    """Names that a SQL source may map onto the column of `name`: case
    changes, separators between words, padding and invisible characters."""
    words = re.findall(r"[a-z]+|[A-Z][a-z]*", name)
    out = set()
    while len(out) < n:
        parts = [w.upper() if rng.random() < 0.3 else (w.capitalize() if rng.random() < 0.5 else w.lower())
                 for w in words]
        joined = parts[0]
        for p in parts[1:]:
            joined += (rng.choice(SEPARATORS) if rng.random() < 0.6 else "") + p
        if rng.random() < 0.5:
            joined = rng.choice(SEPARATORS) + joined
        if rng.random() < 0.5:
            joined += rng.choice(SEPARATORS)
        out.add(joined)
    return sorted(out)


def spelled_reads(seed, per_name):
    rng = random.Random(seed)
    calls = []
    for name, model in (("email", "User"), ("secretKey", "User"), ("salary", "User"), ("secret", "Post")):
        for s in spellings(name, rng, per_name):
            gql = f"{model}(condition: @c, sort: @s) {{ _id }}"
            calls.append((s, query(gql, {"c": {s: {"$gte": ""} if name != "salary" else {"$gte": 15}}})))
            calls.append((s, query(gql, {"s": {s: 1, "_id": 1}})))
            calls.append((s, query(gql, {"c": {"$expr": {"$gt": ["$" + s, ""]}}})))
            if model == "User":
                calls.append((s, query("Post(sort: @s) { _id author { name } }", {"s": {"author." + s: 1, "_id": 1}})))
            else:
                calls.append((s, query("Comment { _id post(condition: @c) { _id } }", {"c": {s: {"$gte": "b"}}})))
    return calls


@pytest.mark.parametrize("seed", [7, 20261214])
def test_no_spelling_reaches_a_hidden_column(db, seed):
    for spelled, call in spelled_reads(seed, 6):
        answers = run_everywhere(db, call)
        assert answers["A"] == answers["B"], repr(spelled)
        assert not hidden_keys(answers["A"]), repr(spelled)


# ---------------------------------------------------------------- presence tests

# A name that reaches no column is tested in the row's presence list alone,
# which must find the one whole name byte for byte, as the local evaluator
# reads a field: never two names joined by their comma, never another case or
# accent of a hidden field's name (SQLite's LIKE and MariaDB's default
# collations fold both). B's Bob stores neither email nor secret key.
PRESENCE = [
    ("names-joined", {"salary,secretKey": {"$exists": True}}),
    ("names-joined-absent", {"salary,secretKey": {"$exists": False}}),
    ("lower-case", {"secretkey": {"$exists": True}}),
    ("lower-case-absent", {"secretkey": {"$exists": False}}),
    ("other-case", {"eMAIL": {"$exists": True}}),
    ("accented", {"\u00e9mail": {"$exists": True}}),
    ("wildcards", {"_mail": {"$exists": True}}),
]


@pytest.fixture(params=["mongomock", *(f"{e}-{c}" for e in sql_harness.ENGINES
                                        for c in ("bytewise", "server-default", "folded"))])
def collated(request):
    """mongomock, or a SQL engine with byte-wise text, the server's default
    collation or case-insensitive text columns, holding both datasets."""
    name, _, collation = request.param.partition("-")
    with holding_both(name, collation or "bytewise") as held:
        yield held


@pytest.mark.parametrize("condition", [c for _, c in PRESENCE], ids=[n for n, _ in PRESENCE])
def test_presence_tests_find_one_whole_name(collated, condition):
    # Only a context that reads the whole model may name undeclared fields.
    call = query("User(condition: @c) { name }", {"c": condition}, ctx=ADMIN)
    answers = run_everywhere(collated, call)
    assert answers["A"] == answers["B"]
    if any("," in name for name in condition) and not isinstance(collated, mongomock.Database):
        # Refused as a declared field holding "," is: the list cannot hold it.
        assert answers["A"] == ("untranslated", "other")
        return
    assert answers == run_everywhere(None, call)


# ---------------------------------------------------------------- hidden links

# A member may not read Post.editorId or Post.reviewer: the users they lead to
# stay selectable, but never with the key that names them (editedBy._id,
# reviewedBy.handle), whose value is the hidden one. An editor and its twin
# read alike without their "_id".
LINK_READS = [
    ("foreign-id-selected", query("Post { title editedBy { _id name } }")),
    ("foreign-id-alone", query("Post { title editedBy { _id } }")),
    ("whole-target", query("Post { title editedBy { } }")),
    ("nothing-readable-left", query("Post { title editedBy { email } }")),
    ("nested", query("Comment { body post { title editedBy { _id name } } }")),
    ("two-phase", query("Post(sort: @s, skip: @k, limit: @l) { title editedBy { } }", {"s": {"title": 1}, "k": 0, "l": 2})),
    ("query-one", query("Post(condition: @c) { editedBy { } }", {"c": {"title": "one"}}, one=True)),
    ("id-predicate", query("Post(condition: @c) { title }", {"c": {"editedBy": {"_id": "u1"}}})),
]


@pytest.mark.parametrize("call", [c for _, c in LINK_READS], ids=[n for n, _ in LINK_READS])
def test_hidden_links_give_no_key(db, call):
    answers = run_everywhere(db, call)
    assert answers["A"] == answers["B"]
    assert not hidden_keys(answers["A"])


# Users live apart from posts: every link from a post to a user is cut.
def federated_registry(suffix):
    reg = ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": "people" if d["name"] == "User" else "writing"}}
                        for d in definitions(suffix)], None)
    return reg


FED_REGS = {"A": federated_registry("_a"), "B": federated_registry("_b")}


LINK_REFUSED = [
    ("predicate", query("Post(condition: @c) { title }", {"c": {"reviewedBy": {"handle": "ann"}}})),
    ("predicate-in-or", query("Post(condition: @c) { title }",
                              {"c": {"$or": [{"title": "x"}, {"reviewedBy": {"handle": "ann"}}]}})),
    ("predicate-aggregate", query("Post(condition: @c) { title }",
                                  {"c": {"reviewedBy": {"$max": {"$of": "handle", "$gt": "ann1"}}}})),
    ("predicate-drill-down", query("Post(condition: @c) { title }",
                                   {"c": {"editedBy": {"$filter": {"posts.authorId": "u1"}, "$exists": True}}})),
    ("sort", query("Post(sort: @s) { title editedBy { name } }", {"s": {"editedBy._id": 1}})),
    ("sort-declared-key", query("Post(sort: @s) { title reviewedBy { name } }", {"s": {"reviewedBy.handle": -1}})),
    ("sort-spelled", query("Post(sort: @s) { title reviewedBy { name } }", {"s": {"reviewedBy.Handle": 1}})),
    ("relation-condition", query("Post { editedBy(condition: @c) { name } }", {"c": {"_id": "u1"}})),
    ("relation-condition-in-and", query("Post { reviewedBy(condition: @c) { name } }",
                                        {"c": {"$and": [{"name": "Ann"}, {"handle": {"$gt": "ann1"}}]}})),
    ("relation-condition-expr", query("Post { editedBy(condition: @c) { name } }",
                                      {"c": {"$expr": {"$eq": ["$_id", "u1"]}}})),
    # Comments are wholly readable, but not as a post's pinned comment.
    ("variable-in-readable-model", query("Post { pinned(condition: @c) { body } }",
                                         {"c": {"$expr": {"$eq": ["$$ROOT._id", "c1"]}}})),
    ("opaque-operator-in-readable-model", query("Post { pinned(condition: @c) { body } }",
                                                {"c": {"$jsonSchema": {"required": ["_id"]}}})),
    # The empty path compares the pinned comment whole, hidden key and all.
    ("empty-path-in-readable-model", query("Post { pinned(condition: @c) { body } }",
                                           {"c": {"": {"$gte": {"_id": "c2"}}}})),
    ("relation-sort", query("Post { reviewedBy(sort: @s) { name } }", {"s": {"handle": 1}})),
    ("nested-relation-condition", query("Comment { post { editedBy(condition: @c) { name } } }", {"c": {"_id": "u1"}})),
    # An editor's posts hang on the editor's hidden _id: their authorId is it.
    ("through-the-key", query("Post { editedBy { posts(condition: @c) { title } } }", {"c": {"authorId": "u1"}})),
    ("group-by", query("Post(group: @g) { n }", {"g": {"by": ["reviewedBy.handle"], "agg": {"n": {"$count": "*"}}}})),
    ("aggregate-compute", query("Post { title lastReviewer }")),
    ("federated", lambda reg: reg.plan_federated("Post { editedBy(condition: @c) { name } }", {"c": {"_id": "u1"}},
                                                 MEMBER, {"sources": {}})),
    ("federated-cut", lambda reg: FED_REGS["A"].plan_federated("Post { reviewedBy(sort: @s) { name } }",
                                                               {"s": {"handle": 1}}, MEMBER, {"sources": {}})),
]


@pytest.mark.parametrize("call", [c for _, c in LINK_REFUSED], ids=[n for n, _ in LINK_REFUSED])
def test_conditions_and_sorts_on_hidden_links_are_refused(call):
    for key in ("A", "B"):
        with pytest.raises(RuntimeError) as err:
            call(REGS[key])
        assert err.value.code == "permission_denied", str(err.value)
        assert str(err.value) == "ERR_PERMISSION:无访问权限"


def keys_at(docs, path):
    """The keys of the documents reached along `path` (arrays crossed)."""
    level = docs if isinstance(docs, list) else [docs]
    for step in path:
        nxt = []
        for d in level:
            v = d.get(step) if isinstance(d, dict) else None
            nxt.extend(v if isinstance(v, list) else [v] if v is not None else [])
        level = nxt
    return set().union(*(set(d) for d in level if isinstance(d, dict)))


# (query, path, the keys of the documents there) of reads through links
# whose key is hidden: a key other than "_id", and keys below a link.
LINK_KEYS = [
    ("Post { reviewedBy { handle name } }", ["reviewedBy"], {"_id", "name"}),
    ("Post { reviewedBy { } }", ["reviewedBy"], {"_id", "name"}),
    ("Comment { post { reviewedBy { handle } } }", ["post", "reviewedBy"], {"_id"}),
    # The editor's posts hang on its hidden _id, so their authorId is hidden
    # there; elsewhere a member reads it.
    ("Post { editedBy { name posts { title authorId } } }", ["editedBy"], {"name", "posts"}),
    ("Post { editedBy { name posts { title authorId } } }", ["editedBy", "posts"], {"_id", "title"}),
    ("User { posts { title authorId } }", ["posts"], {"_id", "title", "authorId"}),
]


@pytest.mark.parametrize("gql,path,keys", LINK_KEYS, ids=[f"{q}@{'.'.join(p)}" for q, p, _ in LINK_KEYS])
def test_hidden_links_hide_their_keys(db, gql, path, keys):
    for key in ("A", "B"):
        answer = outcome(key, db, query(gql))
        assert answer[0] == "ok", answer
        assert keys_at(answer[1], path) == keys


def test_allowed_contexts_keep_their_links(db):
    """An admin reads the links: keys come back, and sort and filter work."""
    call = query("Post(condition: @c, sort: @s) { title editedBy { _id name } reviewedBy { handle } }",
                 {"c": {"reviewedBy": {"handle": {"$gt": "a"}}}, "s": {"editedBy._id": -1}}, ctx=ADMIN)
    answers = run_everywhere(db, call)
    bob, cy = {"_id": "u2", "handle": "bob"}, {"_id": "u3", "handle": "cy"}
    assert answers["A"] == ("ok", [
        {"_id": "p2", "title": "two", "editedBy": {"_id": "u2", "name": "Bob"}, "reviewedBy": cy},
        {"_id": "p1", "title": "one", "editedBy": {"_id": "u1", "name": "Ann"}, "reviewedBy": bob}])
    assert answers["B"] == ("ok", [
        {"_id": "p1", "title": "one", "editedBy": {"_id": "u4", "name": "Ann"}, "reviewedBy": cy},
        {"_id": "p2", "title": "two", "editedBy": {"_id": "u2", "name": "Bob"}, "reviewedBy": bob}])
    plan = REGS["A"].plan_query("Post { title editedBy { } }", {}, ADMIN)
    assert [list(s) for s in plan["commands"][0]["pipeline"][0]["$lookup"]["pipeline"]] == [["$match"]]


def federated(key, db, gql, ctx=MEMBER):
    reg = FED_REGS[key]
    plan = reg.plan_federated(gql, {}, ctx, {"sources": {}})
    results = [run_read(reg, unit, executor(reg, db, key)) for unit in plan["sources"]]
    return plan, reg.merge_federated(plan, results)


# (query, path to the editors) of federated reads, each cutting the editor.
FEDERATED_READS = [
    ("Post { title editedBy { _id name } }", ["editedBy"]),
    ("Post { title editedBy { } }", ["editedBy"]),
    ("Comment { body post { title editedBy { _id } } }", ["post", "editedBy"]),
]


@pytest.mark.parametrize("gql,path", FEDERATED_READS, ids=[q for q, _ in FEDERATED_READS])
def test_federated_edges_drop_hidden_keys(db, gql, path):
    plan, merged = federated("A", db, gql)
    assert len(plan["sources"]) > 1
    assert merged == federated("B", db, gql)[1]
    assert not hidden_keys(merged)
    assert "_id" not in keys_at(merged, path)
    assert "_id" in keys_at(federated("A", db, gql, ADMIN)[1], path)


@pytest.mark.parametrize("gql,path,keys", LINK_KEYS, ids=[f"{q}@{'.'.join(p)}" for q, p, _ in LINK_KEYS])
def test_federated_edges_hide_their_keys(db, gql, path, keys):
    for key in ("A", "B"):
        plan, merged = federated(key, db, gql)
        assert keys_at(merged, path) == keys
