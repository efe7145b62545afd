"""raw_stmt_compile, schema_from_rows and merge_schema: argument checks and
replies, compiled statements run on every engine, and definitions derived
from each engine's real catalogue."""
import os
import sys

import pytest

import orvane_py as ov
from sql_harness import ENGINES

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import library_sql  # noqa: E402 - the README's PyMySQL recipe, found through the examples

EMPTY = "原生 SQL 文本为空"


class Unconvertible:
    """A value no JSON conversion accepts."""


# ---------------------------------------------------------------- binding

def test_signatures_and_documentation(reg):
    assert reg.raw_stmt_compile.__text_signature__ == "($self, backend, text, params=None, is_write=None)"
    assert reg.raw_stmt_compile.__doc__ == "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）"
    assert reg.schema_from_rows.__text_signature__ == "($self, rows, backend)"
    assert reg.merge_schema.__text_signature__ == "($self, base, overlay)"
    assert reg.schema_from_rows.__doc__ == "由数据库目录行（tables / columns / fks）推导 schema 定义；任何大小写的存在列 `__present` 都不成字段"


def test_reply_keys_and_values(reg):
    reply = reg.raw_stmt_compile("PG", "SELECT * FROM t WHERE a = :a OR b = :a AND c = :c", {"c": [2], "a": 1})
    assert list(reply) == ["isWrite", "params", "sql"]
    assert reply == {"isWrite": False, "params": [1, 1, [2]], "sql": "SELECT * FROM t WHERE a = $1 OR b = $2 AND c = $3"}


@pytest.mark.parametrize("kwargs, write", [
    ({}, False),
    ({"is_write": None}, False),
    ({"is_write": True}, True),
], ids=["left_out", "none", "explicit_true"])
def test_write_flag_inferred_unless_given(reg, kwargs, write):
    assert reg.raw_stmt_compile("sqlite", "SELECT 1", **kwargs)["isWrite"] is write


@pytest.mark.parametrize("call, argument", [
    (lambda r: r.raw_stmt_compile("mysql", "SELECT 1", None, 1), "is_write"),
    (lambda r: r.raw_stmt_compile("mysql", b"SELECT 1"), "text"),
    (lambda r: r.raw_stmt_compile(None, "SELECT 1"), "backend"),
    # Typed arguments are read before the dialect is parsed.
    (lambda r: r.raw_stmt_compile("nope", "SELECT 1", is_write=0), "is_write"),
    (lambda r: r.raw_stmt_compile("mysql"), "text"),
    (lambda r: r.schema_from_rows({}, 3), "backend"),
    (lambda r: r.merge_schema([]), "overlay"),
], ids=["is_write_int", "text_bytes", "backend_none", "typed_before_dialect", "text_missing", "backend_int",
        "overlay_missing"])
def test_argument_type_errors_name_the_argument(reg, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(reg)


@pytest.mark.parametrize("call, message", [
    (lambda r: r.raw_stmt_compile("oracle", "SELECT 1", Unconvertible()), "不支持的后端: oracle"),
    (lambda r: r.schema_from_rows(Unconvertible(), "sqlite "), "不支持的后端: sqlite "),
    (lambda r: r.raw_stmt_compile("mysql", " \n"), EMPTY),
    (lambda r: r.raw_stmt_compile("mysql", "SELECT 1", 3), "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
    (lambda r: r.raw_stmt_compile("mysql", "SELECT :a", {"b": 1}), "原生 SQL 命名参数 :a 未在 params 中提供"),
    (lambda r: r.raw_stmt_compile("mysql", "SELECT ':a'", {"a": 1}), "原生 SQL params 中存在未使用的命名参数: :a"),
], ids=["bad_dialect_before_params", "bad_dialect_before_rows", "blank_text", "number_params", "missing_name",
        "name_only_in_string"])
def test_failures_are_runtime_errors_with_code_other(reg, call, message):
    with pytest.raises(RuntimeError) as e:
        call(reg)
    assert str(e.value) == message
    assert e.value.code == "other"


def test_unconvertible_params_after_a_good_dialect_are_type_errors(reg):
    with pytest.raises(TypeError):
        reg.raw_stmt_compile("mysql", "SELECT 1", {"a": Unconvertible()})


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.merge_schema(None, None), []),
    (lambda r: r.merge_schema([{"name": "a"}], None), [{"name": "a"}]),
    (lambda r: r.schema_from_rows(None, "mysql"), []),
    (lambda r: r.raw_stmt_compile("sqlite", " SELECT 1 ", None), {"isWrite": False, "params": [], "sql": " SELECT 1 "}),
], ids=["merge_none", "merge_overlay_none", "rows_none", "params_none"])
def test_none_arguments(reg, call, expected):
    assert call(reg) == expected


def test_registry_contents_play_no_part(reg):
    # Pure functions of their arguments: a registered model changes nothing.
    before = reg.schema_from_rows({"tables": [{"name": "users"}]}, "pg")
    reg.register({"name": "users", "fields": {"a": "string"}})
    assert reg.schema_from_rows({"tables": [{"name": "users"}]}, "pg") == before
    assert reg.merge_schema([], [{"name": "users"}]) == [{"name": "users"}]


# ---------------------------------------------------------------- engines

def _items_table(engine):
    text = "VARCHAR(64)" if engine.backend == "mysql" else "TEXT"
    engine.run(f"CREATE TABLE items (name {text} PRIMARY KEY, note {text}, n INTEGER)")
    _fill_items(engine)


def _fill_items(engine):
    rows = [("a", ":n", 1), ("b", "it's :n", 2), ("c", None, 3)]
    for name, note, n in rows:
        compiled = ov.Registry().raw_stmt_compile(engine.backend, "INSERT INTO items VALUES (:name, :note, :n)",
                                                  {"name": name, "note": note, "n": n})
        assert compiled["isWrite"] is True
        engine.run(compiled["sql"], compiled["params"])


# Statements whose strings, identifiers and comments hold ":name" text in the
# engine's own syntax; each must select the rows of "a" and "c".
NAMED_READS = {
    "common": "SELECT name FROM items WHERE (name = :first OR n = :last) AND (note IS NULL OR note <> 'x'':n''') "
              "-- :zz\n/* :zz */ ORDER BY name",
    "postgres": "SELECT name FROM items WHERE name IN (:first, $$:zz$$, $q$ ' :zz $q$, E'\\':zz') "
                "OR n::int = :last /* /* :zz */ :zz */ ORDER BY name",
    "mysql": "SELECT `name` AS `:zz` FROM items WHERE name IN (:first, 'a\\\\:zz', \":zz\") OR n = :last # :zz\n "
             "ORDER BY 1",
    "sqlite": "SELECT [name] AS [:zz] FROM items WHERE `name` IN (:first, ':zz') OR n = :last ORDER BY 1",
}


@pytest.mark.parametrize("form", ["common", "engine"])
def test_named_statements_run_on_every_engine(reg, engine, form):
    _items_table(engine)
    text = NAMED_READS["common" if form == "common" else engine.backend]
    compiled = reg.raw_stmt_compile(engine.backend, text, {"first": "a", "last": 3})
    # The backslash in MariaDB's text escapes only under the default sql_mode.
    assert compiled["isWrite"] is ("\\" in text and engine.backend == "mysql")
    assert compiled["params"] == ["a", 3]
    assert [list(r.values())[0] for r in engine.run(compiled["sql"], compiled["params"])] == ["a", "c"]


