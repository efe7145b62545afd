// The binding layer's exceptions: internal faults, the in-use errors, and the
// C++ signal that a Python exception is already set.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <string_view>

#include "binding/pyref.hpp"
#include "thread_ready.hpp"

namespace orvane::py {

// Thrown inside the binding after a Python exception has been set; the
// boundary wrapper turns it into a NULL return.
struct PyErrorSet {};

// Sets `type` with the message and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws PyErrorSet when a Python exception is pending from a failed call.
[[noreturn]] void rethrow_python();

// The pending exception as one object (its traceback attached), cleared, and
// set again, for a call that must run on before it raises what it kept.
PyRef fetch_exception();
void restore_exception(PyRef exc);

// The exception class for internal faults that are not planning failures. It
// derives from BaseException so that a host's `except Exception` does not
// swallow a broken invariant. Created once per process.
PyObject* internal_error_type();

// Runs `body` and converts every C++ exception into a Python exception, so
// nothing escapes into CPython. Running out of memory is MemoryError, an
// ordinary Exception a host can handle, not an internal fault; a thread's
// first call readies it for that (thread_ready.hpp).
template <class F>
PyObject* boundary(F&& body) noexcept {
  ready_thread();
  try {
    return body();
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(internal_error_type(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(internal_error_type(), "unknown internal fault");
    return nullptr;
  }
}

}  // namespace orvane::py
