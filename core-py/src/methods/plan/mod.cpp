// Registry methods that plan reads and serve the host around them.
#include <optional>

#include "binding/method.hpp"
#include "command/count.hpp"
#include "command/query.hpp"
#include "command/write.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "methods/plan/route.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/token.hpp"

namespace orvane::py::methods {

namespace {

// Each doc constant opens with the Python signature, then a "--" line and a blank line. CPython
// takes that first part as the method's text signature and shows the rest as its help text.
constexpr char kPlanQueryDoc[] =
    "plan_query($self, gql, params=None, ctx=None, route_override=None)\n--\n\n"
    "生成查询计划 `{mode, commands, postprocess, sort, collection}`。\n"
    "`ctx` 是第三个参数：服务请按关键字传 `ctx=`，位置传在第二位会被当作 `params`，\n"
    "查询按无上下文（宿主自己的调用）规划；开启 `set_require_context(True)` 可拒绝无上下文的调用。";
constexpr char kPlanQueryOneDoc[] =
    "plan_query_one($self, gql, params=None, ctx=None, route_override=None)\n--\n\n"
    "queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`；按调用方的排序、再按 `_id` 取首条";
constexpr char kPlanQueryWithCountDoc[] =
    "plan_query_with_count($self, gql, params=None, ctx=None, total=None, route_override=None)\n--\n\n"
    "列表 + total；`total` 由 Host 执行 `countCommand` 后回喂，用于算 `hasMore`\n"
    "（分组查询按组计数，自带 pipeline 按其阶段给出的文档计数：`countCommand` 是聚合，回喂其唯一文档的 `count`）\n"
    "（列表之外是否还有行；偏移模式下有 skip 无 limit 的列表含全部行，`hasMore` 为 False）";
constexpr char kPlanCountDoc[] =
    "plan_count($self, model, filter=None, ctx=None, route_override=None)\n--\n\n"
    "计数命令（countDocuments），按上下文叠加 owner 与 RBAC 行条件；条件不得引用关系";
constexpr char kPlanExistsDoc[] =
    "plan_exists($self, model, condition=None, route_override=None)\n--\n\n"
    "存在性命令（findOne，只取 `_id`）；不取上下文、不做权限检查，仅供宿主内部使用";
constexpr char kSortsByRelationDoc[] =
    "sorts_by_relation($self, sort=None)\n--\n\n"
    "排序是否引用关系字段（两段式查询需宿主按 ids 恢复顺序）";
constexpr char kRestoreSortOrderDoc[] =
    "restore_sort_order($self, items, ids, sort=None)\n--\n\n"
    "两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`；标识相等与 `merge_federated` 的连接键相同（7 与 7.0、0 与 -0.0）";
constexpr char kResolvePageDoc[] =
    "resolve_page($self, gql, params=None)\n--\n\n"
    "解析查询文本与 params 得到 `{page, pageSize}`（page 从 0 计）";
constexpr char kBuildPipelineDoc[] =
    "build_pipeline($self, gql, params=None, ctx=None)\n--\n\n"
    "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`。\n"
    "不检查读权限、不加 owner / RBAC 行条件（ctx 只受档位限制）；为调用方规划读取请用 `plan_query`。";

// `params` as the planners take it: None or left out is {}.
Json params_object(Call& c, std::size_t i) {
  // When the argument is missing or None this holds null. Any other value comes back already
  // converted to JSON.
  Json value = c.dict(i);
  // Planners therefore never receive null for `params`: an empty object replaces it, and any other
  // value is moved through unchanged.
  return value.is_null() ? Json::object() : std::move(value);
}

// The converted `params` is the call's own: planning writes into it rather
// than into a copy.
using PlanFn = Result<command::query::QueryPlan> (*)(std::string_view, Json&&, const schema::registry::Registry&,
                                                     const permission::Context*);

// Shared body of plan_query and plan_query_one, which take the same argument layout: gql at 0,
// params at 1, ctx at 2 and route_override at 3. The planner's result is turned into JSON with
// to_value. routed_to_py then checks the override against the registry and applies it. A failed
// plan goes to err instead.
PyObject* plan_with(Call& c, PlanFn planner) {
  const std::string_view gql = c.str(0);
  Json params = params_object(c, 1);
  // The context stays in a local optional while planning runs. Its address is passed only when one
  // was given, so without ctx the planner sees nullptr.
  auto ctx = ctx_from(c.arg(2));
  const auto route = route_override_arg(c.arg(3));
  const auto& reg = *c.self->inner;
  auto plan = planner(gql, std::move(params), reg, ctx ? &*ctx : nullptr);
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value().to_value(), route, reg);
}

// Both planners match PlanFn exactly, so they bind through plan_with without any wrapper.
PyObject* plan_query(Call& c) { return plan_with(c, &command::query::plan_query); }
PyObject* plan_query_one(Call& c) { return plan_with(c, &command::query::plan_query_one); }

PyObject* plan_query_with_count(Call& c) {
  const std::string_view gql = c.str(0);
  // Extracted before any conversion: a wrong type is the caller's first error.
  const double total = c.absent(3) ? 0 : c.f64(3);
  Json params = params_object(c, 1);
  auto ctx = ctx_from(c.arg(2));
  const auto route = route_override_arg(c.arg(4));
  const auto& reg = *c.self->inner;
  auto plan = command::count::plan_query_with_count(gql, std::move(params), reg, ctx ? &*ctx : nullptr);
  if (!plan) err(std::move(plan).error());
  const bool more = plan->has_more(total);
  Json out = std::move(plan).value().to_value();
  // The flag is added after to_value, so it sits among the plan's own keys. The route override is
  // then applied to that whole object, hasMore included.
  out["hasMore"] = more;
  return routed_to_py(std::move(out), route, reg);
}

PyObject* plan_count(Call& c) {
  const std::string_view model = c.str(0);
  // ctx (index 2) is converted before filter (index 1). That order decides which conversion error
  // the caller sees first.
  auto ctx = ctx_from(c.arg(2));
  std::optional<Json> filter;
  // A missing filter stays nullopt and reaches plan_count as nullptr rather than as an empty
  // object. plan_exists instead substitutes {}.
  if (!c.absent(1)) filter = c.json(1);
  const auto route = route_override_arg(c.arg(3));
  const auto& reg = *c.self->inner;
  auto command = command::write::plan_count(reg, model, filter ? &*filter : nullptr, ctx ? &*ctx : nullptr);
  if (!command) err(std::move(command).error());
  return routed_to_py(std::move(command).value(), route, reg);
}

PyObject* plan_exists(Call& c) {
  const std::string_view model = c.str(0);
  // A missing condition becomes {}. No ctx argument exists here, so route_override sits at index
  // 2.
  Json condition = c.absent(1) ? Json::object() : c.json(1);
  const auto route = route_override_arg(c.arg(2));
  const auto& reg = *c.self->inner;
  auto command = command::write::plan_exists(reg, model, std::move(condition));
  if (!command) err(std::move(command).error());
  return routed_to_py(std::move(command).value(), route, reg);
}

PyObject* sorts_by_relation(Call& c) {
  // A missing or None sort answers False without any conversion.
  if (c.absent(0)) Py_RETURN_FALSE;
  const Json sort = c.json(0);
  return PyBool_FromLong(command::query::sorts_by_relation(&sort) ? 1 : 0);
}

// A list argument as its elements; anything else is no elements. The
// documents and their ids are read back from the host's store.
Json::array_t list_of(PyObject* obj) {
  // Converted with read_back_to_json, the converter used for values coming back from the host's
  // store.
  Json value = read_back_to_json(obj);
  // None, a dict or any other non-list gives an empty vector, so restoring order then works on no
  // elements instead of failing.
  if (!value.is_array()) return {};
  // The vector is moved out of the Json value rather than copied.
  return std::move(value.get_ref<Json::array_t&>());
}

PyObject* restore_sort_order(Call& c) {
  // `items` is reordered in place by restore_sort_order, while `ids` is only read, hence one
  // mutable and one const.
  Json::array_t items = list_of(c.arg(0));
  const Json::array_t ids = list_of(c.arg(1));
  std::optional<Json> sort;
  if (!c.absent(2)) sort = c.json(2);
  // A missing sort reaches the restorer as nullptr. The reordered vector is then wrapped as
  // {"items": [...]}.
  command::query::restore_sort_order(items, ids, sort ? &*sort : nullptr);
  Json out = Json::object();
  out["items"] = Json(std::move(items));
  return json_to_py(out);
}

PyObject* resolve_page(Call& c) {
  // The query text is parsed before `params` is converted, so a text that
  // does not parse is reported even when `params` cannot be converted.
  auto ast = pipeline::parse::parse_gql(c.str(0));
  if (!ast) err(std::move(ast).error());
  Json params = params_object(c, 1);
  // Only the parsed tree and `params` are used. No registry lookup happens, so the model named in
  // the text is never checked here.
  return to_py(command::query::resolve_page(ast.value(), params).to_value());
}

PyObject* build_pipeline(Call& c) {
  const std::string_view gql = c.str(0);
  Json params = params_object(c, 1);
  auto ctx = ctx_from(c.arg(2));
  // The same context pointer, possibly null, feeds both the pipeline build and the projection.
  const permission::Context* context = ctx ? &*ctx : nullptr;

  // Tokenizing cannot fail. The tokens are parsed with parse instead of parse_gql, so the returned
  // `tokens` are exactly the list the tree came from.
  const auto tokens = pipeline::token::tokenize(gql);
  Json token_values = Json::array();
  for (const auto& token : tokens) token_values.push_back(pipeline::token::token_to_value(token));
  auto ast = pipeline::parse::parse(tokens);
  if (!ast) err(std::move(ast).error());
  // Written before the build, which flattens object-field selections.
  Json ast_value = ast->to_value();

  const auto& reg = *c.self->inner;
  // The schema is looked up only because build_projection needs it. An unknown model is reported
  // here, before the pipeline is built.
  auto schema = reg.get(ast->model);
  if (!schema) err(std::move(schema).error());
  auto stages = pipeline::build::build_pipeline(ast.value(), params, reg, context);
  if (!stages) err(std::move(stages).error());
  // The projection is optional, and its absence appears as null under "projection".
  auto projection = pipeline::projection::build_projection(ast.value(), *schema.value(), context, reg);

  Json out = Json::object();
  out["tokens"] = std::move(token_values);
  out["ast"] = std::move(ast_value);
  out["pipeline"] = Json(std::move(stages).value());
  out["projection"] = projection ? std::move(*projection) : Json(nullptr);
  return json_to_py(out);
}

// Every entry pairs a Python method name with its doc constant and handler under the same kShared
// flag. plan() exposes the table.
const PyMethodDef kPlanTable[] = {
    ORVANE_METHOD("plan_query", kPlanQueryDoc, kShared, plan_query),
    ORVANE_METHOD("plan_query_one", kPlanQueryOneDoc, kShared, plan_query_one),
    ORVANE_METHOD("plan_query_with_count", kPlanQueryWithCountDoc, kShared, plan_query_with_count),
    ORVANE_METHOD("plan_count", kPlanCountDoc, kShared, plan_count),
    ORVANE_METHOD("plan_exists", kPlanExistsDoc, kShared, plan_exists),
    ORVANE_METHOD("sorts_by_relation", kSortsByRelationDoc, kShared, sorts_by_relation),
    ORVANE_METHOD("restore_sort_order", kRestoreSortOrderDoc, kShared, restore_sort_order),
    ORVANE_METHOD("resolve_page", kResolvePageDoc, kShared, resolve_page),
    ORVANE_METHOD("build_pipeline", kBuildPipelineDoc, kShared, build_pipeline),
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const PyMethodDef> plan() { return kPlanTable; }

}  // namespace orvane::py::methods
