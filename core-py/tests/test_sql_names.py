"""Names that a document store reads as another field than SQL does: another
spelling of a declared field ("EMAIL", "email ", "secret_key" for
secretKey, invisible or leading characters), which SQL would map to the
declared field's column, and any spelling of the presence column. The
translation refuses them in every position, naming both, and an insert
drops them as it drops every undeclared key; run on SQLite, PostgreSQL and
MariaDB (see sql_harness)."""
import pytest

import orvane_py as ov
from sql_harness import Table

ACCOUNTS = Table("accounts", {"email": "text", "secretKey": "text", "name": "text"}, unique=(("email",),))
ACCOUNT = {"name": "Account", "collection": "accounts", "timestamps": False,
           "fields": {"email": "string", "secretKey": "string", "name": "string"},
           "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
           "relations": {"peer": {"model": "Account", "type": "one", "localField": "name", "foreignField": "email"}}}
SEED = [{"_id": "a1", "email": "ann@x", "secretKey": "s1", "name": "bob@x"},
        {"_id": "a2", "email": "bob@x", "secretKey": "s2", "name": "ann@x"}]

# (spelling, the declared field whose column it reaches)
SPELLINGS = [
    ("EMAIL", "email"), ("email ", "email"), ("Email_", "email"), ("secret_key", "secretKey"),
    ("SECRET-KEY", "secretKey"), ("\u200bemail", "email"), ("email\u200b", "email"), ("\u00a0email", "email"),
    ("email\u00a0", "email"), (".email", "email"), ("-email", "email"), ("_email", "email"),
    ("__PRESENT", "__present"), ("__present", "__present"), ("__Present", "__present"),
]
IDS = [repr(s) for s, _ in SPELLINGS]


def lookup(*stages):
    return {"$lookup": {"as": "peer", "from": "accounts", "let": {"rel_name": {"$ifNull": ["$name", None]}},
                        "pipeline": [{"$match": {"$expr": {"$eq": ["$email", "$$rel_name"]}}}, *stages]}}


UNWIND_PEER = {"$unwind": {"path": "$peer", "preserveNullAndEmptyArrays": True}}


def aggregate(*stages):
    return {"kind": "aggregate", "collection": "accounts", "pipeline": list(stages)}


# Every position a caller's name reaches a column in: (id, name -> command).
POSITIONS = [
    ("filter", lambda n: {"kind": "find", "collection": "accounts", "filter": {n: "ann@x"}}),
    ("filter_in_or", lambda n: {"kind": "find", "collection": "accounts", "filter": {"$or": [{"_id": "a1"}, {n: 1}]}}),
    ("count_filter", lambda n: {"kind": "countDocuments", "collection": "accounts", "filter": {n: {"$regex": "^a"}}}),
    ("projection", lambda n: {"kind": "find", "collection": "accounts", "filter": {}, "projection": {n: 1}}),
    ("excluding_projection", lambda n: {"kind": "find", "collection": "accounts", "filter": {},
                                        "projection": {n: 0}}),
    ("match_stage", lambda n: aggregate({"$match": {n: "ann@x"}})),
    ("sort", lambda n: aggregate({"$sort": {n: 1}})),
    ("project_stage", lambda n: aggregate({"$project": {n: 1}})),
    ("group_key", lambda n: aggregate({"$group": {"_id": "$" + n, "c": {"$sum": 1}}})),
    ("group_accumulator", lambda n: aggregate({"$group": {"_id": None, "m": {"$max": "$" + n}}})),
    ("relation_condition", lambda n: aggregate(lookup({"$match": {n: "ann@x"}}), UNWIND_PEER)),
    ("relation_sort", lambda n: aggregate(lookup({"$sort": {n: -1}}, {"$limit": 1}), UNWIND_PEER)),
    ("relation_projection", lambda n: aggregate(lookup({"$project": {n: 1}}), UNWIND_PEER)),
    ("sort_through_relation", lambda n: aggregate(lookup(), UNWIND_PEER, {"$sort": {"peer." + n: 1}})),
    ("update_filter", lambda n: {"kind": "updateMany", "collection": "accounts", "filter": {n: "ann@x"},
                                 "update": {"$set": {"name": "z"}}}),
    ("update_set", lambda n: {"kind": "updateMany", "collection": "accounts", "filter": {"_id": "a1"},
                              "update": {"$set": {n: "z"}}}),
    ("update_unset", lambda n: {"kind": "updateMany", "collection": "accounts", "filter": {"_id": "a1"},
                                "update": {"$unset": {n: ""}}}),
    ("delete_filter", lambda n: {"kind": "deleteMany", "collection": "accounts", "filter": {n: {"$ne": None}}}),
    ("upsert_condition", lambda n: {"kind": "findOneAndUpdate", "collection": "accounts",
                                    "filter": {"_id": "a1", n: "ann@x"}, "update": {"$set": {"name": "z"}},
                                    "options": {"upsert": True}}),
    ("upsert_set", lambda n: {"kind": "findOneAndUpdate", "collection": "accounts", "filter": {"_id": "a1"},
                              "update": {"$set": {n: "z"}}, "options": {"upsert": True}}),
    ("upsert_set_on_insert", lambda n: {"kind": "findOneAndUpdate", "collection": "accounts", "filter": {"_id": "a9"},
                                        "update": {"$set": {"name": "z"}, "$setOnInsert": {n: "z"}},
                                        "options": {"upsert": True}}),
]


