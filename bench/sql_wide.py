"""Cost of SQL translation against the width of a command: dialect_translate
of a find whose condition holds n $or branches, n $and members or n
top-level keys (paths into a JSON field), and of an updateMany that sets n
fields, at n = 1,000, 10,000 and 100,000. Prints the time per clause at each
width and, per shape, the largest per-clause time over the smallest: the
translation is linear when that ratio stays near 1 (the mark is 1.5).
Conversion of the command in and of the reply out is part of each time."""

import gc
import time

import orvane_py as ov

WIDTHS = (1_000, 10_000, 100_000)
BACKENDS = ("sqlite", "postgres", "mysql")
FLAT_WITHIN = 1.5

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


def best_of(fn, repeat):
    """The fastest of `repeat` runs, with the cycle collector held off so it
    does not land in the widest runs alone."""
    best = float("inf")
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def main():
    reg = ov.Registry()
    reg.register({"name": "User", "collection": "users", "timestamps": False,
                  "fields": {"name": "string", "age": "number", "meta": "object"}})
    print(f"{'shape':16} {'backend':9} " + " ".join(f"{n:>10,}" for n in WIDTHS) + f" {'max/min':>8}")
    worst = 0.0
    for shape, build in SHAPES.items():
        for backend in BACKENDS:
            per_clause = []
            for n in WIDTHS:
                cmd = build(n)
                per_clause.append(best_of(lambda: reg.dialect_translate(backend, cmd), max(5, 200_000 // n)) / n)
            ratio = max(per_clause) / min(per_clause)
            worst = max(worst, ratio)
            print(f"{shape:16} {backend:9} " + " ".join(f"{t * 1e6:8.2f}us" for t in per_clause) + f" {ratio:7.2f}x")
    print(f"largest per-clause ratio {worst:.2f}x ({'flat' if worst <= FLAT_WITHIN else 'NOT flat'} "
          f"within {FLAT_WITHIN}x)")


if __name__ == "__main__":
    main()
