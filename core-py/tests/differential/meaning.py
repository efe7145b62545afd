"""The local evaluator's meaning of the generator's conditions and grouped
reads, in Python, and the readings by which another executor departs from
it: what the recogniser predicts an executor's outcome from. It covers the
generator's language only; anything else raises Unsupported, and then
nothing is predicted. Regular expressions are asked of the local evaluator
itself, so that the reference reading of a pattern is PCRE's own."""
from __future__ import annotations

import functools
import json
import math
import re
import warnings
from typing import Callable

# The readings another executor may apply where the local evaluator does
# not. Each is a name the recogniser's entries map to.
NULL_MISSING = "null-missing"        # {f: null} also matches a missing f
EMPTY_MISSING = "empty-missing"      # {f: {}} also matches a missing f
BRACKETED = "bracketed"              # a range compares values of its operand's kind only
BOOL_NUMBER = "bool-number"          # true equals 1 and false equals 0
PYTHON_RE = "python-re"              # a pattern means what Python's re reads
BRANCH_WISE = "branch-wise"          # an operator object judged on one value the path reaches at a time
ARRAY_OPERAND = "array-operand"      # $eq of an array meets a stored array whole only, $in its elements only
RANGES = ("$gt", "$gte", "$lt", "$lte")


class Unsupported(Exception):
    """A construct outside the generator's language: nothing is predicted."""


class _Missing:
    def __repr__(self):
        return "MISSING"


MISSING = _Missing()  # where a path's branch ends in an object without the key


# ---------------------------------------------------------------- values

def rank(v):
    if v is None:
        return 2
    if isinstance(v, bool):
        return 9
    if isinstance(v, (int, float)):
        return 3
    if isinstance(v, str):
        return 4
    if isinstance(v, list):
        return 6
    if isinstance(v, dict):
        if len(v) == 1 and next(iter(v)).startswith("$"):
            raise Unsupported(f"wrapper {next(iter(v))}")
        return 5
    raise Unsupported(f"value of type {type(v).__name__}")


def compare(a, b, kind_first=False):
    """-1, 0 or 1 by the local evaluator's order: kinds by rank, numbers by
    exact value, texts by their UTF-8 bytes, arrays and objects entry by
    entry (objects by key, then value). With `kind_first`, a document
    store's order of objects: each entry by the kind of its value, then
    its key, then the value."""
    ra, rb = rank(a), rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if ra == 3:
        if math.isnan(a) or math.isnan(b):
            raise Unsupported("NaN")
        return (a > b) - (a < b)
    if ra == 4:
        x, y = a.encode(), b.encode()
        return (x > y) - (x < y)
    if ra == 9:
        return (a > b) - (a < b)
    if ra == 6:
        for x, y in zip(a, b):
            if c := compare(x, y, kind_first):
                return c
        return (len(a) > len(b)) - (len(a) < len(b))
    if ra == 5:
        xs = sorted(a.items(), key=lambda kv: kv[0].encode())
        ys = sorted(b.items(), key=lambda kv: kv[0].encode())
        for (kx, vx), (ky, vy) in zip(xs, ys):
            if kind_first and rank(vx) != rank(vy):
                return -1 if rank(vx) < rank(vy) else 1
            if kx != ky:
                return -1 if kx.encode() < ky.encode() else 1
            if c := compare(vx, vy, kind_first):
                return c
        return (len(xs) > len(ys)) - (len(xs) < len(ys))
    return 0  # null


def _position(segment):
    """The array position a segment names, as the store reads "a.0"."""
    if segment.isdigit() and segment.isascii() and (segment == "0" or not segment.startswith("0")):
        return int(segment)
    return None


def candidates(doc, path, with_missing=False):
    """The values a filter's path reaches: an array met before the last
    segment is entered one level deep (never an array inside it), and a
    segment of digits also names that element. With `with_missing`, each
    branch that ends in an object without the key adds MISSING (a document
    store's null equality matches there)."""
    out = []

    def walk(value, segments, element):
        if not segments:
            out.append(value)
        elif isinstance(value, dict):
            if segments[0] in value:
                walk(value[segments[0]], segments[1:], False)
            elif with_missing and not (element and _position(segments[0]) is not None):
                # A document store reads a segment of digits on an array as
                # that element alone: an element without such a key is no
                # branch ending there ({"a.0": null} misses [{"x": 1}]).
                out.append(MISSING)
        elif isinstance(value, list) and not element:
            p = _position(segments[0])
            if p is not None and p < len(value):
                walk(value[p], segments[1:], False)
            for e in value:
                walk(e, segments, True)

    walk(doc, path.split("."), False)
    return out


