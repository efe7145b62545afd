"""The decided differences between the executors. Each entry names the
executors it concerns, a predicate that recognises a case it explains, and
its reason. The reference is the local evaluator; a difference of another
executor that no entry recognises fails the case."""
from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Callable

from compare import canonical_text, unordered_relations
from generator import PATHS, RELATIONS
from runner import WRITES
from schema import COLLECTION, MODELS

SQL = frozenset({"sqlite", "postgres", "mysql"})
RANGES = ("$gt", "$gte", "$lt", "$lte")


@dataclass(frozen=True)
class Listed:
    name: str
    executors: frozenset
    recognises: Callable  # (case, plan, outcome, reference) -> bool
    reason: str


def walk_conditions(flt):
    """(path, operator, operand) for every field condition of a filter; an
    equality has the operator "=", and `$not` is walked into."""
    if not isinstance(flt, dict):
        return
    for key, value in flt.items():
        if key in ("$and", "$or", "$nor"):
            for sub in value if isinstance(value, list) else []:
                yield from walk_conditions(sub)
        elif isinstance(value, dict) and any(k.startswith("$") for k in value):
            for op, operand in value.items():
                if op == "$not":
                    yield from walk_conditions({key: operand})
                else:
                    yield key, op, operand
        else:
            yield key, "=", value


def _conds(case, plan):
    """(model, path, operator, operand) over the case's condition and the
    conditions of its relation selections."""
    for _, cond in _placed_conds(case):
        yield cond


def _placed_conds(case):
    """(at_root, (model, path, operator, operand)): whether the condition is
    the case's own or a relation selection's (whose model may be the root's
    own, as in posts → author)."""
    def walk(model, sel, root):
        yield from ((root, (model,) + c) for c in walk_conditions(sel.get("condition") or {}))
        for rel, sub in (sel.get("relations") or {}).items():
            yield from walk(RELATIONS[model][rel], sub, False)
    yield from walk(case["model"], case, True)


def _kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    return type(v).__name__


def _refused(outcome, *texts, by=None):
    """Whether the outcome is an error whose message holds every text; `by`
    names the exception type it must come as ("RuntimeError" for the
    module's own refusals), so that a driver's error or a crash of an
    executor never reads as a listed refusal."""
    if outcome[0] != "error":
        return False
    message = outcome[1]
    if by is not None and not message.startswith(by + ": "):
        return False
    return all(t in message for t in texts)


def _read_lists(outcome, reference):
    """The two outcomes' documents; None where they are no two read lists."""
    if outcome[0] != "ok" or reference[0] != "ok":
        return None
    a, b = outcome[1], reference[1]
    if isinstance(a, dict) and "items" in a:
        a, b = a["items"], b["items"]
    if not isinstance(a, list) or not isinstance(b, list):
        return None
    return [d for d in a if isinstance(d, dict)], [d for d in b if isinstance(d, dict)]


def _differing_docs(case, outcome, reference):
    """(root, related): the stored documents of the root model that one read
    result holds and the other does not, and whether a document both hold
    differs (in its related documents, since the root's fields come from one
    stored document); None where the outcomes are no two read lists."""
    lists = _read_lists(outcome, reference)
    if lists is None:
        return None
    a, b = (unordered_relations(case, x) for x in lists)
    ids = {d.get("_id") for d in a} ^ {d.get("_id") for d in b}
    root = [d for d in case["docs"][COLLECTION[case["model"]]] if d["_id"] in ids]
    by_id = {d.get("_id"): canonical_text(d) for d in b}
    related = any(d.get("_id") in by_id and by_id[d.get("_id")] != canonical_text(d) for d in a)
    return root, related


@dataclass(frozen=True)
class DocRule:
    """A difference that a condition makes, document by document:
    `applies(op, operand)` picks the conditions, `explains(doc, path,
    operand)` tells whether such a condition explains a document."""
    applies: Callable
    explains: Callable


