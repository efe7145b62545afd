"""Runs SQL on real engines for the tests: SQLite in process, PostgreSQL and
MariaDB on the throwaway servers that tools/test.sh starts.

The servers are found through environment variables:
  ORVANE_TEST_PG                libpq connection string of a PostgreSQL 15 cluster
  ORVANE_TEST_MARIADB           unix socket of a MariaDB server (user root, no password)
  ORVANE_TEST_ENGINES_REQUIRED  "1": an engine that cannot be reached fails the test
                                instead of skipping it

One connection per engine serves the whole run. Each test gets a fresh
namespace (a schema on PostgreSQL, a database on MariaDB, a new in-memory
database on SQLite) that holds the tables it creates, and loses it afterwards.
"""
from __future__ import annotations

import itertools
import json
import os
import re
import sqlite3
from dataclasses import dataclass, field

import orvane_py as ov

ENGINES = ("sqlite", "postgres", "mysql")  # the backend names dialect_translate takes


class EngineUnavailable(Exception):
    """The engine cannot be used here; the message says why."""


# ---------------------------------------------------------------- tables

def physical_of(name: str) -> str:
    """The physical column or table name the translators write."""
    if name == "_id" or (len(name) >= 2 and name.startswith("__")):
        return name
    return ov.to_snake(ov.canonical(name))


# Column types per engine for each kind a field may have.
_TYPES = {
    "text": {"sqlite": "TEXT", "postgres": "TEXT", "mysql": "TEXT"},
    "int": {"sqlite": "INTEGER", "postgres": "BIGINT", "mysql": "BIGINT"},
    "float": {"sqlite": "REAL", "postgres": "DOUBLE PRECISION", "mysql": "DOUBLE"},
    # The README's column of a field declared "number": SQLite's NUMERIC keeps
    # a whole double (1e16) as an integer.
    "number": {"sqlite": "NUMERIC", "postgres": "DOUBLE PRECISION", "mysql": "DOUBLE"},
    "bool": {"sqlite": "INTEGER", "postgres": "BOOLEAN", "mysql": "TINYINT(1)"},
    "json": {"sqlite": "TEXT", "postgres": "JSONB", "mysql": "JSON"},
}
# MariaDB indexes no TEXT column without a prefix length; indexed text is
# bounded instead (255 characters of utf8mb4 stay within the key size).
_INDEXED_TEXT_MYSQL = "VARCHAR(255)"
# Case-insensitive text per engine (Table.folded); PostgreSQL's collation is
# made in the test's schema, which goes with it.
_FOLDED_PG = '"orvane_ci"'
_FOLDED = {"sqlite": " COLLATE NOCASE", "postgres": f" COLLATE {_FOLDED_PG}",
           "mysql": " COLLATE utf8mb4_general_ci"}


