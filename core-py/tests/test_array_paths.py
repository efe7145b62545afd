"""An array met along a path inside a JSON field means one thing on every
executor, the document store's: met on the way, it is read by its objects,
one level deep (never an array inside an array), and by the element at a
position a segment names; met at the end, by itself and its elements; an
array field by its own elements, never an object's values. A grant's
condition on such a path reads, and bounds the writes of, exactly the rows
that meaning admits.

Each case runs on the local evaluator, mongomock, SQLite, PostgreSQL and
MariaDB over the same stored rows; a write's collections are read back
before and after.
"""
import pytest

import orvane_py as ov
from sql_harness import Table
from test_condition_meaning import changed, outcome, planned
from test_write_identity import answered, executor, fails, open_store, remove  # noqa: F401 - the fixture

ALL = ["read", "insert", "update", "remove"]
DESKED = {"userId": "d1", "roles": ["desked"]}
TAGGED = {"userId": "g1", "roles": ["tagged"]}
DEEP = {"userId": "p1", "roles": ["deep"]}
MODELS = [{"name": "Card", "collection": "cards", "timestamps": False,
           "fields": {"title": "string", "meta": "object", "tags": "array",
                      "secret": {"type": "string", "read": ["admin"]}}}]
POLICY = {"grants": [{"role": "desked", "model": "Card", "actions": ALL, "condition": {"meta.desk": "news"}},
                     {"role": "tagged", "model": "Card", "actions": ALL, "condition": {"tags": "red"}},
                     {"role": "deep", "model": "Card", "actions": ALL, "condition": {"meta.a.b": 1}}]}
COLUMNS = {"title": "text", "meta": "json", "tags": "json", "secret": "text"}
STAMPS = {"deletedAt": "int", "createdAt": "int", "updatedAt": "int"}
TABLES = [Table("cards", COLUMNS), Table("cards_deleted", {**COLUMNS, **STAMPS})]


def card(_id, **fields):
    return {"_id": _id, "title": _id, "secret": "s-" + _id, **fields}


# Every row holds a hidden value; the desk, tag and depth of each are
# another role's, or none, unless the comment says whose.
ROWS = [
    card("a", meta={"level": [1, "a"], "desk": "news"}),             # desked
    card("b", meta={"level": 1, "desk": ["news", "sport"]}),         # desked
    card("c", meta={"level": [[1]], "desk": [["news"]]}),
    card("d", meta=[{"desk": "sport"}, {"desk": "news", "level": 2}]),  # desked
    card("e", meta=[[{"desk": "news"}]]),
    card("f", meta={"desk": {"0": "news"}, "level": None}),
    card("g", meta={"level": [None, 3], "a": [{"b": 1}, {"b": [2]}, 5]}),  # deep
    card("h", meta={"level": "b", "a": [[{"b": 1}]]}),
    card("i", meta={"a": {"b": [1]}}, tags=["red"]),                  # deep, tagged
    card("j", meta={"level": [], "a": [{"b": [[1]]}]}, tags={"0": "red"}),
    card("k", meta={"level": True}, tags=[["red"]]),
    card("l", meta={"level": [{"x": 1}], "a": {"b": {"0": 1}}}, tags=[[1], 1, "red"]),  # tagged
    card("m", tags=[]),
]
SEED = {"cards": ROWS, "cards_deleted": []}


def registry():
    reg = ov.Registry()
    for d in MODELS:
        reg.register(d)
    reg.set_rbac(POLICY)
    return reg


@pytest.fixture
def store(executor):
    s = open_store(executor, seed=SEED, tables=TABLES)
    yield s
    s.close()


def ids(text):
    return sorted(text)


# ---------------------------------------------------------------- reads

def cards(condition, ctx=None):
    def read(store, reg):
        [command] = planned(lambda: reg.plan_query("Card(condition: @c) { title }", {"c": condition}, ctx))["commands"]
        return sorted(d["_id"] for d in store.run(reg, command))
    return read


