// Conversion between Python objects and JSON values, the user-context
// argument, and core failures raised as Python exceptions.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "binding/pyref.hpp"

#include "json.hpp"
#include "permission.hpp"

namespace orvane::py {

// Caller input nested deeper than this is refused: conversion recurses, and a
// hostile or cyclic value must not exhaust the stack. The depth counts every
// conversion running on the thread, so a value converted by host code that
// calls back into the module while converting (str() of a dict key) starts
// where the outer conversion stands. A thread whose stack runs short first
// gets RecursionError.
inline constexpr int kMaxInputDepth = static_cast<int>(kMaxValueDepth);
// Results may wrap an input a few levels deeper (merged conditions, plans).
inline constexpr int kMaxOutputDepth = 2 * kMaxInputDepth;

// Where an argument's value sits, named in the refusal of a number inside
// it: the argument, then optionally one of its members and an element of
// that (collections["c"][3]); the steps below are added by conversion.
struct Place {
  std::string_view argument;
  std::optional<std::string_view> member = std::nullopt;
  std::optional<std::size_t> element = std::nullopt;

  std::string text() const;
};

// Python -> JSON for a value the core compares or stores (an operand, a
// document to write, a definition): raises (PyErrorSet) TypeError for
// unsupported values. A float that is not finite raises ValueError and an
// integer outside -2^63 .. 2^64-1 OverflowError, each naming the value's
// place below `place` (filter["score"]["$lt"]): as null or a rounded double
// it would match or store something else than the caller wrote.
Json py_to_json(PyObject* obj, const Place& place);
// Python -> JSON for values read back from the host's own store that only
// pass through (rows to restore, items to finish, a source's results): a
// float that is not finite becomes null and an integer past the 64-bit
// range a double, as they always have, so that data already stored still
// reads back; an integer past the doubles is TypeError.
Json read_back_to_json(PyObject* obj);
// The same, naming the place below `place` and the type of a value that
// conversion does not take (TypeError).
Json read_back_to_json(PyObject* obj, const Place& place);
// The elements of `seq`, a list or a tuple, each converted exactly as
// py_to_json(seq) converts it. The first `count` at most are handed to `take`
// one by one, each before the next is converted, as long as `take` returns
// true: a caller that takes each element as it comes never holds the whole
// array. The elements after those are still converted, for the faults they
// may raise, and returned as an array, held as converting the sequence whole
// would hold them: a sequence that runs on without end fills memory in
// conversion, which fails cleanly, rather than in the caller's work.
Json each_element_to_json(PyObject* seq, std::size_t count, const std::function<bool(Json&)>& take,
                          const Place& place);
// One member of a dict, its value not converted.
struct DictMember {
  std::string text;  // the key as conversion reads it: a str as it is, any other key through str()
  PyRef key;
  PyRef value;
};
// The members of a dict, as converting the whole dict would read them (a
// subclass in the order it iterates), sorted by key text in byte order; of
// two keys with the same text only the later is kept. For callers that
// convert only the members they need.
std::vector<DictMember> dict_members(PyObject* dict);
// A member's value converted as part of its dict: one level deeper.
Json member_to_json(PyObject* value, const Place& place);

// For a read of only the root members `fields` (sorted) of each document of
// `list`, an exact list that is a member's value: every document with just
// those members, converted as member_to_json would convert them. Nullopt when
// some document is not plain: an exact dict with str keys whose values are
// exact built-in values (dict, list, tuple, str, int, finite float, bool,
// None) within the nesting bound. Only a plain document converts without running
// host code and without failing, so that taking the rest of it later gives
// what converting it now would; for any other the caller converts the list
// whole. Nothing is converted when nullopt is returned but what is dropped.
std::optional<Json::array_t> member_field_rows(PyObject* list, std::span<const std::string_view> fields);
// A plain document of such a list converted whole, at its place in the list.
Json member_row_to_json(PyObject* doc, const Place& place);

// JSON -> new Python object of the exact built-in types.
PyObject* json_to_py(const Json& value);
// The same for a value the caller no longer needs: it is freed while it is
// converted, which costs less than converting it and freeing it afterwards.
PyObject* to_py(Json&& value);
// Names sorted by byte order as a new list, or None when absent.
PyObject* sorted_set(const permission::NameSet& names);

// Raises the core failure as RuntimeError carrying `code`; a walk that ran
// short of stack as RecursionError.
[[noreturn]] void err(std::string message);
// The optional `ctx` argument: nullptr or None gives no context, a dict gives
// a Context; anything else is a TypeError, since a mistyped context would
// otherwise pass every permission check as "no context".
std::optional<permission::Context> ctx_from(PyObject* ctx);

// Python's bool singletons and None as new references.
inline PyObject* py_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* py_none() { return Py_NewRef(Py_None); }
PyObject* py_str(std::string_view s);
// The same for text that recurs from call to call (names, kinds, short
// values): a short ASCII text is handed out as the str made for it before,
// which no host can tell from a new one.
PyObject* py_name(std::string_view s);

}  // namespace orvane::py
