// The orvane_py module: multi-phase initialisation, the Registry class and the
// ten module functions.
#include <Python.h>
#include <structmember.h>

#include <stdexcept>
#include <vector>

#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "naming/canonical.hpp"
#include "naming/conflict.hpp"
#include "naming/naming.hpp"
#include "resource.hpp"
#include "thread_ready.hpp"

namespace orvane::py {

// ---------------------------------------------------------------- Registry

PyObject* new_registry_object(PyTypeObject* type, schema::registry::Registry inner, PyRef fns) {
  // tp_alloc returns zeroed memory, so if a later `new` throws, releasing obj runs
  // registry_dealloc, which skips a null fns and deletes only the members already set.
  PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
  if (!obj) rethrow_python();
  auto* self = reinterpret_cast<RegistryObject*>(obj.get());
  self->inner = new schema::registry::Registry(std::move(inner));
  self->fns = new PyRef(std::move(fns));
  self->use = new UseFlag();
  return obj.release();
}

// Returns a new reference to the registry's share, so the caller holds the map apart from the
// registry. with_policy passes it to the view it builds, so a view and its source reach the same
// FnMap. An absent share, or one emptied by registry_clear, is reported as a logic error instead
// of being used.
PyRef share_fn_map(const RegistryObject& self) {
  if (self.fns == nullptr || !*self.fns) throw std::logic_error("Registry 已被垃圾回收清理");
  return PyRef::borrow(self.fns->get());
}

namespace {

// Any positional or keyword argument is refused, and the count is the sum of both: Registry(1,
// a=2) gives "takes no arguments (2 given)". Each Registry made here gets a fresh, empty
// host-function map of its own.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    const Py_ssize_t given = PyTuple_GET_SIZE(args) + (kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0);
    if (given != 0) {
      raise(PyExc_TypeError, "Registry() takes no arguments (" + std::to_string(given) + " given)");
    }
    return new_registry_object(type, schema::registry::Registry(), new_fn_map());
  });
}

// The only Python references a Registry holds are its type and its share of
// the host-function map, whose callables may refer back to the registry.
int registry_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<RegistryObject*>(obj);
  Py_VISIT(Py_TYPE(obj));
  // A share emptied by registry_clear holds no object, and Py_VISIT skips a null pointer, so a
  // cleared registry reports nothing.
  if (self->fns != nullptr) Py_VISIT(self->fns->get());
  return 0;
}

// Drops this object's share of the map, never the entries: views may still
// use them, and a running call holds a share of its own.
int registry_clear(PyObject* obj) {
  auto* self = reinterpret_cast<RegistryObject*>(obj);
  // The move empties the field before the local releases the reference at the end of the
  // statement. If releasing frees the map and its callables run host code, that code finds this
  // registry's share already gone rather than half-dropped.
  if (self->fns != nullptr) PyRef dropped = std::move(*self->fns);
  return 0;
}

// Untracking comes first so the collector never walks a half-torn object. Weak references are
// cleared while the members are still intact. The type is released last because each instance of a
// heap type holds a reference to it.
void registry_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<RegistryObject*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(obj);
  registry_clear(obj);
  delete self->inner;
  delete self->fns;
  delete self->use;
  type->tp_free(obj);
  Py_DECREF(type);
}

// The table is built once and kept for the process, because Py_tp_methods points into it for as
// long as the type lives. The same table serves every module_exec. The families are laid end to
// end in the order listed.
std::vector<PyMethodDef>& registry_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    for (auto family : {
             methods::config(),
             methods::perm(),
             methods::load(),
             methods::datasource(),
             methods::local(),
             methods::plan(),
             methods::dialect(),
             methods::fns(),
             methods::compute(),
             methods::plan_write(),
             methods::federation(),
         }) {
      t.insert(t.end(), family.begin(), family.end());
    }
    // CPython finds the end of a method table by this all-null entry.
    t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------- functions

constexpr char kSystemContextDoc[] =
    "system_context()\n--\n\n"
    "系统内部调用上下文工厂：`{\"internal\": true}` —— 权限引擎全放行、不注入 owner\n"
    "条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n"
    "与 `None`（未传上下文，`require_context` 开启时报错）区分。";
constexpr char kCanonicalDoc[] = "canonical(s)\n--\n\n命名归一（设计 §6.2）：用户任意写法 → 全小写 token 序列。";
constexpr char kToSnakeDoc[] = "to_snake(tokens)\n--\n\ntoken 序列 → snake_case";
constexpr char kToCamelDoc[] = "to_camel(tokens)\n--\n\ntoken 序列 → camelCase";
constexpr char kToPascalDoc[] = "to_pascal(tokens)\n--\n\ntoken 序列 → PascalCase";
constexpr char kTranslateNameDoc[] =
    "translate_name(logical, target)\n--\n\n逻辑名 → 目标风格物理名；`target` 非法 ⇒ 抛 `ValueError`（禁静默回落）。";
constexpr char kDetectConflictsDoc[] =
    "detect_conflicts(names)\n--\n\n命名冲突检测（A7）：归一后撞名 / 撞保留键 ⇒ 抛 `ValueError`。";
constexpr char kContentPathDoc[] = "resource_content_path(sha1)\n--\n\n内容寻址路径（纯函数）";
constexpr char kIsExternalDoc[] = "resource_is_external_url(reference)\n--\n\n是否外部 URL（纯函数）";
constexpr char kComposeUrlDoc[] = "resource_compose_url(reference, cfg)\n--\n\nURL 组合（纯函数）";

