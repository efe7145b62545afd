"""What an executor's outcome would be under some readings of a case: the
local evaluator's answer with each reading applied to the documents it
covers, computed from the stored data (meaning.py), and the local
evaluator run again on the case changed accordingly (Reference)."""
from __future__ import annotations

import copy
import itertools
import re
from dataclasses import dataclass
from typing import Callable

import meaning
from case_parts import GROUPED, group_by, increments, raw_matches, root_sort, selections
from compare import OTHER_KEY, canonical, canonical_text, same
from executors import LocalExecutor
from meaning import (ARRAY_OPERAND, BOOL_NUMBER, BRACKETED, BRANCH_WISE, EMPTY_MISSING, NULL_MISSING, PYTHON_RE,
                     Unsupported)
from runner import WRITES, Refused, plan_case, run_on
from schema import COLLECTION, MODELS

# Readings of grouped reads and writes (those of conditions are meaning's).
BRACKETED_HAVING = "bracketed-having"      # a having's range keeps no null group value
SPLIT_MISSING = "split-missing-keys"       # a missing key among several is a group apart, and absent
EMPTY_GROUP = "group-of-nothing"           # a keyless $group of nothing is one group, its sums 0
RAW_EMPTY_GROUP = "raw-group-of-nothing"   # the same in a raw pipeline
SUM_ORDER = "sum-order"                    # a $sum of doubles added in any order
ROUNDED_MEAN = "rounded-mean"              # an integer field's mean: its sum as a double over the count
INC_NULL_ZERO = "inc-null-as-zero"         # $inc adds to a stored null as to 0
INC_NULL_CRASH = "inc-null-crash"          # $inc of a stored null fails in Python
PATH_BY_PATH = "path-by-path"              # an update's paths applied one after another
STORE_SORT = "store-sort"                  # mongomock's sort: an array by its first element, objects kind first
THROUGH_ARRAY_CRASH = "through-array-crash"  # an update path through a stored array fails in Python
FILTER_READINGS = frozenset({NULL_MISSING, EMPTY_MISSING, BRACKETED, BOOL_NUMBER, PYTHON_RE, BRANCH_WISE,
                             ARRAY_OPERAND})


class Reference:
    """The local evaluator run on a case the recogniser changed, apart from
    the executors a check or a write sequence holds."""

    def __init__(self, reg):
        self.reg = reg
        self.local = LocalExecutor(reg)

    def __call__(self, case):
        try:
            plan = plan_case(self.reg, case)
        except Refused as e:
            return ("error", f"RuntimeError: {e}")
        self.local._loaded = None
        return run_on(self.local, self.reg, case, plan)


@dataclass
class Prediction:
    """One outcome an executor may give under some readings; `snap`
    replaces the values an engine may give otherwise (a sum in another
    order) by the predicted ones before the comparison."""
    outcome: tuple
    snap: Callable | None = None
    crash: bool = False  # an error compared by kind and text, not as a refusal
    leading: bool = False  # a refusal predicted by its leading text (the Python meaning's)

    def agrees(self, case, outcome):
        if self.crash:
            return outcome == self.outcome
        if self.outcome[0] == "error":
            return outcome[0] == "error" and same_refusal(self.outcome[1], outcome[1], self.leading)
        if self.snap is not None and outcome[0] == "ok":
            outcome = ("ok", self.snap(outcome[1]))
        return same(case, self.outcome, outcome)


# The local evaluator's refusal of a second document with one `_id`, and a
# store's refusal of it, as each store words it.
_LOCAL_CLASH = re.compile(r'^RuntimeError: (insertOne|insertMany|findOneAndUpdate): (批内 )?_id (冲突|重复)（')
_STORE_CLASH = re.compile(r'^(DuplicateKeyError: E11000 |IntegrityError: UNIQUE constraint failed: \w+\._id$|'
                          r'UniqueViolation: duplicate key value violates unique constraint |'
                          r'IntegrityError: \(1062, "Duplicate entry )')


# The local evaluator's refusal of a second holder of a unique index's
# values, and each store's refusal of that index: mongomock names no field,
# SQLite and PostgreSQL name the fields, MariaDB the index (the test
# tables' `<table>_u<N>`), or fails the upsert that meets it beside its
# condition's key on the overflow the translation plants.
_LOCAL_INDEX_CLASH = re.compile(r'^RuntimeError: 唯一索引 \(([^)]+)\) 的键值 ')


