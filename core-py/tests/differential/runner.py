"""Plans a case once and runs the plan on every executor. A read's outcome is
what the plan gives; a write's is what the write hands back and the contents
of every collection afterwards, read back through one planned find."""
from __future__ import annotations

import orvane_py as ov

from generator import query_text
from schema import FEDERATED, FEDERATED_AT, MODELS, POLICY

# The planned finds that read a store's contents back after a write.
CONTENTS = {
    "users": "User { name age active tags meta handle }",
    "posts": "Post { title score createdAt authorId views meta }",
    "users_deleted": "UserDeleted { name age active tags meta handle deletedAt }",
    "posts_deleted": "PostDeleted { title score createdAt authorId views meta deletedAt }",
}


def make_registry():
    reg = ov.Registry()
    for m in MODELS.values():
        reg.register(m)
    reg.register_batch([{"defn": FEDERATED[name], "location": {"source": FEDERATED_AT[name]}}
                        for name in FEDERATED], None)
    reg.set_rbac(POLICY)
    return reg


class Refused(Exception):
    """Planning refused the case; no executor runs it."""


def _plan(call):
    try:
        return call()
    except (RuntimeError, OverflowError) as e:  # an integer no store holds (past 2^64 - 1) overflows
        raise Refused(str(e)) from e


# ---------------------------------------------------------------- planners
# Each row: plan(reg, case) -> plan, run(executor, plan, reg, case) -> value.

def _plan_read(method):
    def plan(reg, case):
        text, params = query_text(case)
        return _plan(lambda: getattr(reg, method)(text, params, case.get("ctx")))
    return plan


def _run_read(ex, plan, reg, case):
    return ex.run_plan(plan)


def _run_read_with_count(ex, plan, reg, case):
    return {"items": ex.run_plan(plan), "total": ex.command(plan["countCommand"])}


def _plan_count(reg, case):
    return _plan(lambda: reg.plan_count(case["model"], case["condition"] or None, case.get("ctx")))


def _plan_federated(reg, case):
    text, params = query_text(dict(case, model=FEDERATED[case["model"]]["name"]))
    return _plan(lambda: reg.plan_federated(text, params))


def _run_federated(ex, plan, reg, case):
    """Each unit at its link (every executor holds both sources' tables),
    then the merge and the root's post-processing."""
    results = [ex.run_plan({"mode": u["mode"], "commands": u["commands"], "sort": u["sort"]})
               for u in plan["sources"]]
    return ex.finish(reg.merge_federated(plan, results), plan["postprocess"])


def _run_command(ex, plan, reg, case):
    return ex.command(plan)


def _write_plan(method, *keys):
    def plan(reg, case):
        args = {k: case[k] for k in keys if k in case}
        first = _plan(lambda: getattr(reg, method)(case["model"], **args))
        if "needsProbe" not in first:
            return first
        # A row condition of the caller's grants: the host answers the probe
        # from the store, which every executor holds alike before the write.
        found = reg.local_eval(case["docs"], first["needsProbe"])["result"]
        return _plan(lambda: getattr(reg, method)(case["model"], **args, probe_found=found is not None,
                                                  probe_doc=found))
    return plan


def _insert_many_plan(reg, case):
    return _plan(lambda: reg.plan_insert_many(case["model"], case["data"], now=case["now"], new_ids=case["new_ids"],
                                              ctx=case.get("ctx")))


def _run_write(ex, plan, reg, case):
    ex.write(plan["command"])
    return None


def _run_find_one_and_update(ex, plan, reg, case):
    """The document a findOneAndUpdate hands back; the other writes answer in
    each store's own form, so only their effect is compared."""
    return ex.write(plan["command"])


def _run_remove(ex, plan, reg, case):
    found = ex.command(plan["findCommand"])
    if plan.get("archiveCollection") and found:
        archive = reg.plan_archive_docs(case["model"], found, now=case["now"])
        ex.write(archive["command"])
    ex.write(plan["deleteCommand"])
    return None


PLANNERS = {
    "query": (_plan_read("plan_query"), _run_read),
    "query_one": (_plan_read("plan_query_one"), _run_read),
    "query_with_count": (_plan_read("plan_query_with_count"), _run_read_with_count),
    "count": (_plan_count, _run_command),
    "group": (_plan_read("plan_query"), _run_read),
    "group_with_count": (_plan_read("plan_query_with_count"), _run_read_with_count),
    "federated": (_plan_federated, _run_federated),
    "pipeline": (_plan_read("plan_query"), _run_read),
    "insert": (_write_plan("plan_insert", "data", "now", "new_id", "ctx"), _run_write),
    "insert_many": (_insert_many_plan, _run_write),
    "update": (_write_plan("plan_update", "condition", "data", "options", "now", "ctx"), _run_find_one_and_update),
    "update_many": (_write_plan("plan_update_many", "condition", "data", "now", "ctx"), _run_write),
    "upsert": (_write_plan("plan_upsert", "condition", "data", "now", "new_id", "ctx"), _run_find_one_and_update),
    "remove": (_write_plan("plan_remove", "condition", "ctx"), _run_remove),
}
WRITES = {"insert", "insert_many", "update", "update_many", "upsert", "remove"}


def plan_case(reg, case):
    """The case's plan; raises Refused when planning refuses it."""
    return PLANNERS[case["op"]][0](reg, case)


def contents(ex, reg):
    out = {}
    for coll, text in CONTENTS.items():
        out[coll] = ex.run_plan(reg.plan_query(text))
    return out


def run_on(ex, reg, case, plan):
    """("ok", value) or ("error", message) for one executor."""
    ex.warnings = []
    try:
        ex.load(case["docs"])
        value = PLANNERS[case["op"]][1](ex, plan, reg, case)
        if case["op"] in WRITES:
            value = {"returned": value, "contents": contents(ex, reg)}
        return ("ok", value)
    except Exception as e:  # noqa: BLE001 - any failure of an executor is its outcome
        ex._loaded = None  # a failed write may have left anything behind
        return ("error", f"{type(e).__name__}: {e}")