// A new dict {"internal": True} is built on each call, so a caller that changes it affects no
// other caller.
PyObject* system_context(const Signature&, PyObject**) { return json_to_py(Json{{"internal", true}}); }

// The list is sized up front, and PyList_SET_ITEM fills each slot by taking over the new string.
PyObject* str_list_to_py(const std::vector<std::string>& words) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(words.size())));
  if (!list) rethrow_python();
  for (std::size_t i = 0; i < words.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_str(words[i]));
  return list.release();
}

PyObject* canonical(const Signature& sig, PyObject** argv) {
  return str_list_to_py(naming::canonical::canonical(arg_str(sig, 0, argv[0])));
}

// Each instantiation binds one naming style at compile time. For example, styled<to_snake> reads a
// token list and returns one str.
template <std::string (*Style)(const std::vector<std::string>&)>
PyObject* styled(const Signature& sig, PyObject** argv) {
  return py_str(Style(arg_str_list(sig, 0, argv[0])));
}

PyObject* translate_name(const Signature& sig, PyObject** argv) {
  auto logical = arg_str(sig, 0, argv[0]);
  auto target = arg_str(sig, 1, argv[1]);
  auto r = naming::translate_by_str(logical, target);
  // A failed translation becomes ValueError carrying the core's message, rather than going through
  // err.
  if (!r) raise(PyExc_ValueError, r.error());
  return py_str(r.value());
}

PyObject* detect_conflicts(const Signature& sig, PyObject** argv) {
  auto st = naming::conflict::detect_conflicts(arg_str_list(sig, 0, argv[0]));
  if (!st) raise(PyExc_ValueError, st.error());
  return py_none();
}

PyObject* resource_content_path(const Signature& sig, PyObject** argv) {
  auto r = resource::content_path(arg_str(sig, 0, argv[0]));
  // The core's error goes through err here, unlike the ValueError raised by translate_name.
  if (!r) err(std::move(r).error());
  return py_str(r.value());
}

PyObject* resource_is_external_url(const Signature& sig, PyObject** argv) {
  return py_bool(resource::is_external_url(arg_str(sig, 0, argv[0])));
}

PyObject* resource_compose_url(const Signature& sig, PyObject** argv) {
  auto reference = arg_str(sig, 0, argv[0]);
  // The parameter's name travels with the conversion of cfg, and only then is the URL composed.
  Json cfg = py_to_json(argv[1], Place{sig.params[1].name});
  auto r = resource::compose_url(reference, cfg);
  if (!r) err(std::move(r).error());
  return py_str(r.value());
}

// The docstring is both the template argument of function_entry and the table's doc text, so each
// entry keeps one literal.
#define ORVANE_FUNCTION(name, doc, body) \
  PyMethodDef { name, ORVANE_FASTCALL((function_entry<doc, body>)), METH_FASTCALL | METH_KEYWORDS, doc }

// The table is not const, since PyModule_AddFunctions takes a non-const PyMethodDef pointer.
PyMethodDef module_functions[] = {
    ORVANE_FUNCTION("system_context", kSystemContextDoc, system_context),
    ORVANE_FUNCTION("canonical", kCanonicalDoc, canonical),
    ORVANE_FUNCTION("to_snake", kToSnakeDoc, styled<naming::canonical::to_snake>),
    ORVANE_FUNCTION("to_camel", kToCamelDoc, styled<naming::canonical::to_camel>),
    ORVANE_FUNCTION("to_pascal", kToPascalDoc, styled<naming::canonical::to_pascal>),
    ORVANE_FUNCTION("translate_name", kTranslateNameDoc, translate_name),
    ORVANE_FUNCTION("detect_conflicts", kDetectConflictsDoc, detect_conflicts),
    ORVANE_FUNCTION("resource_content_path", kContentPathDoc, resource_content_path),
    ORVANE_FUNCTION("resource_is_external_url", kIsExternalDoc, resource_is_external_url),
    ORVANE_FUNCTION("resource_compose_url", kComposeUrlDoc, resource_compose_url),
    {nullptr, nullptr, 0, nullptr},
};
#undef ORVANE_FUNCTION

// ---------------------------------------------------------------- module

int module_exec(PyObject* module) {
  // The importing thread is readied now, before the host can use up memory.
  ready_thread();
  // `__weaklistoffset__` tells the type where weakreflist lies in RegistryObject, which makes
  // instances weak-referenceable. registry_dealloc clears those references.
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(RegistryObject, weakreflist), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Registry()\n--\n\n")},
      {Py_tp_new, reinterpret_cast<void*>(registry_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
      {Py_tp_members, members},
      {Py_tp_methods, registry_methods().data()},
      {0, nullptr},
  };
  // HAVE_GC makes the collector use registry_traverse and registry_clear, and IMMUTABLETYPE keeps
  // Python code from setting attributes on the class.
  PyType_Spec spec = {"orvane_py.Registry", sizeof(RegistryObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};
  // The type is made per module object, so each execution of the module gets its own Registry
  // class.
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return -1;
  // AddObjectRef takes its own reference, so ours is dropped whether or not adding succeeded. On
  // failure this frees the type.
  int rc = PyModule_AddObjectRef(module, "Registry", type);
  Py_DECREF(type);
  if (rc < 0) return -1;
  if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", ORVANE_PY_VERSION);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// m_size 0 means the module keeps no per-module state, and the Py_mod_exec slot makes
// initialisation multi-phase.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "orvane_py", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace orvane::py

// PyModuleDef_Init only hands the definition back; module_exec runs later, as each module object
// is made.
PyMODINIT_FUNC PyInit_orvane_py(void) { return PyModuleDef_Init(&orvane::py::module_def); }
