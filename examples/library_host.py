"""The part of a host that is the same for every executor: loading the models
with plan_load, planning reads and writes, the probe round trip of a
"creator" model, and finishing the documents of a read.

What differs per executor is one method, `Executor.run`, that turns a planned
command into its result: library_sql.py runs it on SQLite, PostgreSQL or
MariaDB (translate, execute with the driver, restore rows), library_local.py
on in-memory collections (local_eval). Both call `story` below, which prints
every result as one JSON line, so the executors' outputs can be compared line
by line."""

from __future__ import annotations

import contextlib
import copy
import json
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, cast

import orvane_py as ov

if TYPE_CHECKING:
    from orvane_py import Command, Ctx, Document, QueryPlan

LIBRARY = Path(__file__).resolve().parent / "library"

# The callers of the story. "ann" and "bob" are members; the host's own
# set-up runs as system_context().
ANN = {"userId": "u_ann", "roles": ["member"]}
BOB = {"userId": "u_bob", "roles": ["member"]}

class Executor(Protocol):
    def run(self, command: Command) -> Any:
        """Runs one planned command: the documents of a find or aggregate,
        one document or None for findOne and findOneAndUpdate, a number for
        countDocuments, None for the other writes."""
        ...

    def transaction(self) -> contextlib.AbstractContextManager[None]:
        """Commands run inside it are kept together or not at all."""
        ...


# ---- set-up -------------------------------------------------------------------

def load_registry(kind: str) -> ov.Registry:
    """Loads the definitions under library/defs as orvane.config.json places
    them. The example runs one tree on every engine, so it writes the kind of
    its one connection before planning; a deployment's file names its own."""
    config = json.loads((LIBRARY / "orvane.config.json").read_text())
    config["sources"]["main"]["kind"] = kind
    files = [{"rel": path.relative_to(root).as_posix(), "defn": json.loads(path.read_text())}
             for root in (LIBRARY / d for d in config["defs"]) for path in sorted(root.rglob("*.json"))]
    reg = ov.Registry()
    items = reg.plan_load(config, files)
    reg.register_batch(items, None)
    reg.apply_link_decls(config)
    ID_PREFIX.update((item["defn"]["name"], item["defn"].get("idPrefix", "")) for item in items)
    # Every call names its caller; the host's own calls pass system_context().
    reg.set_require_context(True)
    reg.set_fn("bookLabel", lambda doc: f"{doc.get('title')} ({doc.get('year')})")
    return reg


# `now` and new identifiers come from the host: the module has no clock and no
# randomness, and writes both as it gets them. A real host returns
# int(time.time()) (or milliseconds, as long as it keeps to one unit) and the
# model's idPrefix followed by uuid.uuid4().hex; this one counts, so that its
# output is the same on every run.
ID_PREFIX: dict[str, str] = {}
_clock = [1_767_225_600]
_serial = [0]


def now() -> int:
    _clock[0] += 60
    return _clock[0]


def new_id(model: str) -> str:
    _serial[0] += 1
    return f"{ID_PREFIX[model]}{_serial[0]:03d}"


# Asynchronous computed fields run in the host, by their function reference,
# between prepare_query and strip_query.
def cover_url(doc: Document) -> str | None:
    isbn = (doc.get("details") or {}).get("isbn")
    return None if isbn is None else f"https://covers.example/{isbn}.jpg"


ASYNC_FNS = {"coverUrl": ("coverUrl", cover_url)}


# ---- the loop -------------------------------------------------------------------

Holder = TypeVar("Holder", bound=Mapping[str, Any])


def filled(holder: Holder, value_of: Callable[[str], Any]) -> Holder:
    """A copy of a plan, a step or a federated unit with each place it lists
    under "placeholders" set to value_of(the placeholder's text). Only those
    places: a caller's value may hold the same text, and is data."""
    out: Any = copy.deepcopy(holder)
    for spot in out.pop("placeholders", []):
        *parents, last = spot["path"]
        node = out
        for key in parents:
            node = node[key]
        node[last] = value_of(spot["text"])
    return cast(Holder, out)


def read(reg: ov.Registry, ex: Executor, plan: QueryPlan, ctx: Ctx) -> list[Document]:
    """Runs a read plan and finishes its documents."""
    commands = plan["commands"]
    docs: list[Document]
    if plan["mode"] == "two_phase":
        # Phase one pages over the root collection and gives identifiers;
        # phase two fetches those documents with their relations, in any order.
        ids = [doc["_id"] for doc in ex.run(commands[0])]
        docs = ex.run(filled(plan, lambda text: ids)["commands"][1])  # the list at "{{phase1.ids}}"
        docs = reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    else:
        docs = ex.run(commands[0])
    post = plan["postprocess"]
    if post is not None:
        # Defaults, synchronous computed fields and the context's pruning...
        prepared = reg.prepare_query(post, docs, ctx)
        docs = prepared["items"]
        # ...then the asynchronous ones, which the host runs itself: fnRefs
        # names every one the context may read, the query selected some...
        selected = post["ast"]["fields"]
        for ref in prepared["fnRefs"]:
            field, fn = ASYNC_FNS[ref]
            if field in selected:
                for doc in docs:
                    doc[field] = fn(doc)
        # ...and last the fields planning added only to feed them go again.
        docs = reg.strip_query(post, docs)["items"]
    return docs


