// Registry methods that register definitions, derive policy views and set or
// read the access configuration.
#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

using schema::registry::PolicyOverrides;

// Each doc starts with the signature, a `--` line and a blank line, the form from which Python
// takes `__text_signature__`; the rest is the docstring shown to users.
constexpr char kRegisterDoc[] =
    "register($self, defn)\n--\n\n"
    "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）";
constexpr char kRegisterWithCtxDoc[] =
    "register_with_ctx($self, defn, ctx)\n--\n\n"
    "带 ctx 的 schema 注册（`ctx=None` = 无上下文）；拒绝抛 `ERR_PERMISSION:` 前缀错误。";
constexpr char kCanRegisterDoc[] =
    "can_register($self, ctx)\n--\n\n"
    "只读定义层判决（core 内判定能否注册/覆盖定义，供宿主复用）；`ctx=None` = 无上下文。\n"
    "策略视图上一律为 False（视图上的注册总被拒绝）。";
constexpr char kHasDoc[] =
    "has($self, name)\n--\n\n"
    "是否已注册该模型名（name，而非 collection）";
constexpr char kListDoc[] =
    "list($self)\n--\n\n"
    "已注册的模型名，按首次注册的顺序（含归档孪生 <name>Deleted）";
constexpr char kClearSchemasDoc[] =
    "clear_schemas($self)\n--\n\n"
    "清空 schema 注册表（测试隔离 / 动态重建；不动 require_context / profile 配置开关）";
constexpr char kWithPolicyDoc[] =
    "with_policy($self, policy)\n--\n\n"
    "派生策略视图（共享 schema 目录、独立策略）；策略解析唯一在 core `from_value`。\n"
    "视图上注册/清空 schema 抛 `ERR_POLICY_VIEW_READONLY:`（守卫在 core）。\n"
    "`roleRules` / `metaPolicy` 只替换写出的键，未写的键沿用来源注册表的值；\n"
    "视图取来源注册表创建时的设置，之后对来源的 `set_*` 不会传到视图（先配置，后派生）。";
constexpr char kSetRequireContextDoc[] =
    "set_require_context($self, require)\n--\n\n"
    "切换「上下文强制」开关（默认关闭，fail-open）。\n"
    "开启后：plan 入口遇 `ctx=None` 报 `ERR_NO_CONTEXT`（fail-secure），\n"
    "内部调用须显式传系统上下文 `system_context()`。";
constexpr char kRequireContextDoc[] = "require_context($self)\n--\n\n「上下文强制」开关当前值";
constexpr char kSetProfileDoc[] =
    "set_profile($self, profile)\n--\n\n"
    "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n"
    "`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。";
constexpr char kProfileDoc[] = "profile($self)\n--\n\n当前查询档位字符串（`'standard'` / `'text2query'`）";
constexpr char kSetRbacDoc[] =
    "set_rbac($self, policy)\n--\n\n"
    "注入/清除 RBAC 动态策略（dict 或 None）；解析失败抛错（fail-fast）。\n"
    "判决唯一在 core：宿主仅透传配置与查询面，plan 链路拦截自动生效。";
constexpr char kRbacEnabledDoc[] = "rbac_enabled($self)\n--\n\nRBAC 策略是否已注入";
constexpr char kSetExemptRolesDoc[] =
    "set_exempt_roles($self, roles)\n--\n\n"
    "豁免角色清单（命中者在一切判决环节直接放行）。判决唯一在 core：本层零判决。";
constexpr char kSetDenyWriteRolesDoc[] =
    "set_deny_write_roles($self, roles)\n--\n\n"
    "拒写角色清单（命中者一切写路径拒绝，读不受影响；ctx 的 `roles` 或 `role` 中持有即命中，内部调用亦然）";
constexpr char kSetUnconfiguredPolicyDoc[] =
    "set_unconfigured_policy($self, policy)\n--\n\n"
    "未配置姿态（\"open\" / \"closed\"）；未知值抛错（fail-fast，对齐 set_rbac）";
constexpr char kSetMetaPolicyDoc[] =
    "set_meta_policy($self, closed, roles)\n--\n\n"
    "定义层门禁策略（`closed=True` 时仅 internal 或 `roles` 白名单可注册/覆盖）。\n"
    "判决唯一在 core；默认 Open（全放行，保持既有 parity）。";

schema::registry::Registry& core(Call& c) { return *c.self->inner; }

// A failed Status goes through err; success returns None.
PyObject* check(Status st) {
  if (!st) err(std::move(st).error());
  return py_none();
}

PyObject* register_defn(Call& c) {
  Json defn = c.json(0);
  return check(core(c).register_(std::move(defn)));
}

// ctx None becomes a null pointer, which the core treats as no context.
PyObject* register_with_ctx(Call& c) {
  auto ctx = ctx_from(c.arg(1));  // read before defn
  Json defn = c.json(0);
  return check(core(c).register_with_ctx(std::move(defn), ctx ? &*ctx : nullptr));
}

PyObject* can_register(Call& c) {
  auto ctx = ctx_from(c.arg(0));
  return py_bool(core(c).can_register(ctx ? &*ctx : nullptr));
}

PyObject* has(Call& c) { return py_bool(core(c).has(c.str(0))); }

