// A data-source location built in one call, for registry tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "schema/definition.hpp"

namespace orvane::test {

inline schema::Location at(std::string source, std::optional<std::string> database = std::nullopt,
                           std::optional<std::string> schema = std::nullopt) {
  schema::Location loc;
  loc.source = std::move(source);
  loc.database = std::move(database);
  loc.schema = std::move(schema);
  return loc;
}

}  // namespace orvane::test
