"""A $regex matches the texts the local evaluator's PCRE matches on every
executor, or the translation refuses it, naming the construct and the field.

The local evaluator compiles patterns in UTF mode without Unicode
properties: "\\w", "\\d", "\\s", "\\b" and the POSIX classes are ASCII, "\\v"
and "\\h" are PCRE's sets, "i" pairs the characters PCRE2 pairs (k, K and the
Kelvin sign; s, S and the long s). Each pattern is planned as a host plans it
and run on the local evaluator, mongomock, PostgreSQL and MariaDB, on a text
column that compares bytes, on one whose collation ignores case (a
nondeterministic ICU collation, MariaDB's default) and on a text inside a
JSON field. SQLite runs the host's REGEXP function, as documented, and is
not part of this table. mongomock runs Python's re, which reads several
classes over Unicode; where it differs the case says so and the product
follows PCRE.
"""
import copy

import pytest

import orvane_py as ov
import sql_harness
from sql_harness import Table
from test_write_identity import Store

MODEL = {"name": "Note", "collection": "notes", "timestamps": False,
         "fields": {"text": "string", "nick": "string", "meta": "object", "n": "number"}}
TABLE = Table("notes", {"text": "text", "nick": "text", "meta": "json", "n": "float"}, folded=("nick",))
TEXTS = {
    "nl": "a\nb", "crlf": "a\r\nb", "vt": "a\x0bb", "nel": "a\x85b", "ls": "a\u2028b", "nbsp": "a\xa0b",
    "sp": "a b", "k": "k", "K": "K", "kelvin": "\u212a", "s": "s", "long-s": "\u017f", "e": "é", "E": "É",
    "d3": "3", "arabic3": "\u0663", "cafe": "café", "final-nl": "end\n", "sigma": "ς", "Sigma": "Σ",
    "I": "I", "dotless-i": "ı", "emoji": "😀", "under": "_",
}
SEED = {"notes": [{"_id": key, "text": text, "nick": text, "meta": {"k": text}, "n": i}
                  for i, (key, text) in enumerate(TEXTS.items())]}
EXECUTORS = ("local", "mongomock", "postgres", "mysql")
FIELDS = ("text", "nick", "meta.k")
SINGLE = sorted(k for k, t in TEXTS.items() if len(t) == 1)


def registry():
    reg = ov.Registry()
    reg.register(MODEL)
    return reg


@pytest.fixture(scope="module", params=EXECUTORS)
def store(request):
    s = sql_harness.opened(lambda: Store(request.param, seed=copy.deepcopy(SEED), tables=[TABLE]))
    yield s
    s.close()


def outcome(store, field, cond):
    """("ok", sorted ids), ("refused", message) when planning or translation
    refuses, ("error", message) when the executor itself fails."""
    reg = registry()
    try:
        command = reg.plan_query("Note(condition: @c) { text }", {"c": {field: cond}})["commands"][0]
        if store.db is not None:
            reg.dialect_translate(store.db.backend, command)
    except RuntimeError as e:
        return ("refused", str(e))
    try:
        return ("ok", sorted(d["_id"] for d in store.run(reg, command)))
    except Exception as e:  # noqa: BLE001 - an executor's own failure is its answer
        return ("error", str(e))


def refused(construct, engines=("postgres",)):
    """Refused by the SQL translation of `engines`, naming the construct."""
    return {e: ("refused", construct) for e in engines}


# (id, pattern, options, rows every executor returns, per-executor answers).
# A per-executor ("refused", text) expects a refusal naming the text and the
# field; "error" a failure of that executor or its planner.
UNICODE_WORD = ["E", "I", "K", "Sigma", "arabic3", "d3", "dotless-i", "e", "k", "kelvin", "long-s", "s", "sigma",
                "under"]
