// The binding layer's exceptions.
#include "binding/errors.hpp"

namespace orvane::py {

void raise(PyObject* type, std::string_view message) {
  // "replace" turns malformed UTF-8 in the message into U+FFFD. If decoding fails, the decoder's
  // own exception is left pending and PyErrorSet is still thrown.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw PyErrorSet{};
}

void rethrow_python() {
  // This guarantees that the NULL boundary() returns always comes with an exception set.
  if (!PyErr_Occurred()) {
    PyErr_SetString(internal_error_type(), "a Python call failed without an exception");
  }
  throw PyErrorSet{};
}

PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Before 3.12, the exception is normalised and its traceback attached, so the single returned
  // object carries everything restore_exception needs.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  // The type is recovered from the value. PyErr_Restore steals all three references, including the
  // new one that PyException_GetTraceback returns.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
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
