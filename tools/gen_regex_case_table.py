#!/usr/bin/env python3
"""Writes core/src/dialect/regex_case_table.hpp: which characters PCRE2
(the local evaluator's engine, UTF mode) takes for one another when a
pattern ignores case.

Run from the repository root, on the machine whose libpcre2-8 the build
links, and commit the result:

    python3 tools/gen_regex_case_table.py

The running Python's Unicode database proposes the candidates (every
character's lower, upper, title and folded case, first character of each,
both ways); PCRE2 itself decides each pair by matching "(?i)\\A\\x{c}\\z"
against the other character, so the table says what the library does, not
what the Unicode files say. The relation comes out symmetric and transitive
(checked below): each character belongs to one set of characters equal
under "i".
"""
import ctypes
import ctypes.util
import pathlib
import sys
import unicodedata

from gen_lower_table import runs  # (code point, delta) pairs as runs of one delta and stride

OUT = pathlib.Path(__file__).resolve().parent.parent / "core" / "src" / "dialect" / "regex_case_table.hpp"

PCRE2_UTF = 0x00080000
PCRE2_CONFIG_VERSION = 11


class Pcre2:
    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("pcre2-8") or "libpcre2-8.so.0")
        lib.pcre2_compile_8.restype = ctypes.c_void_p
        lib.pcre2_compile_8.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_size_t),
                                        ctypes.c_void_p]
        lib.pcre2_match_data_create_from_pattern_8.restype = ctypes.c_void_p
        lib.pcre2_match_data_create_from_pattern_8.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.pcre2_match_8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                      ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p]
        lib.pcre2_code_free_8.argtypes = [ctypes.c_void_p]
        lib.pcre2_match_data_free_8.argtypes = [ctypes.c_void_p]
        lib.pcre2_config_8.argtypes = [ctypes.c_uint32, ctypes.c_void_p]
        self.lib = lib

    def version(self):
        buf = ctypes.create_string_buffer(64)
        self.lib.pcre2_config_8(PCRE2_CONFIG_VERSION, buf)
        return buf.value.decode()

    def matcher(self, pattern):
        text = pattern.encode()
        err, off = ctypes.c_int(), ctypes.c_size_t()
        code = self.lib.pcre2_compile_8(text, len(text), PCRE2_UTF, ctypes.byref(err), ctypes.byref(off), None)
        if not code:
            raise ValueError(f"PCRE2 refuses {pattern!r} ({err.value})")
        data = self.lib.pcre2_match_data_create_from_pattern_8(code, None)

        def search(subject):
            raw = subject.encode()
            return self.lib.pcre2_match_8(code, raw, len(raw), 0, 0, data, None) >= 0

        def free():
            self.lib.pcre2_match_data_free_8(data)
            self.lib.pcre2_code_free_8(code)
        return search, free


def is_char(c):
    return not 0xD800 <= c <= 0xDFFF


def candidate_groups():
    """Characters linked by any case mapping, as connected groups."""
    links = {}
    for c in range(sys.maxunicode + 1):
        if not is_char(c):
            continue
        for mapped in (chr(c).lower(), chr(c).upper(), chr(c).title(), chr(c).casefold()):
            for d in {mapped, mapped[:1]}:
                if len(d) == 1 and ord(d) != c and is_char(ord(d)):
                    links.setdefault(c, set()).add(ord(d))
                    links.setdefault(ord(d), set()).add(c)
    seen, groups = set(), []
    for start in sorted(links):
        if start in seen:
            continue
        group, todo = set(), [start]
        while todo:
            c = todo.pop()
            if c not in group:
                group.add(c)
                todo.extend(links[c])
        seen |= group
        groups.append(sorted(group))
    return groups


def case_sets(pcre):
    """The sets of two or more characters PCRE2 takes for one another."""
    partners = {}
    for group in candidate_groups():
        for c in group:
            search, free = pcre.matcher("(?i)\\A\\x{%x}\\z" % c)
            found = {d for d in group if d != c and search(chr(d))}
            free()
            if found:
                partners[c] = found
    sets = set()
    for c, found in partners.items():
        members = frozenset(found | {c})
        for d in found:
            if frozenset(partners.get(d, set()) | {d}) != members:
                raise SystemExit(f"U+{c:04X} and U+{d:04X}: PCRE2's case relation is not an equivalence here")
        sets.add(tuple(sorted(members)))
    return sorted(sets)


def main():
    pcre = Pcre2()
    sets = case_sets(pcre)
    # Each pair once from its smaller member, once from its larger: within
    # either list the runs stay apart (a block of alternating upper and lower
    # case letters gives one run in each).
    smaller = runs(sorted((s[0], s[1] - s[0]) for s in sets if len(s) == 2))
    larger_member = runs(sorted((s[1], s[0] - s[1]) for s in sets if len(s) == 2))
    for table in (smaller, larger_member):
        for a, b in zip(table, table[1:]):
            if a[1] >= b[0]:
                raise SystemExit(f"runs U+{a[0]:04X} and U+{b[0]:04X} overlap")
    larger = [s for s in sets if len(s) > 2]
    width = max(len(s) for s in larger)
    lines = [
        "// Characters that PCRE2 in UTF mode takes for one another under \"i\":",
        "// generated by tools/gen_regex_case_table.py from PCRE2 %s. Do not edit;" % pcre.version(),
        "// run the script.",
        "#pragma once",
        "",
        '#include "text_lower_table.hpp"',
        "",
        "namespace orvane::dialect::regex_case_table {",
        "",
        "// Every `stride`-th code point from `first` to `last` has one partner,",
        "// itself plus `delta`, in the lower-case table's runs. Sorted by",
        "// `first`; the runs of one list do not overlap, and no run holds a",
        "// member of a larger set.",
        "using Run = lower_table::Run;",
        "",
        "// Pairs from their smaller member.",
        "inline constexpr Run kUpRuns[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X, %d, %d}," % r for r in smaller]
    lines += ["};", "", "// Pairs from their larger member.", "inline constexpr Run kDownRuns[] = {"]
    lines += ["    {0x%04X, 0x%04X, %d, %d}," % r for r in larger_member]
    lines += [
        "};",
        "",
        "// Sets of more than two characters, each sorted, padded with 0 (which is",
        "// no member).",
        "inline constexpr char32_t kLargerSets[][%d] = {" % width,
    ]
    lines += ["    {%s}," % ", ".join("0x%04X" % c for c in s + (0,) * (width - len(s))) for s in larger]
    lines += ["};", "", "}  // namespace orvane::dialect::regex_case_table", ""]
    OUT.write_text("\n".join(lines), encoding="utf-8")
    print("%s: %d + %d runs, %d larger sets, PCRE2 %s, candidates from Unicode %s"
          % (OUT.name, len(smaller), len(larger_member), len(larger), pcre.version(), unicodedata.unidata_version))


if __name__ == "__main__":
    main()