def _written_ids(outcome, reference):
    """The `_id`s (as canonical texts) of the documents two write outcomes
    leave or hand back differently; None where they are no two write
    outcomes."""
    a, b = outcome[1], reference[1]
    if not all(isinstance(x, dict) and "contents" in x and "returned" in x for x in (a, b)):
        return None
    ids = set()
    for coll in set(a["contents"]) | set(b["contents"]):
        mine, theirs = ({canonical_text(d.get("_id")): canonical_text(d) for d in x["contents"].get(coll) or []
                         if isinstance(d, dict)} for x in (a, b))
        ids |= {k for k in mine.keys() | theirs.keys() if mine.get(k) != theirs.get(k)}
    if canonical_text(a["returned"]) != canonical_text(b["returned"]):
        ids |= {canonical_text(r.get("_id")) for r in (a["returned"], b["returned"]) if isinstance(r, dict)}
    return ids


def _explained_per_doc(case, plan, outcome, reference, rules):
    """True when the case has a condition that one of `rules` applies to,
    both outcomes are what the case's kind answers (documents, a count, or a
    write's effect: never an error), and they differ in documents the rule
    explains. For a read: every root document that one result holds and the
    other does not is explained by such a condition of the root (in a paged
    read, some stored root document is); a document that both hold but
    with other related documents has such a relation condition that
    explains some stored document of its model; and a read that differs in
    neither differs in its total alone. For a write: every document left or
    handed back differently is a stored document of the model that such a
    condition explains. A count differs where such a condition explains some
    stored document."""
    conds = [(rule, at_root, c) for rule in rules for at_root, c in _placed_conds(case)
             if rule.applies(c[2], c[3])]
    if not conds or outcome[0] != "ok" or reference[0] != "ok":
        return False

    def explained(doc, root_conds):
        return any(rule.explains(doc, path, operand)
                   for rule, at_root, (_, path, _, operand) in conds if at_root == root_conds)

    def explains_stored(root_conds):
        return any(rule.explains(doc, path, operand)
                   for rule, at_root, (model, path, _, operand) in conds if at_root == root_conds
                   for doc in case["docs"][COLLECTION[model]])

    if case["op"] == "count":
        return all(isinstance(x[1], int) and not isinstance(x[1], bool) for x in (outcome, reference)) and \
            explains_stored(True)
    if case["op"] in WRITES:
        ids = _written_ids(outcome, reference)
        stored = {canonical_text(d.get("_id")): d for d in case["docs"][COLLECTION[case["model"]]]}
        return bool(ids) and all(i in stored and explained(stored[i], True) for i in ids)
    if "group" in case:
        # Each group document sums up the documents its condition kept.
        return _read_lists(outcome, reference) is not None and any(
            rule.explains(doc, path, operand) for rule, _, (model, path, _, operand) in conds
            for doc in case["docs"][COLLECTION[model]])
    diff = _differing_docs(case, outcome, reference)
    if diff is None:
        return False
    root, related = diff

    if related and not explains_stored(False):
        return False
    # A page moves with every document that the condition keeps apart, so
    # the documents of a paged read that differ need not be those.
    paged = "skip" in case or "limit" in case or case["op"] == "query_one"
    if root and not (explains_stored(True) if paged else all(explained(doc, True) for doc in root)):
        return False
    if root or related:
        return True
    # The same documents, in another order or with another total.
    return (case["op"] == "query_with_count" and outcome[1]["total"] != reference[1]["total"]
            and explains_stored(True))


def _values_at(doc, path):
    cur = [doc]
    for part in path.split("."):
        cur = [c[part] for c in cur if isinstance(c, dict) and part in c]
    return cur


NULL_IS_MISSING = DocRule(
    applies=lambda op, operand: (op in ("=", "$eq", "$ne") and operand is None) or (
        op in ("$in", "$nin") and isinstance(operand, list) and None in operand),
    explains=lambda doc, path, operand: not _values_at(doc, path))  # the path is missing there

EMPTY_OBJECT_IS_MISSING = DocRule(
    applies=lambda op, operand: op == "=" and operand == {},
    explains=lambda doc, path, operand: not _values_at(doc, path))

