"""A host's mistake in a definition, a policy, a query text or a context is
refused where it is made (registration, `set_rbac`, parsing, the call that
takes the context) with a message naming what to fix, and never taken as a
wider rule, another table, another model or field, or no context."""
import pytest

import orvane_py as ov

MEMBER = {"userId": "u1", "roles": ["member"]}


def refusal(call):
    with pytest.raises(RuntimeError) as e:
        call()
    assert getattr(e.value, "code") == "other"
    return str(e.value)


# ---------------------------------------------------------------- definitions

RULE_TEXT = '规则必须是角色名数组（如 ["admin"]），实际 '
LOOK_ALIKE = '{} 的键 "{}" 像是规则键 "{}" 的误写：它会被当作未知键忽略，规则不生效（拒绝；规则请写作 "{}"，其他用途请换一个名字）'


def look_alike(owner, key, rule):
    return LOOK_ALIKE.format(owner, key, rule, rule)


@pytest.mark.parametrize("defn, message", [
    # Read as no rule, the string would let a member read and change every post.
    ({"name": "Post", "read": "creator", "write": "creator"},
     'schema "Post" 的 read ' + RULE_TEXT + '"creator"'),
    ({"name": "Post", "read": ["creator"], "write": {"creator": True}},
     'schema "Post" 的 write ' + RULE_TEXT + '{"creator":true}'),
    # [7] skipped down to [] is the open rule.
    ({"name": "Post", "read": [7]}, 'schema "Post" 的 read 规则只能列角色名字符串，实际含 7'),
    ({"name": "Post", "fields": {"secret": {"type": "string", "read": "admin"}}},
     'schema "Post" 字段 "secret" 的 read ' + RULE_TEXT + '"admin"'),
    ({"name": "Post", "relations": {"author": {"model": "User", "read": "admin"}}},
     'schema "Post" 关系 "author" 的 read ' + RULE_TEXT + '"admin"'),
    ({"name": "Post", "computes": {"score": {"fn": True, "read": "admin"}}},
     'schema "Post" 计算列 "score" 的 read ' + RULE_TEXT + '"admin"'),
    # Inserts kept "a.b" without a context and dropped it with one.
    ({"name": "Post", "fields": {"a.b": "string"}},
     'schema "Post" 的字段名 "a.b" 含 "."：写入时会被当作嵌套路径，无法按该名写入（嵌套字段请在 object 字段的 fields 中声明）'),
    ({"name": "Post", "fields": {"$a": "string"}},
     'schema "Post" 的字段名 "$a" 以 "$" 开头：更新时会被当作操作符，无法按该名写入'),
    ({"name": "Post", "fields": {"": "string"}},
     'schema "Post" 的字段名 "" 没有可用的物理列名（只含空白、分隔符或非 ASCII 字符），SQL 无法存放该字段'),
    ({"name": "Post", "fields": {"ö": "string"}},
     'schema "Post" 的字段名 "ö" 没有可用的物理列名（只含空白、分隔符或非 ASCII 字符），SQL 无法存放该字段'),
    ({"name": "Ä"},
     'schema "Ä" 的 collection "Ä" 没有可用的物理表名（只含空白、分隔符或非 ASCII 字符；未声明 collection 时即 name）'),
    # Nested declarations are never checked: their rules would open the field.
    ({"name": "Post", "fields": {"meta": {"type": "object", "fields": {
        "note": {"type": "string", "read": ["admin"], "write": ["admin"]}}}}},
     'schema "Post" 字段 "meta.note" 的嵌套声明含规则键 "read"：嵌套字段上的规则不会生效，它对能读写 "meta" 的每个调用方开放'
     '（拒绝；请把规则写在顶层字段 "meta" 上，或把它声明为顶层字段）'),
    ({"name": "Post", "fields": {"meta": {"type": "object", "fields": {
        "a": {"type": "object", "fields": {"b": {"type": "string", "Write": "admin"}}}}}}},
     'schema "Post" 字段 "meta.a.b" 的嵌套声明含规则键 "Write"：嵌套字段上的规则不会生效，它对能读写 "meta" 的每个调用方开放'
     '（拒绝；请把规则写在顶层字段 "meta" 上，或把它声明为顶层字段）'),
    # Meant as "nobody reads it", an empty list reads as no rule.
    ({"name": "Post", "fields": {"secret": {"type": "string", "read": [], "write": []}}},
     'schema "Post" 字段 "secret" 的 read 规则是空列表：空列表与不写 read 一样随模型放行，并不表示「无人可读」'
     '（拒绝；删去 read 表示能读模型者皆可读，只许内部调用读取请列出一个无人持有的角色，或列出可读的角色，如 ["admin"]）'),
    # A misspelt rule key, ignored, leaves the rule out.
    ({"name": "Post", "raed": ["admin"], "write": ["admin"]}, look_alike('schema "Post"', "raed", "read")),
    ({"name": "Post", "Read": None}, look_alike('schema "Post"', "Read", "read")),
    ({"name": "Post", "wirte": "admin"}, look_alike('schema "Post"', "wirte", "write")),
    ({"name": "Post", "fields": {"salary": {"type": "number", "Read": ["admin"]}}},
     look_alike('schema "Post" 字段 "salary"', "Read", "read")),
    ({"name": "Post", "fields": {"salary": {"type": "number", "writes": ["admin"]}}},
     look_alike('schema "Post" 字段 "salary"', "writes", "write")),
    ({"name": "Post", "relations": {"author": {"model": "User", "raed": ["admin"]}}},
     look_alike('schema "Post" 关系 "author"', "raed", "read")),
    ({"name": "Post", "computes": {"score": {"fn": True, "READ": ["admin"]}}},
     look_alike('schema "Post" 计算列 "score"', "READ", "read")),
    # Every read would hand the relation back emptied.
    ({"name": "Post", "relations": {"author": {"model": "User", "type": "one", "localField": "uid"}},
      "computes": {"mail": {"asyncFn": True, "depends": ["title", "author.profile.email"]}}},
     'schema "Post" 计算列 "mail" 的 depends "author.profile.email" 经过关系 "author"：点号路径只取字段，不进入关系'
     '（拒绝；关系的字段请写作 "author { profile.email }"）'),
    # Engines that compare column names without case take it for the presence column.
    ({"name": "Post", "fields": {"__PRESENT": "string"}},
     'schema "Post" 的字段名 "__PRESENT" 落在保留的存在列 __present 上（列名不分大小写的引擎视其为同一列），SQL 无法存放该字段'),
    ({"name": "Post", "fields": {"__present": "string"}},
     'schema "Post" 的字段名 "__present" 落在保留的存在列 __present 上（列名不分大小写的引擎视其为同一列），SQL 无法存放该字段'),
], ids=["model-rule-text", "model-rule-object", "rule-without-names", "field-rule-text", "relation-rule-text",
        "compute-rule-text", "dotted-field", "dollar-field", "empty-field", "field-without-physical-name",
        "collection-without-physical-name", "nested-rule", "nested-rule-text-deeper", "field-read-empty",
        "model-raed", "model-Read-null", "model-wirte-text", "field-Read", "field-writes", "relation-raed",
        "compute-READ", "depends-through-relation", "presence-column-upper", "presence-column"])
