// The entry-point wrapper shared by all module functions and methods: bind the
// arguments from the docstring's text signature, take the object's use, run
// the body inside the exception boundary.
#pragma once

#include <Python.h>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/use.hpp"
#include "convert.hpp"
#include "registry_object.hpp"

namespace orvane::py {

// What a method body sees: the object and its bound arguments.
struct Call {
  RegistryObject* self;
  const Signature& sig;
  PyObject** argv;  // borrowed; nullptr where not given

  PyObject* arg(std::size_t i) const { return argv[i]; }
  // An optional argument that is missing or None.
  bool absent(std::size_t i) const { return argv[i] == nullptr || argv[i] == Py_None; }
  std::string_view str(std::size_t i) const { return arg_str(sig, i, argv[i]); }
  bool boolean(std::size_t i) const { return arg_bool(sig, i, argv[i]); }
  long long i64(std::size_t i) const { return arg_i64(sig, i, argv[i]); }
  double f64(std::size_t i) const { return arg_f64(sig, i, argv[i]); }
  std::vector<std::string> str_list(std::size_t i) const { return arg_str_list(sig, i, argv[i]); }
  Json dict(std::size_t i) const { return arg_dict(sig, i, argv[i]); }
  // An argument the core compares or stores, converted (py_to_json), a
  // refused number named under the argument's name.
  Json json(std::size_t i) const { return py_to_json(argv[i], Place{sig.params[i].name}); }
  // An optional JSON argument, null where missing or None.
  Json json_or_null(std::size_t i) const { return absent(i) ? Json(nullptr) : json(i); }
  Json::array_t list(std::size_t i) const { return arg_list(sig, i, argv[i]); }
  Json::array_t doc_list(std::size_t i) const { return arg_doc_list(sig, i, argv[i]); }
  std::vector<std::string> opt_str_list(std::size_t i) const { return arg_opt_str_list(sig, i, argv[i]); }
};

using MethodBody = PyObject* (*)(Call&);
using FunctionBody = PyObject* (*)(const Signature&, PyObject**);

template <const char* Doc, Use U, MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig = Signature::from_doc(Doc);
    PyObject* argv[kMaxParams];
    bind_args(sig, args, nargs, kwnames, argv);
    auto* obj = reinterpret_cast<RegistryObject*>(self);
    UseGuard guard(*obj->use, U);
    Call call{obj, sig, argv};
    return Body(call);
  });
}

template <const char* Doc, FunctionBody Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static const Signature sig = Signature::from_doc(Doc);
    PyObject* argv[kMaxParams];
    bind_args(sig, args, nargs, kwnames, argv);
    return Body(sig, argv);
  });
}

#define ORVANE_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// The use a method row takes of its object, named for the method tables.
inline constexpr Use kShared = Use::Shared;
inline constexpr Use kExclusive = Use::Exclusive;

// One PyMethodDef row of a Registry method.
#define ORVANE_METHOD(name, doc, use, body) \
  PyMethodDef { name, ORVANE_FASTCALL((::orvane::py::method_entry<doc, use, body>)), METH_FASTCALL | METH_KEYWORDS, doc }

}  // namespace orvane::py
