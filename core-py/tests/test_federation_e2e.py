"""A federated read end to end: posts and users in SQLite, comments in a local
snapshot. plan_federated cuts the query into fetch units; each unit runs where its link says (SQLite through
dialect_translate and restore_rows, the local source through local_eval), and
merge_federated nests the per-unit rows as a single source would have."""
import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table

DS_CONFIG = {"sources": {"sq": "sqlite", "loc": "local"}}
QUERY = "Post { title comments { body author { name } } }"

POSTS = Table("posts", {"title": "text"})
USERS = Table("users", {"name": "text"})
POST_ROWS = [{"_id": "p1", "title": "First"}, {"_id": "p2", "title": "Quiet"}]
USER_ROWS = [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}]
COMMENTS = [
    {"_id": "c1", "body": "hi", "postId": "p1", "authorId": "u2"},
    {"_id": "c2", "body": "who?", "postId": "p1", "authorId": "u9"},
    {"_id": "c3", "body": "me", "postId": "p1", "authorId": "u1"},
    {"_id": "c4", "body": "lost", "postId": "p9", "authorId": "u1"},
]


def definitions():
    return [
        ({"name": "Post", "collection": "posts", "timestamps": False, "fields": {"title": "string"},
          "relations": {"comments": {"model": "Comment", "foreignField": "postId"}}}, "sq"),
        ({"name": "Comment", "collection": "comments", "timestamps": False,
          "fields": {"body": "string", "postId": "string", "authorId": "string"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                   "foreignField": "_id"}}}, "loc"),
        ({"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string"}}, "sq"),
    ]


def registry():
    reg = ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": s}} for d, s in definitions()], None)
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


def fetch(reg, sqlite, snapshot, unit_obj):
    """Runs one unit's read commands at the unit's link, as a host would."""
    kind = DS_CONFIG["sources"][unit_obj["source"]]
    [command] = unit_obj["commands"]
    if kind == "local":
        return reg.local_eval(snapshot, command)["result"]
    # The commands name the model's declared place; the unit names its link.
    command = {**command, "database": unit_obj["database"], "schema": unit_obj["schema"]}
    reply = reg.dialect_translate(kind, command)
    assert reply["warnings"] == [] and reply["unsupported"] == []
    [stmt] = reply["stmts"]
    return sqlite.documents(reg, stmt)


def test_units_run_at_their_links_merge_into_nested_documents(sqlite):
    reg = registry()
    plan = federated_plan(reg)
    snapshot = {"comments": COMMENTS}
    results = [fetch(reg, sqlite, snapshot, u) for u in plan["sources"]]
    merged = reg.merge_federated(plan, results)

    def comment(cid, author):
        c = next(c for c in COMMENTS if c["_id"] == cid)
        return {**c, "author": author}

    assert merged == [
        {"_id": "p1", "title": "First", "comments": [
            comment("c1", {"_id": "u2", "name": "Bob"}),
            comment("c2", None),  # its author is in neither source
            comment("c3", {"_id": "u1", "name": "Ann"}),
        ]},
        {"_id": "p2", "title": "Quiet", "comments": []},
    ]


def test_merged_documents_match_one_local_source(sqlite):
    """The same models kept together in one local snapshot answer the query
    with lookups; the merge gives the same nesting, plus the join fields the
    units had to fetch and an explicit null for a missing "one" child."""
    reg = registry()
    plan = federated_plan(reg)
    snapshot = {"comments": COMMENTS}
    merged = reg.merge_federated(plan, [fetch(reg, sqlite, snapshot, u) for u in plan["sources"]])

    one = ov.Registry()
    one.register_batch([{"defn": d, "location": {"source": "loc"}} for d, _ in definitions()], None)
    [command] = one.plan_query(QUERY)["commands"]
    single = one.local_eval({"posts": POST_ROWS, "users": USER_ROWS, "comments": COMMENTS}, command)["result"]

    def requested(post):
        return {**post, "comments": [
            {k: v for k, v in c.items() if k not in ("postId", "authorId") and not (k == "author" and v is None)}
            for c in post["comments"]]}

    assert [requested(p) for p in merged] == single
