"""Relation-aggregate predicates and computed relation aggregates: the
pipelines build_pipeline writes for query texts, translated by
dialect_translate and run on SQLite, PostgreSQL and MariaDB, give the
documents of the case table, and local_eval runs the same table."""
import pytest

import orvane_py as ov
import relation_agg_cases as cases


def make_registry(ctx):
    r = ov.Registry()
    for m in cases.MODELS:
        r.register(m)
    if ctx is not None:
        r.set_rbac(cases.READER_POLICY)
    return r


def planned(reg, gql, params, ctx):
    """The aggregate command a read plans: the built pipeline and its
    projection."""
    built = reg.build_pipeline(gql, params, ctx)
    pipeline = built["pipeline"] + [{"$project": built["projection"]}]
    return {"kind": "aggregate", "collection": "users", "pipeline": pipeline}


@pytest.fixture
def seeded(engine):
    engine.create(*cases.TABLES)
    for table in cases.TABLES:
        engine.insert(table, cases.SEED[table.collection])
    return engine


@pytest.mark.parametrize("gql, params, ctx, expected", [c[1:] for c in cases.CASES], ids=[c[0] for c in cases.CASES])
def test_sql_gives_the_documents(seeded, gql, params, ctx, expected):
    reg = make_registry(ctx)
    reply = reg.dialect_translate(seeded.backend, planned(reg, gql, params, ctx))
    assert reply["warnings"] == [] and reply["unsupported"] == []
    [stmt] = reply["stmts"]
    assert seeded.documents(reg, stmt) == expected


# The local evaluator compares across types by rank, without the store's type
# bracketing, so the null aggregate of a parent whose related values are all
# null meets "$lt"/"$lte" there; the cases stay in the run and turn into
# failures (strict) once it brackets.
NULL_BELOW_NUMBERS = "local_eval ranks null below numbers: a null $max/$min meets the having's $lt/$lte"
LOCAL_GAPS = {"max_below": NULL_BELOW_NUMBERS, "min_at_most": NULL_BELOW_NUMBERS}


def local_case(case):
    name, *values = case
    marks = [pytest.mark.xfail(strict=True, reason=LOCAL_GAPS[name])] if name in LOCAL_GAPS else []
    return pytest.param(*values, id=name, marks=marks)


@pytest.mark.parametrize("gql, params, ctx, expected", [local_case(c) for c in cases.CASES])
def test_local_eval_gives_the_documents(gql, params, ctx, expected):
    reg = make_registry(ctx)
    assert reg.local_eval(cases.SEED, planned(reg, gql, params, ctx))["result"] == expected


# A sum of texts and a range across kinds answer differently on every
# executor (0 or a cast; a type rank, nothing, or an engine's error): the
# planner refuses them in either form.
PLANNING_REFUSALS = [
    ("shorthand_sum_of_text", {"posts": {"$sum": {"$of": "title", "$eq": 0}}},
     '关系聚合谓词 "posts" 的 agg 非法: $group 的 agg "v"（$sum）字段 "title" 声明为 string（非数值）：只有数值字段可以求和或求平均'),
    ("shorthand_text_maximum_below_number", {"posts": {"$max": {"$of": "title", "$lt": 3}}},
     '关系聚合谓词 "posts" 的 having 非法: $having 的 "v" 取值为 string，$lt 的操作数是 number：不同类型的值之间不比较大小'
     '（各执行器的顺序不一致）'),
    ("main_form_count_above_text", {"posts": {"agg": {"n": {"$count": "*"}}, "having": {"n": {"$gt": "a"}}}},
     '关系聚合谓词 "posts" 的 having 非法: $having 的 "n" 取值为 number，$gt 的操作数是 string：不同类型的值之间不比较大小'
     '（各执行器的顺序不一致）'),
]


@pytest.mark.parametrize("condition, message", [c[1:] for c in PLANNING_REFUSALS],
                         ids=[c[0] for c in PLANNING_REFUSALS])
def test_planning_refuses_what_executors_answer_apart(condition, message):
    with pytest.raises(RuntimeError) as info:
        make_registry(None).plan_query("User(condition: @c) { name }", {"c": condition}, None)
    assert str(info.value) == message


def test_predicate_filters_rows_before_a_group(seeded):
    # The builder refuses grouping beside a predicate; a hand-written
    # pipeline that has both still counts only the rows the predicate keeps.
    reg = make_registry(None)
    built = reg.build_pipeline("User(condition: @c) { name }", {"c": {"posts": {"$count": {"$gte": 2}}}})
    pipeline = built["pipeline"] + [{"$group": {"_id": None, "n": {"$sum": 1}}}]
    [stmt] = reg.dialect_translate(seeded.backend, {"kind": "aggregate", "collection": "users",
                                                    "pipeline": pipeline})["stmts"]
    assert seeded.documents(reg, stmt) == [{"_id": None, "n": 3}]


def test_paged_documents_with_related_rows(seeded):
    # Paging beside a to-many join cuts the parents in a derived table; the
    # predicate's EXISTS and the computed join stay correlated to it.
    reg = make_registry(None)
    command = planned(reg, "User(condition: @c, sort: @s, limit: @l) { name postCount posts { title } }",
                      {"c": {"posts": {"$count": {"$gte": 2}}}, "s": cases.BY_NAME, "l": 2}, None)
    [stmt] = reg.dialect_translate(seeded.backend, command)["stmts"]
    got = [(d["name"], d["postCount"], sorted(p["title"] for p in d["posts"])) for d in seeded.documents(reg, stmt)]
    assert got == [("Ann", 3, ["A", "B", "C"]), ("Bob", 2, ["D", "E"])]


def test_unregistered_target_is_named_before_the_lookups_conditions(engine):
    # A host can act on "target not registered"; the lookup's conditions,
    # whatever they hold, are judged only over a known target.
    reg = ov.Registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string"},
                  "relations": {"ghosts": {"model": "Ghost", "foreignField": "userId"}},
                  "computes": {"ghostCount": {"agg": {"$count": "ghosts"}}}})
    lookup = {"$lookup": {"as": "_ghostCount", "from": "ghosts", "let": {"v": "$name"},
                          "pipeline": [{"$match": {"$expr": {"$eq": ["$kind", "$$v"]}}}]}}
    with pytest.raises(RuntimeError) as info:
        reg.dialect_translate(engine.backend, {"kind": "aggregate", "collection": "users",
                                               "pipeline": [lookup, {"$addFields": {"ghostCount": 1}}]})
    assert str(info.value) == '计算列 "ghostCount" 的聚合关系 "ghosts" 目标不可定位: Schema 未注册: Ghost'
