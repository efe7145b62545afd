"""The engine harness and the SQL vocabulary on real engines: every case runs
on SQLite, PostgreSQL and MariaDB (see sql_harness)."""
import pytest

from sql_harness import SqliteEngine, Table, presence_of, to_pyformat

USERS = Table("users", {"name": "text", "age": "int", "active": "bool", "meta": "json", "createdAt": "int"},
              unique=(("name",),))
POSTS = Table("posts", {"authorId": "text", "title": "text", "score": "float"})
AUTHOR_USERS = [
    {"_id": "u1", "name": "Ann", "age": 30, "active": True, "meta": {"a-b": 1, "2x": "two", "名": "n", "o": {"k": [1]}},
     "createdAt": 100},
    {"_id": "u2", "name": "Bob", "age": None, "active": False},
    {"_id": "u3", "name": "Cy"},
]
SEED_POSTS = [
    {"_id": "p1", "authorId": "u1", "title": "first", "score": 1.5},
    {"_id": "p2", "authorId": "u1", "title": "second", "score": 2},
    {"_id": "p3", "authorId": "u2", "title": "100% off"},
]


@pytest.fixture
def seeded(engine):
    engine.create(USERS, POSTS)
    engine.insert(USERS, AUTHOR_USERS)
    engine.insert(POSTS, SEED_POSTS)
    return engine


def q(engine):
    ch = "`" if engine.backend == "mysql" else '"'
    return lambda name: ch + name + ch


def ph(engine, n):
    return f"${n}" if engine.backend == "postgres" else "?"


# A hand-written LEFT JOIN whose fan-out rows fold into nested documents.
JOIN_SHAPE = {
    "columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "name", "path": ["name"]},
        {"alias": "active", "path": ["active"], "bool": True},
        {"alias": "meta", "path": ["meta"], "json": True},
        {"alias": "age", "path": ["age"]},
        {"alias": "r0__id", "path": ["posts", "_id"], "isArray": True},
        {"alias": "r0_title", "path": ["posts", "title"], "isArray": True},
        {"alias": "r0_score", "path": ["posts", "score"], "isArray": True},
    ],
    "present": "__present",
}


def join_sql(engine):
    i = q(engine)
    meta = "CAST(t.meta AS TEXT)" if engine.backend == "postgres" else "t.meta"
    return (f"SELECT t.{i('_id')} AS _id, t.{i('name')} AS name, t.{i('active')} AS active, {meta} AS meta, "
            f"t.{i('age')} AS age, t.{i('__present')} AS __present, "
            f"r0.{i('_id')} AS r0__id, r0.{i('title')} AS r0_title, r0.{i('score')} AS r0_score "
            f"FROM {i('users')} t LEFT JOIN {i('posts')} r0 ON r0.{i('author_id')} = t.{i('_id')} "
            f"WHERE t.{i('name')} <> {ph(engine, 1)} ORDER BY t.{i('_id')}, r0.{i('_id')}")


def test_left_join_folds_to_the_same_documents_on_every_engine(reg, seeded):
    rows = seeded.run(join_sql(seeded), ["nobody"])
    assert len(rows) == 4  # u1 twice, u2 once, u3 unmatched
    assert reg.restore_rows(JOIN_SHAPE, rows) == [
        {"_id": "u1", "name": "Ann", "active": True, "age": 30,
         "meta": {"a-b": 1, "2x": "two", "名": "n", "o": {"k": [1]}},
         "posts": [{"_id": "p1", "title": "first", "score": 1.5}, {"_id": "p2", "title": "second", "score": 2}]},
        # The stored null age is listed as present; meta is not, so it stays absent.
        {"_id": "u2", "name": "Bob", "active": False, "age": None,
         "posts": [{"_id": "p3", "title": "100% off"}]},
        {"_id": "u3", "name": "Cy", "posts": []},
    ]


def test_seeding_writes_the_presence_list(seeded):
    i = q(seeded)
    rows = seeded.run(f"SELECT {i('__present')} AS p FROM {i('users')} ORDER BY {i('_id')}")
    assert [r["p"] for r in rows] == [presence_of(d) for d in AUTHOR_USERS]
    assert rows[2]["p"] == ",_id,name,"


def test_text_compares_byte_wise(seeded):
    i = q(seeded)
    rows = seeded.run(f"SELECT {i('_id')} AS id FROM {i('users')} WHERE {i('name')} = {ph(seeded, 1)}", ["ann"])
    assert rows == []
    rows = seeded.run(f"SELECT {i('name')} AS n FROM {i('users')} ORDER BY {i('name')}")
    assert [r["n"] for r in rows] == ["Ann", "Bob", "Cy"]


def test_unique_index_refuses_a_duplicate(seeded):
    with pytest.raises(Exception):
        seeded.insert(USERS, [{"_id": "u9", "name": "Ann"}])


