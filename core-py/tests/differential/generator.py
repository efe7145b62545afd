"""The seeded generator of cases. A case is a JSON object: the operation, its
arguments and the documents it runs over, so that it can be shrunk, written
to regressions.jsonl and replayed. Operations are rows of OPS; an operation
whose planning method the registry lacks is left out."""
from __future__ import annotations

import copy
import json
import random
from dataclasses import dataclass
from typing import Callable

from schema import DESK, EXTRA_POSTS, EXTRA_USERS, SEED

# Values a path may be compared with, per model; the seed's own values and
# their neighbours, nulls, values of other types, and non-ASCII text;
# numbers at and beyond 2^53 (integers and integral doubles) against the
# number, integer and JSON fields; an object against a JSON path.
PATHS = {
    "User": {
        "_id": ["u1", "u3", "u5", "u8", "u0", "u11"],
        "name": ["Ann", "Björn", "Zoë", "bob", "Émile", "李雷", "B", "a", None, 30, "a\nb", "K\u212a"],
        "age": [30, 30.0, 25.5, 19, 41, 64, 0, -2.5, None, "30", 2**53 + 1, 9007199254740992.0, 2**53, 1e16, -1e16,
                9007199254740991],
        "active": [True, False, None, 1],
        "tags": ["a", "b", "c", "z", None, "a\u0000b", "red", 1],
        "meta.level": [3, 1.5, 7, 10, None, "3", 1, "a", True, 2, {"x": 1}],
        # A position inside an array along the path (and a key where an
        # object stands there).
        "meta.level.0": [1, "a", 2, None, [1], {"x": 1}],
        "meta.city": ["Oslo", "Bergen", "Åre", "oslo", None, "Os\u0000lo"],
        "meta.flags.vip": [True, False],
        "meta.desk": ["news", "sports", None],
        "meta.a.b": ["red", "blue", None],
        "meta.v": [9007199254740993, 2**53, 9007199254740992.0, 1e16, 10**16, 2**63, 9.223372036854776e18,
                   -9007199254740993, 2**63 - 1, 1.8446744073709552e19, None, 2**64 - 1, 2**64, 2**64 + 1,
                   -(2**53), 9007199254740994.0],
    },
    "Post": {
        "_id": ["p1", "p4", "p6", "p9", "p14"],
        "title": ["Hello", "hello again", "abc", "Ünïcode", "last", "Z", None, "S"],
        "score": [5, 5.0, 2.5, 9, 0, -1.25, None, "5", -(2**53 + 1), 1e200, 1e-40, 9007199254740992.0],
        "createdAt": [100, 150, 200, 250, 300, 50, None, 9007199254740992.0, 9007199254740991],
        "authorId": ["u1", "u2", "u3", "u9", None],
        "views": [2**53, 2**53 + 1, 9007199254740992.0, 1e16, 10**16 + 1, 9.223372036854776e18, 2**63 - 1, -(2**63),
                  -9007199254740993, 2.5, 0, 3, None, "7", 2**64, 2**64 + 1],
        "meta.rank": [2, 2.5, 1, None, "2", 1e16, 2**53 + 1, 2**64],
        "meta.lang": ["en", "nb", "EN", None],
    },
    "Memo": {
        "title": ["plan", "Plan", "plan ", "note", "NOTE", None], "team": ["red", "RED", "réd", "blue", None],
        "createdBy": ["ann", "Ann", "ann ", "åsa", "bob"], "topic": ["q1", "Q1", "q2", None],
        "n": [1, 4.5, 9, 2**53 + 1, None],
    },
}
# Text paths patterns are tried on, an array field's elements among them.
TEXT_PATHS = {"User": ["name", "meta.city", "meta.desk", "tags"], "Post": ["title", "authorId", "meta.lang"]}
# Patterns of what PCRE, PostgreSQL, MariaDB and Python's re may read
# otherwise: \v (vertical space), \w, \d, \s and \b (ASCII in PCRE), POSIX
# classes, non-ASCII letters and the Kelvin sign under "i"; and the plain
# ones every engine reads alike.
REGEXES = ["^A", "o", "b$", "^[a-z]", "l+o", "^H", "n|e", "^(Ann|bob)$", "[0-9]", "ll", "^$", "ic", "^Z",
           "a\\vb", "\\w\\s\\w", "^\\d", "\\bb", "o\\b", "\\s$", "[[:alpha:]]+$", "[[:space:]]", "[[:digit:]]",
           "é", "^É", "ü", "k", "ß", "ſ", "^[[:upper:]]", "\\W", "[à-ÿ]", "^[A-Za-zÀ-ÖØ-öø-ÿ]+$", "[äöüß]",
           "[é-ü]", "[^a-z]", "[a-c]$", "[Åå]"]
