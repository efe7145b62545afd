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
