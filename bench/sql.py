"""Cost of SQL planning and translation on a host's paths, against SQLAlchemy
Core 2.x building and compiling the same statements, in one run:

  read     plan_query of a paged read over two relations (condition, sort,
           page) on PostgreSQL, which plans two phases, then
           dialect_translate of phase one (the page of identifiers) and of
           phase two (the documents with two LEFT JOINs, once the host has put
           20 identifiers in); against SQLAlchemy building and compiling the
           same two SELECTs. Each part is timed on its own too.
  insert   plan_insert of one document and dialect_translate of its command;
           against SQLAlchemy building and compiling the same INSERT.
  update   plan_update of one document by _id and dialect_translate of its
           findOneAndUpdate; against SQLAlchemy building and compiling the
           same UPDATE ... WHERE _id IN (SELECT ... FOR UPDATE) RETURNING.
  member read, member update
           the same read for a member whose model has an owner rule (it
           reads only the documents it created) and a field it may not read,
           on Task; and an update by condition as such a member makes it:
           plan_update, which asks for the permission probe, its findOne
           translated, then plan_update with the probe's document and its
           findOneAndUpdate translated; against SQLAlchemy building and
           compiling the same four SELECTs and UPDATE.
  find     dialect_translate of a hand-written find (a condition over a plain
           column, a JSON path, a list and a negation, with a projection) on
           each backend, against the same SELECT; and against the conversion
           floor (the command converted in, a reply of the same size out).

SQLAlchemy compiles on every call (compile(), which its statement cache never
serves, so the cache is off), with the statement built anew each time, as a
host building statements itself would. Target: SQLAlchemy / ours >= 30 for
every path but find. `--show` prints both sides' texts to compare.

Every figure is the median of its rounds, per call, with their interquartile
range in brackets. Ours and SQLAlchemy's run in the same rounds, side by side,
and a ratio is the median of the rounds' own ratios, so that a burst of load
on a shared machine moves both sides of it. Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/sql.py
"""

import argparse

import orvane_py as ov

from rounds import paired_ratio, rounds, verdict

try:
    import sqlalchemy as sa
    from sqlalchemy.dialects import mysql, postgresql, sqlite
except ImportError:  # pragma: no cover - the bench says what it needs
    raise SystemExit("bench/sql.py needs SQLAlchemy 2.x: .venv/bin/python -m pip install 'SQLAlchemy>=2,<3'")

TARGET = 30

# ---------------------------------------------------------------- the models

