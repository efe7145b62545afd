"""Planned writes in sequences. A sequence starts from the seed's documents
stored in a shuffled order (a store's own order then differs from `_id`
order) and runs steps: inserts, single-document updates whose condition
matches several documents (sometimes sorted), updates of many, upserts and
removals, each planned once and run by every executor on what its earlier
steps left behind. After each step every executor's collections must equal
the local evaluator's, read back through one planned find, and what the step
hands back must too.

A difference the list explains (differences.LISTED, judged as a write case
whose documents are the state before the step) puts that executor back on
the local evaluator's state; so does a refusal on every executor, as the
host's transaction would roll it back. Any other difference fails."""
from __future__ import annotations

import copy
import random
from dataclasses import dataclass, field

from compare import describe, same
from check import out_of_reach, reference_of
from differences import recognise
from generator import (FIELDS, desk_write, every_row, gen_doc, gen_update, gen_value, holds_on_every_row, seed_docs,
                       upsert_by_handle)
from runner import PLANNERS, Refused, contents, plan_case
from schema import COLLECTION, SEED

REFERENCE = "local"

# Conditions every executor reads alike over the seed's values and what the
# steps write: equalities of a field's own type (never null, which a
# document store matches on a missing field), ranges with a lower bound
# (null and missing rank below it everywhere), memberships and existence.
# Most match several documents, so that one update must pick the same one.
SEVERAL = {
    "User": [{"active": True}, {"active": False}, {"age": {"$gte": 19}}, {"age": {"$gt": 20, "$lt": 50}},
             {"name": {"$in": ["Ann", "bob", "Nina", "zed"]}}, {"tags": "a"}, {"meta.city": "Oslo"},
             {"age": {"$exists": True}}, {"name": {"$exists": False}}, {}],
    "Post": [{"authorId": "u1"}, {"title": "Hello"}, {"score": {"$gte": 0}}, {"score": {"$gt": 0, "$lte": 5}},
             {"createdAt": {"$gte": 150}}, {"authorId": {"$in": ["u1", "u2", "u6"]}}, {"title": {"$exists": True}},
             {"score": {"$exists": False}}, {}],
}
# Conditions over what this round's values are made of: arrays met along a
# path inside a JSON field, integers beyond 2^53 against an integer column
# and a JSON value, a whole-number double against either.
ALONG = {
    "User": [{"meta.level": 1}, {"meta.level": {"$ne": 1}}, {"meta.desk": "news"}, {"meta.level": {"$in": [1, 2]}},
             {"meta.v": 9007199254740993}, {"meta.v": {"$gte": 1e16}}, {"tags": "red"}],
    "Post": [{"views": 9007199254740993}, {"views": 1e16}, {"views": {"$gt": 9007199254740992.0}},
             {"views": {"$nin": [2**53 + 1]}}],
}
# Nulls (which a document store also matches where the field is missing)
# and patterns, some over non-ASCII letters or under "i".
NULLS_AND_PATTERNS = {
    "User": [{"name": None}, {"meta.city": None}, {"age": {"$in": [None, 30]}}, {"name": {"$regex": "^[A-Z]"}},
             {"name": {"$regex": "[à-ÿ]", "$options": "i"}}, {"tags": {"$regex": "^[a-c]"}}],
    "Post": [{"title": None}, {"score": None}, {"title": {"$regex": "^H"}}, {"title": {"$regex": "l+o", "$options": "i"}},
             {"meta.rank": None}],
}
SORTS = {"User": [{"age": -1}, {"name": 1}, {"active": 1, "age": 1}, {"meta.level": -1}],
         "Post": [{"score": -1}, {"createdAt": 1}, {"title": 1, "score": -1}, {"authorId": -1}]}
PREFIX = {"User": "u", "Post": "p"}


def _start(rnd):
    """The seed's documents (at times with extra ones), each collection in a
    shuffled order."""
    docs = seed_docs(rnd)
    for coll in docs.values():
        rnd.shuffle(coll)
    return dict(docs, users_deleted=[], posts_deleted=[])