def test_a_definition_mistake_is_refused_at_registration(reg, defn, message):
    assert refusal(lambda: reg.register(defn)) == message
    assert reg.list() == []


def test_definitions_stay_lenient_where_nothing_opens(reg):
    # Unknown keys, a null rule and names beyond ASCII with a physical form
    # are taken as before; the host checks what was understood.
    reg.register({"name": "Café", "read": None, "colour": "blue",
                  "fields": {"tö": {"type": "string", "read": ["admin"], "hint": 1}, "n": "number"}})
    assert reg.readable_fields("Café", MEMBER) == ["createdAt", "n", "updatedAt"]
    assert reg.can_read("Café", MEMBER)
    # Keys near a rule key that hold no list or text, nested keys that are no
    # rules, a model's empty read list and a nested null rule stay as before.
    reg.register({"name": "Note", "read": [], "ready": True, "site": {"a": 1}, "role": "x",
                  "fields": {"meta": {"type": "object", "fields": {"lang": {"type": "string", "read": None},
                                                                 "tags": "array"}}},
                  "relations": {"author": {"model": "User", "read": []}}})
    assert reg.readable_fields("Note", MEMBER) == ["createdAt", "meta", "updatedAt"]
    assert reg.can_read("Note", MEMBER)
    # A dotted depends into an object field, a relation's fields in selection
    # form and a field that only starts like the presence column stay.
    reg.register({"name": "Card", "fields": {"meta": "object", "__presentx": "string"},
                  "relations": {"author": {"model": "User", "type": "one"}},
                  "computes": {"c": {"asyncFn": True, "depends": ["meta.lang", "author { email }"]}}})
    assert reg.has("Card")


