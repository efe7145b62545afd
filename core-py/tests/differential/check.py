"""One case against every executor: planned once, run by each, compared with
the local evaluator, and each difference either recognised by the list or
reported as unlisted."""
from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

from compare import describe, same
from differences import recognise
from generator import holds_on_every_row
from predict import Reference
from runner import WRITES, Refused, plan_case, run_on
from schema import COLLECTION

REFERENCE = "local"
PLANNER = "planner"  # where a case the planner must refuse was planned


@dataclass
class Verdict:
    refused: str | None = None
    outcomes: dict = field(default_factory=dict)
    listed: dict = field(default_factory=dict)    # executor -> entry name
    unlisted: dict = field(default_factory=dict)  # executor -> description
    notes: list = field(default_factory=list)     # why the recogniser predicted nothing

    def report(self):
        ref = self.outcomes[REFERENCE]
        others = [self.outcomes[n] for n in self.unlisted if n in self.outcomes]
        lines = [f"  {REFERENCE}: {describe(ref, others[0] if others else None)}"]
        lines += [f"  {name}: {self.unlisted[name]}" for name in self.unlisted]
        lines += [f"  ({note})" for note in dict.fromkeys(self.notes)]
        return "\n".join(lines)


_REFERENCES = {}


def reference_of(reg):
    """The local evaluator the recogniser reruns changed cases on, one per
    registry."""
    if id(reg) not in _REFERENCES:
        _REFERENCES[id(reg)] = (reg, Reference(reg))
    return _REFERENCES[id(reg)][1]


def out_of_reach(reg, case, before, after):
    """The rows a write under a caller's context changed or added that the
    same context then reaches no more (read or write again), as the local
    evaluator leaves them: each must stay inside the caller's grants."""
    ctx = case.get("ctx")
    if not ctx or case["op"] not in WRITES:
        return []
    coll = COLLECTION[case["model"]]
    old = {d["_id"]: d for d in before.get(coll, [])}
    changed = [d["_id"] for d in after.get(coll, []) if old.get(d["_id"]) != d]

    def reached(ids):
        cmd = reg.plan_count(case["model"], {"_id": {"$in": ids}}, ctx)
        return reg.local_eval({coll: after[coll]}, cmd)["result"] == len(ids)

    if not changed or reached(changed):
        return []
    return [i for i in changed if not reached([i])]


def check_case(reg, executors, case) -> Verdict:
    try:
        plan = plan_case(reg, case)
    except Refused as e:
        return Verdict(refused=str(e))
    v = Verdict()
    for ex in executors:
        v.outcomes[ex.name] = run_on(ex, reg, case, plan)
    ref = v.outcomes[REFERENCE]
    if case["op"] in ("update", "update_many", "remove") and holds_on_every_row(case["model"], case.get("condition")):
        v.unlisted[PLANNER] = "planned a write under a condition that holds on every row"
    if ref[0] == "ok":
        local = next(ex for ex in executors if ex.name == REFERENCE)
        lost = out_of_reach(reg, case, case["docs"], local.snapshot)
        if lost:
            v.unlisted[PLANNER] = f"planned a write that leaves rows its caller reaches no more: {lost}"
    for name, outcome in v.outcomes.items():
        if name == REFERENCE or same(case, ref, outcome):
            continue
        entry = recognise(name, case, plan, outcome, ref, reference_of(reg), v.notes)
        if entry is not None:
            v.listed[name] = entry.name
        else:
            v.unlisted[name] = describe(outcome, ref)
    return v


@dataclass
class Tally:
    """Per executor pair (the reference and one other): cases run,
    differences found, differences listed."""
    run: Counter = field(default_factory=Counter)
    found: Counter = field(default_factory=Counter)
    listed: Counter = field(default_factory=Counter)
    by_entry: Counter = field(default_factory=Counter)
    refused: int = 0

    def add(self, verdict: Verdict):
        if verdict.refused is not None:
            self.refused += 1
            return
        for name in verdict.outcomes:
            if name == REFERENCE:
                continue
            self.run[name] += 1
            if name in verdict.listed or name in verdict.unlisted:
                self.found[name] += 1
            if name in verdict.listed:
                self.listed[name] += 1
                self.by_entry[verdict.listed[name]] += 1

    def lines(self):
        out = [f"{'pair':24} {'run':>7} {'found':>7} {'listed':>7}"]
        for name in self.run:
            out.append(f"{REFERENCE + '/' + name:24} {self.run[name]:7} {self.found[name]:7} {self.listed[name]:7}")
        out.append(f"refused by planning: {self.refused}")
        for entry, n in sorted(self.by_entry.items()):
            out.append(f"  listed {entry}: {n}")
        return out
