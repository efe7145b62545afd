// Registry methods of write planning: completing a document the host got
// back from a write.
#include "binding/method.hpp"
#include "computes/defaults.hpp"
#include "convert.hpp"
#include "fns/bridge.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kApplyWriteDefaultsDoc[] =
    "apply_write_defaults($self, model, doc)\n--\n\n"
    "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列";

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
    ORVANE_METHOD("apply_write_defaults", kApplyWriteDefaultsDoc, kShared, apply_write_defaults),
};

}  // namespace

std::span<const PyMethodDef> plan_write() { return kTable; }

}  // namespace orvane::py::methods
