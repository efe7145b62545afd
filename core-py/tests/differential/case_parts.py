"""The parts of a case the recogniser reads: its conditions wherever they
stand (its own, its relation selections', a raw pipeline's $match, a
having), its selections, its sort and its increments."""
from __future__ import annotations

from schema import MODELS


def walk_conditions(flt, with_not=False):
    """(path, operator, operand) for every field condition of a filter; an
    equality has the operator "=", and `$not` is walked into (and given
    itself too, `with_not`)."""
    if not isinstance(flt, dict):
        return
    for key, value in flt.items():
        if key in ("$and", "$or", "$nor"):
            for sub in value if isinstance(value, list) else []:
                yield from walk_conditions(sub, with_not)
        elif isinstance(value, dict) and any(k.startswith("$") for k in value):
            for op, operand in value.items():
                if op == "$not":
                    if with_not:
                        yield key, op, operand
                    yield from walk_conditions({key: operand}, with_not)
                else:
                    yield key, op, operand
        else:
            yield key, "=", value


def selections(case):
    """(selection, model) for the case's own selection and each relation
    selection inside it, at any depth."""
    def walk(sel, model):
        yield sel, model
        for rel, sub in (sel.get("relations") or {}).items():
            yield from walk(sub, MODELS[model]["relations"][rel]["model"])
    yield from walk(case, case["model"])


def raw_matches(case):
    """(stage, model) for each $match stage of a raw pipeline."""
    return [(stage, case["model"]) for stage in case.get("pipeline") or [] if "$match" in stage]


def placed_conditions(case):
    """(model, path, operator, operand) over every condition of the case:
    its own, its relation selections', a raw pipeline's $match."""
    for sel, model in selections(case):
        for c in walk_conditions(sel.get("condition") or {}):
            yield (model,) + c
    for stage, model in raw_matches(case):
        for c in walk_conditions(stage["$match"]):
            yield (model,) + c


def having_conditions(case):
    return list(walk_conditions(case.get("having") or {}))


def operands(op, operand):
    return operand if op in ("$in", "$nin") and isinstance(operand, list) else [operand]


def root_sort(case):
    """The case's own sort as (path, direction) in priority order: a sort
    object's keys in byte order, as the module reads every object."""
    return sorted((case.get("sort") or {}).items(), key=lambda kv: kv[0].encode())


# The operations of grouped reads: a list, and a page of it with the count
# of every group.
GROUPED = ("group", "group_with_count")


def group_by(case):
    return (case.get("group") or {}).get("by") or []


def increments(case):
    data = case.get("data")
    inc = data.get("$inc") if isinstance(data, dict) else None
    return inc if isinstance(inc, dict) else {}
