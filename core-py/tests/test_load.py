import inspect

import pytest

import orvane_py as ov

CONFIG = {
    "sources": {
        "main": {"kind": "MySQL", "databases": ["shop"]},
        "pg": {"kind": "PostgreSQL", "databases": ["crm"]},
    },
    "defs": ["defs"],
}


def test_signatures_and_docs():
    r = ov.Registry()
    assert str(inspect.signature(r.plan_load)) == "(config, files)"
    assert str(inspect.signature(r.schema_datasource)) == "(schema_name)"
    assert str(inspect.signature(r.resolve_datasource)) == "(schema_name, config=None)"
    assert ov.Registry.plan_load.__doc__.splitlines() == [
        "目录语义纯规划：`orvane.config.json` + 目录扫描结果 → 定位后的装载项。",
        "",
        "`config` = `{sources, defs}`；`files` = `[{rel, defn}]`（`rel` = 相对 defs-root 的路径）。",
        "返回 `[{defn, location:{source,database,schema}}]`（主在前、其后从；组间按 name 字典序）。",
    ]
    assert ov.Registry.schema_datasource.__doc__ == "schema 声明的数据源名（未声明 → `None`，语义为 `default`）"
    assert ov.Registry.resolve_datasource.__doc__.splitlines() == [
        '解析 schema 绑定的数据源 kind（`"mongo"` / `"mysql"` / `"postgres"` / `"sqlite"`）',
        "",
        '`config` 形状：`{ "sources": { "<name>": "<kind>" } }`；`None` → 单源 Mongo。',
    ]


# ---- plan_load ---------------------------------------------------------------

def test_plan_load_returns_located_items_with_five_location_keys(reg):
    deep = {"name": "Lead", "fields": {"tags": ["a", {"b": None}]}}
    out = reg.plan_load(CONFIG, [
        {"rel": "crm\\public\\lead.json", "defn": deep, "other": 1},
        {"rel": "shop/post.json", "defn": {"name": "Post", "replica": True}},
        {"rel": "shop/sub/post.json", "defn": {"name": "Post"}},
    ])
    assert out == [
        {"defn": deep, "location": {"database": "crm", "priority": None, "role": None, "schema": "public",
                                    "source": "pg"}},
        {"defn": {"name": "Post"}, "location": {"database": "shop", "priority": None, "role": None,
                                                "schema": None, "source": "main"}},
        {"defn": {"name": "Post", "replica": True}, "location": {"database": "shop", "priority": None,
                                                                 "role": None, "schema": None, "source": "main"}},
    ]
    assert [list(item) for item in out] == [["defn", "location"]] * 3
    assert list(out[0]["location"]) == ["database", "priority", "role", "schema", "source"]
    assert reg.list() == []  # planning registers nothing


@pytest.mark.parametrize("files", [[], ()], ids=["list", "tuple"])
def test_plan_load_of_no_files(reg, files):
    assert reg.plan_load(CONFIG, files) == []


@pytest.mark.parametrize("files", [5, None, [5], [{}]], ids=["int", "none", "int-item", "empty-item"])
def test_plan_load_reads_the_configuration_before_files(reg, files):
    with pytest.raises(RuntimeError) as e:
        reg.plan_load({"sources": {}}, files)
    assert str(e.value) == "ERR:LOAD sources 不得为空"
    assert e.value.code == "other"


@pytest.mark.parametrize("files,message", [
    (5, "files 必须是数组"),
    ({"rel": "shop/a.json", "defn": {}}, "files 必须是数组"),
    (["shop/a.json"], "files 项必须是 {rel, defn} 对象"),
    ([{"rel": "shop/a.json", "defn": {"name": "A"}}, None], "files 项必须是 {rel, defn} 对象"),
    ([{}], "files 项缺 rel"),
    ([{"rel": 3, "defn": {"name": "A"}}], "files 项缺 rel"),
    ([{"rel": "shop/a.json"}], "files 项缺 defn"),
], ids=["int", "dict", "str-item", "none-item", "empty-item", "rel-number", "no-defn"])
def test_plan_load_file_shape_errors(reg, files, message):
    with pytest.raises(TypeError) as e:
        reg.plan_load(CONFIG, files)
    assert str(e.value) == message


def test_plan_load_unconvertible_files(reg):
    with pytest.raises(TypeError):
        reg.plan_load(CONFIG, [{"rel": "shop/a.json", "defn": {1, 2}}])


