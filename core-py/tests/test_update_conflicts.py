"""An update naming one place twice, across its operators, is refused by the
local evaluator and by SQL translation alike, whether or not a document
matches: applied operator after operator, each executor would give its own
answer where the document store refuses."""
import pytest

import orvane_py as ov
from core_failure import failure

MODEL = {"name": "P", "collection": "ps", "idPrefix": "p", "timestamps": False,
         "fields": {"a": "int", "ab": "int", "m": "object"}}
ROWS = [{"_id": "p1", "a": 1, "ab": 2, "m": {"x": 1}}]


@pytest.fixture(scope="module")
def reg():
    r = ov.Registry()
    r.register(MODEL)
    return r


def commands(update):
    return [
        {"kind": "updateMany", "collection": "ps", "filter": {"_id": "none"}, "update": update},
        {"kind": "findOneAndUpdate", "collection": "ps", "filter": {"_id": "p1"}, "update": update},
        {"kind": "findOneAndUpdate", "collection": "ps", "filter": {"_id": "p9"}, "update": update,
         "options": {"upsert": True}},
    ]


@pytest.mark.parametrize("update, first, second", [
    ({"$inc": {"a": 1}, "$unset": {"a": ""}}, "a", "a"),
    ({"$set": {"a": 1}, "$setOnInsert": {"a": 2}}, "a", "a"),
    ({"$inc": {"a": 1}, "$set": {"a": 5}}, "a", "a"),
    ({"$set": {"m": {}}, "$unset": {"m.x": ""}}, "m", "m.x"),
    ({"$set": {"m": 1, "m.x": 2}}, "m", "m.x"),
], ids=["inc-unset", "set-set-on-insert", "inc-set", "whole-and-inside", "one-operator"])
def test_conflicting_paths_are_refused(reg, update, first, second):
    expected = (f'更新路径冲突："{first}" 与 "{second}" 不能在同一更新中同时修改', "other")
    for command in commands(update):
        assert failure(lambda: reg.local_eval({"ps": list(ROWS)}, command)) == expected
        for backend in ("sqlite", "postgres", "mysql"):
            assert failure(lambda: reg.dialect_translate(backend, command)) == expected


@pytest.mark.parametrize("update", [
    {"$inc": {"a": 1}, "$set": {"ab": 3}},          # a prefix of the text, not of the path
    {"$set": {"ab": 3}, "$setOnInsert": {"a": 0}},
], ids=["prefix-text", "set-and-insert-only"])
def test_separate_paths_still_apply(reg, update):
    for command in commands(update):
        reg.local_eval({"ps": list(ROWS)}, command)
        for backend in ("sqlite", "postgres", "mysql"):
            assert reg.dialect_translate(backend, command)["stmts"]
