// How a logical field reference of a model maps onto SQL: physical names and
// the plain / whole-JSON / JSON-path classification of a reference.
#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "schema/definition.hpp"
#include "schema/reach.hpp"

namespace orvane::dialect {

// The physical (snake_case) name of a logical column or table name; "_id"
// and internal "__" names stay as they are.
std::string physical_of(std::string_view name);
// The same for a name of `model`: a declared field's is read from its
// declaration, where its schema's build put it.
std::string physical_of(const schema::Schema& model, std::string_view name);

// How one field reference maps onto SQL. Names are logical; writers turn
// them into physical names.
struct ColumnRef {
  // A scalar column named by the reference itself (which may hold dots).
  struct Plain {
    std::string name;
    // The JsonKind (traits.hpp) of a declared string, number or boolean
    // field; -1 for any other. A value of another kind never equals it.
    int kind = -1;
    // How the column holds numbers, by the declared type.
    schema::NumberStore numbers = schema::NumberStore::Either;
    bool operator==(const Plain&) const = default;
  };
  // The whole JSON column of a declared "array" or "object" field.
  struct Json {
    std::string name;
    bool is_array;
    bool operator==(const Json&) const = default;
  };
  // A path below the JSON column of a declared "array" or "object" field.
  struct JsonPath {
    std::string column;
    std::vector<std::string> path;
    bool operator==(const JsonPath&) const = default;
  };

  std::variant<Plain, Json, JsonPath> ref;
  bool operator==(const ColumnRef&) const = default;
};

using schema::is_bool_type;
// Whether `name` is a declared field of type bool/boolean (any ASCII case).
bool field_is_bool(const schema::Schema& model, std::string_view name);
// The name unchanged, or absent when its head is a declared JSON field.
std::optional<std::string> scalar_column(const schema::Schema& model, std::string_view name);
// The classification of a field reference; every name yields one.
ColumnRef field_column_ref(const schema::Schema& model, std::string_view name);
// Whether field_column_ref classifies the reference as a plain column.
bool is_plain_column(const schema::Schema& model, std::string_view name);

}  // namespace orvane::dialect
