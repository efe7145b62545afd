// Registry method that evaluates a command over the host's local snapshots.
#include "binding/method.hpp"
#include "convert.hpp"
#include "local/eval.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kLocalEvalDoc[] =
    "local_eval($self, collections, command)\n--\n\n"
    "本地磁盘数据源纯求值（宿主提供集合快照 → 返回 `{result, changed, collections}`）";

PyObject* local_eval(Call& c) {
  Json collections = py_to_json(c.arg(0));
  Json command = py_to_json(c.arg(1));
  auto reply = local::eval::eval_command(std::move(collections), command);
  if (!reply) err(std::move(reply).error());
  return to_py(std::move(reply).value());
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("local_eval", kLocalEvalDoc, kShared, local_eval),
};

}  // namespace

std::span<const PyMethodDef> local() { return kTable; }

}  // namespace orvane::py::methods
