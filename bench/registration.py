"""Registration cost on a host's start-up path: registers N models one by one
into a fresh registry and prints the time per model for N = 100 and 1,000, and
how the per-model cost grows between them (1.0 means linear total time)."""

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


def per_model(n, repeat=3):
    defs = [definition(i) for i in range(n)]
    best = float("inf")
    for _ in range(repeat):
        reg = ov.Registry()
        start = time.perf_counter()
        for d in defs:
            reg.register(d)
        best = min(best, time.perf_counter() - start)
    return best / n, best


def main():
    small, _ = per_model(100)
    large, total = per_model(1000)
    print(f"100 models:   {small * 1e6:8.1f} us per model")
    print(f"1,000 models: {large * 1e6:8.1f} us per model ({total * 1e3:.1f} ms in all)")
    print(f"per-model growth from 100 to 1,000: {large / small:.2f}x")


if __name__ == "__main__":
    main()