def test_positional_statements_pass_through_on_every_engine(reg, engine):
    _items_table(engine)
    mark = "$1" if engine.backend == "postgres" else "?"
    compiled = reg.raw_stmt_compile(engine.backend, f"SELECT name FROM items WHERE n > {mark} ORDER BY name", [1])
    assert compiled["params"] == [1] and compiled["isWrite"] is False
    assert engine.run(compiled["sql"], compiled["params"]) == [{"name": "b"}, {"name": "c"}]


# Statements that begin like reads and write; each removes "b".
READ_LOOKING_WRITES = {
    "postgres": "WITH gone AS (DELETE FROM items WHERE name = :name RETURNING name) SELECT name FROM gone",
    "sqlite": "WITH x AS (SELECT :name AS v) DELETE FROM items WHERE name IN (SELECT v FROM x)",
    "mysql": "SELECT name INTO @gone FROM items WHERE name = :name FOR UPDATE",
}


def test_read_looking_writes_are_flagged(reg, engine):
    _items_table(engine)
    compiled = reg.raw_stmt_compile(engine.backend, READ_LOOKING_WRITES[engine.backend], {"name": "b"})
    assert compiled["isWrite"] is True
    engine.run(compiled["sql"], compiled["params"])
    if engine.backend != "mysql":  # SELECT … INTO a variable only locks the row
        assert [r["name"] for r in engine.run("SELECT name FROM items ORDER BY name")] == ["a", "c"]


# ---------------------------------------------------------------- placeholders inside comments

# PyMySQL and mysqlclient format the whole text on the client, comments
# included: a "?" or "%" there takes a value that ends the comment and runs.
COMMENT_MARKS = {
    "block": ("SELECT id /* ? */ FROM t", ["*/ , GET_LOCK('x', 0) /*"]),
    "dash": ("SELECT id -- ?\nFROM t WHERE a = ?", [1, 2]),
    "hash-format": ("SELECT id # %s\nFROM t", []),
    "percent-alone": ("SELECT id /* 50% */ FROM t", None),
    "named": ("SELECT :a /* ? */", {"a": 1}),
    # A server older than the version skips it as a comment.
    "versioned": ("SELECT 1 /*!99999 , ? */", [1]),
    "string-in-versioned": ("SELECT 1 /*!99999 , '%' */", None),
    "name-in-versioned": ("SELECT :a /*!99999 , :a */", {"a": 1}),
}


@pytest.mark.parametrize("is_write", [None, True], ids=["inferred", "given"])
@pytest.mark.parametrize("text, params", COMMENT_MARKS.values(), ids=COMMENT_MARKS.keys())
def test_mysql_comments_holding_marks_are_refused(reg, text, params, is_write):
    with pytest.raises(RuntimeError, match="注释中含有"):
        reg.raw_stmt_compile("mysql", text, params, is_write)
    # The other dialects' drivers hand the text and the values apart: their
    # comments hold what they like (the values must still meet the text's
    # own marks, which a comment holds none of).
    for backend in ("sqlite", "postgres"):
        try:
            reg.raw_stmt_compile(backend, text, params, is_write)
        except RuntimeError as e:
            assert "位置参数" in str(e) and "注释" not in str(e)


def test_mysql_marks_in_strings_and_identifiers_stay(reg, engine):
    # Every server runs an executable comment without a version as code.
    text = {"mysql": "SELECT `a?%` AS c, '?%' AS d, \"%?\" AS e /*! , ? AS f */ FROM (SELECT 1 AS `a?%`) x -- done",
            "postgres": "SELECT \"a?%\" AS c, '?%' AS d, $1::text AS f FROM (SELECT 1 AS \"a?%\") x -- ?%",
            "sqlite": "SELECT \"a?%\" AS c, '?%' AS d, ? AS f FROM (SELECT 1 AS \"a?%\") x -- ?%"}[engine.backend]
    compiled = reg.raw_stmt_compile(engine.backend, text, ["v"])
    assert compiled["isWrite"] is False and compiled["sql"] == text
    row = {"c": 1, "d": "?%", "f": "v", **({"e": "%?"} if engine.backend == "mysql" else {})}
    assert engine.run(compiled["sql"], compiled["params"]) == [row]


# ---------------------------------------------------------------- the write flag on the engines
# Every text the flag calls a read runs on the engine beside a canary and
# must change nothing there: the rows of a table, a sequence, the locks and
# settings a session can hold, and what the engine's catalogue keeps. Each
# text runs in its own session inside a transaction, while another session
# tries to lock the rows; every write in the tables is one the canary sees,
# so a read that changed anything would show.
#
# Locks, replication slots and large objects belong to the server, not to
# the test's namespace, and another run on the same servers (or another
# worker of this one) takes them too. So each test process takes them under
# names built from its process id, which no process running at the same time
# shares, and the canary judges only what is its own: the locks the text's
# session holds, the process's slot and large object, the collations of the
# namespace. What runs beside it never reads as a change. The texts write
# "{ns}" for the test's namespace, "{lock}" for the process's lock and slot
# name and "{key}" for its advisory lock key and large object id.
OWN_LOCK = f"orvane_canary_{os.getpid()}"
OWN_KEY = os.getpid()


def _own_names(engine, text):
    """The text with the test's namespace and the process's names in place."""
    return (text.replace("{ns}", getattr(engine, "namespace", ""))
            .replace("{lock}", OWN_LOCK).replace("{key}", str(OWN_KEY)))


def _session_id(engine, session):
    """The server's id of the session that runs the text, which the locks it
    holds are listed under."""
    query = "SELECT pg_backend_pid()" if engine.backend == "postgres" else "SELECT CONNECTION_ID()"
    return session.rows(query)[0][0]


def _advisory_locks(engine, session):
    """The advisory locks the session holds or waits for."""
    return engine.run(f"SELECT classid, objid, objsubid FROM pg_locks WHERE locktype = 'advisory' "
                      f"AND pid = {_session_id(engine, session)} ORDER BY 1, 2, 3")


SEQUENCE_DDL = {
    "postgres": "CREATE SEQUENCE items_seq",
    "mysql": "CREATE SEQUENCE items_seq NOCACHE",
}
# Functions the database defines under names a read holds in other roles:
# key words in their own places, a listed name apart from its "(" (MariaDB),
# a name that begins with digits; each advances the sequence when called.
DEFINED_FUNCTIONS = {
    "postgres": [f"CREATE FUNCTION \"{name}\"(int) RETURNS bigint LANGUAGE sql AS $$ SELECT nextval('items_seq') $$"
                 for name in ("over", "filter", "join", "by", "rollup")],
    "mysql": [f"CREATE FUNCTION `{name}`(x INT) RETURNS BIGINT RETURN NEXTVAL(items_seq)"
              for name in ("against", "count", "1f")],
}


# Connection settings a SQLite pragma may change (soft_heap_limit for the
# whole process).
SQLITE_SETTINGS = ("query_only", "foreign_keys", "ignore_check_constraints", "writable_schema", "locking_mode",
                   "trusted_schema", "soft_heap_limit", "cache_size", "recursive_triggers", "defer_foreign_keys",
                   "automatic_index", "cache_spill", "temp_store", "synchronous", "busy_timeout")


