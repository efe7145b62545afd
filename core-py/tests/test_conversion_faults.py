"""Calls under hostile conditions: host code that calls back into the module
while its value is being converted, threads with small stacks (in conversion
and in the planner's own walks), and memory running out anywhere in a call.
Each case runs in its own interpreter so that a crash shows as a failed test
rather than a dead test run."""
import os
import subprocess
import sys
import textwrap

import pytest

import orvane_py as ov

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = textwrap.dedent("""
    import itertools, resource, sys, threading
    import orvane_py as ov

    reg = ov.Registry()
    reg.register({"name": "Doc"})

    def roundtrip(value):
        return reg.filter_writable_data("Doc", None, value)

    def nested(depth, innermost=None):
        v = [] if innermost is None else [innermost]
        for _ in range(depth - 1):
            v = [v]
        return v

    def limit_memory(extra):
        pages = int(open("/proc/self/statm").read().split()[0])
        total = pages * resource.getpagesize() + extra
        resource.setrlimit(resource.RLIMIT_AS, (total, total))

    def outcome(call):
        try:
            call()
            return "ok"
        except Exception as e:
            return type(e).__name__ + ": " + str(e)
""")


def run(body, timeout=120, **env_extra):
    env = dict(os.environ, **env_extra)
    # The child imports the very module under test.
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(ov.__file__), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"child died ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.strip().splitlines()


DEPTH_ERROR = "TypeError: 嵌套深度超过上限 1000 层，拒绝转换"

# A dict key whose str() converts a deep value that again holds such a key:
# every nested conversion must continue the outer one's depth.
REENTRY = """
    class Key:
        def __str__(self):
            roundtrip(nested({depth}, {{Key(): 1}}))
            return "k"

    print(outcome(lambda: roundtrip({{Key(): 1}})))
"""


IN_SMALL_THREAD = """
    out = []
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=lambda: out.append(outcome(lambda: roundtrip(nested({depth})))))
    t.start()
    t.join()
    print(out[0].split(":")[0])
"""


# A value far deeper than the conversion bound, made by the core from JSON
# text in a thread whose stack runs short: refused before it is converted
# back, and freed without a stack overflow.
DEEP_RESULT_IN_SMALL_THREAD = """
    out = []
    threading.stack_size(256 * 1024)
    deep = "[" * 100_000 + "]" * 100_000
    shape = {"columns": [{"alias": "m", "path": ["m"], "json": True}]}
    t = threading.Thread(target=lambda: out.append(outcome(lambda: reg.restore_rows(shape, [{"m": deep}]))))
    t.start()
    t.join()
    print(out[0].split(":")[0])
"""


@pytest.mark.parametrize("body,expected", [
    (REENTRY.format(depth=990), {DEPTH_ERROR}),
    (REENTRY.format(depth=100), {DEPTH_ERROR}),
    # Re-entry through a list subclass's iteration.
    ("""
    class Endless(list):
        def __iter__(self):
            roundtrip(nested(100, Endless()))
            return iter(())

    print(outcome(lambda: roundtrip(Endless())))
    """, {DEPTH_ERROR}),
    # A deep value, converted into and out of the module, in a thread whose
    # stack cannot hold what the main thread's can; a shallow one still converts.
    (IN_SMALL_THREAD.format(depth=998), {"ok", "RecursionError"}),
    (IN_SMALL_THREAD.format(depth=20), {"ok"}),
    (DEEP_RESULT_IN_SMALL_THREAD, {"RecursionError", "RuntimeError"}),
], ids=["reentry-990-deep", "reentry-100-deep", "reentry-by-iteration", "small-thread-stack-deep",
        "small-thread-stack-shallow", "small-thread-deep-result"])
def test_deep_or_reentrant_conversion_raises_instead_of_crashing(body, expected):
    assert run(body)[-1] in expected


