"""The decided differences between the executors, and the recogniser that
holds an executor's outcome to them. The reference is the local evaluator.

An entry explains an outcome in one of two ways. A reading entry names a
way an executor reads the case otherwise (null matching a missing field,
ranges bracketed to their operand's kind, ...): from the stored data the
recogniser predicts the whole outcome under that reading — the documents
the changed condition keeps, run through the local evaluator with the
same sort, page, projection and relations; a count, a total; a grouped
read's groups; a write's stored rows — and the entry explains the outcome
only when it equals that prediction. A shape entry names a refusal or a
crash (its exception kind and text) that the case's own shape calls for
(the construct it is about), and explains that outcome alone. A
difference that neither explains fails the case."""
from __future__ import annotations

import itertools
import json
import re
from dataclasses import dataclass, field
from typing import Callable

import meaning
from case_parts import (GROUPED, group_by, having_conditions, increments, operands, placed_conditions, raw_matches,
                        root_sort, selections, walk_conditions)
from compare import canonical_text
from meaning import (ARRAY_OPERAND, BOOL_NUMBER, BRACKETED, BRANCH_WISE, EMPTY_MISSING, NULL_MISSING, PYTHON_RE,
                     RANGES)
from predict import (BRACKETED_HAVING, EMPTY_GROUP, FILTER_READINGS, INC_NULL_CRASH, INC_NULL_ZERO, PATH_BY_PATH,
                     RAW_EMPTY_GROUP, ROUNDED_MEAN, SPLIT_MISSING, STORE_SORT, SUM_ORDER, THROUGH_ARRAY_CRASH,
                     Predictor)
from runner import WRITES
from schema import COLLECTION, MODELS

SQL = frozenset({"sqlite", "postgres", "mysql"})
MONGOMOCK = frozenset({"mongomock"})


@dataclass(frozen=True)
class Listed:
    name: str
    executors: frozenset
    reason: str
    reading: str | None = None          # a reading the recogniser predicts the outcome under, or
    recognises: Callable | None = None  # (case, plan, outcome, reference, executor) -> bool: a refusal or crash by shape
    behind: str | None = None           # the name it goes by where the reference refused


# ---------------------------------------------------------------- when a reading may matter

def _holds_null_equality(case):
    conds = [c[1:] for c in placed_conditions(case)] + having_conditions(case)
    return any(op in ("=", "$eq", "$ne", "$in", "$nin") and None in operands(op, v) for _, op, v in conds)


def _holds_empty_object(case):
    return any(op == "=" and v == {} and isinstance(v, dict) for _, _, op, v in placed_conditions(case))


def _holds_range(case):
    return any(op in RANGES for _, _, op, _ in placed_conditions(case))


def _holds_having_range(case):
    return any(op in RANGES for _, op, _ in having_conditions(case))


def _holds_number_or_bool_equality(case):
    conds = [c[1:] for c in placed_conditions(case)] + having_conditions(case)
    return any(op in ("=", "$eq", "$ne", "$in", "$nin") and any(isinstance(x, (bool, int, float))
                                                                 for x in operands(op, v)) for _, op, v in conds)


def _holds_regex(case):
    conds = [c[1:] for c in placed_conditions(case)] + having_conditions(case)
    return any(op == "$regex" for _, op, _ in conds)


def _dotted_write(case):
    return bool(_dotted_paths(case))


def _containers_under_sort(case):
    """Whether a path the case sorts by (a read's, or a single document's
    update's option) meets an array or object in a stored document."""
    if case["op"] in ("query", "query_one", "query_with_count", "federated"):
        paths = [path for path, _ in root_sort(case)]
    elif case["op"] == "update":
        paths = list((case.get("options") or {}).get("sort") or {})
    else:
        return False
    stored = case["docs"].get(COLLECTION[case["model"]]) or []

    def through_container(doc, path):
        """An array or object at the path, or an array on its way."""
        value = doc
        for part in path.split("."):
            if isinstance(value, list):
                return True
            if not isinstance(value, dict) or part not in value:
                return False
            value = value[part]
        return isinstance(value, (dict, list))
    return any(through_container(d, path) for d in stored for path in paths)


def _null_at_increment(case):
    docs = case["docs"].get(COLLECTION[case["model"]]) or []
    return any(f in d and d[f] is None for d in docs for f in increments(case))


