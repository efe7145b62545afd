"""Folding result rows into documents with Registry.restore_rows."""
import datetime
import decimal
import sqlite3

import pytest

import orvane_py as ov
from test_local import nested_list


def col(alias, *path, **flags):
    c = {"alias": alias, "path": list(path)}
    c.update({("isArray" if k == "is_array" else k): v for k, v in flags.items()})
    return c


def shape(*cols, present=None):
    s = {"columns": list(cols)}
    if present is not None:
        s["present"] = present
    return s


USER_POSTS = [col("_id", "_id"), col("name", "name"),
              col("posts_id", "posts", "_id", is_array=True), col("posts_title", "posts", "title", is_array=True)]
FANOUT = [{"_id": 1, "name": "a", "posts_id": 10, "posts_title": "x"},
          {"_id": 1, "name": "a", "posts_id": 11, "posts_title": "y"},
          {"_id": 2, "name": "b", "posts_id": None, "posts_title": None}]


def to_one(c):
    return dict(c, one=True) if c.get("isArray") else c


# Two relation levels: users -> posts (to-many) -> author (to-one), plus a
# sibling to-many relation "tags" whose join repeats every post row.
NESTED = [col("_id", "_id"),
          col("p_id", "posts", "_id", is_array=True, ones=[False]),
          col("p_title", "posts", "title", is_array=True, ones=[False]),
          col("a_id", "posts", "author", "_id", is_array=True, ones=[False, True]),
          col("a_name", "posts", "author", "name", is_array=True, ones=[False, True]),
          col("t_id", "tags", "_id", is_array=True)]
NESTED_ROWS = [
    {"_id": "u1", "p_id": "p1", "p_title": "x", "a_id": "u9", "a_name": "Zed", "t_id": "t1"},
    {"_id": "u1", "p_id": "p1", "p_title": "x", "a_id": "u9", "a_name": "Zed", "t_id": "t2"},
    {"_id": "u1", "p_id": "p2", "p_title": "y", "a_id": None, "a_name": None, "t_id": "t1"},
    {"_id": "u2", "p_id": None, "p_title": None, "a_id": None, "a_name": None, "t_id": None},
]

