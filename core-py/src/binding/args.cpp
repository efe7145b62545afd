// The shared argument parser and typed extractors.
#include "binding/args.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "binding/errors.hpp"
#include "binding/pyref.hpp"
#include "convert.hpp"

namespace orvane::py {

namespace {

// Strips only spaces, not tabs or newlines, so a parameter item such as " b = None " trims to "b =
// None" and its name then trims to "b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

}  // namespace

// Takes the text before the first '(' as the display name and splits the text up to the first ')'
// on commas. For example, "find($self, a, b=None)\n--" yields display "find", with "a" required
// and "b" optional.
Signature Signature::from_doc(const char* doc) {
  std::string_view text(doc);
  auto open = text.find('(');
  auto close = text.find(')');
  // A std::logic_error escapes as an internal fault through boundary(), since from_doc runs inside
  // the entry wrappers' bodies.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw std::logic_error("docstring without a text signature");
  }
  Signature sig;
  sig.display = std::string(text.substr(0, open));
  std::string_view list = text.substr(open + 1, close - open - 1);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // When no comma is left, the list becomes empty, so the loop ends after the last item.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Skips "$self" and empty items, such as the one from "()" or from a trailing comma.
    if (item.empty() || item.front() == '$') continue;
    auto eq = item.find('=');
    // A parameter is required exactly when its item has no '='.
    sig.params.push_back(Param{std::string(trim(item.substr(0, eq))), eq == std::string_view::npos});
  }
  // The entry wrappers bind into a fixed PyObject*[kMaxParams], and bind_args writes one slot per
  // parameter, so this bound keeps those writes inside the array.
  if (sig.params.size() > kMaxParams) throw std::logic_error("too many parameters");
  return sig;
}

// `out` must hold at least sig.params.size() slots. Positional arguments fill the first slots,
// keywords are then matched by name, and required slots are checked last.
void bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  const std::size_t n = sig.params.size();
  // A null slot means "not given". Both the duplicate check and the required check below rely on
  // this.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > n) {
    // With n=2 and nargs=3, the message is "f() takes at most 2 arguments (3 given)".
    type_error(sig.display + "() takes at most " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") +
               " (" + std::to_string(nargs) + " given)");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    // Under the vectorcall convention, keyword values follow the positional ones in `args`, so the
    // value named by kwnames[k] sits at args[nargs + k].
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t len = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &len);
      if (name == nullptr) rethrow_python();
      std::string_view kw(name, static_cast<std::size_t>(len));
      // n serves as a "not found" sentinel. The search is linear, which stays cheap with at most
      // kMaxParams names.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (sig.params[i].name == kw) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        type_error("'" + std::string(kw) + "' is an invalid keyword argument for " + sig.display + "()");
      }
      // A slot already filled, by position or by an earlier keyword, is refused. The position in
      // the message is 1-based.
      if (out[idx] != nullptr) {
        type_error("argument for " + sig.display + "() given by name ('" + std::string(kw) +
                   "') and position (" + std::to_string(idx + 1) + ")");
      }
      out[idx] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Optional parameters that were not given stay nullptr. arg_dict, arg_list and
    // arg_opt_str_list read nullptr as absent.
    if (out[i] == nullptr && sig.params[i].required) {
      type_error(sig.display + "() missing required argument '" + sig.params[i].name + "' (pos " +
                 std::to_string(i + 1) + ")");
    }
  }
}

std::string_view arg_str(const Signature& sig, std::size_t i, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be str, not " + type_name(value));
  }
  Py_ssize_t len = 0;
  // The view points into the UTF-8 buffer that CPython caches inside the str, so it stays valid
  // only as long as `value` lives. A str holding lone surrogates has no UTF-8 form and raises.
  const char* s = PyUnicode_AsUTF8AndSize(value, &len);
  if (s == nullptr) rethrow_python();
  return {s, static_cast<std::size_t>(len)};
}

bool arg_bool(const Signature& sig, std::size_t i, PyObject* value) {
  // bool cannot be subclassed, so only True and False pass. The ints 0 and 1 are refused.
  if (!PyBool_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be bool, not " + type_name(value));
  }
  return value == Py_True;
}

long long arg_i64(const Signature& sig, std::size_t i, PyObject* value) {
  // bool is a subclass of int, so True passes here and yields 1.
  if (!PyLong_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be int, not " + type_name(value));
  }
  long long v = PyLong_AsLongLong(value);
  // -1 is also a valid result, so only a pending exception marks a failure.
  if (v == -1 && PyErr_Occurred()) rethrow_python();  // OverflowError
  return v;
}

double arg_f64(const Signature& sig, std::size_t i, PyObject* value) {
  // A float subclass also passes here. An int, bool included, is converted below.
  if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value);
  if (!PyLong_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be float or int, not " +
               type_name(value));
  }
  const double v = PyLong_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) rethrow_python();  // OverflowError
  return v;
}

std::vector<std::string> arg_str_list(const Signature& sig, std::size_t i, PyObject* value) {
  const std::string what = sig.display + "() argument '" + sig.params[i].name + "'";
  // A str is itself a sequence, so without this test "ab" would become ["a", "b"].
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    type_error(what + " must be a sequence of str, not " + type_name(value));
  }
  // For a list or tuple this returns the object itself; any other sequence is copied into a list,
  // which can run host code and fail.
  PyRef seq = PyRef::steal(PySequence_Fast(value, "expected a sequence"));
  if (!seq) rethrow_python();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!PyUnicode_Check(items[k])) {
      type_error(what + " must be a sequence of str, not a sequence holding " + type_name(items[k]));
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(items[k], &len);
    if (s == nullptr) rethrow_python();
    out.emplace_back(s, static_cast<std::size_t>(len));
  }
  return out;
}

Json arg_dict(const Signature& sig, std::size_t i, PyObject* value) {
  // None and a missing argument both give null, so the caller cannot tell them apart.
  if (value == nullptr || value == Py_None) return Json(nullptr);
  if (!PyDict_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be dict or None, not " +
               type_name(value));
  }
  return py_to_json(value, Place{sig.params[i].name});
}

Json::array_t arg_list(const Signature& sig, std::size_t i, PyObject* value) {
  if (value == nullptr || value == Py_None) return {};
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    type_error(sig.display + "() argument '" + sig.params[i].name + "' must be list, tuple or None, not " +
               type_name(value));
  }
  Json converted = py_to_json(value, Place{sig.params[i].name});
  // py_to_json turns a list or tuple into a JSON array, so this get_ref matches its type. Moving
  // the array out leaves `converted` empty.
  return std::move(converted.get_ref<Json::array_t&>());
}

Json::array_t arg_doc_list(const Signature& sig, std::size_t i, PyObject* value) {
  // Each element is checked before any conversion, so the error can name the index, such as
  // "docs[2]". Any other value falls through to arg_list, which handles None and refuses other
  // types.
  if (value != nullptr && (PyList_Check(value) || PyTuple_Check(value))) {
    PyObject** items = PySequence_Fast_ITEMS(value);
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(value); ++k) {
      if (PyDict_Check(items[k])) continue;
      type_error(sig.display + "() argument '" + sig.params[i].name + "[" + std::to_string(k) + "]' must be dict, not " +
                 type_name(items[k]));
    }
  }
  return arg_list(sig, i, value);
}

std::vector<std::string> arg_opt_str_list(const Signature& sig, std::size_t i, PyObject* value) {
  // Missing, None and an empty sequence all give the same empty vector.
  if (value == nullptr || value == Py_None) return {};
  return arg_str_list(sig, i, value);
}

}  // namespace orvane::py