APPLIES = {
    NULL_MISSING: _holds_null_equality,
    EMPTY_MISSING: _holds_empty_object,
    BRACKETED: _holds_range,
    BOOL_NUMBER: _holds_number_or_bool_equality,
    BRACKETED_HAVING: _holds_having_range,
    SPLIT_MISSING: lambda case: case["op"] in GROUPED and len(group_by(case)) > 1,
    EMPTY_GROUP: lambda case: case["op"] in GROUPED and not group_by(case),
    RAW_EMPTY_GROUP: lambda case: case["op"] == "pipeline",
    SUM_ORDER: lambda case: (case["op"] in GROUPED and any(
        "$sum" in acc or "$avg" in acc for acc in ((case.get("group") or {}).get("agg") or {}).values())) or (
        case["op"] == "pipeline" and any(f'"{op}": "$' in json.dumps(case.get("pipeline")) for op in ("$sum", "$avg"))),
    ROUNDED_MEAN: lambda case: (case["op"] in GROUPED and any(
        "$avg" in acc for acc in ((case.get("group") or {}).get("agg") or {}).values())) or (
        case["op"] == "pipeline" and '"$avg": "$' in json.dumps(case.get("pipeline"))),
    INC_NULL_ZERO: lambda case: case["op"] in WRITES and _null_at_increment(case),
    INC_NULL_CRASH: lambda case: case["op"] in WRITES and _null_at_increment(case),
    PATH_BY_PATH: lambda case: case["op"] in WRITES and isinstance(case.get("data"), dict),
    THROUGH_ARRAY_CRASH: _dotted_write,
    STORE_SORT: _containers_under_sort,
    BRANCH_WISE: lambda case: any("." in path and op != "=" for _, path, op, _ in placed_conditions(case)),
    PYTHON_RE: _holds_regex,
    ARRAY_OPERAND: lambda case: any(op in ("$eq", "$ne", "$in", "$nin") and any(isinstance(x, list) for x in operands(op, v))
                                    for _, _, op, v in placed_conditions(case)),
}


# ---------------------------------------------------------------- shape entries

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


_JSON_OPERATOR = re.compile(r'^RuntimeError: JSON 字段 "([^"]+)" 不支持条件操作符 (\$\w+)（')
_JSON_VALUE = re.compile(r'^RuntimeError: JSON 字段 "([^"]+)" 不支持该条件取值（')


def _whole_json_conditions(case, path):
    """(kind, operator, operand) of every condition of the case on a whole
    array or object field named `path`, `$not` among the operators."""
    conds = [(sel.get("condition") or {}, model) for sel, model in selections(case)]
    conds += [(stage["$match"], model) for stage, model in raw_matches(case)]
    for flt, model in conds:
        for p, op, operand in walk_conditions(flt, with_not=True):
            kind = MODELS[model]["fields"].get(p)
            if p == path and kind in ("array", "object"):
                yield kind, op, operand


def _json_column_refusal(case, plan, outcome, reference, executor):
    """The refusal names a whole array or object field and an operator or
    a value the case holds on that field and the column cannot take."""
    if outcome[0] != "error":
        return False
    if m := _JSON_OPERATOR.match(outcome[1]):
        return any(op == m.group(2) for _, op, _ in _whole_json_conditions(case, m.group(1)))
    if m := _JSON_VALUE.match(outcome[1]):
        def refused(kind, operand):
            if kind == "array":
                return not isinstance(operand, (bool, int, float, str, list))
            return not isinstance(operand, dict)
        return any(op in ("=", "$eq", "$ne") and refused(kind, operand)
                   for kind, op, operand in _whole_json_conditions(case, m.group(1)))
    return False


_LOOKUP_SORT = re.compile(r'^RuntimeError: \$lookup 关系 (\S+) 的子 \$sort 字段 (\S+) 无法映射到本层标量列')


def _lookup_sort_refusal(case, plan, outcome, reference, executor):
    """The refusal names a relation selection of the case and a path of its
    sort inside a JSON field of the related model."""
    m = _LOOKUP_SORT.match(outcome[1]) if outcome[0] == "error" else None
    if m is None:
        return False
    rel, path = m.groups()
    for sel, model in selections(case):
        sub = (sel.get("relations") or {}).get(rel)
        if sub is None or path not in (sub.get("sort") or {}):
            continue
        target = MODELS[model]["relations"][rel]["model"]
        if MODELS[target]["fields"].get(path.split(".")[0]) in ("object", "array"):
            return True
    return False


