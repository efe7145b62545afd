"""What a host fills in is exactly what the planner put there.

Plans leave values for the host as placeholder texts ("{{phase1.ids}}",
"{{step.<N>._id}}", "__REL_PRED_IDS__", a trigger's "{{root.…}}",
"{{now}}" and "{{newId.<model>}}") and list where they stand. A caller's
value equal to such a text is data: each case writes one and runs the plan
as a host runs it (host_fill.filled, the README's recipe) on the local
evaluator, mongomock and the SQL engines, reading the stored rows back.
Every row a trigger inserts carries an `_id`: from its data, from the host
at the place the step lists, or from the database.
"""
import pytest

import orvane_py as ov
import sql_harness
from host_fill import filled, step_ids
from sql_harness import Table
from test_host_mistakes import register_apart, register_together
from test_write_identity import EXECUTORS, open_store, value_at

AUTHOR = {"name": "Author", "collection": "authors", "idPrefix": "au_", "timestamps": False,
          "fields": {"name": "string"},
          "relations": {"books": {"model": "Book", "type": "many", "localField": "_id", "foreignField": "authorId"},
                        "card": {"model": "Card", "type": "one", "localField": "_id", "foreignField": "authorId"}},
          # Every new author is logged: its name and the host's time.
          "triggers": {"insert": [{"name": "log", "into": "Log", "op": "insert",
                                   "data": {"msg": "{{root.name}}", "at": "{{now}}"}}]}}
BOOK = {"name": "Book", "collection": "books", "idPrefix": "bk_", "timestamps": False,
        "fields": {"title": "string", "authorId": "string"}}
# One card per author: a nested card is upserted by its link to the author.
CARD = {"name": "Card", "collection": "cards", "idPrefix": "cd_", "timestamps": False,
        "fields": {"text": "string", "authorId": "string"}, "indexes": [{"keys": {"authorId": 1}, "options": {"unique": True}}]}
LOG = {"name": "Log", "collection": "logs", "idPrefix": "lg_", "timestamps": False,
       "fields": {"msg": "string", "at": "int"}}
TABLES = [Table("authors", {"name": "text"}), Table("books", {"title": "text", "authorId": "text"}),
          Table("cards", {"text": "text", "authorId": "text"}, unique=(("authorId",),)),
          Table("logs", {"msg": "text", "at": "int"})]
SEED = {"authors": [{"_id": "a1", "name": "Ann"}, {"_id": "a2", "name": "Bob"}, {"_id": "a3", "name": "Cy"}],
        "books": [{"_id": "b1", "title": "{{phase1.ids}}", "authorId": "a1"},
                  {"_id": "b2", "title": "plain", "authorId": "a1"},
                  {"_id": "b3", "title": "{{phase1.ids}}", "authorId": "a2"}],
        "cards": [], "logs": []}
NOW = 77


def registry():
    reg = ov.Registry()
    for defn in (AUTHOR, BOOK, CARD, LOG):
        reg.register(defn)
    return reg


@pytest.fixture(params=EXECUTORS)
def store(request):
    store = open_store(request.param, seed=SEED, tables=TABLES)
    yield store
    store.close()


def trigger_value(root, before, new_ids):
    """The README's fill of a trigger step: the written document's fields,
    the previous document's, the host's time and new identifiers."""
    def value_of(text):
        if text == "{{now}}":
            return NOW
        kind, _, rest = text[2:-2].partition(".")
        if kind == "root":
            return value_at(root, rest)
        if kind == "before":
            return value_at(before, rest)
        assert kind == "newId" and rest == "Log"
        return new_ids.pop(0)
    return value_of


def insert_with_triggers(store, reg, data, new_id, log_ids):
    plan = reg.plan_insert("Author", data, now=NOW, new_id=new_id)
    store.run(reg, plan["command"])
    for step in plan.get("triggers", []):
        store.run(reg, filled(step, trigger_value(plan["command"]["doc"], None, log_ids))["command"])


def mutate(store, reg, data, new_ids):
    ids = []
    for step in reg.plan_mutation("Author", data, now=NOW, new_ids=new_ids)["steps"]:
        command = filled(step, step_ids(ids))["command"]
        done = store.run(reg, command)
        ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else done["_id"])


def lookups_with_pipelines(store):
    if store.mongo is not None:
        pytest.skip("mongomock runs no $lookup with let and pipeline")


