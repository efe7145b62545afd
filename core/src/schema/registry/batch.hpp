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

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/name_table.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::schema::registry {

// One schema name claiming a collection at a location. The key is (source,
// database, schema, table), the table being the collection's physical name;
// role and priority are not part of it. The claim only views its texts and
// location, which must outlive the check.
struct LocationClaim {
  std::string_view name;
  std::string_view collection;
  std::string_view table;
  const Location* location = nullptr;
};

// The first key claimed by two different names.
struct LocationConflict {
  std::string collection;  // the claimant's
  std::string owner;       // the name whose claim came first
  std::string claimant;    // the later, different name
  std::string source;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::string owner_collection;  // differs from `collection` when only the tables meet
  std::string table;

  bool operator==(const LocationConflict&) const = default;
};

// "定位冲突: (source, database, schema, collection) 已被 schema `owner` 占用",
// the database and schema in their debug form; when the two collections
// differ and only their tables meet, a message naming both models and both
// collections.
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
  std::string table;       // the collection's physical name
  bool twin = false;       // gets an archive twin
};

// Looked up by name only, so hashed: a batch of thousands of names would
// otherwise walk a tree of them several times per item. The primaries, one
// per model of a large batch, are kept where a lookup reads one slot rather
// than a chain of nodes long out of cache.
struct BatchClass {
  std::vector<std::string> names;  // primaries and replicas, first appearance
  NameTable<PrimaryItem> primaries;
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

// One catalogue change prepared by a registration; nothing is written until
// every change of the batch is known to be valid. The entry is made in the
// node the catalogue links when the name is new, while its definition is in
// cache: a commit of thousands of models then links nodes and does not read
// every model back from memory to move it.
struct Planned {
  std::string name;     // goes to the catalogue's name list when the name is new
  EntryMap::Node node;  // the entry, under the same name

  Entry& entry() { return node->second; }
  const Entry& entry() const { return node->second; }
};

// A batch made ready for Registry::register_staged one item at a time: each
// item is classified as it arrives and a primary is built, with its archive
// twin, while its definition is still in cache; the definition is then freed.
// Converting a batch of thousands of models whole, then classifying it, then
// building it read every definition back from memory twice and kept them all
// alive to the end: the cost per model grew with the batch. Faults are kept,
// not returned: register_staged reports them in the order in which the
// whole-batch walk meets them.
class StagedBatch {
 public:
  // Room for `count` items, when the caller knows how many will come.
  void reserve(std::size_t count);
  // Nothing is read once an item has failed classification: it ends the walk.
  void add(LocatedItem item);
  bool failed() const { return fault_.has_value(); }

 private:
  friend class Registry;

  // What the batch keeps of one item.
  struct Item {
    Location location;                       // a replica's claim and place
    std::optional<Result<Planned>> primary;  // a primary's entry, or its build failure
    std::optional<Result<Planned>> twin;     // the primary's archive twin, when it gets one
  };

  BatchClass class_;
  std::optional<BatchError> fault_;  // the walk's first fault
  std::vector<Item> items_;          // by position
};

}  // namespace orvane::schema::registry
