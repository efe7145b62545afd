"""find, findOne and countDocuments translated by dialect_translate and run on
SQLite, PostgreSQL and MariaDB (see sql_harness): the rows each filter keeps,
the documents a find restores, and hostile names and values."""
import pytest

import orvane_py as ov
from sql_harness import Table, quote_ident

ITEMS = Table("items", {"name": "text", "age": "int", "score": "float", "active": "bool", "meta": "json",
                        "tags": "json", "x_y": "int", "xQy": "int"})
ITEM_FIELDS = {"name": "string", "age": "number", "score": "number", "active": "boolean", "meta": "object",
               "tags": "array", "x_y": "number", "xQy": "number"}
SEED = [
    {"_id": "i1", "name": "Ann", "age": 30, "score": 1.5, "active": True,
     "meta": {"a": 10, "s": "x", "n": None, "o": {"k": 1}}, "tags": ["x", "y"]},
    {"_id": "i2", "name": "Bob", "age": None, "active": False, "meta": {"a": 9, "s": "10"}, "tags": []},
    {"_id": "i3", "name": "cy", "meta": {"a": "abc"}, "tags": ["z"]},
    {"_id": "i4", "name": None, "age": 5},
    {"_id": "i5", "name": "a_b", "age": 7, "meta": {"a": True}, "xQy": 1},
    {"_id": "i6", "name": "aXb", "age": 8, "x_y": 2},
]
ALL = [d["_id"] for d in SEED]

# Text under the server's default collation, which ignores case on MariaDB.
NOTES = Table("notes", {"title": "text"}, default_collation=True)
NOTE_SEED = [{"_id": "n1", "title": "Apple"}, {"_id": "n2", "title": "apple"}, {"_id": "n3", "title": "berry"}]


def make_registry():
    r = ov.Registry()
    r.register({"name": "Item", "collection": "items", "timestamps": False, "fields": ITEM_FIELDS})
    r.register({"name": "Note", "collection": "notes", "timestamps": False, "fields": {"title": "string"}})
    return r


@pytest.fixture
def items(engine):
    engine.create(ITEMS, NOTES)
    engine.insert(ITEMS, SEED)
    engine.insert(NOTES, NOTE_SEED)
    return engine


def run_find(reg, engine, collection, flt, projection=None, kind="find"):
    cmd = {"kind": kind, "collection": collection, "filter": flt}
    if projection is not None:
        cmd["projection"] = projection
    reply = reg.dialect_translate(engine.backend, cmd)
    [stmt] = reply["stmts"]
    return engine.documents(reg, stmt), reply["warnings"]


def count(reg, engine, collection, flt):
    reply = reg.dialect_translate(engine.backend, {"kind": "countDocuments", "collection": collection, "filter": flt})
    [stmt] = reply["stmts"]
    [row] = engine.run_stmt(stmt)
    assert list(row) == ["count"]  # one name on every engine
    return row["count"]