SORT_PATHS = {"User": ["name", "age", "active", "meta.level", "meta.v", "meta", "meta.level.0"],
              "Post": ["title", "score", "createdAt", "views", "meta.rank"]}
FIELDS = {"User": ["name", "age", "active", "tags", "meta", "handle"],
          "Post": ["title", "score", "createdAt", "authorId", "views", "meta"],
          "Memo": ["title", "team", "createdBy", "topic", "n"]}
RELATIONS = {"User": {"posts": "Post"}, "Post": {"author": "User"}, "Memo": {"peers": "Memo"}}
SCALAR_FIELDS = {"User": ["name", "age", "active"], "Post": ["title", "score", "createdAt", "authorId", "views"]}


def seed_docs(rnd=None):
    """The seed's documents, and with `rnd` at times one or two families of
    the extra ones."""
    docs = copy.deepcopy(SEED)
    if rnd is not None:
        for coll, families in (("users", EXTRA_USERS), ("posts", EXTRA_POSTS)):
            for family in rnd.sample(families, rnd.choice([0, 0, 1, 1, 2])):
                docs[coll].extend(copy.deepcopy(family))
            docs[coll].sort(key=lambda d: d["_id"].encode())
    return docs


# ---------------------------------------------------------------- conditions

def _op_condition(rnd, model, path, depth):
    values = PATHS[model][path]
    kind = rnd.choice(["eq", "eq", "$eq", "$ne", "range", "range", "$in", "$nin", "$exists", "$regex", "$not"] * 3 +
                      ["{}"])
    if kind == "{}":
        # An empty object is a value to equal, on a field of its own (not
        # inside an object field, which SQL compares whole only in reads).
        field = path if "." not in path else TEXT_PATHS[model][0]
        return {field: rnd.choice([{}, {"$eq": {}}, {"$ne": {}}, {"$not": {}}])}
    if kind == "eq":
        return {path: rnd.choice(values)}
    if kind in ("$eq", "$ne"):
        return {path: {kind: rnd.choice(values)}}
    if kind == "range":
        ops = rnd.sample(["$gt", "$gte", "$lt", "$lte"], rnd.choice([1, 1, 2]))
        return {path: {op: rnd.choice([v for v in values if v is not None] or [0]) for op in ops}}
    if kind in ("$in", "$nin"):
        return {path: {kind: rnd.sample(values, rnd.randint(0, min(3, len(values))))}}
    if kind == "$exists":
        return {path: {"$exists": rnd.choice([True, False])}}
    if kind == "$regex":
        text_path = rnd.choice(TEXT_PATHS[model])
        cond = {"$regex": rnd.choice(REGEXES)}
        if rnd.random() < 0.4:
            cond["$options"] = "i"
        return {text_path: cond}
    # $not over an operator object of the path (a regex may pick another);
    # a value (an object without operators too, which every executor
    # refuses under $not) becomes $eq, and $not is not nested.
    if depth > 2:
        return {path: {"$exists": True}}
    (p, c), = _op_condition(rnd, model, path, depth + 1).items()
    if isinstance(c, dict) and "$not" in c:
        c = c["$not"]
    elif not (isinstance(c, dict) and any(k.startswith("$") for k in c)):
        c = {"$eq": c}
    return {p: {"$not": c}}


# Conditions that hold on every row, in the spellings the planner's write
# check knows: each translates on every engine (read alike everywhere),
# and a write under one is refused by the planner. A constant $expr, which
# the SQL translation refuses in reads, is only written.
EVERY_ROW = [{"_id": {"$ne": None}}, {"_id": {"$exists": True}}, {"_id": {"$nin": []}},
             {"_id": {"$not": {"$eq": None}}}, {"name": {"$not": {"$in": []}}}, {"age": {"$nin": []}},
             {"$nor": [{"name": {"$in": []}}]}, {"$or": [{"_id": {"$exists": True}}]},
             {"$and": [{"_id": {"$ne": None}}, {"name": {"$nin": []}}]}, {"$nor": [{"_id": None}]},
             {"$nor": [{"_id": {"$exists": False}}]}, {}, {"$and": [{}]}]