def _index_clash(fields, got):
    columns = fields.split(", ")
    return (got.startswith("DuplicateKeyError: E11000 ") or
            bool(re.match(r"^IntegrityError: UNIQUE constraint failed: (\w+)\." + r", \1\.".join(map(re.escape, columns))
                          + "$", got)) or
            got.startswith("UniqueViolation: duplicate key value violates unique constraint ") and
            f"Key ({fields})=" in got or
            bool(re.match(r"""^IntegrityError: \(1062, "Duplicate entry '.*' for key '\w+_u\d+'"\)$""", got, re.S)) or
            bool(OTHER_KEY.match(got)))


# The local evaluator's refusal of an update path through a value it
# cannot go through, and a document store's, naming a segment of that path.
_LOCAL_THROUGH = re.compile(r'^RuntimeError: 更新路径 "([^"]+)" 在 (?:number|string|bool|null|array) 上无法继续')
_STORE_THROUGH = re.compile(r"^WriteError: Cannot create field '([^']*)' in element ")


def same_refusal(predicted, got, leading=False):
    """Whether a refusal is the one a reading predicts: the same refusal of
    the module's, or a store's refusal of the `_id` or the unique index the
    local evaluator refuses to store twice. Any other refusal (another field
    named, another check, a driver's error) is not it."""
    if got == predicted or (leading and got.startswith(predicted)):
        return True
    if (m := _LOCAL_INDEX_CLASH.match(predicted)):
        return _index_clash(m.group(1), got)
    if (m := _LOCAL_THROUGH.match(predicted)) and (n := _STORE_THROUGH.match(got)):
        return n.group(1) in m.group(1).split(".")
    return bool(_LOCAL_CLASH.match(predicted)) and bool(_STORE_CLASH.match(got))


_PATH_CONFLICT = "更新路径冲突"
_INC_NULL = re.compile(r'^RuntimeError: \$inc 目标字段 "([^"]+)" 非数值（null）')
_THROUGH_ARRAY = re.compile(r'^RuntimeError: 更新路径 "([^"]+)" 在 array 上无法继续')


def _inc_crash(increment):
    """mongomock's failure where an $inc meets a stored null."""
    return f"TypeError: unsupported operand type(s) for +: 'NoneType' and '{type(increment).__name__}'"