CASES = [
    # Classes are ASCII; Python's re reads \w, \d, \s and \b over Unicode
    # and knows no POSIX class ("[[:alpha:]]" is a set of ":alph" and "]").
    ("word-char", r"^\w$", "", ["I", "K", "d3", "k", "s", "under"], {"mongomock": UNICODE_WORD}),
    ("digit", r"^\d$", "", ["d3"], {"mongomock": ["arabic3", "d3"]}),
    ("space", r"a\sb", "", ["nl", "sp", "vt"], {"mongomock": ["ls", "nbsp", "nel", "nl", "sp", "vt"]}),
    ("posix-alpha", r"^[[:alpha:]]$", "", ["I", "K", "k", "s"], {"mongomock": []}),
    ("posix-space", r"a[[:space:]]b", "", ["nl", "sp", "vt"], {"mongomock": []}),
    ("word-boundary", r"caf\b", "", ["cafe"], {"mongomock": []}),
    # PCRE's own sets, which Python's re reads as the vertical tab alone or
    # not at all.
    ("vertical-space", r"a\vb", "", ["ls", "nel", "nl", "vt"], {"mongomock": ["vt"]}),
    ("horizontal-space", r"a\hb", "", ["nbsp", "sp"], {"mongomock": "error"}),
    ("newline-sequence", r"a\Rb", "", ["crlf", "ls", "nel", "nl", "vt"], {"mongomock": "error"}),
    # A repeat gives back a character the rest needs (U+0085 is no \s).
    ("repeat-gives-back", r"^\S+\R", "", ["crlf", "final-nl", "ls", "nel", "nl", "vt"], {"mongomock": "error"}),
    # Newline rules.
    ("dot", r"^a.b$", "", ["ls", "nbsp", "nel", "sp", "vt"]),
    ("dot-all", r"^a.b$", "s", ["ls", "nbsp", "nel", "nl", "sp", "vt"]),
    ("end-before-final-newline", r"d$", "", ["final-nl"]),
    ("multiline", r"^b", "m", ["crlf", "nl"]),
    ("beyond-the-first-plane", r"^.$", "", SINGLE),
    # Case pairs as PCRE2 makes them, whatever the column's collation; Python's
    # re also pairs the dotless i with I, and takes no "\x{…}" escape.
    ("kelvin-sign", r"^k$", "i", ["K", "k", "kelvin"]),
    ("kelvin-pattern", r"^\x{212a}$", "i", ["K", "k", "kelvin"], {"mongomock": "error"}),
    ("long-s", r"^S$", "i", ["long-s", "s"]),
    ("accent", r"^é$", "i", ["E", "e"]),
    ("sigma", r"^σ$", "i", ["Sigma", "sigma"]),
    ("dotless-i-alone", r"^i$", "i", ["I"], {"mongomock": ["I", "dotless-i"]}),
    ("range", r"^[j-l]$", "i", ["K", "k", "kelvin"]),
    ("negated-class", r"^[^k]$", "i", sorted(set(SINGLE) - {"K", "k", "kelvin"})),
    ("class-not-folded", r"^\w$", "i", ["I", "K", "d3", "k", "s", "under"], {"mongomock": UNICODE_WORD}),
    ("posix-case-class", r"^[[:lower:]]$", "i", ["I", "K", "k", "s"], {"mongomock": []}),
    # Inline options anywhere, which Python's re takes only in front.
    ("inline-group", r"^(?i:é)$", "", ["E", "e"]),
    ("inline-option-mid-pattern", r"^(?i)K$", "", ["K", "k", "kelvin"], {"mongomock": "error"}),
    # What PostgreSQL cannot say, MariaDB's PCRE2 can; what neither can
    # (Unicode properties switched on, a bad pattern, an unknown option) is
    # refused everywhere, as the local evaluator refuses the last two.
    ("property", r"^\p{Lu}$", "", ["E", "I", "K", "Sigma", "kelvin"],
     {**refused("字符属性类 \"\\p{Lu}\""), "mongomock": "error"}),
    ("possessive", r"^a[^x]++b", "", [], refused("占有量词 \"++\"")),
    ("back-reference", r"^(a)\1", "", [], refused("反向引用 \"\\1\"")),
    # MariaDB searches the pattern inside a larger one too, whose whole a
    # call of the whole pattern would be.
    ("whole-pattern-call", r"k(?R)?", "", ["k"],
     {"postgres": ("refused", "子程序调用 \"(?R)\""), "mysql": ("refused", "整个模式的递归调用 \"(?R)\""),
      "mongomock": "error"}),
    ("unicode-mode", r"(*UCP)^\w$", "", UNICODE_WORD,
     {**refused("回溯控制动词或断言 \"(*UCP)\"", ("postgres", "mysql")), "mongomock": "error"}),
    ("invalid", r"(", "", "error", refused("$regex 模式非法: (（missing closing parenthesis）", ("postgres", "mysql"))),
    # Python's re reads "x" (blanks and comments in the pattern ignored).
    ("unknown-option", r"a", "x", "error",
     {**refused("不支持的 $regex 修饰符: 'x'", ("postgres", "mysql")),
      "mongomock": ["cafe", "crlf", "ls", "nbsp", "nel", "nl", "sp", "vt"]}),
]


