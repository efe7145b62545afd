// Registry methods of write planning: inserts, updates, upserts, nested
// mutations, removals and their archive, the schedule listing, and completing a document the host got
// back from a write.
#include <utility>
#include <vector>

#include "binding/method.hpp"
#include "command/mutate/many.hpp"
#include "command/mutate/single.hpp"
#include "command/mutate/upsert.hpp"
#include "command/nested_mutation.hpp"
#include "command/triggers.hpp"
#include "command/write.hpp"
#include "computes/defaults.hpp"
#include "convert.hpp"
#include "fns/bridge.hpp"
#include "methods/methods.hpp"
#include "methods/plan/route.hpp"

namespace orvane::py::methods {

namespace {

// The writes whose plans hold no trigger steps say so, in one wording.
#define NO_TRIGGERS_DOC "不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤，\n"

constexpr char kPlanInsertDoc[] =
    "plan_insert($self, model, data=None, now=0, new_id=\"\", ctx=None, route_override=None)\n--\n\n"
    "生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）";
constexpr char kPlanInsertManyDoc[] =
    "plan_insert_many($self, model, docs=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
    "批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）。\n\n"
    NO_TRIGGERS_DOC
    "此计划没有 `triggers`（逐条插入用 plan_insert）。";
constexpr char kPlanUpdateDoc[] =
    "plan_update($self, model, condition=None, data=None, options=None, now=0, ctx=None, probe_found=None, "
    "probe_doc=None, route_override=None)\n--\n\n"
    "更新一条（findOneAndUpdate + returnDocument AFTER）。\n\n"
    "creator 写权限需探针时返回 `{\"needsProbe\": cmd}`；Host 执行探针后携\n"
    "`probe_found`（True/False）与 `probe_doc` 重入即得 `{\"command\": cmd}`。";
constexpr char kPlanUpdateManyDoc[] =
    "plan_update_many($self, model, condition=None, data=None, now=0, ctx=None, route_override=None)\n--\n\n"
    "批量更新（guest / 无写授权直接拒绝，不走 creator 探针）。\n\n"
    NO_TRIGGERS_DOC
    "此计划没有 `triggers`。";
constexpr char kPlanUpsertDoc[] =
    "plan_upsert($self, model, condition=None, data=None, options=None, now=0, new_id=\"\", ctx=None, "
    "route_override=None)\n--\n\n"
    "显式条件 upsert；`new_id` 仅在需生成 `_id` 时被使用。\n\n"
    NO_TRIGGERS_DOC
    "此计划没有 `triggers`：插入与更新都不触发。";
constexpr char kPlanMutationDoc[] =
    "plan_mutation($self, model, data=None, now=0, new_ids=None, ctx=None, route_override=None)\n--\n\n"
    "mutation 规划：展开为有序步骤序列 `{steps: [{model, command}]}`，\n"
    "父子依赖用 `{{step.<N>._id}}` 占位符表达，由 Host 依次执行并回填；\n"
    "\"one\" 关系按子文档的关联字段 upsert，SQL 源上目标须在该字段上有唯一索引。\n\n"
    NO_TRIGGERS_DOC
    "各步骤都没有 `triggers`。";
#undef NO_TRIGGERS_DOC
constexpr char kPlanRemoveDoc[] =
    "plan_remove($self, model, condition=None, ctx=None, probe_found=None, probe_doc=None, "
    "route_override=None)\n--\n\n"
    "删除计划：归档表存在时返回 findCommand（Host 取源文档后调 planArchiveDocs）+\n"
    "deleteCommand。creator 探针语义同 planUpdate。";
constexpr char kPlanArchiveDocsDoc[] =
    "plan_archive_docs($self, model, docs=None, now=0, route_override=None)\n--\n\n"
    "归档文档命令：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`";
constexpr char kExpandScheduleTriggersDoc[] =
    "expand_schedule_triggers($self, ctx=None)\n--\n\n"
    "枚举全 registry 的 schedule 触发器：`[{schema, name, cron, step}]`。\n"
    "宿主定时任务插件启动时拉取，按 cron 到点执行 step（占位符仅 `{{now}}`）。";
constexpr char kApplyWriteDefaultsDoc[] =
    "apply_write_defaults($self, model, doc, ctx=None)\n--\n\n"
    "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列；\n"
    "带 ctx 时同步 fn 只拿到、结果只含该上下文可读的部分";

// Gives the address inside the optional, or nullptr when it is empty. Callers keep the optional in
// a local until planning returns, so the pointer stays valid.
const permission::Context* ctx_ptr(const std::optional<permission::Context>& ctx) {
  return ctx ? &*ctx : nullptr;
}

PyObject* plan_insert(Call& c) {
  const std::string_view model = c.str(0);
  // A missing `now` is 0 and a missing `new_id` is an empty view. The check uses argv directly, so
  // only a slot that was not passed at all falls back.
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  const std::string_view new_id = c.argv[3] != nullptr ? c.str(3) : std::string_view();
  const auto ctx = ctx_from(c.arg(4));
  // The argument index order is model 0, data 1, now 2, new_id 3, ctx 4, route 5. Conversion runs
  // in a different order, and that order decides which bad argument is reported first.
  Json data = c.dict(1);
  const auto route = route_override_arg(c.arg(5));
  // Host functions run while `returns` is completed: the map is held from
  // here until the result has been converted.
  PyFnBridge bridge(share_fn_map(*c.self));
  // The bridge is handed to the planner so host functions can run during planning. unwrap yields
  // the plan JSON, which is routed only after the bridge has done its work.
  Json plan = bridge.unwrap(
      command::write::plan_insert(*c.self->inner, model, ctx_ptr(ctx), std::move(data), now, new_id, &bridge));
  return routed_to_py(std::move(plan), route, *c.self->inner);
}

PyObject* plan_insert_many(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  // Per the docstring, `new_ids` are consumed in order and only by documents that lack `_id`. For
  // example, with docs [{_id: "a"}, {}, {}] and ids ["x", "y"], the second and third documents get
  // "x" and "y".
  Json::array_t docs = c.doc_list(1);
  const std::vector<std::string> new_ids = c.opt_str_list(3);
  const auto ctx = ctx_from(c.arg(4));
  const auto route = route_override_arg(c.arg(5));
  PyFnBridge bridge(share_fn_map(*c.self));
  Json plan = bridge.unwrap(command::mutate::many::plan_insert_many(*c.self->inner, model, ctx_ptr(ctx),
                                                                    std::move(docs), now, new_ids, &bridge));
  return routed_to_py(std::move(plan), route, *c.self->inner);
}

// `probe_found` as given: None or left out means no probe was run.
std::optional<bool> probe_found_arg(Call& c, std::size_t i) {
  // Absence means no probe was run. This is distinct from False, which reports a probe that found
  // nothing.
  if (c.absent(i)) return std::nullopt;
  return c.boolean(i);
}

// The document only counts together with True; True alone means the probe
// found nothing.
command::write::ProbeState probe_state(std::optional<bool> found, std::optional<Json> doc) {
  // Traced cases: found None gives not_probed whatever `doc` holds. found False gives not_found
  // even with a doc. found True without a doc also gives not_found. Only True together with a doc
  // gives found(doc).
  if (!found) return command::write::ProbeState::not_probed();
  if (!*found || !doc) return command::write::ProbeState::not_found();
  return command::write::ProbeState::found(std::move(*doc));
}

std::optional<Json> probe_doc_arg(Call& c, std::size_t i) {
  if (c.absent(i)) return std::nullopt;
  return c.json(i);
}

PyObject* plan_update(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[4] != nullptr ? c.i64(4) : 0;
  // Argument indexes are model 0, condition 1, data 2, options 3, now 4, ctx 5, probe_found 6,
  // probe_doc 7 and route 8. ctx is converted last.
  const auto found = probe_found_arg(c, 6);
  // json_or_null lets the condition be null. The condition and options are passed by reference,
  // while data is moved into the planner.
  Json condition = c.json_or_null(1);
  Json data = c.dict(2);
  Json options = c.dict(3);
  auto doc = probe_doc_arg(c, 7);
  const auto route = route_override_arg(c.arg(8));
  const auto ctx = ctx_from(c.arg(5));
  // Per the docstring, the result is either {"needsProbe": cmd} or {"command": cmd}. After a
  // needsProbe answer, the host runs the probe and calls again with probe_found and probe_doc.
  auto plan = command::mutate::single::plan_update(*c.self->inner, model, ctx_ptr(ctx), condition, std::move(data),
                                                   options, now, probe_state(found, std::move(doc)));
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* plan_update_many(Call& c) {
  const std::string_view model = c.str(0);
  // This method has no options and no probe, so ctx sits at 4 and route at 5.
  const long long now = c.argv[3] != nullptr ? c.i64(3) : 0;
  Json condition = c.json_or_null(1);
  Json data = c.dict(2);
  const auto route = route_override_arg(c.arg(5));
  const auto ctx = ctx_from(c.arg(4));
  auto plan = command::mutate::many::plan_update_many(*c.self->inner, model, ctx_ptr(ctx), condition,
                                                      std::move(data), now);
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* plan_upsert(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[4] != nullptr ? c.i64(4) : 0;
  // new_id is empty when missing. Per the docstring, it is only used when an `_id` has to be
  // generated.
  const std::string_view new_id = c.argv[5] != nullptr ? c.str(5) : std::string_view();
  Json condition = c.json_or_null(1);
  Json data = c.dict(2);
  Json options = c.dict(3);
  const auto route = route_override_arg(c.arg(7));
  const auto ctx = ctx_from(c.arg(6));
  auto plan = command::mutate::upsert::plan_upsert(*c.self->inner, model, ctx_ptr(ctx), condition, std::move(data),
                                                   options, now, new_id);
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* plan_mutation(Call& c) {
  const std::string_view model = c.str(0);
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  // Unlike the other writes, data is read with json_or_null rather than dict. A missing value
  // therefore reaches the planner as null.
  Json data = c.json_or_null(1);
  const std::vector<std::string> new_ids = c.opt_str_list(3);
  const auto route = route_override_arg(c.arg(5));
  const auto ctx = ctx_from(c.arg(4));
  // new_ids go to the mutation planner. Per the docstring, parents and children are linked by
  // {{step.<N>._id}} placeholders that the host fills in as it runs the steps in order.
  auto plan = command::nested_mutation::plan_mutation(*c.self->inner, model, ctx_ptr(ctx), std::move(data), now, new_ids);
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* plan_remove(Call& c) {
  const std::string_view model = c.str(0);
  // Probe handling matches plan_update: probe_found at 3 and probe_doc at 4.
  const auto found = probe_found_arg(c, 3);
  Json condition = c.json_or_null(1);
  auto doc = probe_doc_arg(c, 4);
  const auto route = route_override_arg(c.arg(5));
  const auto ctx = ctx_from(c.arg(2));
  auto plan = command::mutate::single::plan_remove(*c.self->inner, model, ctx_ptr(ctx), condition,
                                                   probe_state(found, std::move(doc)));
  // Per the docstring, when an archive table exists the plan also carries a find command. The host
  // then fetches the source documents and passes them to plan_archive_docs.
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* plan_archive_docs(Call& c) {
  const std::string_view model = c.str(0);
  // No ctx is read here. `now` is what the docstring says is stamped as deletedAt on each archived
  // document, and it defaults to 0 when missing.
  const long long now = c.argv[2] != nullptr ? c.i64(2) : 0;
  Json::array_t docs = c.doc_list(1);
  const auto route = route_override_arg(c.arg(3));
  auto plan = command::mutate::single::plan_archive_docs(*c.self->inner, model, std::move(docs), now);
  if (!plan) err(std::move(plan).error());
  return routed_to_py(std::move(plan).value(), route, *c.self->inner);
}

PyObject* expand_schedule_triggers(Call& c) {
  const auto ctx = ctx_from(c.arg(0));
  // The whole registry is enumerated. A missing ctx reaches the expander as nullptr.
  auto items = command::triggers::expand_schedule_triggers(*c.self->inner, ctx_ptr(ctx));
  if (!items) err(std::move(items).error());
  return json_to_py(items.value());
}

PyObject* apply_write_defaults(Call& c) {
  // The model is looked up before `doc` is converted, so an unknown model is
  // reported even for a document that cannot be converted.
  auto schema = c.self->inner->get(c.str(0));
  if (!schema) err(std::move(schema).error());
  // The document a write handed back from the host's store.
  Json doc = read_back_to_json(c.arg(1));
  const auto ctx = ctx_from(c.arg(2));
  // The bridge keeps the host-function map shared while computed columns are filled. With a ctx,
  // the docstring limits both the function inputs and the result to the parts that context may
  // read.
  PyFnBridge bridge(share_fn_map(*c.self));
  Json done = bridge.unwrap(computes::defaults::apply_write_defaults(std::move(doc), *schema.value(), *c.self->inner,
                                                                    ctx_ptr(ctx), &bridge));
  return to_py(std::move(done));
}

// Every handler is registered under kShared beside its doc constant. plan_write() exposes this
// static table as a span.
const PyMethodDef kPlanWriteTable[] = {
    ORVANE_METHOD("plan_insert", kPlanInsertDoc, kShared, plan_insert),
    ORVANE_METHOD("plan_insert_many", kPlanInsertManyDoc, kShared, plan_insert_many),
    ORVANE_METHOD("plan_update", kPlanUpdateDoc, kShared, plan_update),
    ORVANE_METHOD("plan_update_many", kPlanUpdateManyDoc, kShared, plan_update_many),
    ORVANE_METHOD("plan_upsert", kPlanUpsertDoc, kShared, plan_upsert),
    ORVANE_METHOD("plan_remove", kPlanRemoveDoc, kShared, plan_remove),
    ORVANE_METHOD("plan_archive_docs", kPlanArchiveDocsDoc, kShared, plan_archive_docs),
    ORVANE_METHOD("plan_mutation", kPlanMutationDoc, kShared, plan_mutation),
    ORVANE_METHOD("expand_schedule_triggers", kExpandScheduleTriggersDoc, kShared, expand_schedule_triggers),
    ORVANE_METHOD("apply_write_defaults", kApplyWriteDefaultsDoc, kShared, apply_write_defaults),
};

}  // namespace

std::span<const PyMethodDef> plan_write() { return kPlanWriteTable; }

}  // namespace orvane::py::methods
