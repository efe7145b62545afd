"""Federated reads end to end: posts and users in SQLite, comments, tags and
bands in a local snapshot. plan_federated cuts the query into fetch units;
each unit runs where its link says (SQLite through dialect_translate and
restore_rows, a local source through local_eval), and merge_federated nests
the per-unit rows as a single source would have: the answer equals the one
a registry keeping every model at one local source gives for the same data."""
import random

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table

DS_CONFIG = {"sources": {"sq": "sqlite", "loc": "local"}}
QUERY = "Post { title comments { body author { name } } }"

POSTS = Table("posts", {"title": "text", "authorId": "text", "tagIds": "json", "rank": "float"})
USERS = Table("users", {"name": "text"})
POST_ROWS = [
    {"_id": "p1", "title": "First", "authorId": "u1", "tagIds": ["t2", "t1", "t2"], "rank": 1.0},
    {"_id": "p2", "title": "Quiet", "authorId": "u9", "tagIds": [], "rank": 1e16},
    {"_id": "p3", "title": "Odd", "tagIds": ["t3"], "rank": -0.0},
]
USER_ROWS = [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}]
COMMENTS = [
    {"_id": "c1", "body": "hi", "postId": "p1", "authorId": "u2"},
    {"_id": "c2", "body": "who?", "postId": "p1", "authorId": "u9"},
    {"_id": "c3", "body": "me", "postId": "p1", "authorId": "u1"},
    {"_id": "c4", "body": "lost", "postId": "p9", "authorId": "u1"},
]
TAGS = [{"_id": "t1", "name": "one"}, {"_id": "t2", "name": "two"}, {"_id": "t3", "name": "three"}]
# Numbers written otherwise than the posts write them, equal by value.
BANDS = [{"_id": "b1", "value": 1, "label": "low"}, {"_id": "b2", "value": 10000000000000000, "label": "high"},
         {"_id": "b3", "value": 0, "label": "none"}]
LOCAL = {"comments": COMMENTS, "tags": TAGS, "bands": BANDS}


