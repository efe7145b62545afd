import pytest

import orvane_py as ov

ARTICLE = {
    "name": "Article",
    "fields": {
        "title": "string",
        "body": {"type": "string", "read": ["member"]},
        "note": {"type": "string", "write": ["editor"]},
        "secret": {"type": "string", "read": ["auditor"]},
        "address": "object",
    },
    "relations": {"author": {"model": "User", "read": ["member"]}, "tags": {"model": "Tag"}},
    "computes": {"score": {"fn": True, "read": ["admin"]}, "len": {"fn": True}},
    "read": ["creator", "member"],
    "write": ["creator", "admin"],
}

ALICE = {"userId": "u1", "roles": ["guest"]}


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(ARTICLE)
    return r


def test_without_context_everything_is_unrestricted(reg):
    for method in (reg.readable_fields, reg.writable_fields, reg.readable_relations, reg.readable_computes):
        assert method("Article") is None
        assert method("Article", None) is None
    assert reg.can_read("Article") and reg.can_write("Article")
    assert reg.should_inject_owner("Article") is False
    assert reg.merge_owner_condition("Article") is None
    assert reg.merge_owner_condition("Article", None, {"a": 1}) == {"a": 1}
    data = {"x": [1, {"y": 2}]}
    out = reg.filter_writable_data("Article", None, data)
    assert out == data and out is not data


def test_sets_are_sorted_lists_for_a_context(reg):
    # A field's rule admits its roles alone; a field without one follows the model.
    assert reg.readable_fields("Article", {}) == ["address", "createdAt", "note", "title", "updatedAt"]
    assert reg.readable_fields("Article", {"role": "member"}) == [
        "address", "body", "createdAt", "note", "title", "updatedAt"]
    reg.set_unconfigured_policy("closed")
    assert "secret" not in reg.readable_fields("Article", {})
    assert reg.readable_relations("Article", {}) == ["tags"]
    assert reg.readable_computes("Article", {"role": "admin"}) == ["len", "score"]
    assert reg.readable_fields("Article", ov.system_context()) == [
        "address", "body", "createdAt", "note", "secret", "title", "updatedAt"]


def test_writable_fields_follow_field_rules_over_the_model_rule(reg):
    # "editor" may not write the model, but the field's own rule admits it.
    assert reg.can_write("Article", {"role": "editor"}) is True  # "creator" passes without a document
    reg.set_deny_write_roles(["banned"])
    assert reg.can_write("Article", {"roles": ["banned", "admin"]}) is False
    assert reg.writable_fields("Article", {"roles": ["banned", "editor"]}) == ["note"]


@pytest.mark.parametrize("model, ctx, expected", [
    ("Page", {"role": "member"}, ["title"]),
    ("Page", {"internal": True}, ["createdAt", "title", "updatedAt"]),
    # Without timestamps the fields are the caller's like any other.
    ("Log", {"role": "member"}, ["createdAt", "msg"]),
], ids=["member-planner-stamps", "internal-keeps-its-own", "no-timestamps"])
def test_writable_fields_leave_out_the_stamps_the_planner_writes(model, ctx, expected):
    reg = ov.Registry()
    reg.register({"name": "Page", "fields": {"title": "string"}})
    reg.register({"name": "Log", "timestamps": False, "fields": {"msg": "string", "createdAt": "int"}})
    assert reg.writable_fields(model, ctx) == expected
    assert reg.rbac_writable_fields(model, ctx) == expected
    # What an insert keeps of the caller's creation time agrees.
    doc = reg.plan_insert(model, {"_id": "x", "createdAt": 3}, now=9, ctx=dict(ctx, userId="u1"))["command"]["doc"]
    assert (doc["createdAt"] == 3) is ("createdAt" in expected)


def test_filter_writable_data(reg):
    ctx = {"role": "guest", "userId": "u1"}
    data = {"_id": 1, "title": "t", "address.city": "x", "note": "n", "createdBy": "u9", "zzz": 0}
    out = reg.filter_writable_data("Article", ctx, data)
    assert out == {"_id": 1, "title": "t", "address.city": "x"}
    assert reg.filter_writable_data("Article", ctx) is None
    assert reg.filter_writable_data("Article", None, [data]) == [data]


@pytest.mark.parametrize("data", [[{"title": "t", "note": "n"}], ({"note": "n"},), "note", 5],
                         ids=["list-of-dicts", "tuple", "str", "int"])
