"""Cost of converting between Python objects and the module's JSON values,
next to the standard library's json and orjson (a bench-only dependency:
`.venv/bin/python -m pip install --no-build-isolation '.[bench]'`), measured
in one run on generated user-style documents.

Rows, for 1,000 and 10,000 documents:
  in        Python -> JSON value: resource_compose_url with the documents
            under "vars" (which it does not read); json.dumps; orjson.dumps.
  out       JSON value -> Python: the module's in+out minus its in;
            json.loads; orjson.loads. The module frees a result while it
            converts it, so this row also credits the freeing that its in
            row pays separately.
  in + out  filter_writable_data(model, None, docs), which hands the
            converted documents straight back; loads(dumps(docs)).
Each figure is the median of several rounds, with their interquartile range
in brackets (see rounds.py); the ratio is the module's median over orjson's. Last, the resident set size before and after 10**6 small round
trips shows whether conversion leaks.

Run it against a Release build of the module, e.g.
  PYTHONPATH=build/release/core-py .venv/bin/python bench/convert.py
"""

import argparse
import json
import os
import random

import orjson

import orvane_py as ov

from rounds import Timing, rounds

# Target ratios to orjson (module time / orjson time).
TARGET_IN_OUT = 2.0
TARGET_OUT = 1.5
MEMORY_CALLS = 10**6


def document(i, rng):
    """About 0.8 KB of JSON text: non-ASCII strings, ints, floats, a tag array,
    a nested object and ten sub-documents."""
    return {
        "_id": f"u{i:08d}",
        "name": f"Zoë Ångström {i}",
        "city": "München",
        "bio": "数据访问 · übersicht",
        "age": rng.randrange(18, 90),
        "score": rng.random() * 100,
        "active": i % 3 != 0,
        "tags": rng.sample(["alpha", "beta", "gamma", "δέλτα", "epsilon"], 3),
        "address": {"street": f"{i} Hauptstraße", "zip": f"{10000 + i % 90000}",
                    "geo": {"lat": rng.uniform(-90, 90), "lng": rng.uniform(-180, 180)}},
        "orders": [{"sku": f"SKU-{j}", "qty": rng.randrange(1, 9), "price": round(rng.random() * 50, 2),
                    "paid": j % 2 == 0}
                   for j in range(10)],
    }


def documents(n):
    rng = random.Random(n)
    return [document(i, rng) for i in range(n)]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(n, repeat):
    docs = documents(n)
    text = json.dumps(docs)
    raw = orjson.dumps(docs)
    reg = ov.Registry()
    reg.register({"name": "Doc"})
    assert reg.filter_writable_data("Doc", None, docs) == docs

    t = rounds({
        ("in", "module"): lambda: ov.resource_compose_url("ab", {"vars": docs}),
        ("in", "json"): lambda: json.dumps(docs),
        ("in", "orjson"): lambda: orjson.dumps(docs),
        ("in+out", "module"): lambda: reg.filter_writable_data("Doc", None, docs),
        ("in+out", "json"): lambda: json.loads(json.dumps(docs)),
        ("in+out", "orjson"): lambda: orjson.loads(orjson.dumps(docs)),
        ("out", "json"): lambda: json.loads(text),
        ("out", "orjson"): lambda: orjson.loads(raw),
    }, repeat)
    # Per round, so that the module's out row keeps the spread of its rounds.
    t[("out", "module")] = Timing(both - into for both, into in
                                  zip(t[("in+out", "module")].samples, t[("in", "module")].samples))
    return len(raw), t


def report(n, size, t):
    print(f"\n{n:,} documents, {size / 1e6:.2f} MB as JSON text (median [interquartile range] of the rounds)")
    print(f"{'path':<8}{'module':>26}{'json':>26}{'orjson':>26}{'module/orjson':>15}")
    for row in ("in", "out", "in+out"):
        cells = "".join(f"{t[(row, who)].text('ms', 8):>26}" for who in ("module", "json", "orjson"))
        print(f"{row:<8}{cells}{t[(row, 'module')].median / t[(row, 'orjson')].median:>14.2f}x")
    for row, target in (("in+out", TARGET_IN_OUT), ("out", TARGET_OUT)):
        ratio = t[(row, "module")].median / t[(row, "orjson")].median
        print(f"  {row} target <= {target}x: {'met' if ratio <= target else 'MISSED'} ({ratio:.2f}x)")


def memory_growth():
    reg = ov.Registry()
    reg.register({"name": "Doc"})
    doc = document(0, random.Random(0))
    for _ in range(MEMORY_CALLS // 10):
        reg.filter_writable_data("Doc", None, doc)
    before = rss_bytes()
    for _ in range(MEMORY_CALLS):
        reg.filter_writable_data("Doc", None, doc)
    return before, rss_bytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-memory", action="store_true", help=f"skip the {MEMORY_CALLS:,}-call memory check")
    args = parser.parse_args()
    for n, repeat in ((1_000, 40), (10_000, 12)):
        size, t = measure(n, repeat)
        report(n, size, t)
    if not args.no_memory:
        before, after = memory_growth()
        print(f"\nRSS over {MEMORY_CALLS:,} round trips of one document: "
              f"{before / 2**20:.1f} -> {after / 2**20:.1f} MiB ({(after - before) / 2**20:+.1f} MiB)")


if __name__ == "__main__":
    main()
