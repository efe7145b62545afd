"""Relation-aggregate predicates and computed relation aggregates: the
pipelines build_pipeline writes for query texts, translated by
dialect_translate and run on SQLite, PostgreSQL and MariaDB, give the
documents of the case table."""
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