EVERY_ROW_WRITTEN = EVERY_ROW + [{"$expr": {"$eq": [1, 1]}}, {"$expr": True}]


def _every_row_of(model, cond):
    """The spelling with the model's own field names in place of a user's."""
    if model == "Post":
        return json.loads(json.dumps(cond).replace('"name"', '"title"').replace('"age"', '"score"'))
    return copy.deepcopy(cond)


def every_row(rnd, model, written=False):
    """A condition that holds on every row of the model."""
    return _every_row_of(model, rnd.choice(EVERY_ROW_WRITTEN if written else EVERY_ROW))


def holds_on_every_row(model, cond):
    """Whether the condition is one of those spellings."""
    return model in ("User", "Post") and any(cond == _every_row_of(model, c) for c in EVERY_ROW_WRITTEN)


def gen_condition(rnd, model, depth=0, paths=None):
    """A filter of one to three conjuncts, each a field condition or a group;
    at times one that holds on every row."""
    if depth == 0 and model in ("User", "Post") and rnd.random() < 0.04:
        return every_row(rnd, model)
    paths = paths or list(PATHS[model])
    parts = []
    for _ in range(rnd.choice([0, 1, 1, 2, 3]) if depth == 0 else rnd.randint(1, 2)):
        if depth < 2 and rnd.random() < 0.25:
            group = rnd.choice(["$and", "$or", "$nor"])
            parts.append({group: [gen_condition(rnd, model, depth + 1, paths) for _ in range(rnd.randint(1, 3))]})
        else:
            parts.append(_op_condition(rnd, model, rnd.choice(paths), depth))
    return combine(parts)


def combine(parts):
    """Conjuncts as one filter: merged when their keys differ, else under $and."""
    out = {}
    for p in parts:
        if any(k in out for k in p):
            return {"$and": parts}
        out.update(p)
    return out


def conjuncts(flt):
    """The conjuncts of a filter, the inverse of combine."""
    if set(flt) == {"$and"} and isinstance(flt["$and"], list):
        return list(flt["$and"])
    return [{k: v} for k, v in flt.items()]


# ---------------------------------------------------------------- reads

def gen_sort(rnd, model, paged, root=False):
    """A sort object. A relation's page always has `_id` in it (whose key
    sorts before the lower-case field names), so its pages are total; a
    root read's page only at times, so that the other keys order it: its
    ties then come in `_id` order on every executor (the stored order,
    which seed_docs keeps by `_id`, and the SQL translation's last key)."""
    keys = rnd.sample(SORT_PATHS[model], rnd.randint(1, 2))
    sort = {k: rnd.choice([1, -1]) for k in keys}
    if (paged and not root) or rnd.random() < 0.3:
        sort["_id"] = rnd.choice([1, -1])
    return sort


def gen_read(rnd, op):
    model = rnd.choice(["User", "Post"])
    case = {"op": op, "model": model,
            "fields": rnd.sample(FIELDS[model], rnd.randint(1, len(FIELDS[model]))),
            "condition": gen_condition(rnd, model)}
    # One document of several is the first in a set order only: query_one
    # always sorts.
    paged = op == "query_one" or rnd.random() < 0.35
    if paged or rnd.random() < 0.4:
        case["sort"] = gen_sort(rnd, model, paged, root=True)
    if paged:
        if rnd.random() < 0.6:
            case["skip"] = rnd.randint(0, 4)
        if rnd.random() < 0.8 or "skip" not in case:
            case["limit"] = rnd.randint(1, 4)
    if rnd.random() < 0.35:
        case["relations"] = gen_relations(rnd, model, nest=rnd.random() < 0.25)
    case["docs"] = seed_docs(rnd)
    return case


