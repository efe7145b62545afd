// Registry methods that register and clear host functions in the map shared
// by a registry and its views.
#include <utility>

#include "binding/method.hpp"
#include "convert.hpp"
#include "fns/lock.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kSetFnDoc[] =
    "set_fn($self, fn_ref, callback)\n--\n\n"
    "注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）";
constexpr char kClearFnsDoc[] =
    "clear_fns($self)\n--\n\n"
    "清空宿主函数表（与本 registry 的策略视图共享同一张表）";

// Replaced and cleared callables are released after the map is given back:
// releasing one may run host code (a finaliser) that must not meet the map
// still held.
PyObject* set_fn(Call& c) {
  std::string key(c.str(0));
  PyRef callback = PyRef::borrow(c.arg(1));
  PyRef replaced;
  {
    FnMapLock lock(share_fn_map(*c.self));
    auto it = lock.map().fns.try_emplace(std::move(key)).first;
    replaced = std::exchange(it->second, std::move(callback));
  }
  return py_none();
}

PyObject* clear_fns(Call& c) {
  decltype(FnMap::fns) cleared;
  {
    FnMapLock lock(share_fn_map(*c.self));
    cleared.swap(lock.map().fns);
  }
  return py_none();
}

const PyMethodDef kFnsTable[] = {
    ORVANE_METHOD("set_fn", kSetFnDoc, kExclusive, set_fn),
    ORVANE_METHOD("clear_fns", kClearFnsDoc, kExclusive, clear_fns),
};

}  // namespace

std::span<const PyMethodDef> fns() { return kFnsTable; }

}  // namespace orvane::py::methods
