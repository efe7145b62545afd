"""Cost of synchronous computed fields against their number: a model of n
fields f0 … and n computed fields c0 …, each served by a host function that
reads the document and depending on a field of its own (c7 on f7), at
n = 300, 1,000 and 3,000, and these calls, each running or planning all n:
  plan_query     "Wide { title c0 … }" selecting every computed field;
  process_node   one result document of that selection finished, every
                 function run on it;
  plan_insert    one document writing one field, whose returned document
                 runs every function.
Two callers: none (every function handed the whole document) and a member
(handed what the member may read, which is everything here, judged).

The figure is the cost of one computed field at n over its cost at 300 (the
median of the rounds' own ratios, over the ratio of the sizes): the n
functions of a document cost linear time when it stays near 1 (target
<= 1.5 at 3,000).

Every figure is the median of its rounds, per call, with their interquartile
range in brackets; each round makes as many calls at each size as add up to
the same number of computed fields, so that every size sees the same load.
Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/compute_count.py
"""

import statistics

import orvane_py as ov

from rounds import arguments, rounds, verdict

SIZES = (300, 1_000, 3_000)
BASE = SIZES[0]
TARGET = 1.5
CALLERS = {"none": None, "member": {"userId": "u1", "roles": ["member"]}}


def registry(n):
    reg = ov.Registry()
    fields = {f"f{i}": "string" for i in range(n)}
    fields["title"] = "string"
    computes = {f"c{i}": {"fn": True, "fnRef": "read", "type": "string", "depends": [f"f{i}"]} for i in range(n)}
    reg.register({"name": "Wide", "collection": "wides", "idPrefix": "w", "timestamps": False,
                  "fields": fields, "computes": computes})
    reg.set_fn("read", lambda doc: doc.get("title"))
    return reg


def calls(n, ctx):
    reg = registry(n)
    gql = "Wide { title " + " ".join(f"c{i}" for i in range(n)) + " }"
    doc = {"_id": "w1", "title": "t"}
    return {
        "plan_query": lambda: reg.plan_query(gql, None, ctx),
        "process_node": lambda: reg.process_node(gql, doc, ctx),
        "plan_insert": lambda: reg.plan_insert("Wide", {"title": "t"}, now=1, new_id="w1", ctx=ctx),
    }


def growth(large, small, factor):
    return statistics.median(l / s for l, s in zip(large.samples, small.samples)) / factor


def main():
    args = arguments(__doc__)
    print("per call (median [interquartile range] of the rounds); per computed field, n over 300")
    head = "".join(f"{f'{n:,}':>30}" for n in SIZES)
    print(f"{'caller':<8}{'call':<14}{head}   {'1,000':>6} {'3,000':>6}")
    worst = 0.0
    for caller, ctx in CALLERS.items():
        by_size = {n: calls(n, ctx) for n in SIZES}
        for name in by_size[BASE]:
            t = rounds({n: by_size[n][name] for n in SIZES}, args.rounds, {n: SIZES[-1] // n for n in SIZES})
            g = {n: growth(t[n], t[BASE], n / BASE) for n in SIZES[1:]}
            worst = max(worst, g[SIZES[-1]])
            cells = "".join(f"{t[n].text('ms'):>30}" for n in SIZES)
            print(f"{caller:<8}{name:<14}{cells}   {g[1_000]:5.2f}x {g[3_000]:5.2f}x")
    print(f"largest per-field growth at {SIZES[-1]:,} {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