def expected_for(case, executor):
    _, _, _, rows, *per = case
    per = per[0] if per else {}
    return per.get(executor, rows)


# Python's re warns that "[[:alpha:]]" may one day read as a POSIX class.
@pytest.mark.filterwarnings("ignore:Possible nested set:FutureWarning")
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_pattern_matches_what_the_local_evaluator_matches(store, case, field):
    _, pattern, options, *_ = case
    cond = {"$regex": pattern, **({"$options": options} if options else {})}
    got = outcome(store, field, cond)
    expected = expected_for(case, store.name)
    if expected == "error":
        assert got[0] in ("error", "refused"), got
    elif isinstance(expected, tuple):
        assert got[0] == expected[0] and expected[1] in got[1] and f"字段 {field}" in got[1], got
    else:
        assert got == ("ok", sorted(expected))


def test_a_pattern_matches_no_number(store):
    # A number is no text: MariaDB would match the digits of 1.
    assert outcome(store, "n", {"$regex": "1"}) == ("ok", [])


# A search past the engine's match limit: the local evaluator refuses with
# its limit, PostgreSQL's engine has none and answers, and MariaDB, whose
# search only warns there (1139), fails the statement, never reading the
# row as unmatched. mongomock's re would run for minutes.
LIMIT_SEED = {"notes": [{"_id": "long", "text": "a" * 40 + "b", "nick": "a" * 40 + "b", "meta": {"k": "a" * 40 + "b"}},
                        {"_id": "x", "text": "x", "nick": "x", "meta": {"k": "x"}},
                        {"_id": "none", "nick": "y", "meta": {}}]}
PAST_THE_LIMIT = "^(?:a|aa)+c|a+b"
LIMITS = [
    ("match", {"$regex": PAST_THE_LIMIT}, {"local": "error", "postgres": ["long"], "mysql": "error"}),
    ("not", {"$not": {"$regex": PAST_THE_LIMIT}}, {"local": "error", "postgres": ["none", "x"], "mysql": "error"}),
    # Below the limit the same form answers, a missing text included.
    ("within", {"$regex": "^(?:a|aa)+b"}, {"*": ["long"]}),
    ("within-not", {"$not": {"$regex": "^(?:a|aa)+b"}}, {"*": ["none", "x"]}),
]


@pytest.mark.parametrize("executor", ["local", "postgres", "mysql"])
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("cond, expected", [c[1:] for c in LIMITS], ids=[c[0] for c in LIMITS])
def test_a_search_past_the_match_limit_is_never_read_as_no_match(executor, field, cond, expected):
    store = sql_harness.opened(lambda: Store(executor, seed=copy.deepcopy(LIMIT_SEED), tables=[TABLE]))
    try:
        got = outcome(store, field, cond)
    finally:
        store.close()
    want = expected.get(executor, expected.get("*"))
    if want == "error":
        assert got[0] == "error" and ("匹配上限" in got[1] or "匹配超出引擎限制" in got[1]), got
    else:
        assert got == ("ok", want)
