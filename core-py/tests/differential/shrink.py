"""Reduces a failing case while it still fails: fewer conjuncts and
operators, fewer documents and fields, fewer relations and selected fields.
The minimal reproducer is appended as one JSON line to regressions.jsonl,
which the test replays before the generated cases."""
from __future__ import annotations

import copy
import json
import os

from generator import combine, conjuncts

REGRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions.jsonl")


def load_regressions(path=REGRESSIONS):
    """The stored reproducers as (label, case)."""
    if not os.path.exists(path):
        return []
    out = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.strip():
                entry = json.loads(line)
                out.append((entry.get("label") or f"line{n}", entry["case"]))
    return out


def append_regression(case, label, path=REGRESSIONS):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"label": label, "case": case}, ensure_ascii=False, sort_keys=True) + "\n")


def _smaller_conditions(flt):
    """Filters one step simpler than `flt`."""
    parts = conjuncts(flt)
    if len(parts) > 1:
        for i in range(len(parts)):
            yield combine(parts[:i] + parts[i + 1:])
    for i, part in enumerate(parts):
        for simpler in _smaller_part(part):
            yield combine(parts[:i] + [simpler] + parts[i + 1:])


def _smaller_part(part):
    (key, value), = part.items() if len(part) == 1 else (next(iter(part.items())),)
    if key in ("$and", "$or", "$nor") and isinstance(value, list):
        for sub in value:
            yield sub  # one element in place of the group
        if len(value) > 1:
            for i in range(len(value)):
                yield {key: value[:i] + value[i + 1:]}
        for i, sub in enumerate(value):
            for simpler in _smaller_conditions(sub):
                yield {key: value[:i] + [simpler] + value[i + 1:]}
    elif isinstance(value, dict) and any(k.startswith("$") for k in value):
        if len(value) > 1:
            for op in value:
                if op != "$options":
                    yield {key: {k: v for k, v in value.items() if k != op and not (op == "$regex" and k == "$options")}}
        if "$not" in value and len(value) == 1:
            yield {key: value["$not"]}
        if "$options" in value:
            yield {key: {k: v for k, v in value.items() if k != "$options"}}
        for op in ("$in", "$nin"):
            if isinstance(value.get(op), list) and value[op]:
                for i in range(len(value[op])):
                    yield {key: dict(value, **{op: value[op][:i] + value[op][i + 1:]})}


def candidates(case):
    """Cases one step smaller than `case`, cheapest reductions first."""
    # documents
    for coll, docs in case["docs"].items():
        for i in range(len(docs)):
            c = copy.deepcopy(case)
            del c["docs"][coll][i]
            yield c
    # conditions
    if case.get("condition"):
        for flt in _smaller_conditions(case["condition"]):
            c = copy.deepcopy(case)
            c["condition"] = flt
            yield c
    # a grouped read's having, keys and accumulators (with what names them)
    if case.get("having"):
        for flt in [{}, *_smaller_conditions(case["having"])]:
            c = copy.deepcopy(case)
            c["having"] = flt
            if not flt:
                del c["having"]
            yield c
    group = case.get("group") or {}
    for name in [*group.get("by", []), *group.get("agg", {})]:
        c = copy.deepcopy(case)
        if name in c["group"].get("by", []):
            c["group"]["by"].remove(name)
        else:
            del c["group"]["agg"][name]
        c["fields"] = [f for f in c["fields"] if f != name]
        if name in repr(c.get("having")):
            del c["having"]
        if name in (c.get("sort") or {}):
            del c["sort"][name]
            if not c["sort"]:
                del c["sort"]
        yield c
    # relations, paging, sort, selected fields
    for rel in list(case.get("relations") or {}):
        c = copy.deepcopy(case)
        del c["relations"][rel]
        if not c["relations"]:
            del c["relations"]
        yield c
    for key in ("skip", "limit"):
        if key in case:
            c = copy.deepcopy(case)
            del c[key]
            yield c
    if "sort" in case and "skip" not in case and "limit" not in case and case["op"] != "query_one":
        c = copy.deepcopy(case)
        del c["sort"]
        yield c
    if len(case.get("sort") or {}) > 1:
        for k in case["sort"]:
            c = copy.deepcopy(case)
            del c["sort"][k]
            yield c
    if len(case.get("fields") or []) > 1:
        for f in case["fields"]:
            # A grouped read's having is judged on the values it selects.
            if "group" in case and f in repr(case.get("having")):
                continue
            c = copy.deepcopy(case)
            c["fields"].remove(f)
            yield c
    # write data
    data = case.get("data")
    if isinstance(data, dict) and len(data) > 1:
        for k in data:
            c = copy.deepcopy(case)
            del c["data"][k]
            yield c
    if isinstance(data, list) and len(data) > 1:
        for i in range(len(data)):
            c = copy.deepcopy(case)
            del c["data"][i]
            del c["new_ids"][i]
            yield c
    # fields of documents
    for coll, docs in case["docs"].items():
        for i, doc in enumerate(docs):
            for f in doc:
                if f != "_id":
                    c = copy.deepcopy(case)
                    del c["docs"][coll][i][f]
                    yield c


def shrink(case, still_fails, budget=400):
    """The smallest case reachable by single steps that keeps failing;
    `still_fails(case)` is asked at most `budget` times."""
    asked = 0
    improved = True
    while improved and asked < budget:
        improved = False
        for smaller in candidates(case):
            asked += 1
            if still_fails(smaller):
                case = smaller
                improved = True
                break
            if asked >= budget:
                break
    return case
