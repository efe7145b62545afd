"""The training run of a profile-guided build: a host's day in miniature,
played against the instrumented module so that the compiler learns which
paths are hot. The build runs it with the module on PYTHONPATH; it needs
nothing beyond the standard library.

Each part below takes about the same share of the run, reads with
relations about twice that, as in a host's traffic, so that no path a host
leans on looks rare next to another: the compiler lays out and inlines for
speed what the run touches often and for size what it touches seldom.
The work is fixed (no clock, no randomness), so a build is repeatable."""

import orvane_py as ov

AUTHOR = {"name": "Author", "collection": "authors", "read": ["creator", "member"], "timestamps": False,
          "fields": {"name": "string", "age": "int", "email": {"type": "string", "read": ["admin"]},
                     "createdBy": "string", "groupId": "string", "profile": "object", "active": "bool"},
          "relations": {"articles": {"model": "Article", "foreignField": "authorId"},
                        "group": {"model": "Group", "type": "one", "localField": "groupId", "foreignField": "_id"}}}
ARTICLE = {"name": "Article", "collection": "articles", "idPrefix": "a",
           "fields": {"title": "string", "authorId": "string", "score": "number", "tags": "array",
                      "meta": "object", "status": "string"},
           "relations": {"comments": {"model": "Comment", "foreignField": "articleId"}}}
COMMENT = {"name": "Comment", "collection": "comments", "fields": {"body": "string", "articleId": "string"}}
GROUP = {"name": "Group", "collection": "groups", "timestamps": False, "fields": {"label": "string"}}
# A member reads and writes only the notes it created, and never their secret.
NOTE = {"name": "Note", "collection": "notes", "read": ["creator", "admin"], "write": ["creator", "admin"],
        "fields": {"text": "string", "rank": "int", "state": "string", "groupId": "string", "createdBy": "string",
                   "secret": {"type": "string", "read": ["admin"]}},
        "relations": {"comments": {"model": "Comment", "foreignField": "articleId"},
                      "group": {"model": "Group", "type": "one", "localField": "groupId", "foreignField": "_id"}}}
MEMBER = {"userId": "u1", "roles": ["member"]}
ADMIN = {"userId": "root", "roles": ["admin"]}
BACKENDS = ("postgres", "mysql", "sqlite")
NOW = 1_700_000_000_000
PHASE_ONE_IDS = [f"u{i}" for i in range(20)]

READS = [
    ("Author(condition: @c, sort: @s, skip: @k, limit: @l) { name age articles { title } group { label } }",
     {"c": {"age": {"$gte": 18}, "name": {"$in": ["ann", "bob"]}}, "s": {"age": -1}, "k": 10, "l": 20}),
    ("Author(condition: @c) { name profile articles(sort: @s, limit: @l) { title score comments { body } } }",
     {"c": {"active": True, "$or": [{"age": {"$lt": 30}}, {"groupId": "g1"}]}, "s": {"score": -1}, "l": 3}),
    ("Article(condition: @c, sort: @s, limit: @l) { title score tags status }",
     {"c": {"status": {"$ne": "draft"}, "score": {"$gt": 1.5}, "meta.lang": "en"}, "s": {"score": -1}, "l": 50}),
    ("Group { label }", {}),
    ("Note(condition: @c, sort: @s, skip: @k, limit: @l) { text rank comments { body } group { label } }",
     {"c": {"rank": {"$gt": 2}, "state": {"$in": ["open", "doing"]}}, "s": {"rank": -1}, "k": 20, "l": 20}),
]
FINDS = [
    {"kind": "find", "collection": "articles",
     "filter": {"status": {"$in": ["published", "featured"]}, "score": {"$gte": 10, "$ne": 99},
                "meta.lang": "en", "authorId": {"$nin": ["u7", "u9"]},
                "$or": [{"title": {"$regex": "^How"}}, {"score": {"$lt": 3}}]},
     "projection": {"title": 1, "status": 1, "score": 1, "meta.lang": 1}, "sort": {"score": -1}, "limit": 20},
    {"kind": "find", "collection": "articles", "filter": {"$or": [{"title": f"t{i}"} for i in range(200)]}},
    {"kind": "find", "collection": "articles", "filter": {"$and": [{"score": {"$ne": i}} for i in range(200)]}},
    {"kind": "updateMany", "collection": "articles", "filter": {"status": "draft"},
     "update": {"$set": {f"k{i}": i for i in range(100)}}},
    {"kind": "countDocuments", "collection": "authors", "filter": {"age": {"$gte": 40}}},
    {"kind": "find", "collection": "articles", "filter": {f"meta.k{i}": i for i in range(100)}},
    {"kind": "find", "collection": "articles",
     "filter": {"meta.n": {"$exists": True}, "title": {"$not": {"$regex": "^x", "$options": "i"}},
                "$nor": [{"score": {"$lte": 0}}], "$and": [{"$or": [{"status": "a"}, {"status": {"$in": ["b", "c"]}}]},
                                                          {"score": {"$gt": 1, "$lt": 9}}]},
     "projection": {"meta": 0}, "sort": {"status": 1, "score": -1}, "skip": 5, "limit": 10},
    {"kind": "aggregate", "collection": "articles", "pipeline": [
        {"$match": {"score": {"$gte": 1}}},
        {"$group": {"_id": "$status", "n": {"$sum": 1}, "avg": {"$avg": "$score"}, "top": {"$max": "$score"}}},
        {"$sort": {"n": -1}}, {"$limit": 5}]},
    {"kind": "deleteMany", "collection": "articles", "filter": {"status": "draft", "score": {"$lt": 1}}},
    {"kind": "insertMany", "collection": "articles",
     "docs": [{"_id": f"a{i}", "title": "x", "score": i, "tags": ["a"], "meta": {"k": i}} for i in range(20)]},
]