@pytest.mark.parametrize("files,message", [
    ([{"rel": "shop/a.json", "defn": None}], "ERR:LOAD schema 定义必须是对象"),
    ([{"rel": "nowhere/a.json", "defn": {"name": "A"}}],
     "ERR:LOAD 库目录未声明: nowhere（须在 orvane.config.json 的某连接 databases 中列出）"),
    ([{"rel": "shop/a.json", "defn": {"name": "A", "replica": 1}}],
     "ERR:LOAD 主定义缺失: A（同名项均为 replica:true，须恰好一份主）"),
], ids=["defn-none", "undeclared-database", "no-primary"])
def test_plan_load_planning_failures(reg, files, message):
    with pytest.raises(RuntimeError) as e:
        reg.plan_load(CONFIG, files)
    assert str(e.value) == message
    assert e.value.code == "other"


@pytest.mark.parametrize("priority,ok", [
    (3, True), (-(2**63), True), (2**63 - 1, True),
    (1.0, False), ("1", False), (True, False), (2**63, False),
], ids=["int", "min", "max", "float", "str", "bool", "above-range"])
def test_plan_load_link_priority_must_be_a_signed_integer(reg, priority, ok):
    cfg = dict(CONFIG, links={"Post": [{"source": "main", "role": "primary", "priority": priority}]})
    if ok:
        assert reg.plan_load(cfg, []) == []
        return
    with pytest.raises(RuntimeError) as e:
        reg.plan_load(cfg, [])
    assert str(e.value) == "ERR:LOAD links[Post][0] 的 priority 须为整数"


# ---- schema_datasource / resolve_datasource -------------------------------------

def test_schema_datasource(reg):
    reg.register({"name": "Post"})
    assert reg.schema_datasource("Post") is None
    assert reg.schema_datasource(schema_name="PostDeleted") is None
    with pytest.raises(RuntimeError) as e:
        reg.schema_datasource("Nope")
    assert str(e.value) == "Schema 未注册: Nope"
    assert e.value.code == "other"
    with pytest.raises(TypeError):
        reg.schema_datasource(5)


@pytest.mark.parametrize("args,expected", [
    ((), "mongo"),
    ((None,), "mongo"),
    (({"sources": {"default": "PG"}},), "postgres"),
    (({"sources": {"default": "postgresql"}},), "postgres"),
    (({"sources": {"default": "MySQL"}},), "mysql"),
    (({"sources": {"default": "sqlite"}},), "sqlite"),
    (({"sources": {"default": "Memory"}},), "local"),
    (({"sources": {"other": "mysql"}},), "mongo"),
    (({"sources": ["mysql"]},), "mongo"),
    ((5,), "mongo"),
], ids=["absent", "none", "pg", "postgresql", "mysql", "sqlite", "memory", "no-default", "sources-list",
        "not-a-dict"])
def test_resolve_datasource_at_default(reg, args, expected):
    reg.register({"name": "Post"})
    assert reg.resolve_datasource("Post", *args) == expected


@pytest.mark.parametrize("name,config,message", [
    ("Nope", {"sources": {"a": 5}}, "Schema 未注册: Nope"),
    ("Post", {"sources": {"a": 5}}, "数据源 a 的 kind 必须是字符串"),
    ("Post", {"sources": {"default": "ÖRACLE"}}, "不支持的后端: öracle"),
    ("Post", {"sources": {"default": "ԱX"}}, "不支持的后端: աx"),
    ("Post", {"sources": {"a": "Oracle", "b": 5}}, "不支持的后端: oracle"),
], ids=["unknown-schema-first", "kind-not-str", "kind-lower-cased", "kind-armenian", "first-bad-key"])
def test_resolve_datasource_failures(reg, name, config, message):
    reg.register({"name": "Post"})
    with pytest.raises(RuntimeError) as e:
        reg.resolve_datasource(name, config=config)
    assert str(e.value) == message
    assert e.value.code == "other"


def test_resolve_datasource_argument_errors(reg):
    reg.register({"name": "Post"})
    with pytest.raises(TypeError):
        reg.resolve_datasource(b"Post")
    with pytest.raises(TypeError):
        reg.resolve_datasource("Post", {"sources": {1, 2}})


# ---- register_batch / apply_link_decls ------------------------------------------

LINKED = dict(CONFIG, links={
    "Post": [{"source": "main", "role": "primary"},
             {"source": "pg", "database": "crm", "role": "replica", "priority": 1}],
})
FILES = [
    {"rel": "shop/post.json", "defn": {"name": "Post", "collection": "posts"}},
    {"rel": "crm/public/lead.json", "defn": {"name": "Lead"}},
]