def test_plain_values_keep_the_full_depth_after_a_refused_reentry():
    # The count goes back to zero once the re-entrant attempt has failed.
    assert run(REENTRY.format(depth=100) + """
    print(outcome(lambda: roundtrip(nested(1000))))
    """) == [DEPTH_ERROR, "ok"]


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator aborts instead of failing an allocation")
@pytest.mark.parametrize("body", [
    # A list subclass that never ends fills memory while it is converted.
    """
    class Endless(list):
        def __iter__(self):
            return itertools.repeat(1)

    limit_memory(512 << 20)
    print(outcome(lambda: roundtrip({"a": [1, {"b": Endless()}]})))
    """,
    """
    class Endless(list):
        def __iter__(self):
            return itertools.count()

    limit_memory(512 << 20)
    print(outcome(lambda: reg.register({"name": "Big", "indexes": Endless()})))
    assert reg.list() == ["Doc", "DocDeleted"], reg.list()
    """,
    # A URL template that expands past the memory there is.
    """
    cfg = {"pathTemplate": "{key}" * (1 << 22), "vars": {"key": "x" * 4096}}
    limit_memory(512 << 20)
    print(outcome(lambda: ov.resource_compose_url("ab", cfg)))
    """,
    # A result whose Python form is larger than its JSON value: the memory
    # runs out while the result is built, after the value converted in.
    """
    value = [1.5] * (8 << 20)
    limit_memory(200 << 20)
    print(outcome(lambda: roundtrip(value)))
    """,
], ids=["endless-list", "endless-definition", "url-template", "large-result"])
def test_exhausted_memory_raises_memory_error(body):
    failed, after = run(body + """
    print(outcome(lambda: roundtrip([{"still": "working"}])))
    """)
    assert failed.startswith("MemoryError")
    assert after == "ok"


# Each method that builds or frees large values, run under address-space caps
# from a sliver of what it needs to all of it: every attempt raises
# MemoryError or gives the uncapped answer, never ends the process, and leaves
# the registry answering as before. Each cap is set above what the child
# holds before the attempt, so that it lands inside the call.
OUT_OF_MEMORY = """
    import ctypes, gc
    reg.register({{"name": "Post", "collection": "posts", "idPrefix": "p",
                   "fields": {{"title": "string", "authorId": "string", "views": "int"}}}})
    SEED = ["Doc", "DocDeleted", "Post", "PostDeleted"]

    def reset():
        pass

    def state():
        return reg.list(), reg.plan_query("Post(condition: @c) {{ title views }}", {{"c": {{"views": 1}}}})

    def vm(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    def posts(n):
        return [{{"_id": f"p{{i}}", "title": f"title {{i}}", "authorId": f"u{{i % 2000}}", "views": i}}
                for i in range(n)]

    {setup}

    run_call = call
    if IN_THREAD:
        # A thread of the host's own, readied by its first call before the
        # caps; it runs each capped call while the main thread waits.
        import queue
        asks, answers = queue.Queue(), queue.Queue()
        def worker():
            reg.list()
            while (ask := asks.get()) is not None:
                try:
                    answers.put(("ok", ask()))
                except MemoryError:
                    answers.put(("MemoryError", None))
        t = threading.Thread(target=worker)
        t.start()
        def run_call():
            asks.put(call)
            outcome, result = answers.get()
            if outcome == "MemoryError":
                raise MemoryError
            return result

    unlimited = resource.getrlimit(resource.RLIMIT_AS)
    expected = call()
    settled = state()
    trim = ctypes.CDLL(None).malloc_trim

    def attempt(extra):
        reset()
        as_it_was = state()
        gc.collect()
        trim(0)
        resource.setrlimit(resource.RLIMIT_AS, (vm("VmSize:") + extra, unlimited[1]))
        try:
            result, outcome = run_call(), "ok"
        except MemoryError:
            result, outcome = None, "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, unlimited)
        if outcome == "ok":
            assert result == expected, extra
            assert state() == settled, extra
        else:
            assert state() == as_it_was, extra
        print(outcome)
        return outcome

    # Caps doubling from 256 KiB until the call fits, then halving the gap
    # between the last that did not and the first that did: those run out
    # late in the call.
    short, enough = 0, 256 << 10
    while attempt(enough) == "MemoryError" and enough < (4 << 30):
        short, enough = enough, 2 * enough
    for _ in range(3):
        middle = (short + enough) // 2
        if attempt(middle) == "ok":
            enough = middle
        else:
            short = middle
    reset()
    assert run_call() == expected and state() == settled
    if IN_THREAD:
        asks.put(None)
        t.join()
"""