class Predictor:
    """What an executor's outcome would be under some readings of the case."""

    def __init__(self, case, plan, reference, rerun):
        self.case, self.plan, self.reference, self.rerun = case, plan, reference, rerun
        self._checked = False
        self._predicted = {}  # readings -> the outcomes they allow

    def trusted(self):
        """Whether the prediction without a reading is the reference's own
        outcome; asked once per case."""
        if not self._checked:
            self._checked = True
            try:
                self._trust = any(p.agrees(self.case, self.reference) for p in self._predict(frozenset()))
            except Unsupported:
                self._trust = False
        return self._trust

    def predict(self, readings):
        """The outcomes the readings allow, or [] where nothing is predicted."""
        if not self.trusted():
            return []
        readings = frozenset(readings)
        if readings not in self._predicted:
            try:
                self._predicted[readings] = self._predict(readings)
            except Unsupported:
                self._predicted[readings] = []
        return self._predicted[readings]

    def _predict(self, readings):
        op = self.case["op"]
        if op in GROUPED:
            return self._grouped(readings)
        if op in WRITES:
            return self._write(readings)
        return [self._read(readings)]

    # -- reads: the documents each selection keeps under the readings,
    # through the local evaluator.

    def _substituted(self, case, readings):
        filters = readings & FILTER_READINGS
        out = copy.deepcopy(case)
        for sel, model in selections(out):
            if sel.get("condition"):
                stored = out["docs"].get(COLLECTION[model]) or []
                kept = meaning.select(stored, self._whole_filter(sel, top=sel is out), filters)
                if case["op"] == "upsert":
                    sel["condition"] = self._upsert_condition(stored, sel["condition"], kept, filters)
                else:
                    sel["condition"] = {"_id": {"$in": kept}}
        for stage, model in raw_matches(out):
            stored = out["docs"].get(COLLECTION[model]) or []
            stage["$match"] = {"_id": {"$in": meaning.select(stored, stage["$match"], filters)}}
        return out

    def _whole_filter(self, sel, top):
        """What an update's documents are chosen by: under a caller's
        context the plan's filter, which holds the grant's condition beside
        the case's own, read with the same readings."""
        if not top or sel.get("ctx") is None or sel.get("op") not in ("update", "update_many"):
            return sel["condition"]
        return self.plan["command"]["filter"]

    @staticmethod
    def _upsert_condition(stored, cond, kept, filters):
        """An upsert's condition is also what it inserts: it stays where the
        readings keep what it matches, and becomes the one kept `_id`
        where they match what it did not."""
        if kept == meaning.select(stored, cond, frozenset()):
            return cond
        if len(kept) == 1:
            return {"_id": kept[0]}
        raise Unsupported("an upsert the readings keep from matching")

    def _read(self, readings):
        case = self._substituted(self.case, readings)
        outcome = self.rerun(case)
        if RAW_EMPTY_GROUP in readings and outcome == ("ok", []):
            outcome = ("ok", [self._raw_group_of_nothing()])
        if STORE_SORT in readings:
            outcome = self._resorted(case, outcome)
        snap = None
        if readings & {SUM_ORDER, ROUNDED_MEAN} and outcome[0] == "ok" and len(outcome[1]) == 1:
            sums = self._raw_sums(case, readings)
            snap = _snap_sums([(outcome[1][0], sums)]) if sums else None
        return Prediction(outcome, snap=snap)

    def _plan_page(self):
        """The skip and limit the plan pages its documents by (a skip
        without a limit is none), as a case's keys."""
        page = {}
        commands = self.plan.get("commands")
        if commands is None:  # a federated read: its root's unit
            commands = next(u["commands"] for u in self.plan["sources"] if u["model"] == self.plan["root"])
        for cmd in commands:
            for stage in cmd.get("pipeline") or []:
                for key in ("skip", "limit"):
                    if f"${key}" in stage and key not in page:
                        page[key] = stage[f"${key}"]
            for key in ("skip", "limit"):
                if key in cmd and key not in page:
                    page[key] = cmd[key]
        return page

    def _raw_sums(self, case, readings):
        """The sums and means a raw pipeline's keyless $group may reach by
        adding its documents' values in another order, per accumulator
        (none where it adds no number)."""
        [cmd] = self.plan["commands"]
        stored = case["docs"].get(COLLECTION[case["model"]]) or []
        kept = stored
        for stage, _ in raw_matches(case):
            kept = [d for d in kept if meaning.matches(d, stage["$match"])]
        sums = {}
        for stage in cmd["pipeline"]:
            for alias, acc in (stage.get("$group") or {}).items():
                if alias == "_id" or not isinstance(acc, dict) or len(acc) != 1:
                    continue
                (op, arg), = acc.items()
                if isinstance(arg, str) and arg.startswith("$"):
                    whole = MODELS[case["model"]]["fields"].get(arg[1:]) in ("int", "long")
                    found = meaning.order_alternatives(op, [meaning.value_at(d, arg[1:]) for d in kept], whole,
                                                       SUM_ORDER in readings, ROUNDED_MEAN in readings)
                    if found is not None:
                        sums[alias] = found
        return sums

    def _resorted(self, case, outcome):
        """The documents of every page, ordered as mongomock sorts, then
        paged as the case asks."""
        if outcome[0] != "ok":
            return outcome
        whole = {k: v for k, v in case.items() if k not in ("sort", "skip", "limit")}
        if case["op"] in ("query_one", "query_with_count"):
            whole["op"] = "query"
        everything = self.rerun(whole)
        if everything[0] != "ok":
            raise Unsupported("the whole read failed")
        stored = {d["_id"]: d for d in case["docs"].get(COLLECTION[case["model"]]) or []}
        docs = meaning.sort_docs(everything[1], root_sort(case), lambda d: stored[d["_id"]], store=True)
        # A query_one's plan pages as the case asks (a limit of its own
        # kept): the executors hand back every document of that page.
        docs = meaning.page(docs, self._plan_page())
        if case["op"] == "query_with_count":
            return ("ok", dict(outcome[1], items=docs))
        return ("ok", docs)

    def _raw_group_of_nothing(self):
        """mongomock's one group of no documents: sums 0, every other
        accumulator null, through the plan's projection."""
        [cmd] = self.plan["commands"]
        doc, keep = {}, None
        for stage in cmd["pipeline"]:
            if "$group" in stage:
                doc = {"_id": None}
                for alias, acc in stage["$group"].items():
                    if alias != "_id":
                        (op, _), = acc.items()
                        doc[alias] = 0 if op == "$sum" else None
            elif "$project" in stage:
                keep = {k for k, v in stage["$project"].items() if v}
        return {k: v for k, v in doc.items() if keep is None or k in keep}

    # -- grouped reads, in Python: the groups of the documents the condition
    # keeps, the having, the sort and the page.

    def _key_of(self, doc, name):
        model = self.case["model"]
        if "." not in name or name.split(".", 1)[0] not in MODELS[model]["relations"]:
            return meaning.value_at(doc, name)
        rel, path = name.split(".", 1)
        relation = MODELS[model]["relations"][rel]
        local = meaning.value_at(doc, relation.get("localField", "_id"))
        if local is meaning.MISSING:
            return meaning.MISSING
        for other in self.case["docs"].get(COLLECTION[relation["model"]]) or []:
            foreign = meaning.value_at(other, relation["foreignField"])
            if foreign is not meaning.MISSING and meaning.compare(foreign, local) == 0:
                return meaning.value_at(other, path)
        return meaning.MISSING

    def _grouped(self, readings):
        try:
            return self._groups(readings)
        except meaning.Refusal as e:
            return [Prediction(("error", f"RuntimeError: {e}"), leading=True)]

    def _groups(self, readings):
        case = self.case
        stored = case["docs"].get(COLLECTION[case["model"]]) or []
        filters = readings & FILTER_READINGS
        selected = [d for d in stored if meaning.matches(d, case.get("condition") or {}, filters)]
        members = meaning.group_members(case, selected, self._key_of, SPLIT_MISSING in readings)
        groups = meaning.group_docs(case, selected, self._key_of, SPLIT_MISSING in readings,
                                    empty_sum=0 if EMPTY_GROUP in readings else None)
        having = (filters - {BRACKETED}) | ({BRACKETED} if BRACKETED_HAVING in readings else set())
        # The values each group's $sum adds, for an engine that adds them
        # in another order.
        sums = [{} for _ in groups]
        if readings & {SUM_ORDER, ROUNDED_MEAN} and members:
            for i, (_, docs) in enumerate(members):
                for alias, acc in (case["group"].get("agg") or {}).items():
                    (op, fld), = acc.items()
                    whole = isinstance(fld, str) and MODELS[case["model"]]["fields"].get(fld) in ("int", "long")
                    found = meaning.order_alternatives(op, [meaning.value_at(d, fld) for d in docs], whole,
                                                       SUM_ORDER in readings, ROUNDED_MEAN in readings)
                    if found is not None:
                        sums[i][alias] = found
        # Per group, the sums under which its having keeps it and those
        # under which it drops it: a sum the engine reaches in another order
        # may decide the having otherwise.
        kept, split = [], []
        for g, s in zip(groups, sums):
            g, keeps, drops = _having_splits(g, s, case.get("having") or {}, frozenset(having))
            if keeps is not None:
                kept.append((g, keeps))
                if drops:
                    split.append(len(kept) - 1)
        if len(split) > _MAX_SPLIT_GROUPS:
            raise Unsupported("too many groups a sum's order decides")
        predictions = []
        for dropped in itertools.product((False, True), repeat=len(split)):
            gone = {i for i, d in zip(split, dropped) if d}
            rows = [(meaning.project(g, case["fields"]), keeps) for i, (g, keeps) in enumerate(kept) if i not in gone]
            docs = meaning.sort_docs([r for r, _ in rows], self._group_sort())
            alternatives = [(r, a) for r, a in rows if a]
            snap = _snap_sums(alternatives) if alternatives else None
            if case["op"] == "group":
                predictions.append(Prediction(("ok", meaning.page(docs, case)), snap=snap))
            else:
                # A page of the groups as the plan pages them (a skip
                # rounded down to a whole page), and the count of them all.
                page = {"items": meaning.page(docs, self._plan_page()), "total": [{"count": len(docs)}]}
                predictions.append(Prediction(("ok", page), snap=snap and _of_items(snap)))
        return predictions

    def _group_sort(self):
        """The order the plan gives the groups (the case's sort, completed
        by the keys so that pages are total), as (selected name, direction)
        pairs."""
        by = group_by(self.case)
        names = set(by) | set((self.case["group"].get("agg") or {}))
        stages = [stage["$sort"] for cmd in self.plan["commands"] for stage in cmd.get("pipeline") or []
                  if "$sort" in stage]
        if not stages:
            return []
        pairs = stages[-1].items() if isinstance(stages[-1], dict) else stages[-1]
        out = []
        for path, direction in pairs:
            name = by[0] if path == "_id" and len(by) == 1 else path[len("_id."):] if path.startswith("_id.") else path
            if name not in names:
                raise Unsupported(f"a sort on {path}")
            out.append((name, direction))
        return out

    # -- writes: the stored rows the write leaves under the readings.

    def _write(self, readings):
        case = self._substituted(self.case, readings)
        if case["op"] == "update":
            case = self._one_reached(case, readings)
        # Paths that do not conflict come to the same applied one by one.
        if PATH_BY_PATH in readings and self.reference[0] == "error" and _PATH_CONFLICT in self.reference[1]:
            return self._path_by_path(case, readings)
        marked = self._nulls_as_zero(case) if INC_NULL_ZERO in readings else []
        outcome = self.rerun(case)
        crash = self._crash(case, outcome, readings)
        if crash is not None:
            return [crash]
        if marked and outcome[0] == "ok":
            outcome = self._restore_untouched(outcome, marked)
        return [Prediction(outcome)]

    def _crash(self, case, outcome, readings, increment=None):
        """mongomock's failure in Python where the local evaluator refuses a
        write for what it meets: an $inc of a stored null (naming the
        planned increment's type: a number field's is a double), an update
        path through a stored array (naming the segment it reads as a
        position); None for any other outcome."""
        message = outcome[1] if outcome[0] == "error" else ""
        if INC_NULL_CRASH in readings and (m := _INC_NULL.match(message)):
            planned = ((self.plan.get("command") or {}).get("update") or {}).get("$inc") or increments(self.case)
            return Prediction(("error", _inc_crash(increment if increment is not None else planned[m.group(1)])),
                              crash=True)
        if THROUGH_ARRAY_CRASH in readings and (m := _THROUGH_ARRAY.match(message)):
            segments = m.group(1).split(".")
            stored = [d for d in case["docs"].get(COLLECTION[case["model"]]) or []
                      if d["_id"] in set(self._kept_ids(case))]
            for i in range(1, len(segments)):
                if any(isinstance(meaning.value_at(d, ".".join(segments[:i])), list) for d in stored):
                    return Prediction(("error", f"ValueError: invalid literal for int() with base 10: '{segments[i]}'"),
                                      crash=True)
        return None

    def _one_reached(self, case, readings):
        """A single document's update reaches the first of the documents its
        condition keeps in the plan's order of their stored values (by
        mongomock's sort under that reading): the case narrowed to it."""
        kept = self._kept_ids(case)
        if len(kept) < 2:
            return case
        coll = COLLECTION[case["model"]]
        stored = [d for d in case["docs"].get(coll) or [] if d["_id"] in set(kept)]
        order = (self.plan["command"].get("options") or {}).get("sort") or []
        order = list(order.items()) if isinstance(order, dict) else [tuple(pair) for pair in order]
        first = meaning.sort_docs(stored, order, store=STORE_SORT in readings)[0]["_id"]
        return dict(case, condition={"_id": {"$in": [first]}})

    def _nulls_as_zero(self, case):
        """Sets each stored null an $inc of the write may meet to 0 (in the
        documents the condition keeps); the (collection, _id, field) set."""
        coll = COLLECTION[case["model"]]
        kept = set(self._kept_ids(case))
        marked = []
        for d in case["docs"].get(coll) or []:
            for f in increments(case):
                if d["_id"] in kept and f in d and d[f] is None:
                    d[f] = 0
                    marked.append((coll, d["_id"], f))
        return marked

    @staticmethod
    def _kept_ids(case):
        cond = case.get("condition") or {}
        ids = cond.get("_id", {}).get("$in") if isinstance(cond.get("_id"), dict) else [cond.get("_id")]
        return ids or []

    def _restore_untouched(self, outcome, marked):
        """A null set to 0 that the write did not reach is null again: a
        single-document update reaches the one it hands back."""
        value = copy.deepcopy(outcome[1])
        returned = value.get("returned")
        reached = None if self.case["op"] == "update_many" else {
            returned.get("_id") if isinstance(returned, dict) else None}
        for coll, _id, f in marked:
            if reached is not None and _id not in reached:
                for d in value["contents"].get(coll) or []:
                    if d.get("_id") == _id and d.get(f) == 0:
                        d[f] = None
        return ("ok", value)

    def _path_by_path(self, case, readings):
        """mongomock's application of an update whose paths conflict: each
        path of each operator in turn, over the documents the condition
        keeps; an $inc that meets a stored null fails in Python."""
        update = self.plan["command"].get("update") or {}
        docs = case["docs"]
        outcome = None
        for op, paths in update.items():
            for path, value in paths.items():
                step = dict(case, docs=docs, data={op: {path: value}})
                outcome = self.rerun(step)
                if outcome[0] == "error":
                    crash = self._crash(step, outcome, readings, increment=value if op == "$inc" else None)
                    return [crash or Prediction(outcome)]
                docs = dict(docs, **outcome[1]["contents"])
        if outcome is None:
            raise Unsupported("an update without paths")
        return [Prediction(outcome)]