_SORT_FIELD = re.compile(r'^RuntimeError: \$sort 字段 (\S+) 无法映射到有效列，分页语句无法由 Host 兜底排序，拒绝翻译$')
_HOST_SORT = re.compile(r'^HostSort: sortField (\S+)$')


def _sort_whole_json_field(case, plan, outcome, reference, executor):
    """The case sorts by a whole array or object field (its own read, or a
    relation's that a federated read runs as a read of its own): the
    translation hands that key to the host, which cannot order rows by a
    value they do not hold, and refuses a paged read, which the host could
    not order."""
    m = (_SORT_FIELD.match(outcome[1]) or _HOST_SORT.match(outcome[1])) if outcome[0] == "error" else None
    if m is None or case["op"] in GROUPED:
        return False
    path = m.group(1)
    sorts = [(sel, model) for sel, model in selections(case) if sel is case or case["op"] == "federated"]
    return any(path in (sel.get("sort") or {}) and MODELS[model]["fields"].get(path) in ("object", "array")
               for sel, model in sorts)


def _sort_pairs(case, plan, outcome, reference, executor):
    """The planner orders groups by keys renamed out of byte order with
    [path, direction] pairs, which mongomock's $sort does not read."""
    return reference[0] == "ok" and outcome == ("error", "AttributeError: 'list' object has no attribute 'items'") \
        and any(isinstance(stage.get("$sort"), list) for cmd in plan["commands"] for stage in cmd.get("pipeline") or [])


def _lookups_with_let(value):
    if isinstance(value, dict):
        if isinstance(value.get("$lookup"), dict) and "let" in value["$lookup"]:
            return True
        return any(_lookups_with_let(v) for v in value.values())
    if isinstance(value, list):
        return any(_lookups_with_let(v) for v in value)
    return False


_LET = ("NotImplementedError: Although 'let' is a valid lookup operator for the aggregation pipeline, it is "
        "currently not implemented in Mongomock.")


def _let_lookup(case, plan, outcome, reference, executor):
    return outcome == ("error", _LET) and _lookups_with_let(plan)


_DOTTED_UPDATE = re.compile(r'^RuntimeError: SQL 后端不支持点号路径更新字段 "([^"]+)"：SQL 源把字段 "([^"]+)" 存为一整列')


def _dotted_paths(case):
    """The dotted update paths the case writes."""
    data = case.get("data")
    if case["op"] not in WRITES or not isinstance(data, dict):
        return set()
    return {k for v in data.values() if isinstance(v, dict) for k in v if "." in k}


def _dotted_update(case, plan, outcome, reference, executor):
    """The refusal names a dotted path the case writes."""
    m = _DOTTED_UPDATE.match(outcome[1]) if outcome[0] == "error" else None
    return m is not None and m.group(1) in _dotted_paths(case) and m.group(1).split(".")[0] == m.group(2)


def _not_regex_options(case, plan, outcome, reference, executor):
    def under_not(flt):
        if not isinstance(flt, dict):
            return False
        for key, value in flt.items():
            if key in ("$and", "$or", "$nor") and isinstance(value, list):
                if any(map(under_not, value)):
                    return True
            elif isinstance(value, dict) and isinstance(value.get("$not"), dict) and \
                    "$regex" in value["$not"] and "$options" in value["$not"]:
                return True
        return False
    return outcome == ("error", "OperationFailure: unknown operator: $options") and any(
        under_not(sel.get("condition")) for sel, _ in selections(case))


def _json_path(model, path):
    """Whether a path is one inside a JSON field of the model."""
    return "." in path and MODELS[model]["fields"].get(path.split(".")[0]) in ("object", "array")


_CONTAINER_OPERAND = re.compile(r'^RuntimeError: JSON 路径 "([^"]+)" 的条件取值不能是数组或对象')


def _json_path_container_operand(case, plan, outcome, reference, executor):
    """The refusal names a path inside a JSON field where the case compares
    an array or an object (or lists one in $in/$nin)."""
    m = _CONTAINER_OPERAND.match(outcome[1]) if outcome[0] == "error" else None
    return m is not None and any(
        path == m.group(1) and _json_path(model, path) and any(isinstance(x, (list, dict)) for x in operands(op, v))
        for model, path, op, v in placed_conditions(case))


