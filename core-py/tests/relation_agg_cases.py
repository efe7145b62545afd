"""Relation-aggregate predicates and computed relation aggregates as data:
models, stored documents, and query texts with the documents the planner's
pipeline must give for them. The SQL engines and the local evaluator run the
same table."""
from sql_harness import Table

MODELS = [
    {"name": "User", "collection": "users", "timestamps": False, "fields": {"name": "string"},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
     "computes": {"postCount": {"agg": {"$count": "posts"}}, "scoreSum": {"agg": {"$sum": "posts.score"}},
                  "scoreAvg": {"agg": {"$avg": "posts.score"}}, "scoreMin": {"agg": {"$min": "posts.score"}},
                  "scoreMax": {"agg": {"$max": "posts.score"}}}},
    {"name": "Post", "collection": "posts", "timestamps": False,
     "fields": {"title": "string", "score": "number", "authorId": "string", "status": "string",
                "categoryId": "string"},
     "relations": {"comments": {"model": "Comment", "foreignField": "postId"},
                   "category": {"model": "Category", "type": "one", "localField": "categoryId",
                                "foreignField": "_id"}}},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"body": "string", "postId": "string", "likes": "number"}},
    {"name": "Category", "collection": "categories", "timestamps": False, "fields": {"label": "string"}},
]

TABLES = [
    Table("users", {"name": "text"}),
    Table("posts", {"title": "text", "score": "float", "authorId": "text", "status": "text", "categoryId": "text"}),
    Table("comments", {"body": "text", "postId": "text", "likes": "float"}),
    Table("categories", {"label": "text"}),
]

# Ann has three scored posts, Bob one scored and one null score, Cy none,
# Dee two whose scores are null or missing.
SEED = {
    "users": [{"_id": "u1", "name": "Ann"}, {"_id": "u2", "name": "Bob"}, {"_id": "u3", "name": "Cy"},
              {"_id": "u4", "name": "Dee"}],
    "posts": [
        {"_id": "p1", "title": "A", "score": 5, "authorId": "u1", "status": "pub", "categoryId": "k1"},
        {"_id": "p2", "title": "B", "score": 7, "authorId": "u1", "status": "draft", "categoryId": "k2"},
        {"_id": "p3", "title": "C", "score": 3, "authorId": "u1", "status": "pub", "categoryId": "k1"},
        {"_id": "p4", "title": "D", "score": 3, "authorId": "u2", "status": "pub", "categoryId": "k2"},
        {"_id": "p5", "title": "E", "score": None, "authorId": "u2", "status": None},
        {"_id": "p6", "title": "F", "score": None, "authorId": "u4", "status": "pub", "categoryId": "k1"},
        {"_id": "p7", "title": "G", "authorId": "u4", "status": "draft"},
    ],
    "comments": [
        {"_id": "c1", "body": "x", "postId": "p1", "likes": 1},
        {"_id": "c2", "body": "y", "postId": "p1", "likes": 10},
        {"_id": "c3", "body": "x", "postId": "p4", "likes": 7},
        {"_id": "c4", "body": "z", "postId": "p6", "likes": 2},
    ],
    "categories": [{"_id": "k1", "label": "tech"}, {"_id": "k2", "label": "life"}],
}

NAMES = {"u1": "Ann", "u2": "Bob", "u3": "Cy", "u4": "Dee"}
BY_NAME = {"name": 1}

# Reads by one role: published posts only, comments with 7 likes.
READER_POLICY = {"grants": [
    {"role": "reader", "model": "User", "actions": ["read"]},
    {"role": "reader", "model": "Post", "actions": ["read"], "condition": {"status": "pub"}},
    {"role": "reader", "model": "Comment", "actions": ["read"], "condition": {"likes": 7}},
    {"role": "reader", "model": "Category", "actions": ["read"]},
]}
READER = {"role": "reader", "userId": "r1"}


def users(*ids):
    return [{"_id": i, "name": NAMES[i]} for i in ids]


def predicate(name, condition, *ids):
    """A case selecting the names of the users the condition keeps."""
    return (name, "User(condition: @c, sort: @s) { name }", {"c": condition, "s": BY_NAME}, None, users(*ids))