# ---------------------------------------------------------------- one table per model

ADMIN_NOTE = {"name": "AdminNote", "collection": "adminNotes", "read": ["admin"], "write": ["admin"]}
PUBLIC_NOTE = {"name": "PublicNote", "collection": "admin_notes"}
ONE_TABLE = ("表名冲突: schema `PublicNote`（collection admin_notes）与 schema `AdminNote`（collection adminNotes）"
             "在 (default, None, None) 映射到同一 SQL 表 admin_notes")


def register_apart(r, defns):
    for d in defns:
        r.register(d)


def register_together(r, defns):
    r.register_batch([{"defn": d, "location": {"source": "default"}} for d in defns], None)


@pytest.mark.parametrize("register", [register_apart, register_together], ids=["one-by-one", "batch"])
@pytest.mark.parametrize("defns, message", [
    ([ADMIN_NOTE, PUBLIC_NOTE], ONE_TABLE),
    ([{"name": "Post"}, {"name": "post"}],
     "表名冲突: schema `post`（collection post）与 schema `Post`（collection Post）在 (default, None, None) 映射到同一 SQL 表 post"),
    # Post's removals archive into post_deleted, which the second model holds.
    ([{"name": "Post", "collection": "post"}, {"name": "Bin", "collection": "post_deleted"}],
     "定位冲突: (default, None, None, post_deleted) 已被 schema `PostDeleted` 占用"),
    ([{"name": "Bin", "collection": "post_deleted"}, {"name": "Post", "collection": "Post"}],
     "表名冲突: schema `PostDeleted`（collection Post_deleted）与 schema `Bin`（collection post_deleted）"
     "在 (default, None, None) 映射到同一 SQL 表 post_deleted"),
], ids=["camel-and-snake", "letter-case", "twin-after-model", "twin-before-model"])
def test_two_models_on_one_table_are_refused(reg, register, defns, message):
    assert refusal(lambda: register(reg, defns)) == message
    # The batch commits nothing; one by one, the first model stays alone.
    assert reg.list() in ([], [defns[0]["name"], defns[0]["name"] + "Deleted"])


def test_two_models_on_one_table_are_refused_by_load_planning(reg):
    config = {"sources": {"main": {"kind": "sqlite", "databases": ["app"]}}, "defs": ["defs"]}
    files = [{"rel": "app/admin.json", "defn": ADMIN_NOTE}, {"rel": "app/public.json", "defn": PUBLIC_NOTE}]
    assert refusal(lambda: reg.plan_load(config, files)) == (
        "ERR:LOAD 表名冲突: schema `PublicNote`（collection admin_notes）与 schema `AdminNote`（collection adminNotes）"
        "在 (main, Some(\"app\"), None) 映射到同一 SQL 表 admin_notes")


def test_a_link_onto_another_models_table_is_refused(reg):
    config = {"sources": {"main": {"kind": "sqlite", "databases": ["app"]},
                          "side": {"kind": "sqlite", "databases": ["side"]}},
              "defs": ["defs"],
              "links": {"PublicNote": [{"source": "side", "role": "primary"}, {"source": "main", "role": "replica"}]}}
    reg.register_batch([{"defn": ADMIN_NOTE, "location": {"source": "main", "database": "app"}},
                        {"defn": PUBLIC_NOTE, "location": {"source": "side", "database": "side"}}], None)
    # The archive twins follow their models and meet first.
    assert refusal(lambda: reg.apply_link_decls(config)) == (
        "表名冲突: schema `PublicNoteDeleted`（collection admin_notes_deleted）与 schema `AdminNoteDeleted`"
        "（collection adminNotes_deleted）在 (main, Some(\"app\"), None) 映射到同一 SQL 表 admin_notes_deleted")


def test_one_table_at_different_places_stays_allowed(reg):
    register_together(reg, [ADMIN_NOTE])
    reg.register_batch([{"defn": PUBLIC_NOTE, "location": {"source": "default", "database": "other"}}], None)
    plan = reg.plan_query("PublicNote { _id }", None, MEMBER)
    assert plan["commands"][0]["collection"] == "admin_notes"


