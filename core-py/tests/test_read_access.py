"""Reads fail closed: a plan made for a context never filters, sorts or
returns a field the context may not read, on any executor, under any
spelling of the field's name.

Every read runs twice, as a host would run it, over two datasets that agree
on everything a member may read and differ in every hidden value (emails,
secret keys, salaries, post secrets, which hidden fields a user stores, and
the hidden links from posts to their editors and reviewers, which lead to
twin users). A plan that let a hidden value through (as a filter, a sort or
a returned field) would answer the two differently; a plan that is refused
is refused before anything runs. Each plan runs on the local evaluator and
on the `engine` fixture's SQL engine, and some on mongomock.
"""
import copy
import random
import re

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
HIDDEN = {"email", "secretKey", "salary", "secret", "editorId", "reviewer", "pinnedId"}


def definitions(suffix):
    return [
        {"name": "User", "collection": "users" + suffix, "timestamps": False,
         "fields": {"name": "string", "handle": "string", "email": {"type": "string", "read": ["admin"]},
                    "secretKey": {"type": "string", "read": ["admin"]},
                    "salary": {"type": "number", "read": ["admin"]}},
         "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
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
        {"name": "Comment", "collection": "comments" + suffix, "timestamps": False,
         "fields": {"body": "string", "postId": "string"},
         "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}},
    ]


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


def tables(suffix, default_collation=False):
    return [Table("users" + suffix, {"name": "text", "handle": "text", "email": "text", "secretKey": "text",
                                     "salary": "int"}, default_collation=default_collation),
            Table("posts" + suffix, {"title": "text", "authorId": "text", "secret": "text", "editorId": "text",
                                     "reviewer": "text", "pinnedId": "text"}, default_collation=default_collation),
            Table("comments" + suffix, {"body": "text", "postId": "text"}, default_collation=default_collation)]


def registry(suffix):
    reg = ov.Registry()
    for d in definitions(suffix):
        reg.register(d)
    return reg


REGS = {"A": registry("_a"), "B": registry("_b")}


def snapshot(key):
    suffix = "_" + key.lower()
    return {"users" + suffix: DATA[key]["users"], "posts" + suffix: DATA[key]["posts"],
            "comments" + suffix: COMMENTS}


def fill(db, key, default_collation=False):
    suffix = "_" + key.lower()
    t_users, t_posts, t_comments = tables(suffix, default_collation)
    db.create(t_users, t_posts, t_comments)
    db.insert(t_users, DATA[key]["users"])
    db.insert(t_posts, DATA[key]["posts"])
    db.insert(t_comments, COMMENTS)


def substitute(value, marker, replacement):
    if value == marker:
        return replacement
    if isinstance(value, dict):
        return {k: substitute(v, marker, replacement) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, marker, replacement) for v in value]
    return value


def run_read(reg, plan, execute):
    """A read plan run as a host runs it, two-phase plans included."""
    if plan["mode"] == "two_phase":
        one, two = plan["commands"]
        ids = [d["_id"] for d in execute(one)]
        docs = execute(substitute(two, "{{phase1.ids}}", ids))
        return reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    [command] = plan["commands"]
    return execute(command)


class Mongo:
    """mongomock holding both datasets, for the plans it runs: it runs no
    lookup with "let", so none of a relation."""

    def __init__(self):
        import mongomock  # test-only dependency
        self.db = mongomock.MongoClient().db
        for key in DATA:
            for name, docs in snapshot(key).items():
                self.db[name].insert_many(copy.deepcopy(docs))

    def execute(self, command):
        coll = self.db[command["collection"]]
        if command["kind"] == "countDocuments":
            return coll.count_documents(command.get("filter") or {})
        if command["kind"] == "aggregate":
            return list(coll.aggregate(copy.deepcopy(command["pipeline"])))
        cursor = coll.find(command.get("filter") or {}, command.get("projection") or None)
        if command.get("sort"):
            cursor = cursor.sort(list(command["sort"].items()))
        if command.get("skip"):
            cursor = cursor.skip(command["skip"])
        if command.get("limit"):
            cursor = cursor.limit(command["limit"])
        return list(cursor)


def executor(reg, db, key):
    """Runs one command on the local evaluator (db None), mongomock or the SQL
    engine."""
    def execute(command):
        if db is None:
            return reg.local_eval(snapshot(key), command)["result"]
        if isinstance(db, Mongo):
            return db.execute(command)
        reply = reg.dialect_translate(db.backend, command)
        [stmt] = reply["stmts"]
        if command["kind"] == "countDocuments":
            return db.run_stmt(stmt)[0]["count"]
        return db.documents(reg, stmt)
    return execute


def outcome(key, db, plan_call):
    """What one dataset answers: the documents, or the refusal. Planning
    failures are refusals; an engine's own error (an undeclared column) is
    kept by its class, which no hidden value can change."""
    reg = REGS[key]
    try:
        plan = plan_call(reg)
    except RuntimeError as e:
        return ("refused", getattr(e, "code", None), str(e))
    try:
        if isinstance(plan, dict) and plan.get("kind") == "countDocuments":
            return ("ok", executor(reg, db, key)(plan))
        return ("ok", run_read(reg, plan, executor(reg, db, key)))
    except RuntimeError as e:  # the translation refused the plan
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


def executor_holding_both(name, default_collation=False):
    """None for the local evaluator, mongomock, or a SQL engine, holding both
    datasets; a generator for the fixtures."""
    if name == "local":
        yield None
        return
    if name == "mongomock":
        yield Mongo()
        return
    try:
        engine = sql_harness.open_engine(name)
    except sql_harness.EngineUnavailable as e:
        if sql_harness.engines_required():
            pytest.fail(f"{e} (the test script requires every engine)")
        pytest.skip(str(e))
    try:
        for key in DATA:
            fill(engine, key, default_collation)
        yield engine
    finally:
        engine.close()


@pytest.fixture(params=["local", *sql_harness.ENGINES])
def db(request):
    yield from executor_holding_both(request.param)




def query(gql, params=None, ctx=MEMBER, one=False):
    return lambda reg: (reg.plan_query_one if one else reg.plan_query)(gql, params or {}, ctx)


def count(model, condition, ctx=MEMBER):
    return lambda reg: reg.plan_count(model, condition, ctx)


def with_count(gql, params, ctx=MEMBER):
    return lambda reg: reg.plan_query_with_count(gql, params, ctx)["count"]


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
    # Sorts through relations and in the array form.
    ("sort-through-relation", query("Comment(sort: @s) { body post { title } }", {"s": {"post.secret": 1}})),
    ("sort-through-one", query("Post(sort: @s) { title author { name } }", {"s": {"author.salary": -1}})),
    ("array-sort", query("User(sort: @s) { name }", {"s": [["name", 1], ["salary", 1]]})),
    ("array-sort-in-relation", query("User { name posts(sort: @s) { title } }", {"s": [["secret", 1]]})),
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
]


def run_everywhere(db, call):
    return {key: outcome(key, db, call) for key in ("A", "B")}


@pytest.mark.parametrize("call", [c for _, c in HARMLESS], ids=[n for n, _ in HARMLESS])
def test_what_runs_does_not_depend_on_hidden_values(db, call):
    answers = run_everywhere(db, call)
    assert answers["A"] == answers["B"]
    assert not hidden_keys(answers["A"])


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


@pytest.fixture(params=["mongomock", *(f"{e}-{c}" for e in sql_harness.ENGINES for c in ("bytewise", "server-default"))])
def collated(request):
    """mongomock, or a SQL engine with byte-wise text or the server's default
    collation, holding both datasets."""
    name, _, collation = request.param.partition("-")
    yield from executor_holding_both(name, default_collation=collation == "server-default")


@pytest.mark.parametrize("condition", [c for _, c in PRESENCE], ids=[n for n, _ in PRESENCE])
def test_presence_tests_find_one_whole_name(collated, condition):
    call = query("User(condition: @c) { name }", {"c": condition})
    answers = run_everywhere(collated, call)
    assert answers["A"] == answers["B"]
    if any("," in name for name in condition) and not isinstance(collated, Mongo):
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
