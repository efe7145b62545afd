// Calling host functions for the core and turning what they raise into
// failure texts or re-raised exceptions.
#include "fns/bridge.hpp"

#include <stdexcept>
#include <string>

#include "binding/errors.hpp"
#include "text.hpp"

namespace orvane::py {

namespace {

constexpr std::string_view kAsyncMessage = "异步计算列 {} 需由 Host 执行（见 prepare_query 返回的 fn_refs）";
// What the core sees once an exception is kept for re-raising; the method
// raises the kept exception instead, so this text never reaches the host.
constexpr std::string_view kAbandoned = "host function call abandoned";

// Host exceptions that become failure texts: an Exception, but not a
// MemoryError, which must reach the host as itself.
bool becomes_text(PyObject* exc) {
  return PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) &&
         !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_MemoryError));
}

std::string utf8_or(PyObject* text, std::string fallback) {
  if (text == nullptr || !PyUnicode_Check(text)) return fallback;
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text, &len);
  if (p == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return std::string(p, static_cast<std::size_t>(len));
}

}  // namespace

template <class Change>
Status PyFnBridge::guarded(Change&& change) {
  if (kept_python_ || kept_native_) return fail(std::string(kAbandoned));
  try {
    change();
    return ok_status();
  } catch (const PyErrorSet&) {
    return failure_from_python();
  } catch (...) {
    PyErr_Clear();
    kept_native_ = std::current_exception();
    return fail(std::string(kAbandoned));
  }
}

template <class MakeArg>
Result<Json> PyFnBridge::call_with(std::string_view fn_ref, MakeArg&& make_arg) {
  if (kept_python_ || kept_native_) return fail(std::string(kAbandoned));
  auto& fns = lock_.map().fns;
  auto it = fns.find(fn_ref);
  if (it == fns.end()) return fail(fmt(computes::kSyncFnMissingMessage, {fn_ref}));
  // Our own reference: nothing the function does can free it mid-call.
  PyRef fn = PyRef::borrow(it->second.get());
  Json result;
  auto st = guarded([&] {
    PyObject* arg = make_arg();
    PyRef out = PyRef::steal(PyObject_CallOneArg(fn.get(), arg));
    if (!out) rethrow_python();
    // A computed value joins the documents read back, as they pass.
    result = read_back_to_json(out.get());
  });
  if (!st) return std::move(st).failure();
  return result;
}

Result<Json> PyFnBridge::call_sync(std::string_view fn_ref, const Json& input) {
  PyRef arg;
  return call_with(fn_ref, [&] {
    arg = PyRef::steal(json_to_py(input));
    return arg.get();
  });
}

// The dict the functions of one document are handed. Each function is
// handed the same dict, changed between calls as the document is: a member
// added after the first call follows the others rather than taking its
// place in key order, and what a function changes in the dict itself
// reaches the functions after it, never the document.
class DictInput final : public computes::FnInput {
 public:
  DictInput(PyFnBridge& bridge, const Json& doc) : bridge_(bridge), doc_(doc) {}

  Result<Json> call(std::string_view fn_ref) override {
    return bridge_.call_with(fn_ref, [&] {
      if (!dict_) dict_ = PyRef::steal(json_to_py(doc_));
      return dict_.get();
    });
  }

  Status set(std::string_view key, const Json& value) override {
    // Before the first call the document is read as it then stands.
    if (!dict_ || !PyDict_Check(dict_.get())) return ok_status();
    return bridge_.guarded([&] {
      PyRef name = PyRef::steal(py_name(key));
      PyRef member = PyRef::steal(json_to_py(value));
      if (PyDict_SetItem(dict_.get(), name.get(), member.get()) < 0) rethrow_python();
    });
  }

  Status erase(std::string_view key) override {
    if (!dict_ || !PyDict_Check(dict_.get())) return ok_status();
    return bridge_.guarded([&] {
      PyRef name = PyRef::steal(py_name(key));
      if (PyDict_Contains(dict_.get(), name.get()) == 1 && PyDict_DelItem(dict_.get(), name.get()) < 0) {
        rethrow_python();
      }
      if (PyErr_Occurred()) rethrow_python();
    });
  }

 private:
  PyFnBridge& bridge_;
  const Json& doc_;
  PyRef dict_;  // null until the first call
};

std::unique_ptr<computes::FnInput> PyFnBridge::input_of(const Json& doc) {
  return std::make_unique<DictInput>(*this, doc);
}

Status PyFnBridge::call_async(std::string_view fn_ref) { return fail(fmt(kAsyncMessage, {fn_ref})); }

Fail PyFnBridge::keep_python_exception(PyRef exc) {
  kept_python_ = std::move(exc);
  return fail(std::string(kAbandoned));
}

Fail PyFnBridge::failure_from_python() {
  PyRef exc = fetch_exception();
  if (!exc) {
    kept_native_ = std::make_exception_ptr(std::logic_error("a host call failed without an exception"));
    return fail(std::string(kAbandoned));
  }
  if (!becomes_text(exc.get())) return keep_python_exception(std::move(exc));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (!qualname) PyErr_Clear();
  std::string text = utf8_or(qualname.get(), Py_TYPE(exc.get())->tp_name);
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  if (!str) {
    // str() itself may be interrupted; that must not be swallowed either.
    PyRef inner = fetch_exception();
    if (inner && !becomes_text(inner.get())) return keep_python_exception(std::move(inner));
  }
  text += ": ";
  text += utf8_or(str.get(), "<exception str() failed>");
  return fail(std::move(text));
}

void PyFnBridge::raise_kept() {
  if (kept_native_) std::rethrow_exception(std::exchange(kept_native_, nullptr));
  if (kept_python_) {
    restore_exception(std::move(kept_python_));
    throw PyErrorSet{};
  }
}

}  // namespace orvane::py
