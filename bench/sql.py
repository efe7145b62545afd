"""Cost of SQL translation on a host's read path, per backend: dialect_translate
of a find (condition over a plain column, a JSON path, a list and a negation,
with a projection) against SQLAlchemy Core building and compiling the same
SELECT for the same dialect (compile() on every call: the statement cache is
not part of that path), and against the conversion floor (the command
converted in, a reply of the same size converted out). Prints the times and
the ratios; the target is SQLAlchemy / translation >= 30.

Skipped until read planning and the aggregate SELECT exist: plan_query +
dialect_translate of a two-relation read (condition, sort, page) against a
two-join SELECT. The find command here is written by hand.
"""

import time

import orvane_py as ov

try:
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite
except ImportError:  # pragma: no cover - the bench says what it needs
    raise SystemExit("bench/sql.py needs SQLAlchemy 2.x: .venv/bin/python -m pip install 'SQLAlchemy>=2,<3'")

FIELDS = {"title": "string", "status": "string", "score": "number", "authorId": "string", "meta": "object",
          "tags": "array", "createdAt": "number"}
COMMAND = {
    "kind": "find",
    "collection": "posts",
    "filter": {
        "status": {"$in": ["published", "featured"]},
        "score": {"$gte": 10, "$ne": 99},
        "meta.lang": "en",
        "authorId": {"$nin": ["u7", "u9"]},
        "$or": [{"title": {"$regex": "^How"}}, {"createdAt": {"$gt": 1700000000}}],
    },
    "projection": {"title": 1, "status": 1, "score": 1, "authorId": 1, "createdAt": 1, "meta.lang": 1},
}

DIALECTS = {"sqlite": sqlite.dialect(), "postgres": postgresql.dialect(), "mysql": mysql.dialect()}

md = sa.MetaData()
POSTS = sa.Table(
    "posts", md,
    sa.Column("_id", sa.String, primary_key=True), sa.Column("title", sa.String), sa.Column("status", sa.String),
    sa.Column("score", sa.Float), sa.Column("author_id", sa.String), sa.Column("meta", sa.JSON),
    sa.Column("tags", sa.JSON), sa.Column("created_at", sa.BigInteger), sa.Column("__present", sa.String),
)


def sqlalchemy_select(dialect):
    t = POSTS.alias("t")
    stmt = sa.select(
        t.c._id, t.c.author_id, t.c.created_at, t.c.meta["lang"].label("meta_lang"), t.c.score, t.c.status,
        t.c.title, t.c.__present,
    ).where(
        sa.or_(t.c.title.regexp_match("^How"), t.c.created_at > 1700000000),
        t.c.author_id.not_in(["u7", "u9"]),
        t.c.meta["lang"].as_string() == "en",
        t.c.score >= 10, t.c.score.is_distinct_from(99),
        t.c.status.in_(["published", "featured"]),
    )
    compiled = stmt.compile(dialect=dialect)
    return str(compiled), compiled.params


def best_of(fn, n, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def main():
    reg = ov.Registry()
    reg.register({"name": "Post", "collection": "posts", "timestamps": False, "fields": FIELDS})
    # A method that hands its data back unchanged: one conversion in, one out.
    reg.register({"name": "Doc", "fields": {"a": "string"}})
    print("skipped: plan_query + dialect_translate of a two-relation read (needs read planning and the "
          "aggregate SELECT); measured: a hand-built find")
    print(f"{'backend':10} {'translate':>11} {'sqlalchemy':>11} {'floor':>9} {'sa/ours':>8} {'ours/floor':>10}")
    for backend, dialect in DIALECTS.items():
        reply = reg.dialect_translate(backend, COMMAND)
        sqlalchemy_select(dialect)  # warm the dialect's compiler
        ours = best_of(lambda: reg.dialect_translate(backend, COMMAND), 2000)
        theirs = best_of(lambda: sqlalchemy_select(dialect), 200)
        floor = best_of(lambda: (reg.filter_writable_data("Doc", None, COMMAND),
                                 reg.filter_writable_data("Doc", None, reply)), 2000) / 2
        print(f"{backend:10} {ours * 1e6:9.1f}us {theirs * 1e6:9.1f}us {floor * 1e6:7.1f}us "
              f"{theirs / ours:7.1f}x {ours / floor:9.1f}x")


if __name__ == "__main__":
    main()