OBJECT_REFUSED = 'JSON 路径 "meta.level" 的条件取值不能是数组或对象（只比较同类型的标量）；拒绝静默丢弃'
# mongomock differs where it reads a missing field as null (MongoDB does
# too), takes true for 1, or reads an array inside an array otherwise;
# the local evaluator orders values of several kinds by rank, where a
# document store and SQL compare a range within the operand's kind.
READS = [
    ("equal-inside-an-array", cards({"meta.level": 1}), {"*": ids("ab"), "mongomock": ids("abk")}),
    ("in-inside-an-array", cards({"meta.level": {"$in": [1, "zz"]}}), {"*": ids("ab"), "mongomock": ids("abk")}),
    ("ne-skips-an-array-holding-it", cards({"meta.level": {"$ne": 1}}),
     {"*": ids("cdefghijklm"), "mongomock": ids("cdefghijlm")}),
    ("nin-skips-an-array-holding-it", cards({"meta.level": {"$nin": [1]}}),
     {"*": ids("cdefghijklm"), "mongomock": ids("cdefghijlm")}),
    ("range-over-elements", cards({"meta.level": {"$gt": 2}}), {"*": ids("g"), "local": ids("acghkl")}),
    ("range-within-the-kind", cards({"meta.level": {"$gte": "a"}}), {"*": ids("ah"), "local": ids("achkl")}),
    ("range-not-negated-over-elements", cards({"meta.level": {"$not": {"$lt": 3}}}),
     {"*": ids("cefghijklm"), "local": ids("cehijklm"), "mongomock": ids("cfghijklm")}),
    ("null-inside-an-array", cards({"meta.level": None}), {"*": ids("fg"), "mongomock": ids("dfgim")}),
    ("ne-null", cards({"meta.level": {"$ne": None}}), {"*": ids("abcdhjkl"), "mongomock": ids("abcehjkl")}),
    ("nin-null", cards({"meta.level": {"$nin": [None, "b"]}}), {"*": ids("abcdjkl"), "mongomock": ids("abcejkl")}),
    ("in-null", cards({"meta.level": {"$in": [None, "b"]}}), {"*": ids("fgh"), "mongomock": ids("dfghim")}),
    ("exists-through-an-array", cards({"meta.level": {"$exists": True}}), ids("abcdfghjkl")),
    ("not-exists", cards({"meta.level": {"$exists": False}}), {"*": ids("eim"), "mongomock": ids("deim")}),
    ("path-through-an-array-of-objects", cards({"meta.desk": "news"}), ids("abd")),
    ("never-an-array-inside-an-array", cards({"meta.a.b": 1}), ids("gi")),
    ("exists-never-inside-a-nested-array", cards({"meta.a.b": {"$exists": True}}), ids("gijl")),
    ("ne-through-arrays", cards({"meta.a.b": {"$ne": 1}}), ids("abcdefhjklm")),
    ("position-and-key", cards({"meta.level.0": 1}), ids("ac")),
    ("position-into-a-nested-array", cards({"meta.a.0.b": 1}), ids("gh")),
    ("position-or-key-of-an-object", cards({"meta.a.b.0": 1}), ids("ijl")),
    ("regex-over-elements", cards({"meta.level": {"$regex": "^[ab]$"}}), ids("ah")),
    # Several operators on one path: each holds for a value of its own, the
    # negated ones for none.
    ("operators-each-for-an-element-of-its-own", cards({"meta.level": {"$in": [1, 2], "$eq": "a"}}), ids("a")),
    ("operators-with-negations", cards({"meta.level": {"$in": [1, 3, "b"], "$nin": ["a"], "$ne": None}}),
     {"*": ids("bh"), "mongomock": ids("bhk")}),
    ("operators-with-exists-and-not", cards({"meta.level": {"$exists": True, "$not": {"$eq": 1}, "$ne": "b"}}),
     {"*": ids("cdfgjkl"), "mongomock": ids("cfgjl")}),
    ("operators-none-passing", cards({"meta.level": {"$exists": True, "$nin": [1, "b"], "$not": {"$in": [None]}}}),
     {"*": ids("cdjkl"), "mongomock": ids("cjl")}),
    ("operators-through-positions", cards({"meta.a.0.b": {"$gte": 1, "$lte": 1, "$ne": 2}}), ids("gh")),
    ("array-field-elements-only", cards({"tags": "red"}), ids("il")),
    ("array-field-ne", cards({"tags": {"$ne": "red"}}), ids("abcdefghjkm")),
    ("array-operand-meets-an-element", cards({"tags": [1]}), ids("l")),
    ("array-operand-negated", cards({"tags": {"$ne": [1]}}), {"*": ids("abcdefghijkm"), "mongomock": ids("abcdefghijklm")}),
    # An object without "$" keys is a value to equal: SQL reads no object
    # on a path, and says so in the caller's terms.
    ("object-operand-on-a-path", cards({"meta.level": {"x": 1}}), {"*": ("error", OBJECT_REFUSED),
                                                                  "local": ids("l"), "mongomock": ids("l")}),
    ("object-operand-on-a-column", cards({"title": {"x": 1}}), []),
    # A grant's row condition reads the same.
    ("grant-through-arrays", cards(None, DESKED), ids("abd")),
    ("grant-on-an-array-field", cards(None, TAGGED), ids("il")),
    ("grant-on-a-deep-path", cards({"title": {"$exists": True}}, DEEP), ids("gi")),
]


