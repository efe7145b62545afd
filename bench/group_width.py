"""Cost of a grouped query against its width: plan_query of
"Post(group: @g) { ... }" selecting every key and accumulator, by a member,
and dialect_translate of the command it plans for SQLite and MySQL/MariaDB,
  accumulators  one key and n accumulators ($sum, $avg, $min, $max and
                $count in turn over five number fields), at n = 1,000 and
                10,000;
  keys          n keys (each a field of its own) and one count, at
                n = 300 and 3,000.
The figure is the cost of one key or accumulator at the large size over its
cost at the small one (the median of the rounds' own ratios, over the ratio
of the sizes): the query is planned and translated in linear time when it
stays near 1 (target <= 1.5).

Every figure is the median of its rounds, per call, with their interquartile
range in brackets; each round makes as many small calls as one large call
holds elements, so that both sizes see the same load. Run it against a
Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/group_width.py
"""

import orvane_py as ov

from rounds import arguments, per_element, verdict

TARGET = 1.5
CTX = {"userId": "u1", "roles": ["member"]}
OPS = ("$sum", "$avg", "$min", "$max", "$count")
NUMBERS = [f"n{i}" for i in range(len(OPS))]
SHAPES = {
    "accumulators": (1_000, 10_000),
    "keys": (300, 3_000),
}
BACKENDS = ("sqlite", "mysql")


def grouped(shape, n):
    """A registry and the query text and parameters of `shape` at size n."""
    fields = {"k": "string", **{f: "number" for f in NUMBERS}}
    if shape == "accumulators":
        group = {"by": ["k"], "agg": {f"a{i}": {OPS[i % 5]: NUMBERS[i % 5]} for i in range(n)}}
    else:
        fields.update({f"k{i}": "string" for i in range(n)})
        group = {"by": [f"k{i}" for i in range(n)], "agg": {"c": {"$count": "*"}}}
    reg = ov.Registry()
    reg.register({"name": "Post", "collection": "posts", "timestamps": False, "fields": fields})
    selection = " ".join(group["by"] + list(group["agg"]))
    return reg, f"Post(group: @g) {{ {selection} }}", {"g": group}


def calls(shape, n):
    reg, gql, params = grouped(shape, n)
    [command] = reg.plan_query(gql, params, CTX)["commands"]
    out = {"plan_query": lambda: reg.plan_query(gql, params, CTX)}
    for backend in BACKENDS:
        out[f"translate {backend}"] = lambda b=backend: reg.dialect_translate(b, command)
    return out


def main():
    args = arguments(__doc__)
    print("per call (median [interquartile range] of the rounds)")
    print(f"{'shape':<14}{'call':<18}{'small':>34}{'large':>36}   per element, large / small")
    worst = 0.0
    for shape, (small, large) in SHAPES.items():
        by_size = {n: calls(shape, n) for n in (small, large)}
        for name in by_size[small]:
            ts, tl, g = per_element(by_size[small][name], by_size[large][name], small, large, args.rounds)
            worst = max(worst, g)
            print(f"{shape:<14}{name:<18}{f'{small:,}: ' + ts.text('ms'):>34}{f'{large:,}: ' + tl.text('ms'):>36}"
                  f"   {g:5.2f}x")
    print(f"largest per-element growth {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
