// Registry methods of computed fields: listing the asynchronous functions
// that the host runs itself.
#include "binding/method.hpp"
#include "computes/run/async_.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kAsyncFnRefsDoc[] =
    "async_fn_refs($self, model, ctx=None)\n--\n\n"
    "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）";

PyObject* async_fn_refs(Call& c) {
  const auto& reg = *c.self->inner;
  auto schema = reg.get(c.str(0));
  if (!schema) err(std::move(schema).error());
  auto ctx = ctx_from(c.arg(1));
  auto entries = computes::run::async_::select_async_fns(reg, *schema.value(), ctx ? &*ctx : nullptr);
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!out) rethrow_python();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), py_str(entries[i].fn_ref));
  }
  return out.release();
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("async_fn_refs", kAsyncFnRefsDoc, kShared, async_fn_refs),
};

}  // namespace

std::span<const PyMethodDef> compute() { return kTable; }

}  // namespace orvane::py::methods
