"""A first look at orvane_py: a read translated to SQL and run on SQLite,
writes planned and run on the same database, then naming, resource
addresses, registration, policy views and permission questions.

The module ships its types: `mypy --strict` checks this file as it stands.
The result types it names (`ov.SqlStatement`, `ov.Command`, `ov.Document`)
exist for type checkers only, so they appear in annotations, which
`from __future__ import annotations` keeps from being evaluated."""

from __future__ import annotations

import json
import re
import sqlite3

import orvane_py as ov

# ---- A read on a SQL source -------------------------------------------------
# The host owns the connection: it passes each command to dialect_translate,
# runs the statements with their bound parameters, and folds the rows back
# into documents with restore_rows.
shop = ov.Registry()
shop.register({"name": "Product", "collection": "products", "timestamps": False,
               "fields": {"title": "string", "price": "number", "inStock": "boolean", "specs": "object"}})

db = sqlite3.connect(":memory:")
db.row_factory = sqlite3.Row
# SQLite has no REGEXP of its own; hosts that let filters use $regex supply it.
db.create_function("regexp", 2, lambda p, v: None if p is None or v is None else int(re.search(p, str(v)) is not None))
db.execute('CREATE TABLE products ("_id" TEXT PRIMARY KEY, "title" TEXT, "price" REAL, "in_stock" INTEGER, '
           '"specs" TEXT, "__present" TEXT)')
db.executemany("INSERT INTO products VALUES (?, ?, ?, ?, ?, ?)", [
    ("p1", "Lamp", 25.0, 1, json.dumps({"watts": 40, "color": "red"}), ",_id,inStock,price,specs,title,"),
    ("p2", "Desk", 180.0, 0, json.dumps({"watts": None}), ",_id,inStock,price,specs,title,"),
    ("p3", "Chair", None, 1, None, ",_id,inStock,price,title,"),
])


def run(stmt: ov.SqlStatement) -> list[ov.Document]:
    return [dict(row) for row in db.execute(stmt["text"], stmt["params"]).fetchall()]


# Commands as the read planner writes them (hand-built here).
find = {"kind": "find", "collection": "products",
        "filter": {"$or": [{"price": {"$lt": 100}}, {"specs.watts": None}]},
        "projection": {"title": 1, "price": 1, "specs.color": 1}}
reply = shop.dialect_translate("sqlite", find)
[stmt] = reply["stmts"]
print(stmt["text"])
print(stmt["params"])                               # every value is bound
print(shop.restore_rows(stmt["rowShape"], run(stmt)))
# [{'_id': 'p1', 'price': 25.0, 'specs': {'color': 'red'}, 'title': 'Lamp'},
#  {'_id': 'p2', 'price': 180.0, 'title': 'Desk'}]   (p2's specs hold no color)

count = {"kind": "countDocuments", "collection": "products", "filter": {"price": {"$ne": 25.0}}}
[stmt] = shop.dialect_translate("sqlite", count)["stmts"]
print(run(stmt)[0]["count"])                        # 2: a missing or null price differs from 25

# ---- Writes on the same source ------------------------------------------------
# The write planners check permissions and build the command documents; the
# host translates each command, runs its statements in order in one
# transaction, and takes the rows of the one statement that carries a row
# shape as the result.
# The archive twin has the model's fields, deletedAt and, since a twin is
# registered with timestamps, createdAt and updatedAt.
db.execute('CREATE TABLE products_deleted ("_id" TEXT PRIMARY KEY, "title" TEXT, "price" REAL, '
           '"in_stock" INTEGER, "specs" TEXT, "deleted_at" INTEGER, "created_at" INTEGER, "updated_at" INTEGER, '
           '"__present" TEXT)')


def execute(command: ov.Command | None) -> list[ov.Document] | None:
    """Runs one planned command; a plan holds None where it has nothing to run."""
    if command is None:
        return None
    documents = None
    with db:
        for stmt in shop.dialect_translate("sqlite", command)["stmts"]:
            rows = run(stmt)
            if stmt["rowShape"] is not None:
                documents = shop.restore_rows(stmt["rowShape"], rows)
    return documents