@dataclass(frozen=True)
class Table:
    """One table, described once for every engine.

    `fields` maps logical field names to a kind ("text", "int", "float",
    "number", "bool" or "json"); `_id` (text primary key) and `__present` (text) are
    always added. `unique` lists the column groups of unique indexes (upsert
    targets). Text compares byte-wise unless `default_collation` is set (the
    server's own) or `folded` names it (True: every text field but `_id`):
    then it ignores case (SQLite NOCASE, a nondeterministic ICU collation on
    PostgreSQL, MariaDB's default utf8mb4_general_ci, which ignores trailing
    blanks and accents as well), as user names and e-mail addresses often do.
    """
    collection: str
    fields: dict = field(default_factory=dict)
    unique: tuple = ()
    default_collation: bool = False
    folded: bool | tuple = False

    def is_folded(self, logical: str) -> bool:
        if isinstance(self.folded, tuple):
            return logical in self.folded
        return self.folded and logical not in ("_id", "__present")

    @property
    def name(self) -> str:
        return physical_of(self.collection)

    def columns(self):
        yield "_id", "text"
        for name, kind in self.fields.items():
            if kind not in _TYPES:
                raise ValueError(f"unknown column kind {kind!r} for {name}")
            yield name, kind
        yield "__present", "text"

    def kind_of(self, logical: str) -> str:
        return dict(self.columns())[logical]

    def ddl(self, engine: str) -> list[str]:
        indexed = {"_id"} | {c for group in self.unique for c in group}
        q = quote_ident(engine)
        cols = []
        stmts = []
        if self.folded and engine == "postgres":
            stmts.append(f"CREATE COLLATION IF NOT EXISTS {_FOLDED_PG} (provider = icu, locale = 'und-u-ks-level2', "
                         "deterministic = false)")
        for logical, kind in self.columns():
            sql_type = _TYPES[kind][engine]
            if engine == "mysql" and kind == "text" and logical in indexed:
                sql_type = _INDEXED_TEXT_MYSQL
            if kind == "text" and self.is_folded(logical):
                sql_type += _FOLDED[engine]
            elif engine == "postgres" and kind == "text" and not self.default_collation:
                sql_type += ' COLLATE "C"'
            col = f"{q(physical_of(logical))} {sql_type}"
            if logical == "_id":
                col += " PRIMARY KEY"
            cols.append(col)
        suffix = ""
        if engine == "mysql":
            suffix = " DEFAULT CHARSET=utf8mb4" + ("" if self.default_collation else " COLLATE=utf8mb4_nopad_bin")
        stmts.append(f"CREATE TABLE {q(self.name)} ({', '.join(cols)}){suffix}")
        for i, group in enumerate(self.unique):
            cols_sql = ", ".join(q(physical_of(c)) for c in group)
            stmts.append(f"CREATE UNIQUE INDEX {q(f'{self.name}_u{i}')} ON {q(self.name)} ({cols_sql})")
        return stmts


# The document type a column kind holds, for a unique index's partial filter.
BSON_TYPES = {"text": "string", "int": "number", "float": "number", "number": "number", "bool": "bool",
              "json": "object"}


def create_unique_indexes(collection, table):
    """The table's unique indexes on a document store. Each is partial to the
    documents whose fields all hold a value of the column's type: a plain
    unique index takes a missing field or null as a value held once, where a
    SQL table's NULL clashes with nothing."""
    for group in table.unique:
        collection.create_index([(field, 1) for field in group], unique=True, partialFilterExpression={
            field: {"$type": BSON_TYPES[table.kind_of(field)]} for field in group})


def quote_ident(engine: str):
    ch = "`" if engine == "mysql" else '"'
    return lambda name: ch + name.replace(ch, ch + ch) + ch


def presence_of(doc: dict) -> str:
    """The presence list an insert writes: ",_id,a,b," in byte order."""
    names = sorted(doc, key=lambda n: n.encode())
    return "," + ",".join(names) + "," if names else ",,"


# ---------------------------------------------------------------- values

def bind_value(v):
    """A statement parameter (a JSON value) as the drivers take it."""
    if isinstance(v, (dict, list)):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return v


_QUOTED_OR_PLACEHOLDER = re.compile(r"'(?:[^'\\]|\\.|'')*'|\"(?:[^\"\\]|\\.|\"\")*\"|`(?:[^`]|``)*`|\?|%")


def to_pyformat(text: str) -> str:
    """A "?"-placeholder statement as PyMySQL's "%s" form: each "?" outside
    quoted text becomes "%s", and every literal "%" is doubled, since the
    driver %-formats the whole text."""
    def sub(m):
        tok = m.group(0)
        if tok == "?":
            return "%s"
        return tok.replace("%", "%%")
    return _QUOTED_OR_PLACEHOLDER.sub(sub, text)


def python_pattern(pattern: str) -> str:
    """The pattern as Python's re reads it now, with every "[", "&", "~" and
    "|" inside a set escaped: re warns that a later version may read "[["
    (a POSIX class such as "[[:upper:]]") as a nested set and "&&", "~~",
    "||" as set operations. Each stays the literal it is today, so the
    host's REGEXP keeps its meaning."""
    out = []
    i, n = 0, len(pattern)
    while i < n:
        ch = pattern[i]
        if ch == "\\":
            out.append(pattern[i:i + 2])
            i += 2
            continue
        out.append(ch)
        i += 1
        if ch != "[":
            continue
        # A set: a leading "^" and then a leading "]" are its own.
        for own in "^]":
            if i < n and pattern[i] == own:
                out.append(own)
                i += 1
        while i < n and pattern[i] != "]":
            ch = pattern[i]
            if ch == "\\":
                out.append(pattern[i:i + 2])
                i += 2
                continue
            out.append("\\" + ch if ch in "[&~|" else ch)
            i += 1
    return "".join(out)