# The most groups whose having a sum's order of adding may decide either
# way; each doubles the outcomes predicted.
_MAX_SPLIT_GROUPS = 6
# The most combinations of one group's sums tried against its having.
_MAX_SUM_COMBINATIONS = 256
# The deepest $and/$or/$nor nesting of a having read for its field names.
_MAX_HAVING_DEPTH = 32


def _having_splits(group, sums, having, readings):
    """Under which of its sums (alias -> the values another order of adding
    gives) the having keeps the group: (the group as it is shown when kept,
    the values that keep it per alias or None when none does, whether some
    combination drops it)."""
    named = _keys_in(having)
    aliases = sorted(a for a in sums if a in named)
    if not aliases:  # the having reads no sum an order changes
        return (group, dict(sums), False) if meaning.matches(group, having, readings) else (group, None, True)
    # The reference's own value is one of them: an integer field's exact
    # sum, which no adding in doubles reaches, included.
    options = []
    for a in aliases:
        values = sorted(sums[a], key=canonical_text)
        if a in group and not any(canonical(group[a]) == canonical(v) for v in values):
            values.append(group[a])
        options.append(values)
    combos = list(itertools.islice(itertools.product(*options), _MAX_SUM_COMBINATIONS + 1))
    if len(combos) > _MAX_SUM_COMBINATIONS:
        raise Unsupported("too many sums to try against a having")
    keeps = {a: set() for a in aliases}
    kept_any = dropped_any = False
    for combo in combos:
        if meaning.matches(dict(group, **dict(zip(aliases, combo))), having, readings):
            kept_any = True
            for a, v in zip(aliases, combo):
                keeps[a].add(v)
        else:
            dropped_any = True
    if not kept_any:
        return group, None, True
    # A kept group shows a sum that keeps it: the local evaluator's own may
    # be one the having rejects.
    shown = dict(group)
    for a in aliases:
        if not any(canonical(group.get(a)) == canonical(v) for v in keeps[a]):
            shown[a] = min(keeps[a])
    return shown, dict(sums, **keeps), dropped_any


