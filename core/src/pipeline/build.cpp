// Pipeline assembly helpers.
#include "pipeline/build.hpp"

#include <algorithm>
#include <set>

#include "types.hpp"

namespace orvane::pipeline::build {

void override_or_append(std::vector<Json>& stages, std::string_view key, Json value) {
  Json stage = Json::object();
  stage[std::string(key)] = std::move(value);
  for (auto& existing : stages) {
    if (member(existing, key) != nullptr) {
      existing = std::move(stage);
      return;
    }
  }
  stages.push_back(std::move(stage));
}

namespace {

bool is_nested_object_field(const schema::Schema& schema, const std::string& name) {
  auto it = schema.fields.find(name);
  if (it == schema.fields.end()) return false;
  const auto& def = it->second;
  return def.type == "object" && def.fields && types::is_truthy(*def.fields);
}

}  // namespace

void flatten_object_fields_impl(std::vector<std::string>& fields, ast::RelList& relations,
                                const schema::Schema& schema) {
  if (relations.empty() || schema.fields.empty()) return;
  std::set<std::string, std::less<>> flattened;
  for (const auto& [name, rel] : relations) {
    if (!is_nested_object_field(schema, name)) continue;
    for (const auto& sub : rel.fields) fields.push_back(name + "." + sub);
    flattened.insert(name);
  }
  if (flattened.empty()) return;
  std::erase_if(relations, [&](const auto& entry) { return flattened.count(entry.first) != 0; });
}

}  // namespace orvane::pipeline::build
