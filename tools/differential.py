#!/usr/bin/env python3
"""Long runs of the differential test (core-py/tests/differential): plans
generated cases once and runs each on the local evaluator, mongomock, SQLite,
PostgreSQL and MariaDB, then prints per executor pair the cases run, the
differences found and those the list explains. An unlisted difference is
shrunk and its minimal case appended to regressions.jsonl (unless
--no-record); the exit status is 1 when any was found. With --sequences K it
then runs K write sequences of the seed (planned writes, step after step on
what the earlier ones left, every collection compared after each step) and
prints the steps an unlisted difference needs.

The SQL servers are found as the tests find them (ORVANE_TEST_PG,
ORVANE_TEST_MARIADB); run it inside a shell that sourced tools/engines.sh
and called start_engines, with the project's environment:
  .venv/bin/python tools/differential.py --seed N --cases M [--sequences K --steps S]
The module is the one installed there, or a build that PYTHONPATH names."""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "core-py", "tests")
sys.path[:0] = [os.path.join(TESTS, "differential"), TESTS]

from check import Tally, check_case  # noqa: E402
from executors import EXECUTORS, open_executors  # noqa: E402
from generator import generate, generate_federated  # noqa: E402
from runner import make_registry  # noqa: E402
from shrink import append_regression, load_regressions, shrink  # noqa: E402
import sequences  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--cases", type=int, required=True)
    ap.add_argument("--executors", default=",".join(EXECUTORS), help="comma-separated; local is the reference")
    ap.add_argument("--no-record", action="store_true", help="do not append reproducers to regressions.jsonl")
    ap.add_argument("--max-failures", type=int, default=10, help="stop after this many unlisted differences")
    ap.add_argument("--federated", type=int, default=None,
                    help="federated reads to run after the cases (default: an eighth of --cases)")
    ap.add_argument("--sequences", type=int, default=0, help="write sequences to run after the cases")
    ap.add_argument("--steps", type=int, default=10, help="steps of each write sequence")
    args = ap.parse_args()

    federated = args.cases // 8 if args.federated is None else args.federated
    names = args.executors.split(",")
    if names[0] != "local":
        names = ["local"] + [n for n in names if n != "local"]
    reg = make_registry()

    def unavailable(name, message):
        print(f"left out {name}: {message}", file=sys.stderr)

    executors = open_executors(reg, names, unavailable)
    tally = Tally()
    failures = 0
    started = time.monotonic()
    cases = [c for _, c in load_regressions()]
    try:
        for source, batch in (("regression", cases), ("generated", generate(args.seed, args.cases, reg)),
                              ("federated", generate_federated(args.seed, federated))):
            for n, case in enumerate(batch):
                verdict = check_case(reg, executors, case)
                if source != "regression":
                    tally.add(verdict)
                if not verdict.unlisted:
                    continue
                failures += 1
                print(f"unlisted difference in {source} case {n}:", file=sys.stderr)
                small = shrink(case, lambda c: bool(check_case(reg, executors, c).unlisted))
                print(verdict.report(), file=sys.stderr)
                print(f"minimal case: {small}", file=sys.stderr)
                if source != "regression" and not args.no_record:
                    append_regression(small, f"seed{args.seed}-{'case' if source == 'generated' else source}{n}")
                if failures >= args.max_failures:
                    raise StopIteration
        failures += run_sequences(reg, executors, args)
    except StopIteration:
        print(f"stopped after {failures} unlisted differences", file=sys.stderr)
    finally:
        for ex in executors:
            ex.close()
    print(f"seed {args.seed}, {args.cases} cases and {federated} federated reads, {args.sequences} write sequences, "
          f"{time.monotonic() - started:.0f} s")
    print("\n".join(tally.lines()))
    print(f"unlisted differences: {failures}")
    return 1 if failures else 0


def run_sequences(reg, executors, args):
    """Runs the seed's write sequences; the number with an unlisted difference."""
    if args.sequences <= 0:
        return 0
    steps, failed, listed = 0, 0, {}
    for n, sequence in enumerate(sequences.generate(args.seed, args.sequences, args.steps)):
        outcome = sequences.run_sequence(reg, executors, sequence)
        steps += outcome.steps
        for name, count in outcome.listed.items():
            listed[name] = listed.get(name, 0) + count
        if outcome.unlisted is None:
            continue
        failed += 1
        small = sequences.shrink(reg, executors, sequence, outcome.failing)
        print(f"unlisted difference in write sequence {n} at step {outcome.failing}:", file=sys.stderr)
        print(outcome.unlisted, file=sys.stderr)
        print(f"steps needed: {small['steps']}", file=sys.stderr)
        if failed >= args.max_failures:
            break
    print(f"write sequences: {steps} steps run, {failed} with an unlisted difference")
    for name, count in sorted(listed.items()):
        print(f"  listed {name}: {count}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