def test_percent_and_question_mark_inside_quotes_survive(seeded):
    i = q(seeded)
    rows = seeded.run(f"SELECT {i('title')} AS t, '?%' AS lit FROM {i('posts')} "
                      f"WHERE {i('title')} LIKE '%!%%' ESCAPE '!' AND {i('_id')} = {ph(seeded, 1)}", ["p3"])
    assert rows == [{"t": "100% off", "lit": "?%"}]


def test_regexp_is_available_on_sqlite():
    # The servers have REGEXP built in; SQLite gets it from the harness.
    eng = SqliteEngine()
    try:
        eng.create(USERS)
        eng.insert(USERS, AUTHOR_USERS)
        rows = eng.run('SELECT "_id" AS id FROM "users" WHERE "name" REGEXP ? ORDER BY "_id"', ["^[AB]"])
        assert [r["id"] for r in rows] == ["u1", "u2"]
        assert eng.run("SELECT NULL REGEXP 'a' AS m") == [{"m": None}]
    finally:
        eng.close()


def test_statement_documents_helper(reg, seeded):
    stmt = {"text": join_sql(seeded), "params": ["Ann"], "isWrite": False, "rowShape": JOIN_SHAPE, "returning": []}
    assert [d["_id"] for d in seeded.documents(reg, stmt)] == ["u2", "u3"]


# The texts the dialect vocabulary writes (the same expectations as the core's
# unit tests), run against the engines: equal text does not prove it executes.
EXTRACT = {
    "mysql": "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '{dollar}'))",
    "postgres": "(t.\"meta\" #>> '{{{pg}}}')",
    "sqlite": "json_extract(t.\"meta\", '{dollar}')",
}


@pytest.mark.parametrize("dollar, pg, expected", [
    ('$."a-b"', "a-b", "1"),
    ('$."2x"', "2x", "two"),
    ('$."名"', "名", "n"),
    ("$.o.k", "o,k", '[1]'),
], ids=["hyphen", "leading_digit", "chinese", "nested"])
def test_json_extract_scalar_texts_run(seeded, dollar, pg, expected):
    expr = EXTRACT[seeded.backend].format(dollar=dollar, pg=pg)
    [row] = seeded.run(f"SELECT {expr} AS v FROM {q(seeded)('users')} t WHERE t.{q(seeded)('_id')} = 'u1'")
    value = row["v"]
    if isinstance(value, str) and value.startswith("["):
        value = value.replace(" ", "")
    assert str(value) == expected


JSON_EQ = {
    "mysql": "JSON_EXTRACT(t.`meta`, '$') {op} JSON_EXTRACT(?, '$')",
    "postgres": "t.\"meta\" {op} $1::jsonb",
    "sqlite": "json(t.\"meta\") {op} json(?)",
}


@pytest.mark.parametrize("op, value, expected", [
    ("=", {"a-b": 1, "2x": "two", "名": "n", "o": {"k": [1]}}, ["u1"]),
    ("=", {"a-b": 2, "2x": "two", "名": "n", "o": {"k": [1]}}, []),
    ("<>", {"a-b": 2}, ["u1"]),
], ids=["equal", "different", "negated"])
def test_json_value_eq_texts_run(seeded, op, value, expected):
    cond = JSON_EQ[seeded.backend].format(op=op)
    rows = seeded.run(f"SELECT t.{q(seeded)('_id')} AS id FROM {q(seeded)('users')} t WHERE {cond}", [value])
    assert [r["id"] for r in rows] == expected


# Identifiers holding the dialect's own quote, as quote_ident writes them.
QUOTED = {"mysql": ("`we``ird`", "`a``b`"), "postgres": ('"we""ird"', '"a""b"'), "sqlite": ('"we""ird"', '"a""b"')}


def test_quoted_identifiers_with_their_quote_doubled(engine):
    table, column = QUOTED[engine.backend]
    engine.run(f"CREATE TABLE {table} ({column} TEXT)")
    engine.run(f"INSERT INTO {table} ({column}) VALUES ('v')")
    assert engine.run(f"SELECT {column} AS v FROM {table}") == [{"v": "v"}]


@pytest.mark.parametrize("text, expected", [
    ("a = ? AND b = ?", "a = %s AND b = %s"),
    ("a LIKE '50%' AND b = ?", "a LIKE '50%%' AND b = %s"),
    ("'it''s ?' = ?", "'it''s ?' = %s"),
    ("'a\\'?' = ?", "'a\\'?' = %s"),
    ('"?" = `?` AND c = ?', '"?" = `?` AND c = %s'),
    ("a % 2 = ?", "a %% 2 = %s"),
], ids=["plain", "percent_in_literal", "doubled_quote", "backslash_quote", "other_quotes", "modulo"])
def test_placeholders_rewritten_for_pymysql(text, expected):
    assert to_pyformat(text) == expected