CASES = [
    ("part_example", shape(*USER_POSTS), FANOUT,
     [{"_id": 1, "name": "a", "posts": [{"_id": 10, "title": "x"}, {"_id": 11, "title": "y"}]},
      {"_id": 2, "name": "b", "posts": []}]),
    ("part_example_to_one", shape(*map(to_one, USER_POSTS)), FANOUT,
     [{"_id": 1, "name": "a", "posts": {"_id": 10, "title": "x"}}, {"_id": 2, "name": "b"}]),
    ("two_levels_with_sibling_fanout", shape(*NESTED), NESTED_ROWS,
     [{"_id": "u1", "posts": [{"_id": "p1", "title": "x", "author": {"_id": "u9", "name": "Zed"}},
                              {"_id": "p2", "title": "y"}],
       "tags": [{"_id": "t1"}, {"_id": "t2"}]},
      {"_id": "u2", "posts": [], "tags": []}]),
    ("no_rows", shape(*USER_POSTS), [], []),
    ("rows_none", shape(*USER_POSTS), None, []),
    ("without_id_one_document_per_row", shape(col("n", "n")), [{"n": 1}, {"n": 1}], [{"n": 1}, {"n": 1}]),
    ("first_seen_order_first_row_wins", shape(col("_id", "_id"), col("v", "v")),
     [{"_id": 1, "v": "a"}, {"_id": 2, "v": "b"}, {"_id": 1, "v": "c"}], [{"_id": 1, "v": "a"}, {"_id": 2, "v": "b"}]),
    ("string_and_number_ids_differ", shape(col("_id", "_id")), [{"_id": "5"}, {"_id": 5}, {"_id": 5.0}],
     [{"_id": "5"}, {"_id": 5}]),
    ("null_ids_share_a_document", shape(col("_id", "_id"), col("v", "v")),
     [{"_id": None, "v": 1}, {"_id": None, "v": 2}], [{"v": 1}]),
    ("rows_lacking_the_id_stand_alone", shape(col("_id", "_id"), col("v", "v")),
     [{"v": 1}, {"v": 2}], [{"v": 1}, {"v": 2}]),
    ("rows_in_a_tuple", shape(col("_id", "_id")), ({"_id": 1}, {"_id": 2}), [{"_id": 1}, {"_id": 2}]),
    ("array_id_column_is_no_identity", shape(col("_id", "_id", is_array=True), col("v", "v")),
     [{"_id": 1, "v": 1}, {"_id": 1, "v": 2}], [{"_id": 1, "v": 1}, {"_id": 1, "v": 2}]),
    ("relation_without_id_keeps_duplicates", shape(col("_id", "_id"), col("t", "tags", "name", is_array=True)),
     [{"_id": 1, "t": "a"}, {"_id": 1, "t": "a"}, {"_id": 1, "t": None}],
     [{"_id": 1, "tags": [{"name": "a"}, {"name": "a"}]}]),
    ("child_with_null_id_is_its_own_element",
     shape(col("_id", "_id"), col("c_id", "c", "_id", is_array=True), col("c_v", "c", "v", is_array=True)),
     [{"_id": 1, "c_id": None, "c_v": 1}, {"_id": 1, "c_id": None, "c_v": 1}, {"_id": 1, "c_id": 7, "c_v": 2}],
     [{"_id": 1, "c": [{"v": 1}, {"v": 1}, {"_id": 7, "v": 2}]}]),
    ("children_keyed_by_json_text", shape(col("_id", "_id"), col("c_id", "c", "_id", is_array=True)),
     [{"_id": 1, "c_id": 5}, {"_id": 1, "c_id": "5"}, {"_id": 1, "c_id": 5}],
     [{"_id": 1, "c": [{"_id": 5}, {"_id": "5"}]}]),
    ("empty_path_ignored", shape(col("_id", "_id"), col("x")), [{"_id": 1, "x": 2}], [{"_id": 1}]),
    ("existing_non_object_drops_value", shape(col("a", "a"), col("b", "a", "b")), [{"a": 1, "b": 2}], [{"a": 1}]),
    ("null_under_two_segments_leaves_empty_object", shape(col("m", "meta", "w")), [{"m": None}], [{"meta": {}}]),
    ("dotted_plain_column_nests", shape(col("w", "meta", "size", "w")), [{"w": 3}], [{"meta": {"size": {"w": 3}}}]),
]


