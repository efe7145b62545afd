"""A caller's value is never taken for something else: a database or schema
name that is no text, a write stage inside another stage, an identifier that
names nothing, a null object under a grant on a path inside it, or a number
of another kind in an `_id`.

Each attack is planned as a host plans it and run on the local evaluator,
mongomock and the SQL engines; the stored collections (and, for names, the
rows of every database the test attaches) are read back before and after.
"""
import itertools
import os
import re

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_write_identity import EXECUTORS, open_store

MEMBER = {"userId": "m1", "roles": ["member"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
INTERNAL = {"internal": True}
RED = {"userId": "r1", "roles": ["red"]}
NEWS = {"userId": "w1", "roles": ["news"]}

MODELS = [
    # Members read and write their own notes.
    {"name": "Note", "collection": "notes", "idPrefix": "n_", "timestamps": False, "read": ["creator", "admin"],
     "write": ["creator", "admin"], "fields": {"title": "string", "createdBy": "string"}},
    # Desks belong to teams, and to news desks by a path inside `meta`.
    {"name": "Desk", "collection": "desks", "idPrefix": "d_", "timestamps": False,
     "fields": {"title": "string", "team": "string", "meta": {"type": "object", "fields": {"desk": "string"}}},
     "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}]},
    # Neither idPrefix nor autoincrement: identifiers come from the data.
    {"name": "Acct", "collection": "accts", "timestamps": False, "fields": {"name": "string", "email": "string"},
     "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}]},
]
ALL = ["read", "insert", "update", "remove"]
GRANTS = {"grants": [{"role": "red", "model": "Desk", "actions": ALL, "condition": {"team": "red"}},
                     {"role": "news", "model": "Desk", "actions": ALL, "condition": {"meta.desk": "news"}}]}
TABLES = [
    Table("notes", {"title": "text", "createdBy": "text"}),
    Table("desks", {"title": "text", "team": "text", "meta": "json"}, unique=(("title",),)),
    Table("accts", {"name": "text", "email": "text"}, unique=(("email",),)),
]
SEED = {
    "notes": [{"_id": "n_1", "title": "mine", "createdBy": "m1"}, {"_id": "n_2", "title": "theirs", "createdBy": "m2"}],
    "desks": [{"_id": "d_1", "title": "red", "team": "red"}, {"_id": "d_2", "title": "news", "meta": {"desk": "news"}}],
    "accts": [{"_id": "u1", "name": "Ann", "email": "ann@x"}],
}


def registry():
    reg = ov.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(GRANTS)
    return reg


@pytest.fixture(params=EXECUTORS)
def store(request):
    s = open_store(request.param, seed=SEED, tables=TABLES)
    yield s
    s.close()


def run_plan(store, reg, plan):
    """Runs a plan's commands as a host does (a removal without its archive
    step: these models keep none the test reads)."""
    if "steps" in plan:
        commands = [s["command"] for s in plan["steps"]]
    elif "commands" in plan:
        commands = plan["commands"]
    elif "deleteCommand" in plan:
        commands = [plan["deleteCommand"]]
    else:
        commands = [plan["command"]]
    for command in commands:
        store.run(reg, command)


BLANK_ID = "^_id 不能是空字符串或只含空白的字符串"
FACET_OUT = {"p": [{"$facet": {"a": [{"$match": {}}, {"$facet": {"b": [{"$out": "accts"}]}}]}}]}

# Each attack: the plan call, the refusal. Every executor keeps every
# collection as it was.
ATTACKS = {
    # Executors inserted under "" (SQL), under the host's id (a document
    # store) or refused (the local evaluator).
    "upsert-empty-id-condition": (lambda r: r.plan_upsert("Acct", {"_id": ""}, {"name": "x"}, new_id="a9"),
                                  BLANK_ID),
    "upsert-blank-id-data": (lambda r: r.plan_upsert("Acct", {"email": "eve@x"}, {"_id": " \t", "name": "x"},
                                                     new_id="a9"), BLANK_ID),
    "update-upsert-empty-id": (lambda r: r.plan_update("Acct", {"_id": {"$eq": ""}}, {"name": "x"}, {"upsert": True}),
                               BLANK_ID),
    "insert-blank-id": (lambda r: r.plan_insert("Acct", {"_id": "\u3000", "name": "x"}), BLANK_ID),
    "insert-many-blank-id": (lambda r: r.plan_insert_many("Acct", [{"_id": "a8"}, {"_id": "  "}]), BLANK_ID),
    "mutation-blank-id": (lambda r: r.plan_mutation("Acct", {"_id": " ", "name": "x"}), BLANK_ID),
    "mutation-blank-id-by-unique-key": (lambda r: r.plan_mutation("Acct", {"_id": " ", "email": "ann@x"}), BLANK_ID),
    # The grant's value took the place of the caller's null object.
    "insert-null-object-under-grant": (lambda r: r.plan_insert("Desk", {"title": "x", "meta": None}, new_id="d_9",
                                                               ctx=NEWS), '写入后字段 "meta.desk"'),
    "insert-null-field-under-grant": (lambda r: r.plan_insert("Desk", {"title": "x", "team": None}, new_id="d_9",
                                                              ctx=RED), '写入后字段 "team"'),
    # A document store ran the inner $out: the member's read replaced accts.
    "facet-out-member": (lambda r: r.plan_query("Note(pipeline: @p) { title }", FACET_OUT, MEMBER), "写副作用"),
    "facet-out-internal": (lambda r: r.plan_query("Note(pipeline: @p) { title }", FACET_OUT, INTERNAL), "写副作用"),
    "lookup-out-internal": (lambda r: r.plan_query("Note(pipeline: @p) { title }", {"p": [{"$lookup": {
        "from": "desks", "as": "d", "pipeline": [{"$unionWith": {"coll": "x", "pipeline": [{"$merge": "accts"}]}}]}}]},
        INTERNAL), "写副作用"),
    # A number for a database was read as none: the default database's row went.
    "route-database-number": (lambda r: r.plan_remove("Acct", {"_id": "u1"}, route_override={"database": 5}),
                              "^route_override 的 database 必须是字符串或 null，收到 number"),
    "route-schema-list": (lambda r: r.plan_remove("Acct", {"_id": "u1"}, route_override={"schema": ["t5"]}),
                          "^route_override 的 schema 必须是字符串或 null，收到 array"),
}


@pytest.mark.parametrize("call, refusal", ATTACKS.values(), ids=ATTACKS.keys())
def test_data_taken_for_something_else_changes_nothing(store, call, refusal):
    reg = registry()
    before = store.everything(reg)

    def host():
        run_plan(store, reg, call(reg))

    with pytest.raises(RuntimeError, match=refusal):
        host()
    assert store.everything(reg) == before


# What allowed callers need stays: each plan runs and stores the document shown.
KEPT = {
    # An empty `_id` in an insert's data is none given: the host's names it,
    # also where a nested mutation upserts the document by a unique key.
    "insert-empty-id-takes-the-hosts": (lambda r: r.plan_insert("Desk", {"_id": "", "title": "x"}, new_id="d_9"),
                                        "desks", {"_id": "d_9", "title": "x"}),
    "mutation-empty-id-by-unique-key": (lambda r: r.plan_mutation("Desk", {"_id": "", "title": "new", "team": "b"},
                                                                  new_ids=["d_8"]),
                                        "desks", {"_id": "d_8", "title": "new", "team": "b"}),
    "upsert-id-with-text": (lambda r: r.plan_upsert("Acct", {"_id": " a6 "}, {"name": "x"}),
                            "accts", {"_id": " a6 ", "name": "x"}),
    # An object without the grant's path is seeded with it, as a missing one is.
    "insert-empty-object-under-grant": (lambda r: r.plan_insert("Desk", {"title": "x", "meta": {}}, new_id="d_9",
                                                                ctx=NEWS),
                                        "desks", {"_id": "d_9", "title": "x", "meta": {"desk": "news"}}),
    "route-names-as-text-or-none": (lambda r: r.plan_remove("Acct", {"_id": "u9"},
                                                            route_override={"database": None, "schema": ""}),
                                    "accts", {"_id": "u1", "name": "Ann", "email": "ann@x"}),
}


@pytest.mark.parametrize("call, collection, stored", KEPT.values(), ids=KEPT.keys())
def test_values_that_name_something_still_write(store, call, collection, stored):
    reg = registry()
    run_plan(store, reg, call(reg))
    assert stored in store.stored(reg, collection)


def test_a_read_with_a_facet_that_writes_nothing_still_runs():
    reg = registry()
    plan = reg.plan_query("Note(pipeline: @p) { title }", {"p": [{"$facet": {"title": [{"$count": "n"}]}}]}, MEMBER)
    store = open_store("mongomock", seed=SEED, tables=TABLES)
    # Only the member's own note is counted.
    assert store.run(reg, plan["commands"][0]) == [{"title": [{"n": 1}]}]
    assert store.everything(reg) == open_store("mongomock", seed=SEED, tables=TABLES).everything(reg)


# ---------------------------------------------------------------- names of databases and schemas

PLANNERS = {
    "plan_query": lambda r, o: r.plan_query("Acct { name }", None, None, o),
    "plan_query_one": lambda r, o: r.plan_query_one("Acct { name }", None, None, o),
    "plan_query_with_count": lambda r, o: r.plan_query_with_count("Acct { name }", None, None, None, o),
    "plan_count": lambda r, o: r.plan_count("Acct", None, None, o),
    "plan_exists": lambda r, o: r.plan_exists("Acct", {"_id": "u1"}, o),
    "plan_insert": lambda r, o: r.plan_insert("Acct", {"_id": "u2"}, route_override=o),
    "plan_insert_many": lambda r, o: r.plan_insert_many("Acct", [{"_id": "u2"}], route_override=o),
    "plan_update": lambda r, o: r.plan_update("Acct", {"_id": "u1"}, {"name": "x"}, route_override=o),
    "plan_update_many": lambda r, o: r.plan_update_many("Acct", {"_id": "u1"}, {"name": "x"}, route_override=o),
    "plan_upsert": lambda r, o: r.plan_upsert("Acct", {"_id": "u1"}, {"name": "x"}, route_override=o),
    "plan_remove": lambda r, o: r.plan_remove("Acct", {"_id": "u1"}, route_override=o),
    "plan_archive_docs": lambda r, o: r.plan_archive_docs("Acct", [{"_id": "u1"}], 1, o),
    "plan_mutation": lambda r, o: r.plan_mutation("Acct", {"_id": "u2"}, route_override=o),
}
NOT_TEXT = [5, ["t5"], {"db": "t5"}, True, 1.5]
TYPE_NAMES = ["number", "array", "object", "bool", "number"]


@pytest.mark.parametrize("planner", PLANNERS.values(), ids=PLANNERS.keys())
def test_every_planner_takes_a_name_only_as_text(planner):
    reg = registry()
    for key in ("database", "schema"):
        for value, type_name in zip(NOT_TEXT, TYPE_NAMES):
            with pytest.raises(RuntimeError, match=f"^route_override 的 {key} 必须是字符串或 null，收到 {type_name}$"):
                planner(reg, {key: value})
    plan = planner(reg, {"database": "t5", "schema": None})
    commands = [c for c in _commands(plan)]
    assert commands and all((c["database"], c["schema"]) == ("t5", None) for c in commands)


def _commands(plan):
    """The command documents of a plan, wherever they stand."""
    if isinstance(plan, list):
        for item in plan:
            yield from _commands(item)
    elif isinstance(plan, dict):
        if "kind" in plan and "collection" in plan:
            yield plan
        for key in ("commands", "countCommand", "command", "findCommand", "deleteCommand", "steps"):
            if plan.get(key) is not None:
                yield from _commands(plan[key])


@pytest.mark.parametrize("key", ["source", "database", "schema"])
@pytest.mark.parametrize("backend", sql_harness.ENGINES)
def test_dialect_translate_takes_a_name_only_as_text(backend, key):
    reg = registry()
    for value, type_name in zip(NOT_TEXT, TYPE_NAMES):
        command = {"kind": "deleteMany", "collection": "accts", "source": "default", "filter": {"_id": "u1"},
                   key: value}
        with pytest.raises(RuntimeError, match=f"^命令的 {key} 必须是字符串或 null，收到 {type_name}"):
            reg.dialect_translate(backend, command)


_tenant_numbers = itertools.count()


def tenant_name():
    """A name of digits alone, as a host that numbers its tenants gives,
    apart for every test process and test."""
    return str(700_000_000 + (os.getpid() % 100_000) * 100 + next(_tenant_numbers) % 100)


def test_a_removal_meant_for_another_database_never_reaches_the_default(engine):
    # SQLite qualifies by an attached database, MariaDB by a database,
    # PostgreSQL by a schema; each holds a row of the same `_id` as the
    # default one.
    reg = registry()
    name = tenant_name()
    key = "schema" if engine.backend == "postgres" else "database"
    q = sql_harness.quote_ident(engine.backend)
    table = Table("accts", {"name": "text", "email": "text"})
    engine.create(table)
    engine.insert(table, [{"_id": "u1", "name": "home"}])
    enter = {"sqlite": [f"ATTACH DATABASE ':memory:' AS {q(name)}"],
             "mysql": [f"CREATE DATABASE {q(name)} CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin"],
             "postgres": [f"CREATE SCHEMA {q(name)}"]}[engine.backend]
    leave = {"sqlite": [f"DETACH DATABASE {q(name)}"], "mysql": [f"DROP DATABASE {q(name)}"],
             "postgres": [f"DROP SCHEMA {q(name)} CASCADE"]}[engine.backend]
    for stmt in enter:
        engine.run(stmt)
    try:
        text = "VARCHAR(255)" if engine.backend == "mysql" else "TEXT"
        there = f"{q(name)}.{q('accts')}"
        engine.run(f"CREATE TABLE {there} ({q('_id')} {text} PRIMARY KEY, {q('name')} {text}, "
                   f"{q('email')} {text}, {q('__present')} {text})")
        engine.run(f"INSERT INTO {there} VALUES ('u1', 'tenant', NULL, ',_id,name,')")

        def rows():
            return ([r["name"] for r in engine.run(f"SELECT {q('name')} FROM {q('accts')}")],
                    [r["name"] for r in engine.run(f"SELECT {q('name')} FROM {there}")])

        for value in (int(name), [name], {"name": name}, True, float(name)):
            with pytest.raises(RuntimeError, match=f"^route_override 的 {key} 必须是字符串或 null"):
                reg.plan_remove("Acct", {"_id": "u1"}, route_override={key: value})
            command = {"kind": "deleteMany", "collection": "accts", "source": "default", "filter": {"_id": "u1"},
                       key: value}
            with pytest.raises(RuntimeError, match=f"^命令的 {key} 必须是字符串或 null"):
                reg.dialect_translate(engine.backend, command)
        assert rows() == (["home"], ["tenant"])
        # The name as a text reaches that database alone.
        plan = reg.plan_remove("Acct", {"_id": "u1"}, route_override={key: name})
        for stmt in reg.dialect_translate(engine.backend, plan["deleteCommand"])["stmts"]:
            engine.run_stmt(stmt)
        assert rows() == (["home"], [])
    finally:
        for stmt in leave:
            engine.run(stmt)


# ---------------------------------------------------------------- identities of another kind

@pytest.mark.parametrize("executor", ["local", "sqlite"])
def test_a_probed_removal_takes_only_the_identity_it_found(executor):
    # Two documents whose `_id`s are equal numbers of two kinds are two
    # documents in a SQLite table and in a host's snapshot; a member's
    # removal of its own, bound to the `_id` the probe found, took the other
    # owner's too by the number's value. (A document store, MariaDB and
    # PostgreSQL keep one of them: their key reads 1.0 as 1.)
    seed = dict(SEED, notes=[{"_id": 1, "title": "mine", "createdBy": "m1"},
                             {"_id": 1.0, "title": "mine", "createdBy": "m2"}])
    tables = [Table("notes", {"title": "text", "createdBy": "text"}), *TABLES[1:]]
    store = open_store(executor, seed=seed, tables=tables)
    try:
        reg = registry()
        plan = reg.plan_remove("Note", {"title": "mine"}, MEMBER)
        found = store.run(reg, plan["needsProbe"])
        assert found["createdBy"] == "m1"
        plan = reg.plan_remove("Note", {"title": "mine"}, MEMBER, probe_found=True, probe_doc=found)
        store.run(reg, plan["deleteCommand"])
        assert [d["createdBy"] for d in store.stored(reg, "notes")] == ["m2"]
    finally:
        store.close()


# ---------------------------------------------------------------- identities a text key column spells alike

# `_id` values that a text key column would spell each engine its own way,
# and the text the refusal names each by.
SPELLED_APART = [(True, "true"), (1e300, "1e+300"), (5.0, "5.0"), (0.5, "0.5"), (2 ** 63, "9223372036854775808")]
SPELLED_APART_IDS = ["true", "1e300", "whole-double", "fraction", "past-int64"]
# Plans that write or compare an `_id`, for each value.
ID_WRITES = {
    "insert": lambda r, v: r.plan_insert("Acct", {"_id": v, "name": "x"}),
    "insert-many": lambda r, v: r.plan_insert_many("Acct", [{"_id": "a8"}, {"_id": v}]),
    "upsert-seed": lambda r, v: r.plan_upsert("Acct", {"_id": v}, {"name": "x"}),
    # A host's own upsert, keyed on the unique email.
    "upsert-set-on-insert": lambda r, v: {"command": {
        "kind": "findOneAndUpdate", "collection": "accts", "source": "default", "database": None, "schema": None,
        "filter": {"email": "eve@x"}, "update": {"$set": {"name": "x"}, "$setOnInsert": {"_id": v}},
        "options": {"upsert": True}}},
    "mutation": lambda r, v: r.plan_mutation("Acct", {"_id": v, "name": "x"}),
    "condition": lambda r, v: r.plan_update_many("Acct", {"_id": v}, {"name": "x"}),
    "condition-in": lambda r, v: r.plan_update_many("Acct", {"_id": {"$in": ["u1", v]}}, {"name": "x"}),
    "condition-ne": lambda r, v: r.plan_update_many("Acct", {"_id": {"$ne": v}}, {"name": "x"}),
    "condition-range": lambda r, v: r.plan_query("Acct(condition: @c) { name }", {"c": {"_id": {"$lt": v}}}),
}


def commands_of(plan):
    if "steps" in plan:
        return [s["command"] for s in plan["steps"]]
    return plan.get("commands") or [plan["command"]]


@pytest.mark.parametrize("value, text", SPELLED_APART, ids=SPELLED_APART_IDS)
@pytest.mark.parametrize("write", ID_WRITES.values(), ids=ID_WRITES.keys())
def test_sql_refuses_an_identity_its_engines_spell_apart(write, value, text):
    # true was "1" on SQLite and MariaDB and "true" on PostgreSQL, where a
    # stored text "1" and a new `_id` true collided on the first two alone.
    reg = registry()
    commands = commands_of(write(reg, value))
    for backend in sql_harness.ENGINES:
        with pytest.raises(RuntimeError, match=f"^_id 的值 {re.escape(text)} 是"):
            for command in commands:
                reg.dialect_translate(backend, command)


def test_an_identity_a_grouped_read_names_is_no_stored_one():
    # After a $group, `_id` is the group's key, which a having may compare
    # with any value.
    reg = registry()
    pipeline = [{"$group": {"_id": "$name", "n": {"$sum": 1}}}, {"$match": {"_id": {"$ne": True}}}]
    for backend in sql_harness.ENGINES:
        reg.dialect_translate(backend, {"kind": "aggregate", "collection": "accts", "source": "default",
                                        "database": None, "schema": None, "pipeline": pipeline})


def test_an_integer_identity_is_the_text_of_its_digits_on_sql(store):
    reg = registry()
    run_plan(store, reg, reg.plan_insert("Acct", {"_id": 5, "name": "five"}))
    run_plan(store, reg, reg.plan_insert("Acct", {"_id": -(2 ** 63), "name": "least"}))
    stored = store.stored(reg, "accts")
    if store.db is None:
        # The local evaluator and a document store keep the number, and the
        # text of its digits as another document.
        assert {"_id": 5, "name": "five"} in stored and {"_id": -(2 ** 63), "name": "least"} in stored
        run_plan(store, reg, reg.plan_insert("Acct", {"_id": "5", "name": "text"}))
        assert {"_id": "5", "name": "text"} in store.stored(reg, "accts")
        return
    # One text on every engine, which the text "5" names again.
    assert {"_id": "5", "name": "five"} in stored and {"_id": str(-(2 ** 63)), "name": "least"} in stored
    with pytest.raises(Exception):  # noqa: B017 - each engine's own primary-key error
        run_plan(store, reg, reg.plan_insert("Acct", {"_id": "5", "name": "text"}))
    assert store.stored(reg, "accts") == stored