def _canary_tables(engine):
    if engine.backend == "sqlite":
        engine.run("PRAGMA auto_vacuum = INCREMENTAL")  # before the first table
    _items_table(engine)
    if engine.backend == "sqlite":
        # Free pages for incremental_vacuum, an index for optimize to analyze.
        engine.run("CREATE INDEX items_n ON items (n)")
        engine.run("CREATE TABLE filler (b BLOB)")
        for _ in range(8):
            engine.run("INSERT INTO filler VALUES (zeroblob(4000))")
        engine.run("DELETE FROM filler")
        return
    engine.run(SEQUENCE_DDL[engine.backend])
    for ddl in DEFINED_FUNCTIONS[engine.backend]:
        engine.run(ddl)


def _canary(engine, session):
    state = {"rows": engine.run("SELECT name, note, n FROM items ORDER BY name")}
    if engine.backend == "sqlite":
        state["schema"] = engine.run("SELECT name, sql FROM sqlite_master ORDER BY name")
        state["free pages"] = engine.run("PRAGMA freelist_count")
        state["user version"] = engine.run("PRAGMA user_version")
        state["settings"] = [engine.run(f"PRAGMA {name}") for name in SQLITE_SETTINGS]
    elif engine.backend == "postgres":
        state["sequence"] = engine.run("SELECT last_value, is_called FROM items_seq")
        state["advisory locks"] = _advisory_locks(engine, session)
        state["slots"] = engine.run(f"SELECT slot_name FROM pg_replication_slots WHERE slot_name = '{OWN_LOCK}'")
        state["collations"] = engine.run(f"SELECT count(*) AS n FROM pg_collation "
                                         f"WHERE collnamespace = '\"{engine.namespace}\"'::regnamespace")
        state["large objects"] = engine.run(f"SELECT count(*) AS n FROM pg_largeobject_metadata WHERE oid = {OWN_KEY}")
        state["settings"] = session.rows("SELECT name, setting FROM pg_settings ORDER BY name")
    else:
        state["sequence"] = engine.run("SELECT next_not_cached_value FROM items_seq")
        state["user lock"] = engine.run(f"SELECT IS_USED_LOCK('{OWN_LOCK}') <=> {_session_id(engine, session)} "
                                        f"AS held")
        state["settings"] = session.rows("SELECT variable_name, variable_value "
                                         "FROM information_schema.SESSION_VARIABLES "
                                         "WHERE variable_name <> 'TIMESTAMP' ORDER BY 1")
        state["user variables"] = session.rows("SELECT variable_name, variable_value "
                                               "FROM information_schema.USER_VARIABLES ORDER BY 1")
    return state


def _rows_locked(engine, session):
    """Whether another session finds a row of items locked, or the session
    holds an advisory lock, while its transaction is open."""
    engine.run("START TRANSACTION")
    try:
        engine.run("SELECT name FROM items FOR UPDATE NOWAIT")
        locked = False
    except Exception as e:  # noqa: BLE001 - the drivers' lock errors differ
        assert "lock" in str(e).lower(), e
        locked = True
    finally:
        engine.run("ROLLBACK")
    if engine.backend == "postgres":
        locked |= bool(_advisory_locks(engine, session))
    return locked


def _changes_on_engine(engine, text, setup=(), run=None):
    engine.run("DELETE FROM items")
    _fill_items(engine)
    session = engine.open_session()
    try:
        for stmt in setup:
            session.script(stmt)
        before = _canary(engine, session)
        run = run or (lambda session, text: session.script(text))
        if engine.backend == "sqlite":
            run(session, text)
            locked = False
        else:
            session.script("START TRANSACTION")  # BEGIN opens a block under sql_mode=ORACLE
            run(session, text)
            locked = _rows_locked(engine, session)
            session.script("COMMIT")
        after = _canary(engine, session)
    finally:
        session.close()
    if engine.backend == "postgres":  # slots and large objects outlive the namespace
        engine.run(f"SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots "
                   f"WHERE slot_name = '{OWN_LOCK}'")
        engine.run(f"SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = {OWN_KEY}")
    return locked or before != after


