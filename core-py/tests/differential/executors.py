"""The five executors of one plan, each running it as a host would: the local
evaluator over a Python snapshot, mongomock over the same documents, and
SQLite, PostgreSQL and MariaDB through dialect_translate, the engine and
restore_rows. Every executor holds the schema's collections; `load` puts a
case's documents in place, skipping the work when they are already there."""
from __future__ import annotations

import copy
import json
import warnings

import sql_harness
from host_fill import filled
from mongo_native import seedable
from schema import TABLE, TABLES


def value_at(doc, path):
    """The value at a dotted path (an owner field a grant's condition names,
    "meta.team"), or None."""
    for key in path.split("."):
        doc = doc.get(key) if isinstance(doc, dict) else None
    return doc


def _sort_pairs(sort):
    """A sort (object or [[path, direction], …]) as the (key, direction)
    list pymongo takes, or None."""
    if not sort:
        return None
    return list(sort.items()) if isinstance(sort, dict) else [tuple(pair) for pair in sort]


def _fingerprint(snapshot):
    return json.dumps(snapshot, sort_keys=True, ensure_ascii=False)


class Executor:
    name: str

    def __init__(self, reg):
        self.reg = reg
        self._loaded = None
        self.warnings = []

    def load(self, snapshot: dict) -> None:
        fp = _fingerprint(snapshot)
        if fp != self._loaded:
            self._load(snapshot)
            self._loaded = fp

    def command(self, cmd):
        """Runs one command document; the documents, document or count it gives."""
        raise NotImplementedError

    def write(self, cmd):
        """Runs one write command; what it hands back (documents or None)."""
        self._loaded = None
        return self.command(cmd)

    def run_plan(self, plan):
        """A read plan as a host runs it, post-processing included."""
        commands = plan["commands"]
        if plan["mode"] == "two_phase":
            ids = [d["_id"] for d in self.command(commands[0])]
            items = self.command(filled(plan, lambda text: list(ids))["commands"][1])
            items = self.reg.restore_sort_order(items, ids, plan["sort"])["items"]
        else:
            [cmd] = commands
            items = self.command(cmd)
        return self.finish(items, plan.get("postprocess"))

    def finish(self, items, post):
        """The documents of a read after its post-processing, if it has one."""
        if post is not None and isinstance(items, list):
            items = self.reg.prepare_query(post, items)["items"]
            items = self.reg.strip_query(post, items)["items"]
        return items

    def close(self):
        pass


class LocalExecutor(Executor):
    name = "local"

    def _load(self, snapshot):
        self.snapshot = copy.deepcopy(snapshot)

    def command(self, cmd):
        reply = self.reg.local_eval(self.snapshot, cmd)
        for name in reply["changed"]:
            self.snapshot[name] = reply["collections"][name]
        return reply["result"]


def keys_in_order(value):
    """A copy whose objects keep their keys in byte order, as every object
    the module writes does: a store filled through its plans holds them so,
    and a document store compares objects key by key in stored order."""
    if isinstance(value, dict):
        return {k: keys_in_order(value[k]) for k in sorted(value, key=str.encode)}
    if isinstance(value, list):
        return [keys_in_order(v) for v in value]
    return value


class MongomockExecutor(Executor):
    name = "mongomock"

    def __init__(self, reg):
        super().__init__(reg)
        import mongomock  # test-only dependency
        self.db = mongomock.MongoClient().db
        for t in TABLES:
            sql_harness.create_unique_indexes(self.db[t.collection], t)

    def _load(self, snapshot):
        for t in TABLES:
            self.db[t.collection].delete_many({})
            docs = keys_in_order(snapshot.get(t.collection, []))
            if docs:
                self.db[t.collection].insert_many(docs)

    def command(self, cmd):
        # A POSIX class reads as a nested set to Python's re, which warns.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            return self._command(cmd)

    def _command(self, cmd):
        from mongomock.collection import ReturnDocument
        coll = self.db[cmd["collection"]]
        kind = cmd["kind"]
        flt = cmd.get("filter") or {}
        if kind in ("find", "findOne"):
            cur = coll.find(flt, cmd.get("projection") or None)
            if cmd.get("sort"):
                cur = cur.sort(_sort_pairs(cmd["sort"]))
            if cmd.get("skip"):
                cur = cur.skip(cmd["skip"])
            limit = 1 if kind == "findOne" else cmd.get("limit")
            if limit:
                cur = cur.limit(limit)
            docs = list(cur)
            return docs if kind == "find" else (docs[0] if docs else None)
        if kind == "countDocuments":
            return coll.count_documents(flt)
        if kind == "aggregate":
            return list(coll.aggregate(copy.deepcopy(cmd["pipeline"])))
        if kind == "insertOne":
            coll.insert_one(copy.deepcopy(cmd["doc"]))
            return None
        if kind == "insertMany":
            for doc in copy.deepcopy(cmd["docs"]):
                if cmd.get("upsertById"):
                    # Owner fields narrow what is replaced; another
                    # owner's document then fails the insert on its `_id`.
                    match = {"_id": doc["_id"]}
                    for field in cmd.get("ownerFields") or ():
                        match[field] = {"$eq": value_at(doc, field)}
                    coll.replace_one(match, doc, upsert=True)
                else:
                    coll.insert_one(doc)
            return None
        if kind == "updateMany":
            # One update per document: mongomock's update_many gives every
            # document the same object of a $set value, so that a later
            # update of one document's path changes them all.
            for doc in list(coll.find(flt)):
                _refuse_misplaced(doc, cmd["update"])
                coll.update_one({"_id": doc["_id"]}, copy.deepcopy(cmd["update"]))
            return None
        if kind == "deleteMany":
            coll.delete_many(flt)
            return None
        if kind == "findOneAndUpdate":
            options = cmd.get("options") or {}
            after = options.get("returnDocument", "after") == "after"
            found = coll.find_one(flt, sort=_sort_pairs(options.get("sort")))
            if found is not None:
                _refuse_misplaced(found, cmd["update"])
            doc = coll.find_one_and_update(
                seedable(flt) if options.get("upsert") else flt, copy.deepcopy(cmd["update"]),
                upsert=bool(options.get("upsert")),
                sort=_sort_pairs(options.get("sort")),
                return_document=ReturnDocument.AFTER if after else ReturnDocument.BEFORE)
            return doc
        raise NotImplementedError(f"mongomock executor: kind {kind}")


