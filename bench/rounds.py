"""Timing in rounds, shared by the benches: every figure is the median of its
rounds, printed with the spread of those rounds as their interquartile range
[first quartile - third quartile], so that a figure taken while the machine
was busy shows as such. Times are the process's CPU time, which other work
on a shared machine moves less than the wall clock.

A net time (a total less a floor measured beside it) is the median of the
per-round differences, each round timing both back to back. It is given only
when it is above the noise of the rounds: when that median is not larger than
the spread of the differences, it is printed as "n/a",
since a ratio to it would be a ratio to noise."""

import argparse
import gc
import statistics
import time


class Timing:
    """CPU seconds per call of one candidate, one sample per round, in round order."""

    def __init__(self, samples):
        self.samples = list(samples)

    @property
    def median(self):
        return statistics.median(self.samples)

    def quartiles(self):
        if len(self.samples) < 2:
            return self.samples[0], self.samples[0]
        q1, _, q3 = statistics.quantiles(self.samples, n=4, method="inclusive")
        return q1, q3

    @property
    def spread(self):
        q1, q3 = self.quartiles()
        return q3 - q1

    def text(self, unit="us", width=9):
        """The median, then the interquartile range of the rounds."""
        scale, suffix, digits = _UNITS[unit]
        q1, q3 = self.quartiles()
        return f"{self.median * scale:{width}.{digits}f} {suffix} [{q1 * scale:.{digits}f}-{q3 * scale:.{digits}f}]"


_UNITS = {"s": (1.0, "s", 3), "ms": (1e3, "ms", 2), "us": (1e6, "us", 1)}


def rounds(candidates, repeat, number=1, between=None):
    """Times each candidate over `repeat` rounds of `number` calls (an int, or
    {name: calls} for candidates of different cost). Each round runs every
    candidate in turn, so that a change in the machine's load falls on all of
    them alike; as timeit does, the cyclic collector is off while they run.
    `between`, when given, runs untimed after each round (to free what the
    round kept). Returns {name: Timing} in seconds per call."""
    samples = {name: [] for name in candidates}
    calls = number if isinstance(number, dict) else {name: number for name in candidates}
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            for name, fn in candidates.items():
                n = calls[name]
                start = time.process_time()
                for _ in range(n):
                    fn()
                samples[name].append((time.process_time() - start) / n)
            if between is not None:
                between()
    finally:
        if enabled:
            gc.enable()
    return {name: Timing(s) for name, s in samples.items()}


def net(total, floor):
    """The median of the per-round differences `total` - `floor` (timed in
    the same rounds), or None when it is not above their noise."""
    diff = Timing(t - f for t, f in zip(total.samples, floor.samples))
    return diff.median if diff.median > diff.spread else None


def paired_ratio(numerator, denominator):
    """The median of the per-round ratios of two candidates timed in the same
    rounds: each round's two figures were taken side by side, so a burst of
    load that falls on one round moves both."""
    return statistics.median(n / d for n, d in zip(numerator.samples, denominator.samples))


def growth(large, small, factor):
    """How much more one element costs at the large size than at the small
    one: the paired ratio of the two sizes' calls over `factor`, the ratio of
    their sizes. 1 is linear."""
    return paired_ratio(large, small) / factor


def per_element(small_call, large_call, small, large, repeat):
    """Times one call at two sizes in the same rounds, the small one as many
    times a round as the large one holds elements, so that both see the same
    load. Returns the Timings of the small and the large call and their growth."""
    factor = large // small
    t = rounds({"small": small_call, "large": large_call}, repeat, {"small": factor, "large": 1})
    return t["small"], t["large"], growth(t["large"], t["small"], factor)


def arguments(doc):
    """The command line of a bench whose docstring is `doc`: --rounds."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9)
    return parser.parse_args()


def ratio(numerator, denominator, digits=1):
    """`numerator / denominator` as "12.3x", "n/a" for a missing denominator."""
    if denominator is None or denominator <= 0:
        return "n/a"
    return f"{numerator / denominator:,.{digits}f}x"


def verdict(met):
    return "met" if met else "MISSED"
