// The model behind a command: found through the command's route, then
// re-qualified by the command's own database and schema.
#pragma once

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect {

// A copy of the registered model whose database and schema are the
// command's (none where the command has no non-empty text), so that one
// declared model serves every tenant's database or schema.
Result<schema::Schema> locate_model(const Json& command, const schema::registry::Registry& registry);

}  // namespace orvane::dialect
