"""Upsert and nested-mutation planning from Python: update documents with
identifiers, timestamps and owner, the rights and filter of an upsert,
identifying conditions, ordered steps with their placeholders, skipped
relations, refusals, write links and the route override."""
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

# Writable only by its creator.
NOTE = {"name": "Note", "idPrefix": "n", "timestamps": False, "write": ["creator"],
        "fields": {"title": "string", "createdBy": "string", "orderId": "string"}}
# Admins write it outright, others only as creator.
TEAM = {"name": "Team", "idPrefix": "t", "timestamps": False, "write": ["admin", "creator"],
        "fields": {"title": "string", "createdBy": "string"}}
# Timestamps on; a unique index on email, one without keys, a plain index and
# a compound unique index.
ACCOUNT = {"name": "Account", "idPrefix": "a",
           "fields": {"email": "string", "name": "string", "org": "string", "code": "string"},
           "indexes": [{"keys": {"email": 1}, "options": {"unique": True}},
                       {"keys": {}, "options": {"unique": True}},
                       {"keys": {"name": 1}},
                       {"keys": {"org": 1, "code": -1}, "options": {"unique": 1}}]}
# Neither idPrefix nor autoincrement: the store picks the `_id`.
PLAIN = {"name": "Plain", "timestamps": False, "fields": {"x": "int"}}
SEQ = {"name": "Seq", "idPrefix": "q", "timestamps": False,
       "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "x": "int"}}
# RBAC-governed (see POLICY).
LEDGER = {"name": "Ledger", "idPrefix": "g", "timestamps": False, "fields": {"v": "int", "createdBy": "string"}}
CLOSED = {"name": "Closed", "idPrefix": "c", "timestamps": False, "write": ["admin"]}
# A field only admins write, and one beside the field an editor's grant writes.
CARD = {"name": "Card", "idPrefix": "k", "timestamps": False,
        "fields": {"name": "string", "note": "string", "tier": {"type": "string", "write": ["admin"]}}}
# A parent with "many" and "one" relations, an unreadable one and one of an
# unsupported type.
ORDER = {"name": "Order", "idPrefix": "o", "timestamps": False, "fields": {"no": "string"},
         "relations": {"lines": {"model": "Line", "type": "many", "foreignField": "orderId"},
                       "invoice": {"model": "Invoice", "type": "one", "foreignField": "orderId"},
                       "memo": {"model": "Note", "type": "one", "foreignField": "orderId"},
                       "audit": {"model": "Line", "type": "many", "foreignField": "orderId", "read": ["admin"]},
                       "odd": {"model": "Line", "type": "weird", "foreignField": "orderId"}}}
LINE = {"name": "Line", "idPrefix": "l", "timestamps": False, "fields": {"sku": "string", "orderId": "string"},
        "relations": {"parts": {"model": "Part", "type": "many", "foreignField": "lineId"}}}
PART = {"name": "Part", "idPrefix": "p", "timestamps": False, "fields": {"n": "int", "lineId": "string"}}
INVOICE = {"name": "Invoice", "idPrefix": "i", "timestamps": False, "fields": {"total": "number", "orderId": "string"}}
# A belongs-to relation: the post holds its author's `_id`.
POST = {"name": "Post", "idPrefix": "s", "timestamps": False, "fields": {"authorId": "string"},
        "relations": {"author": {"model": "Person", "type": "one", "localField": "authorId", "foreignField": "_id"}}}
PERSON = {"name": "Person", "idPrefix": "u", "timestamps": False, "fields": {"name": "string"}}
TREE = {"name": "Tree", "idPrefix": "r", "timestamps": False, "fields": {"parentId": "string"},
        "relations": {"kids": {"model": "Tree", "type": "many", "foreignField": "parentId"}}}

POLICY = {"grants": [
    {"role": "clerk", "model": "Ledger", "actions": ["read", "insert", "update"], "ownerOnly": True},
    {"role": "adder", "model": "Ledger", "actions": ["insert"]},
    {"role": "viewer", "model": "Ledger", "actions": ["read"]},
    {"role": "editor", "model": "Card", "actions": ["insert", "update"], "writeFields": ["name"]},
]}

LOC = {"source": "default", "database": None, "schema": None}
U1 = {"role": "user", "userId": "u1"}
UPSERT = {"returnDocument": "after", "sort": [["_id", 1]], "upsert": True}
NEW_ID_SHORT = ("Host 供给的 newId 数量不足", "other")
WRITE_DENIED = ("ERR_PERMISSION:无写入权限", "permission_denied")


@pytest.fixture
def reg():
    r = ov.Registry()
    for model in (NOTE, TEAM, ACCOUNT, PLAIN, SEQ, LEDGER, CLOSED, CARD, ORDER, LINE, PART, INVOICE, POST, PERSON, TREE):
        r.register(model)
    r.set_rbac(POLICY)
    return r


def fau(collection, filt, update, options=UPSERT):
    return {"kind": "findOneAndUpdate", "collection": collection, "filter": filt, "update": update,
            "options": options, **LOC}


def insert_one(collection, doc):
    return {"kind": "insertOne", "collection": collection, "doc": doc, **LOC}


def step(command, text=None, *paths):
    """A nested-mutation step; with the places of the parent's `_id`
    placeholder `text` in its command."""
    out = {"model": command["collection"], "command": command}
    if text is not None:
        out["placeholders"] = [{"path": ["command", *path], "text": text} for path in paths]
    return out


@pytest.mark.parametrize("name, signature, doc", [
    ("plan_upsert", "(model, condition=None, data=None, options=None, now=0, new_id='', ctx=None, "
     "route_override=None)", ["显式条件 upsert；`new_id` 仅在需生成 `_id` 时被使用。", "",
      "不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤，", "此计划没有 `triggers`：插入与更新都不触发。"]),
    ("plan_mutation", "(model, data=None, now=0, new_ids=None, ctx=None, route_override=None)",
     ["mutation 规划：展开为有序步骤序列 `{steps: [{model, command}]}`，",
      "父子依赖用 `{{step.<N>._id}}` 占位符表达，由 Host 依次执行并回填；",
      "\"one\" 关系按子文档的关联字段 upsert，SQL 源上目标须在该字段上有唯一索引。", "",
      "不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤，", "各步骤都没有 `triggers`。"]),
], ids=["upsert", "mutation"])
def test_signature_and_doc(reg, name, signature, doc):
    assert str(inspect.signature(getattr(reg, name))) == signature
    assert getattr(ov.Registry, name).__doc__.splitlines() == doc


# ---------------------------------------------------------------- upsert documents


@pytest.mark.parametrize("model, condition, data, new_id, update", [
    ("Account", {"email": "m1"}, {"email": "m1", "name": "N"}, "x9",
     {"$set": {"email": "m1", "name": "N", "updatedAt": 7}, "$setOnInsert": {"_id": "x9", "createdAt": 7}}),
    ("Account", {"_id": "k1"}, {"email": "m1"}, "x9",
     {"$set": {"email": "m1", "updatedAt": 7}, "$setOnInsert": {"createdAt": 7}}),
    ("Account", {"email": "m1"}, {"_id": "d1", "name": None}, "",
     {"$set": {"updatedAt": 7}, "$setOnInsert": {"_id": "d1", "createdAt": 7}}),
    ("Account", {"_id": "k1"}, {"createdAt": 3}, "",
     {"$set": {"updatedAt": 7}, "$setOnInsert": {"createdAt": 3}}),
    ("Account", {"_id": "k1"}, {"createdAt": None}, "",
     {"$set": {"updatedAt": 7}, "$setOnInsert": {"createdAt": None}}),
    ("Plain", {"x": 2}, {"x": 1, "createdAt": 5}, "", {"$set": {"x": 1}}),
    ("Seq", {"x": 2}, {"x": 1}, "q-1", {"$set": {"x": 1}}),
    ("Plain", {"x": 2}, None, "", {"$set": {}}),
], ids=["new-id-and-timestamps", "condition-names-id", "given-id-on-insert-only",
        "given-created-at", "given-null-created-at", "store-picks-id", "autoincrement-no-id", "data-none"])
def test_upsert_update_documents(reg, model, condition, data, new_id, update):
    plan = reg.plan_upsert(model, condition, data, now=7, new_id=new_id)
    assert plan == {"command": fau(model, condition, update)}


@pytest.mark.parametrize("options, expected", [
    (None, "after"),
    ({"returnNew": False}, "before"),
    ({"returnNew": 0}, "before"),
    ({"returnNew": 1}, "after"),
    ({"returnDocument": "before", "upsert": False}, "after"),
], ids=["none", "false", "zero", "truthy", "other-keys-not-copied"])
def test_upsert_return_document(reg, options, expected):
    plan = reg.plan_upsert("Plain", {"x": 1}, {"x": 2}, options=options)
    assert plan["command"]["options"] == {"returnDocument": expected, "sort": [["_id", 1]], "upsert": True}


# ---------------------------------------------------------------- upsert rights and owner


@pytest.mark.parametrize("model, ctx, data, filt, update", [
    # The creator owns what it creates, and never names another owner.
    ("Note", U1, {"title": "t", "createdBy": "u2"},
     {"$and": [{"createdBy": "u1"}, {"_id": "k1"}]},
     {"$set": {"title": "t"}, "$setOnInsert": {"createdBy": "u1"}}),
    # Admitted by role: the filter is the caller's, the owner still the caller.
    ("Team", {"role": "admin", "userId": "u9"}, {"title": "t", "createdBy": "u2"},
     {"_id": "k1"}, {"$set": {"title": "t"}, "$setOnInsert": {"createdBy": "u9"}}),
    ("Team", {"role": "admin"}, {"title": "t", "createdBy": "u2"}, {"_id": "k1"}, {"$set": {"title": "t"}}),
    ("Note", {"internal": True, "userId": "sys"}, {"title": "t", "createdBy": "u2"},
     {"_id": "k1"}, {"$set": {"createdBy": "u2", "title": "t"}}),
    ("Note", {"internal": True, "userId": "sys"}, {"title": "t", "createdBy": ""},
     {"_id": "k1"}, {"$set": {"title": "t"}, "$setOnInsert": {"createdBy": "sys"}}),
    ("Note", {"internal": True}, {"title": "t"}, {"_id": "k1"}, {"$set": {"title": "t"}}),
    ("Note", None, {"title": "t", "createdBy": "u2"}, {"_id": "k1"}, {"$set": {"createdBy": "u2", "title": "t"}}),
    # RBAC rows: the update row condition narrows the filter, and under an
    # owner-only grant the caller owns what it inserts also where the store
    # seeds nothing from the filter (SQL).
    ("Ledger", {"role": "clerk", "userId": "u1"}, {"v": 1},
     {"$and": [{"createdBy": "u1"}, {"_id": "k1"}]}, {"$set": {"v": 1}, "$setOnInsert": {"createdBy": "u1"}}),
], ids=["creator-only", "role-admits", "role-without-user", "internal-keeps-owner", "internal-falsy-owner",
        "internal-without-user", "no-context", "rbac-row"])
def test_upsert_filter_and_owner(reg, model, ctx, data, filt, update):
    plan = reg.plan_upsert(model, {"_id": "k1"}, data, ctx=ctx)
    assert plan["command"]["filter"] == filt
    assert plan["command"]["update"] == update


@pytest.mark.parametrize("ctx, written", [
    ({"role": "member"}, {"name": "N", "note": "n"}),
    ({"role": "editor"}, {"name": "N"}),
    ({"role": "admin"}, {"name": "N", "note": "n", "tier": "gold"}),
], ids=["field-rule", "grant-write-fields", "admin"])
def test_upsert_writes_only_writable_fields(reg, ctx, written):
    plan = reg.plan_upsert("Card", {"_id": "k1"}, {"name": "N", "note": "n", "tier": "gold"}, ctx=ctx)
    assert plan["command"]["update"] == {"$set": written}


@pytest.mark.parametrize("model, condition, ctx, expected", [
    ("Note", {"_id": "k1"}, {"role": "user"}, WRITE_DENIED),
    ("Closed", {"_id": "k1"}, {"role": "user"}, WRITE_DENIED),
    ("Ledger", {"_id": "k1"}, {"role": "viewer"},
     ("ERR_PERMISSION:RBAC:角色对 [Ledger] 无 [insert] 权限", "permission_denied")),
    ("Ledger", {"_id": "k1"}, {"role": "adder"},
     ("ERR_PERMISSION:RBAC:角色对 [Ledger] 无 [update] 权限", "permission_denied")),
    # Blank and non-object conditions are refused before any right is checked.
    ("Closed", None, {"role": "user"}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ("Closed", {}, {"role": "user"}, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ("Closed", {"a": []}, None, ("ERR_PERMISSION:无批量写入权限", "permission_denied")),
    ("Closed", "x", {"role": "user"}, ("条件必须是对象，收到 string", "other")),
    ("Closed", [{"_id": "a"}], None, ("条件必须是对象，收到 array", "other")),
    ("Order", {"lines": {"$exists": True}}, {"role": "user"},
     ("upsert 不支持关系聚合谓词条件：upsert 的定位条件无法表达关系谓词，请先用 query 取得 _id 再按 _id upsert", "other")),
    ("Order", {"no": "a", "$or": [{"lines": {"$exists": False}}]}, None,
     ("upsert 不支持关系聚合谓词条件：upsert 的定位条件无法表达关系谓词，请先用 query 取得 _id 再按 _id upsert", "other")),
    ("Nope", {"_id": "k1"}, None, ("Schema 未注册: Nope", "other")),
    # The model hands out identifiers and the condition names none.
    ("Account", {"email": "m"}, None, NEW_ID_SHORT),
], ids=["creator-without-user", "write-rule", "rbac-insert", "rbac-update", "null", "empty", "empty-list-values",
        "string", "array", "relation-predicate", "relation-predicate-nested", "unregistered", "empty-new-id"])
def test_upsert_refusals(reg, model, condition, ctx, expected):
    assert failure(lambda: reg.plan_upsert(model, condition, {"title": "t"}, ctx=ctx)) == expected


def test_upsert_requires_context_first(reg):
    strict = reg.with_policy({"requireContext": True})
    message, code = failure(lambda: strict.plan_upsert("Nope", None))
    assert code == "no_context" and message.startswith("ERR_NO_CONTEXT:")


# ---------------------------------------------------------------- nested mutations


def test_tree_of_relations_depth_first(reg):
    data = {"no": "A", "invoice": {"total": 5, "orderId": "forged"},
            "lines": [{"sku": "x"}, {"sku": "y", "parts": [{"n": 1}, None, {"n": 2}]}]}
    plan = reg.plan_mutation("Order", data, new_ids=["n1", "n2", "n3", "n4", "n5", "n6", "spare"])
    parent = "{{step.0._id}}"
    line = "{{step.3._id}}"
    assert plan == {"degraded": [], "steps": [
        step(insert_one("Order", {"_id": "n1", "no": "A"})),
        # Relations follow in ascending key order; a "one" child is upserted
        # on its link even though the parent was inserted.
        step(fau("Invoice", {"orderId": parent}, {"$set": {"orderId": parent, "total": 5}, "$setOnInsert": {"_id": "n2"}}),
             parent, ["filter", "orderId"], ["update", "$set", "orderId"]),
        step(insert_one("Line", {"_id": "n3", "orderId": parent, "sku": "x"}), parent, ["doc", "orderId"]),
        step(insert_one("Line", {"_id": "n4", "orderId": parent, "sku": "y"}), parent, ["doc", "orderId"]),
        step(insert_one("Part", {"_id": "n5", "lineId": line, "n": 1}), line, ["doc", "lineId"]),
        step(insert_one("Part", {"_id": "n6", "lineId": line, "n": 2}), line, ["doc", "lineId"]),
    ]}


@pytest.mark.parametrize("model, data, new_ids, steps", [
    ("Order", {"no": "A"}, ["n1"], [insert_one("Order", {"_id": "n1", "no": "A"})]),
    ("Order", {"_id": "k", "no": "A", "lines": None}, [],
     [fau("Order", {"$or": [{"_id": "k"}]}, {"$set": {"no": "A"}, "$setOnInsert": {"_id": "k"}})]),
    ("Order", {"no": "A", "lines": {"sku": "x"}}, ["n1", "n2"],
     [insert_one("Order", {"_id": "n1", "no": "A"}),
      step(insert_one("Line", {"_id": "n2", "orderId": "{{step.0._id}}", "sku": "x"}), "{{step.0._id}}",
           ["doc", "orderId"])]),
    ("Order", {"no": "A", "lines": [7, None]}, ["n1", "n2"],
     [insert_one("Order", {"_id": "n1", "no": "A"}),
      step(insert_one("Line", {"_id": "n2", "orderId": "{{step.0._id}}"}), "{{step.0._id}}", ["doc", "orderId"])]),
    ("Account", {"_id": "a", "email": "m2"}, [],
     [fau("Account", {"$or": [{"_id": "a"}, {"email": "m2"}]},
          {"$set": {"email": "m2", "updatedAt": 7}, "$setOnInsert": {"_id": "a", "createdAt": 7}})]),
    ("Account", {"email": "m2", "org": "o", "code": "c"}, ["n1"],
     [fau("Account", {"$or": [{"email": "m2"}, {"code": "c", "org": "o"}]},
          {"$set": {"code": "c", "email": "m2", "org": "o", "updatedAt": 7},
           "$setOnInsert": {"_id": "n1", "createdAt": 7}})]),
    ("Account", {"email": "  ", "org": "o", "name": "N"}, ["n1"],
     [insert_one("Account", {"_id": "n1", "createdAt": 7, "email": "  ", "name": "N", "org": "o", "updatedAt": 7})]),
    ("Account", {"_id": {"$oid": "65a000000000000000000001"}}, [],
     [fau("Account", {"$or": [{"_id": {"$oid": "65a000000000000000000001"}}]},
          {"$set": {"updatedAt": 7}, "$setOnInsert": {"_id": {"$oid": "65a000000000000000000001"}, "createdAt": 7}})]),
    ("Plain", {"x": 1, "_id": 5}, [],
     [fau("Plain", {"$or": [{"_id": 5}]}, {"$set": {"x": 1}, "$setOnInsert": {"_id": 5}})]),
], ids=["insert", "upsert-by-id", "many-single-object", "many-non-object-and-null", "id-and-unique-index",
        "compound-index", "blank-and-partial-keys", "oid", "numeric-id"])
def test_mutation_steps(reg, model, data, new_ids, steps):
    plan = reg.plan_mutation(model, data, now=7, new_ids=new_ids)
    assert plan == {"degraded": [], "steps": [s if "command" in s else step(s) for s in steps]}


@pytest.mark.parametrize("data, field", [
    ({"_id": {"$ne": None}}, "_id"),
    ({"_id": ["a"]}, "_id"),
    ({"_id": {"$oid": 5}}, "_id"),
    ({"email": {"$gt": ""}}, "email"),
    ({"org": "o", "code": {"$oid": "x", "y": 1}}, "code"),
], ids=["id-operator", "id-array", "oid-not-text", "index-operator", "compound-operator"])
def test_locating_values_must_be_scalars(reg, data, field):
    message = f'mutation 定位字段 "{field}" 的值必须是标量或 {{"$oid": 24 位十六进制}}（拒绝对象/数组，防止条件注入）'
    assert failure(lambda: reg.plan_mutation("Account", data, new_ids=["n1"])) == (message, "other")


SKIPPED = {"code": "relationSkipped", "layer": "mutation",
           "message": '模型 Order 的关系 "audit" 不可读（read 权限不通过），其写入数据已跳过',
           "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"}


@pytest.mark.parametrize("ctx, audit, models, degraded", [
    (U1, [{"sku": "z"}], ["Order"], [SKIPPED]),
    (U1, None, ["Order"], [SKIPPED]),
    ({"role": "admin"}, [{"sku": "z"}], ["Order", "Line"], []),
    (None, [{"sku": "z"}], ["Order", "Line"], []),
], ids=["unreadable", "unreadable-null-still-noted", "readable", "no-context"])
def test_unreadable_relations_are_skipped(reg, ctx, audit, models, degraded):
    plan = reg.plan_mutation("Order", {"no": "A", "audit": audit}, new_ids=["n1", "n2"], ctx=ctx)
    assert [s["model"] for s in plan["steps"]] == models
    assert plan["degraded"] == degraded


def test_nested_upserts_are_limited_to_own_documents(reg):
    # The "one" child on a creator-only model and a creator-only node that
    # ends as an upsert both reach only the caller's documents.
    plan = reg.plan_mutation("Order", {"no": "A", "memo": {"title": "t", "createdBy": "u2"}}, new_ids=["n1", "n2"],
                             ctx=U1)
    parent = "{{step.0._id}}"
    assert plan["steps"][1]["command"] == fau(
        "Note", {"$and": [{"createdBy": "u1"}, {"orderId": parent}]},
        {"$set": {"orderId": parent, "title": "t"}, "$setOnInsert": {"_id": "n2", "createdBy": "u1"}})
    own = reg.plan_mutation("Note", {"_id": "k", "title": "t"}, ctx=U1)
    assert own["steps"][0]["command"]["filter"] == {"$and": [{"createdBy": "u1"}, {"$or": [{"_id": "k"}]}]}
    # A nested insert keeps the insert rules: the owner is the caller.
    fresh = reg.plan_mutation("Note", {"title": "t", "createdBy": "u2"}, new_ids=["n1"], ctx=U1)
    assert fresh["steps"][0]["command"]["doc"] == {"_id": "n1", "createdBy": "u1", "title": "t"}


@pytest.mark.parametrize("model, data, new_ids, ctx, expected", [
    ("Order", {"no": "A"}, [], None, NEW_ID_SHORT),
    ("Order", {"no": "A"}, [""], None, NEW_ID_SHORT),
    ("Order", {"no": "A", "lines": [{}]}, ["n1"], None, NEW_ID_SHORT),
    ("Order", [1], ["n1"], None, ("mutation 数据必须是对象", "other")),
    ("Order", {"no": "A", "odd": [{}]}, ["n1"], None,
     ('关系 "odd" 的 rel_type "weird" 不被支持（仅支持 one / many；D2：绝不静默跳过）', "other")),
    ("Post", {"authorId": "u7", "author": {"name": "N"}}, ["s1", "u1"], None,
     ('关系 "author" 的 localField 为 "authorId"（非 _id）：嵌套写入只能经父文档 _id 关联，请分步写入', "other")),
    ("Plain", {"x": 1}, [], None,
     ('schema "Plain" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix', "other")),
    ("Nope", {}, [], None, ("Schema 未注册: Nope", "other")),
    ("Closed", {}, ["c1"], {"role": "user"}, WRITE_DENIED),
    ("Order", {"no": "A", "memo": {}}, ["n1", "n2"], {"role": "user"}, WRITE_DENIED),
    ("Ledger", {"_id": "k"}, [], {"role": "adder"},
     ("ERR_PERMISSION:RBAC:角色对 [Ledger] 无 [update] 权限", "permission_denied")),
], ids=["no-ids", "empty-id", "ids-run-out-in-child", "not-object", "unsupported-type", "belongs-to",
        "no-id-rule", "unregistered", "write-rule", "one-child-creator-without-user", "upsert-node-rbac-update"])
def test_mutation_refusals(reg, model, data, new_ids, ctx, expected):
    assert failure(lambda: reg.plan_mutation(model, data, new_ids=new_ids, ctx=ctx)) == expected


def test_belongs_to_without_data_is_no_refusal(reg):
    plan = reg.plan_mutation("Post", {"authorId": "u7", "author": None}, new_ids=["s1"])
    assert [s["model"] for s in plan["steps"]] == ["Post"]


def test_rbac_insert_only_context_may_still_insert(reg):
    plan = reg.plan_mutation("Ledger", {"v": 1}, new_ids=["g1"], ctx={"role": "adder"})
    assert plan["steps"][0]["command"]["kind"] == "insertOne"


def test_nesting_is_bounded(reg):
    data = {}
    for _ in range(80):
        data = {"kids": [data]}
    ids = [f"r{i}" for i in range(100)]
    assert failure(lambda: reg.plan_mutation("Tree", data, new_ids=ids)) == ("mutation 嵌套层数超过上限 64", "other")


def test_new_ids_are_texts(reg):
    plan = reg.plan_mutation("Order", {"lines": [{}]}, new_ids=("n1", "n2"))
    assert [s["command"]["doc"]["_id"] for s in plan["steps"]] == ["n1", "n2"]
    with pytest.raises(TypeError, match="argument 'new_ids' must be a sequence of str, not a sequence holding int"):
        reg.plan_mutation("Order", {"lines": [{}]}, new_ids=["n1", 5, None, "n2"])
    with pytest.raises(TypeError, match="argument 'new_ids' must be a sequence of str, not str"):
        reg.plan_mutation("Order", {"lines": [{}]}, new_ids="n1")
    with pytest.raises(TypeError):
        reg.plan_mutation("Order", {}, now=None)


# ---------------------------------------------------------------- write links and route override


@pytest.fixture
def two_sources():
    r = ov.Registry()
    r.register_batch([
        {"defn": {"name": "Shop", "idPrefix": "s", "timestamps": False,
                  "relations": {"items": {"model": "Stock", "type": "many", "foreignField": "shopId"}}},
         "location": {"source": "a"}},
        {"defn": {"name": "Stock", "idPrefix": "k", "timestamps": False}, "location": {"source": "b"}},
    ], None)
    return r


def test_models_at_two_sources_get_non_atomic_links(two_sources):
    plan = two_sources.plan_mutation("Shop", {"items": [{}]}, new_ids=["s1", "k1"])
    assert [s["command"]["source"] for s in plan["steps"]] == ["a", "b"]
    assert plan["writeLinks"] == {"atomic": False, "source": "a", "degraded": [], "targets": [
        {"source": "a", "database": None, "schema": None}, {"source": "b", "database": None, "schema": None}]}
    assert plan["degraded"] == []
    assert "writeLinks" not in two_sources.plan_upsert("Shop", {"_id": "x"}, {})


def test_route_override_reaches_every_step_command(reg):
    route = {"source": "alt"}
    data = {"no": "A", "source": "s", "lines": [{"kind": "k", "collection": "c"}]}
    plan = reg.plan_mutation("Order", data, new_ids=["n1", "n2"], route_override=route)
    assert [s["command"]["source"] for s in plan["steps"]] == ["alt", "alt"]
    assert plan["steps"][0]["command"]["doc"]["source"] == "s"
    assert plan["steps"][1]["command"]["doc"]["collection"] == "c"
    upsert = reg.plan_upsert("Plain", {"source": "s"}, {"source": "t"}, route_override=route)
    assert upsert["command"]["source"] == "alt"
    assert upsert["command"]["filter"] == {"source": "s"}
    assert upsert["command"]["update"] == {"$set": {"source": "t"}}


def test_planning_failure_wins_over_route_override(reg):
    t2q = reg.with_policy({"profile": "text2query"})
    assert failure(lambda: t2q.plan_mutation("Order", {}, ctx=U1, route_override={"source": "x"})) == NEW_ID_SHORT
    assert failure(lambda: t2q.plan_upsert("Plain", {"x": 1}, {}, ctx=U1, route_override={"source": "x"}))[1] == \
        "profile_blocked"


# ---------------------------------------------------------------- planned upserts run on SQL and locally

from sql_harness import Table  # noqa: E402

ITEM = {"name": "Item", "collection": "items", "idPrefix": "i", "timestamps": False, "write": ["creator"],
        "fields": {"name": "string", "createdBy": "string"},
        "indexes": [{"keys": {"name": 1}, "options": {"unique": True}}]}
ITEMS = Table("items", {"name": "text", "createdBy": "text"}, unique=(("name",),))

# (caller, condition, data, new_id, returned document, stored documents)
UPSERT_RUN = [
    ("u1", {"_id": "k"}, {"name": "A"}, "", {"_id": "k", "name": "A", "createdBy": "u1"},
     [{"_id": "k", "name": "A", "createdBy": "u1"}]),
    # The owner stays; the data cannot name another.
    ("u1", {"_id": "k"}, {"name": "B", "createdBy": "u2"}, "", {"_id": "k", "name": "B", "createdBy": "u1"},
     [{"_id": "k", "name": "B", "createdBy": "u1"}]),
    ("u1", {"name": "Z"}, {"name": "Z"}, "i-1", {"_id": "i-1", "name": "Z", "createdBy": "u1"},
     [{"_id": "i-1", "name": "Z", "createdBy": "u1"}, {"_id": "k", "name": "B", "createdBy": "u1"}]),
]


def item_registry():
    r = ov.Registry()
    r.register(ITEM)
    return r


def planned(reg, user, condition, data, new_id):
    return reg.plan_upsert("Item", condition, data, new_id=new_id, ctx={"role": "user", "userId": user})["command"]


def run_sql(reg, engine, command):
    reply = reg.dialect_translate(engine.backend, command)
    assert reply["warnings"] == [] and reply["unsupported"] == []
    docs = None
    for stmt in reply["stmts"]:
        rows = engine.run_stmt(stmt)
        if stmt["rowShape"] is not None:
            docs = reg.restore_rows(stmt["rowShape"], rows)
    return docs


def stored_sql(reg, engine):
    reply = reg.dialect_translate(engine.backend, {"kind": "find", "collection": "items", "filter": {}})
    return sorted(engine.documents(reg, reply["stmts"][0]), key=lambda d: d["_id"])


def test_planned_upserts_run_on_sql(engine):
    reg = item_registry()
    engine.create(ITEMS)
    for user, condition, data, new_id, returned, rows in UPSERT_RUN:
        assert run_sql(reg, engine, planned(reg, user, condition, data, new_id)) == [returned]
        assert stored_sql(reg, engine) == rows
    # Another user's upsert never reaches the stored document.
    assert run_sql(reg, engine, planned(reg, "u2", {"_id": "k"}, {"name": "evil"}, "")) == []
    assert stored_sql(reg, engine) == UPSERT_RUN[-1][-1]


def test_planned_upserts_run_locally():
    reg = item_registry()
    snapshot = {"items": []}
    for user, condition, data, new_id, returned, rows in UPSERT_RUN:
        reply = reg.local_eval(snapshot, planned(reg, user, condition, data, new_id))
        snapshot = reply["collections"]
        assert reply["result"] == returned
        assert sorted(snapshot["items"], key=lambda d: d["_id"]) == rows
    command = planned(reg, "u2", {"_id": "k"}, {"name": "evil"}, "")
    # Another user's upsert finds nothing it may change and, like the store,
    # refuses to create a second document under the same `_id`.
    with pytest.raises(RuntimeError, match="_id 冲突"):
        reg.local_eval(snapshot, command)


def test_row_condition_and_owner_together_run_on_sql(engine):
    # With an RBAC owner-only grant and the creator rule both in force the
    # owner condition appears once (twice, it would name one path twice,
    # which no upsert seeds from); the SQL upsert still keys on the caller's
    # condition and guards the conflict update with the owner.
    reg = item_registry()
    reg.set_rbac({"grants": [{"role": "user", "model": "Item", "actions": ["read", "insert", "update"],
                              "ownerOnly": True}]})
    engine.create(ITEMS)
    command = planned(reg, "u1", {"_id": "k"}, {"name": "A"}, "")
    assert command["filter"] == {"$and": [{"createdBy": "u1"}, {"_id": "k"}]}
    assert run_sql(reg, engine, command) == [{"_id": "k", "name": "A", "createdBy": "u1"}]
    assert run_sql(reg, engine, planned(reg, "u1", {"_id": "k"}, {"name": "B"}, "")) == [
        {"_id": "k", "name": "B", "createdBy": "u1"}]
    assert run_sql(reg, engine, planned(reg, "u2", {"_id": "k"}, {"name": "evil"}, "")) == []
    assert stored_sql(reg, engine) == [{"_id": "k", "name": "B", "createdBy": "u1"}]


OPERATOR_KEY = ('upsert 数据不支持操作符键 "$unset"：字段名不能以 $ 开头（更新操作符由规划生成，数据只写字段值）', "other")


@pytest.mark.parametrize("call", [
    lambda r: r.plan_upsert("Plain", {"x": 1}, {"$unset": {"x": ""}}),
    lambda r: r.plan_mutation("Order", {"_id": "o1", "$unset": {"no": ""}}, new_ids=["n1"]),
    lambda r: r.plan_mutation("Order", {"no": "A", "invoice": {"$unset": {"total": ""}}}, new_ids=["o1", "i1"]),
], ids=["upsert", "upsert-node", "one-child"])
def test_operator_keys_in_upsert_data_are_refused(reg, call):
    # An operator key would become a field name under "$set": the store
    # refuses it and SQL would map it onto a column of another name.
    assert failure(lambda: call(reg)) == OPERATOR_KEY
