"""Size of the SQL a condition on a JSON path translates to, per engine:
dialect_translate of a find whose condition reads a path of 60 segments
below an object field (the longest a path may be), of which 4 are
positions ("0", read both as a key and as an array position: the most a
path may hold),
  one operator    {"$gt": 5}
  eight operators $gt, $lt, $gte, $lte, $ne, $in, $nin and $exists on it
  $or of two      the eight operators' condition twice, under "$or"
and the one operator on paths of 60 segments holding 0..4 positions.

Sizes, not times: one run measures them. The floor is the one operator's
size: eight operators on the path stay within twice it when they share one
walk of the path (the mark, 2.0x); and the size per added position stays
about the same (each step's size over the first step's, mark 1.5x) when
the text grows linearly in positions rather than doubling per position.
On PostgreSQL a path of keys alone is one SQL/JSON path call; from the
first position on, it is walked a step at a time (a run of keys one lax
path), which the first added position's size holds.
  PYTHONPATH=build/dev/core-py .venv/bin/python bench/path_sql_size.py
"""

import orvane_py as ov

BACKENDS = ("sqlite", "postgres", "mysql")
SEGMENTS = 60
MAX_POSITIONS = 4
SHARED_WITHIN = 2.0
LINEAR_WITHIN = 1.5
ONE = {"$gt": 5}
EIGHT = {"$gt": 5, "$lt": 90, "$gte": 6, "$lte": 89, "$ne": 7, "$in": [8, 9, "x"], "$nin": [10, "y"],
         "$exists": True}


def path(positions):
    """A path of SEGMENTS segments, `positions` of them "0", spread along it."""
    segments = [f"k{i}" for i in range(SEGMENTS)]
    for j in range(positions):
        segments[(j + 1) * SEGMENTS // (positions + 1)] = "0"
    return "meta." + ".".join(segments)


def size(reg, backend, condition):
    command = {"kind": "find", "collection": "users", "filter": condition}
    return sum(len(stmt["text"]) for stmt in reg.dialect_translate(backend, command)["stmts"])


def kb(n):
    return f"{n / 1024:9.1f} KB"


def main():
    reg = ov.Registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False,
                  "fields": {"name": "string", "meta": "object"}})
    full = path(MAX_POSITIONS)
    print(f"path of {SEGMENTS} segments below \"meta\", {MAX_POSITIONS} of them positions")
    print(f"{'backend':10}{'one op':>13}{'eight ops':>13}{'$or of two':>13}{'eight/one':>11}")
    worst_shared = 0.0
    for backend in BACKENDS:
        one = size(reg, backend, {full: ONE})
        eight = size(reg, backend, {full: EIGHT})
        both = size(reg, backend, {"$or": [{full: EIGHT}, {full: {**EIGHT, "$gt": 6}}]})
        worst_shared = max(worst_shared, eight / one)
        print(f"{backend:10}{kb(one):>13}{kb(eight):>13}{kb(both):>13}{eight / one:10.2f}x")
    print(f"eight operators over one: largest {worst_shared:.2f}x "
          f"({'within' if worst_shared <= SHARED_WITHIN else 'PAST'} {SHARED_WITHIN}x)")
    print()
    print("one operator by positions on the path; the last column: the largest added size per position "
          "over the smallest")
    print(f"{'backend':10}" + "".join(f"{p:>12}" for p in range(MAX_POSITIONS + 1)) + f"{'growth':>10}")
    worst_growth = 0.0
    for backend in BACKENDS:
        sizes = [size(reg, backend, {path(p): ONE}) for p in range(MAX_POSITIONS + 1)]
        steps = [b - a for a, b in zip(sizes, sizes[1:])]
        growth = max(steps) / min(steps)
        worst_growth = max(worst_growth, growth)
        print(f"{backend:10}" + "".join(f"{kb(n):>12}" for n in sizes) + f"{growth:9.2f}x")
    print(f"growth per position: largest {worst_growth:.2f}x "
          f"({'linear' if worst_growth <= LINEAR_WITHIN else 'NOT linear'} within {LINEAR_WITHIN}x)")


if __name__ == "__main__":
    main()