TYPE_RANK = DocRule(
    applies=lambda op, operand: op in RANGES,
    explains=lambda doc, path, operand: any(
        _kind(x) != _kind(operand) for v in _values_at(doc, path) for x in (v if isinstance(v, list) else [v])))


# ---------------------------------------------------------------- grouped reads

_ABSENT = object()


def _at(doc, path):
    """The value at a dotted path of a group document, or _ABSENT."""
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return _ABSENT
        doc = doc[part]
    return doc


def _group_diff(outcome, reference):
    """The group documents one outcome holds and the other does not (as
    multisets), and whether both are read lists; (None, None) otherwise."""
    lists = _read_lists(outcome, reference)
    if lists is None:
        return None, None
    a, b = ([canonical_text(d) for d in docs] for docs in lists)
    only_a = [t for t in a if a.count(t) > b.count(t)]
    only_b = [t for t in b if b.count(t) > a.count(t)]
    return [json.loads(t) for t in only_a + only_b], lists


def _ranged(case):
    return [path for path, op, _ in walk_conditions(case.get("having") or {}) if op in RANGES]


def _null_under_range(case):
    """Whether a group document holds null under a having's range."""
    ranged = _ranged(case)
    return lambda d: any(_at(d, p) is None for p in ranged)


def _having_null_range(case, plan, outcome, reference):
    """A having range over a group value that is null in the groups that
    differ (or, for a page, in some group): the local evaluator ranks null
    below every value, NULL satisfies no range in SQL, and MongoDB brackets
    the range to the operand's type."""
    ranged = _ranged(case)
    differing, _ = _group_diff(outcome, reference)
    if not ranged or differing is None:
        return False
    if "skip" in case or "limit" in case:
        # A page moves with the groups the range keeps apart.
        return any(_may_be_null(case, p) for p in ranged)
    return bool(differing) and all(map(_null_under_range(case), differing))


def _field_missing_somewhere(case, model, field):
    return any(d.get(field) is None for d in case["docs"][COLLECTION[model]])


def _may_be_null(case, name):
    """Whether some group may hold null under a key or alias: a key or an
    extreme whose field some stored document lacks or holds null, a mean, a
    sum without keys (its default)."""
    group = case["group"]
    acc = (group.get("agg") or {}).get(name)
    if acc is not None:
        (op, field), = acc.items()
        if op == "$count":
            return False
        if op == "$sum":
            return not group.get("by")
        return _field_missing_somewhere(case, case["model"], field) or not group.get("by")
    if "." not in name:
        return _field_missing_somewhere(case, case["model"], name)
    rel, field = name.split(".", 1)
    relation = MODELS[case["model"]]["relations"][rel]
    related = {d.get(relation["foreignField"]): d for d in case["docs"][COLLECTION[relation["model"]]]}
    return any(related.get(d.get(relation["localField"]), {}).get(field) is None
               for d in case["docs"][COLLECTION[case["model"]]])


def _key_null_or_missing(case):
    """Whether a group document of several keys lacks one or holds it null."""
    by = (case.get("group") or {}).get("by") or []
    return lambda d: len(by) > 1 and any(_at(d, k) in (None, _ABSENT) for k in by)


def _missing_group_key(case, plan, outcome, reference):
    """Several keys, one of them missing from a document: MongoDB leaves a
    missing field out of an _id object (a group apart from the null one, and
    no such key in its output); the local evaluator and SQL read it as null."""
    by = (case.get("group") or {}).get("by") or []
    differing, _ = _group_diff(outcome, reference)
    if len(by) < 2 or not differing:
        return False
    if "skip" in case or "limit" in case:
        # A page moves with the groups a missing key sets apart.
        return any(_may_be_null(case, k) for k in by)
    return all(map(_key_null_or_missing(case), differing))


