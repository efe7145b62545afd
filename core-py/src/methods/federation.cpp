// Registry methods of federated reads: joining the per-unit results.
#include "binding/method.hpp"
#include "convert.hpp"
#include "federation/merge.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

// ---------------------------------------------------------------- merge_federated

constexpr char kMergeFederatedDoc[] =
    "merge_federated($self, plan, results)\n--\n\n"
    "合并各源结果 → 嵌套文档数组；`results` 必须与 `plan[\"sources\"]` **同序同长**";

PyObject* merge_federated(Call& c) {
  Json plan = py_to_json(c.arg(0));
  Json results = py_to_json(c.arg(1));
  Json::array_t rows;
  if (results.is_array()) rows = std::move(results.get_ref<Json::array_t&>());
  auto merged = federation::merge::merge_federated(plan, std::move(rows));
  if (!merged) err(std::move(merged).error());
  return to_py(std::move(merged).value());
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("merge_federated", kMergeFederatedDoc, kShared, merge_federated),
};

}  // namespace

std::span<const PyMethodDef> federation() { return kTable; }

}  // namespace orvane::py::methods
