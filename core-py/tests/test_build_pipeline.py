import inspect

import pytest

import orvane_py as ov

USER = {
    "name": "User", "collection": "users",
    "fields": {"name": "string", "salary": {"type": "number", "read": ["admin"]},
               "address": {"type": "object", "fields": {"city": "string"}}},
    "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
    "computes": {"postCount": {"agg": {"$count": "posts"}}},
}
POST = {"name": "Post", "collection": "posts", "read": ["admin", "creator"], "fields": {"title": "string", "tags": "array"}}
MEMBER = {"role": "member", "userId": "u1"}


@pytest.fixture(scope="module")
def reg():
    r = ov.Registry()
    r.register(USER)
    r.register(POST)
    return r


def test_signature_and_doc(reg):
    assert str(inspect.signature(reg.build_pipeline)) == "(gql, params=None, ctx=None)"
    assert ov.Registry.build_pipeline.__doc__.splitlines() == [
        "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`。",
        "不检查读权限、不加 owner / RBAC 行条件（ctx 只受档位限制）；为调用方规划读取请用 `plan_query`。"]


def test_returns_tokens_parsed_tree_stages_and_flattened_projection(reg):
    got = reg.build_pipeline("User(limit: @n) { address { city } postCount }", {"n": 3})
    assert list(got) == ["ast", "pipeline", "projection", "tokens"]
    assert got["tokens"][:4] == [{"t": "id", "v": "User"}, {"t": "p", "v": "("}, {"t": "id", "v": "limit"},
                                 {"t": "p", "v": ":"}]
    assert {"t": "ref", "v": "@n"} in got["tokens"]
    # The tree as parsed: the object field is still a relation there, while
    # the projection comes from the flattened tree.
    assert got["ast"] == {"model": "User", "params": {"limit": "@n"}, "fields": ["postCount"],
                          "relations": {"address": {"fields": ["city"], "params": {}, "relations": {}}}}
    assert got["projection"] == {"_id": 1, "address.city": 1, "postCount": 1}
    assert got["pipeline"][0] == {"$limit": 3}
    assert got["pipeline"][-1] == {"$addFields": {"postCount": {"$size": {"$ifNull": ["$_postCount", []]}}}}


def test_params_none_reads_as_empty(reg):
    assert reg.build_pipeline("User(limit: @n) { name }", None)["pipeline"] == []


@pytest.mark.parametrize("params", [[("n", 3)], "x"], ids=["list", "text"])
def test_params_not_a_dict_refused(reg, params):
    # Read as no parameters, they would drop the limit without a word.
    with pytest.raises(TypeError, match="argument 'params' must be dict or None"):
        reg.build_pipeline("User(limit: @n) { name }", params)


def test_context_narrows_lookups_and_projection(reg):
    got = reg.build_pipeline("User { name salary posts { title } }", ctx=MEMBER)
    match = got["pipeline"][0]["$lookup"]["pipeline"][0]["$match"]
    assert match["$and"][1] == {"createdBy": "u1"}
    assert got["projection"] == {"_id": 1, "name": 1, "posts": 1}
    assert reg.build_pipeline("User { name salary }", ctx={"role": "admin"})["projection"] == {
        "_id": 1, "name": 1, "salary": 1}


@pytest.mark.parametrize(
    "gql, params, ctx, profile, message, code",
    [
        ("Nobody(condition: @c) { x }", {"c": {"$where": "1"}}, None, "standard", "Schema 未注册: Nobody", "other"),
        ("User { name", None, None, "standard", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾", "other"),
        ("User(pipeline: @p) { name }", {"p": []}, {"internal": True}, "text2query",
         "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）", "profile_blocked"),
        ("User(limit: @n) { name }", {"n": -1}, {"internal": True}, "text2query",
         "ERR_TEXT2QUERY:text2query 档功能收缩 [负数 limit]：limit 不能为负数（实际 -1）", "profile_blocked"),
        ("User(pipeline: @p) { name }", {"p": []}, MEMBER, "standard", "ERR_PERMISSION:无访问权限", "permission_denied"),
        ("User(pipeline: @p) { name }", {"p": [{"$lookup": {}}]}, {"role": "admin"}, "standard",
         "ERR_PERMISSION:`$pipeline` 直通模式禁止跨集合阶段 $lookup（仅内部调用可用；请改用关系查询）",
         "permission_denied"),
        ("User { posts { nope { x } } }", None, None, "standard", '关系 "nope" 未在 schema "Post" 中定义', "other"),
    ],
    ids=["unregistered-before-params", "parse", "raw-t2q", "negative-limit-t2q", "raw-partial-reader",
         "raw-cross-collection", "undeclared-relation"],
)
def test_failures_keep_message_and_code(reg, gql, params, ctx, profile, message, code):
    target = reg.with_policy({"profile": profile})
    with pytest.raises(RuntimeError) as info:
        target.build_pipeline(gql, params, ctx)
    assert str(info.value) == message
    assert info.value.code == code


@pytest.mark.parametrize(
    "args",
    [
        ("User { name", {"bad": object()}, "not-a-ctx"),
        ("User { name", None, "not-a-ctx"),
        (5,),
    ],
    ids=["params-first", "ctx-before-parse", "gql-not-text"],
)
def test_argument_errors_come_before_planning(reg, args):
    with pytest.raises(TypeError):
        reg.build_pipeline(*args)


def test_view_plans_with_its_own_profile(reg):
    view = reg.with_policy({"profile": "text2query"})
    assert view.build_pipeline("User { name }")["pipeline"] == [{"$limit": 1000}]
    assert reg.build_pipeline("User { name }")["pipeline"] == []


GROUPED = "User(group: @g, condition: @c, having: @h, sort: @s, limit: @l) { %s }"


@pytest.mark.parametrize(
    "fields, params, profile, pipeline",
    [
        ("name n", {"g": {"by": ["name"], "agg": {"n": {"$count": "*"}}}, "s": {"name": 1}}, "standard",
         [{"$group": {"_id": "$name", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
          {"$project": {"_id": 0, "n": 1, "name": "$_id"}}]),
        ("n", {"g": {"agg": {"n": {"$count": "*"}, "top": {"$max": "salary"}}}, "h": {"top": {"$gt": 1}}},
         "text2query",
         [{"$group": {"_id": None, "n": {"$sum": 1}, "top": {"$max": "$salary"}}},
          {"$facet": {"__rows": [{"$match": {}}]}},
          {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                    {"_id": None, "n": 0, "top": None}]}}},
          {"$match": {"top": {"$gt": 1}}}, {"$limit": 1000}, {"$project": {"_id": 0, "n": 1}}]),
        ("name address.city", {"g": {"by": ["address.city", "name"]}, "c": {"name": "a"}, "h": {"name": "b"}},
         "standard",
         [{"$match": {"name": "a"}}, {"$group": {"_id": {"address": {"city": "$address.city"}, "name": "$name"}}},
          {"$match": {"_id.name": "b"}},
          {"$project": {"_id": 0, "address": {"city": "$_id.address.city"}, "name": "$_id.name"}}]),
    ],
    ids=["one-key-sorted", "no-key-t2q-capped", "nested-keys"],
)
def test_grouped_pipelines(reg, fields, params, profile, pipeline):
    got = reg.with_policy({"profile": profile}).build_pipeline(GROUPED % fields, params)
    assert got["pipeline"] == pipeline
    # The selection stays as parsed: grouping flattens nothing.
    assert got["ast"]["fields"] == fields.split()


