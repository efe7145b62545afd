// Registry methods that answer the schema-permission questions for a context.
#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kCanReadDoc[] = "can_read($self, model, ctx=None)\n--\n\n";
constexpr char kCanWriteDoc[] = "can_write($self, model, ctx=None)\n--\n\n";
constexpr char kReadableFieldsDoc[] = "readable_fields($self, model, ctx=None)\n--\n\n";
constexpr char kWritableFieldsDoc[] = "writable_fields($self, model, ctx=None)\n--\n\n";
constexpr char kReadableComputesDoc[] =
    "readable_computes($self, model, ctx=None)\n--\n\n"
    "可读计算列（read 白名单判决与 fields/relations 同构；`ctx=None` → None 不裁剪）";
constexpr char kReadableRelationsDoc[] = "readable_relations($self, model, ctx=None)\n--\n\n";
constexpr char kShouldInjectOwnerDoc[] = "should_inject_owner($self, model, ctx=None)\n--\n\n";
constexpr char kFilterWritableDataDoc[] = "filter_writable_data($self, model, ctx=None, data=None)\n--\n\n";
constexpr char kMergeOwnerConditionDoc[] =
    "merge_owner_condition($self, model, ctx=None, condition=None)\n--\n\n"
    "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回";

// What every permission method needs: the role rules, the model, the context.
struct Subject {
  const permission::RoleRules& rules;
  const schema::Schema& schema;
  std::optional<permission::Context> ctx;
  const permission::Context* context() const { return ctx ? &*ctx : nullptr; }
};

Subject subject(Call& c) {
  auto name = c.str(0);
  const auto& reg = *c.self->inner;
  auto schema = reg.get(name);
  if (!schema) err(std::move(schema).error());
  auto ctx = ctx_from(c.arg(1));
  return Subject{reg.policy().roleRules, *schema.value(), std::move(ctx)};
}

PyObject* can_read(Call& c) {
  auto s = subject(c);
  return py_bool(permission::can_read_schema(s.rules, s.schema, s.context()));
}

PyObject* can_write(Call& c) {
  auto s = subject(c);
  return py_bool(permission::can_write_schema(s.rules, s.schema, s.context()));
}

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
  Json data = c.absent(2) ? Json(nullptr) : py_to_json(c.arg(2));
  auto kept = permission::filter_writable_data(s.rules, s.schema, s.context(), std::move(data));
  if (!kept) raise(PyExc_TypeError, kept.error());  // data of the wrong kind, not a planning failure
  return json_to_py(kept.value());
}

PyObject* merge_owner_condition(Call& c) {
  auto s = subject(c);
  std::optional<Json> condition;
  if (!c.absent(2)) condition = py_to_json(c.arg(2));
  auto merged = permission::merge_owner_condition(s.rules, s.schema, s.context(), condition ? &*condition : nullptr);
  return merged ? json_to_py(*merged) : py_none();
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("can_read", kCanReadDoc, kShared, can_read),
    ORVANE_METHOD("can_write", kCanWriteDoc, kShared, can_write),
    ORVANE_METHOD("readable_fields", kReadableFieldsDoc, kShared, name_set<permission::get_readable_fields>),
    ORVANE_METHOD("writable_fields", kWritableFieldsDoc, kShared, name_set<permission::get_writable_fields>),
    ORVANE_METHOD("readable_computes", kReadableComputesDoc, kShared, name_set<permission::get_readable_computes>),
    ORVANE_METHOD("readable_relations", kReadableRelationsDoc, kShared, name_set<permission::get_readable_relations>),
    ORVANE_METHOD("should_inject_owner", kShouldInjectOwnerDoc, kShared, should_inject_owner),
    ORVANE_METHOD("filter_writable_data", kFilterWritableDataDoc, kShared, filter_writable_data),
    ORVANE_METHOD("merge_owner_condition", kMergeOwnerConditionDoc, kShared, merge_owner_condition),
};

}  // namespace

std::span<const PyMethodDef> perm() { return kTable; }

}  // namespace orvane::py::methods
