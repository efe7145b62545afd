"""The library examples run as a host runs them: the local evaluator's story
is the reference, and each SQL engine (SQLite always, PostgreSQL and MariaDB
on the servers the harness finds) must print the same lines."""
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import orvane_py as ov
import sql_harness

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
sys.path.insert(0, EXAMPLES)
import library_host  # noqa: E402 - found through EXAMPLES
import library_local  # noqa: E402
import library_sql  # noqa: E402


def run_example(script, *args):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.fixture(scope="module")
def local_lines():
    return run_example("library_local.py")


def line(lines, label):
    [found] = [ln for ln in lines if ln.startswith(label + ": ")]
    return found[len(label) + 2:]


def test_local_story_reads_writes_and_archives(local_lines):
    # The pieces of the loop that the README promises, seen in the output.
    assert line(local_lines, "mode") == '"two_phase"'
    # Two-phase: year descending, skip 1, limit 2; the member never sees email,
    # the asynchronous coverUrl is filled and its dependency `details` is gone.
    assert line(local_lines, "second page") == (
        '[{"_id": "bk_004", "author": {"name": "Ursula K. Le Guin"}, "coverUrl": null, "title": "The Dispossessed"}, '
        '{"_id": "bk_003", "author": {"name": "Ursula K. Le Guin"}, '
        '"coverUrl": "https://covers.example/0441478123.jpg", "title": "The Left Hand of Darkness"}]')
    assert line(local_lines, "title ~ ^the d") == '["The Dispossessed", "the Dosadi Experiment"]'
    assert line(local_lines, "no c given") == "4"
    assert line(local_lines, "count in print") == "1"
    assert '"label": "The Left Hand of Darkness (1970)"' in line(local_lines, "updated")
    assert line(local_lines, "bob refused") == '["permission_denied", "ERR_PERMISSION:无写入权限"]'
    assert line(local_lines, "archive") == (
        '[{"_id": "bk_004", "createdBy": "u_ann", "deletedAt": 1767226140, "title": "The Dispossessed"}]')
    assert line(local_lines, "books") == (
        '[{"_id": "bk_005", "title": "Dune", "year": 1965}, '
        '{"_id": "bk_003", "title": "The Left Hand of Darkness", "year": 1970}, '
        '{"_id": "bk_006", "title": "the Dosadi Experiment", "year": 1977}]')
    # A restore brings the removed book back whole, with its owner and
    # creation time, and only for its owner.
    assert line(local_lines, "bob may not restore") == '"Book \'bk_004\' belongs to another owner"'
    assert line(local_lines, "restored") == (
        '[{"_id": "bk_004", "createdAt": 1767225840, "createdBy": "u_ann", "tags": ["sf"], '
        '"title": "The Dispossessed", "year": 1974}]')
    assert line(local_lines, "archive after restore") == "[]"
    # The nested write's placeholder became the author's `_id`.
    assert line(local_lines, "nested") == '[{"_id": "bk_008", "author": {"name": "Ted Chiang"}, "title": "Exhalation"}]'


def connection(server):
    """The harness's connection to a server, or the test skipped (failed
    where the test script requires every engine)."""
    return sql_harness.opened(lambda: server.connection())


@pytest.fixture
def sqlite_args():
    yield ["sqlite"]


@pytest.fixture
def postgres_args():
    # A schema of its own, so that the example's tables replace nobody's.
    conn = connection(sql_harness.PG_SERVER)
    schema = f"orvane_example_{os.getpid()}"
    conn.execute(f'CREATE SCHEMA "{schema}"')
    try:
        yield ["postgres", f"{os.environ['ORVANE_TEST_PG']} options='-c search_path={schema}'"]
    finally:
        conn.execute(f'DROP SCHEMA "{schema}" CASCADE')


@pytest.fixture
def mysql_args():
    # The example's tables live in the database "library", where its
    # definitions place them; it must not exist before.
    conn = connection(sql_harness.MARIADB_SERVER)
    with conn.cursor() as cur:
        cur.execute("SHOW DATABASES LIKE 'library'")
        assert not cur.fetchall(), "the MariaDB server already holds a database named library"
    try:
        yield ["mysql", f"unix_socket={os.environ['ORVANE_TEST_MARIADB']}", "user=root"]
    finally:
        with conn.cursor() as cur:
            cur.execute("DROP DATABASE IF EXISTS `library`")


