"""Cost of planning one read: `plan_query` of a paged query over two relations
with a condition, a sort and a page, measured per call in one run.

  catalogue  the same call on a registry of 10 models and on one of 10,000
             models: planning looks models up by name, so the ratio should
             stay near 1 (target <= 1.5).
  floors     the call against converting its arguments (the query text,
             params and context) in and the plan it returns out, with the
             standard library's json and with orjson (loads(dumps()) of
             each): the least any binding could cost. Targets: plan_query /
             json floor <= 3, plan_query / orjson floor <= 2.5.

Every figure is the median of its rounds, per call, with their interquartile
range in brackets. orjson comes with the bench extra. Run it against a
Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/planning.py
"""

import argparse
import json

import orjson

import orvane_py as ov

from rounds import rounds, verdict

TARGET_CATALOGUE = 1.5
TARGET_JSON_FLOOR = 3.0
TARGET_ORJSON_FLOOR = 2.5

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000, help="calls per round")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    small, large = registry(10), registry(10_000)
    plan = small.plan_query(GQL, PARAMS, CTX)
    arguments = (GQL, PARAMS, CTX)
    t = rounds({
        "small": lambda: small.plan_query(GQL, PARAMS, CTX),
        "large": lambda: large.plan_query(GQL, PARAMS, CTX),
        "json": lambda: (json.loads(json.dumps(arguments)), json.loads(json.dumps(plan))),
        "orjson": lambda: (orjson.loads(orjson.dumps(arguments)), orjson.loads(orjson.dumps(plan))),
    }, args.rounds, args.calls)

    print("per call (median [interquartile range] of the rounds)")
    print(f"plan_query, 10 models      {t['small'].text()}")
    print(f"plan_query, 10,000 models  {t['large'].text()}")
    print(f"json floor                 {t['json'].text()}")
    print(f"orjson floor               {t['orjson'].text()}")
    catalogue = t["large"].median / t["small"].median
    by_json = t["small"].median / t["json"].median
    by_orjson = t["small"].median / t["orjson"].median
    print(f"catalogue ratio        {catalogue:5.2f}  target <= {TARGET_CATALOGUE}: {verdict(catalogue <= TARGET_CATALOGUE)}")
    print(f"json floor ratio       {by_json:5.2f}  target <= {TARGET_JSON_FLOOR}: {verdict(by_json <= TARGET_JSON_FLOOR)}")
    print(f"orjson floor ratio     {by_orjson:5.2f}  target <= {TARGET_ORJSON_FLOOR}: "
          f"{verdict(by_orjson <= TARGET_ORJSON_FLOOR)}")


if __name__ == "__main__":
    main()