FILTERS = [
    ("equality", {"name": "Ann"}, ["i1"]),
    ("stored_null_not_missing", {"age": None}, ["i2"]),
    ("ne_null_drops_null_and_missing", {"age": {"$ne": None}}, ["i1", "i4", "i5", "i6"]),
    ("ne_keeps_null_and_missing", {"age": {"$ne": 30}}, ["i2", "i3", "i4", "i5", "i6"]),
    ("nin_keeps_null_and_missing", {"age": {"$nin": [30, 5]}}, ["i2", "i3", "i5", "i6"]),
    ("nin_with_null_keeps_neither", {"age": {"$nin": [None, 30]}}, ["i4", "i5", "i6"]),
    ("in_with_null_matches_stored_null", {"age": {"$in": [None, 5]}}, ["i2", "i4"]),
    ("in_empty", {"age": {"$in": []}}, []),
    ("nin_empty", {"age": {"$nin": []}}, ALL),
    ("not_keeps_null_and_missing", {"age": {"$not": {"$gt": 6}}}, ["i2", "i3", "i4"]),
    ("nor_keeps_null_and_missing", {"$nor": [{"age": 30}, {"name": "Bob"}]}, ["i3", "i4", "i5", "i6"]),
    ("or_with_empty_is_always_true", {"$or": [{}, {"name": "Ann"}]}, ALL),
    ("or_with_null_is_always_true", {"$or": [None, {"name": "Ann"}]}, ALL),
    ("nor_with_empty_is_always_false", {"$nor": [{"name": "Ann"}, {}]}, []),
    ("or_and_field", {"$or": [{"name": "Ann"}, {"age": 5}], "active": True}, ["i1"]),
    ("exists_false_is_missing_only", {"age": {"$exists": False}}, ["i3"]),
    ("exists_counts_stored_null", {"name": {"$exists": True}}, ALL),
    ("presence_key_wildcards_are_literal", {"x_y": {"$exists": True}}, ["i6"]),
    ("float_bound", {"score": {"$gte": 1.5}}, ["i1"]),
    ("bool_false", {"active": False}, ["i2"]),
    ("range_on_text", {"name": {"$gt": "B", "$lt": "a"}}, ["i2"]),
    ("json_path_numeric_not_text", {"meta.a": {"$gt": 9}}, ["i1"]),
    ("json_path_number_skips_strings", {"meta.a": {"$lt": 100}}, ["i1", "i2"]),
    ("json_path_string_not_number", {"meta.s": "10"}, ["i2"]),
    ("json_path_number_not_string", {"meta.a": 10}, ["i1"]),
    ("json_path_bool", {"meta.a": True}, ["i5"]),
    ("json_path_stored_null", {"meta.n": None}, ["i1"]),
    ("json_path_exists", {"meta.n": {"$exists": True}}, ["i1"]),
    ("json_path_missing", {"meta.s": {"$exists": False}}, ["i3", "i4", "i5", "i6"]),
    ("json_path_ne_keeps_others", {"meta.a": {"$ne": 10}}, ["i2", "i3", "i4", "i5", "i6"]),
    ("json_path_in_mixed_types", {"meta.a": {"$in": [9, "abc"]}}, ["i2", "i3"]),
    ("json_path_nin_keeps_missing", {"meta.a": {"$nin": [9, "abc"]}}, ["i1", "i4", "i5", "i6"]),
    ("json_path_regex_on_strings_only", {"meta.a": {"$regex": "^a"}}, ["i3"]),
    ("array_membership", {"tags": "x"}, ["i1"]),
    ("array_membership_negated_keeps_null", {"tags": {"$ne": "x"}}, ["i2", "i3", "i4", "i5", "i6"]),
    ("array_whole_value", {"tags": ["x", "y"]}, ["i1"]),
    ("array_whole_value_negated_keeps_null", {"tags": {"$ne": ["x", "y"]}}, ["i2", "i3", "i4", "i5", "i6"]),
    ("regex_case_sensitive", {"name": {"$regex": "^a"}}, ["i5", "i6"]),
    ("regex_metacharacters", {"name": {"$regex": "^a.b$"}}, ["i5", "i6"]),
    # What access control puts for a caller that owns nothing.
    ("no_rows", {"_id": {"$in": []}}, []),
    ("no_rows_inside_or", {"$or": [{"_id": {"$in": []}}, {"name": "Ann"}]}, ["i1"]),
]


@pytest.mark.parametrize("flt, expected", [c[1:] for c in FILTERS], ids=[c[0] for c in FILTERS])
def test_find_and_count_keep_the_expected_rows(items, flt, expected):
    reg = make_registry()
    docs, warnings = run_find(reg, items, "items", flt, {"_id": 1})
    assert sorted(d["_id"] for d in docs) == expected
    assert warnings == []
    assert count(reg, items, "items", flt) == len(expected)


# Texts of several lines, for the newline rules of "." and the anchors.
LINES = [{"_id": "n4", "title": "pie\nand"}, {"_id": "n5", "title": "tart\n"}]


