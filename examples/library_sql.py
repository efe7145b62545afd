"""The library story on a SQL engine: every planned command goes through
dialect_translate, its statements run with the engine's usual driver, and
the rows of the statement that carries a row shape fold back into documents
with restore_rows.

    python examples/library_sql.py sqlite                     # in memory
    python examples/library_sql.py postgres "host=/run/postgresql dbname=app user=app"
    python examples/library_sql.py mysql unix_socket=/run/mysqld/mysqld.sock user=app password=...

PostgreSQL takes a libpq connection string, MariaDB the keyword arguments of
pymysql.connect. The tables are made anew on each run (see CREATE_TABLES):
on PostgreSQL in the connection's current schema, on MariaDB and SQLite in
the database "library", where orvane.config.json places the models.

It prints the same lines as library_local.py."""

from __future__ import annotations

import contextlib
import re
import sqlite3
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import orvane_py as ov

from library_host import load_registry, story

if TYPE_CHECKING:
    import psycopg
    from psycopg.rows import DictRow

    from orvane_py import Command, Document, RowShape, Translation

# ---- the tables -------------------------------------------------------------------
# One table per collection and one per archive twin (`<collection>_deleted`,
# the same columns and deleted_at). Column names are the fields' names in
# snake_case; `_id` stays as it is. `__present` lists the fields a row has
# (",_id,title,year,"), so that a stored null and a missing field stay apart.
# Arrays and objects are JSON columns, booleans are BOOLEAN or 0/1, and text
# compares byte-wise (PostgreSQL "C", MariaDB utf8mb4_nopad_bin, SQLite's default).
# Numbers take a type that keeps fractions: BIGINT would store 1969.5 as 1970
# on PostgreSQL and MariaDB without a word. SQLite's NUMERIC keeps whole
# numbers whole; DOUBLE PRECISION and DOUBLE hand every value back as a float
# (see whole_numbers).

COLUMNS = {
    "sqlite": {
        "authors": '"_id" TEXT PRIMARY KEY, "name" TEXT, "email" TEXT, "created_at" NUMERIC, "updated_at" NUMERIC, '
                   '"__present" TEXT',
        "books": '"_id" TEXT PRIMARY KEY, "title" TEXT, "year" NUMERIC, "author_id" TEXT, "in_print" INTEGER, '
                 '"tags" TEXT, "details" TEXT, "created_by" TEXT, "created_at" NUMERIC, "updated_at" NUMERIC, '
                 '"__present" TEXT',
    },
    "postgres": {
        "authors": '"_id" TEXT COLLATE "C" PRIMARY KEY, "name" TEXT COLLATE "C", "email" TEXT COLLATE "C", '
                   '"created_at" DOUBLE PRECISION, "updated_at" DOUBLE PRECISION, "__present" TEXT COLLATE "C"',
        "books": '"_id" TEXT COLLATE "C" PRIMARY KEY, "title" TEXT COLLATE "C", "year" DOUBLE PRECISION, '
                 '"author_id" TEXT COLLATE "C", "in_print" BOOLEAN, "tags" JSONB, "details" JSONB, '
                 '"created_by" TEXT COLLATE "C", "created_at" DOUBLE PRECISION, "updated_at" DOUBLE PRECISION, '
                 '"__present" TEXT COLLATE "C"',
    },
    "mysql": {
        "authors": "`_id` VARCHAR(64) PRIMARY KEY, `name` TEXT, `email` TEXT, `created_at` DOUBLE, "
                   "`updated_at` DOUBLE, `__present` TEXT",
        "books": "`_id` VARCHAR(64) PRIMARY KEY, `title` TEXT, `year` DOUBLE, `author_id` VARCHAR(64), "
                 "`in_print` BOOLEAN, `tags` JSON, `details` JSON, `created_by` VARCHAR(64), `created_at` DOUBLE, "
                 "`updated_at` DOUBLE, `__present` TEXT",
    },
}
ARCHIVE_COLUMN = {"sqlite": '"deleted_at" NUMERIC', "postgres": '"deleted_at" DOUBLE PRECISION',
                  "mysql": "`deleted_at` DOUBLE"}


