import inspect

import pytest

import orvane_py as ov


@pytest.fixture(scope="module")
def reg():
    return ov.Registry()


OFFSET = "users(skip: @s, limit: @l) { name }"


@pytest.mark.parametrize(
    "gql, params, expected",
    [
        ("users", {"page": 2, "pageSize": 20}, {"page": 2, "pageSize": 20}),
        ("users", {"page": "1.9"}, {"page": 1, "pageSize": 50}),
        ("users", {"pageSize": 10000}, {"page": 0, "pageSize": 5000}),
        ("users", {"pageSize": 0}, {"page": 0, "pageSize": 50}),
        ("users", {"pageSize": 2.5, "page": -1}, {"page": 0, "pageSize": 2}),
        (OFFSET, {"s": 45, "l": 20}, {"page": 2, "pageSize": 20}),
        (OFFSET, {"s": 45, "l": False}, {"page": 0, "pageSize": 50}),
        (OFFSET, {"s": -45, "l": 20}, {"page": 0, "pageSize": 20}),
        (OFFSET, None, {"page": 0, "pageSize": 50}),
    ],
    ids=["page-mode", "page-text", "size-capped", "size-zero", "size-fraction-negative-page",
         "offset", "offset-false-limit", "offset-negative-skip", "params-none"],
)
def test_resolve_page(reg, gql, params, expected):
    got = reg.resolve_page(gql, params)
    assert got == expected
    assert all(type(v) is int for v in got.values())


def test_resolve_page_signature_and_keywords(reg):
    assert str(inspect.signature(reg.resolve_page)) == "(gql, params=None)"
    assert reg.resolve_page(params={"page": 3}, gql="users") == {"page": 3, "pageSize": 50}


@pytest.mark.parametrize(
    "gql, message",
    [
        ("", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"),
        ("users(limit: 10) { name }",
         "ERR_GQL_PARSE:无法读取 \"10\" 位置 4（名字由字母、数字、_、$、. 组成且不以数字开头；参数值写作 @名字，值放在 params 中）"),
        ("users" + " { a" * 65, "ERR_GQL_PARSE:嵌套层级超限（最多 64 层）位置 129"),
    ],
    ids=["empty", "literal-number", "too-deep"],
)
def test_resolve_page_parse_failure(reg, gql, message):
    # The text is parsed before params are converted: an unconvertible
    # params value does not hide the parse error.
    with pytest.raises(RuntimeError) as info:
        reg.resolve_page(gql, {"bad": object()})
    assert str(info.value) == message
    assert info.value.code == "other"


@pytest.mark.parametrize("gql", [None, 5, b"users"], ids=["none", "int", "bytes"])
def test_resolve_page_needs_text(reg, gql):
    with pytest.raises(TypeError):
        reg.resolve_page(gql)


def test_resolve_page_params_conversion_error_after_parse(reg):
    with pytest.raises(TypeError):
        reg.resolve_page("users", {"bad": object()})