def value_at(doc, path):
    """A projection's or sort's value: objects only, arrays never entered."""
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return MISSING
        doc = doc[part]
    return doc


# ---------------------------------------------------------------- patterns

@functools.lru_cache(maxsize=None)
def _local_registry():
    import orvane_py as ov
    return ov.Registry()


@functools.lru_cache(maxsize=20000)
def pcre_search(pattern, options, text):
    """Whether the local evaluator's PCRE finds the pattern in the text;
    a pattern it refuses raises Unsupported."""
    cond = {"$regex": pattern}
    if options is not None:
        cond["$options"] = options
    try:
        reply = _local_registry().local_eval({"c": [{"_id": 1, "t": text}]},
                                             {"kind": "countDocuments", "collection": "c", "filter": {"t": cond}})
    except RuntimeError as e:
        raise Unsupported(f"pattern {pattern!r}: {e}") from e
    return reply["result"] == 1


def python_search(pattern, options, text):
    """Whether Python's re finds it, as mongomock and the harness's SQLite
    REGEXP read a pattern (the options as a leading group)."""
    flags = "".join(sorted(set(options or "")))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # "[[:alpha:]]" reads as a nested set
            return re.search(f"(?{flags}){pattern}" if flags else pattern, text) is not None
    except re.error as e:
        raise Unsupported(f"pattern {pattern!r} under Python's re: {e}") from e


# ---------------------------------------------------------------- filters

def _is_operator_object(cond):
    return isinstance(cond, dict) and bool(cond) and any(k.startswith("$") for k in cond)


def _equal(v, operand, readings):
    if BOOL_NUMBER in readings and {rank(v), rank(operand)} == {3, 9}:
        return v == operand
    return compare(v, operand) == 0


def _eq_hit(cands, operand, readings, bare=False, within=None):
    """Some value there (or an element of an array there) equals the
    operand. A document store's null equality also holds where a branch of
    the path ends without the key; mongomock's bare {} where the field is
    missing. `within` ("$eq" or "$in") names the operator whose array
    operand mongomock compares with a stored array whole only ($eq) or with
    its elements only ($in)."""
    present = [c for c in cands if c is not MISSING]
    if operand is None and NULL_MISSING in readings and len(present) < len(cands):
        return True
    if bare and operand == {} and isinstance(operand, dict) and EMPTY_MISSING in readings and not present:
        return True
    split = ARRAY_OPERAND in readings and isinstance(operand, list)
    whole = not (split and within == "$in")
    elements = not (split and within == "$eq")
    for c in present:
        if whole and _equal(c, operand, readings):
            return True
        if elements and isinstance(c, list) and any(_equal(e, operand, readings) for e in c):
            return True
    return False


def _bracket(v):
    """The kind a bracketed range compares within."""
    return rank(v)


