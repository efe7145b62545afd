// Directory load planning: definition files found under the definition roots
// become located load items, each model's primary first and its replicas
// after it, models in byte order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/load/config.hpp"
#include "schema/registry/batch.hpp"

namespace orvane::schema::load {

// One definition file: its path relative to its definition root, segments
// separated by slashes or backslashes, and its parsed content.
struct FileItem {
  std::string rel;
  Json defn;
};

// Locates every file from its directory layout, classifies the batch and
// orders it. The definitions are moved into the result.
Result<std::vector<registry::LocatedItem>> plan_load(const LoadConfig& cfg, std::vector<FileItem> files);

// The location of one file from the part of its path after the database
// directory, its connection, its database and the connection's depth.
Result<Location> locate(std::string_view rest, std::string_view source, std::string_view database, int depth);

// A classification failure as a load message; `rels` are the paths of the
// classified items, by position.
std::string batch_err_to_load(const registry::BatchError& error, std::span<const std::string> rels);

}  // namespace orvane::schema::load
