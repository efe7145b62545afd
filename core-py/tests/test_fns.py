"""Host functions: the map shared by a registry and its views, the bridge's
failure texts, re-entry, threads, and the methods that run them."""
import copy
import inspect
import subprocess
import sys
import textwrap

import pytest

import orvane_py as ov
from core_failure import failure

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"

# One synchronous computed field run under the key "f", one under its name.
MODEL = {"name": "M", "timestamps": False, "fields": {"i": "int"},
         "computes": {"a": {"fn": True, "fnRef": "f"}, "b": {"fn": True, "type": "int"}}}


@pytest.fixture
def reg():
    r = ov.Registry()
    r.register(MODEL)
    r.set_fn("b", lambda d: d.get("a"))
    return r


def run(r, fn):
    r.set_fn("f", fn)
    return r.apply_write_defaults("M", {})


# ---------------------------------------------------------------- the map


def test_views_share_one_map(reg):
    view = reg.with_policy({"requireContext": True})
    view.set_fn("f", lambda d: "from view")
    assert reg.apply_write_defaults("M", {}) == {"a": "from view", "b": "from view", "i": 0}
    reg.with_policy({}).set_fn("f", lambda d: "replaced")
    assert view.apply_write_defaults("M", {})["a"] == "replaced"
    reg.clear_fns()
    assert failure(lambda: view.apply_write_defaults("M", {})) == ("计算列 f 未注册同步实现", "other")


def test_keys_match_exactly_and_fn_ref_is_named(reg):
    reg.set_fn("F", lambda d: 1)
    assert failure(lambda: reg.apply_write_defaults("M", {})) == ("计算列 f 未注册同步实现", "other")


def test_set_fn_signature_and_argument_type(reg):
    assert str(inspect.signature(reg.set_fn)) == "(fn_ref, callback)"
    assert str(inspect.signature(reg.clear_fns)) == "()"
    assert ov.Registry.set_fn.__doc__.endswith("注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）")
    with pytest.raises(TypeError, match="fn_ref"):
        reg.set_fn(1, print)
    with pytest.raises(TypeError):
        reg.set_fn("f")


def test_replaced_callable_is_released_after_the_map(reg):
    # Its finaliser runs host code that needs the map: that must find it free.
    view = reg.with_policy({})
    seen = []

    class Finalised:
        def __call__(self, d):
            return 1

        def __del__(self):
            try:
                seen.append(view.apply_write_defaults("M", {"i": 1})["b"])
            except RuntimeError as e:
                seen.append(str(e))

    reg.set_fn("f", Finalised())
    reg.set_fn("f", lambda d: 2)  # b runs after the replacement a = 2
    reg.set_fn("f", Finalised())
    reg.clear_fns()  # b is gone too
    assert seen == [2, "计算列 f 未注册同步实现"]


# ---------------------------------------------------------------- failure texts


class Outer:
    class Nested(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


def raiser(exc):
    def fn(d):
        raise exc
    return fn


def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


cyclic = []
cyclic.append(cyclic)


@pytest.mark.parametrize("fn,message", [
    (raiser(ValueError("bad")), "ValueError: bad"),
    (raiser(Outer.Nested("x")), "Outer.Nested: x"),
    (raiser(BadStr()), "BadStr: <exception str() failed>"),
    (5, "TypeError: 'int' object is not callable"),
    (lambda: 1, None),
    (lambda d: {1, 2}, "TypeError: " + UNSUPPORTED),
    (lambda d: cyclic, None),
    (lambda d: deep(5000), None),
], ids=["exception", "qualified-name", "str-fails", "not-callable", "wrong-arity", "set-result",
        "cyclic-result", "deep-result"])
def test_exceptions_become_failure_texts(reg, fn, message):
    text, code = failure(lambda: run(reg, fn))
    assert code == "other"
    if message is None:
        assert text.startswith("TypeError: ")
    else:
        assert text == message
    assert run(reg, lambda d: 1)["a"] == 1  # the map was given back


class Fatal(BaseException):
    pass


class InterruptedStr(Exception):
    def __str__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Fatal(), MemoryError(), InterruptedStr()],
                         ids=["keyboard-interrupt", "system-exit", "base-exception", "memory-error",
                              "interrupted-str"])