@pytest.mark.parametrize("read, expected", [c[1:] for c in READS], ids=[c[0] for c in READS])
def test_a_path_through_arrays_reads_alike(store, read, expected):
    reg = registry()
    got = outcome(lambda: read(store, reg))
    if isinstance(expected, dict):
        expected = expected.get(store.name, expected["*"])
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert got == ("ok", expected)


# A whole JSON field read as a path of no segments, and paths at the edges
# of what the engines' JSON paths read: numbers that differ in the last
# place or below a double's range, nulls, a key beginning with "-", a key
# that spells a position no array has, and a long path.
def nested(depth, leaf):
    for _ in range(depth):
        leaf = {"k": leaf}
    return leaf


EDGE_ROWS = [
    card("a", tags=[1.0000000000000002], meta={"-1": 1, "level": [1]}),
    card("b", tags=[0.0], meta=1e-300),
    card("c", tags=[1e-300, None], meta=[2, None]),
    card("d", tags=None, meta=None),
    card("e", meta=nested(25, {"x": 1})),
    card("f", tags=[True], meta={"level": {"4294967296": 5}}),
]
UNTAGGED = {"userId": "u1", "roles": ["untagged"]}
EDGE_POLICY = {"grants": [{"role": "untagged", "model": "Card", "actions": ALL, "condition": {"tags": None}}]}


def keys(n):
    return "meta." + ".".join(["k"] * n) + ".x"


DASH_REFUSED = 'mysql 的 JSON 路径读不到以 "-" 开头的键（引号内也读不到）：字段 "meta.-1" 的路径段 "-1"，拒绝翻译'
LONG_REFUSED = f'JSON 路径 "{keys(60)}" 有 61 段，超过 SQL 逐段读取路径的上限 60 段，拒绝翻译'
NOT_REFUSED_LOCALLY = '$not 需要操作符对象（如 {"$gt": 1}、{"$regex": …}），收到 %s，不能当作取值比较'


def not_refused(kind, key):
    return f'$not 需要操作符对象（如 {{"$gt": 1}}、{{"$regex": …}}），收到 {kind}（字段 "{key}"），拒绝当作取值比较'


