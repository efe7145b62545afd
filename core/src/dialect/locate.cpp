// Locating the model of a command document.
#include "dialect/locate.hpp"

#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect {

namespace {

std::optional<std::string> text_of(const Json& command, std::string_view key) {
  const Json* v = member(command, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A source, database or schema of another type than a text: read as none,
// it would translate the command for the default one, where another model
// or another tenant's rows stand.
Status check_name(const Json& command, std::string_view key) {
  const Json* v = member(command, key);
  if (v == nullptr || v->is_null() || v->is_string()) return ok_status();
  return fail(fmt("命令的 {} 必须是字符串或 null，收到 {}（拒绝按默认{}翻译）",
                  {key, types::json_type_name(*v), key == "source" ? "数据源" : "库"}));
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<LocatedModel> locate_model(const Json& command, const schema::registry::Registry& registry) {
  const std::string collection = text_of(command, "collection").value_or("");
  const std::string source = text_of(command, "source").value_or("default");
  for (std::string_view key : {"source", "database", "schema"}) {
    if (auto st = check_name(command, key); !st) return std::move(st).failure();
  }
  std::optional<std::string> database = text_of(command, "database");
  std::optional<std::string> schema = text_of(command, "schema");
  auto found = registry.get_for_command(source, database, schema, collection);
  if (!found) return std::move(found).failure();
  return LocatedModel{*found.value(), non_empty(std::move(database)), non_empty(std::move(schema))};
}

}  // namespace orvane::dialect
