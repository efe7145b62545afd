// Physical names and the classification of field references.
#include "dialect/column.hpp"

#include "dialect/traits.hpp"
#include "naming/canonical.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::dialect {

namespace {

// The declared type of a field, or nullptr for an undeclared name.
const std::string* declared_type(const schema::Schema& model, std::string_view name) {
  auto it = model.fields.find(name);
  return it == model.fields.end() ? nullptr : &it->second.type;
}

bool is_json_type(const std::string* type) { return type != nullptr && schema::is_json_type(*type); }

std::string_view head_of(std::string_view name) { return name.substr(0, name.find('.')); }

// The JSON kind of a declared scalar type whose column holds only that kind.
int scalar_kind(const std::string* type) {
  if (type == nullptr) return -1;
  switch (schema::scalar_kind(*type)) {
    case schema::ScalarKind::String: return kJsonString;
    case schema::ScalarKind::Number: return kJsonNumber;
    case schema::ScalarKind::Bool: return kJsonBool;
    case schema::ScalarKind::Mixed: break;
  }
  return -1;
}

}  // namespace

std::string physical_of(std::string_view name) { return naming::canonical::physical_name(name); }

std::string physical_of(const schema::Schema& model, std::string_view name) {
  const auto own = model.fields.find(name);
  if (own != model.fields.end() && !own->second.column.empty()) return own->second.column;
  return physical_of(name);
}

bool field_is_bool(const schema::Schema& model, std::string_view name) {
  const std::string* type = declared_type(model, name);
  return type != nullptr && is_bool_type(*type);
}

std::optional<std::string> scalar_column(const schema::Schema& model, std::string_view name) {
  if (is_json_type(declared_type(model, head_of(name)))) return std::nullopt;
  return std::string(name);
}

bool is_plain_column(const schema::Schema& model, std::string_view name) {
  return !is_json_type(declared_type(model, head_of(name)));
}

ColumnRef field_column_ref(const schema::Schema& model, std::string_view name) {
  const auto dot = name.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view head = name.substr(0, dot);
    if (!is_json_type(declared_type(model, head))) return {ColumnRef::Plain{std::string(name)}};
    // Empty segments are kept: the path writer refuses them with a message
    // that names the fault, rather than silently reading another path.
    std::vector<std::string> path;
    std::size_t from = dot + 1;
    while (true) {
      const auto next = name.find('.', from);
      path.emplace_back(name.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from));
      if (next == std::string_view::npos) break;
      from = next + 1;
    }
    return {ColumnRef::JsonPath{std::string(head), std::move(path)}};
  }
  const std::string* type = declared_type(model, name);
  if (is_json_type(type)) return {ColumnRef::Json{std::string(name), *type == "array"}};
  return {ColumnRef::Plain{std::string(name), scalar_kind(type),
                           type == nullptr ? schema::NumberStore::Either : schema::number_store(*type)}};
}

}  // namespace orvane::dialect