def registry():
    reg = ov.Registry()
    for model in (AUTHOR, ARTICLE, COMMENT, GROUP, NOTE):
        reg.register(model)
    reg.register({"name": "Doc"})  # no declared fields: data passes through whole
    return reg


def definition(i):
    return {"name": f"Model{i}", "collection": f"model_{i}",
            "fields": {"title": {"type": "string", "required": True},
                       "owner": {"type": "string", "read": ["admin"], "write": ["admin"]},
                       "count": {"type": "int", "default": 0}, "tags": "array"},
            "relations": {"parent": {"model": f"Model{max(i - 1, 0)}", "type": "one", "localField": "parentId"}},
            "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}],
            "read": ["creator", "admin"], "write": ["admin"]}


def register_models():
    for _ in range(8):
        reg = ov.Registry()
        for i in range(1_000):
            reg.register(definition(i))
        ov.Registry().register_batch([{"defn": definition(i), "location": {"source": f"s{i % 3}"}}
                                      for i in range(1_000)], None)


def fake_rows(shape, n):
    return [{c["alias"]: (f"v{i}" if not c["bool"] else i % 2 == 0) for c in shape["columns"]}
            | {shape["present"]: None} for i in range(n)]


def sql_reads(reg):
    for _ in range(1_400):
        for gql, params in READS:
            plan = reg.plan_query(gql, params, MEMBER)
            if plan["mode"] == "two_phase":  # what the host puts in after phase one
                plan["commands"][1]["pipeline"][0]["$match"]["_id"]["$in"] = PHASE_ONE_IDS
            for cmd in plan["commands"]:
                for backend in BACKENDS:
                    reply = reg.dialect_translate(backend, cmd)
                stmt = reply["stmts"][0]
                if stmt.get("rowShape"):
                    reg.restore_rows(stmt["rowShape"], fake_rows(stmt["rowShape"], 5))


def sql_commands(reg):
    for _ in range(300):
        for cmd in FINDS:
            for backend in BACKENDS:
                reg.dialect_translate(backend, cmd)


def sql_writes(reg):
    for i in range(4_000):
        doc = {"title": f"hello {i}", "authorId": "u1", "score": i * 0.5, "tags": ["a", "b"], "meta": {"lang": "en"}}
        commands = [reg.plan_insert("Article", doc, now=NOW, new_id=f"a{i}", ctx=MEMBER)["command"],
                    reg.plan_update("Article", {"_id": f"a{i}"}, {"title": "bye", "score": 2}, now=NOW,
                                    ctx=MEMBER)["command"]]
        # An update by condition of a member's own note: the probe, then the
        # write with the document it found.
        condition = {"state": "open", "rank": {"$gt": i % 5}}
        probe = reg.plan_update("Note", condition, {"state": "done"}, now=NOW, ctx=MEMBER)["needsProbe"]
        commands += [probe, reg.plan_update("Note", condition, {"state": "done"}, now=NOW, ctx=MEMBER,
                                            probe_found=True, probe_doc={"_id": f"n{i}", "createdBy": "u1"})["command"]]
        for cmd in commands:
            for backend in BACKENDS:
                reg.dialect_translate(backend, cmd)
        reg.plan_remove("Article", {"_id": f"a{i}"}, ctx=ADMIN)