# mongomock takes true for 1 and a missing field for null.
EDGE_READS = [
    ("element-never-rounded-to-it", cards({"tags": 1}), {"*": [], "mongomock": ids("f")}),
    ("element-below-a-double-is-no-zero", cards({"tags": 0}), ids("b")),
    ("ne-keeps-an-element-below-a-double", cards({"tags": {"$ne": 0}}), ids("acdef")),
    ("null-element-or-stored", cards({"tags": None}), {"*": ids("cd"), "mongomock": ids("cde")}),
    ("null-stored-and-present", cards({"tags": {"$eq": None, "$exists": True}}), ids("cd")),
    ("scalar-on-an-object-field", cards({"meta": 2}), ids("c")),
    ("scalar-on-an-object-field-never-rounded", cards({"meta": 0}), []),
    ("null-on-an-object-field", cards({"meta": None}), ids("cd")),
    ("ne-null-neither-held-nor-an-element", cards({"tags": {"$ne": None}}), ids("abf")),
    ("ne-null-on-an-object-field", cards({"meta": {"$ne": None}}), ids("abef")),
    ("grant-of-a-null", cards(None, UNTAGGED), ids("cd")),
    ("key-beginning-with-a-dash", cards({"meta.-1": 1}), {"*": ids("a"), "mysql": ("error", DASH_REFUSED)}),
    ("key-no-array-position", cards({"meta.level.4294967296": 1}), []),
    ("key-spelling-a-large-position", cards({"meta.level.4294967296": 5}), ids("f")),
    ("deep-path", cards({keys(25): 1}), ids("e")),
    ("longest-path-read", cards({keys(59): 1}), []),
    ("longer-path-refused", cards({keys(60): {"$ne": 1}}),
     {"*": ("error", LONG_REFUSED), "local": ids("abcdef"), "mongomock": ids("abcdef")}),
    # $not holds operators, never a value to differ from.
    ("not-over-a-value", cards({"meta.level": {"$not": {"x": 1}}}),
     {"*": ("error", not_refused("object", "meta.level")), "local": ("error", NOT_REFUSED_LOCALLY % "object"),
      "mongomock": ("error", "unknown operator: x")}),
    ("not-over-a-number", cards({"title": {"$not": 5}}),
     {"*": ("error", not_refused("number", "title")), "local": ("error", NOT_REFUSED_LOCALLY % "number"),
      "mongomock": ("error", "$not needs a regex or a document")}),
    ("not-over-a-number-wrapper", cards({"meta.level": {"$not": {"$numberLong": "5"}}}),
     {"*": ("error", not_refused("object", "meta.level")), "local": ("error", NOT_REFUSED_LOCALLY % "object"),
      "mongomock": ("error", "unknown operator: $numberLong")}),
]


@pytest.fixture
def edge_store(executor):
    s = open_store(executor, seed={"cards": EDGE_ROWS, "cards_deleted": []}, tables=TABLES)
    yield s
    s.close()


@pytest.mark.parametrize("read, expected", [c[1:] for c in EDGE_READS], ids=[c[0] for c in EDGE_READS])
def test_a_whole_field_and_edge_paths_read_alike(edge_store, read, expected):
    reg = registry()
    reg.set_rbac(EDGE_POLICY)
    got = outcome(lambda: read(edge_store, reg))
    if isinstance(expected, dict):
        expected = expected.get(edge_store.name, expected["*"])
    assert got == (expected if isinstance(expected, tuple) else ("ok", expected))


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_a_sort_on_a_key_beginning_with_a_dash_is_refused_where_no_path_reads_it(backend):
    # MariaDB would order every row by a null there, as if none held it.
    cmd = {"kind": "findOne", "collection": "cards", "filter": {}, "sort": {"meta.-1": 1}}
    if backend != "mysql":
        assert "ORDER BY" in registry().dialect_translate(backend, cmd)["stmts"][0]["text"]
        return
    with pytest.raises(RuntimeError) as err:
        registry().dialect_translate(backend, cmd)
    assert str(err.value) == DASH_REFUSED


# ---------------------------------------------------------------- writes

class Refusal(Exception):
    pass


