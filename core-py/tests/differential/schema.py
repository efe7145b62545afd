"""The fixed schema and seed every differential case runs against: users with
their posts (many) and posts with their author (one), memos read under row
conditions, and the same tables on the SQL engines."""
from sql_harness import Table

# A user's handle is a unique key: a write that would leave a second holder
# is refused on every executor, and an upsert may find its user by handle.
USER = {"name": "User", "collection": "users", "idPrefix": "u", "timestamps": False,
        "fields": {"name": "string", "age": "number", "active": "boolean", "tags": "array", "meta": "object",
                   "handle": "string"},
        "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
        "indexes": [{"keys": {"handle": 1}, "options": {"unique": True}}]}
POST = {"name": "Post", "collection": "posts", "idPrefix": "p", "timestamps": False,
        "fields": {"title": "string", "score": "number", "createdAt": "number", "authorId": "string", "views": "int",
                   "meta": "object"},
        "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                 "foreignField": "_id"}}}
# Memos keep their titles, teams and owners in text that ignores case (see
# _MEMO_COLS), under an owner rule and RBAC grants whose row conditions
# compare bytes all the same; a memo's peers share its topic, which compares
# bytes.
MEMO = {"name": "Memo", "collection": "memos", "idPrefix": "m", "timestamps": False, "read": ["creator", "admin"],
        "fields": {"title": "string", "team": "string", "createdBy": "string", "topic": "string", "n": "number"},
        "relations": {"peers": {"model": "Memo", "localField": "topic", "foreignField": "topic"}}}
# A desk editor reads, inserts and updates only the users of its desk, a
# path inside their JSON field, which arrays along it may hold: every row
# its writes leave must be one it reaches again.
POLICY = {"grants": [{"role": "member", "model": "Memo", "actions": ["read"], "condition": {"team": "red"}},
                     {"role": "lead", "model": "Memo", "actions": ["read"], "ownerOnly": True},
                     {"role": "desk", "model": "User", "actions": ["read", "insert", "update"],
                      "condition": {"meta.desk": "news"}}]}
DESK = {"userId": "d1", "roles": ["desk"]}
MODELS = {"User": USER, "Post": POST, "Memo": MEMO}
COLLECTION = {"User": "users", "Post": "posts", "Memo": "memos"}
# The same two models kept at two sources under names of their own, for
# federated reads: every relation between them is cut into a unit of its
# own and joined in memory, and a user's post count would join posts in
# from the other source. They read the same collections.
FEDERATED = {
    "User": dict(USER, name="FUser", relations={"posts": dict(USER["relations"]["posts"], model="FPost")},
                 computes={"postCount": {"agg": {"$count": "posts"}}}),
    "Post": dict(POST, name="FPost", relations={"author": dict(POST["relations"]["author"], model="FUser")}),
}
FEDERATED_AT = {"User": "a", "Post": "b"}
FIELDS = {name: list(m["fields"]) for name, m in MODELS.items()}

_USER_COLS = {"name": "text", "age": "float", "active": "bool", "tags": "json", "meta": "json", "handle": "text"}
_POST_COLS = {"title": "text", "score": "float", "createdAt": "float", "authorId": "text", "views": "int",
              "meta": "json"}
# Removals archive into each model's twin, which adds `deletedAt` and (being
# registered with timestamps) `createdAt` and `updatedAt`: an archive
# replaces a row whole, every declared column of the twin included.
_TWIN_COLS = {"deletedAt": "int", "createdAt": "float", "updatedAt": "float"}
_MEMO_COLS = {"title": "text", "team": "text", "createdBy": "text", "topic": "text", "n": "float"}
TABLES = (Table("users", _USER_COLS, unique=(("handle",),)), Table("posts", _POST_COLS),
          Table("memos", _MEMO_COLS, folded=("title", "team", "createdBy")),
          Table("users_deleted", dict(_USER_COLS, **_TWIN_COLS)),
          Table("posts_deleted", dict(_POST_COLS, **_TWIN_COLS)))
TABLE = {t.collection: t for t in TABLES}

# Nulls, missing fields, empty arrays and objects, integers and floats in one
# field, non-ASCII text, and a post whose author is not stored.
SEED_USERS = [
    {"_id": "u1", "name": "Ann", "age": 30, "active": True, "tags": ["a", "b"],
     "meta": {"level": 3, "city": "Oslo", "flags": {"vip": True}}, "handle": "ann"},
    {"_id": "u2", "name": "Björn", "age": 25.5, "active": False, "tags": [], "meta": {}, "handle": "bjorn"},
    {"_id": "u3", "name": "Zoë", "age": None, "tags": ["b"], "meta": {"level": 1.5, "city": None}, "handle": None},
    {"_id": "u4", "name": "bob", "active": True, "meta": {"level": 7, "city": "Bergen", "desk": "news"},
     "handle": "bob"},
    {"_id": "u5", "name": None, "age": 41, "active": None, "tags": ["c", "a"]},
    {"_id": "u6", "name": "Émile", "age": 19, "tags": ["a"],
     "meta": {"city": "Åre", "level": 3, "desk": ["sports", "news"]}},
    {"_id": "u7", "age": 30.0, "active": False, "meta": {"level": None}},
    {"_id": "u8", "name": "李雷", "age": 64, "active": True, "tags": ["d"], "meta": {"level": 10, "city": "Oslo"}},
]
SEED_POSTS = [
    {"_id": "p1", "title": "Hello", "score": 5, "createdAt": 100, "authorId": "u1", "views": 9007199254740993,
     "meta": {"rank": 2, "lang": "en"}},
    {"_id": "p2", "title": "Zürich notes", "score": 2.5, "createdAt": 200, "authorId": "u1", "views": 9007199254740992},
    {"_id": "p3", "title": "abc", "score": None, "createdAt": 150, "authorId": "u2", "views": -9007199254740993},
    {"_id": "p4", "title": "hello again", "score": 9, "createdAt": 300, "authorId": "u3", "views": 10000000000000001,
     "meta": {"rank": [1, 3], "lang": "nb"}},
    {"_id": "p5", "title": None, "score": 0, "authorId": "u4", "views": 4611686018427387904},
    {"_id": "p6", "title": "Ünïcode", "createdAt": 50, "authorId": "u9", "views": None},
    {"_id": "p7", "title": "last", "score": -1.25, "createdAt": 300, "views": 3, "meta": {"rank": None}},
    {"_id": "p8", "title": "Hello", "score": 5.0, "createdAt": 250, "authorId": "u6", "meta": {"rank": 2.5}},
]
# Owners and teams one case, blank or accent from another: SQLite folds
# ASCII case, the ICU collation case, MariaDB's default case, accents and
# trailing blanks. Every memo has a topic: a lookup's key missing on both
# sides is a difference of its own.
SEED_MEMOS = [
    {"_id": "m1", "title": "plan", "team": "red", "createdBy": "ann", "topic": "q1", "n": 1},
    {"_id": "m2", "title": "Plan", "team": "RED", "createdBy": "Ann", "topic": "q1", "n": 2},
    {"_id": "m3", "title": "plan ", "team": "red ", "createdBy": "ann ", "topic": "q1", "n": 3},
    {"_id": "m4", "title": "note", "team": "Red", "createdBy": "ann", "topic": "q2", "n": 4.5},
    {"_id": "m5", "title": "note", "team": "réd", "createdBy": "ANN", "topic": "q2", "n": 5},
    {"_id": "m6", "title": "memo", "team": "blue", "createdBy": "bob", "topic": "q2"},
    {"_id": "m7", "title": "Memo", "team": None, "createdBy": "Bob", "topic": "q3", "n": 7},
    {"_id": "m8", "title": "x", "team": "red", "createdBy": "åsa", "topic": "q1", "n": 8},
    {"_id": "m9", "title": "y", "team": "red", "createdBy": "Åsa", "topic": "q3", "n": 9},
]
SEED = {"users": SEED_USERS, "posts": SEED_POSTS, "memos": SEED_MEMOS}

# Documents some cases add to the seed's, a family at a time: arrays met
# along a path inside a JSON field (of scalars, of objects, nested, and an
# object where an array field is declared), numbers at and beyond 2^53 in
# JSON and integer fields (doubles only in number fields, which hold
# doubles; integer fields within 2^62, so that their sums stay 64-bit), texts with line breaks, vertical tabs and letters that fold
# beyond ASCII, values of several kinds under one sorted path, and scores
# whose sums and means need more than a plain double sum.
EXTRA_USERS = [
    [{"_id": "u10", "name": "a\nb", "age": 9007199254740992.0, "tags": [["a"]],
      "meta": {"level": [1, "a"], "desk": ["news"], "v": 9007199254740993}},
     {"_id": "u11", "name": "K\u212a", "tags": ["a", {"0": "red"}],
      "meta": [{"desk": "news", "level": 2}, {"level": "b", "city": "Oslo"}]}],
    [{"_id": "u12", "name": "Straße \u017f", "active": True, "tags": {"0": "red"},
      "meta": {"a": [[{"b": "red"}]], "level": True, "v": 10000000000000000}},
     {"_id": "u13", "name": "\u00e9\u000b\u00c9", "age": -1e16, "tags": [[1]],
      "meta": {"level": {"x": 1}, "desk": "news", "v": 9007199254740992}}],
    [{"_id": "u14", "name": "x y_z 9", "age": 1e16, "active": False, "tags": [1, "red"],
      "meta": {"level": [[1]], "a": [{"b": "red"}, {"b": ["blue"]}], "v": -9007199254740993, "city": "åre"}},
     {"_id": "u15", "name": "\u00c5RE", "age": 9007199254740991, "meta": {"level": [{"x": 1}], "v": 9223372036854775807}}],
    # Whole doubles past 2^53 inside JSON values, beside the integers they
    # round to, and integers at 2^64 - 1.
    [{"_id": "u16", "name": "d", "meta": {"v": 1e16, "level": [2.5, 1]}, "tags": [9007199254740994.0]},
     {"_id": "u17", "name": "e", "meta": {"v": 9007199254740994.0, "level": [None]}},
     {"_id": "u18", "name": "f", "meta": {"v": 18446744073709551615, "level": []}}],
]
EXTRA_POSTS = [
    [{"_id": "p10", "title": "a\u000bb", "score": 1e200, "views": 9007199254740992, "createdAt": 9007199254740991,
      "authorId": "u1"},
     {"_id": "p11", "title": "\u00c9mile\n", "score": 1e200, "views": 9007199254740993, "authorId": "u1"}],
    [{"_id": "p12", "title": "hello world", "score": 1e-40, "views": -4611686018427387905, "authorId": "u10"},
     {"_id": "p13", "title": "\u00c5RE", "score": -1e-40, "views": 10000000000000000, "createdAt": -9007199254740992.0,
      "authorId": "u2"}],
    [{"_id": "p14", "title": "S", "score": 9007199254740992.0, "views": 7, "authorId": "u12",
      "meta": {"rank": 1e16, "lang": "EN"}},
     {"_id": "p15", "title": "S", "score": 1, "views": 2305843009213693953, "authorId": "u12"},
     {"_id": "p16", "title": "S", "score": 1, "authorId": "u12"}],
]
