import pytest

import orvane_py as ov

ORDER = {"name": "Order", "fields": {"status": "string", "total": "number", "secret": {"type": "string", "read": ["boss"]}}}

POLICY = {
    "grants": [
        {"role": "clerk", "model": "Order", "actions": ["read", "update"], "ownerOnly": True,
         "readFields": ["status", "secret", "_id"], "writeFields": ["status"]},
        {"role": "clerk", "model": "Order", "actions": ["read"], "condition": {"status": "open"}, "readFields": ["total"]},
    ],
}

CLERK = {"role": "clerk", "userId": "u1"}


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(ORDER)
    r.set_rbac(POLICY)
    return r


@pytest.mark.parametrize("method,signature", [
    ("set_rbac", "($self, policy)"),
    ("rbac_enabled", "($self)"),
    ("rbac_can", "($self, model, action, ctx=None)"),
    ("rbac_row_condition", "($self, model, action, ctx=None)"),
    ("rbac_readable_fields", "($self, model, ctx=None)"),
    ("rbac_writable_fields", "($self, model, ctx=None)"),
], ids=["set_rbac", "rbac_enabled", "rbac_can", "rbac_row_condition", "rbac_readable_fields",
        "rbac_writable_fields"])
def test_signatures(method, signature):
    assert getattr(ov.Registry, method).__text_signature__ == signature


def test_set_rbac_installs_keeps_and_clears():
    r = ov.Registry()
    assert r.rbac_enabled() is False
    r.set_rbac({})
    assert r.rbac_enabled() is True
    with pytest.raises(RuntimeError) as e:
        r.set_rbac({"mode": "enforce"})
    assert str(e.value) == "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"
    assert e.value.code == "other"
    assert r.rbac_enabled() is True
    r.set_rbac(None)
    assert r.rbac_enabled() is False
    with pytest.raises(RuntimeError):
        r.set_rbac([])
    assert r.rbac_enabled() is False


@pytest.mark.parametrize("call", [
    lambda r: r.set_rbac({"grants": {1, 2}}),
    lambda r: r.set_rbac(),
], ids=["unconvertible", "missing"])
def test_set_rbac_argument_faults(call):
    r = ov.Registry()
    with pytest.raises(TypeError):
        call(r)
    assert r.rbac_enabled() is False


def test_policy_views_and_the_rbac_key(reg):
    assert reg.with_policy({}).rbac_enabled() is True
    off = reg.with_policy({"rbac": None})
    assert off.rbac_enabled() is False
    assert off.rbac_can("Order", "insert", CLERK) is True
    assert reg.rbac_can("Order", "insert", CLERK) is False
    enforced = off.with_policy({"rbac": {"mode": "enforce", "roles": {"clerk": 1}}})
    assert enforced.rbac_can("Order", "read", CLERK) is False
    assert reg.rbac_can("Order", "read", CLERK) is True


@pytest.mark.parametrize("policy,message", [
    ({"profile": 5, "rbac": {"mode": "x"}}, "profile 必须是字符串"),
    ({"rbac": {"mode": "x"}}, 'RBAC mode "x" 非法（仅支持 overlay / enforce）'),
    ({"rbac": {"grants": [{"role": "r", "model": "m", "actions": ["Read"]}]}},
     'RBAC grants[0].actions 含非法值 "Read"（仅支持 read/insert/update/remove/write）'),
], ids=["keys-in-byte-order", "mode", "action"])
def test_with_policy_rbac_failures(reg, policy, message):
    with pytest.raises(RuntimeError) as e:
        reg.with_policy(policy)
    assert str(e.value) == message and e.value.code == "other"


@pytest.mark.parametrize("action,ctx,expected", [
    ("read", CLERK, True),
    ("update", CLERK, True),
    ("insert", CLERK, False),
    ("remove", CLERK, False),
    ("insert", None, True),
    ("insert", {"role": "clerk", "internal": True}, True),
    ("insert", {"role": "clerk", "internal": 1}, False),
    ("insert", {"role": "guest"}, True),
], ids=["read", "update", "insert", "remove", "no-ctx", "internal", "internal-must-be-true", "ungoverned"])
def test_rbac_can(reg, action, ctx, expected):
    assert reg.rbac_can("Order", action, ctx) is expected


def test_rbac_can_action_and_argument_faults(reg):
    for r in (reg, ov.Registry()):
        with pytest.raises(RuntimeError) as e:
            r.rbac_can("Nope", "bogus")
        assert str(e.value) == "Schema 未注册: Nope" and e.value.code == "other"
    plain = ov.Registry()
    plain.register(ORDER)
    for r in (reg, plain):
        with pytest.raises(RuntimeError) as e:
            r.rbac_can("Order", "Read", CLERK)
        assert str(e.value) == 'RBAC action "Read" 非法（仅支持 read / insert / update / remove）'
        assert e.value.code == "other"
    # A str is not a context: it must not pass as "no context".
    with pytest.raises(TypeError):
        reg.rbac_can("Order", "insert", "clerk")
    with pytest.raises(TypeError):
        reg.rbac_can("Order", 1)
    assert reg.rbac_can(model="Order", action="read", ctx=CLERK) is True