def test_other_exceptions_propagate_unchanged(reg, exc):
    calls = []
    reg.set_fn("b", lambda d: calls.append(d))
    with pytest.raises(BaseException) as e:
        run(reg, raiser(exc))
    if isinstance(exc, InterruptedStr):
        assert type(e.value) is KeyboardInterrupt
    else:
        assert e.value is exc
    assert calls == []  # the operation was abandoned at that field
    assert run(reg, lambda d: 1)["a"] == 1


def test_nan_result_is_none(reg):
    assert run(reg, lambda d: float("nan"))["a"] is None


# ---------------------------------------------------------------- re-entry


@pytest.mark.parametrize("inner", [
    lambda r, v: r.apply_write_defaults("M", {}),
    lambda r, v: v.apply_write_defaults("M", {}),
    lambda r, v: r.set_fn("g", print),
    lambda r, v: v.set_fn("g", print),
    lambda r, v: v.clear_fns(),
    lambda r, v: v.process_node("M { a }", {}),
], ids=["same-object", "view", "set-fn-same-object", "set-fn-view", "clear-fns-view", "process-node-view"])
def test_reentry_fails_at_once_with_the_in_use_error(reg, inner):
    view = reg.with_policy({})
    caught = []

    def fn(d):
        try:
            inner(reg, view)
        except RuntimeError as e:
            caught.append(e)
            raise

    assert failure(lambda: run(reg, fn)) == ("RuntimeError: Already borrowed", "other")
    assert [str(e) for e in caught] == ["Already borrowed"]
    assert not hasattr(caught[0], "code")
    assert run(reg, lambda d: 1)["a"] == 1


def test_methods_without_the_map_stay_callable_from_a_host_function(reg):
    def fn(d):
        view = reg.with_policy({})
        return [reg.async_fn_refs("M"), reg.can_read("M"), view.list(), reg.has("M"),
                reg.inject_depends("M")["relDeps"], view.strip_dep_injected(None, [1])]

    assert run(reg, fn)["a"] == [[], True, ["M", "MDeleted"], True, [], {"items": [1]}]


