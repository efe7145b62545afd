import pytest

import orvane_py as ov

POST = {"name": "Post", "fields": {"title": "string"}}


def test_new_registry_defaults(reg):
    assert reg.list() == []
    assert reg.has("Post") is False
    assert reg.profile() == "standard"
    assert reg.require_context() is False
    assert reg.can_register(None) is True


def test_register_list_clear_and_reregister(reg):
    reg.register(POST)
    reg.register({"name": "Tag"})
    reg.register(POST)
    assert reg.list() == ["Post", "PostDeleted", "Tag", "TagDeleted"]
    assert reg.has("PostDeleted") and not reg.has("post")
    reg.clear_schemas()
    assert reg.list() == []
    reg.register(POST)
    assert reg.list() == ["Post", "PostDeleted"]


@pytest.mark.parametrize("defn,message", [
    ([1], "schema 定义必须是对象"),
    ({"fields": {}}, "schema 缺少 name"),
    ({"name": "A", "timestamps": "MS"}, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"MS\""),
    ({"name": "A", "fields": {"userName": "string", "user_name": "string"}}, None),
], ids=["not-object", "no-name", "bad-timestamps", "name-conflict"])
def test_register_failures_are_runtime_errors_with_code_other(reg, defn, message):
    with pytest.raises(RuntimeError) as e:
        reg.register(defn)
    assert e.value.code == "other"
    if message is not None:
        assert str(e.value) == message
    assert reg.list() == []


def test_register_unconvertible_definition(reg):
    with pytest.raises(TypeError):
        reg.register({"name": "A", "fields": {1, 2}})


def test_meta_policy_gates_registration(reg):
    reg.set_meta_policy(True, ["admin"])
    with pytest.raises(RuntimeError) as e:
        reg.register(POST)
    assert e.value.code == "permission_denied"
    assert str(e.value) == "ERR_PERMISSION: 无权注册或覆盖定义 Post"
    reg.register_with_ctx(POST, ov.system_context())
    reg.register_with_ctx({"name": "Tag"}, {"roles": ["admin"]})
    with pytest.raises(RuntimeError):
        reg.register_with_ctx({"name": "X"}, {"roles": ["user"]})
    assert [reg.can_register(c) for c in (None, ov.system_context(), {"roles": ["admin"]}, {"role": "x"})] == [
        False, True, True, False]
    assert reg.list() == ["Post", "PostDeleted", "Tag", "TagDeleted"]


@pytest.mark.parametrize("ctx", ["admin", 5, ["admin"]], ids=["str", "int", "list"])
def test_context_that_is_not_a_dict_is_refused(reg, ctx):
    # A mistyped context must not pass as "no context" (which passes every check).
    with pytest.raises(TypeError, match="ctx 必须是 dict 或 None"):
        reg.can_register(ctx)
    with pytest.raises(TypeError):
        reg.register_with_ctx({"name": "A"}, ctx)


def test_register_with_ctx_reads_ctx_before_defn(reg):
    with pytest.raises(TypeError, match="ctx"):
        reg.register_with_ctx({"name": "A", "x": {1}}, 5)


def test_only_json_true_marks_an_internal_context(reg):
    reg.set_meta_policy(True, [])
    for internal in ("false", 1, {}, [1]):
        assert reg.can_register({"internal": internal}) is False
    assert reg.can_register({"internal": True}) is True


@pytest.mark.parametrize("call", [
    lambda r: r.set_meta_policy(1, []),
    lambda r: r.set_require_context(0),
    lambda r: r.set_exempt_roles("admin"),
    lambda r: r.set_deny_write_roles(["a", 1]),
    lambda r: r.set_profile(None),
], ids=["meta-closed-int", "require-int", "roles-str", "roles-non-str", "profile-none"])
def test_setter_argument_types(reg, call):
    with pytest.raises(TypeError):
        call(reg)


EMPTY_ROLE = " 不能包含空字符串（无角色上下文的有效角色即空字符串）"


@pytest.mark.parametrize("call,message", [
    (lambda r: r.set_exempt_roles("".split(",")), "exemptRoles" + EMPTY_ROLE),
    (lambda r: r.set_exempt_roles(("ops", "")), "exemptRoles" + EMPTY_ROLE),
    (lambda r: r.set_meta_policy(True, [""]), "metaPolicy.roles" + EMPTY_ROLE),
], ids=["exempt-from-empty-setting", "exempt-among-others", "meta"])
def test_granting_role_lists_refuse_the_empty_role(reg, call, message):
    # "" is the effective role of every context without roles: listing it would
    # exempt, or let register, every anonymous caller.
    reg.register({"name": "Secret", "read": ["admin"]})
    reg.set_meta_policy(True, ["admin"])
    with pytest.raises(ValueError) as e:
        call(reg)
    assert str(e.value) == message
    assert not hasattr(e.value, "code")
    assert reg.can_read("Secret", {}) is False
    assert reg.can_register({}) is False
    with pytest.raises(RuntimeError):
        reg.register_with_ctx({"name": "Other"}, {})


def test_deny_write_roles_keep_the_empty_role(reg):
    reg.register({"name": "Doc"})
    reg.set_deny_write_roles([""])
    assert reg.can_write("Doc", {}) is False
    assert reg.can_write("Doc", {"role": "x"}) is True