@pytest.mark.parametrize(
    "fields, params, ctx, profile, message, code",
    [
        ("salary", {"g": {"by": ["salary"]}}, MEMBER, "standard", "ERR_PERMISSION:无访问权限", "permission_denied"),
        ("s", {"g": {"agg": {"s": {"$sum": "salary"}}}}, MEMBER, "standard", "ERR_PERMISSION:无访问权限",
         "permission_denied"),
        ("address.city", {"g": {"by": ["address.city"]}}, {"internal": True}, "text2query",
         "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）", "profile_blocked"),
        ("name", {"g": {"by": ["posts.title"]}}, None, "standard",
         '$group 的 by 键 "posts.title" 走 many 关系 "posts"（会扇出行数破坏聚合语义；仅支持 one 关系路径）', "other"),
        ("_id", {"g": {"agg": {"_id": {"$count": "*"}}}}, None, "standard",
         '$group.agg 别名 "_id" 非法（不可为 _id、不可以 $ 开头、不可含 .）', "other"),
        ("name", {"g": {"by": ["name"]}, "h": {"name": 1, "$expr": 1}}, None, "standard",
         "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）", "other"),
    ],
    ids=["unreadable-key", "unreadable-agg", "object-path-t2q", "many-relation", "alias-id", "having-operator"],
)
def test_grouped_failures_keep_message_and_code(reg, fields, params, ctx, profile, message, code):
    with pytest.raises(RuntimeError) as info:
        reg.with_policy({"profile": profile}).build_pipeline(GROUPED % fields, params, ctx)
    assert str(info.value) == message
    assert info.value.code == code


ITEMS_RP = {"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                        "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                                     {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                                     {"$match": {"n": {"$gte": 2}}}]}}


@pytest.mark.parametrize(
    "condition, match",
    [
        ({"posts": {"$count": {"$gte": 2}}}, {"__rp0__posts.0": {"$exists": True}}),
        ({"$not": {"posts": {"$count": {"$gte": 2}}}}, {"__rp0__posts.0": {"$exists": False}}),
        ({"$or": [{"posts": {"$count": {"$gte": 2}}}, {"name": "a"}]},
         {"$or": [{"__rp0__posts.0": {"$exists": True}}, {"name": "a"}]}),
    ],
    ids=["shorthand", "negated", "inside-or"],
)
def test_relation_predicates_become_lookups_and_proxy_tests(reg, condition, match):
    got = reg.build_pipeline("User(condition: @c) { name }", {"c": condition})
    assert got["pipeline"] == [ITEMS_RP, {"$match": match}]


def test_relation_predicate_narrowed_by_owner_condition(reg):
    got = reg.build_pipeline("User(condition: @c) { name }", {"c": {"posts": {"title": "t"}}}, MEMBER)
    assert got["pipeline"][0]["$lookup"]["pipeline"][0] == {"$match": {"$and": [
        {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"createdBy": "u1"}, {"title": "t"}]}}


@pytest.mark.parametrize(
    "condition, ctx, profile, message, code",
    [
        ({"posts": {"tags": "t"}}, {"internal": True}, "text2query",
         'ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：关系聚合谓词 "posts" 字段 "tags" 是数组字段（U1/D2）',
         "profile_blocked"),
        ({"posts": {"$count": {"$gte": 1, "$lte": 3}}}, None, "standard",
         '关系聚合谓词 "posts" 的 $count 仅允许一个比较算子（多谓词请用主形式 having）', "other"),
    ],
    ids=["t2q-array-field", "two-comparisons"],
)
def test_relation_predicate_failures(reg, condition, ctx, profile, message, code):
    with pytest.raises(RuntimeError) as info:
        reg.with_policy({"profile": profile}).build_pipeline("User(condition: @c) { name }", {"c": condition}, ctx)
    assert str(info.value) == message
    assert info.value.code == code
