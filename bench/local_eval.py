"""local_eval against mongomock on generated users-style documents (non-ASCII
texts, integers and floats, arrays, a nested object), 1,000, 10,000 and
100,000 of them, in one run. Two workloads: a filtered, sorted, limited read
(the planner's aggregate [$match, $sort, $limit]; for mongomock
find().sort().limit()) and [$match, $group with a count and an average,
$sort].

local_eval converts the collections a command reads and its result; the
other collections of the snapshot go back to the caller untouched (a row
shows the read over a snapshot holding a second, unread collection). The
group converts the whole users collection; the read, whose leading stages
test and sort by named fields and end in a limit, converts of each document
only the fields they read, and then whole only the documents they keep.
Each workload's floor is what it converts: the same command behind a $skip
past every document, which converts as much and evaluates nothing. "net" is
a workload less its floor; it reads "n/a" when it is not above the noise of
the rounds. For reference, the whole collection converted in and dropped is
shown next to json.loads(json.dumps(...)) of the same documents.

Every figure is the median of its rounds with their interquartile range in
brackets; a net time is the median of the per-round differences (see
rounds.py). Targets at 10,000 documents, for the read: mongomock at
least 50x slower than local_eval net of conversion, and at least 10x slower
than local_eval with it. Run it against a Release build, e.g.
  PYTHONPATH=build/rel/core-py .venv/bin/python bench/local_eval.py
"""

import json
import random
import sys

import orvane_py as ov

from rounds import net, ratio, rounds, verdict

try:
    import mongomock
except ImportError:  # the comparison needs the test-only dependency
    mongomock = None

SIZES = (1_000, 10_000, 100_000)
TARGET_SIZE = 10_000
TARGET_NET = 50
TARGET_TOTAL = 10
CITIES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "Zürich", "São Paulo"]
TEAMS = ["红队", "蓝队", "绿队", "黄队", "紫队"]
READ = [{"$match": {"age": {"$gte": 30}, "active": True}}, {"$sort": {"score": -1}}, {"$limit": 20}]
READ_FILTER = {"age": {"$gte": 30}, "active": True}
GROUP = [{"$match": {"age": {"$gte": 25}}},
         {"$group": {"_id": "$team", "n": {"$sum": 1}, "avgScore": {"$avg": "$score"}}},
         {"$sort": {"n": -1}}]
# mongomock's $group at 100,000 documents takes minutes.
MOCK_GROUP_LIMIT = 10_000
MOCK_ROUNDS = 3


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


def measure(n, docs, repeat):
    reg = ov.Registry()
    snap = {"users": docs}
    # The same snapshot with a second collection the commands do not read.
    wider = {"users": docs, "orders": users(n, seed=11)}
    aggregate = lambda s, pipeline: reg.local_eval(s, {"kind": "aggregate", "collection": "users",
                                                         "pipeline": pipeline})
    past_all = [{"$skip": n}]
    row = rounds({
        "whole": lambda: ov.resource_compose_url("ab", {"vars": docs}),
        "read_floor": lambda: aggregate(snap, past_all + READ),
        "read": lambda: aggregate(snap, READ),
        "group_floor": lambda: aggregate(snap, past_all + GROUP),
        "group": lambda: aggregate(snap, GROUP),
        "wider": lambda: aggregate(wider, READ),
        "json": lambda: json.loads(json.dumps(docs)),
    }, repeat)
    if mongomock is not None:
        coll = mongomock.MongoClient().db.users
        coll.insert_many([dict(d) for d in docs])
        mock = {"mock_read": lambda: list(coll.find(READ_FILTER).sort("score", -1).limit(20))}
        if n <= MOCK_GROUP_LIMIT:
            mock["mock_group"] = lambda: list(coll.aggregate(GROUP))
        row.update(rounds(mock, MOCK_ROUNDS))
    return row


def main():
    rows = {n: measure(n, users(n), repeat=15 if n < 100_000 else 5) for n in SIZES}
    for n, r in rows.items():
        print(f"\n{n:,} documents (median [interquartile range] of the rounds)")
        print(f"  whole collection converted in {r['whole'].text('ms')}   "
              f"json.loads(json.dumps) {r['json'].text('ms')}   ratio {r['whole'].median / r['json'].median:.2f}")
        for work in ("read", "group"):
            total = r[work]
            work_net = net(total, r[work + "_floor"])
            net_text = "n/a (noise)" if work_net is None else f"{work_net * 1e3:.2f} ms"
            print(f"  {work:5}  total {total.text('ms')}   floor {r[work + '_floor'].text('ms')}   net {net_text}")
            mock = r.get("mock_" + work)
            if mock is not None:
                print(f"         mongomock {mock.text('ms')}   x{mock.median / total.median:,.1f} total, "
                      f"{ratio(mock.median, work_net)} net")
            elif mongomock is not None:
                print("         mongomock skipped (its $group takes minutes at this size)")
        print(f"  read with a second collection of {n:,} documents in the snapshot, not read: "
              f"total {r['wider'].text('ms')}")
    target = rows[TARGET_SIZE]
    if mongomock is not None:
        mock = target["mock_read"].median
        read_net = net(target["read"], target["read_floor"])
        by_total = mock / target["read"].median
        print(f"\ntargets at {TARGET_SIZE:,} documents, read:")
        print(f"  mongomock / local_eval with conversion >= {TARGET_TOTAL}: {verdict(by_total >= TARGET_TOTAL)} "
              f"({by_total:,.1f}x)")
        by_net = None if read_net is None else mock / read_net
        print(f"  mongomock / local_eval net of conversion >= {TARGET_NET}: "
              f"{'n/a (net is noise)' if by_net is None else verdict(by_net >= TARGET_NET)} "
              f"({ratio(mock, read_net)})")
    small, large = rows[10_000], rows[100_000]
    print("\ngrowth 10,000 -> 100,000 (n log n would be 12.5):")
    for work in ("whole", "read", "group"):
        line = f"  {work:5} total x{large[work].median / small[work].median:.1f}"
        if work != "whole":
            floor = work + "_floor"
            small_net, large_net = net(small[work], small[floor]), net(large[work], large[floor])
            line += "   net " + ("n/a" if small_net is None or large_net is None else f"x{large_net / small_net:.1f}")
        print(line)
    if mongomock is None:
        print("\nmongomock is not installed: no comparison", file=sys.stderr)


if __name__ == "__main__":
    main()