def test_profile_and_posture_setters(reg):
    reg.set_profile("text2query")
    with pytest.raises(ValueError) as e:
        reg.set_profile("Text2Query")
    assert str(e.value) == "未知 profile: Text2Query（仅 standard / text2query）"
    assert not hasattr(e.value, "code")
    assert reg.profile() == "text2query"
    with pytest.raises(RuntimeError) as e:
        reg.set_unconfigured_policy("OPEN")
    assert e.value.code == "other"
    assert str(e.value) == "未知 unconfigured_policy: OPEN（仅 open / closed）"
    reg.set_exempt_roles(("a", "b"))
    reg.set_require_context(True)
    reg.clear_schemas()
    assert reg.profile() == "text2query" and reg.require_context() is True


def test_views_share_the_catalogue_as_it_was(reg):
    reg.register(POST)
    view = reg.with_policy({"profile": "text2query"})
    assert view.profile() == "text2query" and reg.profile() == "standard"
    assert view.list() == reg.list()
    reg.register({"name": "Tag"})
    reg.clear_schemas()
    assert view.list() == ["Post", "PostDeleted"]
    later = reg.with_policy({})
    assert later.list() == []
    for call in (lambda: view.register(POST), lambda: view.clear_schemas()):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.code == "other"
        assert str(e.value).startswith("ERR_POLICY_VIEW_READONLY:")


def test_view_settings_are_its_own(reg):
    reg.set_require_context(True)
    view = reg.with_policy({"requireContext": False})
    assert view.require_context() is False
    view.set_require_context(True)
    reg.set_require_context(False)
    assert view.require_context() is True and reg.require_context() is False


@pytest.mark.parametrize("policy,message", [
    (None, "策略覆盖必须是 JSON 对象"),
    ({"zeta": 1, "profile": 5}, "profile 必须是字符串"),
    ({"alpha": 1, "profile": 5}, "ERR_POLICY_VIEW_READONLY: 未知策略覆盖键 `alpha`"),
    ({"profile": "Standard"}, "未知 profile: Standard（仅 standard / text2query）"),
    ({"requireContext": 1}, "requireContext 必须是布尔"),
    ({"roleRules": {"exemptRoles": ["a", 1]}}, "roleRules.exemptRoles 的元素必须都是字符串"),
    ({"metaPolicy": {"roles": "a"}}, "metaPolicy.roles 必须是字符串数组"),
    ({"roleRules": {"exemptRoles": [""]}}, "roleRules.exemptRoles 不能包含空字符串（无角色上下文的有效角色即空字符串）"),
    ({"metaPolicy": {"closed": True, "roles": ["admin", ""]}},
     "metaPolicy.roles 不能包含空字符串（无角色上下文的有效角色即空字符串）"),
], ids=["none", "sorted-first", "unknown-key-first", "profile-case", "require-int", "role-element", "role-list",
        "empty-exempt-role", "empty-meta-role"])
def test_with_policy_failures(reg, policy, message):
    with pytest.raises(RuntimeError) as e:
        reg.with_policy(policy)
    assert str(e.value) == message
    assert e.value.code == "other"


def test_view_role_rules_keep_what_they_do_not_name(reg):
    reg.register({"name": "Doc", "read": []})
    reg.set_unconfigured_policy("closed")
    assert reg.can_read("Doc", {}) is False
    assert reg.with_policy({"roleRules": {}}).can_read("Doc", {}) is False
    assert reg.with_policy({"roleRules": {"exemptRoles": ["auditor"]}}).can_read("Doc", {}) is False
    assert reg.with_policy({"roleRules": {"unconfigured": "open"}}).can_read("Doc", {}) is True


def test_in_use_errors_have_no_code(reg):
    reg.register(POST)
    seen = []

    class Key:
        def __init__(self, action):
            self.action = action

        def __str__(self):
            try:
                self.action()
            except RuntimeError as e:
                seen.append((str(e), hasattr(e, "code")))
            return "k"

    # An exclusive call in progress refuses shared use...
    reg.register({"name": "A", "fields": {Key(lambda: reg.has("Post")): "string"}})
    # ...and a shared call in progress refuses exclusive use.
    reg.can_read("Post", {Key(lambda: reg.set_require_context(True)): 1})
    # Shared calls proceed side by side.
    reg.can_read("Post", {Key(lambda: seen.append(reg.has("Post"))): 1})
    assert seen == [("Already mutably borrowed", False), ("Already borrowed", False), True]
    assert reg.require_context() is False


def test_use_is_per_object(reg):
    view = reg.with_policy({})
    out = []

    class Key:
        def __str__(self):
            view.set_require_context(True)
            out.append(view.require_context())
            return "k"

    reg.register({"name": "A", "fields": {Key(): "string"}})
    assert out == [True]


PAY_ARCHIVE = {"name": "PayDeleted", "collection": "pay_archive", "read": ["admin"]}


@pytest.mark.parametrize("first,second,message", [
    (PAY_ARCHIVE, {"name": "Pay"},
     "归档表冲突: `Pay` 派生的归档表 `PayDeleted` 会覆盖按自身定义注册的 schema `PayDeleted`"),
    ({"name": "Pay"}, PAY_ARCHIVE, "归档表冲突: 定义 `PayDeleted` 会覆盖 `Pay` 派生的归档表 `PayDeleted`"),
], ids=["twin-over-definition", "definition-over-twin"])
def test_archive_twin_and_definition_never_replace_each_other(reg, first, second, message):
    reg.register(first)
    before = (reg.list(), reg.can_read("PayDeleted", {"role": "guest"}))
    with pytest.raises(RuntimeError) as e:
        reg.register(second)
    assert str(e.value) == message and e.value.code == "other"
    assert (reg.list(), reg.can_read("PayDeleted", {"role": "guest"})) == before