def _group_of_nothing(case, plan, outcome, reference):
    """A grouped read without keys whose condition keeps no document:
    mongomock's $group makes one group of nothing (a sum of 0), where
    MongoDB and the local evaluator make none, and the read answers with its
    defaults (a null sum); only the sums then differ, or whether a having
    keeps the document."""
    group = case.get("group")
    lists = _read_lists(outcome, reference)
    if group is None or group.get("by") or lists is None or max(map(len, lists)) > 1:
        return False
    sums = [alias for alias, acc in (group.get("agg") or {}).items() if "$sum" in acc]
    docs = lists[0] + lists[1]
    return bool(sums) and bool(docs) and all(d.get(a) in (0, None) for d in docs for a in sums)


def _sort_pairs(case, plan, outcome, reference):
    """The planner orders groups by keys renamed out of byte order with
    [path, direction] pairs, which mongomock's $sort does not read."""
    return reference[0] == "ok" and _refused(outcome, "'list' object has no attribute 'items'",
                                             by="AttributeError") and any(
        isinstance(stage.get("$sort"), list) for cmd in plan["commands"] for stage in cmd.get("pipeline") or [])


def _doc_rule(rule):
    return lambda case, plan, outcome, reference: _explained_per_doc(case, plan, outcome, reference, [rule])


def _let_lookup(case, plan, outcome, reference):
    return _refused(outcome, "Although 'let' is a valid lookup operator", by="NotImplementedError") and \
        "$lookup" in repr(plan)


def _dotted_update(case, plan, outcome, reference):
    data = case.get("data")
    return isinstance(data, dict) and any("." in k for v in data.values() if isinstance(v, dict) for k in v) and \
        _refused(outcome, "SQL 后端不支持点号路径更新字段", by="RuntimeError")


def _json_column_refusal(case, plan, outcome, reference):
    return _refused(outcome, "JSON 字段", "拒绝静默丢弃", by="RuntimeError")


def _not_regex_options(case, plan, outcome, reference):
    return _refused(outcome, "unknown operator: $options", by="OperationFailure")


def _having_conds(case):
    """(model, path, operator, operand) over a grouped read's having, each
    on the field its key or extreme reads (counts, sums and means read none)."""
    group = case.get("group") or {}
    for name, op, operand in walk_conditions(case.get("having") or {}):
        acc = (group.get("agg") or {}).get(name)
        if acc is not None:
            (acc_op, field), = acc.items()
            if acc_op in ("$min", "$max"):
                yield case["model"], field, op, operand
        elif "." in name:
            rel, field = name.split(".", 1)
            yield RELATIONS[case["model"]][rel], field, op, operand
        else:
            yield case["model"], name, op, operand


def _number_against_bool(case, plan, outcome, reference):
    for model, path, op, operand in list(_conds(case, plan)) + list(_having_conds(case)):
        if any(isinstance(v, bool) for v in PATHS[model].get(path, [])[:2]):
            ops = operand if isinstance(operand, list) else [operand]
            if any(isinstance(x, (int, float)) and not isinstance(x, bool) for x in ops):
                return True
    return False


def _inc_on_null(case, plan, outcome, reference):
    inc = (case.get("data") or {}).get("$inc") if isinstance(case.get("data"), dict) else None
    if not inc or not _refused(reference, "$inc 目标字段", "非数值（null）", by="RuntimeError") or outcome[0] != "ok":
        return False
    return any(f in d and d[f] is None for d in case["docs"][COLLECTION[case["model"]]] for f in inc)


def _update_path_conflict(case, plan, outcome, reference):
    # mongomock applies the paths one after another, so an $inc of a stored
    # null among them fails in Python before the conflict could be seen.
    applied = outcome[0] == "ok" or _refused(outcome, "unsupported operand type(s) for +: 'NoneType'", by="TypeError")
    return applied and _refused(reference, "更新路径冲突", by="RuntimeError")


