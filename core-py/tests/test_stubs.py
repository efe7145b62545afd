"""The type stubs shipped with the module (core-py/orvane_py-stubs) describe
the module as it is: the same functions, class and methods, each with the
parameter names, kinds and defaults of its text signature, and results whose
TypedDicts name the keys the module returns."""
import ast
import inspect
import os
import re

import pytest

import orvane_py as ov

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "orvane_py-stubs", "__init__.pyi")
PYPROJECT = os.path.join(HERE, "..", "..", "pyproject.toml")

with open(STUB, encoding="utf-8") as f:
    TREE = ast.parse(f.read(), STUB)


def typed_dicts():
    """TypedDict name -> {key: required}, inherited keys included."""
    out = {}
    for node in TREE.body:
        if not isinstance(node, ast.ClassDef) or not node.bases:
            continue
        keys = {}
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id != "TypedDict":
                keys.update(out[base.id])
        total = all(not (k.arg == "total" and isinstance(k.value, ast.Constant) and k.value.value is False)
                    for k in node.keywords)
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                ann = item.annotation
                optional = isinstance(ann, ast.Subscript) and isinstance(ann.value, ast.Name) \
                    and ann.value.id == "NotRequired"
                keys[item.target.id] = total and not optional
        out[node.name] = keys
    return out


TYPED_DICTS = typed_dicts()
STUB_FUNCTIONS = {n.name: n for n in TREE.body if isinstance(n, ast.FunctionDef)}
# Classes without bases are the module's own; the others are TypedDicts.
STUB_CLASSES = {n.name: n for n in TREE.body if isinstance(n, ast.ClassDef) and not n.bases}
STUB_METHODS = {n.name: n for n in STUB_CLASSES["Registry"].body if isinstance(n, ast.FunctionDef)}


def stub_params(fn, method):
    args = fn.args
    assert not (args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg), fn.name
    params = args.args
    if method:
        assert params[0].arg == "self", fn.name
        params = params[1:]
    defaults = [inspect.Parameter.empty] * (len(params) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    return [(p.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for p, d in zip(params, defaults)]


def runtime_params(obj):
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def assert_same(stub, runtime):
    assert stub == runtime
    # 0 == False: a default must have the type of the module's as well.
    assert [type(d) for *_, d in stub] == [type(d) for *_, d in runtime]


def test_stub_names_the_module_s_callables():
    assert set(STUB_FUNCTIONS) | set(STUB_CLASSES) == {n for n in dir(ov) if not n.startswith("_")}
    assert set(STUB_METHODS) - {"__init__"} == {n for n in dir(ov.Registry) if not n.startswith("_")}


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_function_parameters_match(name):
    assert_same(stub_params(STUB_FUNCTIONS[name], method=False), runtime_params(getattr(ov, name)))


@pytest.mark.parametrize("name", sorted(STUB_METHODS))
def test_registry_method_parameters_match(name):
    # The constructor's parameters are the class's; a bound method's leave out its object.
    runtime = runtime_params(ov.Registry if name == "__init__" else getattr(ov.Registry(), name))
    assert_same(stub_params(STUB_METHODS[name], method=True), runtime)


def test_version_is_the_distribution_s():
    with open(PYPROJECT, encoding="utf-8") as f:
        version = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)
    assert ov.__version__ == version
    assert any(isinstance(n, ast.AnnAssign) and n.target.id == "__version__" for n in TREE.body)


# ---------------------------------------------------------------- result shapes

A = {"name": "Author", "collection": "authors", "idPrefix": "a", "fields": {"name": "string"},
     "relations": {"posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"}}}
P = {"name": "Post", "collection": "posts", "idPrefix": "p", "write": ["creator"],
     "fields": {"title": "string", "authorId": "string", "createdBy": "string"},
     "triggers": {"insert": [{"name": "notify", "fnRef": "notify", "args": {}}],
                  "schedule": [{"name": "sweep", "cron": "0 * * * *", "into": "Post", "op": "remove",
                                "condition": {"title": "x"}}]}}
READ = "Author { name posts { title } }"


@pytest.fixture(scope="module")
def blog():
    r = ov.Registry()
    # Posts at two places of one source, so that writes carry their write links.
    r.register_batch([{"defn": A, "location": {"source": "s1"}}, {"defn": P, "location": {"source": "s2"}},
                      {"defn": {**P, "replica": True}, "location": {"source": "s2", "database": "r"}}], None)
    return r


def loaded(r):
    return r.plan_load({"sources": {"main": {"kind": "MySQL", "databases": ["shop"]}}, "defs": ["d"]},
                       [{"rel": "shop/a.json", "defn": A}])[0]


def translated(r):
    return r.dialect_translate("pg", r.plan_query(READ)["commands"][0])


def inserted(r):
    return r.plan_insert("Post", {"title": "t"}, new_id="p1")


def federated(r, gql=READ, params=None):
    # Authors and posts at two sources: the posts come in a unit of their own.
    return r.plan_federated(gql, params, ds_config={"sources": {"s1": "mongo", "s2": "mongo"}})