LARGE_CALLS = {
    "plan_insert_many": """
        docs = [{"title": f"t{i}", "authorId": f"u{i % 50}", "views": i} for i in range(5_000)]
        ids = [f"n{i}" for i in range(5_000)]
        call = lambda: reg.plan_insert_many("Post", docs, 1, ids)
    """,
    "register_batch": """
        items = [{"defn": {"name": f"M{i}", "fields": {"a": "string", "b": {"type": "int", "default": 3}},
                           "read": ["member"], "indexes": [{"fields": {"a": 1}}]},
                  "location": {"source": f"s{i % 4}"}} for i in range(2_000)]
        call = lambda: reg.register_batch(items, None)

        def reset():
            if reg.list() != SEED:
                reg.clear_schemas()
                reg.register({"name": "Doc"})
                reg.register({"name": "Post", "collection": "posts", "idPrefix": "p",
                              "fields": {"title": "string", "authorId": "string", "views": "int"}})
    """,
    "restore_rows": """
        shape = {"columns": [{"alias": "_id", "path": ["_id"]}, {"alias": "name", "path": ["name"]},
                             {"alias": "p_id", "path": ["posts", "_id"], "isArray": True},
                             {"alias": "p_t", "path": ["posts", "title"], "isArray": True}]}
        rows = [{"_id": i // 5, "name": "n", "p_id": i, "p_t": "t"} for i in range(50_000)]
        call = lambda: reg.restore_rows(shape, rows)
    """,
    "plan_query": """
        ids = {"c": {"_id": {"$in": [f"p{i}" for i in range(50_000)]}, "views": {"$gt": 2}}}
        call = lambda: reg.plan_query("Post(condition: @c, sort: @s) { title views }",
                                      dict(ids, s={"views": -1}))
    """,
    "dialect_translate": """
        cmd = {"kind": "find", "collection": "posts",
               "filter": {"_id": {"$in": [f"p{i}" for i in range(50_000)]}, "views": {"$gt": 2}},
               "projection": {"title": 1, "views": 1}}
        call = lambda: reg.dialect_translate("postgres", cmd)
    """,
    "local_eval": """
        snapshot = {"posts": posts(50_000)}
        cmd = {"kind": "aggregate", "collection": "posts",
               "pipeline": [{"$match": {"views": {"$gte": 10}}}, {"$sort": {"authorId": 1, "views": -1}}]}
        call = lambda: reg.local_eval(snapshot, cmd)
    """,
    "merge_federated": """
        plan = {"sources": [{"key": "0"}, {"key": "1"}],
                "join": {"type": "hash", "edges": [{"rel": "author", "cardinality": "one", "local": "authorId",
                                                    "foreign": "_id", "key": "1", "path": []}]}}
        results = [posts(20_000), [{"_id": f"u{i}", "name": f"user {i}"} for i in range(2_000)]]
        call = lambda: reg.merge_federated(plan, results)
    """,
}


# Every method on the importing thread; a reading and a registering one on a
# thread of the host's, readied by its first call.
LARGE_CALL_CASES = [(method, False) for method in LARGE_CALLS] + [("restore_rows", True), ("register_batch", True)]


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer reserves more address space than any cap allows")
@pytest.mark.parametrize("method,in_thread", LARGE_CALL_CASES,
                         ids=[f"{m}-{'host' if t else 'importing'}-thread" for m, t in LARGE_CALL_CASES])
def test_running_out_of_memory_in_a_large_call(method, in_thread):
    body = f"IN_THREAD = {in_thread}\n" + textwrap.dedent(OUT_OF_MEMORY).format(
        setup=textwrap.dedent(LARGE_CALLS[method]))
    # One arena for every thread: a thread's own arena reserves its address
    # space in advance, where no cap would reach it.
    outcomes = run(body, MALLOC_ARENA_MAX="1")
    assert set(outcomes) <= {"ok", "MemoryError"}, outcomes
    assert "MemoryError" in outcomes, outcomes


# Input within every depth bound whose walk in the planner itself (not in
# conversion) is the deepest: on a thread whose stack cannot hold it, the
# walk stops with RecursionError; on the main thread's stack it answers.
DEEP_WALKS = {
    "translate-255-level-and": """
        flt = {"a": 1}
        for _ in range(254):
            flt = {"$and": [flt]}
        call = lambda: reg.dialect_translate("postgres", {"kind": "find", "collection": "docs", "filter": flt})
    """,
    # The operand is written as JSON text from the innermost level.
    "translate-150-level-and-over-a-400-deep-value": """
        reg.register({"name": "Deep", "collection": "deep", "fields": {"meta": "object"}})
        value = {}
        for _ in range(399):
            value = {"k": value}
        flt = {"meta": value}
        for _ in range(150):
            flt = {"$and": [flt]}
        call = lambda: reg.dialect_translate("postgres", {"kind": "find", "collection": "deep", "filter": flt})
    """,
    "local-250-level-expression": """
        expr = "$a"
        for _ in range(249):
            expr = {"$ifNull": [expr, 0]}
        call = lambda: reg.local_eval({"docs": [{"_id": 1, "a": 2}]},
                                      {"kind": "aggregate", "collection": "docs",
                                       "pipeline": [{"$project": {"x": expr}}]})
    """,
    "local-250-level-filter": """
        flt = {"a": 2}
        for _ in range(249):
            flt = {"$or": [flt]}
        call = lambda: reg.local_eval({"docs": [{"_id": 1, "a": 2}]},
                                      {"kind": "find", "collection": "docs", "filter": flt})
    """,
}