def _satisfies(v, operand, op, readings):
    if BRACKETED in readings and _bracket(v) != _bracket(operand):
        return False
    c = compare(v, operand)
    return {"$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0}[op]


def _range_hit(cands, operand, op, readings):
    for c in cands:
        if c is MISSING:
            continue
        if isinstance(c, list):
            if isinstance(operand, list) and _satisfies(c, operand, op, readings):
                return True
            if any(_satisfies(e, operand, op, readings) for e in c):
                return True
        elif _satisfies(c, operand, op, readings):
            return True
    return False


def _regex_hit(cands, pattern, options, readings):
    if not isinstance(pattern, str):
        raise Unsupported("non-text pattern")
    search = python_search if PYTHON_RE in readings else pcre_search
    for c in cands:
        for v in (c if isinstance(c, list) else [c]):
            if isinstance(v, str) and search(pattern, options, v):
                return True
    return False


def _truthy(v):
    if v is None or v is False:
        return False
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return v != 0
    return True


def _op_hit(op, arg, cands, cond, readings, whole):
    """One operator of an operator object over the values `cands`; `whole`
    is every value the path reaches (what `$not` negates)."""
    present = [c for c in cands if c is not MISSING]
    # A document store negates its equality and membership whole: a missing
    # field is "not null" nowhere, and neither is a path that meets no value.
    negated_whole = NULL_MISSING in readings
    if op == "$eq":
        return _eq_hit(cands, arg, readings, within="$eq")
    if op == "$ne":
        if negated_whole or present:
            return not _eq_hit(cands, arg, readings, within="$eq")
        return arg is not None
    if op in RANGES:
        return _range_hit(cands, arg, op, readings)
    if op in ("$in", "$nin"):
        if not isinstance(arg, list):
            raise Unsupported(f"{op} of a non-array")
        if op == "$nin" and not present and not negated_whole:
            return None not in arg
        paired = any(_eq_hit(cands, x, readings, within="$in") for x in arg)
        return paired if op == "$in" else not paired
    if op == "$not":
        return not cond_matches(whole, arg, readings)
    if op == "$exists":
        return bool(present) == _truthy(arg)
    if op == "$regex":
        return _regex_hit(present, arg, cond.get("$options"), readings)
    if op == "$options":
        return True
    raise Unsupported(f"operator {op}")


def _branch_wise(cands, cond, readings):
    """mongomock's judgement of an operator object: each value the path
    reaches in turn, every operator on that one value; $ne and $nin must
    hold on every value, the others on one; where the path reaches no
    value (not even a missing key) only $ne and $nin hold."""
    if cond == {"$exists": False} and not cands:
        return True
    negative = bool({"$ne", "$nin"} & set(cond))
    positive = bool(set(cond) - {"$ne", "$nin"})
    hit = False
    for c in cands:
        hit = all(_op_hit(op, cond[op], [c], cond, readings, cands) for op in cond)
        if negative and not hit:
            return False
        if hit and not negative:
            break
    return hit or not (any(c is not MISSING for c in cands) or positive)


def cond_matches(cands, cond, readings):
    if not _is_operator_object(cond):
        return _eq_hit(cands, cond, readings, bare=True)
    if BRANCH_WISE in readings:
        return _branch_wise(cands, cond, readings)
    return all(_op_hit(op, cond[op], cands, cond, readings, cands) for op in sorted(cond, key=str.encode))


def _expr_value(expr):
    if isinstance(expr, dict):
        if set(expr) == {"$eq"} and isinstance(expr["$eq"], list) and len(expr["$eq"]) == 2:
            a, b = (_expr_value(x) for x in expr["$eq"])
            return compare(a, b) == 0
        raise Unsupported("$expr")
    if isinstance(expr, str) and expr.startswith("$"):
        raise Unsupported("$expr field reference")
    return expr


def matches(doc, flt, readings=frozenset()):
    """Whether a document satisfies a filter under the readings (none: the
    local evaluator's own meaning)."""
    if flt is None:
        return True
    if not isinstance(flt, dict):
        raise Unsupported("filter of another type")
    for group in ("$and", "$or", "$nor"):
        if group in flt:
            parts = flt[group]
            if not isinstance(parts, list) or (group == "$nor" and not parts):
                raise Unsupported(f"{group} of another form")
            results = [matches(doc, p, readings) for p in parts]
            if not (all(results) if group == "$and" else any(results) if group == "$or" else not any(results)):
                return False
    if "$expr" in flt:
        v = _expr_value(flt["$expr"])
        if not isinstance(v, bool):
            raise Unsupported("$expr of no boolean")
        if not v:
            return False
    with_missing = NULL_MISSING in readings or BRANCH_WISE in readings
    for key, cond in flt.items():
        if key.startswith("$"):
            if key not in ("$and", "$or", "$nor", "$expr"):
                raise Unsupported(f"filter key {key}")
            continue
        if not cond_matches(candidates(doc, key, with_missing), cond, readings):
            return False
    return True


def select(docs, flt, readings=frozenset()):
    """The `_id`s of the documents a filter keeps, in stored order."""
    return [d["_id"] for d in docs if matches(d, flt, readings)]


# ---------------------------------------------------------------- grouped reads

_COUNT_ALL = "*"


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class Refusal(Exception):
    """The local evaluator refuses what it would answer (a sum no store
    keeps): the outcome is a refusal."""


_INT64 = (-(2**63), 2**63 - 1)


def local_total(values):
    """The local evaluator's total of numbers in document order: the
    integers exactly, the doubles added one by one, then the integers'
    total as a double added to theirs; an integer while no double came;
    None where the doubles' sum is not finite."""
    integers = sum(v for v in values if isinstance(v, int))
    doubles = [v for v in values if isinstance(v, float)]
    if not doubles:
        return integers
    d = 0.0
    for v in doubles:
        d += v
    if not math.isfinite(d):
        return None
    return d + float(integers)


def _sum(values):
    total = local_total(values)
    if isinstance(total, int):
        if not _INT64[0] <= total <= _INT64[1]:
            raise Refusal("$sum 的整数结果超出 64 位有符号整数范围")
        return total
    if total is None or not math.isfinite(total):
        raise Refusal("$sum 的结果超出双精度浮点数范围")
    return total


def _mean(values):
    if not values:
        return None
    total = local_total(values)
    if isinstance(total, int):
        # Integers alone: their exact sum over the count, rounded once.
        return total / len(values)
    if total is None or not math.isfinite(total):
        raise Refusal("$avg 的合计超出双精度浮点数范围")
    return total / len(values)


def _accumulate(op, field, docs):
    if op == "$count":
        if field == _COUNT_ALL:
            return len(docs)
        return sum(1 for d in docs if value_at(d, field) not in (None, MISSING))
    values = [value_at(d, field) for d in docs]
    if op == "$sum":
        return _sum([v for v in values if _number(v)])
    if op == "$avg":
        return _mean([v for v in values if _number(v)])
    present = [v for v in values if v not in (None, MISSING)]
    if not present:
        return None
    pick = present[0]
    for v in present[1:]:
        c = compare(v, pick)
        if (op == "$min" and c < 0) or (op == "$max" and c > 0):
            pick = v
    return pick


def _set_path(doc, path, value):
    *parents, last = path.split(".")
    for p in parents:
        doc = doc.setdefault(p, {})
    doc[last] = value


def group_members(case, selected, key_of: Callable, split_missing=False):
    """[(key values, member documents)] in first-seen order; a key value is
    MISSING where a document lacks it and `split_missing` keeps missing
    apart from null, else null."""
    groups = []
    for doc in selected:
        key = []
        for name in case["group"].get("by") or []:
            v = key_of(doc, name)
            key.append(None if v is MISSING and not split_missing else v)
        for k, members in groups:
            if all((a is MISSING) == (b is MISSING) and (a is MISSING or compare(a, b) == 0) for a, b in zip(k, key)):
                members.append(doc)
                break
        else:
            groups.append((key, [doc]))
    return groups


def group_docs(case, selected, key_of, split_missing=False, empty_sum=None):
    """The documents of a grouped read over the selected documents, before
    its having: keys (left out where MISSING), accumulators, and the
    keyless read's one document of defaults when nothing is selected
    (`empty_sum` as the sum of nothing)."""
    group = case["group"]
    by, agg = group.get("by") or [], group.get("agg") or {}
    members = group_members(case, selected, key_of, split_missing)
    if not by and not members:
        members = [([], None)]
    out = []
    for key, docs in members:
        doc = {}
        for name, v in zip(by, key):
            if v is not MISSING:
                _set_path(doc, name, v)
        for alias, acc in agg.items():
            (op, field), = acc.items()
            if docs is None:
                doc[alias] = 0 if op == "$count" else empty_sum if op == "$sum" else None
            else:
                doc[alias] = _accumulate(op, field, docs)
        out.append(doc)
    return out


def project(doc, fields):
    """The group document's selected names (a key through a relation is
    nested)."""
    out = {}
    for name in fields:
        v = value_at(doc, name)
        if v is not MISSING:
            _set_path(out, name, v)
    return out


def store_first_value(doc, path):
    """The value mongomock sorts a document by: the first it finds along the
    path (an array met on the way read by its objects, MISSING for one
    without the key; a segment of digits only as a position)."""
    def walk(value, segments):
        if not segments:
            return [value]
        if isinstance(value, list):
            if segments[0].isdigit():
                p = int(segments[0])
                return walk(value[p], segments[1:]) if p < len(value) else []
            out = []
            for e in value:
                if isinstance(e, dict):
                    out.extend(walk(e[segments[0]], segments[1:]) if segments[0] in e else [MISSING])
            return out
        if not isinstance(value, dict):
            return []
        if len(segments) == 1:
            return [value.get(segments[0], MISSING)]
        return walk(value.get(segments[0], {}), segments[1:])
    found = walk(doc, path.split("."))
    return found[0] if found else MISSING


def _sort_value(value, store):
    """What a sort compares for a value, as (group, value): the local
    evaluator reads an array by its smallest element, a missing value as
    null; mongomock (`store`) reads an array by its first element and puts
    an empty one before every other value."""
    if value is MISSING:
        return 1, None
    if isinstance(value, list):
        if store:
            return (0, None) if not value else (1, value[0])
        if value:
            smallest = value[0]
            for v in value[1:]:
                if compare(v, smallest) < 0:
                    smallest = v
            return 1, smallest
    return 1, value


def sort_docs(docs, sort, values_of=None, store=False):
    """Stable sort by the local order (or, with `store`, mongomock's: the
    value found first along the path, the array rule above, objects by each
    entry's kind before its key); `sort`
    is [(path, direction), ...] in priority order, and `values_of(doc)` the
    document whose values are sorted by (the document itself by default).
    A descending key reverses a stable sort, as Python's does."""
    values_of = values_of or (lambda d: d)
    read = store_first_value if store else value_at
    out = list(docs)
    for path, direction in reversed(sort):
        def key(d, path=path):
            group, v = _sort_value(read(values_of(d), path), store)
            return group, functools.cmp_to_key(lambda a, b: compare(a, b, store))(v)
        out.sort(key=key, reverse=direction < 0)
    return out


def page(docs, case):
    skip = case.get("skip") or 0
    limit = case.get("limit")
    docs = docs[skip:]
    return docs[:limit] if limit else docs


# Up to this many values every order of adding them is tried; past it the
# orders an engine reads rows in (as stored, reversed, by value).
_EVERY_ORDER = 10


def fold_sums(values):
    """Every double a sum of these numbers can come to, added one by one in
    doubles in some order, and the correctly rounded sum of those doubles:
    what an engine that adds in the order it reads the rows may hand back."""
    values = [float(v) for v in values]
    if len(values) > _EVERY_ORDER:
        orders = [values, values[::-1], sorted(values), sorted(values, reverse=True)]
        return {functools.reduce(lambda a, b: a + b, order, 0.0) for order in orders} | {math.fsum(values)}
    reach = {0: {0.0}}
    for mask in range(1 << len(values)):
        for s in reach.get(mask, ()):
            for i, v in enumerate(values):
                if not mask & (1 << i):
                    reach.setdefault(mask | (1 << i), set()).add(s + v)
    return reach[(1 << len(values)) - 1] | {math.fsum(values)}


def order_alternatives(op, values, whole=False, orders=True, rounded_mean=False):
    """The values a $sum or $avg of these numbers may come to on an engine
    that adds them in its own order (`orders`); None for another
    accumulator, no number, or the $sum or $avg of integers in a field
    declared integer (`whole`), which every executor takes exactly (64-bit
    sums on SQL, a mean as the exact sum over the count rounded once) but
    one taking such a mean as the exact sum rounded to a double, over the
    count (`rounded_mean`)."""
    numbers = [v for v in values if _number(v)]
    if op not in ("$sum", "$avg") or not numbers:
        return None
    if whole and not any(isinstance(v, float) for v in numbers):
        return {float(sum(numbers)) / len(numbers)} if op == "$avg" and rounded_mean else None
    if not orders:
        return None
    sums = fold_sums(numbers)
    return sums if op == "$sum" else {s / len(numbers) for s in sums}


def text(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False, default=repr)