def gen_relations(rnd, model, nest):
    """A relation selection, with its own condition, sort and limit at
    times, and with a relation of its own when `nest`."""
    rel, target = next(iter(RELATIONS[model].items()))
    sel = {"fields": rnd.sample(FIELDS[target], rnd.randint(1, 2))}
    if rnd.random() < 0.3:
        sel["condition"] = gen_condition(rnd, target, depth=1)
    if rnd.random() < 0.3:
        sel["sort"] = gen_sort(rnd, target, paged=True)
        if rnd.random() < 0.5:
            sel["limit"] = rnd.randint(1, 2)
    if nest:
        sel["relations"] = gen_relations(rnd, target, nest=False)
    return {rel: sel}


# ---------------------------------------------------------------- grouped reads

# Grouping keys: own scalar fields of each declared type and, for posts,
# fields of the to-one author.
GROUP_KEYS = {"Post": ["title", "authorId", "score", "views", "author.name", "author.active", "author.age"],
              "User": ["name", "age", "active"]}
AGG_OPS = ["$count", "$sum", "$avg", "$min", "$max"]
NUMERIC_FIELDS = {"Post": ["score", "createdAt", "views"], "User": ["age"]}
# Values of a count, sum or mean a having compares with: tiny and huge ones
# beside the means of the extra scores.
NUMBERS = [0, 1, 2, 2.5, 5, 9, -1.25, 0.0, 1e-39, -1e-39, 1e200, 2**53]


def _group_values(case, name):
    """The values a having may compare the group value `name` with."""
    alias = case["group"].get("agg", {}).get(name)
    if alias is not None:
        (op, field), = alias.items()
        if op in ("$min", "$max"):
            return PATHS[case["model"]][field]
        return NUMBERS
    model, path = case["model"], name
    if "." in name:
        rel, path = name.split(".", 1)
        model = RELATIONS[case["model"]][rel]
    return PATHS[model][path]


def _having_part(rnd, case, name):
    values = _group_values(case, name)
    same_kind = [v for v in values if v is not None and _kind_of(v) == _kind_of(next(
        (x for x in values if x is not None), 0))]
    kind = rnd.choice(["null", "null", "$ne-null", "$exists", "eq", "range", "range", "$in"])
    if kind == "null":
        return {name: None}
    if kind == "$ne-null":
        return {name: {"$ne": None}}
    if kind == "$exists":
        return {name: {"$exists": rnd.choice([True, False])}}
    if kind == "eq":
        return {name: rnd.choice(values)}
    if kind == "$in":
        return {name: {"$in": rnd.sample(values, min(2, len(values))) + [None]}}
    op = rnd.choice(["$gt", "$gte", "$lt", "$lte"])
    # Mostly an operand of the value's own kind: a range across kinds is
    # refused by the planner.
    pool = same_kind if same_kind and rnd.random() < 0.9 else [v for v in values if v is not None] or [0]
    return {name: {op: rnd.choice(pool)}}


def _kind_of(v):
    return "bool" if isinstance(v, bool) else "number" if isinstance(v, (int, float)) else type(v).__name__


def gen_group(rnd, op):
    """A grouped read: keys (some through the to-one relation), accumulators
    over fields of every declared type, a having that often meets nulls, a
    sort over what it selects and a page at times."""
    model = rnd.choice(["Post", "Post", "User"])
    by = rnd.sample(GROUP_KEYS[model], rnd.choice([0, 1, 1, 2, 2, 3]))
    agg = {}
    for i in range(rnd.choice([0, 1, 2, 3]) if by else rnd.randint(1, 3)):
        acc = rnd.choice(AGG_OPS)
        # Sums and means mostly of numbers: of texts and booleans the
        # planner refuses them.
        numeric = acc in ("$sum", "$avg") and rnd.random() < 0.8
        field = rnd.choice(NUMERIC_FIELDS[model] if numeric else SCALAR_FIELDS[model])
        agg[f"a{i}"] = {acc: "*" if acc == "$count" and rnd.random() < 0.5 else field}
    case = {"op": op, "model": model, "group": {"by": by, "agg": agg}, "fields": by + list(agg),
            "condition": gen_condition(rnd, model) if rnd.random() < 0.4 else {}}
    if rnd.random() < 0.6:
        names = rnd.sample(case["fields"], min(len(case["fields"]), rnd.choice([1, 1, 2])))
        case["having"] = combine([_having_part(rnd, case, n) for n in names])
    # A page of groups with their count pages always.
    paged = op == "group_with_count" or rnd.random() < 0.3
    if paged or rnd.random() < 0.4:
        keys = rnd.sample(case["fields"], min(len(case["fields"]), rnd.randint(1, 2)))
        case["sort"] = {k: rnd.choice([1, -1]) for k in keys}
    if paged:
        if rnd.random() < 0.5:
            case["skip"] = rnd.randint(0, 3)
        case["limit"] = rnd.randint(1, 3)
    case["docs"] = seed_docs(rnd)
    return case