# (TypedDict, how a result of that shape comes from the blog registry, id).
SHAPES = [
    ("SystemContext", lambda r: ov.system_context(), "system_context"),
    ("LoadItem", loaded, "plan_load"),
    ("Location", lambda r: loaded(r)["location"], "plan_load"),
    ("QueryPlan", lambda r: r.plan_query(READ), "plan_query"),
    ("QueryPlan", lambda r: r.plan_query("Author(limit: @l) { name posts { title } }", {"l": 2}), "plan_query-two-phase"),
    ("Postprocess", lambda r: r.plan_query(READ)["postprocess"], "plan_query"),
    ("CountQueryPlan", lambda r: r.plan_query_with_count(READ, total=3), "plan_query_with_count"),
    ("Page", lambda r: r.resolve_page(READ), "resolve_page"),
    ("PipelineBuild", lambda r: r.build_pipeline(READ), "build_pipeline"),
    ("Token", lambda r: r.build_pipeline(READ)["tokens"][0], "build_pipeline"),
    ("Items", lambda r: r.restore_sort_order([{"_id": 1}], [1]), "restore_sort_order"),
    ("PreparedItems", lambda r: r.prepare_query(r.plan_query(READ)["postprocess"], [{"_id": "a1"}]),
     "prepare_query"),
    ("ProcessedNode", lambda r: r.process_node(READ, {"_id": "a1"}), "process_node"),
    ("InjectedDepends", lambda r: r.inject_depends(READ), "inject_depends"),
    ("LocalReply", lambda r: r.local_eval({"a": [{"_id": 1}]}, {"kind": "find", "collection": "a"}), "local_eval"),
    ("Translation", translated, "dialect_translate"),
    ("SqlStatement", lambda r: translated(r)["stmts"][0], "dialect_translate"),
    ("RowShape", lambda r: translated(r)["stmts"][0]["rowShape"], "dialect_translate"),
    ("RowColumn", lambda r: translated(r)["stmts"][0]["rowShape"]["columns"][0], "dialect_translate"),
    ("Unsupported", lambda r: r.dialect_translate("sqlite", {
        "kind": "aggregate", "collection": "authors", "source": "s1",
        "pipeline": [{"$sort": {"posts": 1}}, {"$project": {"name": 1}}]})["unsupported"][0], "dialect_translate"),
    ("RawStatement", lambda r: r.raw_stmt_compile("sqlite", "SELECT :a", {"a": 1}), "raw_stmt_compile"),
    ("InsertPlan", inserted, "plan_insert"),
    ("TriggerStep", lambda r: inserted(r)["triggers"][0], "plan_insert"),
    ("TriggerCallback", lambda r: inserted(r)["triggers"][0]["callback"], "plan_insert"),
    ("WriteLinks", lambda r: inserted(r)["writeLinks"], "plan_insert"),
    ("LinkTarget", lambda r: inserted(r)["writeLinks"]["targets"][0], "plan_insert"),
    ("InsertManyPlan", lambda r: r.plan_insert_many("Post", [{"title": "t"}], new_ids=["p1"]), "plan_insert_many"),
    ("UpdatePlan", lambda r: r.plan_update("Post", {"_id": "p1"}, {"title": "u"}, ctx={"userId": "u"}),
     "plan_update-probe"),
    ("UpdatePlan", lambda r: r.plan_update("Post", {"_id": "p1"}, {"title": "u"}, ctx={"userId": "u"},
                                           probe_found=True, probe_doc={"_id": "p1", "createdBy": "u"}),
     "plan_update"),
    ("UpdateManyPlan", lambda r: r.plan_update_many("Post", {"title": "a"}, {"title": "u"}), "plan_update_many"),
    ("UpsertPlan", lambda r: r.plan_upsert("Post", {"_id": "p9"}, {"title": "u"}), "plan_upsert"),
    ("RemovePlan", lambda r: r.plan_remove("Post", {"_id": "p1"}, ctx={"userId": "u"}), "plan_remove-probe"),
    ("RemovePlan", lambda r: r.plan_remove("Post", {"title": "a"}), "plan_remove"),
    ("ArchivePlan", lambda r: r.plan_archive_docs("Post", [{"_id": "p1"}], now=3), "plan_archive_docs"),
    ("MutationPlan", lambda r: r.plan_mutation("Author", {"name": "n", "posts": [{"title": "t"}]},
                                               new_ids=["a1", "p2"]), "plan_mutation"),
    ("MutationStep", lambda r: r.plan_mutation("Author", {"name": "n"}, new_ids=["a1"])["steps"][0], "plan_mutation"),
    ("MutationStep", lambda r: r.plan_mutation("Author", {"name": "n", "posts": [{"title": "t"}]},
                                               new_ids=["a1", "p2"])["steps"][1], "plan_mutation-child"),
    ("Placeholder", lambda r: r.plan_mutation("Author", {"name": "n", "posts": [{"title": "t"}]},
                                              new_ids=["a1", "p2"])["steps"][1]["placeholders"][0], "plan_mutation"),
    ("ScheduleTrigger", lambda r: r.expand_schedule_triggers()[0], "expand_schedule_triggers"),
    ("FederatedPlan", federated, "plan_federated"),
    ("FederatedUnit", lambda r: federated(r)["sources"][1], "plan_federated"),
    ("Join", lambda r: federated(r)["join"], "plan_federated"),
    ("JoinEdge", lambda r: federated(r)["join"]["edges"][0], "plan_federated"),
    ("Link", lambda r: federated(r)["links"]["Post"][0], "plan_federated"),
    ("DegradedNotice", lambda r: federated(r, "Author { name posts(limit: @l) { title } }", {"l": 2})["degraded"][0],
     "plan_federated"),
]


@pytest.mark.parametrize("name,make", [s[:2] for s in SHAPES], ids=[f"{s[0]}-{s[2]}" for s in SHAPES])
def test_results_carry_the_keys_of_their_typed_dict(blog, name, make):
    value = make(blog)
    assert isinstance(value, dict)
    keys = TYPED_DICTS[name]
    required = {k for k, needed in keys.items() if needed}
    assert required <= set(value) <= set(keys), sorted(value)


def test_every_typed_dict_is_checked_against_a_result():
    assert {s[0] for s in SHAPES} == set(TYPED_DICTS)
