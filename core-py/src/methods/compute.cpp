// Registry methods of computed fields: finishing one result document,
// listing the asynchronous functions that the host runs itself, and injecting
// and stripping their dependencies.
#include "binding/method.hpp"
#include "command/finalize.hpp"
#include "computes/inject.hpp"
#include "computes/run/async_.hpp"
#include "computes/run/sync.hpp"
#include "convert.hpp"
#include "fns/bridge.hpp"
#include "methods/methods.hpp"
#include "pipeline/parse.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kAsyncFnRefsDoc[] =
    "async_fn_refs($self, model, ctx=None)\n--\n\n"
    "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）";

PyObject* async_fn_refs(Call& c) {
  const auto& reg = *c.self->inner;
  auto schema = reg.get(c.str(0));
  if (!schema) err(std::move(schema).error());
  auto ctx = ctx_from(c.arg(1));
  auto entries = computes::run::async_::select_async_fns(reg, *schema.value(), ctx ? &*ctx : nullptr);
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!out) rethrow_python();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), py_str(entries[i].fn_ref));
  }
  return out.release();
}

constexpr char kProcessNodeDoc[] =
    "process_node($self, gql, doc, ctx=None)\n--\n\n"
    "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`；\n"
    "带 ctx 时同步 fn 只拿到该上下文可读的部分";

constexpr char kInjectDependsDoc[] =
    "inject_depends($self, gql)\n--\n\n"
    "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`";

constexpr char kStripDepInjectedDoc[] =
    "strip_dep_injected($self, inject_info, items)\n--\n\n"
    "剥离 asyncFn 依赖注入的字段，返回 `{items}`";

pipeline::ast::Ast parsed(std::string_view gql) {
  auto tree = pipeline::parse::parse_gql(gql);
  if (!tree) err(std::move(tree).error());
  return std::move(tree).value();
}

const schema::Schema& schema_of(const RegistryObject& self, std::string_view model) {
  auto schema = self.inner->get(model);
  if (!schema) err(std::move(schema).error());
  return *schema.value();
}

// A converted `items` argument as the list the core works on; anything but a
// list is the empty list. The items are documents read back from the host's
// store, which only pass through.
Json items_from(PyObject* obj) {
  Json items = read_back_to_json(obj);
  if (!items.is_array()) items = Json::array();
  return items;
}

PyObject* process_node(Call& c) {
  // The query, the model and the context are read before the map is taken,
  // so an unknown model is reported before a bad `doc` and without waiting.
  auto tree = parsed(c.str(0));
  const auto& schema = schema_of(*c.self, tree.model);
  auto ctx = ctx_from(c.arg(2));
  PyFnBridge bridge(share_fn_map(*c.self));
  Json doc = read_back_to_json(c.arg(1));
  bridge.unwrap(computes::run::sync::process_node(doc, tree.fields, tree.relations, schema, ctx ? &*ctx : nullptr,
                                                  *c.self->inner, &bridge));
  Json out = Json::object();
  out["doc"] = std::move(doc);
  return json_to_py(out);
}

PyObject* inject_depends(Call& c) {
  auto tree = parsed(c.str(0));
  const auto& schema = schema_of(*c.self, tree.model);
  auto deps = computes::inject::collect_rel_deps(schema);
  if (!deps) err(std::move(deps).error());
  Json rel_deps = Json::array();
  for (const auto& dep : deps.value()) rel_deps.push_back(dep.to_value());
  auto info = computes::inject::merge_depends_into_ast(tree.relations, schema);
  if (!info) err(std::move(info).error());
  Json out = Json::object();
  out["ast"] = tree.to_value();
  out["injectInfo"] = info->to_value();
  out["relDeps"] = std::move(rel_deps);
  return json_to_py(out);
}

PyObject* strip_dep_injected(Call& c) {
  const auto info = computes::inject::InjectInfo::from_value(c.json(0));
  Json items = items_from(c.arg(1));
  computes::inject::strip_dep_injected(items.get_ref<Json::array_t&>(), info);
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_to_py(out);
}

constexpr char kPrepareQueryDoc[] =
    "prepare_query($self, postprocess, items, ctx=None)\n--\n\n"
    "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`；带 ctx 时同步 fn 只拿到该上下文可读的部分";
constexpr char kStripQueryDoc[] =
    "strip_query($self, postprocess, items)\n--\n\n"
    "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`";

PyObject* prepare_query(Call& c) {
  auto ctx = ctx_from(c.arg(2));
  // Held from here until the result is converted: the host functions of
  // synchronous computed fields run while the items are finished.
  PyFnBridge bridge(share_fn_map(*c.self));
  Json items = items_from(c.arg(1));
  const Json postprocess = c.json(0);
  auto refs = bridge.unwrap(command::finalize::prepare_query(postprocess, items.get_ref<Json::array_t&>(),
                                                             *c.self->inner, &bridge, ctx ? &*ctx : nullptr));
  Json out = Json::object();
  out["items"] = std::move(items);
  out["fnRefs"] = Json(std::move(refs));
  return json_to_py(out);
}

PyObject* strip_query(Call& c) {
  const Json postprocess = c.json(0);
  Json items = items_from(c.arg(1));
  command::finalize::strip_query(postprocess, items.get_ref<Json::array_t&>());
  Json out = Json::object();
  out["items"] = std::move(items);
  return json_to_py(out);
}

const PyMethodDef kComputeTable[] = {
    ORVANE_METHOD("process_node", kProcessNodeDoc, kShared, process_node),
    ORVANE_METHOD("async_fn_refs", kAsyncFnRefsDoc, kShared, async_fn_refs),
    ORVANE_METHOD("inject_depends", kInjectDependsDoc, kShared, inject_depends),
    ORVANE_METHOD("strip_dep_injected", kStripDepInjectedDoc, kShared, strip_dep_injected),
    ORVANE_METHOD("prepare_query", kPrepareQueryDoc, kShared, prepare_query),
    ORVANE_METHOD("strip_query", kStripQueryDoc, kShared, strip_query),
};

}  // namespace

std::span<const PyMethodDef> compute() { return kComputeTable; }

}  // namespace orvane::py::methods