# ---------------------------------------------------------------- reads under row conditions

# Contexts whose row conditions (the owner rule, the member's team grant and
# the lead's owner-only grant) name a memo owner or team in another case,
# with a trailing blank or another accent than stored ones.
MEMO_CONTEXTS = [
    {"userId": "ann", "roles": ["member"]}, {"userId": "Ann", "roles": ["member"]},
    {"userId": "ann", "roles": ["lead"]}, {"userId": "ann ", "roles": ["lead"]}, {"userId": "ANN", "roles": ["lead"]},
    {"userId": "åsa", "roles": ["member", "lead"]}, {"userId": "bob", "roles": ["admin"]},
]
# Equalities only on the text that ignores case (PATHS["Memo"]): an owner's
# or a team's equality compares bytes on every engine, where $in, ranges and
# sorts follow the column's collation (the README asks for byte-wise text
# there).
MEMO_VALUES = PATHS["Memo"]


def _memo_condition(rnd):
    parts = []
    for _ in range(rnd.choice([0, 1, 1, 2])):
        field = rnd.choice(list(MEMO_VALUES))
        kind = rnd.choice(["eq", "eq", "$eq", "$exists", "{}", "range" if field in ("n", "topic") else "eq"])
        value = rnd.choice(MEMO_VALUES[field])
        if kind == "eq":
            parts.append({field: value})
        elif kind == "$eq":
            parts.append({field: {"$eq": value}})
        elif kind == "$exists":
            parts.append({field: {"$exists": rnd.choice([True, False])}})
        elif kind == "{}":
            parts.append({field: {}})
        else:
            pool = [v for v in MEMO_VALUES[field] if v is not None]
            parts.append({field: {rnd.choice(["$gt", "$lte"]): rnd.choice(pool)}})
    if len(parts) > 1 and rnd.random() < 0.3:
        return {"$or": parts}
    return combine(parts)


def gen_scoped(rnd, op):
    """A read of memos under a context's row conditions."""
    case = {"op": op, "model": "Memo", "ctx": copy.deepcopy(rnd.choice(MEMO_CONTEXTS)),
            "fields": rnd.sample(FIELDS["Memo"], rnd.randint(1, 3)), "condition": _memo_condition(rnd)}
    paged = op == "query_one" or rnd.random() < 0.3
    if paged or rnd.random() < 0.3:
        case["sort"] = {"n": rnd.choice([1, -1]), "_id": 1} if rnd.random() < 0.5 else {"_id": rnd.choice([1, -1])}
    if paged:
        case["limit"] = rnd.randint(1, 3)
    if op != "count" and rnd.random() < 0.3:
        peers = {"fields": rnd.sample(["title", "team", "n"], rnd.randint(1, 2))}
        if rnd.random() < 0.4:
            peers["condition"] = _memo_condition(rnd)
        case["relations"] = {"peers": peers}
    case["docs"] = seed_docs()
    return case


# ---------------------------------------------------------------- keyless groups

# A raw pipeline's $group without a key, after a $match that every executor
# reads alike (some keep nothing, one is an empty-object operand).
KEYLESS_MATCHES = {"Post": [{"title": "Hello"}, {"score": {"$gt": 1}}, {"authorId": "u1"}, {"title": "none"},
                            {"title": {}}],
                   "User": [{"name": "Ann"}, {"age": {"$gt": 20}}, {"active": True}, {"name": "none"}, {"name": {}}]}
KEYLESS_ACCS = {"Post": [{"$sum": 1}, {"$sum": "$score"}, {"$max": "$createdAt"}, {"$min": "$title"},
                         {"$avg": "$score"}],
                "User": [{"$sum": 1}, {"$max": "$age"}, {"$sum": "$age"}]}
# Sums and means of the integer field, whose values pass 2^53.
KEYLESS_ACCS["Post"] += [{"$avg": "$views"}, {"$sum": "$views"}]


