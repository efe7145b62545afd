// The model behind a command: found through the command's route, then
// re-qualified by the command's own database and schema.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {

// The registered model with the qualifiers its table is read under: the
// command's database and schema (none where the command has no non-empty
// text), never the declared ones, so that one declared model serves every
// tenant's database or schema. The model is not copied.
struct LocatedModel {
  const schema::Schema& model;
  std::optional<std::string> database;
  std::optional<std::string> schema;
};

Result<LocatedModel> locate_model(const Json& command, const schema::registry::Registry& registry);

}  // namespace orvane::dialect