@pytest.mark.parametrize("shape_, rows, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_restore_rows_folds(reg, shape_, rows, expected):
    assert reg.restore_rows(shape_, rows) == expected


PRESENCE = shape(col("_id", "_id"), col("a", "a"), col("b", "b"), col("c", "c"), col("g", "g", always=True),
                 col("ch", "kids", "v", is_array=True), present="__present")


@pytest.mark.parametrize("present, expected", [
    (",_id,a,b,", {"_id": 1, "a": None, "b": None, "g": None}),
    (",_id,ab,", {"_id": 1, "g": None}),       # whole names only
    (None, {"_id": 1, "g": None}),
    (5, {"_id": 1, "g": None}),                # not text: no presence list
], ids=["listed_fields_keep_null", "whole_names_only", "null_presence", "non_text_presence"])
def test_presence_decides_which_nulls_are_written(reg, present, expected):
    rows = [{"_id": 1, "a": None, "b": None, "c": None, "g": None, "ch": None, "__present": present},
            {"_id": 1, "__present": ",_id,a,b,c,"}]  # read from the first row of the group only
    doc = dict(expected, kids=[])
    assert reg.restore_rows(PRESENCE, rows) == [doc]


def test_nested_elements_never_see_the_presence_list(reg):
    s = shape(col("_id", "_id"), col("k_id", "kids", "_id", is_array=True),
              col("k_v", "kids", "v", is_array=True), present="p")
    assert reg.restore_rows(s, [{"_id": 1, "k_id": 2, "k_v": None, "p": ",_id,v,"}]) == [{"_id": 1, "kids": [{"_id": 2}]}]


@pytest.mark.parametrize("stored, expected", [
    (1, True), (0, False), (1.0, True), (0.0, False), ("1", True), ("0", False), ("1.0", True), ("+1", True),
    (2, 2), ("yes", "yes"), (" 1", " 1"), (None, None), (True, True), ([1], [1]),
], ids=repr)
def test_bool_columns(reg, stored, expected):
    s = shape(col("f", "f", bool=True, always=True), col("k", "kids", "f", is_array=True, bool=True))
    [doc] = reg.restore_rows(s, [{"f": stored, "k": stored}])
    assert doc["f"] == expected and type(doc["f"]) is type(expected)
    if stored is not None:
        assert doc["kids"][0]["f"] == expected


@pytest.mark.parametrize("stored, expected", [
    ('{"a": [1, {"b": null}]}', {"a": [1, {"b": None}]}),
    ("[1,2]", [1, 2]),
    ('"text"', "text"),
    ("not json", "not json"),
    ("", ""),
    (7, 7),
    ({"already": "parsed"}, {"already": "parsed"}),
], ids=["object", "array", "json_string", "not_json", "empty", "number", "dict"])
def test_json_columns(reg, stored, expected):
    assert reg.restore_rows(shape(col("m", "m", json=True)), [{"m": stored}]) == [{"m": expected}]


TOO_DEEP = ("还原的文档在列 {} 处嵌套超过 998 层：prepare_query、merge_federated、local_eval 不收更深的文档"
            "（拒绝还原）")


def nested_text(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("columns, row, alias", [
    ([col("m", "m", json=True)], {"m": nested_text(998)}, "m"),
    ([col("m", "m", json=True)], {"m": nested_text(100_000)}, "m"),
    # Two levels of the path hold the value too.
    ([col("m", "a", "b", json=True)], {"m": nested_text(997)}, "m"),
    # A driver that hands back JSON as lists (psycopg's jsonb) is judged alike.
    ([col("_id", "_id"), col("r", "rel", "v", is_array=True)],
     {"_id": 1, "r": nested_list(996)}, "r"),
], ids=["text-one-past", "text-100000", "under-a-path", "related-list"])
def test_a_document_deeper_than_a_read_takes_back_is_refused(reg, columns, row, alias):
    with pytest.raises(RuntimeError) as info:
        reg.restore_rows(shape(*columns), [row])
    assert str(info.value) == TOO_DEEP.format(alias)
    assert info.value.code == "other"


def depth_of(value):
    """Containers nest this deep, counted without recursion (Python's own
    comparison of such values runs past its recursion limit)."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        v, d = pending.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, d)
            pending.extend((c, d + 1) for c in (v.values() if isinstance(v, dict) else v))
    return deepest


def test_the_deepest_restored_document_goes_through_every_later_step(reg):
    reg.register({"name": "Deep", "collection": "deep", "fields": {"m": "array"}})
    [doc] = reg.restore_rows(shape(col("_id", "_id"), col("m", "m", json=True)), [{"_id": 1, "m": nested_text(997)}])
    assert depth_of(doc) == 998
    plan = reg.plan_query("Deep { m }", None, None)
    [prepared] = reg.prepare_query(plan["postprocess"], [doc])["items"]
    assert depth_of(prepared) == 998
    assert len(reg.restore_sort_order([doc, doc], [1, 2], {"m": 1})["items"]) == 2
    [found] = reg.local_eval({"deep": [doc]}, plan["commands"][0])["result"]
    assert depth_of(found) == 998
    federated = reg.plan_federated("Deep { m }", None, None, {"sources": {"default": "mongo"}})
    [merged] = reg.merge_federated(federated, [[doc]])
    assert depth_of(merged) == 998


@pytest.mark.parametrize("shape_, message", [
    (None, "rowShape 缺少 columns"),
    ({}, "rowShape 缺少 columns"),
    ({"columns": {}}, "rowShape 缺少 columns"),
    ({"columns": [{"alias": "a", "subShape": {}}]}, "rowShape 缺少 columns"),
    ({"columns": [{"path": ["a"]}]}, "列缺 alias"),
    ({"columns": [{"alias": "a", "subShape": {"columns": [{"alias": None}]}}]}, "列缺 alias"),
    ({"columns": [{"alias": "a", "path": ["s"] * 100_000}]}, "rowShape 列 a 的 path 超过 256 段上限"),
], ids=["none", "no_columns", "columns_not_list", "empty_sub_shape", "no_alias", "nested_alias", "path_100000"])
def test_shape_refusals(reg, shape_, message):
    with pytest.raises(RuntimeError) as info:
        reg.restore_rows(shape_, [{"a": 1}])
    assert str(info.value) == message
    assert info.value.code == "other"


def test_deepest_accepted_path_restores(reg):
    path = [f"s{i}" for i in range(256)]
    s = shape(col("_id", "_id"), col("v", *path, is_array=True))
    [doc] = reg.restore_rows(s, [{"_id": 1, "v": 2}])
    node = doc
    for seg in path[:-1]:
        [node] = node[seg]
    assert node == {path[-1]: 2}


@pytest.mark.parametrize("row, type_name", [
    ((1, "a"), "tuple"), ([1, "a"], "list"), ("junk", "str"), (None, "NoneType"), (7, "int"),
], ids=["tuple", "list", "text", "none", "number"])
def test_rows_must_be_mappings(reg, row, type_name):
    # A row that names no column would fold into an empty document.
    with pytest.raises(TypeError) as info:
        reg.restore_rows(shape(col("_id", "_id")), [{"_id": 1}, row])
    assert str(info.value) == f"restore_rows 的行必须是列别名到值的映射（dict），第 1 行是 {type_name}"


@pytest.mark.parametrize("rows", [
    {"_id": 1}, iter([{"_id": 1}]), sqlite3.connect(":memory:").execute("SELECT 1 AS _id"), "rows",
], ids=["dict", "iterator", "cursor", "text"])
def test_rows_must_be_a_list_or_tuple(reg, rows):
    # A cursor or one row is no list of rows: the host fetches them first.
    with pytest.raises(TypeError) as info:
        reg.restore_rows(shape(col("_id", "_id")), rows)
    assert str(info.value).replace("sqlite3.", "") == ("restore_rows() argument 'rows' must be list or tuple of dict "
                               f"(fetchall() of a dict-row cursor), not {type(rows).__qualname__}")


@pytest.mark.parametrize("value, where, type_name", [
    (decimal.Decimal("1.5"), 'rows[1]["n"]', "decimal.Decimal"),
    ([datetime.date(2024, 1, 2)], 'rows[1]["n"][0]', "datetime.date"),
], ids=["decimal", "date-in-a-list"])
def test_a_value_no_row_holds_is_named_by_its_column_and_type(reg, value, where, type_name):
    # A host's own column kind (NUMERIC, DATE) hands back what no document
    # holds; the statements this module writes ask for plain numbers.
    with pytest.raises(TypeError) as info:
        reg.restore_rows(shape(col("_id", "_id"), col("n", "n")), [{"_id": 1, "n": 2}, {"_id": 2, "n": value}])
    assert str(info.value) == f"{where} 的值是 {type_name}：不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


def test_arguments_are_required_and_typed(reg):
    with pytest.raises(TypeError):
        reg.restore_rows({"columns": []})
    with pytest.raises(TypeError):
        reg.restore_rows({"columns": []}, [{1, 2}])
    assert reg.restore_rows(shape=shape(col("_id", "_id")), rows=[{"_id": 1}]) == [{"_id": 1}]
