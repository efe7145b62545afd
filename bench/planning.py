"""Cost of planning one read: `plan_query` of a paged query over two relations
with a condition, a sort and a page, measured per call in one run.

  catalogue  the same call on a registry of 10 models and on one of 10,000
             models: planning looks models up by name, so the ratio should
             stay near 1 (target <= 1.5).
  floor      the call against converting the same arguments in and the same
             plan out (json.dumps + json.loads of the params and of the
             returned plan), the least any binding could cost (target <= 3).

Each figure is the best of several runs. Run it against a Release build, e.g.
  PYTHONPATH=build/release/core-py .venv/bin/python bench/planning.py
"""

import argparse
import json
import time

import orvane_py as ov

TARGET_CATALOGUE = 1.5
TARGET_FLOOR = 3.0

GQL = "User(condition: @c, sort: @s, skip: @k, limit: @l) { name age posts { title } team { label } }"
PARAMS = {"c": {"age": {"$gt": 20}, "name": {"$in": ["a", "b", "c"]}}, "s": {"age": -1}, "k": 40, "l": 20}
CTX = {"userId": "u1", "roles": ["member"]}


def registry(models):
    r = ov.Registry()
    r.register({"name": "User", "read": ["creator", "member"], "timestamps": False,
                "fields": {"name": "string", "age": "int", "createdBy": "string", "teamId": "string"},
                "relations": {"posts": {"model": "Post", "foreignField": "uid"},
                              "team": {"model": "Team", "type": "one", "localField": "teamId"}}})
    r.register({"name": "Post", "timestamps": False, "fields": {"title": "string", "uid": "string"}})
    r.register({"name": "Team", "timestamps": False, "fields": {"label": "string"}})
    for i in range(models - 3):
        r.register({"name": f"Filler{i}", "timestamps": False, "fields": {"a": "string", "b": "int"}})
    return r


def best(fn, calls, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    small, large = registry(10), registry(10_000)
    plan = small.plan_query(GQL, PARAMS, CTX)
    t_small = best(lambda: small.plan_query(GQL, PARAMS, CTX), args.calls, args.runs)
    t_large = best(lambda: large.plan_query(GQL, PARAMS, CTX), args.calls, args.runs)
    t_floor = best(lambda: (json.loads(json.dumps(PARAMS)), json.loads(json.dumps(plan))), args.calls, args.runs)

    print(f"plan_query, 10 models      {t_small * 1e6:9.1f} us")
    print(f"plan_query, 10,000 models  {t_large * 1e6:9.1f} us")
    print(f"conversion floor           {t_floor * 1e6:9.1f} us")
    print(f"catalogue ratio {t_large / t_small:5.2f} (target <= {TARGET_CATALOGUE})")
    print(f"floor ratio     {t_small / t_floor:5.2f} (target <= {TARGET_FLOOR})")


if __name__ == "__main__":
    main()