def create_tables(backend: str) -> list[str]:
    quote = "`" if backend == "mysql" else '"'
    # SQLite and MariaDB qualify tables by the database the definitions sit
    # in; a PostgreSQL connection reaches one database and qualifies by schema.
    prefix = "" if backend == "postgres" else f"{quote}library{quote}."
    suffix = " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin" if backend == "mysql" else ""
    stmts = []
    for table, columns in COLUMNS[backend].items():
        for name, extra in ((table, ""), (f"{table}_deleted", ", " + ARCHIVE_COLUMN[backend])):
            stmts.append(f"DROP TABLE IF EXISTS {prefix}{quote}{name}{quote}")
            stmts.append(f"CREATE TABLE {prefix}{quote}{name}{quote} ({columns}{extra}){suffix}")
    return stmts


# ---- the executor -----------------------------------------------------------------

def whole_numbers(row: dict[str, Any]) -> dict[str, Any]:
    """The row with each whole float as an int: a DOUBLE column gives 1970.0
    for the 1970 a document was written with. JSON numbers compare by value;
    this keeps the printed documents alike on every engine. Doubles hold
    integers exactly up to 2**53."""
    return {k: int(v) if isinstance(v, float) and v.is_integer() and abs(v) <= 2**53 else v for k, v in row.items()}


class HostRefusal(RuntimeError):
    """A command whose translation leaves the host a part it cannot carry out."""


def left_to_host(command: Command, reply: Translation) -> list[tuple[str, bool]]:
    """What the translation leaves to the host: the sort keys to order the
    documents by (highest priority first, descending or not), or HostRefusal.

    A sort key that orders by no column (a whole array or object field, a
    relation's document) comes back as an `unsupported` entry "sortField"
    and the rows come unordered by it; the host orders them as the local
    evaluator does, which needs every key down to the last such one in the
    documents. Any other entry is refused. A warning comes with each such
    entry ("$sort 字段 …"), or says that a whole-object equality compares
    members in any order ("对象字段 …"), as the local evaluator does; any
    other (a $lookup that matches no relation, its join left out) means rows
    that are not the command's answer, and is refused."""
    left: set[str] = set()
    for entry in reply["unsupported"]:
        if entry["code"] != "sortField":
            raise HostRefusal(f"{entry['code']} {entry['field']}: {entry['reason']}")
        left.add(entry["field"])
    for warning in reply["warnings"]:
        if not warning.startswith(("$sort 字段 ", "对象字段 ")):
            raise HostRefusal(warning)
    if not left:
        return []
    keys = root_sort_keys(command)
    last = max((i for i, (path, _) in enumerate(keys) if path in left), default=None)
    shape = next((stmt["rowShape"] for stmt in reply["stmts"] if stmt["rowShape"] is not None), None)
    if last is None or shape is None:
        raise HostRefusal(f"no documents to order by {sorted(left)}")
    for path, _ in keys[:last + 1]:
        if not holds(shape, path):
            raise HostRefusal(f"the documents do not hold {path!r}, which the command sorts by: select it")
    return keys[:last + 1]


def root_sort_keys(command: Command) -> list[tuple[str, bool]]:
    """The sort keys of an aggregate's documents, highest priority first: a
    later $sort orders before an earlier one, whose order breaks its ties.
    An object's keys count in their order, a direction below zero (after
    truncation) descends; sorts after a $group order groups, in the SQL."""
    keys: list[tuple[str, bool]] = []
    for stage in command.get("pipeline", []):
        if "$group" in stage:
            break
        if "$sort" in stage:
            spec = stage["$sort"]
            pairs = spec.items() if isinstance(spec, dict) else spec
            keys = [(path, int(direction) < 0) for path, direction in pairs] + keys
    return keys


def holds(shape: RowShape, path: str) -> bool:
    """Whether the restored documents hold the value at `path`: a column
    fills it, or a part of it (a relation's document), or a whole field
    above it."""
    names = path.split(".")
    for col in shape["columns"]:
        at = col["path"]
        if col["foldOnly"] or at[:len(names)] != names[:len(at)]:
            continue
        if len(at) >= len(names) or not (col["keep"] or col["drop"]):
            return True
    return False