_NUMBER_AS_DOUBLE = re.compile(r'^RuntimeError: (\w+) 比较 JSON 数值时，绝对值自 2\^(\d+) 起的整数按双精度浮点数比较（不再精确）：'
                               r'字段 "([^"]+)" 的条件取值 ')
# From which magnitude each engine reads a JSON integer as a double.
_DOUBLE_FROM = {"mysql": 53, "sqlite": 63, "postgres": 64}


def _json_number_as_double(executor):
    def recognises(case, plan, outcome, reference, executor):
        """The refusal names a JSON path (or an array field) where the case
        compares an integer (or a whole double) from the magnitude at which
        this engine reads JSON numbers as doubles."""
        m = _NUMBER_AS_DOUBLE.match(outcome[1]) if outcome[0] == "error" else None
        if m is None or m.group(1) != executor or int(m.group(2)) != _DOUBLE_FROM[executor]:
            return False
        bound = 2 ** int(m.group(2))

        def large(x):
            return isinstance(x, (int, float)) and not isinstance(x, bool) and float(x).is_integer() and \
                abs(x) >= bound
        return any(path == m.group(3) and (_json_path(model, path) or MODELS[model]["fields"].get(path) == "array")
                   and any(map(large, operands(op, v))) for model, path, op, v in placed_conditions(case))
    return recognises


_SHORTEST_DOUBLE = re.compile(r'^RuntimeError: postgres 的 JSON 把双精度浮点数存为最短十进制（[^）]*）：'
                              r'字段 "([^"]+)" 的条件 ')


def _json_double_as_shortest(case, plan, outcome, reference, executor):
    """The refusal names a JSON path (or an array field) where the case
    compares an integer (or a whole double) past 2^53, which a stored
    double's shortest decimal may stand on the other side of."""
    m = _SHORTEST_DOUBLE.match(outcome[1]) if outcome[0] == "error" else None
    if m is None:
        return False

    def large(x):
        return isinstance(x, (int, float)) and not isinstance(x, bool) and float(x).is_integer() and abs(x) > 2**53
    return any(path == m.group(1) and (_json_path(model, path) or MODELS[model]["fields"].get(path) == "array")
               and any(map(large, operands(op, v))) for model, path, op, v in placed_conditions(case))


_SORT_CONTAINER = "的排序值含对象或数组中的数组，SQL 无法按本地求值器的顺序排列（拒绝排序）："
# How each engine fails the statement on such a row, naming the path: the
# translation makes it fail on a value built of the message (a JSON path
# SQLite cannot read, a text PostgreSQL cannot read as an integer, an
# integer past MariaDB's unsigned range).
_SORT_CONTAINER_FAILURE = {
    "sqlite": re.compile("^OperationalError: JSON path error near '字段 (\\S+) " + _SORT_CONTAINER + "(object|array)'$"),
    "postgres": re.compile('^InvalidTextRepresentation: invalid input syntax for type integer: "字段 (\\S+) ' +
                           _SORT_CONTAINER + '(object|array)"'),
    "mysql": re.compile("^OperationalError: \\(1690, \"BIGINT UNSIGNED value is out of range in "
                        "'18446744073709551615 \\+ char_length\\(concat\\('字段 (\\S+) " + _SORT_CONTAINER + "'"),
}


def _sort_over_containers(case, plan, outcome, reference, executor):
    """A sort on a path inside a JSON field where a row the read keeps holds
    an object, or an array holding an object or an array: no engine can
    order it as the local evaluator does, and the statement fails naming
    the field."""
    m = _SORT_CONTAINER_FAILURE[executor].match(outcome[1]) if outcome[0] == "error" else None
    if m is None:
        return False
    # A read's selections, or the sort option of a single document's update.
    sorted_by = [(sel, sel.get("sort") or {}) for sel, _ in selections(case)]
    sorted_by.append((case, (case.get("options") or {}).get("sort") or {}))
    models = {id(sel): model for sel, model in selections(case)}
    for sel, sort in sorted_by:
        model = models[id(sel)]
        for path in sort:
            if path != m.group(1) or not _json_path(model, path):
                continue
            stored = case["docs"].get(COLLECTION[model]) or []
            # The rows the engine keeps are those of its own reading of the
            # condition (SQLite's host REGEXP, the typed ranges), which may
            # hold one the local evaluator's drops.
            own = frozenset(e.reading for e in LISTED if e.reading in FILTER_READINGS and executor in e.executors)
            cond = sel.get("condition") or {}
            kept = [d for d in stored if meaning.matches(d, cond) or _kept_by(d, cond, own)]
            for d in kept:
                v = meaning.value_at(d, path)
                if isinstance(v, dict) or (isinstance(v, list) and any(isinstance(x, (list, dict)) for x in v)):
                    return True
    return False


