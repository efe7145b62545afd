// The schema builder: one definition object to a checked Schema.
#pragma once

#include <string>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::schema::registry {

// `definition` must be a JSON object; name and collection are taken as given.
Result<Schema> build_schema(const Json& definition, const std::string& name,
                            const std::string& collection, const Location& location);

}  // namespace orvane::schema::registry
