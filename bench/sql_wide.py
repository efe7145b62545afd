"""Cost of SQL translation against the width of a command: dialect_translate
of a find whose condition holds n $or branches, n $and members or n
top-level keys (paths into a JSON field), of an updateMany that sets n
fields, and of a read whose condition is an $or of n relation predicates
(a field and a to-one relation's {"$exists": true}; a to-many relation's
{"$count": {"$gt": 3}}), at n = 1,000, 10,000 and 100,000. The relation
predicates' commands come from plan_query, whose own time per clause is
the row "plan_query". Prints the time per clause at each width and, per
shape, the largest per-clause time over the smallest: the translation is
linear when that ratio stays near 1 (the mark is 1.5). Conversion of the
command in and of the reply out is part of each time.

Beside each shape, a floor: orjson's loads(dumps()) of the same command,
per clause, and its own largest-over-smallest ratio, which shows what this
machine's caches alone add to a pass over a wider command. orjson comes
with the bench extra.

PostgreSQL binds at most 65,535 parameters a statement: past that its
translation builds the statement and then refuses it, and the refusal is
what its widest column times (no reply to convert). A text equality binds
its value once there, so a condition of 40,000 of them (the "$or branches"
shape) still translates: the last line says how many parameters it binds.

Every width gets the same work per round (CLAUSES_PER_ROUND clauses: 100
calls at 1,000, one at 100,000), so that a round lasts about as long at
every width and the per-clause figures compare like with like; each figure
is the median of the rounds with their interquartile range in brackets.
Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/sql_wide.py
"""

import argparse

import orjson
import orvane_py as ov

from rounds import rounds

WIDTHS = (1_000, 10_000, 100_000)
BACKENDS = ("sqlite", "postgres", "mysql")
FLAT_WITHIN = 1.5
CLAUSES_PER_ROUND = 100_000
ROUNDS = 9
PG_PARAMS = 65_535
TEXT_EQUALITIES = 40_000


def planned(model, clause):
    """A read of `model` whose condition is an $or of n `clause(i)`: the
    query text and parameters, for plan_query and for the command it plans."""
    return lambda n: (f"{model}(condition: @c) {{ _id }}", {"c": {"$or": [clause(i) for i in range(n)]}})


SHAPES = {
    "$or branches": lambda n: {"kind": "find", "collection": "users",
                               "filter": {"$or": [{"name": f"n{i}"} for i in range(n)]}},
    "$and members": lambda n: {"kind": "find", "collection": "users",
                               "filter": {"$and": [{"age": {"$ne": i}} for i in range(n)]}},
    "top-level keys": lambda n: {"kind": "find", "collection": "users",
                                 "filter": {f"meta.k{i}": i for i in range(n)}},
    "$set keys": lambda n: {"kind": "updateMany", "collection": "users", "filter": {"name": "a"},
                            "update": {"$set": {f"k{i}": i for i in range(n)}}},
    "relation $exists": planned("Post", lambda i: {"authorId": f"u{i}", "author": {"$exists": True}}),
    "relation $count": planned("User", lambda i: {"posts": {"$count": {"$gt": 3}}}),
}


def candidate(reg, backend, built):
    """The call timed for one backend, plan_query's of a planned shape, or
    the floor's round trip of the command."""
    if isinstance(built, tuple):
        query, params = built
        if backend == "plan_query":
            return lambda: reg.plan_query(query, params)
        [cmd] = reg.plan_query(query, params)["commands"]
    else:
        cmd = built
    if backend == "floor":
        return lambda: orjson.loads(orjson.dumps(cmd))

    def translate():
        try:
            reg.dialect_translate(backend, cmd)
        except RuntimeError as e:
            if "个参数的上限" not in str(e):
                raise
    return translate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shapes", nargs="*", choices=[[], *SHAPES], metavar="shape",
                        help=f"shapes to time (default all): {', '.join(map(repr, SHAPES))}")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args = parser.parse_args()
    reg = ov.Registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False,
                  "fields": {"name": "string", "age": "number", "meta": "object"},
                  "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}})
    reg.register({"name": "Post", "collection": "posts", "timestamps": False,
                  "fields": {"title": "string", "authorId": "string"},
                  "relations": {"author": {"model": "User", "type": "one", "localField": "authorId"}}})
    print("per clause, median [interquartile range] of the rounds")
    print(f"{'shape':16} {'backend':10} " + " ".join(f"{n:>22,}" for n in WIDTHS) + f" {'max/min':>8}")
    worst = worst_floor = 0.0
    for shape, build in SHAPES.items():
        if args.shapes and shape not in args.shapes:
            continue
        calls = BACKENDS + ("floor",)
        if shape.startswith("relation"):
            calls = ("plan_query",) + calls
        for backend in calls:
            cells, medians = [], []
            for n in WIDTHS:
                timing = rounds({"t": candidate(reg, backend, build(n))}, args.rounds,
                                number=max(1, CLAUSES_PER_ROUND // n))["t"]
                per_clause = [t / n for t in timing.samples]
                timing.samples = per_clause
                medians.append(timing.median)
                cells.append(timing.text("us", width=6).replace(" us", "us"))
            ratio = max(medians) / min(medians)
            if backend == "floor":
                worst_floor = max(worst_floor, ratio)
            else:
                worst = max(worst, ratio)
            print(f"{shape:16} {backend:10} " + " ".join(f"{c:>22}" for c in cells) + f" {ratio:7.2f}x")
    print(f"largest per-clause ratio {worst:.2f}x ({'flat' if worst <= FLAT_WITHIN else 'NOT flat'} "
          f"within {FLAT_WITHIN}x); the floor's largest {worst_floor:.2f}x")
    [stmt] = reg.dialect_translate("postgres", SHAPES["$or branches"](TEXT_EQUALITIES))["stmts"]
    bound = len(stmt["params"])
    print(f"{TEXT_EQUALITIES:,} text equalities on postgres: {bound:,} parameters "
          f"({'within' if bound <= PG_PARAMS else 'PAST'} the limit of {PG_PARAMS:,})")


if __name__ == "__main__":
    main()