def gen_pipeline(rnd, op):
    model = rnd.choice(["Post", "User"])
    stages = []
    if rnd.random() < 0.6:
        stages.append({"$match": copy.deepcopy(rnd.choice(KEYLESS_MATCHES[model]))})
    accs = {f"a{i}": copy.deepcopy(rnd.choice(KEYLESS_ACCS[model])) for i in range(rnd.randint(0, 2))}
    stages.append({"$group": {"_id": None, **accs}})
    # What the selection keeps: some accumulators, or a field the group
    # drops, as a host that names one does.
    fields = rnd.sample(list(accs), rnd.randint(1, len(accs))) if accs and rnd.random() < 0.7 else [FIELDS[model][0]]
    return {"op": op, "model": model, "pipeline": stages, "fields": fields, "docs": seed_docs(rnd)}


# ---------------------------------------------------------------- federated reads

# What a federated read's unit would join in from the other source.
CROSSING = ("condition", "compute", "group")


def gen_federated(rnd):
    """A read of the models kept at two sources (schema.FEDERATED): its
    relations are cut into units joined in memory. At times it asks for
    what would cross sources inside one unit (a relation condition, the
    count of a user's posts, a grouping key through the author), which
    planning refuses; such a case names it under "crosses"."""
    case = gen_read(rnd, "federated")
    model = case["model"]
    if "relations" not in case and rnd.random() < 0.7:
        case["relations"] = gen_relations(rnd, model, nest=rnd.random() < 0.3)
    if rnd.random() < 0.35:
        rel = next(iter(RELATIONS[model]))
        crossing = rnd.choice(CROSSING if model == "Post" else CROSSING[:2])
        if crossing == "condition":
            case["condition"] = combine([case["condition"], {rel: {"$exists": rnd.choice([True, False])}}])
        elif crossing == "compute" and model == "User":
            case["fields"].append("postCount")
        elif crossing == "group" and model == "Post":
            case = {"op": "federated", "model": model, "group": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}},
                    "fields": ["author.name", "n"], "condition": {}, "docs": case["docs"]}
        else:
            case["condition"] = combine([case["condition"], {rel: {"$exists": True}}])
        case["crosses"] = rel
    return case


def generate_federated(seed: int, count: int):
    """`count` federated reads from `seed`, drawn apart from generate()'s
    cases so that those stay what they were for every seed."""
    rnd = random.Random(f"federated-{seed}")
    for _ in range(count):
        yield gen_federated(rnd)


def query_text(case):
    """The query text and params of a read case."""
    params = {}

    def args(sel, prefix):
        out = []
        for key, name in (("pipeline", "p"), ("condition", "c"), ("group", "g"), ("having", "h"), ("sort", "s"),
                          ("skip", "k"), ("limit", "l")):
            if key in sel and (key != "condition" or sel[key]):
                params[prefix + name] = sel[key]
                out.append(f"{key}: @{prefix + name}")
        return f"({', '.join(out)})" if out else ""

    def body(sel, prefix):
        parts = list(sel["fields"])
        for i, (rel, sub) in enumerate(sorted(sel.get("relations", {}).items())):
            parts.append(f"{rel}{args(sub, prefix + f'r{i}')} {{ {body(sub, prefix + f'r{i}')} }}")
        return " ".join(parts)

    text = f"{case['model']}{args(case, '')} {{ {body(case, '')} }}"
    return text, params


# ---------------------------------------------------------------- writes

def gen_value(rnd, model, field):
    pool = {
        "name": ["Nina", "Ødegaard", "zed", None], "age": [7, 7.5, 100, None], "active": [True, False, None],
        "tags": [[], ["a"], ["x", "y"], [["a"]]], "meta": [{}, {"level": 2}, {"city": "Oslo", "level": 4.5},
                                                         {"level": [1, "a"], "desk": ["news"]},
                                                         # whole doubles past 2^53 inside a JSON value
                                                         {"v": 1e16, "rank": 9007199254740994.0}],
        "handle": ["nina", "ann", "pia", None],
        "title": ["New", "ñu", None, "a\nb"], "score": [1, 1.5, None, 9007199254740992.0], "createdAt": [400, 10],
        "authorId": ["u1", "u2", "u9", None], "views": [0, 7, 2**53 + 1, -(2**53) - 1, 10**16 + 1, None],
    }
    return copy.deepcopy(rnd.choice(pool[field]))