# Reads people write; each must stay a read on its engine.
PLAIN_READS = {
    "sqlite": [
        "SELECT i.name, o.total FROM items i JOIN (SELECT name, SUM(n) AS total FROM items GROUP BY name) o "
        "ON o.name = i.name LEFT JOIN items j ON j.name = i.name WHERE i.n IN (1, 2, 3) ORDER BY i.name",
        "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 3), c(name) AS "
        "(SELECT name FROM items) SELECT k, c.name FROM r CROSS JOIN c ORDER BY k, c.name",
        "SELECT name, row_number() OVER (ORDER BY n DESC), sum(n) OVER (PARTITION BY note IS NULL ORDER BY name "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), lag(n) OVER w FROM items WINDOW w AS (ORDER BY name)",
        "SELECT CASE WHEN n > 1 THEN 'big' ELSE 'small' END, CAST(n AS DECIMAL(10,2)), COALESCE(note, '-'), "
        "NULLIF(n, 2), IFNULL(note, 'x'), IIF(n > 1, 1, 0), max(n, 2), substr(name, 1, 1) FROM items",
        "SELECT date('now'), strftime('%Y', 'now'), datetime('now', '+1 day'), "
        "json_extract(json_object('a', n), '$.a'), json_array_length('[1, 2]') FROM items",
        "SELECT name FROM items WHERE n IN (SELECT n FROM items WHERE n > 1) "
        "AND EXISTS (SELECT 1 FROM items WHERE note IS NULL) AND name NOT IN ('z')",
        "SELECT count(*) FILTER (WHERE n > 1), group_concat(name, ','), total(n), max(n) FROM items",
        "SELECT value FROM json_each('[1, 2]')",
        "EXPLAIN QUERY PLAN SELECT * FROM items WHERE n = 1",
        "PRAGMA table_info(items)",
        "PRAGMA main.index_list(items)",
        "PRAGMA user_version",
        "SELECT name FROM pragma_table_info('items')",
        "VALUES (1, 'a'), (2, 'b')",
        "SELECT name FROM items; ",
    ],
    "postgres": [
        "SELECT i.name, o.total FROM items i LEFT JOIN (SELECT name, sum(n) AS total FROM items GROUP BY name) o "
        "ON o.name = i.name JOIN items j ON j.name = i.name WHERE i.n IN (1, 2, 3) ORDER BY i.name",
        "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 3), c(name) AS "
        "(SELECT name FROM items) SELECT k, c.name FROM r CROSS JOIN c ORDER BY k, c.name",
        "SELECT name, row_number() OVER (ORDER BY n DESC), sum(n) OVER (PARTITION BY note IS NULL ORDER BY name "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), lag(n) OVER w FROM items WINDOW w AS (ORDER BY name)",
        "SELECT CASE WHEN n > 1 THEN 'big' ELSE 'small' END, CAST(n AS numeric(10,2)), n::varchar(5), "
        "name::character varying(3), COALESCE(note, '-'), NULLIF(n, 2), GREATEST(n, 2), left(name, 1) FROM items",
        "SELECT date_trunc('day', now()), EXTRACT(YEAR FROM CURRENT_DATE), to_char(now(), 'YYYY'), "
        "jsonb_build_object('a', n) ->> 'a', (jsonb_build_object('a', n) -> 'a')::int FROM items",
        "SELECT name FROM items WHERE n IN (SELECT n FROM items WHERE n > 1) "
        "AND EXISTS (SELECT 1 FROM items WHERE note IS NULL) AND n = ANY (ARRAY[1, 2, 3]) AND name NOT IN ('z')",
        "SELECT count(*) FILTER (WHERE n > 1), percentile_cont(0.5) WITHIN GROUP (ORDER BY n), "
        "string_agg(name, ',' ORDER BY name), array_agg(n) FROM items",
        "SELECT x, pg_catalog.lower('A') FROM generate_series(1, 3) AS g(x)",
        "SELECT * FROM items i, LATERAL (SELECT i.n * 2 AS d) l",
        "SELECT n FROM items GROUP BY GROUPING SETS ((n), ()) ORDER BY (n)",
        "SELECT a.name FROM items a INNER JOIN (SELECT name FROM items) b USING (name)",
        "EXPLAIN SELECT * FROM items WHERE n = 1",
        "TABLE items",
        "VALUES (1, 'a')",
        "SHOW search_path; TABLE items;",
        "SELECT E'it\\'s', $$a\\b$$",
    ],
    "mysql": [
        "SELECT i.name, o.total FROM items i JOIN (SELECT name, SUM(n) AS total FROM items GROUP BY name) o "
        "ON o.name = i.name LEFT JOIN items j ON j.name = i.name WHERE i.n IN (1, 2, 3) ORDER BY i.name",
        "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 3), c(name) AS "
        "(SELECT name FROM items) SELECT k, c.name FROM r CROSS JOIN c ORDER BY k, c.name",
        "SELECT name, ROW_NUMBER() OVER (ORDER BY n DESC), SUM(n) OVER (PARTITION BY note IS NULL ORDER BY name "
        "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW), LAG(n) OVER w FROM items WINDOW w AS (ORDER BY name)",
        "SELECT CASE WHEN n > 1 THEN 'big' ELSE 'small' END, CAST(n AS DECIMAL(10,2)), CONVERT(n, CHAR(5)), "
        "COALESCE(note, '-'), NULLIF(n, 2), IFNULL(note, 'x'), IF(n > 1, 1, 0), GREATEST(n, 2) FROM items",
        "SELECT DATE_FORMAT(NOW(), '%Y'), DATE_ADD(CURDATE(), INTERVAL 1 DAY), "
        "TIMESTAMPDIFF(DAY, '2020-01-01', NOW()), JSON_EXTRACT(JSON_OBJECT('a', n), '$.a'), "
        "JSON_UNQUOTE(JSON_EXTRACT('{\"b\": \"x\"}', '$.b')) FROM items",
        "SELECT name FROM items WHERE n IN (SELECT n FROM items WHERE n > 1) "
        "AND EXISTS (SELECT 1 FROM items WHERE note IS NULL) AND n > ANY (SELECT n FROM items) AND name NOT IN ('z')",
        "SELECT COUNT(*), GROUP_CONCAT(name ORDER BY name SEPARATOR ','), JSON_ARRAYAGG(n), MAX(n) FROM items",
        "SELECT * FROM items FORCE INDEX (PRIMARY) WHERE name = 'a'",
        "SELECT LASTVAL(items_seq), PREVIOUS VALUE FOR items_seq",
        "EXPLAIN SELECT * FROM items WHERE n = 1",
        "DESCRIBE items",
        "SHOW CREATE TABLE items",
        "SHOW TABLES",
        "VALUES (1, 'a')",
        "SELECT 1 /*! + 1 */",
    ],
}

# Texts that begin like reads and change the server, each seen by the
# canary; (text, setup) pairs, naming what is the test's own as _own_names reads.
WRITES_ON_ENGINE = {
    "sqlite": [
        ("PRAGMA optimize", ("SELECT * FROM items WHERE n = 3",)),
        ("PRAGMA incremental_vacuum", ()),
        ("PRAGMA user_version = 5", ()),
        ("SELECT * FROM 'pragma_optimize'", ("SELECT * FROM items WHERE n = 3",)),
        ("SELECT name FROM items; DELETE FROM items WHERE name = 'b'", ()),
        ("SELECT :lower('); DELETE FROM items WHERE name = 'b'; --')", ()),
        ("SELECT @lower('); DELETE FROM items WHERE name = 'b'; --')", ()),
        # SQLite applies a pragma while it prepares EXPLAIN.
        ("EXPLAIN PRAGMA foreign_keys = ON", ()),
        ("EXPLAIN QUERY PLAN PRAGMA query_only = 1", ()),
        ("EXPLAIN PRAGMA ignore_check_constraints(1)", ()),
    ],
    "postgres": [
        ("SELECT U&\"nextv\\0061l\"('items_seq')", ()),
        ("SELECT U&\"setv\\0061l\"('items_seq', 500)", ()),
        ("SELECT ('items_seq'::regclass).nextval", ()),
        ("SELECT setval('items_seq', 42)", ()),
        ("SELECT pg_catalog.nextval('items_seq')", ()),
        ("EXPLAIN ANALYZE SELECT nextval('items_seq')", ()),
        ("SELECT set_config('work_mem', '7MB', false)", ()),
        ("SELECT pg_advisory_lock({key})", ()),
        ("SELECT pg_advisory_xact_lock({key})", ()),
        ("SELECT ({key}).pg_advisory_lock", ()),
        ("SELECT g.pg_advisory_lock FROM generate_series({key}, {key}) g", ()),
        ("SELECT generate_series.pg_advisory_lock FROM generate_series({key}, {key})", ()),
        ("SELECT pg_create_physical_replication_slot('{lock}')", ()),
        ("SELECT pg_import_system_collations('\"{ns}\"'::regnamespace)", ()),
        ("SELECT * FROM items FOR SHARE", ()),
        ("SELECT * FROM items FOR KEY SHARE", ()),
        ("SELECT * FROM items FOR NO KEY UPDATE", ()),
        ("SELECT int8.pg_advisory_lock FROM CAST({key} AS bigint)", ()),
        ("SELECT u.pg_create_physical_replication_slot FROM CAST('{lock}' AS name) u", ()),
        ("EXPLAIN (\"analyze\") EXECUTE gone", ("PREPARE gone AS DELETE FROM items WHERE name = 'b'",)),
        ("SELECT 1 --\r; DELETE FROM items WHERE name = 'b'", ()),
        ("SELECT (ARRAY[1, 2])[1:lo_create({key})]", ()),
        ("SELECT over(1)", ()),
        ("SELECT name, filter(1) FROM items", ()),
        ("SELECT join(1)", ()),
        ("SELECT by(1)", ()),
        ("SELECT name FROM items ORDER BY rollup(1)", ()),
        ("SELECT 'a\\''; DELETE FROM items; SELECT 1 --'", ("SET standard_conforming_strings = off",)),
        ("TABLE items; DELETE FROM items WHERE name = 'b'", ()),
        ("SHOW search_path; DELETE FROM items WHERE name = 'a'", ()),
    ],
    "mysql": [
        ("SHOW TABLES WHERE NEXTVAL(items_seq) > 0", ()),
        ("SHOW DATABASES WHERE SETVAL(items_seq, 500) IS NULL", ()),
        ("SELECT NEXTVAL(items_seq)", ()),
        ("SELECT NEXT VALUE FOR items_seq", ()),
        ("SELECT items_seq.nextval", ("SET sql_mode = 'ORACLE'",)),
        ("SELECT GET_LOCK('{lock}', 0)", ()),
        ("SELECT @v := 42", ()),
        ("SELECT LAST_INSERT_ID(77)", ()),
        ("SELECT against(1)", ()),
        ("SELECT count (1)", ()),
        ("SELECT name, count/* n */(n) FROM items GROUP BY name", ()),
        ("SELECT 1f(1)", ()),
        ("SELECT * FROM items LOCK IN SHARE MODE", ()),
        ("SELECT * FROM items FOR UPDATE", ()),
        ("SELECT 'a\\'; DELETE FROM items; SELECT 1 -- '", ("SET sql_mode = 'NO_BACKSLASH_ESCAPES'",)),
        ("SELECT 1 /*!999999 ' */ ; DELETE FROM items; -- ' */", ()),
        # DEFAULT(c) evaluates the column's default for every row.
        ("SELECT DEFAULT(c) FROM td", ("CREATE TABLE td (c BIGINT DEFAULT NEXTVAL(items_seq))", "INSERT INTO td VALUES ()")),
    ],
}