# ---------------------------------------------------------------- engine limits at load

def load_config(kind):
    return {"sources": {"main": {"kind": kind, "databases": ["app"]}}, "defs": ["defs"]}


@pytest.mark.parametrize("kind, defn, message", [
    ("pg", {"name": "A", "collection": "p" * 64},
     "ERR:LOAD app/a.json: schema `A` 的表 \"{0}\"（SQL 名 {0}）超出数据源 main（postgres）的标识符长度上限 63 字节"
     "（会被截断为另一个名字）".format("p" * 64)),
    # Only the first removal would have met the twin's table.
    ("pg", {"name": "A", "collection": "t" * 56},
     "ERR:LOAD app/a.json: schema `A` 的归档表 \"{0}\"（SQL 名 {0}）超出数据源 main（postgres）的标识符长度上限 63 字节"
     "（会被截断为另一个名字）".format("t" * 56 + "_deleted")),
    ("mysql", {"name": "A", "_isArchive": True, "fields": {"f" * 65: "string"}},
     "ERR:LOAD app/a.json: schema `A` 的字段 \"{0}\"（SQL 名 {0}）超出数据源 main（mysql）的标识符长度上限 64 个字符"
     "（会被截断为另一个名字）".format("f" * 65)),
], ids=["pg-table", "pg-archive-twin", "mysql-column"])
def test_names_an_engine_would_cut_are_refused_at_load(reg, kind, defn, message):
    assert refusal(lambda: reg.plan_load(load_config(kind), [{"rel": "app/a.json", "defn": defn}])) == message


@pytest.mark.parametrize("kind, defn", [
    ("pg", {"name": "A", "collection": "t" * 55, "fields": {"g" * 63: "string"}}),
    ("mysql", {"name": "A", "collection": "c" * 64, "_isArchive": True, "fields": {"f" * 64: "string"}}),
    ("mongo", {"name": "A", "collection": "x" * 300}),
], ids=["pg-at-limit", "mysql-at-limit", "no-sql-engine"])
def test_names_within_the_limits_load(reg, kind, defn):
    items = reg.plan_load(load_config(kind), [{"rel": "app/a.json", "defn": defn}])
    reg.register_batch(items, None)
    assert reg.has("A")


# ---------------------------------------------------------------- RBAC policies

GRANT = {"role": "member", "model": "Post", "actions": ["read"]}
GRANT_KEYS = "（仅支持 role / model / actions / readFields / writeFields / ownerOnly / condition）"


POLICY_KEYS = "（仅支持 mode / roles / grants）"
UNREGISTERED = 'RBAC grants[0] 的模型 "{}" 未注册：该 grant 管不到任何模型，它的限制不会生效（拒绝；请先注册模型再设置策略{}）'
CLOSE = '，或改为已注册的 "{}"'


def grant_with(extra):
    return {"grants": [{**GRANT, **extra}]}


@pytest.mark.parametrize("policy, message", [
    (grant_with({"readfields": ["title"]}), 'RBAC grants[0] 含未知键 "readfields"' + GRANT_KEYS),
    (grant_with({"writefields": ["title"]}), 'RBAC grants[0] 含未知键 "writefields"' + GRANT_KEYS),
    (grant_with({"conditon": {"team": "a"}}), 'RBAC grants[0] 含未知键 "conditon"' + GRANT_KEYS),
    (grant_with({"ownerOnyl": True}), 'RBAC grants[0] 含未知键 "ownerOnyl"' + GRANT_KEYS),
    (grant_with({"ownerOnly": "yes"}), 'RBAC grants[0].ownerOnly 必须是布尔值，实际 "yes"'),
    (grant_with({"ownerOnly": 1}), "RBAC grants[0].ownerOnly 必须是布尔值，实际 1"),
    # Without its grants an overlay policy limits nobody.
    ({"grant": [GRANT]}, 'RBAC 策略含未知键 "grant"' + POLICY_KEYS),
    ({"mdoe": "enforce", "roles": {"member": {}}, "grants": [GRANT]}, 'RBAC 策略含未知键 "mdoe"' + POLICY_KEYS),
    # A grant for a model nobody registered limits nothing.
    (grant_with({"model": "Psot", "readFields": ["_id", "title"]}), UNREGISTERED.format("Psot", CLOSE.format("Post"))),
    (grant_with({"model": "post"}), UNREGISTERED.format("post", CLOSE.format("Post"))),
    (grant_with({"model": "Comment"}), UNREGISTERED.format("Comment", "")),
    # In enforce mode a role outside `roles` held alone is limited by nothing.
    ({"mode": "enforce", "roles": {"member": {}}, "grants": [GRANT, {**GRANT, "role": "viewer",
                                                                      "readFields": ["_id", "title"]}]},
     'RBAC grants[1] 的角色 "viewer" 不在 roles 中：enforce 模式只管 roles 列出的角色，只持有该角色的调用方不受任何限制，'
     'grant 的限制也不生效（拒绝；请把 "viewer" 列入 roles）'),
], ids=["readfields", "writefields", "conditon", "owneronyl", "owner-only-text", "owner-only-number",
        "policy-grant", "policy-mdoe", "model-misspelt", "model-letter-case", "model-unregistered",
        "enforce-unmanaged-role"])
