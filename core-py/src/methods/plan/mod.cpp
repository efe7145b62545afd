// Registry methods that plan reads and serve the host around them.
#include "binding/method.hpp"
#include "command/query.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/token.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kResolvePageDoc[] = "resolve_page($self, gql, params=None)\n--\n\n";
constexpr char kBuildPipelineDoc[] =
    "build_pipeline($self, gql, params=None, ctx=None)\n--\n\n"
    "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`";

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

PyObject* build_pipeline(Call& c) {
  const std::string_view gql = c.str(0);
  Json params = params_object(c, 1);
  auto ctx = ctx_from(c.arg(2));
  const permission::Context* context = ctx ? &*ctx : nullptr;

  const auto tokens = pipeline::token::tokenize(gql);
  Json token_values = Json::array();
  for (const auto& token : tokens) token_values.push_back(pipeline::token::token_to_value(token));
  auto ast = pipeline::parse::parse(tokens);
  if (!ast) err(std::move(ast).error());
  // Written before the build, which flattens object-field selections.
  Json ast_value = ast->to_value();

  const auto& reg = *c.self->inner;
  auto schema = reg.get(ast->model);
  if (!schema) err(std::move(schema).error());
  auto stages = pipeline::build::build_pipeline(ast.value(), params, reg, context);
  if (!stages) err(std::move(stages).error());
  auto projection = pipeline::projection::build_projection(ast.value(), *schema.value(), context, reg);

  Json out = Json::object();
  out["tokens"] = std::move(token_values);
  out["ast"] = std::move(ast_value);
  out["pipeline"] = Json(std::move(stages).value());
  out["projection"] = projection ? std::move(*projection) : Json(nullptr);
  return json_to_py(out);
}

constexpr Use kShared = Use::Shared;

const PyMethodDef kTable[] = {
    ORVANE_METHOD("resolve_page", kResolvePageDoc, kShared, resolve_page),
    ORVANE_METHOD("build_pipeline", kBuildPipelineDoc, kShared, build_pipeline),
};

}  // namespace

std::span<const PyMethodDef> plan() { return kTable; }

}  // namespace orvane::py::methods