def _step(rnd, counter):
    model = rnd.choice(["User", "Post"])
    step = {"op": rnd.choices(["insert", "insert_many", "update", "update_many", "upsert", "remove"],
                              [2, 1, 6, 2, 2, 1])[0], "model": model, "now": 2000 + next(counter)}
    op = step["op"]
    if op == "insert":
        step["data"] = gen_doc(rnd, model)
        step["new_id"] = f"{PREFIX[model]}-n{next(counter)}"
    elif op == "insert_many":
        step["data"] = [gen_doc(rnd, model) for _ in range(rnd.randint(1, 3))]
        step["new_ids"] = [f"{PREFIX[model]}-n{next(counter)}" for _ in step["data"]]
    elif op in ("update", "update_many"):
        step["condition"] = copy.deepcopy(rnd.choice(SEVERAL[model] + ALONG[model] + NULLS_AND_PATTERNS[model]))
        step["data"] = gen_update(rnd, model)
        if op == "update" and rnd.random() < 0.4:
            step["options"] = {"sort": copy.deepcopy(rnd.choice(SORTS[model]))}
    elif op == "upsert":
        stored = [d["_id"] for d in SEED[COLLECTION[model]]]
        step["condition"] = {"_id": rnd.choice(stored + [f"{PREFIX[model]}-u{next(counter)}"])}
        step["data"] = {f: gen_value(rnd, model, f) for f in rnd.sample(FIELDS[model], rnd.randint(1, 2))}
        step["new_id"] = f"{PREFIX[model]}-n{next(counter)}"
        upsert_by_handle(rnd, model, step)
    else:
        step["condition"] = copy.deepcopy(rnd.choice([c for c in SEVERAL[model] if c] + ALONG[model] +
                                                     NULLS_AND_PATTERNS[model]))
    if op in ("update", "update_many", "remove") and rnd.random() < 0.05:
        step["condition"] = every_row(rnd, model, written=True)
    desk_write(rnd, step)
    return step


def generate(seed, count, steps=10):
    """`count` sequences from `seed`, each {"start": documents, "steps": [...]}."""
    rnd = random.Random(seed)
    numbers = iter(range(10 ** 9))
    for _ in range(count):
        yield {"start": _start(rnd), "steps": [_step(rnd, numbers) for _ in range(steps)]}


@dataclass
class Outcome:
    """One sequence on every executor."""
    steps: int = 0                                # steps planned and run
    refused: int = 0                              # steps planning refused
    listed: dict = field(default_factory=dict)    # entry name -> count
    unlisted: str | None = None                   # the first unlisted difference, described
    failing: int | None = None                    # its step's index


def _run_step(ex, reg, step, plan):
    try:
        value = PLANNERS[step["op"]][1](ex, plan, reg, step)
        return ("ok", {"returned": value, "contents": contents(ex, reg)})
    except Exception as e:  # noqa: BLE001 - any failure of an executor is its outcome
        return ("error", f"{type(e).__name__}: {e}")


def run_sequence(reg, executors, sequence) -> Outcome:
    """Runs the sequence's steps on every executor in turn; stops at the
    first unlisted difference."""
    out = Outcome()
    local = next(ex for ex in executors if ex.name == REFERENCE)
    for ex in executors:
        ex._loaded = None
        if getattr(ex, "analyze", ()):
            # Statistics of empty tables: the plans an engine then picks as
            # they fill (nested loops that run a subquery again for every
            # row) are ones a single-row statement must survive.
            ex.load({})
            for stmt in ex.analyze:
                ex.engine.run(stmt)
        ex.load(sequence["start"])
    for i, step in enumerate(sequence["steps"]):
        before = copy.deepcopy(local.snapshot)
        case = dict(step, docs=before)
        try:
            plan = plan_case(reg, case)
        except Refused:
            out.refused += 1
            continue
        out.steps += 1
        if step["op"] in ("update", "update_many", "remove") and holds_on_every_row(step["model"], step["condition"]):
            out.unlisted = f"  planner: planned a write under a condition that holds on every row: {step['condition']}"
            out.failing = i
            return out
        outcomes = {ex.name: _run_step(ex, reg, step, plan) for ex in executors}
        ref = outcomes[REFERENCE]
        if ref[0] == "error":
            local.load(before)
        lost = out_of_reach(reg, step, before, local.snapshot)
        if lost:
            out.unlisted = f"  planner: planned a write that leaves rows its caller reaches no more: {lost}"
            out.failing = i
            return out
        for ex in executors:
            if ex.name == REFERENCE:
                continue
            outcome = outcomes[ex.name]
            if same(case, ref, outcome):
                if outcome[0] == "error":
                    # Refused everywhere: the host's transaction undoes what
                    # a statement of it may have done.
                    ex._loaded = None
                    ex.load(before)
                continue
            notes = []
            entry = recognise(ex.name, case, plan, outcome, ref, reference_of(reg), notes)
            if entry is None:
                out.unlisted = f"  {REFERENCE}: {describe(ref, outcome)}\n  {ex.name}: {describe(outcome, ref)}"
                out.unlisted += "".join(f"\n  ({n})" for n in notes)
                out.failing = i
                return out
            out.listed[entry.name] = out.listed.get(entry.name, 0) + 1
            ex._loaded = None
            ex.load(local.snapshot)
    return out


def shrink(reg, executors, sequence, failing, budget=60):
    """A shorter sequence that still ends in an unlisted difference: the
    failing step, and of the steps before it only those it needs."""
    steps = sequence["steps"][:failing + 1]

    def fails(candidate):
        result = run_sequence(reg, executors, dict(sequence, steps=candidate))
        return result.unlisted is not None and result.failing == len(candidate) - 1

    asked = 0
    i = 0
    while i < len(steps) - 1 and asked < budget:
        asked += 1
        candidate = steps[:i] + steps[i + 1:]
        if fails(candidate):
            steps = candidate
        else:
            i += 1
    return dict(sequence, steps=steps)
