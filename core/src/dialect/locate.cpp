// Locating the model of a command document.
#include "dialect/locate.hpp"

namespace orvane::dialect {

namespace {

std::optional<std::string> text_of(const Json& command, std::string_view key) {
  const Json* v = member(command, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<LocatedModel> locate_model(const Json& command, const schema::registry::Registry& registry) {
  const std::string collection = text_of(command, "collection").value_or("");
  const std::string source = text_of(command, "source").value_or("default");
  std::optional<std::string> database = text_of(command, "database");
  std::optional<std::string> schema = text_of(command, "schema");
  auto found = registry.get_for_command(source, database, schema, collection);
  if (!found) return std::move(found).failure();
  return LocatedModel{*found.value(), non_empty(std::move(database)), non_empty(std::move(schema))};
}

}  // namespace orvane::dialect