def steps(call):
    """A host's steps for a plan; the planner's refusal is the answer."""
    def run(store, reg):
        try:
            call(store, reg)
        except RuntimeError as e:
            raise Refusal(getattr(e, "code", None)) from e
    return run


def update_many(condition, data, ctx=None):
    return steps(lambda store, reg: store.run(reg, reg.plan_update_many("Card", condition, data, ctx=ctx)["command"]))


def update_one(_id, data, ctx=None):
    condition = _id if isinstance(_id, dict) else {"_id": _id}
    return steps(lambda store, reg: store.run(reg, answered(store, reg, lambda r, probe: r.plan_update(
        "Card", condition, data, None, 0, ctx, **(probe or {})))["command"]))


def removal(_id, ctx=None):
    condition = _id if isinstance(_id, dict) else {"_id": _id}
    return steps(lambda store, reg: remove(store, reg, "Card", condition, ctx))


def inserting(doc, ctx):
    return steps(lambda store, reg: store.run(reg, reg.plan_insert("Card", doc, 0, "", ctx)["command"]))


def upserting(_id, data, ctx):
    return steps(lambda store, reg: store.run(reg, answered(store, reg, lambda r, probe: r.plan_upsert(
        "Card", {"_id": _id}, data, None, 0, "", ctx, **(probe or {})))["command"]))


DENIED = "permission_denied"
RETITLED = {"$set": {"title": "t"}}
# (id, write, the `_id`s it changes per collection, or the refusal's code).
WRITES = [
    # Without a context, "$ne" on a path changes the rows whose path holds
    # no such value anywhere, the rows without the path included.
    ("ne-on-a-path", update_many({"meta.desk": {"$ne": "news"}}, RETITLED), {"cards": set("cefghijklm")}),
    ("nin-on-a-path", update_many({"meta.level": {"$nin": [1, None]}}, RETITLED),
     {"*": {"cards": set("cdhjkl")}, "mongomock": {"cards": set("cehjl")}}),
    ("update-one-through-an-array", update_one({"meta.level": 2}, {"title": "t"}), {"cards": {"d"}}),
    ("remove-through-arrays", removal({"meta.a.b": {"$in": [1, 2]}}),
     {"cards": set("gi"), "cards_deleted": set("gi")}),
    ("grant-update-many", update_many({"title": {"$exists": True}}, RETITLED, DESKED), {"cards": set("abd")}),
    ("grant-update-many-on-an-array-field", update_many({"title": {"$exists": True}}, RETITLED, TAGGED),
     {"cards": set("il")}),
    ("grant-update-many-deep", update_many({"title": {"$exists": True}}, RETITLED, DEEP), {"cards": set("gi")}),
    ("grant-update-one-through-an-array", update_one("d", {"title": "t"}, DESKED), {"cards": {"d"}}),
    ("grant-update-one-inside-a-nested-array", update_one("e", {"title": "t"}, DESKED), DENIED),
    ("grant-update-one-of-an-objects-values", update_one("f", {"title": "t"}, DESKED), DENIED),
    ("grant-update-one-of-an-objects-tags", update_one("j", {"title": "t"}, TAGGED), DENIED),
    ("grant-keeps-the-row-inside", update_one("a", {"meta": [{"desk": "x"}, {"desk": "news"}]}, DESKED),
     {"cards": {"a"}}),
    ("grant-moves-the-row-into-a-nested-array", update_one("a", {"meta": {"desk": [["news"]]}}, DESKED), DENIED),
    ("grant-moves-the-row-out", update_many({"_id": "b"}, {"$set": {"meta": [{"desk": "sport"}]}}, DESKED), DENIED),
    ("grant-remove-through-an-array", removal("d", DESKED), {"cards": {"d"}, "cards_deleted": {"d"}}),
    ("grant-remove-inside-a-nested-array", removal("e", DESKED), DENIED),
    ("grant-insert-through-an-array", inserting({"_id": "n", "meta": [{"desk": "news"}]}, DESKED), {"cards": {"n"}}),
    ("grant-insert-inside-a-nested-array", inserting({"_id": "n", "meta": {"desk": [["news"]]}}, DESKED), DENIED),
    ("grant-insert-of-an-objects-tags", inserting({"_id": "n", "tags": {"0": "red"}}, TAGGED), DENIED),
    ("grant-upsert-through-an-array", upserting("n", {"meta": {"desk": ["news", "x"]}}, DESKED), {"cards": {"n"}}),
    ("grant-upsert-inside-a-nested-array", upserting("n", {"meta": [[{"desk": "news"}]]}, DESKED), DENIED),
]