def insert(reg: ov.Registry, ex: Executor, model: str, data: Document, ctx: Ctx) -> Document:
    plan = reg.plan_insert(model, data, now=now(), new_id=new_id(model), ctx=ctx)
    with ex.transaction():
        ex.run(plan["command"])
    # The new document with defaults and synchronous computed fields filled
    # in, as much of it as the caller may read; the stored one has neither.
    return plan["returns"]


def update(reg: ov.Registry, ex: Executor, model: str, condition: Document, data: Document,
           ctx: Ctx) -> Document | None:
    """An update on a model whose write rule lists "creator": the first plan
    asks for the stored owner (needsProbe), the second, with the same
    arguments and the probe's answer, is the update or a refusal."""
    stamp = now()
    # The probe and the write in one transaction: the write then meets the
    # owner the probe saw.
    with ex.transaction():
        plan = reg.plan_update(model, condition, data, now=stamp, ctx=ctx)
        probe = plan.get("needsProbe")
        if probe is not None:
            found = ex.run(probe)  # a findOne: {_id, createdBy}, or None
            plan = reg.plan_update(model, condition, data, now=stamp, ctx=ctx,
                                   probe_found=found is not None, probe_doc=found)
        doc = ex.run(plan["command"])  # a findOneAndUpdate: the document after the update
    # Documents that come back from a write get defaults and synchronous
    # computed fields here; with the caller's context only those of fields
    # it may read.
    return None if doc is None else reg.apply_write_defaults(model, doc, ctx)


def remove(reg: ov.Registry, ex: Executor, model: str, condition: Document, ctx: Ctx) -> list[Document]:
    """A removal with the same probe, then its archive copy: the documents the
    findCommand reads go to the archive twin before the deleteCommand runs."""
    gone: list[Document] = []
    with ex.transaction():
        plan = reg.plan_remove(model, condition, ctx=ctx)
        probe = plan.get("needsProbe")
        if probe is not None:
            found = ex.run(probe)
            plan = reg.plan_remove(model, condition, ctx=ctx, probe_found=found is not None, probe_doc=found)
        find = plan.get("findCommand")  # None when the model keeps no archive
        if find is not None:
            gone = ex.run(find)
            archive = reg.plan_archive_docs(model, gone, now=now())["command"]
            if archive is not None:
                ex.run(archive)
        ex.run(plan["deleteCommand"])
    return gone


def value_at(doc: Any, path: str) -> Any:
    """The value at a dotted path ("meta.team", an owner field a grant's
    condition names), or None."""
    for key in path.split("."):
        doc = doc.get(key) if isinstance(doc, dict) else None
    return doc


def restore(reg: ov.Registry, ex: Executor, model: str, _id: Any, ctx: Ctx) -> Document:
    """Puts an archived document back as it was removed: every field, its
    owner and creation time (`updatedAt` takes now). The caller decides
    whether it may, the host's own call writes it: an insert with the
    caller's context would drop the fields it may not write and make it the
    owner."""
    system = ov.system_context()
    twin = f"{model}Deleted"
    stamp = now()
    with ex.transaction():
        # The caller must read the archived copy (the twin keeps the model's
        # read rule and row conditions)...
        seen = ex.run(reg.plan_query(f"{twin}(condition: @c) {{ _id }}", {"c": {"_id": _id}}, ctx)["commands"][0])
        if not seen:
            raise LookupError(f"no archived {model} {_id!r} for this caller")
        # ...and its insert rules must keep the owner and the grant-condition
        # fields as stored: an ordinary caller's insert is its own, inside
        # its grants, so a member restores only its own documents.
        [copy_] = ex.run(reg.plan_query(f"{twin}(condition: @c)", {"c": {"_id": _id}}, system)["commands"][0])
        doc = {k: v for k, v in copy_.items() if k != "deletedAt"}
        as_caller = reg.plan_insert(model, doc, now=stamp, ctx=ctx)["command"]["doc"]  # raises outside its grants
        archive = reg.plan_archive_docs(model, [doc], now=stamp)["command"]  # not None: one document
        owners = (archive or {}).get("ownerFields") or []
        if any(value_at(as_caller, field) != value_at(doc, field) for field in owners):
            raise PermissionError(f"{model} {_id!r} belongs to another owner")
        ex.run(reg.plan_insert(model, doc, now=stamp, ctx=system)["command"])
        ex.run(reg.plan_remove(twin, {"_id": _id}, ctx=system)["deleteCommand"])
    return doc


def mutate(reg: ov.Registry, ex: Executor, model: str, data: Document, ctx: Ctx, new_ids: list[str]) -> list[Any]:
    """A nested write: its steps run in order, each "{{step.<N>._id}}" a step
    lists filled with the `_id` step N wrote (an insert's document names it,
    an upsert hands it back). The `_id` of every step, in order."""
    plan = reg.plan_mutation(model, data, now=now(), new_ids=new_ids, ctx=ctx)
    ids: list[Any] = []

    def step_id(text: str) -> Any:
        return ids[int(text.removeprefix("{{step.").removesuffix("._id}}"))]

    with ex.transaction():
        for step in plan["steps"]:
            command = filled(step, step_id)["command"]
            done = ex.run(command)
            ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else done["_id"])
    return ids


