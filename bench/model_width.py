"""Cost of a limited caller's access checks against the width of its model:
each call below on a model of 1,000 fields and on one of 30,000, in the same
rounds. The ratio is the median of the rounds' own (30,000 over 1,000); the
checks cost the same on any width when it stays near 1 (target <= 1.5).

Two callers that may not read everything, each on its own registry:
  field rule  a member on a model whose field "secret" only admins read;
  RBAC        a member that an owner-only grant limits to its own rows.
The calls name 1,000 names that are not declared as written:
  spellings    another spelling of each field ("F7" for f7);
  below        a path below a text field ("f7.x");
  undeclared   a name the model does not declare ("x7");
in the condition of plan_query and in the $set of plan_update_many (the
field rule refuses a spelling or an undeclared name in a condition: that
refusal is what it times). Then a selection of 300 to-one relations of the
model: plan_query, and dialect_translate of its command on PostgreSQL.

Every figure is the median of its rounds, per call, with their interquartile
range in brackets. Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/model_width.py
"""

import argparse

import orvane_py as ov

from rounds import paired_ratio, rounds, verdict

WIDTHS = (1_000, 30_000)
NAMES = 1_000
RELATIONS = 300
TARGET = 1.5
CTX = {"userId": "u1", "roles": ["member"]}
LIMITS = ("field rule", "RBAC")
KINDS = {
    "spellings": lambda i: f"F{i}",
    "below": lambda i: f"f{i}.x",
    "undeclared": lambda i: f"x{i}",
}
SELECTION = "Wide { f0 " + " ".join(f"r{j} {{ label }}" for j in range(RELATIONS)) + " }"


def registry(width, limit):
    fields = {f"f{i}": "string" for i in range(width)}
    fields["createdBy"] = "string"
    fields["secret"] = {"type": "string", "read": ["admin"]} if limit == "field rule" else "string"
    relations = {f"r{j}": {"model": "Leaf", "type": "one", "localField": f"f{j}", "foreignField": "_id"}
                 for j in range(RELATIONS)}
    reg = ov.Registry()
    reg.register({"name": "Wide", "collection": "wides", "timestamps": False, "fields": fields,
                  "relations": relations})
    reg.register({"name": "Leaf", "collection": "leaves", "timestamps": False, "fields": {"label": "string"}})
    if limit == "RBAC":
        reg.set_rbac({"grants": [{"role": "member", "model": "*", "actions": ["read", "write"], "ownerOnly": True}]})
    return reg


def refused_or(fn):
    """The call, where a refusal is an answer too."""
    def call():
        try:
            fn()
        except RuntimeError as e:
            if "ERR_PERMISSION" not in str(e):
                raise
    return call


def calls(reg):
    """{name: call} on one registry."""
    out = {}
    for kind, name in KINDS.items():
        names = [name(i) for i in range(NAMES)]
        condition = {"c": {key: "v" for key in names}}
        update = {"$set": {key: "v" for key in names}}
        out[f"condition, {kind}"] = refused_or(lambda c=condition: reg.plan_query("Wide(condition: @c) { f0 }", c, CTX))
        out[f"update, {kind}"] = refused_or(
            lambda u=update: reg.plan_update_many("Wide", {"f0": "a"}, u, now=1, ctx=CTX))
    [command] = reg.plan_query(SELECTION, None, CTX)["commands"]
    out[f"{RELATIONS} relations, plan"] = lambda: reg.plan_query(SELECTION, None, CTX)
    out[f"{RELATIONS} relations, translate"] = lambda: reg.dialect_translate("postgres", command)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=5, help="calls per round")
    args = parser.parse_args()
    small, large = WIDTHS
    print(f"per call (median [interquartile range] of the rounds); {NAMES:,} names a call")
    print(f"{'caller':<12}{'call':<30}{f'{small:,} fields':>28}{f'{large:,} fields':>28}   ratio")
    worst = 0.0
    for limit in LIMITS:
        by_width = {width: calls(registry(width, limit)) for width in WIDTHS}
        for name in by_width[small]:
            t = rounds({width: by_width[width][name] for width in WIDTHS}, args.rounds, args.calls)
            ratio = paired_ratio(t[large], t[small])
            worst = max(worst, ratio)
            print(f"{limit:<12}{name:<30}{t[small].text('ms'):>28}{t[large].text('ms'):>28}   {ratio:5.2f}x")
    print(f"largest ratio {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
