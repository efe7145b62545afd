// The binding layer's exceptions.
#include "binding/errors.hpp"

namespace orvane::py {

void raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw PyErrorSet{};
}

void rethrow_python() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(internal_error_type(), "a Python call failed without an exception");
  }
  throw PyErrorSet{};
}

PyObject* internal_error_type() {
  // Lives for the whole process, like the builtin exception classes; created
  // under the interpreter lock on first use.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "orvane_py.InternalError", "Internal fault of the orvane_py binding (not a planning failure).",
      PyExc_BaseException, nullptr);
  return type != nullptr ? type : PyExc_SystemError;
}

}  // namespace orvane::py