def test_a_call_waits_for_the_map_held_by_another_thread():
    # In a subprocess with a timeout: a deadlock fails the test instead of
    # hanging the run.
    script = textwrap.dedent("""
        import threading, time
        import orvane_py as ov
        reg = ov.Registry()
        reg.register({"name": "M", "computes": {"a": {"fn": True}}})
        events, entered, results = [], threading.Event(), {}
        started = {"B": threading.Event(), "C": threading.Event()}

        def holder(d):
            events.append("A holds")
            entered.set()
            for e in started.values():
                e.wait()
            time.sleep(0.2)  # B and C reach the map meanwhile and must wait, not fail
            events.append("A returns")
            return "A"

        reg.set_fn("a", holder)

        def other(name, call):
            entered.wait()
            events.append(name + " starts")
            started[name].set()
            try:
                results[name] = call()
            except Exception as e:
                results[name] = repr(e)
            events.append(name + " done")

        b = threading.Thread(target=other, args=("B", lambda v=reg.with_policy({}): v.apply_write_defaults("M", {"x": 1})))
        c = threading.Thread(target=other, args=("C", lambda v=reg.with_policy({}): v.set_fn("z", print)))
        b.start(); c.start()
        a = reg.apply_write_defaults("M", {})
        events.append("A done")
        b.join(); c.join()
        assert a == {"a": "A"}, a
        assert results == {"B": {"a": "A", "x": 1}, "C": None}, results
        assert events.index("A returns") < events.index("B done") and events.index("A returns") < events.index("C done"), events
        assert events.index("B starts") < events.index("A returns"), events
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---------------------------------------------------------------- apply_write_defaults


def test_unknown_model_is_reported_before_doc_is_converted(reg):
    assert failure(lambda: reg.apply_write_defaults("Nope", {1, 2})) == ("Schema 未注册: Nope", "other")
    with pytest.raises(TypeError):
        reg.apply_write_defaults("M", {1, 2})
    with pytest.raises(TypeError):
        reg.apply_write_defaults("M")


@pytest.mark.parametrize("doc", [None, [1, {}], 5, "s"], ids=["none", "list", "number", "text"])
def test_non_documents_come_back_without_calls(reg, doc):
    calls = []
    assert run(reg, lambda d: calls.append(d)) == {"a": None, "b": None, "i": 0}
    calls.clear()
    assert reg.apply_write_defaults("M", doc) == doc
    assert calls == []


def test_defaults_then_computes_in_key_order():
    r = ov.Registry()
    r.register({"name": "P", "timestamps": False,
                "fields": {"n": {"type": "int", "default": None}, "s": "string", "x": "number",
                           "o": {"type": "object", "fields": {"k": {"type": "object", "fields": {"z": "boolean"}}}}},
                "computes": {"b": {"fn": True, "fnRef": "seen"}, "a": {"fn": True, "type": "int", "fnRef": "nil"}}})
    r.set_fn("nil", lambda d: None)
    r.set_fn("seen", lambda d: sorted(d))
    assert r.apply_write_defaults("P", {"s": "kept"}) == {
        "a": None, "b": ["a", "n", "o", "s"], "n": None, "o": {"k": {"z": False}}, "s": "kept"}


# Each function is handed the document with the results of the functions
# before it, as they were read back, and none the context may not read: the
# admin's "b" is set aside for a member, stored value and result alike.
STAGED = {"name": "S", "timestamps": False, "fields": {"i": "int"},
          "computes": {"a": {"fn": True, "fnRef": "pair"}, "b": {"fn": True, "fnRef": "bee", "read": ["admin"]},
                       "c": {"fn": True, "fnRef": "keys"}, "d": {"fn": True, "fnRef": "keys"}}}
PAIR = [1, {"k": 2}]


@pytest.mark.parametrize("ctx, b_shown", [(None, True), ({"userId": "a1", "roles": ["admin"]}, True),
                                          ({"userId": "m1", "roles": ["member"]}, False)],
                         ids=["no-context", "admin", "member"])
def test_each_function_is_handed_the_results_before_it(ctx, b_shown):
    r = ov.Registry()
    r.register(STAGED)
    handed = []

    def recording(result):
        return lambda d: handed.append(copy.deepcopy(d)) or result(d)

    r.set_fn("pair", recording(lambda d: (1, {"k": 2})))  # a tuple reads back as a list
    r.set_fn("bee", recording(lambda d: "B"))
    r.set_fn("keys", recording(sorted))
    out = r.apply_write_defaults("S", {"i": 1, "a": "stale", "b": "stored"}, ctx)
    b = {"b": "B"} if b_shown else {}
    assert handed == [
        {"i": 1, "a": "stale", **({"b": "stored"} if b_shown else {})},
        {"i": 1, "a": PAIR, **({"b": "stored"} if b_shown else {})},
        {"i": 1, "a": PAIR, **b},
        {"i": 1, "a": PAIR, **b, "c": sorted(["a", "i", *b])},
    ]
    assert out == {"i": 1, "a": PAIR, **b, "c": sorted(["a", "i", *b]), "d": sorted(["a", "c", "i", *b])}


# ---------------------------------------------------------------- async_fn_refs


def test_async_fn_refs_filter_by_read_rule():
    r = ov.Registry()
    r.register({"name": "A", "computes": {"x": {"asyncFn": True, "fnRef": "fx", "read": ["staff"]},
                                          "y": {"asyncFn": True}, "z": {"fn": True}}})
    assert r.async_fn_refs("A") == ["fx", "y"]
    assert r.async_fn_refs("A", {"role": "user"}) == ["y"]
    assert r.async_fn_refs("A", ctx={"roles": ["staff"]}) == ["fx", "y"]
    assert failure(lambda: r.async_fn_refs("Unknown")) == ("Schema 未注册: Unknown", "other")