def gen_doc(rnd, model):
    return {f: gen_value(rnd, model, f) for f in rnd.sample(FIELDS[model], rnd.randint(0, len(FIELDS[model])))}


def gen_update(rnd, model):
    """Update data: plain fields (a $set) or update operators."""
    fields = FIELDS[model]
    if rnd.random() < 0.4:
        return {f: gen_value(rnd, model, f) for f in rnd.sample(fields, rnd.randint(1, 2))}
    data = {}
    for op in rnd.sample(["$set", "$inc", "$unset"], rnd.randint(1, 2)):
        if op == "$set":
            # Not the unique handle beside other operators: an update of
            # many that both clashes on it and meets an $inc of a null is
            # refused for either, by the order a store meets its documents.
            settable = [f for f in fields if f != "handle"]
            data["$set"] = {f: gen_value(rnd, model, f) for f in rnd.sample(settable, rnd.randint(1, 2))}
            if model == "User" and rnd.random() < 0.1:
                data["$set"]["meta.level"] = 5
        elif op == "$inc":
            num = "age" if model == "User" else rnd.choice(["score", "createdAt", "views"])
            data["$inc"] = {num: rnd.choice([1, -2, 0.5, 2] if num != "views" else [1, -2, 2])}
        else:
            data["$unset"] = {rnd.choice(fields): ""}
    # one field under two operators is a conflict on every store
    seen = set()
    for op in list(data):
        for f in list(data[op]):
            if f in seen:
                del data[op][f]
            seen.add(f)
        if not data[op]:
            del data[op]
    return data or {"$set": {fields[0]: gen_value(rnd, model, fields[0])}}


# Updates a desk editor (schema.DESK, whose grant holds `meta.desk` at
# "news") may ask for: paths through array positions into the grant's path
# (refused whatever they write) or beside it, whole values that hold the
# desk through an array or not, and a path under the desk's own value.
DESK_UPDATES = [
    {"$set": {"meta.0.desk": "news"}}, {"$set": {"meta.0": {"desk": "news"}}}, {"$set": {"meta.1.note": "x"}},
    {"$inc": {"meta.0.n": 1}}, {"$set": {"meta.desk.0": "news"}}, {"$set": {"meta.$[].desk": "news"}},
    {"$unset": {"meta.1": ""}}, {"$set": {"meta.desk": "sports"}}, {"$set": {"meta.desk": "news", "meta.level": 2}},
    {"$unset": {"meta.level": ""}}, {"$set": {"meta.level.0": 4}}, {"meta": {"desk": ["news"], "level": 1}},
    {"meta": [{"desk": "news"}, {"level": 2}]}, {"meta": {"desk": [["news"]]}}, {"$set": {"tags.0": "x"}},
    {"$unset": {"meta": ""}},
]
# Handles an upsert may find its user by (the unique key): stored ones, a
# stored one in another case, and new ones.
UPSERT_HANDLES = ["ann", "bob", "Bob", "nina", "pia"]


def desk_write(rnd, case):
    """At times puts a user's write under the desk editor's context, with
    one of the desk's own updates."""
    if case["model"] != "User" or case["op"] == "remove" or rnd.random() >= 0.25:
        return
    case["ctx"] = copy.deepcopy(DESK)
    if case["op"] in ("update", "update_many") and rnd.random() < 0.6:
        case["data"] = copy.deepcopy(rnd.choice(DESK_UPDATES))


def upsert_by_handle(rnd, model, case):
    """At times keys a user's upsert on its unique handle rather than its
    `_id`, the data leaving the handle alone."""
    if model != "User" or rnd.random() >= 0.3:
        return
    case["condition"] = {"handle": rnd.choice(UPSERT_HANDLES)}
    case["data"] = {f: gen_value(rnd, model, f) for f in rnd.sample(FIELDS[model][:-1], rnd.randint(1, 2))}


def _one_doc_condition(rnd, model, docs):
    """A condition that identifies at most one document: its `_id`, perhaps
    with one more conjunct."""
    ids = [d["_id"] for d in docs] + [("u" if model == "User" else "p") + "0"]
    cond = {"_id": rnd.choice(ids)}
    if rnd.random() < 0.4:
        extra = _op_condition(rnd, model, rnd.choice([p for p in PATHS[model] if p != "_id"]), 0)
        cond = combine([cond, extra])
    return cond


