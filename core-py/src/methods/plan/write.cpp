// Registry methods of write planning: inserts, the schedule listing, and
// completing a document the host got back from a write.
#include <utility>
#include <vector>

#include "binding/method.hpp"
#include "command/mutate/many.hpp"
#include "command/triggers.hpp"
#include "command/write.hpp"
#include "computes/defaults.hpp"
#include "convert.hpp"
#include "fns/bridge.hpp"
#include "methods/methods.hpp"
#include "methods/plan/route.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kPlanInsertDoc[] =
    "plan_insert($self, model, data=None, now=0, new_id=\"\", ctx=None, route_override=None)\n--\n\n"
    "生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）";
constexpr char kPlanInsertManyDoc[] =
    "plan_insert_many($self, model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
    "批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）";
constexpr char kExpandScheduleTriggersDoc[] =
    "expand_schedule_triggers($self, ctx=None)\n--\n\n"
    "枚举全 registry 的 schedule 触发器：`[{schema, name, cron, step}]`。\n"
    "宿主定时任务插件启动时拉取，按 cron 到点执行 step（占位符仅 `{{now}}`）。";
constexpr char kApplyWriteDefaultsDoc[] =
    "apply_write_defaults($self, model, doc)\n--\n\n"
    "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列";

// Optional JSON arguments left out or None convert as null.
Json json_arg(Call& c, std::size_t i) { return c.absent(i) ? Json(nullptr) : py_to_json(c.arg(i)); }

// A list argument as its elements; anything else is no elements.
std::vector<Json> list_arg(Call& c, std::size_t i) {
  Json value = json_arg(c, i);
  if (!value.is_array()) return {};
  return std::move(value.get_ref<Json::array_t&>());
}

std::vector<std::string> text_elements(std::vector<Json> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& v : values) {
    if (v.is_string()) out.push_back(std::move(v.get_ref<std::string&>()));
  }
  return out;
}

const permission::Context* ctx_ptr(const std::optional<permission::Context>& ctx) {
  return ctx ? &*ctx : nullptr;
}

// The plan sent where the route override says, as a Python value.
PyObject* finish(Call& c, Json plan, const std::optional<Json>& route) {
  auto routed = with_route_override(std::move(plan), route, *c.self->inner);
  if (!routed) err(std::move(routed).error());
  return json_to_py(routed.value());
}

PyObject* plan_insert(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  const std::string_view new_id = c.argv[3] != nullptr ? c.str(3) : std::string_view();
  const auto ctx = ctx_from(c.arg(4));
  Json data = json_arg(c, 1);
  const auto route = route_override_arg(c.arg(5));
  // Host functions run while `returns` is completed: the map is held from
  // here until the result has been converted.
  PyFnBridge bridge(share_fn_map(*c.self));
  Json plan = bridge.unwrap(
      command::write::plan_insert(*c.self->inner, model, ctx_ptr(ctx), std::move(data), now, new_id, &bridge));
  return finish(c, std::move(plan), route);
}

PyObject* plan_insert_many(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  std::vector<Json> docs = list_arg(c, 1);
  const std::vector<std::string> new_ids = text_elements(list_arg(c, 3));
  const auto ctx = ctx_from(c.arg(4));
  const auto route = route_override_arg(c.arg(5));
  PyFnBridge bridge(share_fn_map(*c.self));
  Json plan = bridge.unwrap(command::mutate::many::plan_insert_many(*c.self->inner, model, ctx_ptr(ctx),
                                                                    std::move(docs), now, new_ids, &bridge));
  return finish(c, std::move(plan), route);
}

PyObject* expand_schedule_triggers(Call& c) {
  const auto ctx = ctx_from(c.arg(0));
  auto items = command::triggers::expand_schedule_triggers(*c.self->inner, ctx_ptr(ctx));
  if (!items) err(std::move(items).error());
  return json_to_py(items.value());
}

PyObject* apply_write_defaults(Call& c) {
  // The model is looked up before `doc` is converted, so an unknown model is
  // reported even for a document that cannot be converted.
  auto schema = c.self->inner->get(c.str(0));
  if (!schema) err(std::move(schema).error());
  Json doc = py_to_json(c.arg(1));
  PyFnBridge bridge(share_fn_map(*c.self));
  Json done = bridge.unwrap(computes::defaults::apply_defaults_and_computes(std::move(doc), *schema.value(), &bridge));
  return to_py(std::move(done));
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("plan_insert", kPlanInsertDoc, kShared, plan_insert),
    ORVANE_METHOD("plan_insert_many", kPlanInsertManyDoc, kShared, plan_insert_many),
    ORVANE_METHOD("expand_schedule_triggers", kExpandScheduleTriggersDoc, kShared, expand_schedule_triggers),
    ORVANE_METHOD("apply_write_defaults", kApplyWriteDefaultsDoc, kShared, apply_write_defaults),
};

}  // namespace

std::span<const PyMethodDef> plan_write() { return kTable; }

}  // namespace orvane::py::methods