// The names come in the catalogue's stored order, and each one becomes its own str in a list sized
// up front.
PyObject* list(Call& c) {
  const auto& names = core(c).catalog().names;
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!out) rethrow_python();
  for (std::size_t i = 0; i < names.size(); ++i) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), py_str(names[i]));
  return out.release();
}

PyObject* clear_schemas(Call& c) { return check(core(c).clear()); }

// The view is built on self's own type, so a subclass stays a subclass. It shares the source's
// host-function map, so set_fn or clear_fns on either one changes what both see.
PyObject* with_policy(Call& c) {
  auto view = core(c).policy_view(c.json(0));
  if (!view) err(std::move(view).error());
  return new_registry_object(Py_TYPE(c.self), std::move(view).value(), share_fn_map(*c.self));
}

// The flag is written straight into the policy, with no Status to check.
PyObject* set_require_context(Call& c) {
  core(c).policy().requireContext = c.boolean(0);
  return py_none();
}

PyObject* require_context(Call& c) { return py_bool(core(c).policy().requireContext); }

// An unknown profile name raises ValueError here, not through err, and leaves the current profile
// as it was.
PyObject* set_profile(Call& c) {
  auto profile = schema::registry::profile_from_str_or_err(c.str(0));
  if (!profile) raise(PyExc_ValueError, profile.error());
  core(c).policy().profile = profile.value();
  return py_none();
}

PyObject* profile(Call& c) { return py_str(schema::registry::profile_name(core(c).policy().profile)); }

PyObject* set_rbac(Call& c) {
  // None clears without reading anything.
  if (c.absent(0)) return check(core(c).set_rbac(nullptr));
  // The policy is converted only when one is given and is passed by pointer; a parse failure in
  // the core reaches the caller through check.
  Json policy = c.json(0);
  return check(core(c).set_rbac(&policy));
}

PyObject* rbac_enabled(Call& c) { return py_bool(core(c).policy().rbac.has_value()); }

// An empty role name is a bad argument value, not a planning failure.
PyObject* value_checked(Status st) {
  if (!st) raise(PyExc_ValueError, st.error());
  return py_none();
}

PyObject* set_exempt_roles(Call& c) { return value_checked(core(c).set_exempt_roles(c.str_list(0))); }

// The core's result is not inspected, so this always returns None.
PyObject* set_deny_write_roles(Call& c) {
  core(c).set_deny_write_roles(c.str_list(0));
  return py_none();
}

// An unknown posture goes through err, unlike the ValueError raised by set_profile, and leaves
// roleRules unchanged.
PyObject* set_unconfigured_policy(Call& c) {
  auto posture = permission::unconfigured_from_str_or_err(c.str(0));
  if (!posture) err(std::move(posture).error());
  core(c).policy().roleRules.unconfigured = posture.value();
  return py_none();
}

// Both arguments are converted before the core is asked, and a rejected role list becomes
// ValueError through value_checked.
PyObject* set_meta_policy(Call& c) {
  bool closed = c.boolean(0);
  auto roles = c.str_list(1);
  return value_checked(core(c).set_meta_policy(closed, std::move(roles)));
}

// Methods that change definitions or settings are marked kExclusive, and those that only read are
// marked kShared. with_policy is kShared because it builds a new object and leaves the source
// unchanged.
const PyMethodDef kConfigTable[] = {
    ORVANE_METHOD("register", kRegisterDoc, kExclusive, register_defn),
    ORVANE_METHOD("register_with_ctx", kRegisterWithCtxDoc, kExclusive, register_with_ctx),
    ORVANE_METHOD("can_register", kCanRegisterDoc, kShared, can_register),
    ORVANE_METHOD("has", kHasDoc, kShared, has),
    ORVANE_METHOD("list", kListDoc, kShared, list),
    ORVANE_METHOD("clear_schemas", kClearSchemasDoc, kExclusive, clear_schemas),
    ORVANE_METHOD("with_policy", kWithPolicyDoc, kShared, with_policy),
    ORVANE_METHOD("set_require_context", kSetRequireContextDoc, kExclusive, set_require_context),
    ORVANE_METHOD("require_context", kRequireContextDoc, kShared, require_context),
    ORVANE_METHOD("set_profile", kSetProfileDoc, kExclusive, set_profile),
    ORVANE_METHOD("profile", kProfileDoc, kShared, profile),
    ORVANE_METHOD("set_rbac", kSetRbacDoc, kExclusive, set_rbac),
    ORVANE_METHOD("rbac_enabled", kRbacEnabledDoc, kShared, rbac_enabled),
    ORVANE_METHOD("set_exempt_roles", kSetExemptRolesDoc, kExclusive, set_exempt_roles),
    ORVANE_METHOD("set_deny_write_roles", kSetDenyWriteRolesDoc, kExclusive, set_deny_write_roles),
    ORVANE_METHOD("set_unconfigured_policy", kSetUnconfiguredPolicyDoc, kExclusive, set_unconfigured_policy),
    ORVANE_METHOD("set_meta_policy", kSetMetaPolicyDoc, kExclusive, set_meta_policy),
};

}  // namespace

std::span<const PyMethodDef> config() { return kConfigTable; }

}  // namespace orvane::py::methods