def make_registry(definition=ACCOUNT):
    r = ov.Registry()
    r.register(definition)
    return r


@pytest.fixture
def accounts(engine):
    engine.create(ACCOUNTS)
    engine.insert(ACCOUNTS, SEED)
    return engine


def stored(reg, engine):
    [stmt] = reg.dialect_translate(engine.backend, {"kind": "find", "collection": "accounts"})["stmts"]
    return sorted(engine.documents(reg, stmt), key=lambda d: d["_id"])


@pytest.mark.parametrize("spelling, field", SPELLINGS, ids=IDS)
def test_every_position_refuses_the_spelling(accounts, spelling, field):
    reg = make_registry()
    for position, build in POSITIONS:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate(accounts.backend, build(spelling))
        message = str(err.value)
        assert f'"{spelling}"' in message and field in message, (position, message)
        assert err.value.code == "other"
    # The field's own name serves every position (reads run too): the
    # refusals are the spelling's, not the command's.
    if field == "__present":
        return
    for position, build in POSITIONS:
        cmd = build(field)
        if "relation" in position:
            continue
        for stmt in reg.dialect_translate(accounts.backend, cmd)["stmts"]:
            if not stmt["isWrite"]:
                accounts.run_stmt(stmt)


@pytest.mark.parametrize("spelling, field", SPELLINGS, ids=IDS)
def test_insert_drops_the_spelling(accounts, spelling, field):
    reg = make_registry()
    for cmd in ({"kind": "insertOne", "collection": "accounts", "doc": {"_id": "a3", spelling: "x@y", "name": "n"}},
                {"kind": "insertMany", "collection": "accounts",
                 "docs": [{"_id": "a4", spelling: "x@y"}, {"_id": "a5", "name": "m"}]}):
        for stmt in reg.dialect_translate(accounts.backend, cmd)["stmts"]:
            accounts.run_stmt(stmt)
    docs = {d["_id"]: d for d in stored(reg, accounts)}
    assert docs["a3"] == {"_id": "a3", "name": "n"}
    assert docs["a4"] == {"_id": "a4"} and docs["a5"] == {"_id": "a5", "name": "m"}
    assert docs["a1"] == SEED[0]


@pytest.mark.parametrize("key", ["localField", "foreignField"])
def test_join_key_spelling_is_refused(key):
    spelled = dict(ACCOUNT["relations"]["peer"], **{key: "Email_" if key == "foreignField" else "NAME"})
    reg = make_registry(dict(ACCOUNT, relations={"peer": spelled}))
    with pytest.raises(RuntimeError, match="不是已声明字段") as err:
        reg.dialect_translate("sqlite", aggregate({"$lookup": {"as": "peer", "from": "accounts",
                                                               "localField": spelled["localField"],
                                                               "foreignField": spelled["foreignField"]}},
                                                  UNWIND_PEER))
    assert ('"Email_"' if key == "foreignField" else '"NAME"') in str(err.value)
