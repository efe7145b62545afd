"""Cost of a context's roles: a context holding n roles, each admitted by a
grant of its own whose condition names its team ({"team": "t<j>"}), at
n = 1,000 and 30,000, asks
  rbac_row_condition        the rows it may read (an $or of n conditions);
  plan_query                a read with a condition;
  plan_insert               a new row, bounded by the grants' conditions;
  plan_update_many          an update that moves rows to one team;
  plan_upsert               an upsert into one team;
  plan_update               the probe of a single-row update.
The figure is the cost of one role at the large size over its cost at the
small one (the median of the rounds' own ratios, over the ratio of the
sizes): the decisions cost the roles once when it stays near 1 (target
<= 1.5).

Beside them, two floors. plan_query with the same context on a registry
without a policy pays for reading the context (its roles come through the
binding as one list) and for nothing the roles decide. The answer of
rbac_row_condition built in Python itself ({"$or": [{"team": ...}, ...]})
pays for the interpreter's objects alone, as every call answering with a
condition of n members does. Their own per-role growth shows what this
machine's caches and allocators add to a context, and to an answer, that
large.

Every figure is the median of its rounds, per call, with their interquartile
range in brackets; each round makes as many small calls as one large call
holds roles, so that both sizes see the same load. Run it against a Release
build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/role_count.py
"""

import orvane_py as ov

from rounds import arguments, per_element, verdict

SIZES = (1_000, 30_000)
TARGET = 1.5
TASK = {"name": "Task", "collection": "tasks", "timestamps": False, "idPrefix": "t",
        "fields": {"title": "string", "team": "string", "state": "string"}}


def registry(n, policy=True):
    reg = ov.Registry()
    reg.register(TASK)
    if policy:
        reg.set_rbac({"grants": [{"role": f"r{j}", "model": "Task", "actions": ["read", "insert", "update"],
                                  "condition": {"team": f"t{j}"}} for j in range(n)]})
    return reg


def calls(n):
    ctx = {"userId": "u1", "roles": [f"r{j}" for j in range(n)]}
    reg = registry(n)
    bare = registry(n, policy=False)
    read = ("Task(condition: @c) { title team }", {"c": {"state": "open"}})
    teams = [f"t{j}" for j in range(n)]
    return {
        "rbac_row_condition": lambda: reg.rbac_row_condition("Task", "read", ctx),
        "plan_query": lambda: reg.plan_query(*read, ctx),
        "plan_insert": lambda: reg.plan_insert("Task", {"title": "x", "team": "t5"}, now=1, new_id="t1", ctx=ctx),
        "plan_update_many": lambda: reg.plan_update_many("Task", {"state": "open"}, {"team": "t5"}, now=1, ctx=ctx),
        "plan_upsert": lambda: reg.plan_upsert("Task", {"title": "x"}, {"team": "t5"}, now=1, new_id="t1", ctx=ctx),
        "plan_update": lambda: reg.plan_update("Task", {"_id": "t1"}, {"state": "done"}, now=1, ctx=ctx),
        "floor: no policy": lambda: bare.plan_query(*read, ctx),
        "floor: answer in Python": lambda: {"$or": [{"team": team} for team in teams]},
    }


def main():
    args = arguments(__doc__)
    small, large = SIZES
    by_size = {n: calls(n) for n in SIZES}
    print(f"per call (median [interquartile range] of the rounds); n roles, each with a conditioned grant")
    print(f"{'call':<24}{f'{small:,} roles':>26}{f'{large:,} roles':>28}   per role, large / small")
    worst = 0.0
    for name in by_size[small]:
        ts, tl, g = per_element(by_size[small][name], by_size[large][name], small, large, args.rounds)
        if not name.startswith("floor"):
            worst = max(worst, g)
        print(f"{name:<24}{ts.text('ms'):>26}{tl.text('ms'):>28}   {g:5.2f}x")
    print(f"largest per-role growth {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