@pytest.mark.parametrize("action,ctx,expected", [
    ("read", CLERK, {"$or": [{"createdBy": "u1"}, {"status": "open"}]}),
    ("update", CLERK, {"createdBy": "u1"}),
    ("update", {"role": "clerk"}, {"_id": {"$in": []}}),
    ("remove", CLERK, None),
    ("read", None, None),
    ("read", {"role": "guest"}, None),
], ids=["or-of-grants", "owner", "no-user-id", "no-grant", "no-ctx", "ungoverned"])
def test_rbac_row_condition(reg, action, ctx, expected):
    assert reg.rbac_row_condition("Order", action, ctx) == expected


def test_rbac_row_condition_faults(reg):
    # The action is judged before the model is looked up.
    with pytest.raises(ValueError) as e:
        reg.rbac_row_condition("Nope", "insert")
    assert str(e.value) == 'RBAC row_condition 的 action "insert" 非法（仅支持 read / update / remove）'
    assert not hasattr(e.value, "code")
    with pytest.raises(RuntimeError) as e:
        reg.rbac_row_condition("Nope", "read")
    assert e.value.code == "other"
    with pytest.raises(TypeError):
        reg.rbac_row_condition("Order", "read", ["clerk"])


def test_rbac_field_sets(reg):
    assert reg.rbac_readable_fields("Order") is None
    assert reg.rbac_writable_fields("Order", None) is None
    # "secret" is listed but its field rule still hides it; "_id" is listed but
    # the model does not declare it, so the static set lacks it.
    assert reg.rbac_readable_fields("Order", CLERK) == ["status", "total"]
    assert reg.rbac_readable_fields("Order", {"role": "boss"}) == [
        "createdAt", "secret", "status", "total", "updatedAt"]
    assert reg.rbac_writable_fields("Order", CLERK) == ["status"]
    assert reg.with_policy({"rbac": None}).rbac_writable_fields("Order", CLERK) == reg.writable_fields("Order", CLERK)
    with pytest.raises(TypeError):
        reg.rbac_readable_fields("Order", "clerk")


# An archive twin holds its model's removed documents: in overlay mode the
# model's grants govern it too, unless a grant names the twin itself, so that
# archiving a ticket lifts neither a row condition nor a field limit.
TICKET = {"name": "Ticket", "collection": "tickets", "timestamps": False,
          "fields": {"subject": "string", "status": "string", "body": "string"}}
ARCHIVED = [{"_id": "t1", "subject": "a", "status": "open", "body": "b1", "deletedAt": 1},
            {"_id": "t2", "subject": "b", "status": "closed", "body": "b2", "deletedAt": 2}]
TICKET_GRANTS = [
    {"role": "member", "model": "Ticket", "actions": ["read", "update"], "condition": {"status": "open"}},
    {"role": "clerk", "model": "Ticket", "actions": ["read"], "readFields": ["_id", "subject", "status"]},
]
TWIN_MEMBER = {"userId": "m1", "roles": ["member"]}
TWIN_CLERK = {"userId": "c1", "roles": ["clerk"]}
TWIN_ADMIN = {"userId": "a1", "roles": ["admin"]}
WHOLE = [dict(d) for d in ARCHIVED]
NO_BODY = [{k: v for k, v in d.items() if k != "body"} for d in ARCHIVED]


@pytest.mark.parametrize("policy,ctx,expected", [
    ({"grants": TICKET_GRANTS}, TWIN_MEMBER, WHOLE[:1]),
    ({"grants": TICKET_GRANTS}, TWIN_CLERK, NO_BODY),
    ({"grants": TICKET_GRANTS}, TWIN_ADMIN, WHOLE),
    # A grant that names the twin is the twin's own rule.
    ({"grants": TICKET_GRANTS + [{"role": "member", "model": "TicketDeleted", "actions": ["read"]}]},
     TWIN_MEMBER, WHOLE),
    # In enforce mode a managed role does on the twin what its grants there allow.
    ({"mode": "enforce", "roles": {"member": {}, "clerk": {}}, "grants": TICKET_GRANTS}, TWIN_MEMBER, "refused"),
    ({"mode": "enforce", "roles": {"member": {}, "clerk": {}},
      "grants": TICKET_GRANTS + [{"role": "member", "model": "TicketDeleted", "actions": ["read"]}]},
     TWIN_MEMBER, WHOLE),
], ids=["member-row-condition", "clerk-read-fields", "admin-ungoverned", "own-grant", "enforce-refused",
        "enforce-own-grant"])
def test_archive_twin_keeps_the_models_grants(policy, ctx, expected):
    r = ov.Registry()
    r.register(TICKET)
    r.set_rbac(policy)
    try:
        plan = r.plan_query("TicketDeleted", {}, ctx)
    except RuntimeError as e:
        assert expected == "refused" and e.code == "permission_denied"
        return
    [command] = plan["commands"]
    assert r.local_eval({"tickets_deleted": ARCHIVED}, command)["result"] == expected


def test_archive_twin_writes_keep_the_models_grants():
    r = ov.Registry()
    r.register(TICKET)
    r.set_rbac({"grants": TICKET_GRANTS})
    assert r.rbac_row_condition("TicketDeleted", "update", TWIN_MEMBER) == {"status": "open"}
    assert r.rbac_can("TicketDeleted", "remove", TWIN_MEMBER) is False
    assert set(r.rbac_readable_fields("TicketDeleted", TWIN_CLERK)) == {"deletedAt", "status", "subject"}