def _upsert_guard(case, plan, outcome, reference):
    """An upsert whose condition holds a stored document's _id and another
    equality that document fails: SQL leaves every collection as it was and
    hands back no document; the local evaluator refuses to insert a second
    document with that _id."""
    if case["op"] != "upsert" or outcome[0] != "ok" or \
            not _refused(reference, "findOneAndUpdate: _id 冲突", by="RuntimeError"):
        return False
    cond = case.get("condition") or {}
    stored = {d["_id"] for d in case["docs"][COLLECTION[case["model"]]]}
    if cond.get("_id") not in stored or len(cond) < 2 or outcome[1]["returned"] not in (None, []):
        return False
    return all(sorted(map(canonical_text, docs)) == sorted(map(canonical_text, case["docs"].get(coll, [])))
               for coll, docs in outcome[1]["contents"].items())


_INC_NULL = re.compile(r'^RuntimeError: \$inc 目标字段 "([^"]+)" 非数值（null）')
_ID_CLASH = re.compile(r'^RuntimeError: findOneAndUpdate: _id 冲突（(.*)）$')


def _refused_over(case, outcome):
    """The stored documents of the model a write's refusal names: those
    holding null at the field an $inc refused, or the one whose `_id` an
    upsert's insert clashed with; None for any other outcome."""
    if outcome[0] != "error":
        return None
    docs = case["docs"][COLLECTION[case["model"]]]
    if m := _INC_NULL.match(outcome[1]):
        return [d for d in docs if m.group(1) in d and d[m.group(1)] is None]
    if m := _ID_CLASH.match(outcome[1]):
        return [d for d in docs if canonical_text(d.get("_id")) == canonical_text(json.loads(m.group(1)))]
    return None


def _root_rule_explains(case, rule, doc):
    return any(rule.explains(doc, path, operand) for at_root, (_, path, op, operand) in _placed_conds(case)
               if at_root and rule.applies(op, operand))


def _refusal_behind(rule):
    """A write the reference refuses (an $inc of a stored null, an upsert's
    insert of a stored `_id`) over documents its condition matched and the
    executor's did not, or the other way round, by `rule`: the executor
    writes without meeting them."""
    def recognises(case, plan, outcome, reference):
        if case["op"] not in WRITES or outcome[0] != "ok":
            return False
        culprits = _refused_over(case, reference)
        return bool(culprits) and all(_root_rule_explains(case, rule, d) for d in culprits)
    return recognises


def _mongomock_inc_null(case, plan, outcome, reference):
    """mongomock meets a document whose $inc field is a stored null and
    fails in Python where MongoDB refuses the write: the reference refused
    that same increment, or its condition does not match that document."""
    data = case.get("data") if isinstance(case.get("data"), dict) else {}
    inc = data.get("$inc") or {}
    if not inc or not _refused(outcome, "unsupported operand type(s) for +: 'NoneType'", by="TypeError"):
        return False
    if reference[0] == "error":
        m = _INC_NULL.match(reference[1])
        return m is not None and m.group(1) in inc
    if reference[0] != "ok":
        return False
    culprits = [d for d in case["docs"][COLLECTION[case["model"]]] if any(f in d and d[f] is None for f in inc)]
    return bool(culprits) and all(_root_rule_explains(case, NULL_IS_MISSING, d) or
                                  _root_rule_explains(case, TYPE_RANK, d) for d in culprits)


def _lookup_sort_refusal(case, plan, outcome, reference):
    return _refused(outcome, "子 $sort 字段", by="RuntimeError")


def _holds_nul(value):
    if isinstance(value, str):
        return "\u0000" in value
    if isinstance(value, list):
        return any(map(_holds_nul, value))
    if isinstance(value, dict):
        return any(map(_holds_nul, value.values()))
    return False


def _nul_operand(case):
    return any(_holds_nul(operand) for _, _, _, operand in _conds(case, None))


def _sqlite_json_nul(case, plan, outcome, reference):
    return outcome[0] == "error" and "在 NUL 字符处截断文本" in outcome[1] and (
        _nul_operand(case) or _holds_nul(case.get("data")))


def _postgres_nul(case, plan, outcome, reference):
    return outcome[0] == "error" and _nul_operand(case) and (
        "NUL (0x00)" in outcome[1] or "\\u0000 cannot be converted to text" in outcome[1])