def outcomes_on_stacks(setup, kibs):
    """What `call`, made by `setup` beside a registered Docs model, gives on
    a thread of each stack size (the exception's name alone), then on the
    main thread."""
    return run(textwrap.dedent("""
        reg.register({"name": "Docs", "collection": "docs", "fields": {"a": "int"}})

        def nested_under(key, inner, levels):
            for _ in range(levels):
                inner = {key: inner}
            return inner
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        for kib in {tuple(kibs)!r}:
            out = []
            threading.stack_size(kib * 1024)
            t = threading.Thread(target=lambda: out.append(outcome(call)))
            t.start()
            t.join()
            print(out[0].split(":")[0])
        print(outcome(call))
    """))


@pytest.mark.parametrize("walk", list(DEEP_WALKS))
def test_deep_walks_on_small_thread_stacks(walk):
    outcomes = outcomes_on_stacks(DEEP_WALKS[walk], (512, 768, 1024))
    assert set(outcomes[:-1]) <= {"ok", "RecursionError"}, outcomes
    assert outcomes[-1] == "ok", outcomes


# The every-row rule's walk, within its 256-level bound, as each planner
# and trigger registration ask it, beside other walks of the planner: on a
# thread of any stack size the README allows the walk answers or raises
# RecursionError; on the main thread it answers.
SMALL_STACK_WALKS = {
    "remove-250-negations": """
        cond = {"_id": nested_under("$not", {"$eq": None}, 250)}
        call = lambda: reg.plan_remove("Docs", cond, ctx={"internal": True})
    """,
    "update-many-250-negations": """
        cond = {"_id": nested_under("$not", {"$eq": None}, 250)}
        call = lambda: reg.plan_update_many("Docs", cond, {"a": 1}, ctx={"internal": True})
    """,
    "update-250-level-nor": """
        cond = {"a": 1}
        for _ in range(250):
            cond = {"$nor": [cond]}
        call = lambda: reg.plan_update("Docs", cond, {"a": 1}, ctx={"internal": True})
    """,
    "trigger-250-level-expression": """
        expr = nested_under("$not", "$a", 250)
        trigger = {"name": "Clock", "collection": "clocks", "fields": {"at": "number"},
                   "triggers": {"schedule": [{"into": "Docs", "op": "remove", "cron": "0 * * * *",
                                              "condition": {"$expr": expr, "a": 1}}]}}

        def call():
            fresh = ov.Registry()
            fresh.register({"name": "Docs", "collection": "docs", "fields": {"a": "int"}})
            fresh.register(trigger)
    """,
    "query-60-level-or": """
        cond = {"a": 2}
        for _ in range(59):
            cond = {"$or": [cond]}
        call = lambda: reg.plan_query("Docs(condition: @c) { a }", {"c": cond})
    """,
    "local-250-level-filter": """
        flt = {"a": 2}
        for _ in range(249):
            flt = {"$or": [flt]}
        call = lambda: reg.local_eval({"docs": [{"_id": 1, "a": 2}]},
                                      {"kind": "find", "collection": "docs", "filter": flt})
    """,
    "translate-250-level-and": """
        flt = {"a": 1}
        for _ in range(249):
            flt = {"$and": [flt]}
        call = lambda: reg.dialect_translate("postgres", {"kind": "find", "collection": "docs", "filter": flt})
    """,
    "restore-250-level-shape": """
        shape = {"columns": [{"alias": "a"}]}
        for _ in range(250):
            shape = {"columns": [{"alias": "a", "subShape": shape}]}
        call = lambda: reg.restore_rows(shape, [{"a": None}])
    """,
}


@pytest.mark.parametrize("walk", list(SMALL_STACK_WALKS))
def test_every_walk_keeps_to_small_thread_stacks(walk):
    outcomes = outcomes_on_stacks(SMALL_STACK_WALKS[walk], (128, 256, 1024))
    assert set(outcomes[:-1]) <= {"ok", "RecursionError"}, outcomes
    assert outcomes[-1] == "ok", outcomes
