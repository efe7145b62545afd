"""Cost of an insert against the width of its model: each call below on a
model of 1,000 fields and on one of 30,000, in the same rounds,
  plan_insert       one document writing one key;
  plan_insert_many  20 documents of two keys each;
  plan_upsert       an upsert by one key that sets another.
Both models declare the same few fields that give a new document something
(a default, a type's zero value, nested fields) and one compute a host
function runs at write time; every other field is a plain number, which
gives a new document nothing. An insert's cost depends on the keys it writes
and on those few fields, not on the width, when the ratio (30,000 over
1,000, the median of the rounds' own) stays near 1 (target <= 1.5).
(A field of a type with a zero value, a string say, gives every new document
that value, and the insert returns it: on a model of 30,000 such fields an
insert returns 30,000 values, and costs them.)

Three callers, each on its own registry:
  member      a member, on a model without limits;
  field rule  a member, on a model one of whose fields only admins write;
  RBAC        a member that an owner-only grant limits to its own rows.

Every figure is the median of its rounds, per call, with their interquartile
range in brackets. Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/insert_width.py
"""

import orvane_py as ov

from rounds import arguments, paired_ratio, rounds, verdict

WIDTHS = (1_000, 30_000)
TARGET = 1.5
CTX = {"userId": "u1", "roles": ["member"]}
CALLERS = ("member", "field rule", "RBAC")
DOCS = 20
CALLS = {"plan_insert": 200, "plan_insert_many": 20, "plan_upsert": 200}  # a round's calls of each candidate
# What a new document is given whatever the width.
FILLED = {"state": {"type": "string", "default": "new"}, "rank": "int", "tags": "array",
          "address": {"type": "object", "fields": {"city": {"type": "string", "default": "Oslo"}}}}
COMPUTES = {"label": {"fn": True, "fnRef": "label", "type": "string"}}


def registry(width, caller):
    fields = {f"f{i}": "number" for i in range(width)}
    fields.update(FILLED)
    fields["createdBy"] = "string"
    if caller == "field rule":
        fields["secret"] = {"type": "number", "write": ["admin"]}
    reg = ov.Registry()
    reg.register({"name": "Wide", "collection": "wides", "idPrefix": "w", "timestamps": False,
                  "fields": fields, "computes": COMPUTES})
    reg.set_fn("label", lambda doc: "x")
    if caller == "RBAC":
        reg.set_rbac({"grants": [{"role": "member", "model": "Wide", "actions": ["read", "insert", "update"],
                                  "ownerOnly": True}]})
    return reg


def calls(reg):
    """{name: call} on one registry."""
    docs = [{"f1": i, "f7": 2} for i in range(DOCS)]
    ids = [f"w{i}" for i in range(DOCS)]
    return {
        "plan_insert": lambda: reg.plan_insert("Wide", {"f1": 1}, now=1, new_id="w1", ctx=CTX),
        "plan_insert_many": lambda: reg.plan_insert_many("Wide", docs, now=1, new_ids=ids, ctx=CTX),
        "plan_upsert": lambda: reg.plan_upsert("Wide", {"f0": 3}, {"f1": 1}, now=1, new_id="w1", ctx=CTX),
    }


def main():
    args = arguments(__doc__)
    small, large = WIDTHS
    print("per call (median [interquartile range] of the rounds)")
    print(f"{'caller':<12}{'call':<18}{f'{small:,} fields':>28}{f'{large:,} fields':>28}   large / small")
    worst = 0.0
    for caller in CALLERS:
        by_width = {w: calls(registry(w, caller)) for w in WIDTHS}
        for name in by_width[small]:
            t = rounds({w: by_width[w][name] for w in WIDTHS}, args.rounds, CALLS[name])
            r = paired_ratio(t[large], t[small])
            worst = max(worst, r)
            print(f"{caller:<12}{name:<18}{t[small].text('us'):>28}{t[large].text('us'):>28}   {r:5.2f}x")
    print(f"largest ratio {worst:.2f}x  target <= {TARGET}: {verdict(worst <= TARGET)}")


if __name__ == "__main__":
    main()