def _raw_group_of_nothing(case, plan, outcome, reference):
    """A raw pipeline's keyless $group over no documents: mongomock makes
    one group, as in mongomock-group-of-nothing."""
    lists = _read_lists(outcome, reference)
    return case["op"] == "pipeline" and lists is not None and len(lists[0]) == 1 and not lists[1]


LISTED = (
    Listed("null-matches-missing", frozenset({"mongomock"}), _doc_rule(NULL_IS_MISSING),
           "{f: null} matches a stored null only, never a missing field, and $ne/$nin null keep a missing "
           "field's documents as they keep a stored null's: the decided rule, which SQL can keep apart "
           "through the presence column; MongoDB (and mongomock) take a missing field for null."),
    Listed("no-type-bracketing", frozenset({"mongomock"}) | SQL, _doc_rule(TYPE_RANK),
           "The local evaluator compares across types by type rank (null below numbers below texts), with "
           "no type bracketing; MongoDB brackets a range to the operand's type, and so does SQL: a column "
           "or JSON path compares only values of the operand's JSON type, and NULL satisfies no range."),
    Listed("group-having-null-range", frozenset({"mongomock"}) | SQL, _having_null_range,
           "A having range over a group's null value: the local evaluator ranks null below every value; SQL's "
           "NULL satisfies no range, and MongoDB brackets the range to the operand's type, as in conditions."),
    Listed("mongomock-group-missing-key", frozenset({"mongomock"}), _missing_group_key,
           "A key missing from a document, among several: MongoDB leaves it out of the _id object, so missing and "
           "null make two groups and the output lacks the key; the local evaluator and SQL read a missing field "
           "as null, one group whose key is null."),
    Listed("mongomock-group-of-nothing", frozenset({"mongomock"}), _group_of_nothing,
           "mongomock's $group without keys makes one group of no documents (a sum of 0); MongoDB and the local "
           "evaluator make none, and a grouped read without keys answers with its defaults (a null sum)."),
    Listed("mongomock-sort-pairs", frozenset({"mongomock"}), _sort_pairs,
           "The order of groups by keys renamed out of byte order is written as [path, direction] pairs, which "
           "mongomock's $sort does not read."),
    Listed("sql-json-column-operators", SQL, _json_column_refusal,
           "A whole array or object column takes only $eq/$ne/$exists with scalar or array values (arrays) "
           "and object values (objects); ranges and null on it are refused, never dropped."),
    Listed("sql-lookup-sort-json-path", SQL, _lookup_sort_refusal,
           "A relation's sort becomes a window over the related table's scalar columns; a sort on a path "
           "inside a JSON field is refused, never dropped."),
    Listed("mongomock-not-options", frozenset({"mongomock"}), _not_regex_options,
           "mongomock does not read $options beside $regex inside $not; MongoDB does."),
    Listed("mongomock-update-path-conflict", frozenset({"mongomock"}), _update_path_conflict,
           "mongomock applies an update whose operators touch one place twice (\"meta\" and \"meta.level\"), "
           "one path after another (failing in Python on an $inc of a stored null among them); MongoDB "
           "refuses it, and so do the local evaluator and SQL."),
    Listed("mongomock-bool-number", frozenset({"mongomock"}), _number_against_bool,
           "mongomock compares with Python's ==, so true equals 1 and false equals 0; MongoDB and every "
           "other executor keep booleans and numbers apart."),
    Listed("sql-inc-null", SQL, _inc_on_null,
           "$inc on a stored null: MongoDB and the local evaluator refuse the write; an SQL statement cannot "
           "fail on one row portably, and adds to the null as to 0."),
    Listed("sql-upsert-guard", SQL, _upsert_guard,
           "An upsert conflicts on the unique key its condition holds (_id) and its other equalities guard "
           "the update: a stored document with the key but other values is left as it is and no document "
           "comes back; the local evaluator (and MongoDB) refuse to insert a second document with that key."),
    Listed("refusal-behind-null-matches-missing", frozenset({"mongomock"}), _refusal_behind(NULL_IS_MISSING),
           "A write the local evaluator refuses ($inc of a stored null, an upsert's insert of a stored _id) over "
           "documents its condition matches by the decided null rule and MongoDB's does not, or the other way "
           "round: the document store writes without meeting them."),
    Listed("refusal-behind-type-bracketing", frozenset({"mongomock"}) | SQL, _refusal_behind(TYPE_RANK),
           "A write the local evaluator refuses ($inc of a stored null, an upsert's insert of a stored _id) over "
           "documents its range matches by type rank and a bracketed range does not: the executor writes without "
           "meeting them."),
    Listed("mongomock-inc-null", frozenset({"mongomock"}), _mongomock_inc_null,
           "mongomock fails with a Python TypeError on $inc of a stored null where MongoDB refuses the write: "
           "the local evaluator refuses the same increment, or mongomock's reading of a condition (null matching a "
           "missing field, ranges across types) meets a document the local evaluator's condition does not."),
    Listed("let-lookup", frozenset({"mongomock"}), _let_lookup,
           "mongomock does not run $lookup with let and pipeline, the form relation selections plan."),
    Listed("mongomock-empty-object-matches-missing", frozenset({"mongomock"}), _doc_rule(EMPTY_OBJECT_IS_MISSING),
           "mongomock takes a missing field for one equal to {} ({f: {}}, and under $not); MongoDB, the local "
           "evaluator and SQL match a stored {} only."),
    Listed("mongomock-raw-group-of-nothing", frozenset({"mongomock"}), _raw_group_of_nothing,
           "mongomock's keyless $group in a raw pipeline makes one group of no documents; MongoDB and the local "
           "evaluator make none, and so does SQL."),
    Listed("sqlite-json-text-nul", frozenset({"sqlite"}), _sqlite_json_nul,
           "SQLite's JSON functions end a text at its first NUL, so a text holding one is refused at translation "
           "where it is compared with a value inside a JSON column, or written into one, naming the field."),
    Listed("postgres-nul", frozenset({"postgres"}), _postgres_nul,
           "PostgreSQL holds no NUL in a text or a jsonb value: its driver or the server refuses the statement."),
    Listed("sql-dotted-update", SQL, _dotted_update,
           "SQL writes refuse an update path into a JSON column (\"meta.level\") rather than rewrite the "
           "whole column; the local evaluator and mongomock write it."),
)