def _kept_by(doc, cond, readings):
    """Whether the readings keep the document; a condition the Python
    meaning cannot read keeps nothing, so it explains nothing."""
    try:
        return meaning.matches(doc, cond, readings)
    except meaning.Unsupported:
        return False


def _upsert_key(model, cond):
    """The unique key an upsert's condition holds in full: `_id`, else the
    first unique index of the model whose every field it sets."""
    if "_id" in cond:
        return ("_id",)
    for index in MODELS[model].get("indexes", ()):
        if (index.get("options") or {}).get("unique") and all(f in cond for f in index["keys"]):
            return tuple(index["keys"])
    return None


def _upsert_guard(case, plan, outcome, reference, executor):
    """An upsert whose condition holds a stored document's unique key while
    that document fails the rest of the plan's filter (another equality of
    the condition, or a grant's condition): SQL leaves every collection as
    it was and hands back no document; the local evaluator refuses to
    insert a second document with that key."""
    if case["op"] != "upsert" or outcome[0] != "ok" or outcome[1]["returned"] not in (None, []):
        return False
    cond = case.get("condition") or {}
    key = _upsert_key(case["model"], cond)
    if key is None:
        return False
    conflict = ("findOneAndUpdate: _id 冲突",) if key == ("_id",) else (f"唯一索引 ({', '.join(key)}) 的键值",)
    if not _refused(reference, *conflict, by="RuntimeError"):
        return False
    holders = [d for d in case["docs"][COLLECTION[case["model"]]]
               if all(f in d and canonical_text(d[f]) == canonical_text(cond[f]) for f in key)]
    if len(holders) != 1:
        return False
    try:
        if meaning.matches(holders[0], plan["command"]["filter"]):
            return False
    except meaning.Unsupported:
        return False
    return all(sorted(map(canonical_text, docs)) == sorted(map(canonical_text, case["docs"].get(coll, [])))
               for coll, docs in outcome[1]["contents"].items())


def _holds_nul(value):
    if isinstance(value, str):
        return "\u0000" in value
    if isinstance(value, list):
        return any(map(_holds_nul, value))
    if isinstance(value, dict):
        return any(_holds_nul(k) or _holds_nul(v) for k, v in value.items())
    return False


_SQLITE_NUL = re.compile(r'^RuntimeError: sqlite 的 JSON 函数在 NUL 字符处截断文本：字段 "([^"]+)" '
                         r'(的条件取值含 NUL，无法与 JSON 中的文本逐字节比较|写入的 JSON 值里有含 NUL 的文本，存入后无法逐字节比较)，拒绝翻译')


def _nul_operand(case, path=None):
    """Whether a condition of the case (at `path`, where given) compares a
    text holding NUL."""
    return any(_holds_nul(operand) and path in (None, p) for _, p, _, operand in placed_conditions(case))


def _written_values(case):
    """(path, value) for each field value the case's write puts in place."""
    data = case.get("data")
    if case["op"] not in WRITES:
        return
    for doc in data if isinstance(data, list) else [data]:
        if not isinstance(doc, dict):
            continue
        for key, value in doc.items():
            if key.startswith("$"):
                yield from (value.items() if isinstance(value, dict) else ())
            else:
                yield key, value


def _sqlite_json_nul(case, plan, outcome, reference, executor):
    """The refusal, whole, names a JSON field where the case compares a text
    holding NUL, or one the case writes such a text into."""
    m = _SQLITE_NUL.match(outcome[1]) if outcome[0] == "error" else None
    if m is None:
        return False
    named, compared = m.group(1), m.group(2).startswith("的条件取值")
    if compared:
        return _nul_operand(case, named)
    return any(named in (path, path.split(".")[0]) and _holds_nul(value) for path, value in _written_values(case))


