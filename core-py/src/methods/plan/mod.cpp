// Registry methods that plan reads and serve the host around them.
#include "binding/method.hpp"
#include "command/query.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "pipeline/parse.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kResolvePageDoc[] = "resolve_page($self, gql, params=None)\n--\n\n";

// `params` as the planners take it: anything but a dict reads as {}.
Json params_object(Call& c, std::size_t i) {
  if (c.absent(i)) return Json::object();
  Json value = py_to_json(c.arg(i));
  return value.is_object() ? std::move(value) : Json::object();
}

PyObject* resolve_page(Call& c) {
  // The query text is parsed before `params` is converted, so a text that
  // does not parse is reported even when `params` cannot be converted.
  auto ast = pipeline::parse::parse_gql(c.str(0));
  if (!ast) err(std::move(ast).error());
  Json params = params_object(c, 1);
  return to_py(command::query::resolve_page(ast.value(), params).to_value());
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("resolve_page", kResolvePageDoc, kShared, resolve_page),
};

}  // namespace

std::span<const PyMethodDef> plan() { return kTable; }

}  // namespace orvane::py::methods