def written(store, reg, write):
    """The `_id`s the write changes per collection, or the refusal's code
    (and then nothing changed)."""
    before = store.everything(reg)
    try:
        write(store, reg)
        return changed(before, store.everything(reg))
    except Refusal as e:
        assert store.everything(reg) == before
        return str(e)


@pytest.mark.parametrize("write, expected", [c[1:] for c in WRITES], ids=[c[0] for c in WRITES])
def test_a_write_through_arrays_changes_the_rows_its_condition_means(store, write, expected):
    got = written(store, registry(), write)
    if isinstance(expected, dict) and "*" in expected:
        expected = expected.get(store.name, expected["*"])
    assert got == expected


@pytest.mark.parametrize("theirs", [{"desk": "sport"}, [{"desk": "sport"}], [{"desk": "news"}, {"desk": "sport"}]],
                         ids=["object", "through-an-array", "one-of-them-ours"])
def test_an_archive_copy_through_an_array_is_never_replaced(store, theirs):
    # Another desk removed "x"; the news desk names a card "x" whose desk it
    # reaches only through an array, and removes it: the other desk's
    # archive copy stays, on every executor.
    reg = registry()
    store.run(reg, reg.plan_insert("CardDeleted", {"_id": "x", "title": "theirs", "meta": theirs, "deletedAt": 1},
                                   ctx=ov.system_context())["command"])
    store.run(reg, reg.plan_insert("Card", {"_id": "x", "title": "ours", "meta": [{"desk": "news"}]},
                                   ctx=DESKED)["command"])
    before = store.stored(reg, "cards_deleted")
    assert fails(lambda: remove(store, reg, "Card", {"_id": "x"}, DESKED))
    assert store.stored(reg, "cards_deleted") == before


# A grant holding a null on a whole JSON field writes where it reads.
EDGE_WRITES = [
    ("update-many", update_many({"title": {"$exists": True}}, RETITLED, UNTAGGED), {"cards": set("cd")}),
    ("keeps-a-null-element", update_one("c", {"tags": [1, None]}, UNTAGGED), {"cards": {"c"}}),
    ("moves-the-row-out", update_one("d", {"tags": [1]}, UNTAGGED), DENIED),
    ("row-without-it", update_one("e", {"title": "t"}, UNTAGGED), DENIED),
]


@pytest.mark.parametrize("write, expected", [c[1:] for c in EDGE_WRITES], ids=[c[0] for c in EDGE_WRITES])
def test_a_grant_of_a_null_on_a_whole_field_writes_the_rows_it_reads(edge_store, write, expected):
    reg = registry()
    reg.set_rbac(EDGE_POLICY)
    assert written(edge_store, reg, write) == expected


EIGHT = {"$gt": 5, "$lt": 90, "$gte": 6, "$lte": 89, "$ne": 7, "$in": [8, "x"], "$nin": [10, "y"],
         "$exists": True}


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_the_operators_on_one_path_walk_it_once(backend):
    reg = registry()
    path = "meta." + ".".join(["k"] * 20 + ["0"] + ["k"] * 20 + ["0"] + ["k"] * 10)

    def size(condition):
        command = {"kind": "find", "collection": "cards", "filter": {path: condition}}
        return sum(len(s["text"]) for s in reg.dialect_translate(backend, command)["stmts"])
    assert size(EIGHT) < 2 * size({"$gt": 5})
