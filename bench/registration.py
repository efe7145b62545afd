"""Registration cost on a host's start-up path, for catalogues of 100, 1,000,
10,000 and 30,000 models, in one run:

  one by one  N models registered with register() into a fresh registry:
              the time per model.
  batch       the same N models, located over several sources and
              databases as a directory load places them, in one
              register_batch call: the time per model.
  next model  N/10 more models (at least 100) registered one by one into a
              registry that already holds N: what a model costs at that
              catalogue size, with the growth of the catalogue's containers
              that falls in that range (its name list and tables double in
              it at 100, 1,000 and 30,000 models, not at 10,000).

Registration is linear when the cost per model stays flat as N grows.
Targets: 10,000 models one by one in under 0.5 s; register_batch of 10,000
in under 0.4 s; per model at 30,000 within 1.5x of per model at 100, one by
one and in a batch, and for the next model.

A floor is measured beside the batch: orjson's loads(dumps()) of the same
located items, a linear pass that reads the same Python input and writes as
many new objects; its growth from 100 to 30,000 shows what this machine's
caches alone add to a pass over a larger input. orjson comes with the bench
extra.

Every figure is the median of its rounds with their interquartile range in
brackets. Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/registration.py
"""

import orjson
import orvane_py as ov

from rounds import Timing, rounds, verdict

SIZES = (100, 1_000, 10_000, 30_000)
MIN_NEXT = 100
TARGET_ONE_BY_ONE_10K = 0.5
TARGET_BATCH_10K = 0.4
TARGET_GROWTH = 1.5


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


def located(i):
    return {"defn": definition(i),
            "location": {"source": f"src{i % 4}", "database": f"db{i % 7}", "schema": None,
                         "role": None, "priority": None}}


def repeat_for(n):
    return 9 if n <= 1_000 else 5 if n <= 10_000 else 3


def measure(n):
    defs = [definition(i) for i in range(n)]
    items = [located(i) for i in range(n)]
    more = max(MIN_NEXT, n // 10)
    extra = [definition(i) for i in range(n, n + more)]
    # The registries a round made, freed after the round: freeing a catalogue
    # is not registering. The one-by-one registry takes the next models.
    kept = []

    def one_by_one():
        reg = ov.Registry()
        for d in defs:
            reg.register(d)
        kept.append(reg)

    def batch():
        reg = ov.Registry()
        reg.register_batch(items, None)
        kept.append(reg)

    def next_models():
        reg = kept[0]
        for d in extra:
            reg.register(d)

    # The next models straight after the catalogue they join was made: after
    # the batch, the first allocations would pay for sorting out what the
    # batch freed.
    def floor():
        kept.append(orjson.loads(orjson.dumps(items)))

    t = rounds({"one": one_by_one, "next": next_models, "batch": batch, "floor": floor}, repeat_for(n),
               between=kept.clear)
    return {"one": per_model(t["one"], n), "batch": per_model(t["batch"], n), "next": per_model(t["next"], more),
            "floor": per_model(t["floor"], n), "one_total": t["one"], "batch_total": t["batch"]}


def per_model(timing, count):
    return Timing(s / count for s in timing.samples)


def main():
    rows = {}
    for n in SIZES:
        rows[n] = measure(n)
    print("per model (median [interquartile range] of the rounds)")
    print(f"{'models':>8}{'one by one':>30}{'batch':>30}{'next model':>30}{'orjson floor':>30}")
    for n, r in rows.items():
        print(f"{n:>8,}{r['one'].text('us', 10):>30}{r['batch'].text('us', 10):>30}{r['next'].text('us', 10):>30}"
              f"{r['floor'].text('us', 10):>30}")
    small, large = rows[SIZES[0]], rows[SIZES[-1]]
    print(f"\ngrowth of the cost per model from {SIZES[0]:,} to {SIZES[-1]:,} (1.0 is linear):")
    for key, label in (("one", "one by one"), ("batch", "batch"), ("next", "next model")):
        growth = large[key].median / small[key].median
        print(f"  {label:<11} {growth:5.2f}x  target <= {TARGET_GROWTH}: {verdict(growth <= TARGET_GROWTH)}")
    print(f"  {'floor':<11} {large['floor'].median / small['floor'].median:5.2f}x  (orjson round trip of the items)")
    one, batch = rows[10_000]["one_total"], rows[10_000]["batch_total"]
    print(f"\n10,000 models one by one: {one.text('s')}  target < {TARGET_ONE_BY_ONE_10K} s: "
          f"{verdict(one.median < TARGET_ONE_BY_ONE_10K)}")
    print(f"register_batch of 10,000: {batch.text('s')}  target < {TARGET_BATCH_10K} s: "
          f"{verdict(batch.median < TARGET_BATCH_10K)}")


if __name__ == "__main__":
    main()