def definitions():
    return [
        ({"name": "Post", "collection": "posts", "timestamps": False,
          "fields": {"title": "string", "authorId": "string", "tagIds": "array", "rank": "number"},
          "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                        "tags": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"},
                        "band": {"model": "Band", "type": "one", "localField": "rank", "foreignField": "value"}}},
         "sq"),
        ({"name": "Comment", "collection": "comments", "timestamps": False,
          "fields": {"body": "string", "postId": "string", "authorId": "string"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                   "foreignField": "_id"}}}, "loc"),
        ({"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string"}}, "sq"),
        ({"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"name": "string"}}, "loc"),
        ({"name": "Band", "collection": "bands", "timestamps": False,
          "fields": {"value": "number", "label": "string"}}, "loc"),
    ]


def registry():
    reg = ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": s}} for d, s in definitions()], None)
    return reg


def one_source():
    reg = ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": "loc"}} for d, _ in definitions()], None)
    return reg


def federated_plan(reg):
    plan = reg.plan_federated(QUERY, ds_config=DS_CONFIG)
    # comments cross from sq to loc and author back to sq: both are cut.
    assert [(u["key"], u["source"], u["model"]) for u in plan["sources"]] == [
        ("0", "sq", "Post"), ("2", "loc", "Comment"), ("1", "sq", "User")]
    assert plan["degraded"] == []
    return plan


@pytest.fixture
def sqlite():
    eng = sql_harness.open_engine("sqlite")
    eng.create(POSTS, USERS)
    eng.insert(POSTS, POST_ROWS)
    eng.insert(USERS, USER_ROWS)
    yield eng
    eng.close()


def fetch(reg, engine, snapshot, unit_obj, ds_config=DS_CONFIG):
    """Runs one unit's read commands at the unit's link, as a host would."""
    kind = ds_config["sources"][unit_obj["source"]]
    [command] = unit_obj["commands"]
    if kind == "local":
        return reg.local_eval(snapshot, command)["result"]
    # The commands name the model's declared place; the unit names its link.
    command = {**command, "database": unit_obj["database"], "schema": unit_obj["schema"]}
    reply = reg.dialect_translate(kind, command)
    assert reply["warnings"] == [] and reply["unsupported"] == []
    [stmt] = reply["stmts"]
    return engine.documents(reg, stmt)


def merged_answer(reg, plan, engine, snapshot, ds_config=DS_CONFIG):
    return reg.merge_federated(plan, [fetch(reg, engine, snapshot, u, ds_config) for u in plan["sources"]])


def single_answer(reg, gql, snapshot):
    [command] = reg.plan_query(gql)["commands"]
    return reg.local_eval(snapshot, command)["result"]


def without_missing_ones(value, one_source_value):
    """The merge gives a "one" relation without a match as null where a
    lookup leaves the member out: drops such nulls where the single-source
    document lacks the member, and nothing else."""
    if isinstance(value, dict) and isinstance(one_source_value, dict):
        return {k: without_missing_ones(v, one_source_value.get(k)) for k, v in value.items()
                if not (v is None and k not in one_source_value)}
    if isinstance(value, list) and isinstance(one_source_value, list) and len(value) == len(one_source_value):
        return [without_missing_ones(v, s) for v, s in zip(value, one_source_value)]
    return value


def test_units_run_at_their_links_merge_into_nested_documents(sqlite):
    reg = registry()
    plan = federated_plan(reg)
    merged = merged_answer(reg, plan, sqlite, LOCAL)

    def comment(cid, author):
        c = next(c for c in COMMENTS if c["_id"] == cid)
        # postId and authorId were fetched for the joins alone.
        return {"_id": cid, "body": c["body"], "author": author}

    assert merged == [
        {"_id": "p1", "title": "First", "comments": [
            comment("c1", {"_id": "u2", "name": "Bob"}),
            comment("c2", None),  # its author is in neither source
            comment("c3", {"_id": "u1", "name": "Ann"}),
        ]},
        {"_id": "p2", "title": "Quiet", "comments": []},
        {"_id": "p3", "title": "Odd", "comments": []},
    ]


@pytest.mark.parametrize("gql", [
    QUERY,
    # Selections of every field keep every field, at the root and in a unit.
    "Comment { author { name } }",
    "Post { title comments() }",
    "Post { comments { author { name } } }",
    # A join key the caller selected stays; one it did not goes.
    "Comment { body authorId author { name } }",
    "Comment { body author { name } }",
    # An array local field joins each element, each tag once in its rows' order.
    "Post { title tags { name } }",
    "Post { tags() }",
    # Numbers meet by value: 1.0 and 1, 1e16 and 10000000000000000, -0.0 and 0.
    "Post { title band { label } }",
    "Post { title rank band() }",
    # A repeated relation answers as its last selection, cut or not.
    "Post { title comments { postId } comments { body author { _id } author { name } } }",
], ids=["nested-cuts", "root-every-field", "unit-every-field", "every-field-above-a-cut", "selected-key-kept",
        "unselected-key-dropped", "array-local-field", "array-local-every-field", "number-forms",
        "number-forms-every-field", "repeated-relations"])
def test_merged_answer_equals_one_source(sqlite, gql):
    reg = registry()
    plan = reg.plan_federated(gql, ds_config=DS_CONFIG)
    assert len(plan["sources"]) > 1
    merged = merged_answer(reg, plan, sqlite, LOCAL)
    single = single_answer(one_source(), gql, {**LOCAL, "posts": POST_ROWS, "users": USER_ROWS})
    assert without_missing_ones(merged, single) == single



# Join keys only admins may read: a member's cut relations still join through
# them, as one source's lookups do, and the answer never carries them.
HIDDEN_KEYS = {"Post": {"authorId"}, "Comment": {"postId", "authorId"}}
MEMBER = {"userId": "m1", "roles": ["member"]}


def hiding(defs):
    out = []
    for defn, source in defs:
        hidden = HIDDEN_KEYS.get(defn["name"], set())
        fields = {name: ({"type": spec, "read": ["admin"]} if name in hidden else spec)
                  for name, spec in defn["fields"].items()}
        out.append(({**defn, "fields": fields}, source))
    return out


def hidden_keys_in(value):
    if isinstance(value, list):
        return set().union(*(hidden_keys_in(v) for v in value)) if value else set()
    if isinstance(value, dict):
        found = {k for k in value if k in ("authorId", "postId")}
        return found.union(*(hidden_keys_in(v) for v in value.values()))
    return set()


@pytest.mark.parametrize("gql", [
    QUERY,
    "Comment { body author { name } }",
    "Comment { author { name } }",
    "Post { title comments() }",
    "Post { comments { body authorId author { name } } }",
], ids=["nested-cuts", "hidden-local-key", "hidden-local-key-every-field", "hidden-foreign-key-every-field",
        "hidden-key-selected"])
def test_hidden_join_keys_join_but_never_return(sqlite, gql):
    reg, single_reg = ov.Registry(), ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": s}} for d, s in hiding(definitions())], None)
    single_reg.register_batch([{"defn": d, "location": {"source": "loc"}} for d, _ in hiding(definitions())], None)
    plan = reg.plan_federated(gql, ctx=MEMBER, ds_config=DS_CONFIG)
    assert len(plan["sources"]) > 1
    merged = merged_answer(reg, plan, sqlite, LOCAL)
    [command] = single_reg.plan_query(gql, ctx=MEMBER)["commands"]
    single = single_reg.local_eval({**LOCAL, "posts": POST_ROWS, "users": USER_ROWS}, command)["result"]
    assert without_missing_ones(merged, single) == single
    assert hidden_keys_in(merged) == set()
    # The relations did join: some author or comment came back.
    assert "Ann" in repr(merged) or "hi" in repr(merged)


TAG_DEF = {"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"name": "string"}}
TIE_CONFIG = {"sources": {"zeta": "sqlite", "alpha": "local"}}


@pytest.mark.parametrize("copy_role", ["archive", "cache"])
def test_equal_links_read_the_primary(sqlite, copy_role):
    """A copy at a source named earlier serves as well as the primary; the
    read still goes to the primary, which holds the current rows."""
    tags = Table("tags", {"name": "text"})
    sqlite.create(tags)
    sqlite.insert(tags, TAGS)
    reg = ov.Registry()
    reg.register_batch([{"defn": TAG_DEF, "location": {"source": "zeta", "role": "primary"}},
                        {"defn": {**TAG_DEF, "replica": True}, "location": {"source": "alpha", "role": copy_role}}],
                       None)
    stale = {"tags": [{"_id": "t1", "name": "old"}]}
    plan = reg.plan_federated("Tag { name }", ds_config=TIE_CONFIG)
    assert [u["source"] for u in plan["sources"]] == ["zeta"]
    merged = merged_answer(reg, plan, sqlite, stale, TIE_CONFIG)
    [command] = reg.plan_query("Tag { name }")["commands"]
    [stmt] = reg.dialect_translate("sqlite", command)["stmts"]
    assert merged == sqlite.documents(reg, stmt) == TAGS


# ---------------------------------------------------------------- generated

GEN_MODELS = [
    {"name": "Post", "collection": "posts", "timestamps": False,
     "fields": {"title": "string", "authorId": "string", "tagIds": "array", "rank": "number",
                "meta": {"type": "object", "fields": {"k": "number", "note": "string"}}},
     "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "foreignField": "postId"},
                   "tags": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"},
                   "band": {"model": "Band", "type": "one", "localField": "rank", "foreignField": "value"},
                   "cites": {"model": "Note", "foreignField": "ref.pid"},
                   "keyed": {"model": "Note", "localField": "rank", "foreignField": "ref.k"}}},
    {"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string", "rank": "number"},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                   "band": {"model": "Band", "type": "one", "localField": "rank", "foreignField": "value"}}},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"body": "string", "postId": "string", "userId": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "userId", "foreignField": "_id"},
                   "post": {"model": "Post", "type": "one", "localField": "postId", "foreignField": "_id"}}},
    {"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"name": "string"},
     "relations": {"notes": {"model": "Note", "foreignField": "ref.tid"}}},
    {"name": "Band", "collection": "bands", "timestamps": False, "fields": {"value": "number", "label": "string"}},
    {"name": "Note", "collection": "notes", "timestamps": False,
     "fields": {"text": "string", "ref": {"type": "object", "fields": {"pid": "string", "tid": "string",
                                                                      "k": "number"}}}},
]
GEN_SOURCES = ("a", "b", "c")
GEN_CONFIG = {"sources": {s: "local" for s in GEN_SOURCES}}
# Equal by value in every row of a pool, written in the forms sources use.
NUMBER_FORMS = [[1, 1.0], [0, -0.0, 0.0], [10000000000000000, 1e16], [9007199254740993], [9007199254740992, 2.0 ** 53],
                [2.5], [-3, -3.0]]