PREDICATE_CASES = [
    predicate("shorthand_count", {"posts": {"$count": {"$gte": 2}}}, "u1", "u2", "u4"),
    predicate("shorthand_exists", {"posts": {"$exists": True}}, "u1", "u2", "u4"),
    predicate("exists_false_is_anti_join", {"posts": {"$exists": False}}, "u3"),
    predicate("not_negates", {"$not": {"posts": {"$count": {"$gte": 3}}}}, "u2", "u3", "u4"),
    # A parent without related rows has no group: a count of 0 is never met,
    # and its negation always is.
    predicate("count_zero_needs_a_group", {"posts": {"$count": {"$eq": 0}}}),
    predicate("not_count_zero_keeps_all", {"$not": {"posts": {"$count": {"$eq": 0}}}}, "u1", "u2", "u3", "u4"),
    predicate("sum_with_filter", {"posts": {"$filter": {"status": "pub"}, "$sum": {"$of": "score", "$gt": 4}}}, "u1"),
    predicate("sum_of_null_and_missing_is_zero", {"posts": {"$sum": {"$of": "score", "$eq": 0}}}, "u4"),
    predicate("avg_skips_nulls", {"posts": {"$avg": {"$of": "score", "$gte": 3}}}, "u1", "u2"),
    predicate("max_below", {"posts": {"$max": {"$of": "score", "$lt": 5}}}, "u2"),
    predicate("min_at_most", {"posts": {"$min": {"$of": "score", "$lte": 3}}}, "u1", "u2"),
    predicate("count_of_field_skips_nulls", {"posts": {"$count": {"$of": "score", "$eq": 1}}}, "u2"),
    predicate("condition_object_form", {"posts": {"status": "draft"}}, "u1", "u4"),
    predicate("main_form_two_aggregates",
              {"posts": {"filter": {"status": "pub"}, "agg": {"n": {"$count": "*"}, "s": {"$sum": "score"}},
                         "having": {"n": {"$gte": 2}, "s": {"$gte": 8}}}}, "u1"),
    # An accumulator is in every group, null where its values are: Dee's
    # maximum is null and exists.
    predicate("main_form_null_maximum_exists",
              {"posts": {"agg": {"m": {"$max": "score"}}, "having": {"m": {"$exists": True}}}}, "u1", "u2", "u4"),
    predicate("drill_down_many", {"posts": {"$filter": {"comments.body": "x"}, "$exists": True}}, "u1", "u2"),
    # Each condition on the drilled-down rows may hold on a different row.
    predicate("drill_down_conditions_on_different_rows",
              {"posts": {"$filter": {"comments.body": "y", "comments.likes": {"$lt": 5}}, "$exists": True}}, "u1"),
    predicate("drill_down_operators_on_different_rows",
              {"posts": {"$filter": {"comments.likes": {"$gt": 8, "$lt": 2}}, "$exists": True}}, "u1"),
    predicate("drill_down_one", {"posts": {"status": "pub", "category.label": "life"}}, "u2"),
    predicate("drill_down_in_filter_with_count",
              {"posts": {"$filter": {"category.label": "tech"}, "$count": {"$gte": 2}}}, "u1"),
    predicate("inside_or_beside_plain", {"$or": [{"posts": {"$count": {"$gte": 3}}}, {"name": "Cy"}]}, "u1", "u3"),
    predicate("inside_nor", {"$nor": [{"posts": {"$exists": True}}]}, "u3"),
    predicate("beside_plain_condition", {"name": {"$ne": "Ann"}, "posts": {"$exists": True}}, "u2", "u4"),
    predicate("two_predicates_on_one_relation",
              {"$and": [{"posts": {"status": "pub"}}, {"posts": {"status": "draft"}}]}, "u1", "u4"),
]

ALL_COMPUTES = "User(sort: @s) { name postCount scoreSum scoreAvg scoreMin scoreMax }"


def computed(_id, count, total, avg, low, high):
    return {"_id": _id, "name": NAMES[_id], "postCount": count, "scoreSum": total, "scoreAvg": avg,
            "scoreMin": low, "scoreMax": high}


COMPUTE_CASES = [
    # Cy has no posts: a count of 0, null for the rest; Dee's scores are null
    # or missing: a sum of 0, null for the rest.
    ("every_aggregate", ALL_COMPUTES, {"s": BY_NAME}, None,
     [computed("u1", 3, 15, 5.0, 3, 7), computed("u2", 2, 3, 3.0, 3, 3), computed("u3", 0, None, None, None, None),
      computed("u4", 2, 0, None, None, None)]),
    ("beside_a_predicate", "User(condition: @c, sort: @s) { name postCount scoreSum }",
     {"c": {"posts": {"$filter": {"category.label": "tech"}, "$exists": True}}, "s": BY_NAME}, None,
     [{"_id": "u1", "name": "Ann", "postCount": 3, "scoreSum": 15},
      {"_id": "u4", "name": "Dee", "postCount": 2, "scoreSum": 0}]),
]

# Rows the context may not read neither count nor satisfy a predicate.
RESTRICTED_CASES = [
    ("restricted_computes", "User(sort: @s) { name postCount scoreSum scoreMax }", {"s": BY_NAME}, READER,
     [{"_id": "u1", "name": "Ann", "postCount": 2, "scoreSum": 8, "scoreMax": 5},
      {"_id": "u2", "name": "Bob", "postCount": 1, "scoreSum": 3, "scoreMax": 3},
      {"_id": "u3", "name": "Cy", "postCount": 0, "scoreSum": None, "scoreMax": None},
      {"_id": "u4", "name": "Dee", "postCount": 1, "scoreSum": 0, "scoreMax": None}]),
    ("restricted_predicate", "User(condition: @c, sort: @s) { name }",
     {"c": {"posts": {"$count": {"$gte": 2}}}, "s": BY_NAME}, READER, users("u1")),
    ("restricted_drill_down", "User(condition: @c, sort: @s) { name }",
     {"c": {"posts": {"$filter": {"comments.body": "x"}, "$exists": True}}, "s": BY_NAME}, READER, users("u2")),
]

CASES = PREDICATE_CASES + COMPUTE_CASES + RESTRICTED_CASES