def _keys_in(having, depth=0):
    """The field names a having's condition reads, through $and, $or and
    $nor."""
    if depth > _MAX_HAVING_DEPTH:
        raise Unsupported("a having nested too deep")
    names = set()
    for k, v in (having.items() if isinstance(having, dict) else ()):
        if k in ("$and", "$or", "$nor") and isinstance(v, list):
            for part in v:
                names |= _keys_in(part, depth + 1)
        else:
            names.add(k)
    return names


def _snap_sums(rows):
    """Puts the predicted $sum in place of an outcome's where the outcome's
    value is one the engine may reach by adding in another order, in the
    group whose every other value is the prediction's."""
    def snap(docs):
        if not isinstance(docs, list):
            return docs
        out = []
        for d in docs:
            for predicted, alternatives in rows:
                if not isinstance(d, dict) or set(d) != set(predicted):
                    continue
                # A sum the read does not hand back (not among its fields)
                # has nothing to snap.
                shown = {k: v for k, v in alternatives.items() if k in d}
                others = [k for k in d if k not in shown]
                if canonical_text({k: d[k] for k in others}) != canonical_text({k: predicted[k] for k in others}):
                    continue
                # Each sum is the predicted one or one another order gives.
                if all(_number_in(d[k], shown[k]) or canonical(d[k]) == canonical(predicted[k]) for k in shown):
                    d = dict(d, **{k: predicted[k] for k in shown})
                    break
            out.append(d)
        return out
    return snap


def _of_items(snap):
    """A snap of a page's documents, for a page handed back with its count."""
    return lambda value: dict(value, items=snap(value["items"])) if isinstance(value, dict) else value


def _number_in(v, values):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and any(canonical(v) == canonical(x) for x in values)
