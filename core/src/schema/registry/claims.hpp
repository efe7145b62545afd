// The catalogue's index of location claims: which model name holds each
// (source, database, schema, collection) key, kept up to date by every change
// of the catalogue so that registration checks only its own claims.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/definition.hpp"
#include "schema/registry/slot_table.hpp"

namespace orvane::schema::registry {

struct Catalog;

// A claim key that only views its texts. Absent database or schema (nullptr)
// differs from the empty string. The key holds the physical table name of
// the collection, not the collection as written: "adminNotes" and
// "admin_notes" are one table in SQL, so two models claiming them at one
// place would read each other's rows.
struct ClaimKeyView {
  std::string_view source;
  std::string_view table;
  const std::string* database = nullptr;
  const std::string* schema = nullptr;

  ClaimKeyView(const Location& loc, std::string_view table_of)
      : source(loc.source),
        table(table_of),
        database(loc.database ? &*loc.database : nullptr),
        schema(loc.schema ? &*loc.schema : nullptr) {}
  ClaimKeyView(std::string_view source_of, std::string_view table_of, const std::string* database_of,
               const std::string* schema_of)
      : source(source_of), table(table_of), database(database_of), schema(schema_of) {}
};

// One name's location list as a change would leave it.
struct ClaimChange {
  std::string_view name;
  std::string_view collection;  // the name's schema's collection
  std::string_view table;       // its physical table name
  const std::vector<Location>* locations;
};

// The index keeps each claim in a node of its own (SlotTable), hashed on the
// place's source and table only, so that every key of one (source, table) is
// found from one slot. An ordered tree of a large catalogue's claims read a
// node far out of cache at every level, and a batch of thousands of models
// sorted its claims to build one.
class ClaimIndex {
 public:
  struct Key {
    std::string source;
    std::string table;
    std::optional<std::string> database;
    std::optional<std::string> schema;

    bool operator==(const Key&) const = default;
  };
  // Orders by (source, table, database, schema), absent parts first.
  struct Less {
    using is_transparent = void;
    bool operator()(const ClaimKeyView& a, const ClaimKeyView& b) const;
    bool operator()(const Key& a, const Key& b) const { return (*this)(view(a), view(b)); }
    bool operator()(const Key& a, const ClaimKeyView& b) const { return (*this)(view(a), b); }
    bool operator()(const ClaimKeyView& a, const Key& b) const { return (*this)(a, view(b)); }
  };
  struct Claim {
    Key key;
    std::string owner;       // the name that holds the key
    std::string collection;  // the owner's collection as written
  };

  // The change of the index that goes with a change of the catalogue, made
  // ready beforehand, with room for it in the index, so that applying it
  // allocates nothing and cannot fail.
  struct Update {
    std::vector<const Claim*> dropped;          // old claims of the changed names, each once
    std::vector<std::unique_ptr<Claim>> added;  // their claims after the change
  };

  // The claim of the key, or nullptr.
  const Claim* find(const ClaimKeyView& key) const;
  // The name that holds the key, or nullptr.
  const std::string* owner(const ClaimKeyView& key) const;
  // Every name whose collection is `collection` (as written) holding a key at
  // the source, whatever the database and schema, in key order; a name
  // holding several such keys comes once.
  std::vector<std::string_view> owners_at(std::string_view source, std::string_view collection) const;
  std::size_t size() const { return claims_.size(); }
  // Every claim, in key order.
  std::vector<const Claim*> ordered() const;

  // Room for `count` claims in all; the only call that allocates.
  void reserve(std::size_t count) { claims_.reserve(count); }
  // Needs the room that claim_update made for it. A key added twice (a name
  // listing one place twice) is kept once.
  void apply(Update&& update) noexcept;
  void clear() noexcept { claims_.clear(); }

  static ClaimKeyView view(const Key& key) {
    return {key.source, key.table, key.database ? &*key.database : nullptr,
            key.schema ? &*key.schema : nullptr};
  }

 private:
  static std::size_t hash_place(std::string_view source, std::string_view table);

  SlotTable<Claim> claims_;
};

// The conflict message of the ordered whole-catalogue check, for the
// catalogue as it would be after `changes` replace the location lists of
// their names (a name changed twice ends with its last change), or none.
// Success is decided from the index and the changes alone; only a conflict
// pays for the ordered check, so that the message names the same owner.
std::optional<std::string> claim_conflict(const Catalog& catalog, std::span<const ClaimChange> changes);

// The ordered check itself: the claims of the entries that `changes` leave
// alone, in catalogue name order, then the claims of the changes in order.
std::optional<std::string> ordered_claim_conflict(const Catalog& catalog, std::span<const ClaimChange> changes);

// The index change for `changes`, prepared against the catalogue before any
// entry is replaced, with room for it made in the catalogue's index (the
// only allocation; the index's claims are unchanged). The changes must have
// passed `claim_conflict`.
ClaimIndex::Update claim_update(Catalog& catalog, std::span<const ClaimChange> changes);

}  // namespace orvane::schema::registry
