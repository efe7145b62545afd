// The per-thread conversion nesting and its stack check.
#include "binding/nesting.hpp"

#include <Python.h>

#include "binding/errors.hpp"

namespace orvane::py {

Nesting& Nesting::of_this_thread() {
  thread_local constinit Nesting nesting;
  return nesting;
}

void Nesting::check_stack() {
  if (stack_short()) {
    raise(PyExc_RecursionError, "转换时栈空间不足（嵌套或重入过深），拒绝转换");
  }
}

}  // namespace orvane::py