def test_a_grant_mistake_is_refused_by_set_rbac(reg, policy, message):
    reg.register({"name": "Post", "fields": {"title": "string", "team": "string"}})
    narrow = {"grants": [{**GRANT, "readFields": ["title"]}]}
    reg.set_rbac(narrow)
    assert refusal(lambda: reg.set_rbac(policy)) == message
    # The policy in force is kept, and a view refuses the same policy.
    assert reg.rbac_readable_fields("Post", MEMBER) == ["title"]
    assert refusal(lambda: reg.with_policy({"rbac": policy})) == message


def test_a_correct_grant_keeps_its_answers(reg):
    reg.register({"name": "Post", "fields": {"title": "string", "team": "string"}})
    reg.set_rbac({"grants": [{**GRANT, "readFields": ["title"], "ownerOnly": False, "condition": {"team": "a"}}]})
    assert reg.rbac_readable_fields("Post", MEMBER) == ["title"]
    assert reg.rbac_row_condition("Post", "read", MEMBER) == {"team": "a"}
    # "*" needs no model, and an archive twin is registered with its model.
    policy = {"mode": "enforce", "roles": {"member": {}, "auditor": {}},
              "grants": [{**GRANT, "model": "PostDeleted"}, {"role": "auditor", "model": "*", "actions": ["read"]}]}
    reg.set_rbac(policy)
    assert ov.Registry().with_policy({"rbac": {"grants": [{**GRANT, "model": "*"}]}}).rbac_enabled()
    assert reg.rbac_can("PostDeleted", "read", MEMBER) and not reg.rbac_can("Post", "read", MEMBER)


def test_a_policy_set_before_its_models_is_refused(reg):
    # Models register before the policy that names them.
    message = UNREGISTERED.format("Post", "")
    assert refusal(lambda: reg.set_rbac({"grants": [GRANT]})) == message
    assert refusal(lambda: reg.with_policy({"rbac": {"grants": [GRANT]}})) == message
    reg.register({"name": "Post"})
    reg.set_rbac({"grants": [GRANT]})
    assert reg.rbac_enabled()


# ---------------------------------------------------------------- query text

@pytest.fixture
def notes():
    r = ov.Registry()
    for d in [{"name": "Ärger", "fields": {"t": "string"}}, {"name": "rger", "collection": "grudges", "fields": {"t": "string"}},
              {"name": "Café", "collection": "cafes", "fields": {"tö": "string", "n": "number"},
               "relations": {"notes": {"model": "Num", "foreignField": "cafe"}}},
              {"name": "Num", "fields": {"n": "number", "cafe": "string"}}]:
        r.register(d)
    return r


@pytest.mark.parametrize("gql, collection, projected", [
    ("Ärger { t }", "Ärger", "t"),
    ("Café { tö }", "cafes", "tö"),
], ids=["model-beyond-ascii", "field-beyond-ascii"])
def test_the_query_text_reads_the_names_registration_takes(notes, gql, collection, projected):
    command = notes.plan_query(gql, None, MEMBER)["commands"][0]
    assert command["collection"] == collection
    assert command["pipeline"] == [{"$project": {"_id": 1, projected: 1}}]


PARSE = "ERR_GQL_PARSE:"
ROOT_ARGS = "（可用参数: condition / group / having / limit / pipeline / skip / sort）"
UNREAD = "（名字由字母、数字、_、$、. 组成且不以数字开头；参数值写作 @名字，值放在 params 中）"


