// Registry methods that answer the schema-permission questions for a context.
#include "binding/method.hpp"
#include "command/write_gate.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "rbac.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::py::methods {

namespace {

// Each docstring opens with the signature and then "--" and a blank line, the form from which
// CPython takes a builtin's text signature.
constexpr char kCanReadDoc[] =
    "can_read($self, model, ctx=None)\n--\n\n"
    "模型级读权限（schema 的 read 规则与 unconfigured 策略）；不含 RBAC，RBAC 判决见 `rbac_can`。\n"
    "`ctx=None` 表示无上下文，一律放行。";
constexpr char kCanWriteDoc[] =
    "can_write($self, model, ctx=None)\n--\n\n"
    "模型级写权限（schema 的 write 规则、拒写角色）；不含 RBAC，RBAC 判决见 `rbac_can`。\n"
    "`ctx=None` 表示无上下文，一律放行。";
constexpr char kReadableFieldsDoc[] =
    "readable_fields($self, model, ctx=None)\n--\n\n"
    "按 schema 规则可读的字段名（排序）；不含 RBAC 的 readFields，叠加后的结果见\n"
    "`rbac_readable_fields`。`ctx=None` → None（不裁剪）。";
constexpr char kWritableFieldsDoc[] =
    "writable_fields($self, model, ctx=None)\n--\n\n"
    "按 schema 规则可写的字段名（排序）；不含 RBAC 的 writeFields，叠加后的结果见\n"
    "`rbac_writable_fields`。`ctx=None` → None（不裁剪）。";
constexpr char kReadableComputesDoc[] =
    "readable_computes($self, model, ctx=None)\n--\n\n"
    "可读计算列（read 白名单判决与 fields/relations 同构；`ctx=None` → None 不裁剪）";
constexpr char kReadableRelationsDoc[] =
    "readable_relations($self, model, ctx=None)\n--\n\n"
    "按 schema 规则可读的关系名（排序）；`ctx=None` → None（不裁剪）";
constexpr char kShouldInjectOwnerDoc[] =
    "should_inject_owner($self, model, ctx=None)\n--\n\n"
    "该上下文读此模型时是否只能看到自己的文档（规则仅由 creator 放行）";
constexpr char kFilterWritableDataDoc[] =
    "filter_writable_data($self, model, ctx=None, data=None)\n--\n\n"
    "按 schema 规则裁掉上下文不可写的字段（一份文档）；不含 RBAC 的 writeFields";
constexpr char kMergeOwnerConditionDoc[] =
    "merge_owner_condition($self, model, ctx=None, condition=None)\n--\n\n"
    "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回";

constexpr char kRbacCanDoc[] =
    "rbac_can($self, model, action, ctx=None)\n--\n\n"
    "RBAC 动作判决：`action ∈ {read, insert, update, remove}`。\n"
    "策略未注入 / RBAC 不介入（无 ctx / internal / 豁免角色 / overlay 未覆盖 /\n"
    "enforce 未受管）→ true（与 plan 链路的实际拦截结果一致）。";
constexpr char kRbacRowConditionDoc[] =
    "rbac_row_condition($self, model, action, ctx=None)\n--\n\n"
    "RBAC 行级条件（ownerOnly / condition 的 OR 合并体）；None = 无行级收紧。\n"
    "`action ∈ {read, update, remove}`；insert 所能留下的行由允许 insert 的授权的 condition 限定，\n"
    "不经此方法回答。";
constexpr char kRbacReadableFieldsDoc[] =
    "rbac_readable_fields($self, model, ctx=None)\n--\n\n"
    "RBAC 叠加后的可读字段集（静态 ∩ readFields）；`ctx=None` → None 不裁剪";
constexpr char kRbacWritableFieldsDoc[] =
    "rbac_writable_fields($self, model, ctx=None)\n--\n\n"
    "RBAC 叠加后的可写字段集（静态 ∩ writeFields）；`ctx=None` → None 不裁剪";

// What every permission method needs: the policy, the model, the context.
struct Subject {
  // These references point into the registry reached through c.self->inner, so a Subject is valid
  // only while that registry lives.
  const schema::registry::PolicyBundle& policy;
  const permission::RoleRules& rules;
  const schema::Schema& schema;
  // Empty when the caller passed no context; context() then yields nullptr, which every permission
  // call receives as "no context".
  std::optional<permission::Context> ctx;
  const permission::Context* context() const { return ctx ? &*ctx : nullptr; }
};

// The model is looked up before the context is read, so an unknown model is
// reported first.
Subject subject(Call& c, std::string_view name, std::size_t ctx_at) {
  // ctx_at gives the position of the context argument: 1 when the model is argument 0, and 2 for
  // the rbac methods that take an action at 1.
  const auto& reg = *c.self->inner;
  auto schema = reg.get(name);
  if (!schema) err(std::move(schema).error());
  auto ctx = ctx_from(c.arg(ctx_at));
  // The role rules are copied out of the policy as a separate reference because the schema-rule
  // functions take the rules alone. The RBAC calls take the whole policy.
  return Subject{reg.policy(), reg.policy().roleRules, *schema.value(), std::move(ctx)};
}

// The common call shape is (model, ctx). For example, can_read("user", ctx) looks up "user" and
// then reads ctx from argument 1.
Subject subject(Call& c) { return subject(c, c.str(0), 1); }

PyObject* can_read(Call& c) {
  auto s = subject(c);
  return py_bool(permission::can_read_schema(s.rules, s.schema, s.context()));
}

PyObject* can_write(Call& c) {
  auto s = subject(c);
  // The write check goes through the whole registry, not just the role rules, unlike can_read.
  return py_bool(command::write::can_write_model(*c.self->inner, s.schema, s.context()));
}

// One body serves two entries: writable_fields uses false (schema rules only), and
// rbac_writable_fields uses true (also intersected with the RBAC writeFields).
template <bool WithRbac>
PyObject* writable_fields(Call& c) {
  auto s = subject(c);
  return sorted_set(command::write::writable_field_set(*c.self->inner, s.schema, s.context(), WithRbac));
}

// Shares one body across readable_fields, readable_computes and readable_relations. Each passes
// its set function as the template argument, and the names come back sorted.
template <permission::NameSet (*Set)(const permission::RoleRules&, const schema::Schema&,
                                     const permission::Context*)>
PyObject* name_set(Call& c) {
  auto s = subject(c);
  return sorted_set(Set(s.rules, s.schema, s.context()));
}

PyObject* should_inject_owner(Call& c) {
  auto s = subject(c);
  return py_bool(permission::should_inject_owner_condition(s.rules, s.schema, s.context()));
}

PyObject* filter_writable_data(Call& c) {
  auto s = subject(c);
  // An absent data argument reaches writable_data as JSON null.
  Json data = c.absent(2) ? Json(nullptr) : c.json(2);
  auto kept = command::write::writable_data(*c.self->inner, s.schema, s.context(), std::move(data));
  if (!kept) raise(PyExc_TypeError, kept.error());  // data of the wrong kind, not a planning failure
  return to_py(std::move(kept).value());
}

PyObject* merge_owner_condition(Call& c) {
  auto s = subject(c);
  std::optional<Json> condition;
  if (!c.absent(2)) condition = c.json(2);
  // An absent condition is passed as nullptr. An empty result is returned as None.
  auto merged = permission::merge_owner_condition(s.rules, s.schema, s.context(), condition ? &*condition : nullptr);
  return merged ? json_to_py(*merged) : py_none();
}

// The model is looked up before the action is parsed, so rbac_can("missing", "bogus") reports the
// unknown model first.
PyObject* rbac_can(Call& c) {
  auto name = c.str(0);
  auto action = c.str(1);
  auto s = subject(c, name, 2);
  // "read" is answered by whether ensure_read succeeds. Every other action string must parse as a
  // write action, or the parse error is raised.
  if (action == "read") return py_bool(rbac::ensure_read(s.policy, name, s.context()).ok());
  auto write = rbac::write_action_from_str(action);
  if (!write) err(std::move(write).error());
  // For example, "update" parses to a write action and is judged by the same write gate the
  // registry uses.
  return py_bool(command::write::rbac_allows_write(*c.self->inner, s.schema, s.context(), write.value()));
}

PyObject* rbac_row_condition(Call& c) {
  auto name = c.str(0);
  auto action = c.str(1);
  // Insert has no rows to narrow; refused before the model is looked up.
  if (action != "read" && action != "update" && action != "remove") {
    raise(PyExc_ValueError, fmt("RBAC row_condition 的 action \"{}\" 非法（仅支持 read / update / remove）", {action}));
  }
  auto s = subject(c, name, 2);
  // The validated action text is passed through unchanged. A missing condition means no row-level
  // narrowing and becomes None.
  auto condition = rbac::row_condition(s.policy, name, s.context(), action);
  return condition ? json_to_py(*condition) : py_none();
}

PyObject* rbac_readable_fields(Call& c) {
  auto s = subject(c);
  // The schema-rule readable set is computed first and then overlaid with RBAC by the schema's own
  // name. This needs the policy, so it cannot use name_set.
  auto static_set = permission::get_readable_fields(s.rules, s.schema, s.context());
  return sorted_set(rbac::overlay_readable_fields(s.policy, s.schema.name, s.context(), std::move(static_set)));
}

// Every entry in this table is registered with kShared.
const PyMethodDef kPermTable[] = {
    ORVANE_METHOD("can_read", kCanReadDoc, kShared, can_read),
    ORVANE_METHOD("can_write", kCanWriteDoc, kShared, can_write),
    ORVANE_METHOD("readable_fields", kReadableFieldsDoc, kShared, name_set<permission::get_readable_fields>),
    ORVANE_METHOD("writable_fields", kWritableFieldsDoc, kShared, writable_fields<false>),
    ORVANE_METHOD("readable_computes", kReadableComputesDoc, kShared, name_set<permission::get_readable_computes>),
    ORVANE_METHOD("readable_relations", kReadableRelationsDoc, kShared, name_set<permission::get_readable_relations>),
    ORVANE_METHOD("should_inject_owner", kShouldInjectOwnerDoc, kShared, should_inject_owner),
    ORVANE_METHOD("filter_writable_data", kFilterWritableDataDoc, kShared, filter_writable_data),
    ORVANE_METHOD("merge_owner_condition", kMergeOwnerConditionDoc, kShared, merge_owner_condition),
    ORVANE_METHOD("rbac_can", kRbacCanDoc, kShared, rbac_can),
    ORVANE_METHOD("rbac_row_condition", kRbacRowConditionDoc, kShared, rbac_row_condition),
    ORVANE_METHOD("rbac_readable_fields", kRbacReadableFieldsDoc, kShared, rbac_readable_fields),
    ORVANE_METHOD("rbac_writable_fields", kRbacWritableFieldsDoc, kShared, writable_fields<true>),
};

}  // namespace

// Exposes the permission table as a span.
std::span<const PyMethodDef> perm() { return kPermTable; }

}  // namespace orvane::py::methods