@pytest.mark.parametrize("backend", sql_harness.ENGINES)
def test_sql_story_prints_what_the_local_evaluator_prints(request, backend, local_lines):
    args = request.getfixturevalue(f"{backend}_args")
    assert run_example("library_sql.py", *args) == local_lines


@pytest.mark.parametrize("year", [1969.5, 1970, -0.25, 2**53])
def test_the_example_tables_keep_a_number_as_written(engine, year):
    """A "number" column of the example's tables gives back the fraction it
    was given (BIGINT rounds 1969.5 to 1970 on PostgreSQL and MariaDB), and a
    whole number as the int it was written as."""
    q = sql_harness.quote_ident(engine.backend)
    engine.run(f"CREATE TABLE {q('books')} ({library_sql.COLUMNS[engine.backend]['books']})")
    reg = ov.Registry()
    with open(os.path.join(EXAMPLES, "library", "defs", "library", "books.json")) as f:
        reg.register(json.load(f))
    doc = {"_id": "bk_1", "title": "t", "year": year}
    [insert] = reg.dialect_translate(engine.backend, {"kind": "insertOne", "collection": "books", "doc": doc})["stmts"]
    engine.run_stmt(insert)
    [find] = reg.dialect_translate(engine.backend, {"kind": "find", "collection": "books", "filter": {},
                                                    "projection": {"year": 1}})["stmts"]
    rows = [library_sql.whole_numbers(row) for row in engine.run_stmt(find)]
    [got] = reg.restore_rows(find["rowShape"], rows)
    assert got == {"_id": "bk_1", "year": year} and type(got["year"]) is type(year)


@pytest.mark.parametrize("text, params, converted", [
    ("SELECT a FROM t WHERE a = ? AND b LIKE 'x%?'", [1], "SELECT a FROM t WHERE a = %s AND b LIKE 'x%%?'"),
    ("SELECT `?%`, \"a\\\"?\" FROM t WHERE n % 2 = ?", [0], "SELECT `?%%`, \"a\\\"?\" FROM t WHERE n %% 2 = %s"),
    ("SELECT ? /* ? */ # ?\n-- ?\n, ?", [1, 2], "SELECT %s /* ? */ # ?\n-- ?\n, %s"),
    ("SELECT 1--?", [1], "SELECT 1--%s"),  # "--" opens a comment only before a blank
    ("SELECT 1 /*! + ? */", [1], "SELECT 1 /*! + %s */"),  # an executable comment's content is code
], ids=["string", "identifiers", "comments", "dashes-without-blank", "executable-comment"])
def test_the_examples_conversion_rewrites_only_the_placeholders_of_the_code(text, params, converted):
    assert library_sql.pyformat(text, params) == converted


@pytest.mark.parametrize("text, params", [("SELECT ? /* ? */", [1, "*/ , SLEEP(1) /*"]), ("SELECT '?'", [1])],
                         ids=["one-in-a-comment", "one-in-a-string"])
def test_the_examples_conversion_refuses_a_count_the_parameters_do_not_match(text, params):
    with pytest.raises(ValueError, match="placeholders"):
        library_sql.pyformat(text, params)


# ---------------------------------------------------------------- the host's fill

class HarnessExecutor(library_sql.SqlExecutor):
    """The example's SQL executor on a test engine's connection."""

    def __init__(self, reg, engine):
        super().__init__(reg)
        self.backend = engine.backend
        self.engine = engine

    def execute(self, text, params):
        return self.engine.run(text, params)


FILL_MODELS = [
    {"name": "Author", "collection": "authors", "idPrefix": "au_", "timestamps": False, "fields": {"name": "string"},
     "relations": {"books": {"model": "Book", "type": "many", "localField": "_id", "foreignField": "authorId"}}},
    {"name": "Book", "collection": "books", "idPrefix": "bk_", "timestamps": False,
     "fields": {"title": "string", "authorId": "string"}},
]
FILL_TABLES = [sql_harness.Table("authors", {"name": "text"}),
               sql_harness.Table("books", {"title": "text", "authorId": "text"})]