# psycopg refuses a text holding NUL before sending it; the server refuses
# one in a jsonb value as a text it cannot hold.
_POSTGRES_NUL = (re.compile(r"^DataError: PostgreSQL text fields cannot contain NUL \(0x00\) bytes"),
                 re.compile(r"^UntranslatableCharacter: unsupported Unicode escape sequence\s+DETAIL:\s+"
                            r"\\u0000 cannot be converted to text"))


def _postgres_nul(case, plan, outcome, reference, executor):
    return outcome[0] == "error" and _nul_operand(case) and any(p.match(outcome[1]) for p in _POSTGRES_NUL)


LISTED = (
    Listed("null-matches-missing", MONGOMOCK,
           "{f: null} matches a stored null only, never a missing field, and $ne/$nin null keep a missing "
           "field's documents as they keep a stored null's: the decided rule, which SQL can keep apart "
           "through the presence column; MongoDB (and mongomock) take a missing field for null.",
           reading=NULL_MISSING, behind="refusal-behind-null-matches-missing"),
    Listed("no-type-bracketing", MONGOMOCK | SQL,
           "The local evaluator compares across types by type rank (null below numbers below texts), with "
           "no type bracketing; MongoDB brackets a range to the operand's type, and so does SQL: a column "
           "or JSON path compares only values of the operand's JSON type, and NULL satisfies no range.",
           reading=BRACKETED, behind="refusal-behind-type-bracketing"),
    Listed("group-having-null-range", MONGOMOCK | SQL,
           "A having range over a group's null value: the local evaluator ranks null below every value; SQL's "
           "NULL satisfies no range, and MongoDB brackets the range to the operand's type, as in conditions.",
           reading=BRACKETED_HAVING),
    Listed("mongomock-group-missing-key", MONGOMOCK,
           "A key missing from a document, among several: MongoDB leaves it out of the _id object, so missing and "
           "null make two groups and the output lacks the key; the local evaluator and SQL read a missing field "
           "as null, one group whose key is null.",
           reading=SPLIT_MISSING),
    Listed("mongomock-group-of-nothing", MONGOMOCK,
           "mongomock's $group without keys makes one group of no documents (a sum of 0); MongoDB and the local "
           "evaluator make none, and a grouped read without keys answers with its defaults (a null sum).",
           reading=EMPTY_GROUP),
    Listed("mongomock-raw-group-of-nothing", MONGOMOCK,
           "mongomock's keyless $group in a raw pipeline makes one group of no documents; MongoDB and the local "
           "evaluator make none, and so does SQL.",
           reading=RAW_EMPTY_GROUP),
    Listed("sum-rounding-order", MONGOMOCK | SQL,
           "A $sum (or the $avg made of it) passing 2^53 with integers and doubles among its values, of a field "
           "not declared \"int\" or \"long\" (whose sums and means every executor takes exactly): the local "
           "evaluator adds the integers exactly and the doubles in document order, an engine (and mongomock) adds "
           "doubles in the order it meets the rows, so the last place may differ; only that value, by an order of "
           "adding that reaches it.",
           reading=SUM_ORDER),
    Listed("mongomock-mean-of-a-rounded-sum", MONGOMOCK,
           "mongomock takes the mean of an integer field as the exact sum rounded to a double, over the count "
           "(2^53 + 1, 2^53 + 1 and 1 give 6004799503160663.0); every other executor rounds the exact quotient once "
           "(6004799503160662.0). Only that value, and a having over it judged by that value.",
           reading=ROUNDED_MEAN),
    Listed("mongomock-sort-pairs", MONGOMOCK,
           "The order of groups by keys renamed out of byte order is written as [path, direction] pairs, which "
           "mongomock's $sort does not read.",
           recognises=_sort_pairs),
    Listed("sql-json-column-operators", SQL,
           "A whole array or object column takes only $eq/$ne/$exists with scalar or array values (arrays) "
           "and object values (objects); ranges and null on it are refused, never dropped.",
           recognises=_json_column_refusal),
    Listed("sql-lookup-sort-json-path", SQL,
           "A relation's sort becomes a window over the related table's scalar columns; a sort on a JSON "
           "field or a path inside one is refused, never dropped.",
           recognises=_lookup_sort_refusal),
    Listed("sql-sort-whole-json-field", SQL,
           "A sort on a whole array or object field is no column's order: the translation hands it to the host "
           "(an unsupported sortField), whose rows do not hold the field, and refuses it in a paged read.",
           recognises=_sort_whole_json_field),
    Listed("mongomock-sort-order", MONGOMOCK,
           "mongomock sorts an array by its first element (an empty one before every value) and two objects "
           "entry by entry by each value's kind before its key; the local evaluator sorts an array by its smallest "
           "element and objects by key, then value. Only the order of a sorted read's documents differs.",
           reading=STORE_SORT),
    Listed("mongomock-branch-wise", MONGOMOCK,
           "mongomock judges an operator object on each value a path reaches through an array of objects in turn "
           "(all its operators on one value, so {\"a.b\": {\"$exists\": false}} holds where one object lacks b), "
           "and $not only where the path reaches a value or a missing key; MongoDB and the local evaluator judge "
           "each operator over every value, and $not as the negation.",
           reading=BRANCH_WISE),
    Listed("mongomock-array-operand", MONGOMOCK,
           "mongomock compares an array operand of $eq and $ne with a stored array whole only, and one inside $in "
           "or $nin with a stored array's elements only; MongoDB and the local evaluator take either.",
           reading=ARRAY_OPERAND),
    Listed("mongomock-python-regex", MONGOMOCK,
           "mongomock reads a pattern with Python's re (\\w, \\d, \\s and \\b over Unicode, \\v the vertical tab "
           "alone, no POSIX class); MongoDB and the local evaluator read it with PCRE.",
           reading=PYTHON_RE),
    Listed("sqlite-host-regexp", frozenset({"sqlite"}),
           "SQLite has no REGEXP of its own: the host registers one, and the README's (the harness's) is Python's "
           "re, so a pattern means there what Python's re reads.",
           reading=PYTHON_RE),
    Listed("sql-json-path-container-operand", SQL,
           "On a path inside a JSON field an array or object operand is refused, naming the path: the engines "
           "compare scalars there.",
           recognises=_json_path_container_operand),
    Listed("mysql-json-number-as-double", frozenset({"mysql"}),
           "MariaDB reads a JSON number as a double: an integer (or a whole double) of magnitude 2^53 or more "
           "compared with a value inside a JSON field is refused, naming the field.",
           recognises=_json_number_as_double("mysql")),
    Listed("sqlite-json-number-as-double", frozenset({"sqlite"}),
           "SQLite reads a JSON integer past 2^63 - 1 as a double: an integer from 2^63 compared with a value "
           "inside a JSON field is refused, naming the field.",
           recognises=_json_number_as_double("sqlite")),
    Listed("postgres-json-number-as-double", frozenset({"postgres"}),
           "PostgreSQL reads a JSON number from 2^64 as a double: such an integer compared with a value inside a "
           "JSON field is refused, naming the field.",
           recognises=_json_number_as_double("postgres")),
    Listed("postgres-json-double-as-shortest", frozenset({"postgres"}),
           "jsonb keeps a double as its shortest decimal (2^60 as 1152921504606847000, an integer of its own): an "
           "integer (or a whole double) past 2^53 compared with a value inside a JSON field where a stored double "
           "and its shortest decimal would fall on two sides of the comparison is refused, naming the field.",
           recognises=_json_double_as_shortest),
    Listed("sql-sort-json-container", SQL,
           "A sort on a path inside a JSON field where a row the read keeps holds an object, or an array holding an "
           "object or an array: no engine orders it as the local evaluator does, and the statement fails, its "
           "error naming the field.",
           recognises=_sort_over_containers),
    Listed("mongomock-not-options", MONGOMOCK,
           "mongomock does not read $options beside $regex inside $not; MongoDB does.",
           recognises=_not_regex_options),
    Listed("mongomock-update-path-conflict", MONGOMOCK,
           "mongomock applies an update whose operators touch one place twice (\"meta\" and \"meta.level\"), "
           "one path after another (failing in Python on an $inc of a stored null among them); MongoDB "
           "refuses it, and so do the local evaluator and SQL.",
           reading=PATH_BY_PATH),
    Listed("mongomock-bool-number", MONGOMOCK,
           "mongomock compares with Python's ==, so true equals 1 and false equals 0; MongoDB and every "
           "other executor keep booleans and numbers apart.",
           reading=BOOL_NUMBER),
    Listed("sql-inc-null", SQL,
           "$inc on a stored null: MongoDB and the local evaluator refuse the write; an SQL statement cannot "
           "fail on one row portably, and adds to the null as to 0.",
           reading=INC_NULL_ZERO),
    Listed("sql-upsert-guard", SQL,
           "An upsert conflicts on the unique key its condition holds (_id, or a unique index's fields) and the "
           "rest of its filter (its other equalities, the caller's grant conditions) guards the update: a "
           "stored document with the key but other values is left as it is and no document comes back; the "
           "local evaluator (and MongoDB) refuse to insert a second document with that key.",
           recognises=_upsert_guard),
    Listed("mongomock-inc-null", MONGOMOCK,
           "mongomock fails with a Python TypeError on $inc of a stored null where MongoDB refuses the write: "
           "the local evaluator refuses the same increment, or mongomock's reading of a condition (null matching a "
           "missing field, ranges across types) meets a document the local evaluator's condition does not.",
           reading=INC_NULL_CRASH),
    Listed("mongomock-update-through-array", MONGOMOCK,
           "An update path that meets a stored array before its last segment (\"meta.level\" over meta: [...]): "
           "MongoDB and the local evaluator refuse it; mongomock fails in Python, reading the segment as a position.",
           reading=THROUGH_ARRAY_CRASH),
    Listed("let-lookup", MONGOMOCK,
           "mongomock does not run $lookup with let and pipeline, the form relation selections plan.",
           recognises=_let_lookup),
    Listed("mongomock-empty-object-matches-missing", MONGOMOCK,
           "mongomock takes a missing field for one equal to {} ({f: {}}, and under $not); MongoDB, the local "
           "evaluator and SQL match a stored {} only.",
           reading=EMPTY_MISSING),
    Listed("sqlite-json-text-nul", frozenset({"sqlite"}),
           "SQLite's JSON functions end a text at its first NUL, so a text holding one is refused at translation "
           "where it is compared with a value inside a JSON column, or written into one, naming the field.",
           recognises=_sqlite_json_nul),
    Listed("postgres-nul", frozenset({"postgres"}),
           "PostgreSQL holds no NUL in a text or a jsonb value: its driver or the server refuses the statement.",
           recognises=_postgres_nul),
    Listed("sql-dotted-update", SQL,
           "SQL writes refuse an update path into a JSON column (\"meta.level\") rather than rewrite the "
           "whole column; the local evaluator and mongomock write it.",
           recognises=_dotted_update),
)

