// Registry methods that answer where a model's data lives: its declared
// source, and the kind of store that serves it.
#include "binding/method.hpp"
#include "convert.hpp"
#include "methods/methods.hpp"

namespace orvane::py::methods {

namespace {

constexpr char kSchemaDatasourceDoc[] =
    "schema_datasource($self, schema_name)\n--\n\n"
    "schema 声明的数据源名（未声明 → `None`，语义为 `default`）";
constexpr char kResolveDatasourceDoc[] =
    "resolve_datasource($self, schema_name, config=None)\n--\n\n"
    "解析 schema 绑定的数据源 kind（`\"mongo\"` / `\"mysql\"` / `\"postgres\"` / `\"sqlite\"`）\n"
    "\n"
    "`config` 形状：`{ \"sources\": { \"<name>\": \"<kind>\" } }`；`None` → 单源 Mongo。";

// An unknown schema goes through err. A schema with no declared source gives None; otherwise the
// result is the source's name.
PyObject* schema_datasource(Call& c) {
  auto source = c.self->inner->schema_datasource(c.str(0));
  if (!source) err(std::move(source).error());
  return source.value() ? py_str(*source.value()) : py_none();
}

PyObject* resolve_datasource(Call& c) {
  const std::string_view name = c.str(0);
  // A missing config is passed to the core as JSON null, which the doc describes as a single Mongo
  // source.
  const Json sources = c.absent(1) ? Json(nullptr) : c.json(1);
  auto kind = c.self->inner->resolve_datasource(name, sources);
  if (!kind) err(std::move(kind).error());
  // The kind is returned by its name, for example "postgres".
  return py_str(kind.value().name());
}

const PyMethodDef kDatasourceTable[] = {
    ORVANE_METHOD("schema_datasource", kSchemaDatasourceDoc, Use::Shared, schema_datasource),
    ORVANE_METHOD("resolve_datasource", kResolveDatasourceDoc, Use::Shared, resolve_datasource),
};

}  // namespace

std::span<const PyMethodDef> datasource() { return kDatasourceTable; }

}  // namespace orvane::py::methods
