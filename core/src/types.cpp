// Value helpers: truthiness, zero values of field types, root field types.
#include "types.hpp"

#include "schema/definition.hpp"

namespace orvane::types {

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>()) != 0.0;
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>()) != 0.0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    default: return true;  // arrays, objects (empty ones too), binary
  }
}

Json get_default(std::string_view type_name) {
  if (type_name == "int" || type_name == "long" || type_name == "float" || type_name == "double") {
    return Json(std::int64_t{0});
  }
  if (type_name == "string") return Json(std::string());
  if (type_name == "boolean") return Json(false);
  if (type_name == "array") return Json::array();
  if (type_name == "object") return Json::object();
  return Json(nullptr);
}

std::string_view root_segment(std::string_view path) {
  auto dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

std::optional<std::string> root_field_type(const schema::Schema& schema, std::string_view path) {
  auto it = schema.fields.find(root_segment(path));
  if (it == schema.fields.end()) return std::nullopt;
  return it->second.type;
}

}  // namespace orvane::types
