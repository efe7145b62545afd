"""Registries whose host functions refer back to them are freed by the cycle
collector, also while calls hold the map."""
import gc
import weakref

import orvane_py as ov

MODEL = {"name": "M", "timestamps": False, "computes": {"a": {"fn": True}}}


def cyclic_registry():
    r = ov.Registry()
    r.register(MODEL)
    v = r.with_policy({})
    fn = lambda d: (r, v) and 1  # noqa: E731 - the ordinary way a host writes one
    r.set_fn("a", fn)
    return [weakref.ref(r), weakref.ref(v), weakref.ref(fn)]


def test_registries_caught_in_cycles_with_their_host_functions_are_freed():
    refs = [w for _ in range(1000) for w in cyclic_registry()]
    gc.collect()
    assert sum(w() is not None for w in refs) == 0


def test_collection_inside_a_host_function_holding_the_map():
    held = {}

    def collect(d):
        # Leave the registries reachable only through the call and the cycle,
        # make more garbage cycles, and collect.
        held.clear()
        refs.extend(w for _ in range(50) for w in cyclic_registry())
        gc.collect()
        alive_during_call.extend(w() is not None for w in mine)
        return "collected"

    def make():
        r = ov.Registry()
        r.register(MODEL)
        r.set_fn("a", lambda d: (r, collect(d))[1])
        held["view"] = r.with_policy({})
        return [weakref.ref(r), weakref.ref(held["view"])]

    refs, alive_during_call = [], []
    mine = make()
    assert held["view"].apply_write_defaults("M", {}) == {"a": "collected"}
    assert held == {} and alive_during_call == [True, True]
    gc.collect()
    assert sum(w() is not None for w in refs + mine) == 0


def test_finaliser_in_a_cycle_may_still_use_the_registry():
    results = []

    class Callback:
        def __init__(self, reg):
            self.reg = reg

        def __call__(self, d):
            return 2

        def __del__(self):
            results.append(self.reg.apply_write_defaults("M", {}))

    r = ov.Registry()
    r.register(MODEL)
    r.set_fn("a", Callback(r))
    w = weakref.ref(r)
    del r
    gc.collect()
    assert results == [{"a": 2}]
    gc.collect()
    assert w() is None
