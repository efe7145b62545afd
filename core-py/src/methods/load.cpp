// Registry methods of the set-up sequence: directory load planning, batch
// registration of located definitions, link declarations, and the Python
// form of a location.
#include <limits>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "schema/load/config.hpp"
#include "schema/load/plan.hpp"
#include "schema/registry/batch.hpp"
#include "schema/registry/registry.hpp"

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

// An optional text key of a location: absent, None and "" mean "not given";
// any other non-text is refused, since dropping it would silently move the
// model's data to another place.
const std::string* opt_text(const Json& loc, const char* key, const char* refusal) {
  auto it = loc.find(key);
  if (it == loc.end() || it->is_null()) return nullptr;
  if (!it->is_string()) raise(PyExc_TypeError, refusal);
  const std::string& text = it->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// A location in its Python form; the keys are read in a fixed order so the
// first fault reported is always the same.
schema::Location location_from_value(const Json& value) {
  if (!value.is_object()) raise(PyExc_TypeError, "location 必须是对象");
  schema::Location loc;
  if (const std::string* role = opt_text(value, "role", "location.role 必须是字符串")) {
    auto parsed = schema::parse_role(*role);
    if (!parsed) err(std::move(parsed).error());
    loc.role = parsed.value();
  }
  if (auto priority = value.find("priority"); priority != value.end() && !priority->is_null()) {
    // A bool, a float (integral or not) and an int past the signed 64-bit
    // range are not priorities.
    if (priority->is_number_integer() && !priority->is_number_unsigned()) {
      loc.priority = priority->get<std::int64_t>();
    } else if (priority->is_number_unsigned() &&
               priority->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      loc.priority = static_cast<std::int64_t>(priority->get<std::uint64_t>());
    } else {
      raise(PyExc_TypeError, "location.priority 必须是整数");
    }
  }
  if (const std::string* source = opt_text(value, "source", "location.source 必须是字符串")) loc.source = *source;
  if (const std::string* database = opt_text(value, "database", "location.database 必须是字符串")) {
    loc.database = *database;
  }
  if (const std::string* schema = opt_text(value, "schema", "location.schema 必须是字符串")) loc.schema = *schema;
  return loc;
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
  Json value = py_to_json(files, Place{"files"});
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
  auto cfg = schema::load::LoadConfig::from_json(c.json(0));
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

constexpr char kRegisterBatchDoc[] =
    "register_batch($self, items, ctx)\n--\n\n"
    "带定位批量注册（D13 批次唯一）；`items` = `[{defn, location}]`，`ctx=None` = 无上下文。";

// One element of `items` as a located definition, the definition moved out.
schema::registry::LocatedItem located_item(Json& item) {
  if (!item.is_object()) raise(PyExc_TypeError, "items 项必须是 {defn, location} 对象");
  auto defn = item.find("defn");
  if (defn == item.end()) raise(PyExc_TypeError, "items 项缺 defn");
  auto location = item.find("location");
  if (location == item.end()) raise(PyExc_TypeError, "items 项缺 location");
  schema::Location loc = location_from_value(*location);
  return {std::move(*defn), std::move(loc)};
}

// The `items` argument staged for registration. The items of a list or
// tuple are staged as soon as each is converted: converted whole first, a
// batch of thousands of models was read back from memory to be classified and
// built, and its cost per model grew with the batch. Only the items the
// caller handed over are streamed; what a subclass iterates, or host code
// adds while converting, is converted whole first, as it was. The faults come
// in the order they would if the list were converted whole and then read: a
// conversion fault of any item, then the first misshapen item's fault, then
// the batch's own.
schema::registry::StagedBatch staged_items(PyObject* items) {
  if (!PyList_Check(items) && !PyTuple_Check(items)) {
    // Nothing else converts to an array; a value that does not convert at
    // all gets its conversion fault.
    (void)py_to_json(items, Place{"items"});
    raise(PyExc_TypeError, "items 必须是数组");
  }
  const bool exact = PyList_CheckExact(items) || PyTuple_CheckExact(items);
  const std::size_t count = exact ? static_cast<std::size_t>(Py_SIZE(items)) : 0;
  schema::registry::StagedBatch batch;
  batch.reserve(count);
  PyRef misshapen;  // the first misshapen item's fault, raised once every item has converted
  Json rest = each_element_to_json(items, count, [&](Json& item) {
    schema::registry::LocatedItem located;
    try {
      located = located_item(item);
    } catch (const PyErrorSet&) {
      misshapen = fetch_exception();
      return false;
    }
    batch.add(std::move(located));
    return !batch.failed();  // past its fault the batch reads nothing more
  }, Place{"items"});
  if (misshapen) {
    restore_exception(std::move(misshapen));
    throw PyErrorSet{};
  }
  for (Json& item : rest) batch.add(located_item(item));
  return batch;
}

PyObject* register_batch(Call& c) {
  auto batch = staged_items(c.arg(0));
  auto ctx = ctx_from(c.arg(1));  // after the items, so an item fault is reported first
  auto done = c.self->inner->register_staged(std::move(batch), ctx ? &*ctx : nullptr);
  if (!done) err(std::move(done).error());
  return py_none();
}

constexpr char kApplyLinkDeclsDoc[] =
    "apply_link_decls($self, config)\n--\n\n"
    "装配 `orvane.config.json` 的 `links` 声明（透出 core `Registry::apply_link_decls`；\n"
    "失败原样上抛，fail-fast）。";

PyObject* apply_link_decls(Call& c) {
  auto cfg = schema::load::LoadConfig::from_json(c.json(0));
  if (!cfg) err(std::move(cfg).error());
  auto done = c.self->inner->apply_link_decls(cfg.value());
  if (!done) err(std::move(done).error());
  return py_none();
}

const PyMethodDef kLoadTable[] = {
    ORVANE_METHOD("plan_load", kPlanLoadDoc, Use::Shared, plan_load),
    ORVANE_METHOD("register_batch", kRegisterBatchDoc, Use::Exclusive, register_batch),
    ORVANE_METHOD("apply_link_decls", kApplyLinkDeclsDoc, Use::Exclusive, apply_link_decls),
};

}  // namespace

std::span<const PyMethodDef> load() { return kLoadTable; }

}  // namespace orvane::py::methods