# Reads that stand beside the writes above: the same engine features,
# used as reads, under the same settings.
READS_ON_ENGINE = {
    "sqlite": [],
    "postgres": [
        ("SELECT rank() OVER (ORDER BY n), count(*) FILTER (WHERE n > 0) OVER (PARTITION BY note ORDER BY name) "
         "FROM items", ()),
        ("SELECT count /* all */ (*) FROM items", ()),
        ("SELECT g.x, e.value, k.key, s.s FROM generate_series(1, 3) AS g(x), jsonb_array_elements('[1]') e, "
         "jsonb_each('{\"a\": 1}') k, unnest(ARRAY[1]) s", ()),
        ("SELECT pg_read_file('PG_VERSION')", ()),
        ("SELECT 'it''s'", ("SET standard_conforming_strings = off",)),
        ("SELECT i.name, CAST(i.n AS text), current_user FROM items i WHERE i.n IS DISTINCT FROM 0 "
         "ORDER BY i.name, CAST(i.n AS int)", ()),
        ("SELECT (ARRAY[1, 2, 3])[2:array_length(ARRAY[1, 2, 3], 1)]", ()),
    ],
    "mysql": [
        ("SELECT LOAD_FILE('/etc/hostname') IS NULL", ()),
        ("SELECT 'it''s'", ("SET sql_mode = 'NO_BACKSLASH_ESCAPES'",)),
        ("SELECT LOWER (name), COUNT(n) FROM items GROUP BY name", ()),
        ("SELECT 1 -- \r; DELETE FROM items", ()),
    ],
}


def _flag_cases():
    for backend in ENGINES:
        cases = [(text, (), False) for text in PLAIN_READS[backend]]
        cases += [(text, setup, False) for text, setup in READS_ON_ENGINE[backend]]
        cases += [(text, setup, True) for text, setup in WRITES_ON_ENGINE[backend]]
        for text, setup, writes in cases:
            yield pytest.param(backend, text, setup, writes, id=f"{backend}-{' '.join(text.split())[:60]}")


# SQLite's variables with a "(" suffix are marks that take a value (the
# engine's script binds them to null); the flag is read with that value given.
MARK_VALUES = {
    "SELECT :lower('); DELETE FROM items WHERE name = 'b'; --')": [None],
    "SELECT @lower('); DELETE FROM items WHERE name = 'b'; --')": [None],
}


@pytest.mark.parametrize("engine, text, setup, writes", list(_flag_cases()), indirect=["engine"])
def test_write_flag_is_what_the_engine_does(reg, engine, text, setup, writes):
    _canary_tables(engine)
    values = MARK_VALUES.get(text) if engine.backend == "sqlite" else None
    text, setup = _own_names(engine, text), [_own_names(engine, stmt) for stmt in setup]
    assert reg.raw_stmt_compile(engine.backend, text, values)["isWrite"] is writes
    assert _changes_on_engine(engine, text, setup) is writes


# Functions of PostgreSQL's catalogue that the engine marks volatile and that
# still change nothing, so a read may call them; reading server files is
# among them.
VOLATILE_READS = {"clock_timestamp", "currval", "gen_random_uuid", "lastval", "pg_read_binary_file", "pg_read_file",
                  "random", "timeofday"}


@pytest.mark.parametrize("engine", ["postgres"], indirect=True)
def test_postgres_reads_call_no_volatile_function_but_the_known_ones(reg, engine):
    rows = engine.run("SELECT proname AS name, bool_or(provolatile = 'v') AS volatile FROM pg_proc "
                      "WHERE pronamespace = 'pg_catalog'::regnamespace GROUP BY proname")
    assert len(rows) > 2000
    read = {r["name"] for r in rows if not reg.raw_stmt_compile("postgres", f'SELECT {r["name"]}(1)')["isWrite"]}
    assert {"count", "jsonb_set", "date_trunc", "lower"} <= read
    assert {r["name"] for r in rows if r["volatile"] and r["name"] in read} == VOLATILE_READS


# ---------------------------------------------------------------- neighbours beside the canary
# Texts made from templates around the ways a "read" once changed a server:
# EXPLAIN of a pragma or another statement, a text a value could leave by an
# open region or a backslash, DEFAULT(c) and EXPLAIN options, and parameters
# past an engine's integers. Every text the flag calls a read runs beside the
# canary, its values bound as the README's recipes bind them; every text
# that ends inside a region, or whose placeholders a backslash moves, is
# refused.

REFUSED_TEXT = "原生 SQL 文本下标 "
# Values that would run as code wherever the text let them out of a string.
HOSTILE_VALUES = [f"x' OR GET_LOCK('{OWN_LOCK}', 0) OR '", f"*/ , GET_LOCK('{OWN_LOCK}', 0) /*",
                  f"\\' OR GET_LOCK('{OWN_LOCK}', 0) #", "$$ || pg_advisory_lock(4242) || $$",
                  "'); DELETE FROM items; --", "x\" OR pg_advisory_lock(4242) OR \""]

EXPLAIN_PREFIXES = {
    "sqlite": ["EXPLAIN ", "EXPLAIN QUERY PLAN ", "explain /* c */ query plan "],
    "postgres": ["EXPLAIN ", "EXPLAIN (COSTS false) ", "EXPLAIN VERBOSE ", "explain (verbose, \"costs\" off) "],
    "mysql": ["EXPLAIN ", "DESCRIBE ", "EXPLAIN EXTENDED ", "EXPLAIN FORMAT=JSON "],
}
PRAGMAS = ["ignore_check_constraints", "query_only", "foreign_keys", "writable_schema", "locking_mode",
           "trusted_schema", "soft_heap_limit", "cache_size", "recursive_triggers", "user_version", "table_info",
           "journal_mode", "temp_store", "defer_foreign_keys"]
PRAGMA_FORMS = [" = 1", "=0", "(1)", " ( 0 )", " = 'normal'", "", "(items)", " = ON"]


