"""Memory of registries that hold host functions referring back to them: runs
100,000 cycles of creating a registry with a view, registering a function that
captures both, and dropping them, and prints the resident set size after a
warm-up and at the end. Exits with status 1 when it grew by more than 16 MiB,
which a registry kept alive by its own host function would exceed many times
over (each one keeps a catalogue)."""

import gc
import os
import sys

import orvane_py as ov

CYCLES = 100_000
WARM_UP = 10_000
ALLOWED_GROWTH = 16 * 1024 * 1024
MODEL = {"name": "Order", "fields": {"total": "int", "note": "string"},
         "computes": {"label": {"fn": True, "type": "string"}}}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cycle():
    reg = ov.Registry()
    reg.register(MODEL)
    view = reg.with_policy({})
    reg.set_fn("label", lambda doc: f"{len(reg.list())}/{len(view.list())}")


def run(n):
    for _ in range(n):
        cycle()
    gc.collect()


def main():
    run(WARM_UP)
    before = rss_bytes()
    run(CYCLES)
    after = rss_bytes()
    growth = after - before
    print(f"RSS after {WARM_UP:,} warm-up cycles: {before / 2**20:.1f} MiB")
    print(f"RSS after {CYCLES:,} more cycles:     {after / 2**20:.1f} MiB ({growth / 2**20:+.1f} MiB)")
    return 0 if growth <= ALLOWED_GROWTH else 1


if __name__ == "__main__":
    sys.exit(main())
