// Registry method that evaluates a command over the host's local snapshots.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/method.hpp"
#include "convert.hpp"
#include "local/eval.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kLocalEvalDoc[] =
    "local_eval($self, collections, command)\n--\n\n"
    "本地磁盘数据源纯求值（宿主提供集合快照 → 返回 `{result, changed, collections}`）";

// Where the member of key text `text` is, or would be, in the sorted members.
std::vector<DictMember>::iterator member_at(std::vector<DictMember>& members, std::string_view text) {
  return std::lower_bound(members.begin(), members.end(), text,
                          [](const DictMember& m, std::string_view t) { return m.text < t; });
}

// The reply's collections: the caller's own value for every collection the
// command left alone, the written documents for the changed ones, keys in
// byte order.
PyObject* reply_collections(std::vector<DictMember>& members, const Json& changed, Json& written) {
  for (const Json& name : changed) {
    const std::string& text = name.get_ref<const std::string&>();
    PyRef value = PyRef::steal(to_py(std::move(written[text])));
    auto it = member_at(members, text);
    if (it != members.end() && it->text == text) {
      it->value = std::move(value);
    } else {
      members.insert(it, DictMember{text, PyRef(), std::move(value)});
    }
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) rethrow_python();
  for (const DictMember& m : members) {
    // A str key is handed back as the caller's own object; another key as its text.
    PyRef key = m.key && PyUnicode_CheckExact(m.key.get()) ? PyRef::borrow(m.key.get()) : PyRef::steal(py_str(m.text));
    if (PyDict_SetItem(out.get(), key.get(), m.value.get()) < 0) rethrow_python();
  }
  return out.release();
}

// {"changed", "collections", "result"} of a reply whose collections are
// already Python values.
PyObject* reply_of(const Json& changed, const PyRef& collections, Json result) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) rethrow_python();
  PyRef changed_py = PyRef::steal(json_to_py(changed));
  PyRef result_py = PyRef::steal(to_py(std::move(result)));
  for (auto [key, value] : {std::pair{"changed", changed_py.get()}, std::pair{"collections", collections.get()},
                            std::pair{"result", result_py.get()}}) {
    if (PyDict_SetItemString(out.get(), key, value) < 0) rethrow_python();
  }
  return out.release();
}

// The reply of a read that fields_read answers. Of each document of its
// collection only the members its leading stages read are converted, and
// whole only the documents those stages keep; the evaluation is
// eval_command's, so the reply is too. nullptr, with nothing converted but
// what is dropped, when that would not save converting at least half the
// documents or the collection is not an exact list of plain documents: the
// caller then converts it whole.
PyObject* read_of_fields(std::vector<DictMember>& members, const Json& command, const local::eval::FieldsRead& read) {
  const std::string& name = member(command, "collection")->get_ref<const std::string&>();
  auto it = member_at(members, name);
  if (it == members.end() || it->text != name || !PyList_CheckExact(it->value.get())) return nullptr;
  PyObject* list = it->value.get();
  if (read.most_kept > static_cast<std::uint64_t>(PyList_GET_SIZE(list)) / 2) return nullptr;
  auto rows = member_field_rows(list, read.fields);
  if (!rows) return nullptr;
  auto positions = local::eval::positions_kept(command, *rows);
  if (!positions) err(std::move(positions).error());
  Json::array_t kept;
  kept.reserve(positions->size());
  for (std::size_t at : positions.value()) {
    kept.push_back(member_row_to_json(PyList_GET_ITEM(list, at), Place{"collections", name, at}));
  }
  auto result = local::eval::result_of_kept(command, kept);
  if (!result) err(std::move(result).error());
  Json no_writes = Json::object();
  PyRef collections = PyRef::steal(reply_collections(members, Json::array(), no_writes));
  return reply_of(Json::array(), collections, std::move(result).value());
}

PyObject* local_eval(Call& c) {
  PyObject* snapshot = c.arg(0);
  if (!PyDict_Check(snapshot)) {
    // Not a snapshot: converted whole for the evaluator's own refusal.
    Json collections = c.json(0);
    Json command = c.json(1);
    auto reply = local::eval::eval_command(std::move(collections), command,
                                           local::eval::declared_indexes(*c.self->inner, command));
    if (!reply) err(std::move(reply).error());
    return to_py(std::move(reply).value());
  }
  // Only the collections the command reads are converted; every other one
  // goes back to the caller as its own object, neither converted nor checked.
  std::vector<DictMember> members = dict_members(snapshot);
  Json command = c.json(1);
  if (auto read = local::eval::fields_read(command)) {
    if (PyObject* reply = read_of_fields(members, command, *read)) return reply;
  }
  Json read = Json::object();
  for (std::string_view name : local::eval::collections_read(command)) {
    auto it = member_at(members, name);
    if (it != members.end() && it->text == name) {
      read[std::string(name)] = member_to_json(it->value.get(), Place{"collections", name});
    }
  }
  auto evaluated =
      local::eval::eval_command(std::move(read), command, local::eval::declared_indexes(*c.self->inner, command));
  if (!evaluated) err(std::move(evaluated).error());
  Json& reply = evaluated.value();
  const Json& changed = reply["changed"];
  PyRef collections = PyRef::steal(reply_collections(members, changed, reply["collections"]));
  return reply_of(changed, collections, std::move(reply["result"]));
}

const PyMethodDef kLocalTable[] = {
    ORVANE_METHOD("local_eval", kLocalEvalDoc, kShared, local_eval),
};

}  // namespace

std::span<const PyMethodDef> local() { return kLocalTable; }

}  // namespace orvane::py::methods