def _explain_neighbours(backend):
    """EXPLAIN before every pragma form and before every statement of the
    flag table: each is judged as the statement alone."""
    alone = [(text, setup) for text, setup in READS_ON_ENGINE[backend] + WRITES_ON_ENGINE[backend]]
    alone += [(text, ()) for text in PLAIN_READS[backend]]
    alone += [(f"PRAGMA {qualifier}{name}{form}", ()) for name in PRAGMAS for form in PRAGMA_FORMS
              for qualifier in ("", "main.")[:1 + (name == "user_version")]]
    for prefix in EXPLAIN_PREFIXES[backend]:
        for text, setup in alone:
            yield prefix + text, setup, text


def _open_region_neighbours(backend):
    """Texts ending inside a string, quoted identifier, dollar quote or block
    comment, each beside the text that closes it; on MySQL also strings whose
    backslash moves a placeholder, beside ones both readings agree on. Each
    comes with its placeholders' count as the driver sees them, None for a
    text to refuse."""
    mark = "$1" if backend == "postgres" else "?"
    openers = {"'": "'", '"': '"', "/*": "*/"} | {"mysql": {"`": "`", "/*!": "*/"},
                                                 "postgres": {"$$": "$$", "$q$": "$q$", "E'": "'"},
                                                 "sqlite": {"`": "`", "[": "]"}}[backend]
    heads = [f"SELECT name FROM items WHERE n > {mark} AND name <> ", f"SELECT name, {mark} AS v FROM items -- x\n, ",
             f"SELECT name FROM items WHERE name = {mark} OR note = "]
    tails = [f"x AND n = {mark}", "x", f"x) OR n = {mark} --", " ; DELETE FROM items"]
    for head in heads:
        for opener, closer in openers.items():
            for tail in tails:
                yield head + opener + tail, None
                # An executable comment's content is code.
                code_marks = tail.count(mark) if opener == "/*!" else 0
                if opener == "/*!" and "--" in tail:
                    continue
                yield head + opener + tail + closer, 1 + code_marks
    if backend == "mysql":
        for head in heads:
            for moved in ["'a\\' , ? , '", "'it\\'s' , ?", "\"a\\\" , ? , \"", "'a\\'' , ?"]:
                yield head + moved, None
            for kept in ["'a\\\\' , ?", "'it''s' , ?", "'\\\\x\\\\' , ?"]:
                yield head + kept, 1 + ("?" in kept[kept.rindex("'"):])


def _option_neighbours(backend):
    """EXPLAIN options and DEFAULT(c): ANALYZE in every spelling writes."""
    if backend == "postgres":
        analyze = ["ANALYZE", "analyse", '"analyze"', '"ANALYZE"', 'U&"analyze"', 'U&"an\\0061lyze"',
                   'U&"an!0061lyze" UESCAPE \'!\'', "ANALYZE true", '"analyze" on', "VERBOSE, ANALYZE",
                   'FORMAT JSON, "analyse"']
        plain = ["VERBOSE", "COSTS false", '"verbose"', "FORMAT JSON", "BUFFERS false", "SUMMARY off, COSTS on",
                 "SETTINGS", "FORMAT 'yaml'"]
        bodies = ["SELECT * FROM items", "TABLE items", "VALUES (1)", "SELECT count(*) FROM items WHERE n > 1"]
        for body in bodies:
            for option in analyze:
                yield f"EXPLAIN ({option}) {body}", True
            for option in plain:
                yield f"EXPLAIN ({option}) {body}", False
    if backend == "mysql":
        for call in ["DEFAULT(c)", "default (c)", "DeFaUlT(`c`)", "DEFAULT(td.c)", "DEFAULT/* x */(c)"]:
            for shape in ["SELECT {} FROM td", "SELECT c FROM td WHERE {} > 0", "SELECT c, {} + 1 FROM td",
                          "SELECT (SELECT {} FROM td) AS d", "EXPLAIN SELECT {} FROM td"]:
                yield shape.format(call), True
        yield "SELECT c FROM td", False


def _bind_as_the_recipes_do(engine, sql, params):
    """A runner for the canary: the values reach the server as the README's
    recipe for the engine's driver sends them."""
    def run(session, text):
        if engine.backend == "mysql":
            # PyMySQL formats the values into the text on the client.
            with session.conn.cursor() as cur:
                final = cur.mogrify(library_sql.pyformat(sql, params), params)
            session.script(final)
        elif engine.backend == "postgres":
            import psycopg
            psycopg.RawCursor(session.conn).execute(sql, params)
        else:
            session.conn.execute(sql, params)
    return run


def _server_error(e):
    return type(e).__module__.split(".")[0] in ("sqlite3", "psycopg", "pymysql")


def _changes_beside_canary(engine, text, setup=(), run=None):
    """Whether a text changed the canary's state; a text the server refuses
    to parse ran nothing, and the canary still checks that."""
    def tolerant(session, txt):
        try:
            (run or (lambda s, t: s.script(t)))(session, txt)
        except Exception as e:  # noqa: BLE001 - only the drivers' own errors are tolerated
            if not _server_error(e):
                raise
            if engine.backend == "postgres":
                session.script("ROLLBACK")
                session.script("START TRANSACTION")
    return _changes_on_engine(engine, text, setup, tolerant)


def _flag_or_refusal(reg, backend, text):
    """The inferred flag, or the refusal of a text a value could leave."""
    try:
        return reg.raw_stmt_compile(backend, text)["isWrite"]
    except RuntimeError as e:
        assert str(e).startswith(REFUSED_TEXT), e
        return None


def test_explained_statements_are_judged_alone(reg, engine):
    _canary_tables(engine)
    engine.run("CREATE TABLE td (c BIGINT)" if engine.backend != "postgres" else "CREATE TABLE td (c bigint)")
    ran = 0
    for text, setup, alone in _explain_neighbours(engine.backend):
        write = _flag_or_refusal(reg, engine.backend, text)
        assert write == _flag_or_refusal(reg, engine.backend, alone), text
        if write is None:
            continue
        text = text.replace("{ns}", getattr(engine, "namespace", ""))
        if not write:
            ran += 1
            assert not _changes_beside_canary(engine, text, setup), text
    assert ran >= 20


def test_texts_a_value_could_leave_are_refused(reg, engine):
    _canary_tables(engine)
    ran = 0
    for text, marks in _open_region_neighbours(engine.backend):
        if marks is None:
            for given in (None, False):
                with pytest.raises(RuntimeError, match=REFUSED_TEXT):
                    reg.raw_stmt_compile(engine.backend, text, HOSTILE_VALUES[:1], given)
            continue
        for value in HOSTILE_VALUES:
            params = [value] if engine.backend == "postgres" else [value] * marks
            try:
                compiled = reg.raw_stmt_compile(engine.backend, text, params)
            except RuntimeError as e:
                # MySQL's drivers would format a "?" inside a comment too.
                assert "注释中含有" in str(e) and engine.backend == "mysql", e
                break
            if compiled["isWrite"]:
                break
            ran += 1
            run = _bind_as_the_recipes_do(engine, compiled["sql"], params)
            assert not _changes_beside_canary(engine, compiled["sql"], (), run), (text, value)
    assert ran >= 50


