// One argument parser for every METH_FASTCALL | METH_KEYWORDS entry point.
// The parameter list is read from the text signature at the head of the
// docstring, so the introspected signature and the parser cannot disagree.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace orvane::py {

inline constexpr std::size_t kMaxParams = 12;

struct Param {
  std::string name;
  bool required;
};

struct Signature {
  std::string display;  // the name used in TypeErrors, e.g. "has"
  std::vector<Param> params;

  // Reads "name($self, a, b=None)\n--\n\n..." (or "name(a, b)" for module
  // functions); "$self" is skipped, a parameter with "=" is optional.
  static Signature from_doc(const char* doc);
};

// Matches positional and keyword arguments to the parameters. `out` receives
// a borrowed reference per parameter, nullptr when not given. Raises
// TypeError (PyErrorSet) for surplus, missing, duplicated or unknown ones.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// Typed extraction with TypeErrors that name the function and the argument.
std::string_view arg_str(const Signature& sig, std::size_t i, PyObject* value);
bool arg_bool(const Signature& sig, std::size_t i, PyObject* value);
// An int that fits a signed 64-bit integer; a larger one is OverflowError.
long long arg_i64(const Signature& sig, std::size_t i, PyObject* value);
// A float or an int (bool included) as a double; an int too large for a
// double is OverflowError. Text and other types are refused.
double arg_f64(const Signature& sig, std::size_t i, PyObject* value);
// A sequence of str; a str itself is refused.
std::vector<std::string> arg_str_list(const Signature& sig, std::size_t i, PyObject* value);
// An optional JSON argument that must be a mapping: a dict converted to an
// object, None or not given as null. Any other value is refused rather than
// read as "nothing": a list of parameters or a JSON text of fields taken for
// no mapping at all would drop a condition or insert an empty document
// without a word.
Json arg_dict(const Signature& sig, std::size_t i, PyObject* value);
// An optional JSON argument that must be a list of values: a list or tuple
// as its elements, None or not given as none. A lone dict is refused: read as
// no elements it would plan nothing, and a host taking "nothing planned" for
// "nothing matched" would go on as if the work were done.
Json::array_t arg_list(const Signature& sig, std::size_t i, PyObject* value);
// A list of documents: as arg_list, and every element a dict. A None or any
// other element is refused naming it ("docs[2]"): converted, it would be an
// empty document, stored or archived without a word.
Json::array_t arg_doc_list(const Signature& sig, std::size_t i, PyObject* value);
// An optional sequence of str (new identifiers): None or not given as none.
// A str itself is refused, not read as its characters or as no identifiers.
std::vector<std::string> arg_opt_str_list(const Signature& sig, std::size_t i, PyObject* value);

}  // namespace orvane::py