DOC_RULES = {"null-matches-missing": NULL_IS_MISSING, "no-type-bracketing": TYPE_RANK,
             "mongomock-empty-object-matches-missing": EMPTY_OBJECT_IS_MISSING}


def recognise(executor, case, plan, outcome, reference):
    """The entry that explains `executor`'s difference from the reference
    outcome on this case, or None."""
    for entry in LISTED:
        if executor in entry.executors and entry.recognises(case, plan, outcome, reference):
            return entry
    # Documents that differ for different listed reasons in one read.
    rules = [(e, DOC_RULES[e.name]) for e in LISTED if e.name in DOC_RULES and executor in e.executors]
    if len(rules) > 1 and _explained_per_doc(case, plan, outcome, reference, [r for _, r in rules]):
        return Listed("+".join(e.name for e, _ in rules), frozenset({executor}), _doc_rule(rules[0][1]),
                      " and ".join(e.reason for e, _ in rules))
    # Groups that differ for either of mongomock's grouped reasons.
    differing, _ = _group_diff(outcome, reference)
    if executor == "mongomock" and differing and "skip" not in case and "limit" not in case:
        tests = (_null_under_range(case), _key_null_or_missing(case))
        if all(any(t(d) for t in tests) for d in differing):
            entries = [e for e in LISTED if e.name in ("group-having-null-range", "mongomock-group-missing-key")]
            return Listed("+".join(e.name for e in entries), frozenset({executor}), _having_null_range,
                          " and ".join(e.reason for e in entries))
    return None
