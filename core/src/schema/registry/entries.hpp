// The catalogue's entries by name: one registered model each, with its
// locations.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "schema/definition.hpp"
#include "schema/registry/name_table.hpp"
#include "text.hpp"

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

// By target model, the models whose insert triggers write rows there without
// an `_id` of their own (schema::triggers::id_requests), each name once: a
// target registered after such a trigger must still be able to give the ids.
using IdAskers = std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>>;

}  // namespace orvane::schema::registry