@pytest.mark.parametrize("gql, params, message", [
    # Each of these read every row.
    ("Num(where: @c) { n }", {"c": {"n": 1}}, PARSE + '查询 没有参数 "where" 位置 2' + ROOT_ARGS),
    ("Num(filter: @c) { n }", {"c": {"n": 1}}, PARSE + '查询 没有参数 "filter" 位置 2' + ROOT_ARGS),
    ("Num(Condition: @c) { n }", {"c": {"n": 1}}, PARSE + '查询 没有参数 "Condition" 位置 2' + ROOT_ARGS),
    ("Num(condition: c) { n }", {"c": {"n": 1}},
     PARSE + "参数 condition 的值须写作 @名字（值放在 params 中），实际 id(c) 位置 4"),
    ("Num(condition: ) { n }", {}, PARSE + "参数 condition 的值须写作 @名字（值放在 params 中），实际 p()) 位置 4"),
    ("Café { notes(group: @g) { n } }", {"g": {"by": "n"}},
     PARSE + '关系 "notes" 没有参数 "group" 位置 4（可用参数: condition / limit / skip / sort）'),
    # Skipping what it cannot read, the text named another field or model.
    ("Num { first-name }", {}, PARSE + '无法读取 "-name" 位置 3' + UNREAD),
    ("Num(limit: 10) { n }", {}, PARSE + '无法读取 "10" 位置 4' + UNREAD),
    # A second root was dropped: the host got one model's rows for two.
    ("Num { n } Café { n }", {}, PARSE + '根查询之后多出 "Café" 位置 4（一个查询文本只含一个根模型）'),
], ids=["where", "filter", "capitalised", "bare-value", "missing-value", "relation-group", "dash", "number",
        "second-root"])
def test_a_query_text_mistake_is_a_parse_error(notes, gql, params, message):
    assert refusal(lambda: notes.plan_query(gql, params, MEMBER)) == message


@pytest.mark.parametrize("gql", ["Num(condition: @c) { n }", "Café { notes(condition: @c) { n } }"],
                         ids=["root", "relation"])
@pytest.mark.parametrize("value", ["n", 5, [{"n": 1}], True], ids=["text", "number", "list", "bool"])
def test_a_condition_that_is_not_an_object_is_refused(notes, gql, value):
    kind = {str: "string", int: "number", list: "array", bool: "boolean"}[type(value)]
    assert refusal(lambda: notes.plan_query(gql, {"c": value}, MEMBER)) == f"条件必须是对象，收到 {kind}"


# ---------------------------------------------------------------- contexts

CTX_CALLS = [
    lambda r, ctx: r.plan_query("Num { n }", None, ctx),
    lambda r, ctx: r.plan_insert("Num", {"n": 1}, now=1, new_id="x", ctx=ctx),
    lambda r, ctx: r.can_read("Num", ctx),
    lambda r, ctx: r.register_with_ctx({"name": "Other"}, ctx),
]


@pytest.mark.parametrize("call", CTX_CALLS, ids=["plan_query", "plan_insert", "can_read", "register_with_ctx"])
@pytest.mark.parametrize("ctx, message", [
    ({"userId": 7, "roles": ["member"]}, "ctx 的 userId 必须是 str 或 None，实际为 int"),
    ({"userId": True}, "ctx 的 userId 必须是 str 或 None，实际为 bool"),
    ({"userId": ["u1"]}, "ctx 的 userId 必须是 str 或 None，实际为 list"),
    ({"userId": "u1", "roles": "member"}, "ctx 的 roles 必须是 str 的 list 或 tuple，或 None，实际为 str"),
    ({"userId": "u1", "roles": ["member", 1]}, "ctx 的 roles 只能含 str，实际含 int"),
    ({"role": ["admin"]}, "ctx 的 role 必须是 str 或 None，实际为 list"),
], ids=["user-number", "user-bool", "user-list", "roles-text", "roles-number-inside", "role-list"])
def test_a_context_of_the_wrong_type_is_a_type_error(notes, call, ctx, message):
    with pytest.raises(TypeError) as e:
        call(notes, ctx)
    assert str(e.value) == message


def test_a_context_with_none_members_reads_as_without_them(notes):
    assert notes.readable_fields("Num", {"userId": None, "roles": None, "role": None}) == \
        notes.readable_fields("Num", {})
    assert notes.can_read("Num", {"userId": "u1", "roles": ("member",)})
