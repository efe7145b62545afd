"""merge_federated: the Python surface (signature, how `results` converts,
refusals raised with code "other") and joining hand-made plans."""
import copy

import pytest

from core_failure import failure

TWO = {"sources": [{"key": "0"}, {"key": "1"}],
       "join": {"type": "hash", "edges": [
           {"rel": "author", "cardinality": "one", "local": "authorId", "foreign": "_id", "key": "1", "path": []}]}}
POSTS = [{"_id": 1, "authorId": "u1"}, {"_id": 2}]
USERS = [{"_id": "u1", "name": "Ann"}]
COUNT = "联邦结果数与取数单元数不一致: results = {}, sources = {}"
LIMIT = "第 {} 个取数单元返回 {} 行，超过联邦内存 join 上限 {}（拒绝静默全表拉取）"


def test_signature_and_documentation(reg):
    assert reg.merge_federated.__text_signature__ == "($self, plan, results)"
    assert reg.merge_federated.__doc__ == "合并各源结果 → 嵌套文档数组；`results` 必须与 `plan[\"sources\"]` **同序同长**"
    with pytest.raises(TypeError):
        reg.merge_federated(TWO)
    with pytest.raises(TypeError):
        reg.merge_federated(TWO, [], extra=1)


def test_joins_and_leaves_the_arguments_alone(reg):
    plan, results = copy.deepcopy(TWO), [copy.deepcopy(POSTS), copy.deepcopy(USERS)]
    merged = reg.merge_federated(results=results, plan=plan)
    assert merged == [{"_id": 1, "authorId": "u1", "author": {"_id": "u1", "name": "Ann"}},
                      {"_id": 2, "author": None}]
    assert plan == TWO and results == [POSTS, USERS]
    # Attached children are copies, not shared with the caller's rows.
    merged[0]["author"]["name"] = "changed"
    assert results[1][0]["name"] == "Ann"


@pytest.mark.parametrize("results, sources, message", [
    (None, 2, COUNT.format(0, 2)),
    ("x", 2, COUNT.format(0, 2)),
    ({"0": []}, 1, COUNT.format(0, 1)),
    ([[]], 2, COUNT.format(1, 2)),
    ([[], 5], 2, "第 1 个取数单元的结果必须是数组"),
    ([[{}] * 3, []], 2, LIMIT.format(0, 3, 2)),
    ([[], [{}] * 3], 2, LIMIT.format(1, 3, 2)),
], ids=["results-none", "results-string", "results-dict", "one-result-short", "result-not-a-list",
        "root-over-limit", "child-over-limit"])
def test_refusals_carry_code_other(reg, results, sources, message):
    plan = {"sources": [{"key": str(i)} for i in range(sources)], "maxRowsPerSource": 2}
    assert failure(lambda: reg.merge_federated(plan, results)) == (message, "other")


@pytest.mark.parametrize("plan, message", [
    (None, "联邦计划缺少 sources"),
    ({"sources": "0"}, "联邦计划缺少 sources"),
    ({**TWO, "join": {"edges": [{"rel": "a"}]}}, "非法 join 边：缺少 rel / cardinality"),
    ({**TWO, "join": {"edges": [{"rel": "a", "cardinality": "many", "key": "2"}]}},
     "join 边引用了不存在的取数单元 key: 2"),
], ids=["plan-none", "sources-not-a-list", "edge-without-cardinality", "edge-unknown-key"])
def test_plan_refusals(reg, plan, message):
    assert failure(lambda: reg.merge_federated(plan, [POSTS, USERS])) == (message, "other")


@pytest.mark.parametrize("limit, rows, passes", [
    (2, 2, True), (2, 3, False), (2**64 - 1, 3, True), (-1, 3, True), (1.5, 3, True), (True, 3, True),
], ids=["at-limit", "past-limit", "largest-unsigned", "negative-default", "fraction-default", "bool-default"])
def test_row_limit_from_python_numbers(reg, limit, rows, passes):
    plan = {"sources": [{"key": "0"}], "maxRowsPerSource": limit}
    call = lambda: reg.merge_federated(plan, [[{"i": i} for i in range(rows)]])  # noqa: E731
    if passes:
        assert len(call()) == rows
    else:
        assert failure(call) == (LIMIT.format(0, rows, limit), "other")