@pytest.mark.parametrize("cond, expected", [
    ({"$regex": "^a"}, ["n2"]),
    ({"$regex": "^a", "$options": "i"}, ["n1", "n2"]),
    # The local evaluator's PCRE: "." is no newline unless "s"; "$" also
    # stands before a final newline; "m" anchors every line; "\b" is a word
    # boundary. PostgreSQL reads each otherwise as written, and the SQL
    # once ran "m" and "s" as if absent.
    ({"$regex": "e.a"}, []),
    ({"$regex": "e.a", "$options": "s"}, ["n4"]),
    ({"$regex": "t$"}, ["n5"]),
    ({"$regex": "^and$", "$options": "m"}, ["n4"]),
    ({"$regex": "(?m)^and"}, ["n4"]),
    ({"$regex": "\\bpie\\b"}, ["n4"]),
    ({"$regex": "[^x]and"}, ["n4"]),
], ids=["sensitive", "insensitive", "dot-is-no-newline", "dot-all", "end-before-a-final-newline", "multiline",
        "multiline-in-front", "word-boundary", "negated-class-takes-a-newline"])
def test_regex_case_ignores_the_collation(items, cond, expected):
    # On SQLite the host's REGEXP reads the case flag from the pattern.
    reg = make_registry()
    items.insert(NOTES, LINES)
    docs, warnings = run_find(reg, items, "notes", {"title": cond})
    assert warnings == []
    assert sorted(d["_id"] for d in docs) == expected
    local = reg.local_eval(command={"kind": "find", "collection": "notes", "filter": {"title": cond}},
                           collections={"notes": NOTE_SEED + LINES})["result"]
    assert sorted(d["_id"] for d in local) == expected


def test_tuple_rows_are_refused(items):
    # The drivers' default rows carry no alias: folding them would give
    # empty documents without a word.
    reg = make_registry()
    [stmt] = reg.dialect_translate(items.backend, {"kind": "find", "collection": "items",
                                                   "filter": {"_id": "i1"}})["stmts"]
    rows = items.run_stmt(stmt)
    assert reg.restore_rows(stmt["rowShape"], rows) == [SEED[0]]
    with pytest.raises(TypeError, match="行必须是列别名到值的映射（dict），第 0 行是 tuple"):
        reg.restore_rows(stmt["rowShape"], [tuple(r.values()) for r in rows])


def test_find_restores_the_stored_documents(items):
    reg = make_registry()
    for kind in ("find", "findOne"):
        docs, _ = run_find(reg, items, "items", {}, kind=kind)
        assert sorted(docs, key=lambda d: d["_id"]) == SEED


def test_projected_sub_paths_keep_their_json_type(items):
    reg = make_registry()
    docs, _ = run_find(reg, items, "items", {"_id": {"$in": ["i1", "i2", "i5"]}},
                       {"meta.a": 1, "meta.o": 1, "meta.s": 1, "name": 1})
    by_id = {d["_id"]: d for d in docs}
    assert by_id["i1"] == {"_id": "i1", "name": "Ann", "meta": {"a": 10, "o": {"k": 1}, "s": "x"}}
    assert by_id["i2"]["meta"]["s"] == "10"  # a string that looks like a number stays a string
    assert by_id["i5"]["meta"]["a"] is True


# ---------------------------------------------------------------- wide conditions

WIDTH = 10_000
# Groups and keys by the thousand: the engines parse them only when the
# nesting grows with the logarithm of the count (SQLite refuses an
# expression tree deeper than 1,000, PostgreSQL's parser runs out of stack).
WIDE = [
    ("or_branches", {"$or": [{"name": f"n{i}"} for i in range(WIDTH - 1)] + [{"name": "Ann"}]}, ["i1"]),
    ("and_members", {"$and": [{"age": {"$ne": -i}} for i in range(1, WIDTH)] + [{"name": "Ann"}]}, ["i1"]),
    ("nor_members", {"$nor": [{"name": f"n{i}"} for i in range(WIDTH - 1)] + [{"age": {"$exists": False}}]},
     ["i1", "i2", "i4", "i5", "i6"]),
    ("top_level_keys", dict({f"meta.k{i}": {"$exists": False} for i in range(WIDTH - 1)}, name="Ann"), ["i1"]),
    ("in_list", {"name": {"$in": [f"n{i}" for i in range(WIDTH - 1)] + ["Bob"]}}, ["i2"]),
]


@pytest.mark.parametrize("flt, expected", [c[1:] for c in WIDE], ids=[c[0] for c in WIDE])
def test_wide_conditions_run(items, flt, expected):
    reg = make_registry()
    docs, _ = run_find(reg, items, "items", flt, {"_id": 1})
    assert sorted(d["_id"] for d in docs) == expected
    assert count(reg, items, "items", flt) == len(expected)


