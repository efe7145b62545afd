// The catalogue's entries by name: one registered model each, with its
// locations.
#pragma once

#include <string>
#include <vector>

#include "schema/definition.hpp"
#include "schema/registry/name_table.hpp"

namespace orvane::schema::registry {

struct Entry {
  Schema schema;
  std::vector<Location> locations;  // primary first
  // The model whose archive twin this entry is; empty for a model registered
  // from its own definition. Registration never lets one kind replace the
  // other.
  std::string archive_of;
};

using EntryMap = NameTable<Entry>;

}  // namespace orvane::schema::registry
