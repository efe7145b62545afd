// The Python object that owns a host-function map.
#include "fns/map.hpp"

#include <utility>

#include "binding/errors.hpp"

namespace orvane::py {

namespace {

struct FnMapObject {
  PyObject_HEAD
  FnMap* map;  // owned
};

FnMap& map_of(PyObject* obj) { return *reinterpret_cast<FnMapObject*>(obj)->map; }

int fn_map_traverse(PyObject* obj, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(obj));
  if (reinterpret_cast<FnMapObject*>(obj)->map == nullptr) return 0;
  for (auto& entry : map_of(obj).fns) Py_VISIT(entry.second.get());
  return 0;
}

// Only an unreachable map is cleared: a call that holds the map holds a
// reference to it as well. The callables are released after the map is
// emptied, since releasing one may run host code.
int fn_map_clear(PyObject* obj) {
  if (reinterpret_cast<FnMapObject*>(obj)->map == nullptr) return 0;
  decltype(FnMap::fns) dropped;
  dropped.swap(map_of(obj).fns);
  return 0;
}

void fn_map_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  fn_map_clear(obj);
  delete std::exchange(reinterpret_cast<FnMapObject*>(obj)->map, nullptr);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyTypeObject* fn_map_type() {
  // Internal and never exported; lives for the whole process, like the
  // binding's exception class. Guarded by the interpreter lock rather than a
  // C++ static guard: making the type may run host code (a collection) that
  // lets another thread in, which must not then block holding that lock.
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(fn_map_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(fn_map_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(fn_map_clear)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"orvane_py._FnMap", sizeof(FnMapObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             slots};
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) rethrow_python();
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(made);
  } else {
    PyRef spare = PyRef::steal(made);  // another thread finished first
  }
  return type;
}

}  // namespace

PyRef new_fn_map() {
  PyTypeObject* type = fn_map_type();
  PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
  if (!obj) rethrow_python();
  reinterpret_cast<FnMapObject*>(obj.get())->map = new FnMap();
  return obj;
}

FnMap& fn_map_of(PyObject* object) { return map_of(object); }

}  // namespace orvane::py