def documents(n):
    return [{"_id": f"u{i}", "name": f"user{i:05d}", "age": 18 + i % 53, "score": (i * 37 % 1000) / 10,
             "active": i % 3 != 0, "groupId": f"g{i % 5}", "tags": ["a", "b", "c"][: i % 4],
             "profile": {"city": ["Oslo", "Lyon", "Kyoto", "Quito"][i % 4], "zip": 10_000 + i}}
            for i in range(n)]


def local_eval(reg):
    snap = {"authors": documents(2_000), "groups": [{"_id": f"g{i}", "label": f"G{i}"} for i in range(5)]}
    reads = [
        {"kind": "find", "collection": "authors", "filter": {"age": {"$gte": 30}, "active": True},
         "sort": {"score": -1}, "limit": 20},
        {"kind": "aggregate", "collection": "authors", "pipeline": [
            {"$match": {"age": {"$gte": 25}}},
            {"$group": {"_id": "$groupId", "n": {"$sum": 1}, "avg": {"$avg": "$score"}}}, {"$sort": {"n": -1}}]},
        {"kind": "aggregate", "collection": "authors", "pipeline": [
            {"$match": {"profile.city": {"$in": ["Oslo", "Kyoto"]}}},
            {"$lookup": {"from": "groups", "localField": "groupId", "foreignField": "_id", "as": "group"}},
            {"$project": {"name": 1, "group.label": 1}}, {"$limit": 50}]},
        {"kind": "countDocuments", "collection": "authors", "filter": {"tags": "b"}},
        {"kind": "find", "collection": "authors",
         "filter": {"profile.zip": {"$exists": True}, "name": {"$not": {"$regex": "^user0", "$options": "i"}},
                    "$nor": [{"score": {"$lte": 5}}], "$or": [{"groupId": "g1"}, {"groupId": {"$in": ["g2", "g3"]}}]},
         "projection": {"profile": 0}, "sort": {"groupId": 1, "score": -1}, "skip": 5, "limit": 10},
        {"kind": "aggregate", "collection": "authors", "pipeline": [
            {"$unwind": {"path": "$tags"}},
            {"$addFields": {"big": {"$cond": [{"$in": ["$groupId", ["g1", "g2"]]}, 1, 0]}}},
            {"$group": {"_id": "$tags", "n": {"$sum": "$big"}, "top": {"$max": "$score"}}}, {"$sort": {"_id": 1}}]},
        {"kind": "updateMany", "collection": "authors", "filter": {"age": {"$lt": 20}},
         "update": {"$set": {"active": False}, "$inc": {"score": 1}}},
    ]
    for _ in range(10):
        for cmd in reads:
            reg.local_eval(snap, cmd)


def conversion(reg):
    docs = documents(1_000)
    for _ in range(75):
        reg.filter_writable_data("Doc", None, docs)
        ov.resource_compose_url("ab", {"vars": docs})
        for doc in docs[:200]:
            reg.filter_writable_data("Author", MEMBER, doc)


def grouped_queries():
    """Grouped reads of many accumulators and of many keys, planned and
    translated for every dialect."""
    ops = ("$sum", "$avg", "$min", "$max", "$count")
    fields = {"k": "string", **{f"n{i}": "number" for i in range(5)}, **{f"k{i}": "string" for i in range(100)}}
    reg = ov.Registry()
    reg.register({"name": "Post", "collection": "posts", "timestamps": False, "fields": fields})
    groups = [{"by": ["k"], "agg": {f"a{i}": {ops[i % 5]: f"n{i % 5}"} for i in range(300)}},
              {"by": [f"k{i}" for i in range(100)], "agg": {"c": {"$count": "*"}, "s": {"$sum": "n0"}}}]
    for _ in range(100):
        for group in groups:
            selection = " ".join(group["by"] + list(group["agg"]))
            [command] = reg.plan_query(f"Post(group: @g) {{ {selection} }}", {"g": group}, MEMBER)["commands"]
            for backend in BACKENDS:
                reg.dialect_translate(backend, command)