def fill_registry():
    reg = ov.Registry()
    for defn in FILL_MODELS:
        reg.register(defn)
    return reg


def test_the_examples_host_fills_only_what_the_plan_lists_on_the_local_evaluator():
    reg = fill_registry()
    reads_and_mutates_a_placeholder_text(reg, library_local.LocalExecutor(reg))


def test_the_examples_host_fills_only_what_the_plan_lists_on_sql(engine):
    reg = fill_registry()
    engine.create(*FILL_TABLES)
    reads_and_mutates_a_placeholder_text(reg, HarnessExecutor(reg, engine))


def reads_and_mutates_a_placeholder_text(reg, ex):
    """A caller's text equal to a placeholder is data through the example's
    read() and mutate(): a relation condition on it still finds the book
    titled so, and a nested book titled so keeps its title."""
    system = ov.system_context()
    for model, doc in [("Author", {"_id": "a1", "name": "Ann"}), ("Author", {"_id": "a2", "name": "Bob"}),
                       ("Book", {"_id": "b1", "title": "{{phase1.ids}}", "authorId": "a1"}),
                       ("Book", {"_id": "b2", "title": "plain", "authorId": "a1"})]:
        ex.run(reg.plan_insert(model, doc, ctx=system)["command"])
    plan = reg.plan_query("Author(sort: @s, skip: @k, limit: @n) { name books(condition: @c) { title } }",
                          {"s": {"name": 1}, "k": 0, "n": 2, "c": {"title": "{{phase1.ids}}"}}, system)
    assert plan["mode"] == "two_phase"
    assert library_host.read(reg, ex, plan, system) == [
        {"_id": "a1", "name": "Ann", "books": [{"title": "{{phase1.ids}}"}]}, {"_id": "a2", "name": "Bob", "books": []}]

    ids = library_host.mutate(reg, ex, "Author", {"name": "Ted", "books": [{"title": "{{step.0._id}}"}]}, system,
                              ["au_9", "bk_9"])
    assert ids == ["au_9", "bk_9"]
    plan = reg.plan_query("Book(condition: @c) { title authorId }", {"c": {"_id": "bk_9"}}, system)
    assert library_host.read(reg, ex, plan, system) == [{"_id": "bk_9", "title": "{{step.0._id}}", "authorId": "au_9"}]


# ---------------------------------------------------------------- what a translation leaves to the host