def _regexp(pattern, value):
    if pattern is None or value is None:
        return None
    return 1 if re.search(python_pattern(pattern), str(value)) else 0


# ---------------------------------------------------------------- engines

_ns_counter = itertools.count()


class Engine:
    """One engine inside one test's fresh namespace."""

    backend: str  # the name dialect_translate takes

    def create(self, *tables: Table) -> None:
        for t in tables:
            for stmt in t.ddl(self.backend):
                self.run(stmt)

    def insert(self, table: Table, docs) -> None:
        """Seeds rows as an insert of the documents would store them."""
        q = quote_ident(self.backend)
        for doc in docs:
            row = dict(doc, __present=presence_of(doc))
            names = list(row)
            values = [self._store(table.kind_of(n), row[n]) for n in names]
            marks = [self._placeholder(i + 1, table.kind_of(n)) for i, n in enumerate(names)]
            self.run(f"INSERT INTO {q(table.name)} ({', '.join(q(physical_of(n)) for n in names)}) "
                     f"VALUES ({', '.join(marks)})", values)

    def run_stmt(self, stmt: dict) -> list[dict]:
        """Runs one statement of a translation reply."""
        return self.run(stmt["text"], stmt["params"])

    def documents(self, reg, stmt: dict) -> list[dict]:
        """Runs a statement and folds its rows by its row shape."""
        return reg.restore_rows(stmt["rowShape"], self.run_stmt(stmt))

    def run(self, text: str, params=()) -> list[dict]:
        """Runs SQL text with its bound parameters in the backend's own
        placeholder syntax; gives the rows as dicts of what the driver hands
        back, unconverted ([] when the statement returns none)."""
        raise NotImplementedError

    def _store(self, kind, value):
        if value is None:
            return None
        if kind == "json":
            return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        return value

    def _placeholder(self, n, kind):
        return "?"

    def open_session(self) -> "Session":
        """A connection of its own in this namespace (SQLite: the same one),
        whose session state a test may watch; the caller closes it."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class Session:
    """One database session; `script` runs a text of one or more statements
    without parameters, every statement of it."""

    def __init__(self, conn, script, close=lambda: None):
        self.conn = conn
        self._script = script
        self._close = close

    def script(self, text: str) -> None:
        self._script(text)

    def rows(self, text: str) -> list:
        cur = self.conn.cursor()
        cur.execute(text)
        return [tuple(r) for r in cur.fetchall()]

    def close(self) -> None:
        self._close()


class SqliteEngine(Engine):
    backend = "sqlite"

    def __init__(self):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.row_factory = sqlite3.Row
        self.conn.create_function("regexp", 2, _regexp, deterministic=True)

    def run(self, text, params=()):
        cur = self.conn.execute(text, [bind_value(p) for p in params])
        if cur.description is None:
            return []
        return [{k: row[k] for k in row.keys()} for row in cur.fetchall()]

    def open_session(self):
        # executescript commits first: a SQLite text runs outside any transaction.
        return Session(self.conn, self.conn.executescript)

    def close(self):
        self.conn.close()


class _Server:
    """A session-wide connection to one server; namespaces come and go."""

    def __init__(self, connect):
        self._connect = connect
        self._conn = None
        self._error = None

    def connection(self):
        if self._conn is None and self._error is None:
            try:
                self._conn = self._connect()
            except EngineUnavailable as e:
                self._error = str(e)
            except Exception as e:  # noqa: BLE001 - any failure to connect means unavailable
                self._error = f"cannot connect: {type(e).__name__}: {e}"
        if self._error is not None:
            raise EngineUnavailable(self._error)
        return self._conn

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None


def _address(variable, label):
    value = os.environ.get(variable)
    if not value:
        raise EngineUnavailable(f"{label}: {variable} is not set (tools/test.sh starts a server)")
    return value


def _connect_pg():
    conninfo = _address("ORVANE_TEST_PG", "PostgreSQL")
    try:
        import psycopg
        from psycopg.rows import dict_row
    except ImportError as e:
        raise EngineUnavailable(f"PostgreSQL: psycopg is not installed ({e})") from e
    return psycopg.connect(conninfo, autocommit=True, cursor_factory=psycopg.RawCursor, row_factory=dict_row,
                           connect_timeout=10)


def _connect_mariadb():
    socket = _address("ORVANE_TEST_MARIADB", "MariaDB")
    try:
        import pymysql
        import pymysql.cursors
    except ImportError as e:
        raise EngineUnavailable(f"MariaDB: PyMySQL is not installed ({e})") from e
    return pymysql.connect(unix_socket=socket, user="root", password="", autocommit=True, charset="utf8mb4",
                           cursorclass=pymysql.cursors.DictCursor, connect_timeout=10)


PG_SERVER = _Server(_connect_pg)
MARIADB_SERVER = _Server(_connect_mariadb)


class _ServerEngine(Engine):
    """An engine on a shared server connection, inside a namespace of its own."""
    server: _Server

    def __init__(self):
        self.conn = self.server.connection()
        self.namespace = f"orvane_t{os.getpid()}_{next(_ns_counter)}"
        for stmt in self._enter():
            self.run(stmt)

    def run(self, text, params=()):
        with self.conn.cursor() as cur:
            cur.execute(self._driver_text(text), tuple(bind_value(p) for p in params))
            if cur.description is None:
                return []
            return [dict(row) for row in cur.fetchall()]

    def close(self):
        for stmt in self._leave():
            self.run(stmt)

    def _driver_text(self, text):
        return text


class PostgresEngine(_ServerEngine):
    """Statements go through psycopg's RawCursor: the text keeps its real
    "$n" placeholders."""
    backend = "postgres"
    server = PG_SERVER

    def _enter(self):
        return [f'CREATE SCHEMA "{self.namespace}"', f'SET search_path TO "{self.namespace}"']

    def _leave(self):
        return [f'DROP SCHEMA "{self.namespace}" CASCADE', "SET search_path TO public"]

    def _placeholder(self, n, kind):
        return f"${n}::jsonb" if kind == "json" else f"${n}"

    def open_session(self):
        import psycopg
        conn = psycopg.connect(_address("ORVANE_TEST_PG", "PostgreSQL"), autocommit=True, connect_timeout=10)
        conn.execute(f'SET search_path TO "{self.namespace}"')
        # Without parameters the statements of a text run as one simple query.
        return Session(conn, conn.execute, conn.close)


class MariaDbEngine(_ServerEngine):
    """Statements in "?" form are rewritten for PyMySQL's "%s" form."""
    backend = "mysql"
    server = MARIADB_SERVER

    def _enter(self):
        return [f"CREATE DATABASE `{self.namespace}` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin",
                f"USE `{self.namespace}`"]

    def _leave(self):
        return [f"DROP DATABASE `{self.namespace}`"]

    def _driver_text(self, text):
        return to_pyformat(text)

    def open_session(self):
        import pymysql
        from pymysql.constants import CLIENT
        conn = pymysql.connect(unix_socket=_address("ORVANE_TEST_MARIADB", "MariaDB"), user="root", password="",
                               autocommit=True, charset="utf8mb4", database=self.namespace, connect_timeout=10,
                               client_flag=CLIENT.MULTI_STATEMENTS)

        def script(text):
            with conn.cursor() as cur:
                cur.execute(text)  # no arguments: the text is sent as it stands
                while cur.nextset():
                    pass
        return Session(conn, script, conn.close)


def open_engine(backend: str) -> Engine:
    """A fresh namespace on the named engine; raises EngineUnavailable."""
    return {"sqlite": SqliteEngine, "postgres": PostgresEngine, "mysql": MariaDbEngine}[backend]()


def engines_required() -> bool:
    return os.environ.get("ORVANE_TEST_ENGINES_REQUIRED") == "1"


def opened(make):
    """What `make()` opens, or the test skipped where an engine is not
    there (failed where the test script requires every engine)."""
    import pytest

    try:
        return make()
    except EngineUnavailable as e:
        if engines_required():
            pytest.fail(f"{e} (the test script requires every engine)")
        pytest.skip(str(e))


def close_servers() -> None:
    PG_SERVER.close()
    MARIADB_SERVER.close()
