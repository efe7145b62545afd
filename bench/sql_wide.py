"""Cost of SQL translation against the width of a command: dialect_translate
of a find whose condition holds n $or branches, n $and members or n
top-level keys (paths into a JSON field), and of an updateMany that sets n
fields, at n = 1,000, 10,000 and 100,000. Prints the time per clause at each
width and, per shape, the largest per-clause time over the smallest: the
translation is linear when that ratio stays near 1 (the mark is 1.5).
Conversion of the command in and of the reply out is part of each time.

Beside each shape, a floor: orjson's loads(dumps()) of the same command,
per clause, and its own largest-over-smallest ratio, which shows what this
machine's caches alone add to a pass over a wider command. orjson comes
with the bench extra.

PostgreSQL binds at most 65,535 parameters a statement: past that its
translation builds the statement and then refuses it, and the refusal is
what its widest column times (no reply to convert).

Every width gets the same work per round (CLAUSES_PER_ROUND clauses: 100
calls at 1,000, one at 100,000), so that a round lasts about as long at
every width and the per-clause figures compare like with like; each figure
is the median of the rounds with their interquartile range in brackets.
Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/sql_wide.py
"""

import orjson
import orvane_py as ov

from rounds import rounds

WIDTHS = (1_000, 10_000, 100_000)
BACKENDS = ("sqlite", "postgres", "mysql")
FLAT_WITHIN = 1.5
CLAUSES_PER_ROUND = 100_000
ROUNDS = 9

SHAPES = {
    "$or branches": lambda n: {"kind": "find", "collection": "users",
                               "filter": {"$or": [{"name": f"n{i}"} for i in range(n)]}},
    "$and members": lambda n: {"kind": "find", "collection": "users",
                               "filter": {"$and": [{"age": {"$ne": i}} for i in range(n)]}},
    "top-level keys": lambda n: {"kind": "find", "collection": "users",
                                 "filter": {f"meta.k{i}": i for i in range(n)}},
    "$set keys": lambda n: {"kind": "updateMany", "collection": "users", "filter": {"name": "a"},
                            "update": {"$set": {f"k{i}": i for i in range(n)}}},
}


def candidate(reg, backend, cmd):
    """The call timed for one backend, or the floor's round trip."""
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
    reg = ov.Registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False,
                  "fields": {"name": "string", "age": "number", "meta": "object"}})
    print("per clause, median [interquartile range] of the rounds")
    print(f"{'shape':16} {'backend':9} " + " ".join(f"{n:>22,}" for n in WIDTHS) + f" {'max/min':>8}")
    worst = worst_floor = 0.0
    for shape, build in SHAPES.items():
        for backend in BACKENDS + ("floor",):
            cells, medians = [], []
            for n in WIDTHS:
                cmd = build(n)
                timing = rounds({"t": candidate(reg, backend, cmd)}, ROUNDS,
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
            print(f"{shape:16} {backend:9} " + " ".join(f"{c:>22}" for c in cells) + f" {ratio:7.2f}x")
    print(f"largest per-clause ratio {worst:.2f}x ({'flat' if worst <= FLAT_WITHIN else 'NOT flat'} "
          f"within {FLAT_WITHIN}x); the floor's largest {worst_floor:.2f}x")


if __name__ == "__main__":
    main()