def order_key(value: Any) -> tuple[Any, ...]:
    """The local evaluator's order of JSON values: null, numbers by value,
    texts by code point, objects member by member (name, then value),
    arrays element by element, then false and true."""
    if value is None:
        return (0,)
    if isinstance(value, bool):
        return (5, value)
    if isinstance(value, (int, float)):
        return (1, value)
    if isinstance(value, str):
        return (2, value)
    if isinstance(value, dict):
        if len(value) == 1 and next(iter(value)).startswith("$"):
            raise HostRefusal(f"a sort value holds {next(iter(value))}, which ranks apart")
        return (3, [(name, order_key(v)) for name, v in sorted(value.items())])
    return (4, [order_key(v) for v in value])


def sort_value(doc: Document, path: str) -> Any:
    """What the local evaluator orders a document by: the value at the path,
    read member by member (an array or a scalar on the way holds nothing),
    an array by its smallest element in both directions, nothing and [] as
    null."""
    value: Any = doc
    for name in path.split("."):
        if not isinstance(value, dict) or name not in value:
            return None
        value = value[name]
    if isinstance(value, list):
        return min(value, key=order_key, default=None)
    return value


class SqlExecutor:
    """Runs planned commands on one connection; subclasses bring the driver."""

    backend: str

    def __init__(self, reg: ov.Registry) -> None:
        self.reg = reg
        self.depth = 0

    def execute(self, text: str, params: list[Any]) -> list[dict[str, Any]]:
        """Runs one statement; its rows as dicts from column alias to value."""
        raise NotImplementedError

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        """One transaction on a connection in autocommit mode; a nested use
        joins the outer one."""
        outer = self.depth == 0
        if outer:
            self.execute("BEGIN", [])
        self.depth += 1
        try:
            yield
        except BaseException:
            if outer:
                self.execute("ROLLBACK", [])
            raise
        else:
            if outer:
                self.execute("COMMIT", [])
        finally:
            self.depth -= 1

    def run(self, command: Command) -> Any:
        reply = self.reg.dialect_translate(self.backend, command)
        host_sort = left_to_host(command, reply)  # refused before anything runs
        result: Any = None
        # A write may be several statements that share session state (MariaDB's
        # findOneAndUpdate): run them in order, in one transaction.
        with self.transaction():
            for stmt in reply["stmts"]:
                rows = [whole_numbers(row) for row in self.execute(stmt["text"], stmt["params"])]
                if command["kind"] == "countDocuments":
                    result = rows[0]["count"]  # one row, one column named "count"
                elif stmt["rowShape"] is not None:
                    result = self.reg.restore_rows(stmt["rowShape"], rows)
        # Stable sorts from the lowest priority up; ties keep the statement's order.
        for path, descending in reversed(host_sort):
            result.sort(key=lambda doc: order_key(sort_value(doc, path)), reverse=descending)
        if command["kind"] in ("findOne", "findOneAndUpdate"):
            return result[0] if result else None
        return result


def regexp(pattern: str | None, value: object) -> int | None:
    # The option "i" arrives inside the pattern as a leading "(?i)", which
    # Python's re reads as it stands.
    if pattern is None or value is None:
        return None
    return int(re.search(pattern, str(value)) is not None)


class SqliteExecutor(SqlExecutor):
    backend = "sqlite"

    def __init__(self, reg: ov.Registry, path: str = ":memory:") -> None:
        super().__init__(reg)
        # isolation_level=None: autocommit, and transactions as the base class
        # writes them.
        self.conn = sqlite3.connect(path, isolation_level=None)
        self.conn.row_factory = sqlite3.Row
        self.conn.create_function("regexp", 2, regexp, deterministic=True)
        # The models sit in the database "library" (orvane.config.json).
        self.conn.execute("ATTACH DATABASE ':memory:' AS library")

    def execute(self, text: str, params: list[Any]) -> list[dict[str, Any]]:
        return [dict(row) for row in self.conn.execute(text, params).fetchall()]


