"""A refusal says what is refused and what works instead, in the caller's
terms: an operator no executor runs names the operator and the form to
write (in one wording on the local evaluator and the SQL translation), an
update of a path inside a field on SQL says to write the whole field, and a
grouping through a relation the role's readFields leave out says to list
the relation there. What is refused stays refused, with the same code."""
import pytest

import orvane_py as ov
from sql_harness import ENGINES

ITEM = {"name": "Item", "collection": "items", "idPrefix": "it_", "timestamps": False,
        "fields": {"name": "string", "n": "number", "tags": "array", "attrs": "object", "wid": "string"},
        "relations": {"w": {"model": "Ware", "type": "one", "localField": "wid", "foreignField": "_id"}}}
WARE = {"name": "Ware", "collection": "wares", "idPrefix": "wa_", "timestamps": False, "fields": {"name": "string"}}
DOCS = [{"_id": "a", "name": "x", "n": 1, "tags": ["x"], "attrs": {"color": "blue", "size": 2}}]
# Internal labels of the translation's design, never the caller's terms.
LABELS = ("U1", "U2", "U3", "D2")


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(ITEM)
    r.register(WARE)
    return r


def refusals(reg, command):
    """The message of each executor's refusal: the local evaluator's, then
    each SQL backend's translation."""
    messages = []
    for run in [lambda: reg.local_eval({"items": DOCS}, command)] + [
            lambda b=b: reg.dialect_translate(b, command) for b in ENGINES]:
        with pytest.raises(RuntimeError) as e:
            run()
        assert e.value.code == "other"
        messages.append(str(e.value))
    return messages


def find(flt):
    return {"kind": "find", "collection": "items", "filter": flt}


def update(upd):
    return {"kind": "updateMany", "collection": "items", "filter": {}, "update": upd}


@pytest.mark.parametrize("command, refused, instead, alike", [
    (find({"tags": {"$all": ["x", "y"]}}), "$all", '{"$and": [{"tags": 值1}, {"tags": 值2}]}', False),
    (find({"tags": {"$elemMatch": {"$eq": "x"}}}), "$elemMatch", '{"tags": {"$in": [值, …]}}', False),
    (find({"tags": {"$size": 1}}), "$size", "把长度另存为一个字段", False),
    (find({"name": {"$size": 1}}), "$size", "把长度另存为一个字段", True),
    (find({"attrs.k": {"$all": [1]}}), "$all", '{"$and": [{"attrs.k": 值1}', True),
    (find({"n": {"$type": "number"}}), "$type", "可用的操作符：$eq、$ne、$gt", True),
    (find({"$where": "1"}), "$where", "条件的顶层只认 $and、$or、$nor 与字段名", True),
    (update({"$push": {"tags": "y"}}), "$push", "用 $set 写入整个数组", True),
    (update({"$mul": {"n": 2}}), "$mul", "请在 Host 算好新值，用 $set 写入", True),
    (update({"name": "y"}), "name", "字段值请写进 $set", True),
], ids=["all-on-array", "elemmatch-on-array", "size-on-array", "size-on-text", "all-in-object", "type",
        "top-level-where", "push", "mul", "field-for-operator"])
def test_an_operator_no_executor_runs_names_what_works(reg, command, refused, instead, alike):
    messages = refusals(reg, command)
    for message in messages:
        assert refused in message and instead in message, message
        assert not any(label in message for label in LABELS), message
    if alike:
        assert len(set(messages)) == 1, messages


def test_a_path_inside_a_field_is_written_whole_on_sql(reg):
    """The local evaluator writes the path; SQL refuses it, saying that the
    field is written whole, and the whole field's $set works."""
    command = update({"$set": {"attrs.color": "red"}})
    written = reg.local_eval({"items": DOCS}, command)["collections"]["items"]
    assert written[0]["attrs"] == {"color": "red", "size": 2}
    for backend in ENGINES:
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate(backend, command)
        assert e.value.code == "other"
        assert str(e.value).startswith('SQL 后端不支持点号路径更新字段 "attrs.color"：')
        assert '改好 "attrs" 后用 $set 写入整个字段' in str(e.value)
        reg.dialect_translate(backend, update({"$set": {"attrs": written[0]["attrs"]}}))


def test_a_write_filter_on_a_whole_object_says_how_to_pick_documents(reg):
    """A read runs a whole-object equality with a warning; a write's filter
    refuses it, naming the dotted path or `_id` to pick documents by."""
    flt = {"attrs": {"size": 2, "color": "blue"}}
    for backend in ENGINES:
        [warning] = reg.dialect_translate(backend, find(flt))["warnings"]
        with pytest.raises(RuntimeError) as e:
            reg.dialect_translate(backend, {"kind": "deleteMany", "collection": "items", "filter": flt})
        assert str(e.value) == warning and e.value.code == "other"
        assert '请按 _id 或点号路径 {"attrs.<键>": 值} 选出文档' in warning
        assert not any(label in warning for label in LABELS)


def viewer_policy(read_fields):
    return {"mode": "enforce", "roles": {"viewer": {}}, "grants": [
        {"role": "viewer", "model": "Item", "actions": ["read"], "readFields": read_fields},
        {"role": "viewer", "model": "Ware", "actions": ["read"]}]}


def test_a_grouping_through_a_relation_readfields_leave_out_says_to_list_it(reg):
    viewer = {"userId": "u1", "roles": ["viewer"]}
    query = ("Item(group: @g) { w.name n }", {"g": {"by": ["w.name"], "agg": {"n": {"$count": "*"}}}})
    reg.set_rbac(viewer_policy(["_id", "name", "wid"]))
    assert reg.readable_relations("Item", viewer) == ["w"]
    with pytest.raises(RuntimeError) as e:
        reg.plan_query(*query, ctx=viewer)
    assert e.value.code == "permission_denied"
    assert str(e.value).startswith("ERR_PERMISSION:无访问权限：")
    assert '把关系名 "w" 加入该角色读授权的 readFields' in str(e.value)
    # Listing the relation is what works.
    reg.set_rbac(viewer_policy(["_id", "name", "wid", "w"]))
    assert reg.plan_query(*query, ctx=viewer)["commands"]
    # A key the rules hide otherwise keeps the bare refusal.
    reg.set_rbac(viewer_policy(["_id", "name", "w"]))
    with pytest.raises(RuntimeError) as e:
        reg.plan_query("Item(group: @g) { wid n }", {"g": {"by": ["wid"], "agg": {"n": {"$count": "*"}}}},
                       ctx=viewer)
    assert str(e.value) == "ERR_PERMISSION:无访问权限"
