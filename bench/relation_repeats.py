"""A relation selected 20,000 times in one query, at the root, below a
relation and across data sources: plan_query, dialect_translate of its
command for SQLite, and plan_federated. Each repeat would place its
documents under the same name, so a repeat must cost next to nothing: the
figure is the whole call against the target of 0.5 s, and against the same
query selecting the relation once (the floor a repeat-free query costs).

Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/relation_repeats.py
"""

import orvane_py as ov

from rounds import rounds, verdict

REPEATS = 20_000
TARGET_S = 0.5
DS_CONFIG = {"sources": {"a": "local", "b": "local"}}
MODELS = [
    ({"name": "User", "collection": "users", "fields": {"name": "string", "teamId": "string"},
      "relations": {"team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"}}}, "a"),
    ({"name": "Team", "collection": "teams", "fields": {"label": "string"},
      "relations": {"members": {"model": "User", "foreignField": "teamId"}}}, "b"),
]


def query(where, n):
    if where == "root":
        return "User { name " + " ".join(["team { label }"] * n) + " }"
    return "User { name team { label " + " ".join(["members { name }"] * n) + " } }"


def main():
    reg = ov.Registry()
    reg.register_batch([{"defn": d, "location": {"source": s}} for d, s in MODELS], None)
    print(f"a relation selected {REPEATS:,} times, per call (median [interquartile range] of the rounds)")
    print(f"{'where':<8}{'call':<20}{'repeated':>28}{'once':>28}   repeated/once")
    for where in ("root", "nested"):
        many, once = query(where, REPEATS), query(where, 1)
        [cmd_many] = reg.plan_query(many)["commands"]
        [cmd_once] = reg.plan_query(once)["commands"]
        calls = {
            "plan_query": (lambda: reg.plan_query(many), lambda: reg.plan_query(once)),
            "dialect_translate": (lambda: reg.dialect_translate("sqlite", cmd_many),
                                  lambda: reg.dialect_translate("sqlite", cmd_once)),
            "plan_federated": (lambda: reg.plan_federated(many, ds_config=DS_CONFIG),
                               lambda: reg.plan_federated(once, ds_config=DS_CONFIG)),
        }
        for name, (fn_many, fn_once) in calls.items():
            t = rounds({"many": fn_many, "once": fn_once}, 7)
            ratio = t["many"].median / t["once"].median
            print(f"{where:<8}{name:<20}{t['many'].text('ms'):>28}{t['once'].text('ms'):>28}   {ratio:8.0f}x  "
                  f"target < {TARGET_S} s: {verdict(t['many'].median < TARGET_S)}")


if __name__ == "__main__":
    main()
