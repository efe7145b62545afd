// Classification of a batch of located definitions into primaries and
// replicas, and the check that no location is claimed by two schema names.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::schema::registry {

// One schema name claiming a collection at a location. The key is (source,
// database, schema, collection); role and priority are not part of it. The
// claim only views its texts and location, which must outlive the check.
struct LocationClaim {
  std::string_view name;
  std::string_view collection;
  const Location* location = nullptr;
};

// The first key claimed by two different names.
struct LocationConflict {
  std::string collection;
  std::string owner;     // the name whose claim came first
  std::string claimant;  // the later, different name
  std::string source;
  std::optional<std::string> database;
  std::optional<std::string> schema;

  bool operator==(const LocationConflict&) const = default;
};

// "定位冲突: (source, database, schema, collection) 已被 schema `owner` 占用",
// the database and schema in their debug form.
std::string conflict_message(const LocationConflict& conflict);

// Absent and the empty string are different database and schema keys.
std::optional<LocationConflict> detect_location_conflict(const std::vector<LocationClaim>& claims);

// The classification refers to the items by position rather than copying
// their definitions: a batch of thousands of models would otherwise copy and
// free every definition once more.
struct PrimaryItem {
  Location location;
  std::string collection;  // the non-empty "collection" text, else the name
  std::size_t position = 0;  // index in the batch: the definition, duplicate reports
};

// Looked up by name only, so hashed: a batch of thousands of names would
// otherwise walk a tree of them several times per item.
struct BatchClass {
  std::vector<std::string> names;  // primaries and replicas, first appearance
  std::unordered_map<std::string, PrimaryItem, TextHash, std::equal_to<>> primaries;
  std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> replicas;  // positions, batch order
};

struct BatchError {
  struct Message {
    std::string text;
  };
  struct DuplicatePrimary {
    std::string name;
    std::array<std::size_t, 2> positions;  // the earlier primary, the later one
  };
  struct Conflict {
    LocationConflict conflict;
  };
  std::variant<Message, DuplicatePrimary, Conflict> detail;
};

// Splits the items by schema name and checks the batch's own location
// claims; the first faulty item ends the walk.
std::variant<BatchClass, BatchError> classify_batch(const std::vector<LocatedItem>& items);

}  // namespace orvane::schema::registry