inserted = shop.plan_insert("Product", {"_id": "p4", "title": "Shelf", "price": 60.0, "inStock": True})
execute(inserted["command"])
print(inserted["command"]["doc"])                   # {'_id': 'p4', 'inStock': True, 'price': 60.0, 'title': 'Shelf'}

updated = shop.plan_update("Product", {"_id": "p4"}, {"price": 55.0})
print(execute(updated["command"]))                  # [{'_id': 'p4', ..., 'price': 55, ...}]: the row as written

# An upsert names the row by its condition: the first call inserts it, the
# second updates the same row.
upsert = shop.plan_upsert("Product", {"_id": "p5"}, {"title": "Stool", "price": 30.0})
print(execute(upsert["command"]))                  # [{'_id': 'p5', 'price': 30, 'title': 'Stool'}]
again = shop.plan_upsert("Product", {"_id": "p5"}, {"price": 28.0})
print(execute(again["command"]))                   # the same row, now at 28

# A removal reads the documents first so that the host can archive them.
removal = shop.plan_remove("Product", {"price": {"$gt": 100}})
gone = execute(removal["findCommand"]) or []
execute(shop.plan_archive_docs("Product", gone, now=1700000000)["command"])
execute(removal["deleteCommand"])
print(removal["archiveCollection"], [d["_id"] for d in gone])   # products_deleted ['p2']

print(execute({"kind": "find", "collection": "products", "projection": {"title": 1, "price": 1}}))
# [{'_id': 'p1', ...}, {'_id': 'p3', ...}, {'_id': 'p4', ..., 'price': 55.0}, {'_id': 'p5', ..., 'price': 28.0}]
print(execute({"kind": "find", "collection": "products_deleted", "projection": {"title": 1, "deletedAt": 1}}))
# [{'_id': 'p2', 'deletedAt': 1700000000, 'title': 'Desk'}]

# ---- Names, resources, registration, permissions ------------------------------

# Names: one canonical form, many styles.
print(ov.canonical("getXMLDataCode"))               # ['get', 'xml', 'data', 'code']
print(ov.translate_name("userName", "mysql"))        # user_name
print(ov.translate_name("user_name", "go"))          # UserName

# Resource addresses.
print(ov.resource_compose_url("abcdef", {"baseUrl": "https://cdn.example//", "pathTemplate": "{contentPath}"}))

# A registry with two models.
reg = ov.Registry()
reg.register({
    "name": "Post",
    "collection": "posts",
    "fields": {
        "title": "string",
        "body": {"type": "string", "read": ["member", "admin"]},
        "status": {"type": "string", "default": "draft", "write": ["admin"]},
    },
    "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
    "read": ["creator", "admin"],
    "write": ["creator", "admin"],
})
reg.register({"name": "User", "fields": {"name": "string"}})
print(reg.list())                                    # ['Post', 'PostDeleted', 'User', 'UserDeleted']

alice = {"userId": "u1", "roles": ["member"]}
print(reg.can_read("Post", alice))                   # True ("creator" admits her)
print(reg.readable_fields("Post", alice))
print(reg.writable_fields("Post", alice))            # status needs admin
print(reg.merge_owner_condition("Post", alice, {"status": "draft"}))
print(reg.filter_writable_data("Post", alice, {"title": "t", "status": "x", "extra": 1}))

# A policy view shares the catalogue but answers under its own policy.
strict = reg.with_policy({"roleRules": {"unconfigured": "closed"}, "requireContext": True})
print(strict.require_context(), reg.require_context())
try:
    strict.register({"name": "Tag"})
except RuntimeError as e:
    # The module sets `code` on the exception; RuntimeError itself has no such attribute.
    print(getattr(e, "code"), e)