# ---------------------------------------------------------------- engine limits

# PostgreSQL binds at most 65,535 parameters a statement: past it the
# translation refuses, naming the limit, where the driver would fail. SQLite
# (250,000 in this build) and PyMySQL, which fills values in on the client,
# run the wider statement. (id, command for a width, width, parameters bound)
PG_PARAMS = 65_535


def names_in(width):
    return {"kind": "find", "collection": "items", "projection": {"_id": 1},
            "filter": {"name": {"$in": [f"n{i}" for i in range(width - 1)] + ["Bob"]}}}


def notes_inserted(width):  # three parameters a document: _id, title, presence list
    return {"kind": "insertMany", "collection": "notes", "docs": [{"_id": f"x{i}", "title": "t"} for i in range(width // 3)]}


PARAM_LIMITS = [
    ("in_list_at_limit", names_in, PG_PARAMS, PG_PARAMS),
    ("in_list_past_limit", names_in, PG_PARAMS + 1, PG_PARAMS + 1),
    ("insert_many_at_limit", notes_inserted, PG_PARAMS, PG_PARAMS),
    ("insert_many_past_limit", notes_inserted, PG_PARAMS + 3, PG_PARAMS + 3),
]


@pytest.mark.parametrize("command, width, bound", [c[1:] for c in PARAM_LIMITS], ids=[c[0] for c in PARAM_LIMITS])
def test_postgres_parameter_limit_is_named(items, command, width, bound):
    reg = make_registry()
    cmd = command(width)
    if items.backend == "postgres" and bound > PG_PARAMS:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate("postgres", cmd)
        assert str(err.value) == (f"语句要绑定 {bound} 个参数，超过 postgres 一条语句最多 65535 个参数的上限，"
                                  "拒绝翻译（缩短 $in 列表或分批执行）")
        return
    [stmt] = reg.dialect_translate(items.backend, cmd)["stmts"]
    assert len(stmt["params"]) == bound
    if cmd["kind"] == "find":
        assert [d["_id"] for d in items.documents(reg, stmt)] == ["i2"]
    else:
        items.run_stmt(stmt)
        assert count(reg, items, "notes", {"title": "t"}) == width // 3


# A text equality compares bytes beside "=" with one bound value where a
# placeholder can name it again (PostgreSQL's $n, SQLite's ?NNN), so 40,000
# of them fit PostgreSQL's limit; PyMySQL's "?" is one value in text order.
# SQLite plans a long OR in time that grows with its square: it runs a
# narrower one. (engine, equalities, parameters bound)
TEXT_EQUALITIES = [("postgres", 40_000, 40_000), ("sqlite", 1_000, 1_000), ("mysql", 1_000, 2_000)]


@pytest.mark.parametrize("engine, width, bound", TEXT_EQUALITIES, ids=[c[0] for c in TEXT_EQUALITIES],
                         indirect=["engine"])
def test_text_equalities_bind_each_value_once(engine, width, bound):
    reg = make_registry()
    engine.create(ITEMS)
    engine.insert(ITEMS, SEED)
    names = [f"n{i}" for i in range(width - 2)] + ["BOB", "Bob"]
    cmd = {"kind": "find", "collection": "items", "projection": {"_id": 1},
           "filter": {"$or": [{"name": n} for n in names], "age": {"$ne": 99}}}
    [stmt] = reg.dialect_translate(engine.backend, cmd)["stmts"]
    assert len(stmt["params"]) == bound + 1
    assert [d["_id"] for d in engine.documents(reg, stmt)] == ["i2"]


# Joined tables: MariaDB takes 61 in one statement, SQLite 64, PostgreSQL
# more; the root and each relation lookup count one. Past the limit the
# engine's error reaches the host. (engine, tables, the error or None)
JOIN_LIMITS = [
    ("mysql", 61, None), ("mysql", 62, "Too many tables; MariaDB can only use 61 tables in a join"),
    ("sqlite", 64, None), ("sqlite", 65, "at most 64 tables in a join"),
    ("postgres", 65, None),
]


@pytest.mark.parametrize("engine, tables, error", JOIN_LIMITS, ids=[f"{c[0]}-{c[1]}" for c in JOIN_LIMITS],
                         indirect=["engine"])
def test_joined_tables_limit(engine, tables, error):
    reg = ov.Registry()
    relations = {f"r{i}": {"model": "Note", "type": "one", "localField": "_id", "foreignField": "_id"}
                 for i in range(tables - 1)}
    reg.register({"name": "Note", "collection": "notes", "timestamps": False, "fields": {"title": "string"},
                  "relations": relations})
    engine.create(NOTES)
    engine.insert(NOTES, NOTE_SEED)
    stages = [s for i in range(tables - 1) for s in (
        {"$lookup": {"as": f"r{i}", "from": "notes", "let": {"rel__id": "$_id"},
                     "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$rel__id"]}}}]}},
        {"$unwind": {"path": f"$r{i}", "preserveNullAndEmptyArrays": True}})]
    [stmt] = reg.dialect_translate(engine.backend, {"kind": "aggregate", "collection": "notes",
                                                    "pipeline": stages})["stmts"]
    assert stmt["text"].count(" LEFT JOIN ") == tables - 1
    if error is None:
        docs = engine.documents(reg, stmt)
        assert [d["r0"]["title"] for d in docs] == ["Apple", "apple", "berry"]
    else:
        with pytest.raises(Exception, match=error):
            engine.run_stmt(stmt)