def role_sets():
    """A context of many roles, each admitted by a grant of its own with a
    condition, reading and writing."""
    n = 2_000
    reg = ov.Registry()
    reg.register({"name": "Task", "collection": "tasks", "timestamps": False, "idPrefix": "t",
                  "fields": {"title": "string", "team": "string", "state": "string"}})
    reg.set_rbac({"grants": [{"role": f"r{j}", "model": "Task", "actions": ["read", "insert", "update"],
                              "condition": {"team": f"t{j}"}} for j in range(n)]})
    ctx = {"userId": "u1", "roles": [f"r{j}" for j in range(n)]}
    for i in range(70):
        team = f"t{i}"
        reg.rbac_row_condition("Task", "read", ctx)
        reg.plan_query("Task(condition: @c) { title team }", {"c": {"state": "open"}}, ctx)
        reg.plan_insert("Task", {"title": "x", "team": team}, now=NOW, new_id=f"t{i}", ctx=ctx)
        reg.plan_update_many("Task", {"state": "open"}, {"team": team}, now=NOW, ctx=ctx)
        reg.plan_upsert("Task", {"title": "x"}, {"team": team}, now=NOW, new_id=f"t{i}", ctx=ctx)
        reg.plan_update("Task", {"_id": f"t{i}"}, {"state": "done"}, now=NOW, ctx=ctx)


def federated_fanout():
    """A root's to-one relations cut into fetches of their own, to models at
    one other source and at a source each."""
    n = 150
    fields = {f"f{j}": "string" for j in range(n)}
    relations = {f"r{j}": {"model": f"M{j}", "type": "one", "localField": f"f{j}", "foreignField": "_id"}
                 for j in range(n)}
    gql = "Root { " + " ".join(f"r{j} {{ label }}" for j in range(n)) + " }"
    ds_config = {"sources": {f"s{j}": "mongo" for j in range(n + 1)}}
    for spread in (1, n):
        items = [{"defn": {"name": "Root", "collection": "roots", "timestamps": False, "fields": fields,
                           "relations": relations}, "location": {"source": "s0"}}]
        items += [{"defn": {"name": f"M{j}", "collection": f"m{j}", "timestamps": False, "fields": {"label": "string"}},
                   "location": {"source": f"s{j % spread + 1}"}} for j in range(n)]
        reg = ov.Registry()
        reg.register_batch(items, None)
        for _ in range(100):
            reg.plan_federated(gql, ctx=MEMBER, ds_config=ds_config)


def wide_inserts():
    """Inserts and upserts of a few keys into a model of thousands of fields,
    a few of which give a new document something, for a member with and
    without an owner-only grant."""
    fields = {f"f{i}": "number" for i in range(3_000)}
    fields.update({"state": {"type": "string", "default": "new"}, "rank": "int", "createdBy": "string"})
    docs = [{"f1": i, "f7": 2} for i in range(20)]
    ids = [f"w{i}" for i in range(20)]
    for owner_only in (False, True):
        reg = ov.Registry()
        reg.register({"name": "Wide", "collection": "wides", "idPrefix": "w", "fields": fields,
                      "computes": {"label": {"fn": True, "fnRef": "label", "type": "string"}}})
        reg.set_fn("label", lambda doc: "x")
        if owner_only:
            reg.set_rbac({"grants": [{"role": "member", "model": "Wide", "actions": ["read", "insert", "update"],
                                      "ownerOnly": True}]})
        for i in range(2_000):
            reg.plan_insert("Wide", {"f1": i}, now=NOW, new_id=f"w{i}", ctx=MEMBER)
            reg.plan_insert_many("Wide", docs, now=NOW, new_ids=ids, ctx=MEMBER)
            reg.plan_upsert("Wide", {"f0": i}, {"f1": 1}, now=NOW, new_id=f"w{i}", ctx=MEMBER)


def main():
    reg = registry()
    register_models()
    sql_reads(reg)
    sql_commands(reg)
    sql_writes(reg)
    local_eval(reg)
    conversion(reg)
    grouped_queries()
    role_sets()
    federated_fanout()
    wide_inserts()


if __name__ == "__main__":
    main()