def conflict(source, database, schema, collection, owner):
    show = lambda text: "None" if text is None else f'Some("{text}")'
    return f"定位冲突: ({source}, {show(database)}, {show(schema)}, {collection}) 已被 schema `{owner}` 占用"


def test_register_batch_and_link_signatures():
    r = ov.Registry()
    assert str(inspect.signature(r.register_batch)) == "(items, ctx)"
    assert str(inspect.signature(r.apply_link_decls)) == "(config)"
    assert ov.Registry.register_batch.__doc__ == (
        "带定位批量注册（D13 批次唯一）；`items` = `[{defn, location}]`，`ctx=None` = 无上下文。")
    assert ov.Registry.apply_link_decls.__doc__.splitlines() == [
        "装配 `orvane.config.json` 的 `links` 声明（透出 core `Registry::apply_link_decls`；",
        "失败原样上抛，fail-fast）。",
    ]


def test_set_up_sequence_end_to_end(reg):
    items = reg.plan_load(LINKED, FILES)
    assert reg.register_batch(items, None) is None
    assert reg.list() == ["Lead", "LeadDeleted", "Post", "PostDeleted"]
    assert reg.schema_datasource("Post") == "main"
    assert reg.resolve_datasource("Lead", {"sources": {"pg": "PostgreSQL", "main": "mysql"}}) == "postgres"

    assert reg.apply_link_decls(LINKED) is None
    assert reg.apply_link_decls(LINKED) is None  # idempotent
    # The link put Post, and its archive twin, at pg/crm as well.
    for name, collection, owner in [("Other", "posts", "Post"), ("Other", "posts_deleted", "PostDeleted")]:
        with pytest.raises(RuntimeError) as e:
            reg.register_batch([{"defn": {"name": name, "collection": collection, "_isArchive": True},
                                 "location": {"source": "pg", "database": "crm"}}], None)
        assert str(e.value) == conflict("pg", "crm", None, collection, owner)
        assert e.value.code == "other"


def test_links_into_a_held_place_are_refused_and_change_nothing(reg):
    reg.register_batch(reg.plan_load(CONFIG, FILES), None)
    reg.register_batch([{"defn": {"name": "Other", "collection": "posts", "_isArchive": True},
                         "location": {"source": "pg", "database": "crm"}}], None)
    with pytest.raises(RuntimeError) as e:
        reg.apply_link_decls(LINKED)
    assert str(e.value) == conflict("pg", "crm", None, "posts", "Other")
    assert e.value.code == "other"
    # Nothing was linked, and registration goes on working.
    reg.register_batch([{"defn": {"name": "Third", "collection": "posts_deleted", "_isArchive": True},
                         "location": {"source": "pg", "database": "crm"}}], None)


@pytest.mark.parametrize("config,message", [
    (dict(CONFIG, links={"Ghost": [{"source": "main", "role": "primary"}]}),
     "未注册 schema: Ghost（config.links 引用了不存在的 schema）"),
    (dict(CONFIG, links={"Post": [{"source": "main"}]}), "ERR:LOAD links[Post] 必须恰好一条 role=primary（实际 0 条）"),
    (dict(CONFIG, links={"Post": [{"source": "main", "role": "Primary"}]}),
     "未知链路角色: Primary（仅 primary/replica/cache/archive）"),
    ({"sources": {}}, "ERR:LOAD sources 不得为空"),
], ids=["unregistered", "no-primary", "unknown-role", "bad-config"])
def test_apply_link_decls_failures(reg, config, message):
    reg.register_batch(reg.plan_load(CONFIG, FILES), None)
    with pytest.raises(RuntimeError) as e:
        reg.apply_link_decls(config)
    assert str(e.value) == message
    assert e.value.code == "other"


