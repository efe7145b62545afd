"""Cost of a federated read against its fan-out: plan_federated by a member
of "Root { r0 { label } r1 { label } ... }", a root at one source selecting
n to-one relations, each to a model of its own, at n = 300 and 3,000,
  one source  every related model at one other source;
  n sources   each related model at a source of its own.
Every relation is cut from the root's read into a fetch of its own, joined
in memory. The figure is the cost of one relation at the large size over
its cost at the small one (the median of the rounds' own ratios, over the
ratio of the sizes): the plan is made in linear time when it stays near 1
(target <= 1.5).

Every figure is the median of its rounds, per call, with their interquartile
range in brackets; each round makes as many small calls as one large call
holds relations, so that both sizes see the same load. Run it against a
Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/federated_fanout.py
"""

import orvane_py as ov

from rounds import arguments, per_element, verdict

SIZES = (300, 3_000)
TARGET = 1.5
CTX = {"userId": "u1", "roles": ["member"]}
SPREADS = ("one source", "n sources")


def fanout(n, spread):
    """A registry, the query text and the sources' kinds for n relations."""
    fields = {f"f{j}": "string" for j in range(n)}
    relations = {f"r{j}": {"model": f"M{j}", "type": "one", "localField": f"f{j}", "foreignField": "_id"}
                 for j in range(n)}
    items = [{"defn": {"name": "Root", "collection": "roots", "timestamps": False, "fields": fields,
                       "relations": relations}, "location": {"source": "s0"}}]
    for j in range(n):
        source = f"s{j + 1}" if spread == "n sources" else "s1"
        items.append({"defn": {"name": f"M{j}", "collection": f"m{j}", "timestamps": False,
                               "fields": {"label": "string"}}, "location": {"source": source}})
    reg = ov.Registry()
    reg.register_batch(items, None)
    gql = "Root { " + " ".join(f"r{j} {{ label }}" for j in range(n)) + " }"
    return reg, gql, {"sources": {f"s{j}": "mongo" for j in range(n + 1)}}


def call(n, spread):
    reg, gql, ds_config = fanout(n, spread)
    return lambda: reg.plan_federated(gql, ctx=CTX, ds_config=ds_config)


def main():
    args = arguments(__doc__)
    small, large = SIZES
    print("per call (median [interquartile range] of the rounds)")
    print(f"{'spread':<14}{f'{small:,} relations':>30}{f'{large:,} relations':>30}   per relation, large / small")
    worst = 0.0
    for spread in SPREADS:
        ts, tl, g = per_element(call(small, spread), call(large, spread), small, large, args.rounds)
        worst = max(worst, g)
        print(f"{spread:<14}{ts.text('ms'):>30}{tl.text('ms'):>30}   {g:5.2f}x")
    print(f"largest per-relation growth {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
