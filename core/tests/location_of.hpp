// A data-source location, and a definition placed at one, each built in one
// call, for registry tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::test {

inline schema::Location at(std::string source, std::optional<std::string> database = std::nullopt,
                           std::optional<std::string> schema = std::nullopt) {
  schema::Location loc;
  loc.source = std::move(source);
  loc.database = std::move(database);
  loc.schema = std::move(schema);
  return loc;
}

inline schema::registry::LocatedItem item(const char* definition, schema::Location loc = {}) {
  return {Json::parse(definition), std::move(loc)};
}

}  // namespace orvane::test