def update_many_by_relation(store, reg, condition, data):
    """A bulk update whose condition reads a relation: the preCommand's
    identifiers go where the plan lists them."""
    lookups_with_pipelines(store)
    plan = reg.plan_update_many("Author", condition, data)
    command = plan["command"]
    found = [d["_id"] for d in store.run(reg, command["preCommand"])]
    command = filled(plan, lambda text: found)["command"]
    del command["preCommand"]
    store.run(reg, command)


def added(**rows):
    return {name: sorted(SEED[name] + rows.get(name, []), key=lambda d: d["_id"]) for name in SEED}


WRITES = [
    (lambda s, r: mutate(s, r, {"name": "Dee", "books": [{"title": "{{step.0._id}}"}]}, ["au_1", "bk_1"]),
     added(authors=[{"_id": "au_1", "name": "Dee"}],
           books=[{"_id": "bk_1", "title": "{{step.0._id}}", "authorId": "au_1"}])),
    # A "one" child is upserted by its link: its link is filled in the
    # filter and the update, its text nowhere.
    (lambda s, r: mutate(s, r, {"name": "Dee", "card": {"text": "{{step.0._id}}"}}, ["au_1", "cd_1"]),
     added(authors=[{"_id": "au_1", "name": "Dee"}],
           cards=[{"_id": "cd_1", "text": "{{step.0._id}}", "authorId": "au_1"}])),
    # A child naming its own `_id` is upserted by it, as written.
    (lambda s, r: mutate(s, r, {"name": "Dee", "books": [{"_id": "{{step.0._id}}", "title": "t"}]}, ["au_1"]),
     added(authors=[{"_id": "au_1", "name": "Dee"}],
           books=[{"_id": "{{step.0._id}}", "title": "t", "authorId": "au_1"}])),
    (lambda s, r: update_many_by_relation(s, r, {"books": {"$exists": True}}, {"name": "__REL_PRED_IDS__"}),
     {**added(), "authors": [{"_id": "a1", "name": "__REL_PRED_IDS__"}, {"_id": "a2", "name": "__REL_PRED_IDS__"},
                             {"_id": "a3", "name": "Cy"}]}),
    # The root's name is filled into the log's message: a value the host
    # put there is not filled again.
    (lambda s, r: insert_with_triggers(s, r, {"name": "{{now}}"}, "au_1", ["lg_1"]),
     added(authors=[{"_id": "au_1", "name": "{{now}}"}], logs=[{"_id": "lg_1", "msg": "{{now}}", "at": NOW}])),
    # Each row a trigger inserts takes the identifier the host hands in.
    (lambda s, r: [insert_with_triggers(s, r, {"name": n}, f"au_{n}", [f"lg_{n}"]) for n in ("x", "y")],
     added(authors=[{"_id": "au_x", "name": "x"}, {"_id": "au_y", "name": "y"}],
           logs=[{"_id": "lg_x", "msg": "x", "at": NOW}, {"_id": "lg_y", "msg": "y", "at": NOW}])),
]
WRITE_IDS = ["nested-insert", "nested-one-upsert", "nested-own-id", "relation-predicate-update",
             "trigger-root-value", "trigger-inserts-twice"]


@pytest.mark.parametrize("write, rows", WRITES, ids=WRITE_IDS)
def test_a_callers_text_equal_to_a_placeholder_is_stored_as_written(store, write, rows):
    reg = registry()
    write(store, reg)
    assert store.everything(reg) == rows


def test_a_relation_condition_equal_to_the_phase_one_text_keeps_its_meaning(store):
    lookups_with_pipelines(store)
    reg = registry()
    plan = reg.plan_query("Author(sort: @s, skip: @k, limit: @n) { name books(condition: @c) { title } }",
                          {"s": {"name": 1}, "k": 0, "n": 2, "c": {"title": "{{phase1.ids}}"}})
    assert plan["mode"] == "two_phase"
    ids = [d["_id"] for d in store.run(reg, plan["commands"][0])]
    docs = store.run(reg, filled(plan, lambda text: ids)["commands"][1])
    docs = reg.restore_sort_order(docs, ids, plan["sort"])["items"]
    assert [(d["_id"], [b["_id"] for b in d["books"]]) for d in docs] == [("a1", ["b1"]), ("a2", ["b3"])]


