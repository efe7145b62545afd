// Registry method that evaluates a command over the host's local snapshots.
#include <algorithm>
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

PyObject* local_eval(Call& c) {
  PyObject* snapshot = c.arg(0);
  if (!PyDict_Check(snapshot)) {
    // Not a snapshot: converted whole for the evaluator's own refusal.
    Json collections = py_to_json(snapshot);
    Json command = py_to_json(c.arg(1));
    auto reply = local::eval::eval_command(std::move(collections), command);
    if (!reply) err(std::move(reply).error());
    return to_py(std::move(reply).value());
  }
  // Only the collections the command reads are converted; every other one
  // goes back to the caller as its own object, neither converted nor checked.
  std::vector<DictMember> members = dict_members(snapshot);
  Json command = py_to_json(c.arg(1));
  Json read = Json::object();
  for (std::string_view name : local::eval::collections_read(command)) {
    auto it = member_at(members, name);
    if (it != members.end() && it->text == name) read[std::string(name)] = member_to_json(it->value.get());
  }
  auto evaluated = local::eval::eval_command(std::move(read), command);
  if (!evaluated) err(std::move(evaluated).error());
  Json& reply = evaluated.value();
  const Json& changed = reply["changed"];
  PyRef collections = PyRef::steal(reply_collections(members, changed, reply["collections"]));
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) rethrow_python();
  PyRef changed_py = PyRef::steal(json_to_py(changed));
  PyRef result = PyRef::steal(to_py(std::move(reply["result"])));
  for (auto [key, value] : {std::pair{"changed", &changed_py}, std::pair{"collections", &collections},
                            std::pair{"result", &result}}) {
    if (PyDict_SetItemString(out.get(), key, value->get()) < 0) rethrow_python();
  }
  return out.release();
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("local_eval", kLocalEvalDoc, kShared, local_eval),
};

}  // namespace

std::span<const PyMethodDef> local() { return kTable; }

}  // namespace orvane::py::methods