def test_explain_options_and_column_defaults(reg, engine):
    cases = list(_option_neighbours(engine.backend))
    if not cases:
        pytest.skip("the engine has neither")
    _canary_tables(engine)
    engine.run("CREATE TABLE td (c BIGINT)")
    for text, write in cases:
        assert reg.raw_stmt_compile(engine.backend, text)["isWrite"] is write, text
        if not write:
            assert not _changes_beside_canary(engine, text), text


@pytest.mark.parametrize("value", [2**63 - 1, 2**63, 2**64 - 1, -2**63], ids=["int64_max", "past_int64", "uint64_max",
                                                                             "int64_min"])
def test_raw_parameters_meet_the_limits_planned_ones_do(reg, engine, value):
    engine.run("CREATE TABLE nums (_id TEXT PRIMARY KEY, n NUMERIC, __present TEXT)"
               if engine.backend != "mysql" else "CREATE TABLE nums (_id VARCHAR(8) PRIMARY KEY, n DECIMAL(20), "
                                                 "__present TEXT)")
    # An "int" field: a "number" one is refused past 2^53 by the planner,
    # before any engine's limit is met.
    reg.register({"name": "nums", "fields": {"n": "int"}, "timestamps": False})
    planned = None
    try:
        reg.dialect_translate(engine.backend, reg.plan_count("nums", {"n": value}))
    except RuntimeError as e:
        planned = str(e)
    mark = "$1" if engine.backend == "postgres" else "?"
    for text, params in ((f"SELECT n FROM nums WHERE n = {mark}", [value]),
                         ("SELECT n FROM nums WHERE n = :v", {"v": value})):
        if planned is not None:
            with pytest.raises(RuntimeError) as e:
                reg.raw_stmt_compile(engine.backend, text, params)
            assert str(e.value) == planned and e.value.code == "other"
            continue
        compiled = reg.raw_stmt_compile(engine.backend, text, params)
        assert engine.run(compiled["sql"], compiled["params"]) == []
    assert (planned is not None) is (engine.backend == "sqlite" and value >= 2**63)


# ---------------------------------------------------------------- catalogue

# One DDL per engine for the same two tables; each carries the presence column.
CATALOGUE_DDL = {
    "sqlite": [
        "CREATE TABLE users (_id TEXT PRIMARY KEY, name TEXT NOT NULL, age INTEGER, score REAL, active BOOLEAN, "
        "meta JSON, tags_list TEXT, joined_at TIMESTAMP, __present TEXT)",
        "CREATE TABLE posts (_id TEXT PRIMARY KEY, author_id TEXT NOT NULL REFERENCES users(_id), title VARCHAR(200), "
        "__present TEXT)",
    ],
    "postgres": [
        "CREATE TABLE users (_id TEXT PRIMARY KEY, name TEXT NOT NULL, age BIGINT, score DOUBLE PRECISION, "
        "active BOOLEAN, meta JSONB, tags_list TEXT, joined_at TIMESTAMPTZ, __present TEXT)",
        "CREATE TABLE posts (_id TEXT PRIMARY KEY, author_id TEXT NOT NULL REFERENCES users(_id), title VARCHAR(200), "
        "__present TEXT)",
    ],
    "mysql": [
        "CREATE TABLE users (_id VARCHAR(64) PRIMARY KEY, name TEXT NOT NULL, age BIGINT, score DOUBLE, "
        "active BOOLEAN, meta JSON, tags_list TEXT, joined_at DATETIME, __present TEXT) ENGINE=InnoDB",
        "CREATE TABLE posts (_id VARCHAR(64) PRIMARY KEY, author_id VARCHAR(64) NOT NULL, title VARCHAR(200), "
        "__present TEXT, FOREIGN KEY (author_id) REFERENCES users(_id)) ENGINE=InnoDB",
    ],
}

# The catalogue queries, written with named parameters and compiled for the
# engine they read; each gives rows already in the catalogue-row shape.
CATALOGUE_SQL = {
    "postgres": {
        "scope": "SELECT current_schema() AS scope",
        "tables": "SELECT table_name AS name FROM information_schema.tables "
                  "WHERE table_schema = :scope AND table_type = 'BASE TABLE'",
        "columns": """
            SELECT c.table_name AS "table", c.column_name AS name, c.data_type AS type,
                   CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS notnull,
                   CASE WHEN EXISTS (
                     SELECT 1 FROM information_schema.table_constraints tc
                     JOIN information_schema.key_column_usage k
                       ON k.constraint_name = tc.constraint_name AND k.constraint_schema = tc.constraint_schema
                     WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema
                       AND tc.table_name = c.table_name AND k.column_name = c.column_name) THEN 1 ELSE 0 END AS pk
            FROM information_schema.columns c WHERE c.table_schema = :scope
            ORDER BY c.table_name, c.ordinal_position""",
        "fks": """
            SELECT k.table_name AS "table", k.column_name AS "column",
                   u.table_name AS "refTable", u.column_name AS "refColumn"
            FROM information_schema.table_constraints tc
            JOIN information_schema.key_column_usage k
              ON k.constraint_name = tc.constraint_name AND k.constraint_schema = tc.constraint_schema
            JOIN information_schema.constraint_column_usage u
              ON u.constraint_name = tc.constraint_name AND u.constraint_schema = tc.constraint_schema
            WHERE tc.constraint_type = 'FOREIGN KEY' AND tc.table_schema = :scope""",
    },
    "mysql": {
        "scope": "SELECT DATABASE() AS scope",
        "tables": "SELECT TABLE_NAME AS name FROM information_schema.TABLES "
                  "WHERE TABLE_SCHEMA = :scope AND TABLE_TYPE = 'BASE TABLE'",
        "columns": "SELECT TABLE_NAME AS `table`, COLUMN_NAME AS name, COLUMN_TYPE AS type, "
                   "IS_NULLABLE = 'NO' AS notnull, COLUMN_KEY = 'PRI' AS pk FROM information_schema.COLUMNS "
                   "WHERE TABLE_SCHEMA = :scope ORDER BY TABLE_NAME, ORDINAL_POSITION",
        "fks": "SELECT TABLE_NAME AS `table`, COLUMN_NAME AS `column`, REFERENCED_TABLE_NAME AS refTable, "
               "REFERENCED_COLUMN_NAME AS refColumn FROM information_schema.KEY_COLUMN_USAGE "
               "WHERE TABLE_SCHEMA = :scope AND REFERENCED_TABLE_NAME IS NOT NULL",
    },
}