# ---------------------------------------------------------------- hostile input

HOSTILE = [
    ("single_quote", "a'b"),
    ("double_quote", 'a"b'),
    ("backtick", "a`b"),
    ("statement_break", "x'; DROP TABLE canary; --"),
    ("ident_break", 'x"; DROP TABLE canary; --'),
    ("backtick_break", "x`; DROP TABLE canary; --"),
    ("comment", "a/*c*/b -- d"),
    ("nul", "a\x00b"),
    ("long", "w" * 20000),
    ("non_ascii", "名字"),
    ("only_non_ascii", "é"),
    ("underscore", "_"),
    ("internal_prefix", "__x`\"'; DROP TABLE canary; --"),
    ("backslash", "a\\'b"),
    ("percent", "100%_off!"),
]
HOSTILE_IDS = [h[0] for h in HOSTILE]
HOSTILE_TEXT = [h[1] for h in HOSTILE]

CANARY = Table("canary", {"v": "text"})


def syntax_error(engine, exc) -> bool:
    if engine.backend == "sqlite":
        return "syntax error" in str(exc) or "unrecognized token" in str(exc)
    if engine.backend == "postgres":
        return getattr(exc, "sqlstate", None) == "42601"
    return bool(exc.args) and exc.args[0] == 1064


def run_or_refuse(reg, engine, cmd):
    """Translates and runs one command: a refusal or an engine error other
    than a syntax error is fine; a syntax error fails the test."""
    try:
        reply = reg.dialect_translate(engine.backend, cmd)
    except RuntimeError as e:
        assert e.code == "other"
        return None
    [stmt] = reply["stmts"]
    try:
        return engine.run_stmt(stmt)
    except Exception as e:  # noqa: BLE001 - anything but a syntax error is acceptable here
        assert not syntax_error(engine, e), f"{stmt['text'][:300]!r}: {e}"
        return None


@pytest.fixture
def guarded(items):
    """The seeded engine with a canary table; both must come out unchanged."""
    q = quote_ident(items.backend)
    items.create(CANARY)
    items.insert(CANARY, [{"_id": "c1", "v": "alive"}])
    before = items.run(f"SELECT * FROM {q('items')} ORDER BY {q('_id')}")
    yield items
    assert items.run(f"SELECT {q('v')} AS v FROM {q('canary')}") == [{"v": "alive"}]
    assert items.run(f"SELECT * FROM {q('items')} ORDER BY {q('_id')}") == before


@pytest.mark.parametrize("name", HOSTILE_TEXT, ids=HOSTILE_IDS)
def test_hostile_names_never_break_the_statement(guarded, name):
    reg = make_registry()
    qualifier = "schema" if guarded.backend == "postgres" else "database"
    for kind in ("find", "countDocuments"):
        base = {"kind": kind, "collection": "items"}
        run_or_refuse(reg, guarded, dict(base, filter={name: "v"}))
        run_or_refuse(reg, guarded, dict(base, filter={name: {"$exists": False}}))
        run_or_refuse(reg, guarded, dict(base, filter={"meta." + name: 1}))
        run_or_refuse(reg, guarded, dict(base, **{qualifier: name}))
        if kind == "find":
            run_or_refuse(reg, guarded, dict(base, projection={name: 1}))
    # A model whose collection is the hostile name, where registration takes it.
    try:
        reg.register({"name": "Hostile", "collection": name, "timestamps": False, "fields": {"v": "string"}})
    except RuntimeError:
        return
    run_or_refuse(reg, guarded, {"kind": "find", "collection": name})