def federated_root_unit(_):
    # Authors with their books at another source: the root unit pages with
    # the authors' cards joined, in two phases.
    reg = ov.Registry()
    reg.register_batch([{"defn": AUTHOR, "location": {"source": "s1"}}, {"defn": CARD, "location": {"source": "s1"}},
                        {"defn": BOOK, "location": {"source": "s2"}}, {"defn": LOG, "location": {"source": "s1"}}], None)
    plan = reg.plan_federated("Author(limit: @n) { card { text } books { title } }", {"n": 2},
                              ds_config={"sources": {"s1": "mongo", "s2": "mongo"}})
    return plan["sources"][0]


@pytest.mark.parametrize("plan, listed", [
    (lambda r: r.plan_query("Author(limit: @n) { books { title } }", {"n": 1}),
     [(["commands", 1, "pipeline", 0, "$match", "_id", "$in"], "{{phase1.ids}}")]),
    (lambda r: r.plan_mutation("Author", {"name": "{{step.0._id}}", "card": {"text": "{{step.0._id}}"}},
                               new_ids=["au_1", "cd_1"])["steps"][1],
     [(["command", "filter", "authorId"], "{{step.0._id}}"),
      (["command", "update", "$set", "authorId"], "{{step.0._id}}")]),
    # Behind the probe's identifier, the filter's own marker.
    (lambda r: r.plan_remove("Author", {"books": {"$exists": False}}, ctx={"userId": "u"}, probe_found=True,
                             probe_doc={"_id": "a3"}),
     [(["deleteCommand", "filter", "$and", 1, "_id", "$in"], "__REL_PRED_IDS__"),
      (["findCommand", "filter", "$and", 1, "_id", "$in"], "__REL_PRED_IDS__")]),
    (lambda r: r.plan_insert("Author", {"name": "{{root.name}}"}, new_id="au_1")["triggers"][0],
     [(["command", "doc", "_id"], "{{newId.Log}}"), (["command", "doc", "at"], "{{now}}"),
      (["command", "doc", "msg"], "{{root.name}}")]),
    (federated_root_unit, [(["commands", 1, "pipeline", 0, "$match", "_id", "$in"], "{{phase1.ids}}")]),
], ids=["two-phase", "nested-one", "relation-predicate-remove", "trigger", "federated-unit"])
def test_each_plan_lists_the_places_the_planner_filled(plan, listed):
    got = plan(registry())
    assert [(p["path"], p["text"]) for p in got["placeholders"]] == listed
    for path, text in listed:
        node = got
        for key in path:
            node = node[key]
        assert node == text


def test_a_plan_without_placeholders_lists_none():
    reg = registry()
    assert "placeholders" not in reg.plan_query("Author(limit: @n) { name }", {"n": 1})
    assert all("placeholders" not in step for step in
               reg.plan_mutation("Author", {"name": "{{step.0._id}}"}, new_ids=["au_1"])["steps"])
    assert "placeholders" not in reg.plan_update_many("Author", {"name": "Ann"}, {"name": "__REL_PRED_IDS__"})


# ---------------------------------------------------------------- trigger inserts get an identity

def job(target, data=None, event="insert"):
    trigger = {"into": target, "op": "insert", "data": {"msg": "x"} if data is None else data}
    if event == "schedule":
        trigger["cron"] = "0 * * * *"
    return {"name": "Job", "collection": "jobs", "idPrefix": "j_", "fields": {"s": "string"},
            "triggers": {event: [trigger]}}


def target(**extra):
    return {"name": "Sink", "collection": "sinks", "timestamps": False, "fields": {"msg": "string"}, **extra}


BARE = target()
PREFIXED = target(idPrefix="s_")
NUMBERED = target(fields={"_id": {"type": "int", "strategy": "autoincrement"}, "msg": "string"})
NO_ID = ('Job.triggers.{}[0] 向 "{}" 插入的行未在 data 中给出 _id，而 "{}" 既没有 idPrefix 也没有 autoincrement 的 _id：'
         '这些行将没有标识（请在 data 中写 _id，或为 "{}" 配置 idPrefix）')


