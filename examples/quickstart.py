"""A first look at orvane_py: naming, resource addresses, registration,
policy views and permission questions."""

import orvane_py as ov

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
    print(e.code, e)