class PostgresExecutor(SqlExecutor):
    backend = "postgres"

    def __init__(self, reg: ov.Registry, conninfo: str) -> None:
        super().__init__(reg)
        import psycopg  # each driver is needed only for its own engine
        from psycopg.rows import dict_row

        # RawCursor sends the text as it is, with its $1, $2 placeholders;
        # dict_row gives each row as a dict.
        self.conn: psycopg.Connection[DictRow] = psycopg.connect(
            conninfo, autocommit=True, row_factory=dict_row, cursor_factory=psycopg.RawCursor)

    def execute(self, text: str, params: list[Any]) -> list[dict[str, Any]]:
        with self.conn.cursor() as cur:
            cur.execute(text, params)
            return cur.fetchall() if cur.description is not None else []


# What MariaDB reads as other than code: strings, quoted identifiers and
# comments ("#", "-- " and "/* */"; the content of an executable comment
# "/*!…*/" is code, so only a plain one counts); then the marks to rewrite.
_NOT_CODE_OR_MARK = re.compile(
    r"'(?:[^'\\]|\\.|'')*'|\"(?:[^\"\\]|\\.|\"\")*\"|`(?:[^`]|``)*`"
    r"|#[^\n]*|--(?=[\x00-\x20\x7f]|\Z)[^\n]*|/\*(?!M?!)[\s\S]*?\*/"
    r"|\?|%")


def pyformat(text: str, params: list[Any]) -> str:
    """A statement with "?" placeholders in PyMySQL's form. The driver
    %-formats the whole text, so every "%" is doubled; a "?" becomes "%s"
    only where MariaDB reads code, never inside a string, an identifier or a
    comment. The placeholders found must be the statement's parameters, one
    each: a count that differs would put values elsewhere than the module
    bound them, so it is refused. Strings are read with backslash escapes,
    as the default sql_mode reads them; the module refuses statements whose
    placeholders NO_BACKSLASH_ESCAPES would move."""
    found = 0

    def one(m: re.Match[str]) -> str:
        nonlocal found
        token = m.group(0)
        if token == "?":
            found += 1
            return "%s"
        return token.replace("%", "%%")

    converted = _NOT_CODE_OR_MARK.sub(one, text)
    if found != len(params):
        raise ValueError(f"{found} placeholders for {len(params)} parameters: {text!r}")
    return converted


class MariaDbExecutor(SqlExecutor):
    backend = "mysql"

    def __init__(self, reg: ov.Registry, **connect: Any) -> None:
        super().__init__(reg)
        import pymysql
        import pymysql.cursors

        self.conn = pymysql.connect(autocommit=True, charset="utf8mb4", cursorclass=pymysql.cursors.DictCursor,
                                    **connect)

    def execute(self, text: str, params: list[Any]) -> list[dict[str, Any]]:
        with self.conn.cursor() as cur:
            cur.execute(pyformat(text, params), params)
            return list(cur.fetchall())


def open_executor(reg: ov.Registry, args: list[str]) -> SqlExecutor:
    backend, rest = args[0], args[1:]
    if backend == "sqlite":
        return SqliteExecutor(reg, *rest)
    if backend == "postgres":
        return PostgresExecutor(reg, *rest)
    if backend == "mysql":
        ex = MariaDbExecutor(reg, **dict(arg.split("=", 1) for arg in rest))
        ex.execute("CREATE DATABASE IF NOT EXISTS `library` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin", [])
        # Statements name their database, but MariaDB runs a DELETE with a
        # table alias only on a connection that has a default database.
        ex.conn.select_db("library")
        return ex
    raise SystemExit(f"unknown engine {backend!r}: sqlite, postgres or mysql")


def main(args: list[str]) -> None:
    reg = load_registry(args[0] if args else "sqlite")
    ex = open_executor(reg, args or ["sqlite"])
    for stmt in create_tables(ex.backend):
        ex.execute(stmt, [])
    story(reg, ex)


if __name__ == "__main__":
    main(sys.argv[1:])
