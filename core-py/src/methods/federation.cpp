// Registry methods of federated reads: the plan that cuts one query into
// per-source fetches, and the join of the fetched rows.
#include "binding/method.hpp"
#include "convert.hpp"
#include "federation/merge.hpp"
#include "federation/plan.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

// ---------------------------------------------------------------- plan_federated

constexpr char kPlanFederatedDoc[] =
    "plan_federated($self, gql, params=None, ctx=None, ds_config=None)\n--\n\n"
    "生成联邦计划：按 schema 的 `(source, database, schema)` 与数据源 kind 把一条 GQL\n"
    "拆成「各源命令序列 + 内存 join 边」；Host 逐源执行命令后调 `merge_federated`\n"
    "\n"
    "`ds_config` 形如 `{ \"sources\": { name: kind } }`（与 Host 自身的数据源声明一致；\n"
    "`None` = 单源 Mongo）。SQL 同源跨 database/schema 仍下推（qualified JOIN），\n"
    "Mongo 跨 db 剥离为内存 join。";

// Reads the GQL text, then the optional params, context and data-source configuration, and asks
// the planner to split the query against this registry's schemas. A planning failure is raised
// through err, and a plan is converted to Python.
PyObject* plan_federated(Call& c) {
  const std::string_view gql = c.str(0);
  Json params = c.dict(1);
  // A missing or None params argument becomes an empty object, so the planner always gets an
  // object.
  if (params.is_null()) params = Json::object();
  auto ctx = ctx_from(c.arg(2));
  // An absent ds_config is passed as JSON null instead of being converted.
  const Json ds_config = c.absent(3) ? Json(nullptr) : c.json(3);
  // No context is passed as nullptr.
  auto plan = federation::plan::plan_federated(gql, params, *c.self->inner, ctx ? &*ctx : nullptr, ds_config);
  if (!plan) err(std::move(plan).error());
  return to_py(std::move(plan).value());
}

// ---------------------------------------------------------------- merge_federated

constexpr char kMergeFederatedDoc[] =
    "merge_federated($self, plan, results)\n--\n\n"
    "合并各源结果 → 嵌套文档数组；`results` 必须与 `plan[\"sources\"]` **同序同长**";

PyObject* merge_federated(Call& c) {
  Json plan = c.json(0);
  // Each source's rows, read back from its own store.
  Json results = read_back_to_json(c.arg(1));
  Json::array_t rows;
  // A results value that is not an array leaves rows empty, so the merge gets zero rows. The array
  // is moved out, not copied.
  if (results.is_array()) rows = std::move(results.get_ref<Json::array_t&>());
  auto merged = federation::merge::merge_federated(plan, std::move(rows));
  if (!merged) err(std::move(merged).error());
  return to_py(std::move(merged).value());
}

const PyMethodDef kFederationTable[] = {
    ORVANE_METHOD("plan_federated", kPlanFederatedDoc, kShared, plan_federated),
    ORVANE_METHOD("merge_federated", kMergeFederatedDoc, kShared, merge_federated),
};

}  // namespace

// Exposes the two-entry table as a span.
std::span<const PyMethodDef> federation() { return kFederationTable; }

}  // namespace orvane::py::methods