def generate_data(rng):
    def some(pool, k):
        return [rng.choice(pool) for _ in range(k)]

    def number():
        return rng.choice(rng.choice(NUMBER_FORMS))

    def maybe(doc, key, value, p=0.85):
        if rng.random() < p:
            doc[key] = value
        elif rng.random() < 0.5:
            doc[key] = None
        return doc

    users = [maybe({"_id": f"u{i}", "name": rng.choice(["Ann", "Bob", None])}, "rank", number()) for i in range(4)]
    user_ids = [u["_id"] for u in users] + ["u9"]
    tags = [{"_id": f"t{i}", "name": f"tag{i}"} for i in range(4)]
    tag_ids = [t["_id"] for t in tags] + ["t9"]
    posts = []
    for i in range(5):
        p = {"_id": f"p{i}", "title": rng.choice(["x", "y", "z"])}
        maybe(p, "authorId", rng.choice(user_ids))
        maybe(p, "tagIds", some(tag_ids, rng.randrange(4)))
        maybe(p, "rank", number())
        if rng.random() < 0.8:
            p["meta"] = maybe({"note": rng.choice(["a", "b"])}, "k", number())
        posts.append(p)
    post_ids = [p["_id"] for p in posts] + ["p9"]
    comments = [maybe({"_id": f"c{i}", "body": f"b{i}", "postId": rng.choice(post_ids)}, "userId",
                      rng.choice(user_ids)) for i in range(6)]
    # A "one" relation meets one row at most: a second would repeat its parent
    # in a lookup, where the merge takes the first.
    bands = [{"_id": f"b{i}", "value": rng.choice(forms), "label": f"l{i}"}
             for i, forms in enumerate(rng.sample(NUMBER_FORMS, 4))]
    notes = []
    for i in range(6):
        ref = {}
        maybe(ref, "pid", rng.choice(post_ids), 0.7)
        maybe(ref, "tid", rng.choice(tag_ids), 0.7)
        maybe(ref, "k", number(), 0.7)
        note = {"_id": f"n{i}", "text": f"n{i}"}
        if rng.random() < 0.9:
            # A path through an array reads an array: it meets only equal arrays.
            note["ref"] = [ref] if rng.random() < 0.15 else ref
        notes.append(note)
    return {"users": users, "tags": tags, "posts": posts, "comments": comments, "bands": bands, "notes": notes}