# ---- the story ------------------------------------------------------------------

def show(label: str, value: Any) -> None:
    print(f"{label}: {json.dumps(value, ensure_ascii=False, sort_keys=True)}")


def story(reg: ov.Registry, ex: Executor) -> None:
    system = ov.system_context()
    le_guin = insert(reg, ex, "Author", {"name": "Ursula K. Le Guin", "email": "ursula@example.org"}, system)
    herbert = insert(reg, ex, "Author", {"name": "Frank Herbert", "email": "frank@example.org"}, system)
    books = [
        (ANN, {"title": "The Left Hand of Darkness", "year": 1969, "authorId": le_guin["_id"],
               "tags": ["sf", "classic"], "details": {"isbn": "0441478123", "pages": 304}}),
        (ANN, {"title": "The Dispossessed", "year": 1974, "authorId": le_guin["_id"], "tags": ["sf"]}),
        (BOB, {"title": "Dune", "year": 1965, "authorId": herbert["_id"], "inPrint": True,
               "details": {"isbn": "0441172717"}}),
        (BOB, {"title": "the Dosadi Experiment", "year": 1977, "authorId": herbert["_id"], "inPrint": False}),
    ]
    inserted = [insert(reg, ex, "Book", data, ctx) for ctx, data in books]
    show("inserted", inserted[0])
    left_hand, dispossessed = inserted[0]["_id"], inserted[1]["_id"]

    # A read with a to-one relation, sorted: one aggregate command.
    gql = "Book(condition: @c, sort: @s) { title year label author { name } }"
    plan = reg.plan_query(gql, {"c": {"year": {"$lt": 1975}}, "s": {"year": 1}}, ANN)
    show("before 1975", read(reg, ex, plan, ANN))

    # A page of books with their authors: two phases, put back in order. The
    # member may not read `email`, so the plan does not return it; `coverUrl`
    # is asynchronous and `details` only feeds it.
    gql = "Book(sort: @s, skip: @k, limit: @n) { title coverUrl author { name email } }"
    plan = reg.plan_query(gql, {"s": {"year": -1}, "k": 1, "n": 2}, ANN)
    show("mode", plan["mode"])
    show("second page", read(reg, ex, plan, ANN))

    # A case-insensitive regular expression ("i" travels as a leading "(?i)").
    gql = "Book(condition: @c) { title }"
    plan = reg.plan_query(gql, {"c": {"title": {"$regex": "^the d", "$options": "i"}}}, ANN)
    show("title ~ ^the d", sorted(d["title"] for d in read(reg, ex, plan, ANN)))
    # The same text without `c`: the condition drops out and every row is read.
    plan = reg.plan_query(gql, {}, ANN)
    show("no c given", len(read(reg, ex, plan, ANN)))

    # Ann's books take inPrint from its default, which fills documents as they
    # are returned but is never stored: a condition does not see it.
    show("count in print", ex.run(reg.plan_count("Book", {"inPrint": True}, ANN)))

    # Ann owns her books; Bob may not change them.
    show("updated", update(reg, ex, "Book", {"_id": left_hand}, {"year": 1970, "tags": ["sf"]}, ANN))
    try:
        update(reg, ex, "Book", {"_id": left_hand}, {"year": 1900}, BOB)
    except RuntimeError as e:
        show("bob refused", [getattr(e, "code"), str(e)])

    show("removed", [d["title"] for d in remove(reg, ex, "Book", {"_id": dispossessed}, ANN)])
    plan = reg.plan_query("BookDeleted { title createdBy deletedAt }", {}, system)
    show("archive", read(reg, ex, plan, system))
    plan = reg.plan_query("Book(sort: @s) { title year }", {"s": {"year": 1}}, ANN)
    show("books", read(reg, ex, plan, ANN))

    # A removed book comes back whole, to its owner only.
    try:
        restore(reg, ex, "Book", dispossessed, BOB)
    except PermissionError as e:
        show("bob may not restore", str(e))
    restore(reg, ex, "Book", dispossessed, ANN)
    plan = reg.plan_query("Book(condition: @c) { title year tags createdBy createdAt }", {"c": {"_id": dispossessed}},
                          system)
    show("restored", read(reg, ex, plan, system))
    show("archive after restore", read(reg, ex, reg.plan_query("BookDeleted { title }", {}, system), system))

    # An author with a book in one nested write: the book's authorId is the
    # author's `_id`, filled in by the host.
    ids = mutate(reg, ex, "Author", {"name": "Ted Chiang", "books": [{"title": "Exhalation", "year": 2019}]}, system,
                 [new_id("Author"), new_id("Book")])
    plan = reg.plan_query("Book(condition: @c) { title author { name } }", {"c": {"_id": ids[1]}}, ANN)
    show("nested", read(reg, ex, plan, ANN))