@pytest.mark.parametrize("register", [register_apart, register_together], ids=["one-by-one", "batch"])
@pytest.mark.parametrize("defns, refused", [
    ([BARE, job("Sink")], ("insert", "Sink")),
    ([job("Sink"), BARE], ("insert", "Sink")),
    ([job("Sink", event="schedule"), BARE], ("schedule", "Sink")),
    ([PREFIXED, job("Sink"), BARE], ("insert", "Sink")),
    # The archive twin keeps documents under the ids they had.
    ([PREFIXED, job("SinkDeleted")], ("insert", "SinkDeleted")),
    ([job("Sink"), PREFIXED], None),
    ([job("Sink"), NUMBERED], None),
    ([job("Sink", {"_id": "{{root._id}}"}), BARE], None),
    # A model that no longer has the trigger asks nothing of the target.
    ([job("Sink"), {"name": "Job", "fields": {}}, BARE], None),
], ids=["target-first", "trigger-first", "schedule", "prefix-dropped", "archive-twin", "prefixed", "autoincrement",
        "data-names-id", "trigger-dropped"])
def test_an_insert_trigger_whose_target_cannot_give_an_id_is_refused_at_registration(register, defns, refused):
    if register is register_together and len({d["name"] for d in defns}) < len(defns):
        pytest.skip("a batch holds one definition per name")
    reg = ov.Registry()
    if refused is None:
        register(reg, defns)
        return
    with pytest.raises(RuntimeError) as err:
        register(reg, defns)
    event, into = refused
    assert str(err.value) == NO_ID.format(event, into, into, into)
    if register is register_together:
        assert reg.list() == []


@pytest.mark.parametrize("data_id", [None, "", " \t", [1], {"$ne": 1}], ids=["null", "empty", "blank", "array",
                                                                                 "operator"])
def test_an_insert_trigger_naming_no_usable_id_is_refused(data_id):
    with pytest.raises(RuntimeError, match=r"^Job\.triggers\.insert\[0\] 的 data\._id 为 "):
        ov.Registry().register(job("Sink", {"_id": data_id}))


def test_a_refused_target_leaves_the_catalogue_and_the_triggers_as_they_were():
    reg = ov.Registry()
    reg.register(PREFIXED)
    reg.register(job("Sink"))
    with pytest.raises(RuntimeError, match="Sink"):
        reg.register(BARE)
    assert reg.plan_insert("Sink", {"msg": "m"}, new_id="s_1")["command"]["doc"] == {"_id": "s_1", "msg": "m"}
    step = reg.plan_insert("Job", {"s": "a"}, new_id="j_1")["triggers"][0]
    assert step["command"]["doc"] == {"_id": "{{newId.Sink}}", "msg": "x"}


NUMBERED_DDL = {
    "sqlite": 'CREATE TABLE "sinks" ("_id" INTEGER PRIMARY KEY AUTOINCREMENT, "msg" TEXT, "__present" TEXT)',
    "postgres": 'CREATE TABLE "sinks" ("_id" BIGSERIAL PRIMARY KEY, "msg" TEXT, "__present" TEXT)',
    "mysql": "CREATE TABLE `sinks` (`_id` BIGINT AUTO_INCREMENT PRIMARY KEY, `msg` TEXT, `__present` TEXT)",
}


@pytest.mark.parametrize("engine", sql_harness.ENGINES)
def test_a_trigger_insert_into_a_numbered_model_is_numbered_by_the_database(engine):
    reg = ov.Registry()
    reg.register(NUMBERED)
    reg.register(job("Sink"))
    store = open_store(engine, seed={"sinks": []}, tables=[])
    try:
        store.db.run(NUMBERED_DDL[engine])
        for n in (1, 2):
            [step] = reg.plan_insert("Job", {"s": "a"}, new_id=f"j_{n}")["triggers"]
            assert "placeholders" not in step
            store.run(reg, step["command"])
        assert store.stored(reg, "sinks") == [{"_id": 1, "msg": "x"}, {"_id": 2, "msg": "x"}]
    finally:
        store.close()


def test_a_callers_placeholder_text_is_judged_as_the_text_it_is():
    # The link the planner puts in is exempt from the declared type of its
    # field until the host fills it; a caller's equal text is not.
    reg = ov.Registry()
    reg.register({"name": "Parent", "idPrefix": "p_", "fields": {},
                  "relations": {"kids": {"model": "Kid", "type": "many", "localField": "_id", "foreignField": "pid"}}})
    reg.register({"name": "Kid", "idPrefix": "k_", "fields": {"pid": "string", "n": "number"}})
    with pytest.raises(RuntimeError, match='字段 "n" 声明为 number，不接受值 "{{step.0._id}}"'):
        reg.plan_mutation("Parent", {"kids": [{"n": "{{step.0._id}}"}]}, new_ids=["p_1", "k_1"])