# The largest number of readings tried together when naming the set that
# explains an outcome; past it the executor's whole set is named.
MAX_READINGS = 4


@dataclass(frozen=True)
class Explained:
    """The entries that explain one outcome, as the tally names them."""
    name: str
    entries: tuple = field(default=())


def recognise(executor, case, plan, outcome, reference, rerun=None, notes=None):
    """What explains `executor`'s outcome where it differs from the
    reference's: an Explained naming the entries, or None. `rerun(case)`
    runs a changed case on the local evaluator (Reference); without it no
    reading is predicted. `notes`, a list, gets why nothing was predicted.

    An executor reads a case with all of its readings at once (a document
    store takes a missing field for null and brackets its ranges in the same
    query), so an outcome is explained only where it is the prediction under
    every reading of the executor that the case calls for; the smallest set
    of them that gives that outcome too is the one named."""
    for entry in LISTED:
        if entry.recognises is not None and executor in entry.executors and \
                entry.recognises(case, plan, outcome, reference, executor):
            return Explained(entry.name, (entry,))
    if rerun is None:
        return None
    entries = [e for e in LISTED if e.reading is not None and executor in e.executors and APPLIES[e.reading](case)]
    if not entries:
        return None
    predictor = Predictor(case, plan, reference, rerun)
    if not predictor.trusted():
        if notes is not None:
            notes.append("no prediction: the Python meaning does not give the reference's outcome here")
        return None

    def agrees(combo):
        return any(p.agrees(case, outcome) for p in predictor.predict({e.reading for e in combo}))

    if not agrees(entries):
        return None
    named = tuple(entries)
    for size in range(1, min(len(entries) - 1, MAX_READINGS) + 1):
        found = next((combo for combo in itertools.combinations(entries, size) if agrees(combo)), None)
        if found is not None:
            named = found
            break
    refused = reference[0] == "error" and outcome[0] == "ok"
    names = sorted(e.behind if refused and e.behind else e.name for e in named)
    return Explained("+".join(names), named)