USER = {"name": "User", "collection": "users", "read": ["creator", "member"], "timestamps": False,
        "fields": {"name": "string", "age": "int", "createdBy": "string", "teamId": "string"},
        "relations": {"posts": {"model": "Post", "foreignField": "authorId"},
                      "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}}
POST = {"name": "Post", "collection": "posts", "idPrefix": "p",
        "fields": {"title": "string", "authorId": "string", "views": "int"}}
TEAM = {"name": "Team", "collection": "teams", "timestamps": False, "fields": {"label": "string"}}
GQL = "User(condition: @c, sort: @s, skip: @k, limit: @l) { name age posts { title } team { label } }"
PARAMS = {"c": {"age": {"$gt": 20}, "name": {"$in": ["a", "b", "c"]}}, "s": {"age": -1}, "k": 40, "l": 20}
CTX = {"userId": "u1", "roles": ["member"]}
IDS = [f"u{i}" for i in range(20)]
NOW = 1_700_000_000_000
POST_DATA = {"title": "hello", "authorId": "u1", "views": 3}

# A member reads and writes only the tasks it created, and never their note.
TASK = {"name": "Task", "collection": "tasks", "read": ["creator", "admin"], "write": ["creator", "admin"],
        "fields": {"title": "string", "status": "string", "priority": "int", "teamId": "string",
                   "createdBy": "string", "note": {"type": "string", "read": ["admin"]}},
        "relations": {"comments": {"model": "Comment", "foreignField": "taskId"},
                      "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}}
COMMENT = {"name": "Comment", "collection": "comments", "fields": {"body": "string", "taskId": "string"}}
MEMBER_GQL = ("Task(condition: @c, sort: @s, skip: @k, limit: @l) "
              "{ title status priority comments { body } team { label } }")
MEMBER_PARAMS = {"c": {"priority": {"$gt": 2}, "status": {"$in": ["open", "doing"]}}, "s": {"priority": -1},
                 "k": 40, "l": 20}
MEMBER_CTX = {"userId": "u1", "roles": ["member"]}
MEMBER_CONDITION = {"status": "open", "priority": {"$gt": 2}}
MEMBER_DATA = {"status": "done"}
PROBE_DOC = {"_id": "t1", "createdBy": "u1"}

FIND_FIELDS = {"title": "string", "status": "string", "score": "number", "authorId": "string", "meta": "object",
               "tags": "array", "createdAt": "number"}
FIND = {
    "kind": "find",
    "collection": "articles",
    "filter": {
        "status": {"$in": ["published", "featured"]},
        "score": {"$gte": 10, "$ne": 99},
        "meta.lang": "en",
        "authorId": {"$nin": ["u7", "u9"]},
        "$or": [{"title": {"$regex": "^How"}}, {"createdAt": {"$gt": 1700000000}}],
    },
    "projection": {"title": 1, "status": 1, "score": 1, "authorId": 1, "createdAt": 1, "meta.lang": 1},
}


def registry():
    reg = ov.Registry()
    for model in (USER, POST, TEAM, TASK, COMMENT):
        reg.register(model)
    reg.register({"name": "Article", "collection": "articles", "timestamps": False, "fields": FIND_FIELDS})
    # A method that hands its data back unchanged: one conversion in, one out.
    reg.register({"name": "Doc", "fields": {"a": "string"}})
    return reg


# ------------------------------------------------------------------ our side

def read_ours(reg):
    plan = reg.plan_query(GQL, PARAMS, CTX)
    one, two = plan["commands"]
    first = reg.dialect_translate("postgres", one)
    two["pipeline"][0]["$match"]["_id"]["$in"] = IDS  # what the host puts in after phase one
    return first, reg.dialect_translate("postgres", two)


def insert_ours(reg):
    plan = reg.plan_insert("Post", POST_DATA, now=NOW, new_id="p1", ctx=CTX)
    return reg.dialect_translate("postgres", plan["command"])


def update_ours(reg):
    plan = reg.plan_update("Post", {"_id": "p1"}, {"title": "bye"}, now=NOW, ctx=CTX)
    return reg.dialect_translate("postgres", plan["command"])


def member_read_ours(reg):
    plan = reg.plan_query(MEMBER_GQL, MEMBER_PARAMS, MEMBER_CTX)
    one, two = plan["commands"]
    first = reg.dialect_translate("postgres", one)
    two["pipeline"][0]["$match"]["_id"]["$in"] = IDS
    return first, reg.dialect_translate("postgres", two)


def member_update_ours(reg):
    probe = reg.plan_update("Task", MEMBER_CONDITION, MEMBER_DATA, now=NOW, ctx=MEMBER_CTX)["needsProbe"]
    first = reg.dialect_translate("postgres", probe)
    plan = reg.plan_update("Task", MEMBER_CONDITION, MEMBER_DATA, now=NOW, ctx=MEMBER_CTX, probe_found=True,
                           probe_doc=PROBE_DOC)
    return first, reg.dialect_translate("postgres", plan["command"])


# -------------------------------------------------------- SQLAlchemy's side

md = sa.MetaData()
USERS = sa.Table("users", md, sa.Column("_id", sa.String, primary_key=True), sa.Column("name", sa.String),
                 sa.Column("age", sa.BigInteger), sa.Column("created_by", sa.String), sa.Column("team_id", sa.String),
                 sa.Column("__present", sa.String))
POSTS = sa.Table("posts", md, sa.Column("_id", sa.String, primary_key=True), sa.Column("author_id", sa.String),
                 sa.Column("title", sa.String), sa.Column("views", sa.BigInteger), sa.Column("created_at", sa.BigInteger),
                 sa.Column("updated_at", sa.BigInteger), sa.Column("__present", sa.String))
TEAMS = sa.Table("teams", md, sa.Column("_id", sa.String, primary_key=True), sa.Column("label", sa.String),
                 sa.Column("__present", sa.String))
TASKS = sa.Table("tasks", md, sa.Column("_id", sa.String, primary_key=True), sa.Column("created_at", sa.BigInteger),
                 sa.Column("created_by", sa.String), sa.Column("note", sa.String), sa.Column("priority", sa.BigInteger),
                 sa.Column("status", sa.String), sa.Column("team_id", sa.String), sa.Column("title", sa.String),
                 sa.Column("updated_at", sa.BigInteger), sa.Column("__present", sa.String))
COMMENTS = sa.Table("comments", md, sa.Column("_id", sa.String, primary_key=True), sa.Column("body", sa.String),
                    sa.Column("task_id", sa.String), sa.Column("created_at", sa.BigInteger),
                    sa.Column("updated_at", sa.BigInteger), sa.Column("__present", sa.String))
ARTICLES = sa.Table(
    "articles", md,
    sa.Column("_id", sa.String, primary_key=True), sa.Column("title", sa.String), sa.Column("status", sa.String),
    sa.Column("score", sa.Float), sa.Column("author_id", sa.String), sa.Column("meta", sa.JSON),
    sa.Column("tags", sa.JSON), sa.Column("created_at", sa.BigInteger), sa.Column("__present", sa.String),
)
# Numbered placeholders ($1, $2, ...), as the translation writes them.
PG = postgresql.dialect(paramstyle="numeric_dollar")
DIALECTS = {"sqlite": sqlite.dialect(), "postgres": postgresql.dialect(), "mysql": mysql.dialect()}


def compiled(stmt, dialect=PG):
    # The expanded IN lists rendered, so that the text holds one placeholder per value as ours does.
    c = stmt.compile(dialect=dialect, compile_kwargs={"render_postcompile": True})
    return str(c), c.params


def phase_two(root, columns, many, name, many_columns, many_key):
    """Phase two of a paged read: the page's rows of `root` with the to-many
    relation `name` (the `many` rows whose `many_key` holds the row's _id,
    their (column, label) pairs) and the to-one team joined."""
    t = root.alias("t")
    r0, r1 = many.alias("r0"), TEAMS.alias("r1")
    return (sa.select(*(t.c[c] for c in columns),
                      *(r0.c[c].label(f"{name}_0_{label}") for c, label in many_columns),
                      r0.c.__present.label(f"{name}_0___present"),
                      r1.c._id.label("team_1__id"), r1.c.label.label("team_1_label"),
                      r1.c.__present.label("team_1___present"), t.c.__present.label("__present"))
            .select_from(t.outerjoin(r0, r0.c[many_key] == t.c._id).outerjoin(r1, r1.c._id == t.c.team_id))
            .where(t.c._id.in_(IDS))
            .order_by(t.c._id.asc().nulls_first(), r0.c._id.asc().nulls_first(), r1.c._id.asc().nulls_first()))


def read_theirs():
    t = USERS.alias("t")
    first = (sa.select(t.c._id, t.c.__present.label("__present"))
             .where(t.c.age > 20, t.c.name.in_(["a", "b", "c"]))
             .order_by(t.c.age.desc().nulls_last(), t.c._id.asc().nulls_first())
             .limit(20).offset(40))
    second = phase_two(USERS, ("_id", "age", "name"), POSTS, "posts",
                       (("_id", "_id"), ("author_id", "authorId"), ("created_at", "createdAt"), ("title", "title"),
                        ("updated_at", "updatedAt"), ("views", "views")), "author_id")
    return compiled(first), compiled(second)


def insert_theirs():
    stmt = sa.insert(POSTS).values(_id="p1", author_id="u1", created_at=NOW, title="hello", updated_at=NOW,
                                   views=3, __present=",_id,authorId,createdAt,title,updatedAt,views,")
    return compiled(stmt)


def update_theirs():
    t = POSTS.alias("t")
    inner = POSTS.alias("t")
    pick = sa.select(inner.c._id).where(inner.c._id == "p1").order_by(inner.c._id).limit(1).with_for_update()
    kept = sa.func.replace(sa.func.replace(sa.func.coalesce(t.c.__present, ","), ",title,", ","), ",updatedAt,", ",")
    present = kept.op("||")(",title,").op("||")(",updatedAt,")
    stmt = (sa.update(t).values({t.c.title: "bye", t.c.updated_at: NOW, t.c.__present: present})
            .where(t.c._id.in_(pick))
            .returning(t.c._id, t.c.author_id, t.c.created_at, t.c.title, t.c.updated_at, t.c.views, t.c.__present))
    return compiled(stmt)


def member_read_theirs():
    t = TASKS.alias("t")
    first = (sa.select(t.c._id, t.c.__present.label("__present"))
             .where(sa.and_(t.c.created_by == "u1", sa.and_(t.c.priority > 2, t.c.status.in_(["open", "doing"]))))
             .order_by(t.c.priority.desc().nulls_last(), t.c._id.asc().nulls_first())
             .limit(20).offset(40))
    second = phase_two(TASKS, ("_id", "priority", "status", "title"), COMMENTS, "comments",
                       (("_id", "_id"), ("body", "body")), "task_id")
    return compiled(first), compiled(second)


def member_update_theirs():
    t = TASKS.alias("t")
    probe = (sa.select(t.c._id, t.c.created_by, t.c.__present.label("__present"))
             .where(sa.and_(t.c.created_by == "u1", sa.and_(t.c.priority > 2, t.c.status == "open"))))
    t = TASKS.alias("t")
    inner = TASKS.alias("t")
    pick = (sa.select(inner.c._id).where(sa.and_(inner.c._id == "t1", sa.and_(inner.c.priority > 2,
                                                                               inner.c.status == "open")))
            .order_by(inner.c._id).limit(1).with_for_update())
    kept = sa.func.replace(sa.func.replace(sa.func.coalesce(t.c.__present, ","), ",status,", ","),
                           ",updatedAt,", ",")
    stmt = (sa.update(t).values({t.c.status: "done", t.c.updated_at: NOW,
                                 t.c.__present: kept.op("||")("status,updatedAt,")})
            .where(t.c._id.in_(pick))
            .returning(t.c._id, t.c.created_at, t.c.created_by, t.c.priority, t.c.status, t.c.team_id, t.c.title,
                       t.c.updated_at, t.c.__present))
    return compiled(probe), compiled(stmt)


def find_theirs(dialect):
    t = ARTICLES.alias("t")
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
    return compiled(stmt, dialect)


# --------------------------------------------------------------------- runs

def calls_per(candidates, calls):
    """Calls per round: SQLAlchemy's candidates (keyed ("sa", ...)) take a
    tenth of ours, being that much slower."""
    return {name: max(1, calls // 10) if isinstance(name, tuple) and name[0] == "sa" else calls
            for name in candidates}


def show(reg):
    first, second = read_ours(reg)
    pairs = [("read, phase one", first["stmts"][0]["text"], read_theirs()[0][0]),
             ("read, phase two", second["stmts"][0]["text"], read_theirs()[1][0]),
             ("insert", insert_ours(reg)["stmts"][0]["text"], insert_theirs()[0]),
             ("update", update_ours(reg)["stmts"][0]["text"], update_theirs()[0]),
             ("member read, phase one", member_read_ours(reg)[0]["stmts"][0]["text"], member_read_theirs()[0][0]),
             ("member read, phase two", member_read_ours(reg)[1]["stmts"][0]["text"], member_read_theirs()[1][0]),
             ("member update, probe", member_update_ours(reg)[0]["stmts"][0]["text"], member_update_theirs()[0][0]),
             ("member update", member_update_ours(reg)[1]["stmts"][0]["text"], member_update_theirs()[1][0])]
    for name, ours, theirs in pairs:
        print(f"{name}\n  ours:       {ours}\n  SQLAlchemy: {' '.join(theirs.split())}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=500, help="calls per round of ours")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--show", action="store_true", help="print both sides' statements and stop")
    args = parser.parse_args()
    reg = registry()
    if args.show:
        show(reg)
        return
    # The pieces of the read, on commands made once.
    plan = reg.plan_query(GQL, PARAMS, CTX)
    one, two = plan["commands"]
    two["pipeline"][0]["$match"]["_id"]["$in"] = IDS
    for warm in (read_theirs, insert_theirs, update_theirs, member_read_theirs, member_update_theirs):
        warm()  # the dialects' compilers, once

    # Ours and SQLAlchemy's in the same rounds, side by side; each ratio is the
    # median of the rounds' own ratios.
    candidates = {
        "read": lambda: read_ours(reg),
        "plan": lambda: reg.plan_query(GQL, PARAMS, CTX),
        "phase one": lambda: reg.dialect_translate("postgres", one),
        "phase two": lambda: reg.dialect_translate("postgres", two),
        "insert": lambda: insert_ours(reg),
        "update": lambda: update_ours(reg),
        "member read": lambda: member_read_ours(reg),
        "member update": lambda: member_update_ours(reg),
        ("sa", "read"): read_theirs, ("sa", "insert"): insert_theirs, ("sa", "update"): update_theirs,
        ("sa", "member read"): member_read_theirs, ("sa", "member update"): member_update_theirs,
    }
    t = rounds(candidates, args.rounds, calls_per(candidates, args.calls))

    print("PostgreSQL, per call (median [interquartile range] of the rounds)")
    print(f"{'path':<15}{'ours':>28}{'SQLAlchemy':>30}{'SQLAlchemy/ours':>17}")
    for path in ("read", "insert", "update", "member read", "member update"):
        ratio = paired_ratio(t[("sa", path)], t[path])
        print(f"{path:<15}{t[path].text():>28}{t[('sa', path)].text():>30}{ratio:>15.1f}x  "
              f"target >= {TARGET}: {verdict(ratio >= TARGET)}")
    print("  read by part: " + ", ".join(f"{part} {t[part].text(width=1).strip()}"
                                          for part in ("plan", "phase one", "phase two")))

    reply = reg.dialect_translate("postgres", FIND)
    calls = {}
    for backend, dialect in DIALECTS.items():
        find_theirs(dialect)
        calls[("ours", backend)] = lambda b=backend: reg.dialect_translate(b, FIND)
    floor = lambda: (reg.filter_writable_data("Doc", None, FIND), reg.filter_writable_data("Doc", None, reply))
    candidates = {**calls, "floor": floor, **{("sa", b): (lambda d=d: find_theirs(d)) for b, d in DIALECTS.items()}}
    t = rounds(candidates, args.rounds, calls_per(candidates, args.calls))
    floor_median = t["floor"].median / 2
    print("\nhand-written find, per backend")
    print(f"{'backend':<10}{'translate':>28}{'SQLAlchemy':>30}{'SQLAlchemy/ours':>17}{'ours/floor':>12}")
    for backend in DIALECTS:
        mine, theirs = t[("ours", backend)], t[("sa", backend)]
        print(f"{backend:<10}{mine.text():>28}{theirs.text():>30}"
              f"{paired_ratio(theirs, mine):>15.1f}x{mine.median / floor_median:>11.1f}x")
    print(f"  conversion floor (one way) {floor_median * 1e6:.1f} us")


if __name__ == "__main__":
    main()
