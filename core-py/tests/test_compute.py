"""Computed-field methods: finishing one document, injecting the dependencies
of asynchronous computed fields and stripping them: conversions, the order of
checks, and the messages that reach the host."""
import inspect

import pytest

import orvane_py as ov
from core_failure import failure

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"

USER = {"name": "User", "timestamps": False,
        "fields": {"name": {"type": "string", "default": "anon"}, "createdBy": "string",
                   "mine": {"type": "string", "read": ["creator"]},
                   "addr": {"type": "object", "fields": {"zip": "string", "city": "string"}}},
        "relations": {"posts": {"model": "Post", "foreignField": "uid"},
                      "ghost": {"model": "Nope", "type": "one"}},
        "computes": {"label": {"fn": True, "fnRef": "lbl", "depends": ["name"]},
                     "score": {"asyncFn": True, "depends": ["posts { title }", "addr.zip"]}}}
POST = {"name": "Post", "timestamps": False, "fields": {"title": "string", "body": "string", "uid": "string"}}


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(USER)
    r.register(POST)
    r.set_fn("lbl", lambda d: "<" + d["name"] + ">")
    return r


@pytest.mark.parametrize("method,signature,doc", [
    ("process_node", "(gql, doc, ctx=None)",
     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`；\n带 ctx 时同步 fn 只拿到该上下文可读的部分"),
    ("inject_depends", "(gql)", "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"),
    ("strip_dep_injected", "(inject_info, items)", "剥离 asyncFn 依赖注入的字段，返回 `{items}`"),
], ids=["process_node", "inject_depends", "strip_dep_injected"])
def test_signatures_and_docs(reg, method, signature, doc):
    assert str(inspect.signature(getattr(reg, method))) == signature
    assert getattr(ov.Registry, method).__doc__ == doc


# ---------------------------------------------------------------- process_node


def test_process_node_finishes_through_host_functions(reg):
    seen = []
    reg.set_fn("lbl", lambda d: seen.append(dict(d)) or "L")
    out = reg.process_node("User { label posts { title } }",
                           {"_id": 1, "extra": 1, "posts": [{"_id": 2, "title": "t", "body": "b"}]})
    assert out == {"doc": {"_id": 1, "label": "L", "posts": [{"title": "t"}]}}
    # The host function saw its dependency filled with the declared default.
    assert seen == [{"_id": 1, "extra": 1, "name": "anon", "posts": [{"_id": 2, "title": "t", "body": "b"}]}]


@pytest.mark.parametrize("ctx,kept", [
    (None, {"mine": "m"}),
    ({"userId": "u1", "roles": ["user"]}, {"mine": "m"}),
    ({"userId": "u2", "roles": ["user"]}, {}),
    ({"roles": ["user"]}, {}),
    ({"userId": "u2", "roles": ["creator"]}, {}),
], ids=["no-context", "owner", "other-user", "no-user-id", "role-named-creator"])
def test_process_node_decides_creator_against_the_document(reg, ctx, kept):
    assert reg.process_node("User { mine }", {"createdBy": "u1", "mine": "m"}, ctx=ctx) == {"doc": kept}


@pytest.mark.parametrize("call,error", [
    # The model is looked up before `ctx` and `doc` are read.
    (lambda r: r.process_node("Nope { a }", {1, 2}, ctx=5), ("Schema 未注册: Nope", "other")),
    (lambda r: r.process_node("User {", {1, 2}, ctx=5), ("ERR_GQL_PARSE:期望 p(}) 但已到达末尾", "other")),
    # A related model that is not registered, though the document lacks it.
    (lambda r: r.process_node("User { ghost { x } }", {}), ("Schema 未注册: Nope", "other")),
], ids=["unknown-model-first", "parse-failure", "unregistered-relation-target"])
def test_process_node_failures(reg, call, error):
    assert failure(lambda: call(reg)) == error


def test_process_node_argument_errors(reg):
    with pytest.raises(TypeError, match="ctx 必须是 dict 或 None"):
        reg.process_node("User { name }", {1, 2}, ctx=[1])  # ctx is read before doc
    with pytest.raises(TypeError, match=UNSUPPORTED):
        reg.process_node("User { name }", {1, 2})
    with pytest.raises(TypeError):
        reg.process_node(b"User { name }", {})
    with pytest.raises(TypeError):
        reg.process_node("User { name }")


@pytest.mark.parametrize("setup,error", [
    (lambda r: r.clear_fns(), "计算列 lbl 未注册同步实现"),
    (lambda r: r.set_fn("lbl", lambda d: 1 / 0), "ZeroDivisionError: division by zero"),
], ids=["not-registered", "raised"])
def test_process_node_host_function_failures(reg, setup, error):
    setup(reg)
    assert failure(lambda: reg.process_node("User { name }", {})) == (error, "other")


# ---------------------------------------------------------------- inject_depends


def test_inject_depends_adds_relations_only(reg):
    out = reg.inject_depends("User { name }")
    assert out == {
        "ast": {"model": "User", "params": {}, "fields": ["name"],
                "relations": {"posts": {"fields": ["title"], "params": {}, "relations": {}}}},
        "injectInfo": {"inject": {"relations": {"posts": "__all__"}}},
        "relDeps": [{"name": "posts", "fields": ["title"]}],
    }
    assert list(out) == ["ast", "injectInfo", "relDeps"]


def test_inject_depends_without_async_computes_changes_nothing(reg):
    assert reg.inject_depends("Post { title }") == {
        "ast": {"model": "Post", "params": {}, "fields": ["title"], "relations": {}},
        "injectInfo": {"inject": {}}, "relDeps": []}


@pytest.mark.parametrize("gql,depends,error", [
    ("Nope { a }", [], "Schema 未注册: Nope"),
    ("M { a }", ["posts {"], "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
], ids=["unknown-model", "dependency-does-not-parse"])
def test_inject_depends_failures(gql, depends, error):
    r = ov.Registry()
    r.register({"name": "M", "relations": {"posts": {"model": "Post"}},
                "computes": {"x": {"asyncFn": True, "depends": depends}}})
    assert failure(lambda: r.inject_depends(gql)) == (error, "other")


# ---------------------------------------------------------------- strip_dep_injected

ITEMS = [{"_id": 1, "posts": [{"title": "t", "body": "b"}], "addr": {"zip": "z", "city": "c"}, "name": "n"}, 7]


@pytest.mark.parametrize("info,expected", [
    ({"inject": {"relations": {"posts": "__all__"}}}, [{"_id": 1, "addr": {"zip": "z", "city": "c"}, "name": "n"}, 7]),
    ({"relations": {"posts": "__all__"}}, [{"_id": 1, "addr": {"zip": "z", "city": "c"}, "name": "n"}, 7]),
    ({"relations": {"posts": ["body"]}},
     [{"_id": 1, "posts": [{"title": "t"}], "addr": {"zip": "z", "city": "c"}, "name": "n"}, 7]),
    # A sub-field injected beside the caller's own paths goes by its path; one
    # of a field the caller did not select goes with the whole field.
    ({"fields": ["addr.zip"]}, [{"_id": 1, "posts": [{"title": "t", "body": "b"}], "addr": {"city": "c"}, "name": "n"}, 7]),
    ({"fields": ["addr"]}, [{"_id": 1, "posts": [{"title": "t", "body": "b"}], "name": "n"}, 7]),
    (None, ITEMS),
    ("junk", ITEMS),
], ids=["wrapped", "bare", "related-fields", "dotted-path", "whole-field", "none", "not-inject-info"])
def test_strip_dep_injected(reg, info, expected):
    assert reg.strip_dep_injected(info, [dict(ITEMS[0], posts=[dict(ITEMS[0]["posts"][0])],
                                              addr=dict(ITEMS[0]["addr"])), 7]) == {"items": expected}


def test_strip_takes_what_inject_depends_gave(reg):
    info = reg.inject_depends("User { name }")["injectInfo"]
    items = [{"name": "n", "posts": []}]
    assert reg.strip_dep_injected(info, items) == reg.strip_dep_injected(info["inject"], items) \
        == {"items": [{"name": "n"}]}
    assert items == [{"name": "n", "posts": []}]  # the caller's list is not changed


@pytest.mark.parametrize("items", [{"a": 1}, None, "s"], ids=["dict", "none", "text"])
def test_strip_items_that_are_not_a_list_become_empty(reg, items):
    assert reg.strip_dep_injected({"fields": ["a"]}, items) == {"items": []}

