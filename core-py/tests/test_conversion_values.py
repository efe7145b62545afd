"""Awkward values crossing into the module and back, through both ways a
result is built: from a value the method keeps (copied) and from one it hands
over (consumed). A fast path for a common shape of value must give exactly
what the general path gives: the same text, numbers and types, and dict keys
in ascending byte order."""
import math

import pytest

import orvane_py as ov


@pytest.fixture(params=["consumed", "copied"])
def through(request):
    reg = ov.Registry()
    reg.register({"name": "Doc"})
    if request.param == "consumed":
        return lambda value: reg.filter_writable_data("Doc", None, value)
    # Without a context the filter comes back as a copy of the one given.
    return lambda value: reg.merge_owner_condition("Doc", None, value)


def byte_order(d):
    return sorted(d, key=lambda k: k.encode("utf-8"))


def assert_same(got, want):
    assert type(got) is type(want), (got, want)
    if isinstance(want, dict):
        assert list(got) == byte_order(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, list):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, float):
        assert got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
    else:
        assert got == want


ASCII_WORDS = {f"len{n}": "x" * n for n in (0, 1, 7, 8, 9, 15, 16, 17, 64)}

CASES = [
    ("ascii-lengths", ASCII_WORDS),
    # A non-ASCII character in the first, a later and the last eight-byte word.
    ("non-ascii-at-word-edges", ["é" + "a" * 15, "a" * 8 + "é", "a" * 15 + "é", "a" * 7 + "é" + "b"]),
    ("latin1-bmp-astral", ["Zoë", "数据访问", "𝄞 and 😀", "\u0080\u07ff\u0800\uffff\U00010000\U0010ffff"]),
    ("control-and-replacement-chars", ["a\x00b", "\x7f", "\ufffd", "\n\t\"\\"]),
    ("keys-needing-escapes", {"a\"b": 1, "back\\slash": 2, "new\nline": 3, "": 4, "\x00": 5}),
    ("non-ascii-keys", {"ключ": 1, "é": 2, "z": 3, "Z": 4, "😀": 5, "ｚ": 6, "数据": 7}),
    ("long-keys", {"k" * 64: 1, "k" * 65: 2, "k" * 200: 3, "é" * 40: 4}),
    ("empty-containers", {"a": [], "b": {}, "c": [[], {}], "d": [{"e": []}], "f": ""}),
    ("nested", [{"a": [{"b": [{"c": [1, {"d": None}]}]}]}]),
    ("integers", [0, -1, 1, 2**31, -2**31 - 1, 2**53 + 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1]),
    ("floats", [-0.0, 0.0, 1e308, -1e308, 5e-324, 1.7976931348623157e308, 0.1, 1.0, -2.5e-7]),
    ("scalars-mixed", [None, True, False, 0, 1, 1.0, "1", [True, 1, 1.0]]),
]


@pytest.mark.parametrize("value", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_values_come_back_unchanged(through, value):
    # Wrapped in a dict so that both routes accept every value.
    assert_same(through({"v": value}), {"v": value})


@pytest.mark.parametrize("value,expected", [
    ({"t": (1, (2, "é"))}, {"t": [1, [2, "é"]]}),
    ({1: "int", None: "none", 2.5: "float", False: "bool"}, {"1": "int", "None": "none", "2.5": "float", "False": "bool"}),
], ids=["tuples", "non-str-keys"])
def test_values_that_change_on_the_way(through, value, expected):
    assert_same(through(value), expected)


# Numbers no store holds, in a document read back from the host's own store:
# they pass as they always have. As operands or values to store they are
# refused (test_number_limits.py).
@pytest.mark.parametrize("value,expected", [
    ({"nan": float("nan"), "inf": [float("inf"), -float("inf")]}, {"nan": None, "inf": [None, None]}),
    ({"big": 2**64, "neg": -2**63 - 1}, {"big": 1.8446744073709552e19, "neg": -9.223372036854776e18}),
], ids=["non-finite", "past-int64"])
def test_read_back_values_that_change_on_the_way(read_back, value, expected):
    assert_same(read_back(value), expected)


def test_many_distinct_keys_keep_their_own_text(through):
    # More keys than any table of recently made keys can hold, several of
    # them differing only in their last byte or their length.
    doc = {f"field_{i}": i for i in range(5000)}
    doc.update({"ab": "ab", "ac": "ac", "abc": "abc", "a": "a"})
    for _ in range(2):
        assert_same(through(doc), doc)
        assert_same(through({"ab": 1, "ac": 2}), {"ab": 1, "ac": 2})


def test_results_are_new_objects(through):
    doc = {"a": [1, {"b": "c"}]}
    out = through(doc)
    assert out is not doc and out["a"] is not doc["a"] and out["a"][1] is not doc["a"][1]
    out["a"].append(2)
    assert through(doc) == {"a": [1, {"b": "c"}]}