@pytest.mark.parametrize("value", HOSTILE_TEXT, ids=HOSTILE_IDS)
def test_hostile_values_are_bound_exactly(guarded, value):
    if guarded.backend == "postgres" and "\x00" in value:
        pytest.skip("the PostgreSQL driver refuses NUL in text")
    reg = make_registry()
    filters = [({"name": value}, ["h1"]), ({"name": {"$in": [value]}}, ["h1"]),
               ({"name": {"$nin": [value]}, "_id": "h1"}, [])]
    if "\x00" not in value:
        # SQLite's JSON functions end a string at NUL; columns keep it.
        filters.append(({"meta.s": value}, ["h1"]))
    guarded.insert(ITEMS, [{"_id": "h1", "name": value, "meta": {"s": value}}])
    try:
        for flt, expected in filters:
            docs, _ = run_find(reg, guarded, "items", flt, {"name": 1})
            assert [d["_id"] for d in docs] == expected
            assert all(d["name"] == value for d in docs)
    finally:
        q = quote_ident(guarded.backend)
        mark = "$1" if guarded.backend == "postgres" else "?"
        guarded.run(f"DELETE FROM {q('items')} WHERE {q('_id')} = {mark}", ["h1"])


# ---------------------------------------------------------------- the Python method

PARENTS = Table("parents", {"name": "text"})
KIDS = Table("kids", {"parentId": "text", "title": "text"})


# Relation names whose column labels an engine would not hold as written:
# MariaDB refuses a character beyond the Basic Multilingual Plane and drops
# blanks and control characters from a label's front; PostgreSQL cuts a
# label past 63 bytes.
@pytest.mark.parametrize("relation", ["😀", "kid😀s", " lead", "\tkids", "é" * 40, "kids"],
                         ids=["emoji", "emoji-inside", "leading-blank", "leading-tab", "long", "plain"])
def test_relation_labels_every_engine_holds(engine, relation):
    engine.create(PARENTS, KIDS)
    engine.insert(PARENTS, [{"_id": "p1", "name": "Ann"}, {"_id": "p2", "name": "Bob"}])
    engine.insert(KIDS, [{"_id": "k1", "parentId": "p1", "title": "a"}, {"_id": "k2", "parentId": "p1", "title": "b"}])
    reg = ov.Registry()
    reg.register({"name": "Kid", "collection": "kids", "timestamps": False,
                  "fields": {"parentId": "string", "title": "string"}})
    reg.register({"name": "Parent", "collection": "parents", "timestamps": False, "fields": {"name": "string"},
                  "relations": {relation: {"model": "Kid", "foreignField": "parentId"}}})
    lookup = {"$lookup": {"from": "kids", "localField": "_id", "foreignField": "parentId", "as": relation}}
    reply = reg.dialect_translate(engine.backend, {"kind": "aggregate", "collection": "parents",
                                                   "pipeline": [lookup, {"$sort": {"_id": 1}}]})
    [stmt] = reply["stmts"]
    docs = engine.documents(reg, stmt)
    assert [sorted(k["title"] for k in d[relation]) for d in docs] == [["a", "b"], []]
    assert all(not label.startswith(relation) or relation == "kids"
               for label in (c["alias"] for c in stmt["rowShape"]["columns"]))


def test_backend_is_parsed_before_the_command_is_converted(reg):
    with pytest.raises(RuntimeError) as info:
        reg.dialect_translate("oracle", {"bad": object()})
    assert str(info.value) == "不支持的后端: oracle"
    assert info.value.code == "other"


