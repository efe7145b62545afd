import inspect
import math
from collections import OrderedDict

import pytest

import orvane_py as ov

FUNCTIONS = [
    "system_context", "canonical", "to_snake", "to_camel", "to_pascal", "translate_name",
    "detect_conflicts", "resource_content_path", "resource_is_external_url", "resource_compose_url",
]


def test_module_exports_exactly_the_class_and_ten_functions():
    public = {n for n in dir(ov) if not n.startswith("__")}
    assert public == {"Registry", *FUNCTIONS}


@pytest.mark.parametrize("name,params", [
    ("system_context", []),
    ("canonical", ["s"]),
    ("to_snake", ["tokens"]),
    ("translate_name", ["logical", "target"]),
    ("detect_conflicts", ["names"]),
    ("resource_compose_url", ["reference", "cfg"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_function_signatures_are_introspectable(name, params):
    sig = inspect.signature(getattr(ov, name))
    assert list(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_registry_signatures():
    assert str(inspect.signature(ov.Registry)) == "()"
    r = ov.Registry()
    assert str(inspect.signature(r.merge_owner_condition)) == "(model, ctx=None, condition=None)"
    assert str(inspect.signature(r.register_with_ctx)) == "(defn, ctx)"
    assert ov.Registry.register.__doc__.startswith("注册 schema")


def test_every_registry_method_documents_itself():
    # help() shows each method's parameters and what it does.
    methods = [name for name in dir(ov.Registry) if not name.startswith("_")]
    assert len(methods) == 70
    for name in methods:
        method = getattr(ov.Registry, name)
        assert method.__text_signature__.startswith("($self"), name
        assert inspect.signature(method) is not None
        assert method.__doc__ and method.__doc__.strip(), name


def test_system_context_is_a_new_dict_each_call():
    a = ov.system_context()
    a["internal"] = False
    assert ov.system_context() == {"internal": True}


@pytest.mark.parametrize("call,match", [
    (lambda: ov.translate_name("a"), r"translate_name\(\) missing required argument 'target' \(pos 2\)"),
    (lambda: ov.translate_name("a", "go", "x"), r"translate_name\(\) takes at most 2 arguments \(3 given\)"),
    (lambda: ov.translate_name("a", logical="b"), r"argument for translate_name\(\) given by name \('logical'\) and position \(1\)"),
    (lambda: ov.translate_name("a", tgt="go"), r"'tgt' is an invalid keyword argument for translate_name\(\)"),
    (lambda: ov.translate_name("a", 3), r"translate_name\(\) argument 'target' must be str, not int"),
    (lambda: ov.to_snake("ab"), r"to_snake\(\) argument 'tokens' must be a sequence of str, not str"),
    (lambda: ov.to_snake(["a", 1]), r"to_snake\(\) argument 'tokens' must be a sequence of str"),
    (lambda: ov.Registry(1), r"Registry\(\) takes no arguments \(1 given\)"),
    (lambda: ov.Registry().has(), r"has\(\) missing required argument 'name'"),
], ids=["missing", "surplus", "duplicated", "unknown", "wrong-type", "str-as-sequence",
        "non-str-element", "constructor", "method-missing"])
def test_argument_faults_raise_type_error_naming_function_and_argument(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_keywords_bind_by_name():
    assert ov.translate_name(target="mysql", logical="userName") == "user_name"
    assert ov.to_snake(tokens=("a", "b")) == "a_b"


def test_naming_functions():
    assert ov.canonical("XMLParser") == ["xml", "parser"]
    assert ov.canonical("用户") == []
    assert (ov.to_snake(["a", "b"]), ov.to_camel(["foo", "bar"]), ov.to_pascal(["foo", "bar"])) == ("a_b", "fooBar", "FooBar")
    assert ov.to_camel([]) == ""
    assert ov.translate_name("XMLParser", "Go") == "XmlParser"
    with pytest.raises(ValueError, match="^未知命名目标: cobol$"):
        ov.translate_name("x", "COBOL")


# Scripts beyond Latin-1, basic Greek and Cyrillic; each character here
# lower-cases alone the same way inside a word, so Python's str.lower agrees.
@pytest.mark.parametrize("target", [
    "ԱX", "ǍX", "ƁX", "ḀẞX", "ѠӀԀX", "ႠᲐX", "ⅠX", "ⒶX", "𐐀X", "ᾼX", "ⰀX", "ᎠX", "𞤀X", "ǅX", "İX", "ÉCOLE",
], ids=["armenian", "latin-ext-b", "latin-hook", "latin-ext-additional", "cyrillic-ext", "georgian", "roman-numeral",
        "circled", "deseret", "greek-ext", "glagolitic", "cherokee", "adlam", "titlecase", "dotted-i", "latin1"])
def test_targets_are_lower_cased_across_unicode(target):
    with pytest.raises(ValueError) as e:
        ov.translate_name("a", target)
    assert str(e.value) == "未知命名目标: " + target.lower()


def test_capital_sigma_lower_cases_alone():
    # Per character, a final Σ is σ; str.lower would give the final form ς.
    with pytest.raises(ValueError) as e:
        ov.translate_name("a", "ΟΔΟΣ")
    assert str(e.value) == "未知命名目标: οδοσ"


def test_detect_conflicts():
    assert ov.detect_conflicts(["a", "_id", "_id"]) is None
    with pytest.raises(ValueError) as e:
        ov.detect_conflicts(["userName", "user_name"])
    assert str(e.value) == 'ERR_NAME_CONFLICT:名称 "user_name" 与 "userName" 归一后相同（username）'
    assert not hasattr(e.value, "code")


def test_resource_functions():
    assert ov.resource_content_path("abcdef") == "objects/ab/abcdef"
    assert ov.resource_is_external_url("  HTTPS://x ") is True
    assert ov.resource_compose_url("abc", None) == "abc"
    cfg = {"baseUrl": "https://h//", "pathTemplate": "{key}.{ext}", "vars": {"ext": "png"}, "query": {"t": 1}}
    assert ov.resource_compose_url("abc", cfg) == "https://h/abc.png?t=1"
    with pytest.raises(RuntimeError) as e:
        ov.resource_content_path("a")
    assert e.value.code == "other"
    assert str(e.value) == 'sha1 非法（长度 < 2）: "a"'


@pytest.mark.parametrize("reference", ["../x", "ab/../../c", "a?b#", ".hidden", "ab cd", "é9"])
def test_unsafe_content_references_are_refused(reference):
    with pytest.raises(RuntimeError) as e:
        ov.resource_compose_url(reference, {"baseUrl": "https://h"})
    assert e.value.code == "other"
    assert reference in str(e.value)


def test_external_passthrough_can_be_refused():
    assert ov.resource_compose_url(" https://x", {}) == " https://x"
    with pytest.raises(RuntimeError, match="外部 URL 直返被禁用"):
        ov.resource_compose_url("https://x", {"externalPassthrough": False})


# ---------------------------------------------------------------- conversion

@pytest.mark.parametrize("value", [
    None, True, False, 0, 1, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 1.5, -0.0, "", "中文 ✓",
    [], [1, [2, [3]]], {}, {"b": 1, "a": {"c": [None]}},
], ids=repr)
def test_values_cross_unchanged(roundtrip, value):
    out = roundtrip(value)
    assert out == value
    assert type(out) is type(value)


def test_bool_is_not_int_and_int_is_not_float(roundtrip):
    assert roundtrip([True, 1, 1.0]) == [True, 1, 1.0]
    assert [type(v) for v in roundtrip([True, 1, 1.0])] == [bool, int, float]


def test_numbers_at_and_past_the_integer_range(roundtrip, read_back):
    # Read back, a value past the integers passes as a double; as a value to
    # store or compare it is refused (see test_number_limits.py).
    assert read_back(2**64) == 1.8446744073709552e19
    assert type(read_back(2**64)) is float
    assert read_back(-2**63 - 1) == float(-2**63 - 1)
    with pytest.raises(TypeError):
        read_back(10**400)
    with pytest.raises(OverflowError):
        roundtrip(2**64)
    assert math.copysign(1.0, roundtrip(-0.0)) == -1.0


def test_non_finite_floats_read_back_as_none(read_back):
    assert read_back([float("nan"), float("inf"), -float("inf")]) == [None, None, None]


def test_tuples_and_subclasses_convert_to_plain_types(roundtrip):
    class L(list):
        def __iter__(self):
            return iter([9])

    class D(dict):
        pass

    out = roundtrip({"t": (1, 2), "l": L([1]), "d": D(x=1)})
    assert out == {"t": [1, 2], "l": [9], "d": {"x": 1}}
    assert type(out["d"]) is dict and type(out["t"]) is list


def test_dict_keys_become_text_and_later_keys_win(roundtrip):
    assert roundtrip({1: "a", "1": "b"}) == {"1": "b"}
    assert roundtrip({None: 1, True: 2}) == {"None": 1, "True": 2}


class Reversed(dict):
    def __iter__(self):
        return reversed(list(super().__iter__()))


def moved_to_end():
    od = OrderedDict([(1, "a"), ("1", "b")])
    od.move_to_end(1)
    return od


# Keys 1 and "1" share the text "1": the later one in the dict's own order
# wins, which for these subclasses is not their storage order.
@pytest.mark.parametrize("value,expected", [
    (moved_to_end(), {"1": "a"}),
    (Reversed({1: "a", "1": "b", "c": {"d": 1}}), {"1": "a", "c": {"d": 1}}),
    ({"x": [Reversed({1: "a", "1": "b"})]}, {"x": [{"1": "a"}]}),
    (OrderedDict([(1, "a"), ("1", "b")]), {"1": "b"}),
], ids=["ordered-dict-moved", "own-iter", "nested-own-iter", "ordered-dict-unmoved"])
def test_dict_subclasses_are_read_in_their_own_order(roundtrip, value, expected):
    assert roundtrip(value) == expected


def test_dict_subclass_iteration_failure_is_raised(roundtrip):
    class Broken(dict):
        def __iter__(self):
            raise ValueError("no order")

    with pytest.raises(ValueError, match="no order"):
        roundtrip({"x": Broken(a=1)})


def test_result_dicts_list_keys_in_byte_order(roundtrip):
    assert list(roundtrip({"b": 1, "a": 2, "B": 3, "_": 4})) == ["B", "_", "a", "b"]


@pytest.mark.parametrize("value", [{1, 2}, b"x", object(), [1, {"k": {2}}]], ids=["set", "bytes", "object", "nested-set"])
def test_unsupported_values_raise_type_error(roundtrip, value):
    with pytest.raises(TypeError, match=r"不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"):
        roundtrip(value)


def test_lone_surrogate_raises_encoding_error(roundtrip):
    with pytest.raises(UnicodeEncodeError):
        roundtrip("\ud800")


def nested(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def depth_of(v):
    d = 0
    while v:
        v, d = v[0], d + 1
    return d


def test_nesting_bound(roundtrip):
    assert depth_of(roundtrip(nested(1000))) == 1000
    with pytest.raises(TypeError, match="嵌套深度超过上限 1000"):
        roundtrip(nested(1001))
    with pytest.raises(TypeError):
        roundtrip(nested(100_000))


def test_cyclic_value_is_refused(roundtrip):
    a = []
    a.append(a)
    with pytest.raises(TypeError):
        roundtrip(a)


def test_dict_changed_while_converting(roundtrip):
    d = {}

    class Key:
        def __str__(self):
            d["late"] = 1
            return "k"

    d[Key()] = 1
    with pytest.raises(RuntimeError):
        roundtrip(d)
