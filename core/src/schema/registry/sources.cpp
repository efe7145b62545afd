// The registry's data-source questions: where a schema is declared and what
// kind of store serves it.
#include "schema/registry/registry.hpp"

namespace orvane::schema::registry {

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view name) const {
  auto schema = get(name);
  if (!schema.ok()) return std::move(schema).failure();
  return schema.value()->source;
}

Result<datasource::DataSource> Registry::resolve_datasource(std::string_view name, const Json& sources) const {
  // An unknown schema is reported before the map is read.
  auto schema = get(name);
  if (!schema.ok()) return std::move(schema).failure();
  auto config = datasource::DataSourceConfig::from_json(sources);
  if (!config.ok()) return std::move(config).failure();
  const std::optional<std::string>& declared = schema.value()->source;
  return config.value().resolve(declared ? std::optional<std::string_view>(*declared) : std::nullopt);
}

}  // namespace orvane::schema::registry
