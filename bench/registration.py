"""Registration cost on a host's start-up path. Registers N models one by one
into a fresh registry and prints the time per model for N = 100, 1,000 and
10,000, and how the per-model cost grows from 100 to 10,000 (1.0 means the
total time is linear in the catalogue size); then registers 10,000 located
models in one register_batch call. Run it against an optimised build."""

import time

import orvane_py as ov


def definition(i):
    return {
        "name": f"Model{i}",
        "collection": f"model_{i}",
        "fields": {
            "_id": {"type": "string"},
            "title": {"type": "string", "required": True},
            "owner": {"type": "string", "read": ["admin"], "write": ["admin"]},
            "count": {"type": "int", "default": 0},
            "tags": "array",
        },
        "relations": {"parent": {"model": f"Model{max(i - 1, 0)}", "type": "one", "localField": "parentId"}},
        "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}],
        "read": ["creator", "admin"],
        "write": ["admin"],
    }


def best_of(repeat, run):
    best = float("inf")
    for _ in range(repeat):
        best = min(best, run())
    return best


def per_model(n, repeat=3):
    defs = [definition(i) for i in range(n)]

    def run():
        reg = ov.Registry()
        start = time.perf_counter()
        for d in defs:
            reg.register(d)
        return time.perf_counter() - start

    total = best_of(repeat, run)
    return total / n, total


def one_batch(n, repeat=3):
    # Spread over sources and databases, as a directory load places them.
    items = [{"defn": definition(i),
              "location": {"source": f"src{i % 4}", "database": f"db{i % 7}", "schema": None,
                           "role": None, "priority": None}}
             for i in range(n)]

    def run():
        reg = ov.Registry()
        start = time.perf_counter()
        reg.register_batch(items, None)
        return time.perf_counter() - start

    return best_of(repeat, run)


def main():
    small, _ = per_model(100)
    middle, _ = per_model(1000)
    large, total = per_model(10000)
    print(f"100 models:    {small * 1e6:8.1f} us per model")
    print(f"1,000 models:  {middle * 1e6:8.1f} us per model")
    print(f"10,000 models: {large * 1e6:8.1f} us per model ({total:.3f} s in all)")
    print(f"per-model growth from 100 to 1,000:    {middle / small:.2f}x")
    print(f"per-model growth from 100 to 10,000:   {large / small:.2f}x")
    batch = one_batch(10000)
    print(f"register_batch of 10,000 located items: {batch:.3f} s")


if __name__ == "__main__":
    main()