def test_views_refuse_registration_and_links_but_not_empty_links(reg):
    reg.register_batch(reg.plan_load(CONFIG, FILES), None)
    view = reg.with_policy({})
    readonly = "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）"
    for call in (lambda: view.register_batch([], None), lambda: view.apply_link_decls(LINKED)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == readonly
        assert e.value.code == "other"
    assert view.apply_link_decls(CONFIG) is None


# How a location was read shows in the conflict it causes: A and then B are
# registered with the same collection at the location.
@pytest.mark.parametrize("location,place", [
    ({}, ("default", None, None)),
    ({"source": "", "database": "", "schema": ""}, ("default", None, None)),
    ({"source": None, "database": None, "schema": None, "role": None, "priority": None}, ("default", None, None)),
    ({"source": "s", "database": "d", "schema": "x", "other": 1}, ("s", "d", "x")),
    ({"source": "s", "role": "", "priority": 3}, ("s", None, None)),
    ({"source": "s", "role": "cache", "priority": -(2**63)}, ("s", None, None)),
    ({"source": "s", "role": "archive", "priority": 2**63 - 1}, ("s", None, None)),
], ids=["empty", "empty-texts", "nones", "full", "empty-role", "min-priority", "max-priority"])
def test_location_reading(reg, location, place):
    reg.register_batch([{"defn": {"name": "A", "collection": "c"}, "location": location}], None)
    with pytest.raises(RuntimeError) as e:
        reg.register_batch([{"defn": {"name": "B", "collection": "c"}, "location": location}], None)
    assert str(e.value) == conflict(*place, "c", "A")


@pytest.mark.parametrize("location,error,message", [
    (None, TypeError, "location 必须是对象"),
    (["default"], TypeError, "location 必须是对象"),
    ({"role": 5}, TypeError, "location.role 必须是字符串"),
    ({"role": 5, "priority": "1"}, TypeError, "location.role 必须是字符串"),
    ({"role": "Primary", "priority": "1"}, RuntimeError, "未知链路角色: Primary（仅 primary/replica/cache/archive）"),
    ({"priority": 3.0}, TypeError, "location.priority 必须是整数"),
    ({"priority": True}, TypeError, "location.priority 必须是整数"),
    ({"priority": "1"}, TypeError, "location.priority 必须是整数"),
    ({"priority": 2**63}, TypeError, "location.priority 必须是整数"),
    # Past the 64-bit integers conversion refuses the value, naming its place.
    ({"priority": -(2**63) - 1}, OverflowError, 'items[0]["location"]["priority"] 的整数超出 64 位整数范围（-2^63 到 2^64-1），存储无法精确保存，拒绝转换'),
    ({"priority": 2**70}, OverflowError, 'items[0]["location"]["priority"] 的整数超出 64 位整数范围（-2^63 到 2^64-1），存储无法精确保存，拒绝转换'),
    ({"priority": [1], "source": 5}, TypeError, "location.priority 必须是整数"),
    ({"source": 5, "database": 5}, TypeError, "location.source 必须是字符串"),
    ({"database": 7}, TypeError, "location.database 必须是字符串"),
    ({"database": False}, TypeError, "location.database 必须是字符串"),
    ({"schema": []}, TypeError, "location.schema 必须是字符串"),
], ids=["none", "list", "role-int", "role-before-priority", "unknown-role-first", "priority-float", "priority-bool",
        "priority-str", "priority-above", "priority-below", "priority-huge", "priority-before-source",
        "source-before-database", "database-int", "database-false", "schema-list"])
def test_location_refusals(reg, location, error, message):
    with pytest.raises(error) as e:
        reg.register_batch([{"defn": {"name": "A"}, "location": location}], None)
    assert str(e.value) == message
    if error is RuntimeError:
        assert e.value.code == "other"
    assert reg.list() == []


@pytest.mark.parametrize("items,message", [
    ({"defn": {"name": "A"}, "location": {}}, "items 必须是数组"),
    (5, "items 必须是数组"),
    ([{"defn": {"name": "A"}, "location": {}}, "A"], "items 项必须是 {defn, location} 对象"),
    ([{}], "items 项缺 defn"),
    ([{"location": {}}], "items 项缺 defn"),
    ([{"defn": {"name": "A"}}], "items 项缺 location"),
    ([{"defn": {"name": "A"}, "location": {}}, {"defn": None, "location": 5}], "location 必须是对象"),
], ids=["dict", "int", "str-item", "empty-item", "no-defn", "no-location", "later-location"])
def test_register_batch_item_shape_errors(reg, items, message):
    with pytest.raises(TypeError) as e:
        reg.register_batch(items, 5)  # the items are read before ctx
    assert str(e.value) == message
    assert reg.list() == []


def test_register_batch_accepts_tuples_and_takes_a_context(reg):
    reg.set_meta_policy(True, ["admin"])
    items = ({"defn": {"name": "A"}, "location": {"source": "s"}},)
    with pytest.raises(RuntimeError) as e:
        reg.register_batch(items, None)
    assert str(e.value) == "ERR_PERMISSION: 无权注册或覆盖定义 A"
    assert e.value.code == "permission_denied"
    with pytest.raises(TypeError):
        reg.register_batch(items, 5)
    with pytest.raises(TypeError):
        reg.register_batch(items)
    reg.register_batch(items, ctx={"role": "admin"})
    assert reg.list() == ["A", "ADeleted"]
    assert reg.schema_datasource("ADeleted") == "s"


@pytest.mark.parametrize("items,message", [
    ([{"defn": 5, "location": {}}], "schema 定义必须是对象"),
    ([{"defn": {"name": "A"}, "location": {}}, {"defn": {"name": "A"}, "location": {"source": "b"}}],
     "同名主定义重复: A（同一装载批次内 name 必须唯一，从定义请用 replica: true）"),
    ([{"defn": {"name": "A", "replica": True}, "location": {}}],
     "未找到主 schema: A（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）"),
    ([{"defn": {"name": "A", "collection": "c"}, "location": {}}, {"defn": {"name": "B", "collection": "c"}, "location": {}}],
     "定位冲突: (default, None, None, c) 已被 schema `A` 占用"),
], ids=["not-object", "duplicate", "replica-only", "conflict"])
def test_register_batch_core_failures(reg, items, message):
    with pytest.raises(RuntimeError) as e:
        reg.register_batch(items, None)
    assert str(e.value) == message
    assert e.value.code == "other"
    assert reg.list() == []


class IteratedItems(list):
    """A list whose items are what it iterates, not what it stores."""

    def __init__(self, items):
        super().__init__()
        self.items = items

    def __iter__(self):
        return iter(self.items)


UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
A = {"defn": {"name": "A"}, "location": {}}


def nested(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


# The items are read one by one as they convert; the faults still come as if
# the whole list converted first and was then read item by item: any item's
# conversion fault, then the first misshapen item's fault, then the batch's own.
@pytest.mark.parametrize("wrap", [list, tuple, IteratedItems], ids=["list", "tuple", "list-subclass"])
@pytest.mark.parametrize("items,error,message", [
    ([{}, {"defn": {"name": "B"}, "location": {}, "x": object()}], TypeError, UNSUPPORTED),
    ([{"defn": {"name": "B"}, "location": {"role": "Primary"}}, {"defn": {1}, "location": {}}], TypeError, UNSUPPORTED),
    ([A, A, {"defn": {"name": "C", "x": nested(999)}, "location": {}}], TypeError, "嵌套深度超过上限 1000 层，拒绝转换"),
    ([A, A, {"defn": {"name": "C"}}], TypeError, "items 项缺 location"),
    ([{"defn": 5, "location": {}}, A, {"defn": {"name": "C"}, "location": {"role": "Primary"}}], RuntimeError,
     "未知链路角色: Primary（仅 primary/replica/cache/archive）"),
    ([A, {"defn": {"name": "B", "timestamps": 5}, "location": {}}, A], RuntimeError,
     "同名主定义重复: A（同一装载批次内 name 必须唯一，从定义请用 replica: true）"),
], ids=["conversion-after-misshapen", "conversion-after-bad-role", "depth-after-duplicate",
        "misshapen-after-duplicate", "bad-role-after-bad-definition", "duplicate-after-bad-build"])
def test_register_batch_faults_come_in_item_order(reg, wrap, items, error, message):
    with pytest.raises(error) as e:
        reg.register_batch(wrap(items), None)
    assert str(e.value) == message
    assert reg.list() == []


@pytest.mark.parametrize("wrap", [list, tuple, IteratedItems], ids=["list", "tuple", "list-subclass"])
def test_register_batch_items_nest_as_one_value(reg, wrap):
    # An item's definition counts its depth from the list of items.
    reg.register_batch(wrap([{"defn": {"name": "A", "x": nested(998)}, "location": {}}]), None)
    assert reg.list() == ["A", "ADeleted"]
    with pytest.raises(TypeError) as e:
        reg.register_batch(wrap([{"defn": {"name": "B", "x": nested(999)}, "location": {}}]), None)
    assert str(e.value) == "嵌套深度超过上限 1000 层，拒绝转换"
    assert reg.list() == ["A", "ADeleted"]


def test_register_batch_reads_what_a_list_subclass_iterates(reg):
    items = IteratedItems([{"defn": {"name": "B"}, "location": {"source": "s"}}, {"defn": {"name": "C"}, "location": {}}])
    items.append(A)
    reg.register_batch(items, None)
    assert reg.list() == ["B", "BDeleted", "C", "CDeleted"]
    assert reg.schema_datasource("B") == "s"
