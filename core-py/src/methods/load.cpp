// Registry methods of the set-up sequence: directory load planning, and the
// Python form of a location.
#include <utility>
#include <vector>

#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "schema/load/config.hpp"
#include "schema/load/plan.hpp"

namespace orvane::py::methods {

namespace {

// Stores a new reference under a key of a dict being built.
void put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0) rethrow_python();
}

PyObject* opt_str(const std::optional<std::string>& text) { return text ? py_str(*text) : py_none(); }

// A location as a dict with all five keys, inserted in ascending key order;
// absent parts are None.
PyObject* location_to_value(const schema::Location& loc) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) rethrow_python();
  put(dict.get(), "database", opt_str(loc.database));
  put(dict.get(), "priority", loc.priority ? PyLong_FromLongLong(*loc.priority) : py_none());
  put(dict.get(), "role", loc.role ? py_str(schema::role_name(*loc.role)) : py_none());
  put(dict.get(), "schema", opt_str(loc.schema));
  put(dict.get(), "source", py_str(loc.source));
  return dict.release();
}

constexpr char kPlanLoadDoc[] =
    "plan_load($self, config, files)\n--\n\n"
    "目录语义纯规划：`orvane.config.json` + 目录扫描结果 → 定位后的装载项。\n"
    "\n"
    "`config` = `{sources, defs}`；`files` = `[{rel, defn}]`（`rel` = 相对 defs-root 的路径）。\n"
    "返回 `[{defn, location:{source,database,schema}}]`（主在前、其后从；组间按 name 字典序）。";

// The `files` argument as (rel, defn) pairs; the definitions are moved out of
// the converted value.
std::vector<schema::load::FileItem> file_items(PyObject* files) {
  Json value = py_to_json(files);
  if (!value.is_array()) raise(PyExc_TypeError, "files 必须是数组");
  std::vector<schema::load::FileItem> out;
  out.reserve(value.size());
  for (Json& item : value) {
    if (!item.is_object()) raise(PyExc_TypeError, "files 项必须是 {rel, defn} 对象");
    auto rel = item.find("rel");
    if (rel == item.end() || !rel->is_string()) raise(PyExc_TypeError, "files 项缺 rel");
    auto defn = item.find("defn");
    if (defn == item.end()) raise(PyExc_TypeError, "files 项缺 defn");
    out.push_back({std::move(rel->get_ref<std::string&>()), std::move(*defn)});
  }
  return out;
}

PyObject* plan_load(Call& c) {
  // The configuration is read, and may fail, before `files` is looked at.
  auto cfg = schema::load::LoadConfig::from_json(py_to_json(c.arg(0)));
  if (!cfg) err(std::move(cfg).error());
  auto planned = schema::load::plan_load(cfg.value(), file_items(c.arg(1)));
  if (!planned) err(std::move(planned).error());

  const auto& items = planned.value();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) rethrow_python();
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) rethrow_python();
    put(dict.get(), "defn", json_to_py(items[i].definition));
    put(dict.get(), "location", location_to_value(items[i].location));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

const PyMethodDef kTable[] = {
    ORVANE_METHOD("plan_load", kPlanLoadDoc, Use::Shared, plan_load),
};

}  // namespace

std::span<const PyMethodDef> load() { return kTable; }

}  // namespace orvane::py::methods