def readme_section_code(title):
    """The Python blocks of one README section, joined."""
    with open(os.path.join(EXAMPLES, "..", "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"\n### {title}\n")
    end = text.index("\n#", start + 1)
    blocks = re.findall(r"```python\n(.*?)```", text[start:end], re.S)
    return "\n".join(blocks)


def test_the_readme_runs_a_command_with_the_examples_code():
    """The recipe of "Running a command" is the example's own code, which
    the tests below run on every engine."""
    code = readme_section_code("Running a command")
    for part in [library_sql.SqlExecutor.run, library_sql.HostRefusal, library_sql.left_to_host,
                 library_sql.root_sort_keys, library_sql.holds, library_sql.order_key, library_sql.sort_value]:
        assert textwrap.dedent(inspect.getsource(part)) in code, part.__name__


ITEM = {"name": "Item", "collection": "items", "idPrefix": "it_", "timestamps": False,
        "fields": {"name": "string", "rank": "number", "tags": "array", "attrs": "object"}}
ITEM_TABLE = sql_harness.Table("items", {"name": "text", "rank": "number", "tags": "json", "attrs": "json"})
# Arrays of every kind, sorted by their smallest element: a number, a text,
# an object and an array inside, booleans, and three that sort as null
# (empty, missing, holding null), whose ties the second key breaks.
ITEMS = [
    {"_id": "a", "name": "n1", "rank": 2, "tags": [3, 1]},
    {"_id": "b", "name": "n2", "rank": 1, "tags": ["b", 2]},
    {"_id": "c", "name": "n3", "rank": 2, "tags": []},
    {"_id": "d", "name": "n4", "rank": 1, "tags": ["x"]},
    {"_id": "e", "name": "n5", "rank": 2, "tags": [True, 0.5]},
    {"_id": "f", "name": "n6", "rank": 1, "tags": [[0], "c"]},
    {"_id": "g", "name": "n7", "rank": 2, "tags": [{"k": 1}, {"j": 2}]},
    {"_id": "h", "name": "n8", "rank": 1, "tags": [False, True]},
    {"_id": "i", "name": "n9", "rank": 2},
    {"_id": "j", "name": "n0", "rank": 1, "tags": [None, 7], "attrs": {"b": 1, "a": 2}},
    {"_id": "k", "name": "nA", "rank": 2, "tags": [-1e300, 2**60], "attrs": {"a": 2}},
]


@pytest.fixture
def item_store(engine):
    """The items on an engine, written through the example's executor."""
    reg = ov.Registry()
    reg.register(ITEM)
    engine.create(ITEM_TABLE)
    ex = HarnessExecutor(reg, engine)
    for doc in ITEMS:
        ex.run(reg.plan_insert("Item", doc, ctx=ov.system_context())["command"])
    return reg, ex


@pytest.mark.parametrize("sort", [
    [["tags", 1], ["name", 1]],
    [["tags", -1], ["name", 1]],
    [["tags", -1], ["name", -1]],
    [["rank", 1], ["tags", -1], ["name", 1]],
    [["rank", -1], ["tags", 1], ["name", -1]],
], ids=["ascending", "descending", "descending-ties-descending", "behind-a-column", "behind-a-column-descending"])
def test_the_recipe_sorts_by_a_whole_array_as_the_local_evaluator(item_store, sort):
    """A sort by a whole array field is left to the host ("sortField"); the
    recipe orders the documents as the local evaluator does, also where the
    statement orders by a column ahead of the array."""
    reg, ex = item_store
    command = reg.plan_query("Item(sort: @s) { name rank tags }", {"s": sort}, ov.system_context())["commands"][0]
    assert [u["code"] for u in reg.dialect_translate(ex.backend, command)["unsupported"]] == ["sortField"]
    expected = reg.local_eval({"items": ITEMS}, command)["result"]
    assert [d["_id"] for d in ex.run(command)] == [d["_id"] for d in expected]


@pytest.mark.parametrize("selection, sort, missing", [
    ("{ name }", {"tags": 1}, "tags"),
    ("{ name tags }", [["rank", 1], ["tags", 1]], "rank"),
], ids=["the-array", "a-key-ahead-of-it"])
def test_the_recipe_refuses_a_host_sort_the_documents_cannot_carry(item_store, selection, sort, missing):
    """The documents lack a key the host must order by: the command is
    refused before it runs, never handed on in the statement's order."""
    reg, ex = item_store
    command = reg.plan_query(f"Item(sort: @s) {selection}", {"s": sort}, ov.system_context())["commands"][0]
    with pytest.raises(library_sql.HostRefusal, match=f"do not hold '{missing}'"):
        ex.run(command)


def test_the_recipe_refuses_a_lookup_left_out_and_keeps_an_object_equality(item_store):
    """A warning that the join of a $lookup was left out refuses the
    command; one that a whole-object equality compares members in any order
    asks nothing, and the documents are the local evaluator's."""
    reg, ex = item_store
    lookup = {"kind": "aggregate", "collection": "items",
              "pipeline": [{"$lookup": {"from": "shelves", "as": "shelf", "localField": "name", "foreignField": "_id"}}]}
    with pytest.raises(library_sql.HostRefusal, match="跳过 JOIN"):
        ex.run(lookup)
    equal = {"kind": "find", "collection": "items", "filter": {"attrs": {"a": 2, "b": 1}}, "projection": {"name": 1}}
    assert reg.dialect_translate(ex.backend, equal)["warnings"]
    assert ex.run(equal) == reg.local_eval({"items": ITEMS}, equal)["result"] == [{"_id": "j", "name": "n0"}]