class WriteError(Exception):
    """A document store's refusal of a write by what the document holds."""


def _refuse_misplaced(doc, update):
    """Refuses, as MongoDB does ("Cannot create field"), a $set or $inc path
    that meets a stored value it cannot go through: a scalar or null before
    its last segment (which mongomock leaves as it is, writing nothing), or
    an array at a segment that is no position while a later segment is one
    (`meta.level.0` over `meta: [...]`, which mongomock writes into the
    array's first element)."""
    for op in ("$set", "$inc"):
        for path in (update.get(op) or {}):
            segments = path.split(".")
            value, holder = doc, None
            for i, seg in enumerate(segments):
                if i == len(segments) - 1:
                    if not isinstance(value, (dict, list)):
                        raise WriteError(f"Cannot create field '{seg}' in element {{{holder}: {value!r}}}")
                elif isinstance(value, dict):
                    if seg not in value:
                        break
                    value, holder = value[seg], seg
                elif isinstance(value, list):
                    if seg.isdigit():
                        if int(seg) >= len(value):
                            break
                        value, holder = value[int(seg)], seg
                    elif any(s.isdigit() for s in segments[i + 1:]):
                        raise WriteError(f"Cannot create field '{seg}' in element {{{holder}: [...]}}")
                    else:
                        break
                else:
                    raise WriteError(f"Cannot create field '{seg}' in element {{{holder}: {value!r}}}")


class HostSort(Exception):
    """The translation hands a sort key to the host (an "unsupported"
    sortField) whose values the rows do not hold: a host cannot order them
    as the plan asks, so it runs nothing."""


class SqlExecutor(Executor):
    """One engine's namespace holding the schema's tables."""

    def __init__(self, reg, backend):
        super().__init__(reg)
        self.name = backend
        self.engine = sql_harness.open_engine(backend)
        self.engine.create(*TABLES)
        # What refreshes the engine's statistics of the tables, where it
        # keeps any the tests may ask for.
        q = sql_harness.quote_ident(backend)
        self.analyze = [f"ANALYZE {q(t.name)}" for t in TABLES] if backend == "postgres" else []

    def _load(self, snapshot):
        q = sql_harness.quote_ident(self.engine.backend)
        for t in TABLES:
            self.engine.run(f"DELETE FROM {q(t.name)}")
            docs = snapshot.get(t.collection, [])
            if docs:
                self.engine.insert(TABLE[t.collection], docs)

    def command(self, cmd):
        reply = self.reg.dialect_translate(self.engine.backend, cmd)
        self.warnings.extend(reply["warnings"])
        handed = [u["field"] for u in reply["unsupported"] if u["code"] == "sortField"]
        if handed:
            raise HostSort(f"sortField {handed[0]}")
        docs = None
        for stmt in reply["stmts"]:
            rows = self.engine.run_stmt(stmt)
            if cmd["kind"] == "countDocuments":
                docs = rows[0]["count"]
            elif stmt.get("rowShape") is not None:
                docs = self.reg.restore_rows(stmt["rowShape"], rows)
        if cmd["kind"] in ("findOne", "findOneAndUpdate"):
            return docs[0] if docs else None
        return docs

    def close(self):
        self.engine.close()


EXECUTORS = ("local", "mongomock", "sqlite", "postgres", "mysql")


def open_executors(reg, names=EXECUTORS, on_unavailable=None):
    """The named executors; an SQL engine that cannot be reached is handed to
    `on_unavailable(name, message)` and left out."""
    out = []
    for name in names:
        if name == "local":
            out.append(LocalExecutor(reg))
        elif name == "mongomock":
            out.append(MongomockExecutor(reg))
        else:
            try:
                out.append(SqlExecutor(reg, name))
            except sql_harness.EngineUnavailable as e:
                if on_unavailable is None:
                    raise
                on_unavailable(name, str(e))
    return out
