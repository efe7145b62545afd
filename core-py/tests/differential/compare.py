"""The comparison of two executors' outcomes for one case: the same multiset
of documents (numbers by value), the same order where the case sorts (ties
may come in any order), the same count; after a write, the same contents.
Two refusals agree whatever their messages; an executor's failure that is
no refusal agrees with nothing."""
from __future__ import annotations

import re

import functools
import json

import meaning
from schema import COLLECTION


def canonical(value):
    """Numbers by value: an integral float is its integer."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, float):
        return int(value) if value.is_integer() else value
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return value


def canonical_text(value):
    return json.dumps(canonical(value), sort_keys=True, ensure_ascii=False)


def _get(doc, path):
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return None  # missing sorts as null
        doc = doc[part]
    return doc


def unordered_relations(case, docs):
    """Related documents of a relation without a sort come in no set order."""
    rels = [name for name, sel in (case.get("relations") or {}).items() if "sort" not in sel]
    out = []
    for d in docs:
        if isinstance(d, dict) and rels:
            d = dict(d)
            for r in rels:
                if isinstance(d.get(r), list):
                    d[r] = sorted(d[r], key=canonical_text)
        out.append(d)
    return out


def _tie_value(value):
    """What a sort compares for a value, so that ties are told as the local
    evaluator tells them: an array by its smallest element, an empty one
    (like a missing value) as null."""
    if isinstance(value, list):
        try:
            return min(value, key=functools.cmp_to_key(meaning.compare)) if value else None
        except meaning.Unsupported:
            return value
    return value


def _runs(case, docs):
    """The documents in runs of equal sort keys, each run as a multiset; the
    keys come from the stored documents, since a projection may drop them,
    or from a group's own documents, which hold what they are sorted by."""
    stored = {d.get("_id"): d for d in case["docs"][COLLECTION[case["model"]]]}
    paths = list(case["sort"])
    runs = []
    for d in docs:
        source = d if "group" in case else stored.get(d.get("_id"), {})
        key = canonical_text([_tie_value(_get(source, p)) for p in paths])
        if runs and runs[-1][0] == key:
            runs[-1][1].append(canonical_text(d))
        else:
            runs.append((key, [canonical_text(d)]))
    return [(k, sorted(v)) for k, v in runs]


def _same_docs(case, a, b):
    if not isinstance(a, list) or not isinstance(b, list):
        return canonical_text(a) == canonical_text(b)
    a, b = unordered_relations(case, a), unordered_relations(case, b)
    if sorted(map(canonical_text, a)) != sorted(map(canonical_text, b)):
        return False
    if case.get("sort"):
        return _runs(case, a) == _runs(case, b)
    return True


# The failures that are refusals: the module's own (RuntimeError) and a
# store's refusal of a write by what it holds (a duplicate key, a constraint).
# A lost server, a missing table, a driver's error or a crash of the executor
# is none, so it never agrees with a refusal: only an entry that names it
# explains it.
REFUSALS = frozenset({"RuntimeError", "DuplicateKeyError", "WriteError", "IntegrityError", "UniqueViolation"})
# MariaDB's upsert that meets another unique key than its condition's stops
# on an unsigned overflow the translation plants, whose text says why.
OTHER_KEY = re.compile(r"^OperationalError: \(1690, \"BIGINT UNSIGNED value is out of range in '18446744073709551615 "
                       r"\+ char_length\('冲突发生在语句所指唯一键之外的另一唯一键上，拒绝改写那一行'\)'\"\)$")


def is_refusal(outcome):
    return outcome[0] == "error" and (outcome[1].split(":", 1)[0] in REFUSALS or bool(OTHER_KEY.match(outcome[1])))


def same(case, x, y):
    """Whether two outcomes ("ok", value) / ("error", message) agree."""
    if x[0] != y[0]:
        return False
    if x[0] == "error":
        return is_refusal(x) and is_refusal(y)
    a, b = x[1], y[1]
    op = case["op"]
    if op in ("query_with_count", "group_with_count"):
        return canonical_text(a["total"]) == canonical_text(b["total"]) and _same_docs(case, a["items"], b["items"])
    if isinstance(a, dict) and "contents" in a:
        if canonical_text(a["returned"]) != canonical_text(b["returned"]):
            return False
        return all(sorted(map(canonical_text, a["contents"][c])) == sorted(map(canonical_text, b["contents"][c]))
                   for c in a["contents"])
    return _same_docs(case, a, b)


def describe(outcome, reference=None, limit=1500):
    """An outcome for a report; a write's contents only where they differ
    from the reference's."""
    if outcome[0] == "error":
        return f"error: {outcome[1][:limit]}"
    value = outcome[1]
    if isinstance(value, list) and reference and reference[0] == "ok" and isinstance(reference[1], list):
        mine, theirs = list(map(canonical_text, value)), list(map(canonical_text, reference[1]))
        if sorted(mine) != sorted(theirs):
            only = [t for t in mine if t not in theirs]
            return f"ok: {len(value)} documents; not in the other's: {', '.join(only)[:limit]}"
        return f"ok: same documents, order {[d.get('_id') for d in value if isinstance(d, dict)]}"
    if isinstance(value, dict) and "contents" in value:
        ref = reference[1]["contents"] if reference and reference[0] == "ok" else {}
        value = dict(value, contents={c: docs for c, docs in value["contents"].items()
                                      if sorted(map(canonical_text, docs)) != sorted(map(canonical_text, ref.get(c, [])))})
    return f"ok: {canonical_text(value)[:limit]}"