def gen_write(rnd, op):
    model = rnd.choice(["User", "Post"])
    docs = seed_docs(rnd)
    coll = "users" if model == "User" else "posts"
    case = {"op": op, "model": model, "now": 1000 + rnd.randint(0, 99)}
    if op == "insert":
        case["data"] = gen_doc(rnd, model)
        case["new_id"] = f"{model[0].lower()}-{rnd.randint(1, 99)}"
    elif op == "insert_many":
        case["data"] = [gen_doc(rnd, model) for _ in range(rnd.randint(1, 3))]
        case["new_ids"] = [f"{model[0].lower()}-{i}" for i in range(len(case["data"]))]
    elif op == "update":
        case["condition"] = _one_doc_condition(rnd, model, docs[coll])
        case["data"] = gen_update(rnd, model)
    elif op == "upsert":
        # SQL keys an upsert on an equality over a unique key, and an upsert
        # writes field values only (no update operators).
        ids = [d["_id"] for d in docs[coll]] + [("u" if model == "User" else "p") + "0"]
        case["condition"] = {"_id": rnd.choice(ids)}
        fields = FIELDS[model]
        case["data"] = {f: gen_value(rnd, model, f) for f in rnd.sample(fields, rnd.randint(1, 2))}
        case["new_id"] = f"{model[0].lower()}-{rnd.randint(1, 99)}"
        # Sometimes one more equality beside the key, which guards the
        # update of a stored document: its own value, or another. A field
        # the data writes is left out (the data's value then wins on insert
        # for the document stores, the condition's for SQL).
        guards = [f for f in SCALAR_FIELDS[model] if f not in case["data"]]
        if guards and rnd.random() < 0.3:
            field = rnd.choice(guards)
            stored = next((d for d in docs[coll] if d["_id"] == case["condition"]["_id"]), {})
            own = field in stored and rnd.random() < 0.5
            case["condition"][field] = copy.deepcopy(stored[field]) if own else gen_value(rnd, model, field)
        upsert_by_handle(rnd, model, case)
    elif op == "update_many":
        case["condition"] = gen_condition(rnd, model)
        case["data"] = gen_update(rnd, model)
    elif op == "remove":
        case["condition"] = gen_condition(rnd, model)
    if op in ("update", "update_many", "remove") and rnd.random() < 0.08:
        # A write under a condition that holds on every row: the planner
        # must refuse it, whatever the spelling (check.py holds it to that).
        case["condition"] = every_row(rnd, model, written=True)
    desk_write(rnd, case)
    case["docs"] = docs
    return case


@dataclass(frozen=True)
class Op:
    name: str
    method: str  # the Registry method the operation needs
    gen: Callable  # (rnd, name) -> case
    weight: int


# plan_query_with_count, plan_count and plan_upsert switch on when the
# registry has them (see runner.PLANNERS for how each is planned and run).
OPS = (
    Op("query", "plan_query", gen_read, 10),
    Op("query_one", "plan_query_one", gen_read, 2),
    Op("query_with_count", "plan_query_with_count", gen_read, 3),
    Op("count", "plan_count", gen_read, 2),
    Op("group", "plan_query", gen_group, 4),
    Op("group_with_count", "plan_query_with_count", gen_group, 2),
    Op("query", "plan_query", gen_scoped, 3),
    Op("query_one", "plan_query_one", gen_scoped, 1),
    Op("count", "plan_count", gen_scoped, 1),
    Op("pipeline", "plan_query", gen_pipeline, 2),
    Op("insert", "plan_insert", gen_write, 2),
    Op("insert_many", "plan_insert_many", gen_write, 2),
    Op("update", "plan_update", gen_write, 3),
    Op("update_many", "plan_update_many", gen_write, 3),
    Op("upsert", "plan_upsert", gen_write, 2),
    Op("remove", "plan_remove", gen_write, 2),
)


def available_ops(reg):
    return [op for op in OPS if hasattr(reg, op.method)]


def generate(seed: int, count: int, reg):
    """`count` cases from `seed`; the same seed gives the same cases."""
    rnd = random.Random(seed)
    ops = available_ops(reg)
    weights = [op.weight for op in ops]
    for _ in range(count):
        op = rnd.choices(ops, weights)[0]
        yield op.gen(rnd, op.name)
