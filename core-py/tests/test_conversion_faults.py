"""Conversion under hostile conditions: host code that calls back into the
module while its value is being converted, threads with small stacks, and
memory running out. Each case runs in its own interpreter so that a crash
shows as a failed test rather than a dead test run."""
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


def run(body, timeout=120):
    env = dict(os.environ)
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


# A result deeper than the conversion bound, made by the core from JSON text,
# converted in a thread whose stack runs short before the bound is reached:
# what the failed conversion leaves must be freed without a stack overflow.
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
    (DEEP_RESULT_IN_SMALL_THREAD, {"RecursionError", "TypeError"}),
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
