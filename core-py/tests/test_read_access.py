"""Reads fail closed: a plan made for a context never filters, sorts or
returns a field the context may not read, on any executor, under any
spelling of the field's name.

Every read runs twice, as a host would run it, over two datasets that agree
on everything a member may read and differ in every hidden value (emails,
secret keys, salaries, post secrets). A plan that let a hidden value through
(as a filter, a sort or a returned field) would answer the two differently;
a plan that is refused is refused before anything runs. Each plan runs on
the local evaluator and on the `engine` fixture's SQL engine.
"""
import random
import re

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
HIDDEN = {"email", "secretKey", "salary", "secret"}


def definitions(suffix):
    return [
        {"name": "User", "collection": "users" + suffix, "timestamps": False,
         "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]},
                    "secretKey": {"type": "string", "read": ["admin"]},
                    "salary": {"type": "number", "read": ["admin"]}},
         "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
        {"name": "Post", "collection": "posts" + suffix, "timestamps": False,
         "fields": {"title": "string", "authorId": "string",
                    "secret": {"type": "string", "read": ["admin"]}},
         "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                  "foreignField": "_id"}}},
        {"name": "Comment", "collection": "comments" + suffix, "timestamps": False,
         "fields": {"body": "string", "postId": "string"},
         "relations": {"post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}},
    ]


# Dataset A and dataset B: the same visible values, every hidden value
# different (B orders and spells them the other way round).
def users(hidden):
    names = ["Ann", "Bob", "Cy"]
    return [{"_id": f"u{i}", "name": n, **h} for i, (n, h) in enumerate(zip(names, hidden), 1)]


DATA = {
    "A": {
        "users": users([{"email": "ann@x", "secretKey": "S-ANN", "salary": 10},
                        {"email": "bob@x", "secretKey": "S-BOB", "salary": 20},
                        {"email": "cy@x", "secretKey": "S-CY", "salary": 30}]),
        "posts": [{"_id": "p1", "title": "one", "authorId": "u1", "secret": "alpha"},
                  {"_id": "p2", "title": "two", "authorId": "u2", "secret": "beta"},
                  {"_id": "p3", "title": "three", "authorId": "u2", "secret": "gamma"}],
    },
    "B": {
        "users": users([{"email": "zed@y", "secretKey": "K-9", "salary": 30},
                        {"email": "yan@y", "secretKey": "K-8", "salary": 10},
                        {"email": "xo@y", "secretKey": "K-7", "salary": 20}]),
        "posts": [{"_id": "p1", "title": "one", "authorId": "u1", "secret": "gamma"},
                  {"_id": "p2", "title": "two", "authorId": "u2", "secret": "alpha"},
                  {"_id": "p3", "title": "three", "authorId": "u2", "secret": "beta"}],
    },
}
COMMENTS = [{"_id": "c1", "body": "hi", "postId": "p1"}, {"_id": "c2", "body": "yo", "postId": "p2"},
            {"_id": "c3", "body": "ok", "postId": "p3"}]


def tables(suffix):
    return [Table("users" + suffix, {"name": "text", "email": "text", "secretKey": "text", "salary": "int"}),
            Table("posts" + suffix, {"title": "text", "authorId": "text", "secret": "text"}),
            Table("comments" + suffix, {"body": "text", "postId": "text"})]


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


def fill(db, key):
    suffix = "_" + key.lower()
    t_users, t_posts, t_comments = tables(suffix)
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


def executor(reg, db, key):
    """Runs one command on the local evaluator (db None) or the SQL engine."""
    def execute(command):
        if db is None:
            return reg.local_eval(snapshot(key), command)["result"]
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


@pytest.fixture(params=["local", *sql_harness.ENGINES])
def db(request):
    """None for the local evaluator, else a SQL engine holding both datasets."""
    if request.param == "local":
        yield None
        return
    try:
        engine = sql_harness.open_engine(request.param)
    except sql_harness.EngineUnavailable as e:
        if sql_harness.engines_required():
            pytest.fail(f"{e} (the test script requires every engine)")
        pytest.skip(str(e))
    try:
        fill(engine, "A")
        fill(engine, "B")
        yield engine
    finally:
        engine.close()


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
    assert pipeline[0]["$lookup"]["pipeline"][-1] == {"$project": {"_id": 1, "name": 1}}
    assert pipeline[-1] == {"$project": {"_id": 1, "author": 1, "title": 1}}
    assert REGS["A"].plan_query("User { }", {}, MEMBER)["commands"][0]["pipeline"] == [
        {"$project": {"_id": 1, "name": 1}}]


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
