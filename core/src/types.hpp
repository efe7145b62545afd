// Small value helpers shared by the whole core: truthiness, the zero value of
// a field type, and the declared type of a field path's root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace orvane::schema {
struct Schema;
}

namespace orvane::types {

// null, false, 0 (any numeric zero) and "" are false; arrays and objects,
// empty ones included, are true.
bool is_truthy(const Json& value);

// The zero value of a declared field type name (exact, case-sensitive).
Json get_default(std::string_view type_name);

// The declared type of the field named by the path's root segment (the text
// before the first "."), or none when the model declares no such field.
std::optional<std::string> root_field_type(const schema::Schema& schema, std::string_view path);

// The root segment of a field path: the text before the first ".".
std::string_view root_segment(std::string_view path);

}  // namespace orvane::types