def generate_selection(rng, model, depth):
    defn = next(m for m in GEN_MODELS if m["name"] == model)
    fields = [f for f in defn["fields"] if rng.random() < 0.4]
    parts = list(fields)
    if depth < 2:
        for rel, spec in defn.get("relations", {}).items():
            if rng.random() < 0.45:
                sub = generate_selection(rng, spec["model"], depth + 1)
                parts.append(rel + sub if sub == "()" else f"{rel} {sub}")
    return "{ " + " ".join(parts) + " }" if parts else "()"


def generated_cases(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        root = rng.choice(["Post", "User", "Comment", "Tag"])
        selection = generate_selection(rng, root, 0)
        if selection == "()":
            selection = "{ _id }"
        placed = {m["name"]: rng.choice(GEN_SOURCES) for m in GEN_MODELS}
        yield f"{root} {selection}", placed, generate_data(rng)


# Join keys of every kind (plain, array, number, dotted object) that only
# admins may read, for the generated cases run as a member.
GEN_HIDDEN = {"Post": {"authorId", "tagIds", "rank"}, "Comment": {"userId", "postId"}, "Note": {"ref"}}


def gen_models(hidden):
    if not hidden:
        return GEN_MODELS
    return [{**m, "fields": {name: ({"type": spec, "read": ["admin"]} if isinstance(spec, str) else
                                    {**spec, "read": ["admin"]}) if name in hidden.get(m["name"], ()) else spec
                             for name, spec in m["fields"].items()}}
            for m in GEN_MODELS]


def hidden_members(value, names):
    if isinstance(value, list):
        return [n for v in value for n in hidden_members(v, names)]
    if isinstance(value, dict):
        return [k for k in value if k in names] + hidden_members(list(value.values()), names)
    return []


@pytest.mark.parametrize("ctx, hidden", [(None, {}), (MEMBER, GEN_HIDDEN)], ids=["no-context", "hidden-join-keys"])
def test_generated_federated_reads_answer_as_one_source(ctx, hidden):
    models = gen_models(hidden)
    single_reg = ov.Registry()
    single_reg.register_batch([{"defn": m, "location": {"source": "a"}} for m in models], None)
    hidden_names = set().union(*hidden.values()) if hidden else set()
    cut = 0
    for gql, placed, data in generated_cases(43, 300):
        reg = ov.Registry()
        reg.register_batch([{"defn": m, "location": {"source": placed[m["name"]]}} for m in models], None)
        plan = reg.plan_federated(gql, ctx=ctx, ds_config=GEN_CONFIG)
        cut += len(plan["sources"]) > 1
        merged = reg.merge_federated(plan, [reg.local_eval(data, u["commands"][0])["result"]
                                            for u in plan["sources"]])
        [command] = single_reg.plan_query(gql, ctx=ctx)["commands"]
        single = single_reg.local_eval(data, command)["result"]
        assert without_missing_ones(merged, single) == single, (gql, placed, data)
        # "rank" is hidden on Post only; User's own rank may come back.
        assert not set(hidden_members(merged, hidden_names - {"rank"})), (gql, placed)
    assert cut > 150  # most cases cut a relation