@pytest.mark.parametrize("cmd, message", [
    (None, "translate: 未支持的命令 kind = "),
    ({"kind": 3}, "translate: 未支持的命令 kind = "),
    ({"kind": "Find", "collection": "items"}, "translate: 未支持的命令 kind = Find"),
    ({"kind": "insertone", "collection": "items"}, "translate: 未支持的命令 kind = insertone"),
    ({"kind": "find", "collection": "nowhere"},
     "Schema 未定位（source = default, database = None, schema = None, collection = nowhere）"),
    ({"kind": "find", "collection": "items", "filter": [1]}, "filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）"),
], ids=["null_command", "numeric_kind", "kind_case", "write_kind", "unlocated", "array_filter"])
def test_refusals(cmd, message):
    with pytest.raises(RuntimeError) as info:
        make_registry().dialect_translate("sqlite", cmd)
    assert str(info.value) == message
    assert info.value.code == "other"


def members_in_byte_order(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value, key=lambda k: k.encode("utf-8")), list(value)
        for v in value.values():
            members_in_byte_order(v)
    elif isinstance(value, list):
        for v in value:
            members_in_byte_order(v)


def test_reply_is_plain_new_objects_with_members_in_byte_order():
    reg = make_registry()
    cmd = {"kind": "find", "collection": "items", "filter": {"name": {"$in": ["a", "é", None]}, "meta.a": 1},
           "projection": {"name": 1, "meta.o": 1, "tags": 1}}
    first = reg.dialect_translate("postgres", cmd)
    members_in_byte_order(first)
    [stmt] = first["stmts"]
    assert list(first) == ["backend", "stmts", "unsupported", "warnings"]
    # A path's operand travels as the variables of a SQL/JSON path.
    assert stmt["params"] == ['{"v0":1}', "a", "é", ",name,"]
    columns = stmt["rowShape"]["columns"]
    assert [c["alias"] for c in columns] == ["_id", "meta", "name", "tags"]
    # psycopg hands jsonb back decoded: no JSON text to parse.
    assert columns[1]["keep"] == ["o"] and columns[1]["json"] is False
    # Every list is the reply's own: changing one leaves the other columns
    # and the next reply as they were.
    for c in columns:
        c["keep"].append("x")
        c["path"].append("y")
    stmt["params"].append(2)
    second = reg.dialect_translate("postgres", cmd)
    assert second["stmts"][0]["params"] == ['{"v0":1}', "a", "é", ",name,"]
    assert [c["keep"] for c in second["stmts"][0]["rowShape"]["columns"]] == [[], ["o"], [], []]
    assert [c["path"] for c in second["stmts"][0]["rowShape"]["columns"]] == [["_id"], ["meta"], ["name"], ["tags"]]


def test_command_qualifiers_replace_the_declared_ones():
    r = ov.Registry()
    r.register({"name": "T", "collection": "orderItems", "database": "app", "fields": {"a": "string"}})
    plain = r.dialect_translate("MySQL", {"kind": "countDocuments", "collection": "orderItems", "database": "app"})
    assert plain["stmts"][0]["text"] == "SELECT COUNT(*) AS `count` FROM `app`.`order_items` t"
    tenant = r.dialect_translate("mysql", {"kind": "countDocuments", "collection": "orderItems", "database": "t7"})
    assert tenant["stmts"][0]["text"] == "SELECT COUNT(*) AS `count` FROM `t7`.`order_items` t"
    bare = r.dialect_translate("PG", {"kind": "countDocuments", "collection": "orderItems", "database": ""})
    assert bare["stmts"][0]["text"] == 'SELECT COUNT(*) AS "count" FROM "order_items" t'
    assert bare["backend"] == "postgres"


def test_deep_filters_fail_cleanly():
    flt = {"name": "x"}
    for _ in range(400):
        flt = {"$and": [flt]}
    with pytest.raises(RuntimeError) as info:
        make_registry().dialect_translate("sqlite", {"kind": "find", "collection": "items", "filter": flt})
    assert "MAX_FILTER_DEPTH=256" in str(info.value)


@pytest.mark.parametrize("args, kwargs, name", [
    ((1, {}), {}, "backend"),
    (("sqlite",), {}, "cmd"),
    ((), {"cmd": {}}, "backend"),
], ids=["backend_not_text", "cmd_missing", "backend_missing"])
def test_arguments_are_required_and_typed(reg, args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        reg.dialect_translate(*args, **kwargs)
