"""local_eval against mongomock on generated users-style documents (non-ASCII
texts, integers and floats, arrays, a nested object), 1,000, 10,000 and
100,000 of them, in one run. Two workloads: a filtered, sorted, limited read
(the planner's aggregate [$match, $sort, $limit]; for mongomock
find().sort().limit()) and [$match, $group with a count and an average,
$sort]. local_eval converts the whole snapshot in and out on every call, so
the floor, a find on an absent collection, is measured too and compared
with json.loads(json.dumps(...)) of the same documents. Prints ratios; no
timing is asserted."""

import gc
import json
import random
import sys
import time

import orvane_py as ov

try:
    import mongomock
except ImportError:  # the comparison needs the test-only dependency
    mongomock = None

SIZES = (1_000, 10_000, 100_000)
CITIES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "Zürich", "São Paulo"]
TEAMS = ["红队", "蓝队", "绿队", "黄队", "紫队"]
READ = [{"$match": {"age": {"$gte": 30}, "active": True}}, {"$sort": {"score": -1}}, {"$limit": 20}]
READ_FILTER = {"age": {"$gte": 30}, "active": True}
GROUP = [{"$match": {"age": {"$gte": 25}}},
         {"$group": {"_id": "$team", "n": {"$sum": 1}, "avgScore": {"$avg": "$score"}}},
         {"$sort": {"n": -1}}]
# mongomock's $group at 100,000 documents takes minutes.
MOCK_GROUP_LIMIT = 10_000


def users(n, seed=7):
    rnd = random.Random(seed)
    return [{
        "_id": i,
        "name": f"用户{i:06d}",
        "age": rnd.randint(18, 70),
        "score": round(rnd.uniform(0, 100), 3),
        "active": rnd.random() < 0.7,
        "team": rnd.choice(TEAMS),
        "tags": rnd.sample(["a", "b", "c", "d", "e", "f"], rnd.randint(0, 3)),
        "addr": {"city": rnd.choice(CITIES), "zip": rnd.randint(100000, 999999)},
    } for i in range(n)]


def best_of(calls, repeat):
    """The best time of each call, the calls taken in turn on every round so
    that the floor and the workloads meet the same state of the machine. As
    timeit does, the cyclic collector is off while they run."""
    best = {name: float("inf") for name in calls}
    gc.collect()
    gc.disable()
    try:
        for _ in range(repeat):
            for name, fn in calls.items():
                start = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - start)
    finally:
        gc.enable()
    return best


def measure(n, docs, repeat):
    reg = ov.Registry()
    snap = {"users": docs}
    aggregate = lambda pipeline: reg.local_eval(snap, {"kind": "aggregate", "collection": "users",
                                                         "pipeline": pipeline})
    floor = lambda: reg.local_eval(snap, {"kind": "find", "collection": "absent"})
    row = best_of({"floor": floor, "read": lambda: aggregate(READ), "group": lambda: aggregate(GROUP)}, repeat)
    row.update(best_of({"json": lambda: json.loads(json.dumps(snap))}, repeat))
    if mongomock is not None:
        coll = mongomock.MongoClient().db.users
        coll.insert_many([dict(d) for d in docs])
        mock = {"mock_read": lambda: list(coll.find(READ_FILTER).sort("score", -1).limit(20))}
        if n <= MOCK_GROUP_LIMIT:
            mock["mock_group"] = lambda: list(coll.aggregate(GROUP))
        row.update(best_of(mock, 1))
    return row


def ms(seconds):
    return f"{seconds * 1000:9.2f} ms"


def main():
    rows = {}
    for n in SIZES:
        rows[n] = measure(n, users(n), repeat=20 if n < 100_000 else 5)
    for n, r in rows.items():
        print(f"\n{n:,} documents")
        print(f"  floor (convert in and out) {ms(r['floor'])}   json.loads(json.dumps) {ms(r['json'])}"
              f"   floor/json {r['floor'] / r['json']:.2f}")
        for work in ("read", "group"):
            total, net = r[work], r[work] - r["floor"]
            line = f"  {work:5}  total {ms(total)}   total-floor {ms(net)}"
            mock = r.get("mock_" + work)
            if mock is not None:
                line += f"   mongomock {ms(mock)}   ×{mock / total:,.0f} total, ×{mock / max(net, 1e-9):,.0f} net"
                if mock / r["floor"] < 50:
                    ratio = mock / r["floor"]
                    line += f"\n         (the floor alone is only ×{ratio:.1f} below mongomock: compare net)"
            elif mongomock is not None:
                line += "   mongomock skipped (its $group takes minutes at this size)"
            print(line)
    small, large = rows[10_000], rows[100_000]
    print("\ngrowth 10,000 → 100,000 (n log n would be 12.5):")
    for work in ("floor", "read", "group"):
        print(f"  {work:5} total ×{large[work] / small[work]:.1f}", end="")
        if work != "floor":
            print(f"   total-floor ×{(large[work] - large['floor']) / (small[work] - small['floor']):.1f}", end="")
        print()
    if mongomock is None:
        print("\nmongomock is not installed: no comparison", file=sys.stderr)


if __name__ == "__main__":
    main()