def catalogue_rows(reg, engine):
    """The engine's catalogue of the test's namespace, as catalogue rows."""
    def run(text, params=None):
        compiled = reg.raw_stmt_compile(engine.backend, text, params)
        assert compiled["isWrite"] is False, text
        return engine.run(compiled["sql"], compiled["params"])

    if engine.backend == "sqlite":
        tables = run("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
        columns, fks = [], []
        for t in tables:
            for c in run("SELECT name, type, \"notnull\", pk FROM pragma_table_info(:t)", {"t": t["name"]}):
                columns.append(dict(c, table=t["name"]))
            for f in run("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(:t)", {"t": t["name"]}):
                fks.append({"table": t["name"], "column": f["from"], "refTable": f["table"], "refColumn": f["to"]})
        return {"tables": tables, "columns": columns, "fks": fks, "indexes": []}
    sql = CATALOGUE_SQL[engine.backend]
    scope = {"scope": run(sql["scope"])[0]["scope"]}
    return {key: run(sql[key], scope) for key in ("tables", "columns", "fks")}


def field(type_, required=False):
    return {"type": type_, "required": required}


# Where the engines' type names read differently: MariaDB reports BOOLEAN as
# tinyint(1) and JSON as longtext (hosts may reshape such rows).
ENGINE_TYPES = {
    "sqlite": {"active": "boolean", "meta": "object"},
    "postgres": {"active": "boolean", "meta": "object"},
    "mysql": {"active": "number", "meta": "string"},
}


def expected_definitions(backend):
    kinds = ENGINE_TYPES[backend]
    base = {"idPrefix": "", "timestamps": False}
    return [
        dict(base, name="posts", collection="posts",
             fields={"_id": field("string", True), "author_id": field("string", True), "title": field("string")},
             relations={"users": {"model": "users", "type": "one", "localField": "author_id", "foreignField": "_id"}}),
        dict(base, name="users", collection="users",
             fields={"_id": field("string", True), "name": field("string", True), "age": field("number"),
                     "score": field("number"), "active": field(kinds["active"]), "meta": field(kinds["meta"]),
                     "tags_list": field("array"), "joined_at": field("date")},
             relations={"posts": {"model": "posts", "type": "many", "localField": "_id",
                                  "foreignField": "author_id"}}),
    ]


def test_definitions_from_each_engines_catalogue(reg, engine):
    for stmt in CATALOGUE_DDL[engine.backend]:
        engine.run(stmt)
    rows = catalogue_rows(reg, engine)
    assert reg.schema_from_rows(rows, engine.backend) == expected_definitions(engine.backend)


def test_overlay_merged_into_derived_definitions_registers(reg, engine):
    for stmt in CATALOGUE_DDL[engine.backend]:
        engine.run(stmt)
    derived = reg.schema_from_rows(catalogue_rows(reg, engine), engine.backend)
    overlay = [
        {"name": "users", "idPrefix": "u", "read": ["admin"], "timestamps": True,
         "fields": {"meta": {"type": "object"}, "active": {"type": "boolean", "default": False}}},
        {"name": "tags", "collection": "tags", "fields": {"label": {"type": "string"}}},
    ]
    merged = reg.merge_schema(derived, overlay)
    assert [d["name"] for d in merged] == ["posts", "users", "tags"]
    users = merged[1]
    assert users["idPrefix"] == "u" and users["read"] == ["admin"] and users["timestamps"] is False
    assert users["fields"]["active"] == {"type": "boolean", "default": False}
    assert users["fields"]["name"] == field("string", True)
    for defn in merged:
        reg.register(defn)
    assert all(reg.has(name) for name in ("posts", "users", "tags"))
    assert reg.readable_fields("users", {"userId": "x", "roles": ["admin"]}) is not None


# What a member reads of the users: their names, not their scores.
RULES_OVERLAY = [{"name": "users", "read": ["member", "hr"],
                  "fields": {"score": {"type": "number", "read": ["hr"], "write": ["hr"]}}}]
HR_MEMBER = {"userId": "m1", "roles": ["member"]}


def test_an_overlay_on_an_overlay_keeps_the_rules_it_does_not_name(reg, engine):
    for stmt in CATALOGUE_DDL[engine.backend]:
        engine.run(stmt)
    engine.run("INSERT INTO users (_id, name, score, __present) VALUES ('u1', 'Ann', 91.5, ',_id,name,score,')")
    derived = reg.schema_from_rows(catalogue_rows(reg, engine), engine.backend)
    ruled = reg.merge_schema(derived, RULES_OVERLAY)
    # A later layer gives the score a default, in the object form and in the
    # brief one; the rules stay.
    for entry in ({"default": 0}, "number"):
        merged = reg.merge_schema(ruled, [{"name": "users", "fields": {"score": entry}}])
        users = merged[1]["fields"]["score"]
        assert users["read"] == ["hr"] and users["write"] == ["hr"]
    for defn in merged:
        reg.register(defn)
    plan = reg.plan_query("users { name score }", None, HR_MEMBER)
    [stmt] = reg.dialect_translate(engine.backend, plan["commands"][0])["stmts"]
    assert engine.documents(reg, stmt) == [{"_id": "u1", "name": "Ann"}]
    with pytest.raises(RuntimeError) as e:
        reg.plan_query("users(condition: @c) { name }", {"c": {"score": {"$gt": 90}}}, HR_MEMBER)
    assert e.value.code == "permission_denied"


DROPPED = "{} 的覆盖项把 {} 规则设为 {}：合并后该规则不再生效，它对每个调用方开放（拒绝；保留原规则请不写该键，改规则请写出角色列表）"


@pytest.mark.parametrize("overlay, message", [
    ([{"name": "users", "read": None}], DROPPED.format('schema "users"', "read", "null")),
    ([{"name": "users", "read": []}], DROPPED.format('schema "users"', "read", "[]")),
    ([{"name": "users", "fields": {"score": {"type": "number", "read": None}}}],
     DROPPED.format('schema "users" 字段 "score"', "read", "null")),
    ([{"name": "users", "fields": {"score": {"write": None}}}],
     DROPPED.format('schema "users" 字段 "score"', "write", "null")),
    ([{"name": "users", "fields": {"score": 5}}],
     'schema "users" 字段 "score" 的覆盖项是 5，不是定义对象：合并后它的 read 规则不再生效（拒绝；请写出定义对象，规则可不写，沿用原规则）'),
], ids=["model-read-null", "model-read-empty", "field-read-null", "field-write-null", "field-not-an-object"])
def test_an_overlay_that_drops_a_rule_is_refused(reg, overlay, message):
    base = [{"name": "users", "read": ["member"], "fields": {"score": {"type": "number", "read": ["hr"],
                                                                      "write": ["hr"]}}}]
    with pytest.raises(RuntimeError) as e:
        reg.merge_schema(base, overlay)
    assert str(e.value) == message and e.value.code == "other"


# A host's own table whose presence column is written in capitals (which
# PostgreSQL folds, and the others keep in their catalogue).
UPPER_PRESENCE_DDL = {
    "sqlite": "CREATE TABLE notes (_id TEXT PRIMARY KEY, body TEXT, __PRESENT TEXT)",
    "postgres": "CREATE TABLE notes (_id TEXT PRIMARY KEY, body TEXT, __PRESENT TEXT)",
    "mysql": "CREATE TABLE notes (_id VARCHAR(64) PRIMARY KEY, body TEXT, __PRESENT TEXT)",
}


def test_a_presence_column_in_any_letter_case_is_no_field(reg, engine):
    engine.run(UPPER_PRESENCE_DDL[engine.backend])
    [notes] = reg.schema_from_rows(catalogue_rows(reg, engine), engine.backend)
    assert notes["fields"] == {"_id": field("string", True), "body": field("string")}
    reg.register(notes)
    for stmt in reg.dialect_translate(engine.backend, reg.plan_insert("notes", {"_id": "n1", "body": "b"})["command"])[
            "stmts"]:
        engine.run_stmt(stmt)
    [stmt] = reg.dialect_translate(engine.backend, reg.plan_query("notes { body }", None, None)["commands"][0])["stmts"]
    assert engine.documents(reg, stmt) == [{"_id": "n1", "body": "b"}]