def test_filter_writable_data_refuses_what_it_cannot_filter(reg, data):
    # Handing a batch back whole would pass "note" off as writable by a guest.
    with pytest.raises(TypeError, match="^data 必须是 dict$") as e:
        reg.filter_writable_data("Article", {"role": "guest"}, data)
    assert not hasattr(e.value, "code")


@pytest.mark.parametrize("ctx,condition,expected", [
    (ALICE, None, {"createdBy": "u1"}),
    (ALICE, 0, {"createdBy": "u1"}),
    (ALICE, {}, {"$and": [{"createdBy": "u1"}, {}]}),
    (ALICE, {"$and": [1]}, {"$and": [{"createdBy": "u1"}, {"$and": [1]}]}),
    ({"userId": "u1", "role": "member"}, {"a": 1}, {"a": 1}),
    ({"userId": "u1", "role": "creator"}, None, {"createdBy": "u1"}),
    ({"roles": ["guest"]}, None, {"_id": {"$in": []}}),
    ({"userId": "", "roles": ["guest"]}, {"a": 1}, {"$and": [{"_id": {"$in": []}}, {"a": 1}]}),
    ({"userId": "u1", "internal": True}, None, None),
], ids=["absent", "falsy", "empty-object", "wraps-and", "member-sees-all", "role-named-creator",
        "no-user-id", "empty-user-id", "internal"])
def test_owner_condition(reg, ctx, condition, expected):
    assert reg.merge_owner_condition("Article", ctx, condition) == expected
    assert reg.should_inject_owner("Article", ctx) is (expected is not None and expected != condition)


def test_role_named_creator_gets_no_power():
    r = ov.Registry()
    r.register({"name": "Note", "write": ["creator"], "read": ["creator"], "fields": {"t": {"type": "string", "write": ["creator"]}}})
    # Without a document "creator" is assumed for the model check; the owner
    # condition still confines the role named "creator" to its own rows.
    assert r.should_inject_owner("Note", {"userId": "u", "role": "creator"}) is True


def test_unknown_model_and_argument_faults(reg):
    with pytest.raises(RuntimeError) as e:
        reg.can_read("Nope", {})
    assert str(e.value) == "Schema 未注册: Nope" and e.value.code == "other"
    with pytest.raises(TypeError):
        reg.can_read(1)
    with pytest.raises(TypeError, match="ctx 必须是 dict 或 None"):
        reg.can_read("Article", "admin")
    with pytest.raises(TypeError):
        reg.merge_owner_condition("Article", {}, {1, 2})


def test_views_answer_with_their_own_rules(reg):
    reg.register({"name": "Tag"})
    reg.set_exempt_roles(["root"])
    reg.set_unconfigured_policy("closed")
    view = reg.with_policy({"roleRules": {"exemptRoles": []}})
    assert "secret" in reg.readable_fields("Article", {"role": "root"})
    assert "secret" not in view.readable_fields("Article", {"role": "root"})  # the view has no exempt roles
    assert view.can_read("TagDeleted", {"role": "root"}) is False  # absent rule, closed posture
    assert reg.can_read("TagDeleted", {"role": "root"}) is True


SECRET = {"name": "Secret", "read": ["admin"], "write": ["admin"]}
GUEST = {"userId": "u1", "role": "guest"}


@pytest.mark.parametrize("defn,checks", [
    (SECRET, [("can_read", GUEST, False), ("can_write", GUEST, False), ("can_read", {"role": "admin"}, True)]),
    ({"name": "Secret", "read": ["creator"]}, [("should_inject_owner", GUEST, True), ("can_read", GUEST, True)]),
    ({"name": "Secret", "write": []}, [("can_write", GUEST, False), ("can_write", ov.system_context(), True)]),
    ({"name": "Secret"}, [("can_read", GUEST, True), ("can_write", ov.system_context(), True)]),
], ids=["admins-only", "creator-only", "empty-write", "no-rules"])
def test_archive_twin_answers_like_its_model(defn, checks):
    # Writes to a twin by a context that is not internal are refused
    # whatever the rules say (test_write_holds.py); the rest answers alike.
    r = ov.Registry()
    r.register(defn)
    for method, ctx, expected in checks:
        assert getattr(r, method)("SecretDeleted", ctx) is expected, method
        assert getattr(r, method)("Secret", ctx) is expected, method
    assert r.merge_owner_condition("SecretDeleted", GUEST) == r.merge_owner_condition("Secret", GUEST)
