// The index of location claims and the conflict check of a catalogue change.
#include "schema/registry/claims.hpp"

#include <algorithm>
#include <memory>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>
#include <utility>

#include "naming/canonical.hpp"
#include "schema/registry/batch.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::schema::registry {

namespace {

// Absent sorts before every text, the empty one included.
int compare_opt(const std::string* a, const std::string* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return a->compare(*b);
}

// Names that `changes` give a new location list; their registered claims no
// longer count.
std::unordered_set<std::string_view> changed_names(std::span<const ClaimChange> changes) {
  std::unordered_set<std::string_view> out;
  out.reserve(changes.size());
  for (const ClaimChange& change : changes) out.insert(change.name);
  return out;
}

// For each change, whether no later change names the same name. A flat
// table of the names seen: a batch of thousands of models would otherwise
// allocate a node for each.
std::vector<bool> last_changes(std::span<const ClaimChange> changes) {
  std::vector<bool> out(changes.size(), false);
  std::size_t capacity = 16;
  while (capacity < changes.size() * 2) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  struct Slot {
    std::size_t hash = 0;
    const std::string_view* name = nullptr;
  };
  std::vector<Slot> slots(capacity);
  for (std::size_t i = changes.size(); i-- > 0;) {
    const std::string_view& name = changes[i].name;
    const std::size_t hash = TextHash{}(name);
    std::size_t pos = hash & mask;
    bool seen = false;
    for (; slots[pos].name != nullptr; pos = (pos + 1) & mask) {
      if (slots[pos].hash == hash && *slots[pos].name == name) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    slots[pos] = Slot{hash, &name};
    out[i] = true;
  }
  return out;
}

}  // namespace

bool ClaimIndex::Less::operator()(const ClaimKeyView& a, const ClaimKeyView& b) const {
  if (int c = a.source.compare(b.source); c != 0) return c < 0;
  if (int c = a.table.compare(b.table); c != 0) return c < 0;
  if (int c = compare_opt(a.database, b.database); c != 0) return c < 0;
  return compare_opt(a.schema, b.schema) < 0;
}

std::size_t ClaimIndex::hash_place(std::string_view source, std::string_view table) {
  const std::size_t a = TextHash{}(source);
  const std::size_t b = TextHash{}(table);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const ClaimIndex::Claim* ClaimIndex::find(const ClaimKeyView& key) const {
  const Less less;
  const auto* slot = claims_.find(hash_place(key.source, key.table), [&](const Claim& claim) {
    return !less(claim.key, key) && !less(key, claim.key);
  });
  return slot != nullptr ? slot->node : nullptr;
}

const std::string* ClaimIndex::owner(const ClaimKeyView& key) const {
  const Claim* claim = find(key);
  return claim == nullptr ? nullptr : &claim->owner;
}

std::vector<std::string_view> ClaimIndex::owners_at(std::string_view source, std::string_view collection) const {
  std::vector<const Claim*> here;
  const std::string table = naming::canonical::physical_name(collection);
  // Visits every claim of the place's hash: none is accepted.
  claims_.find(hash_place(source, table), [&](const Claim& claim) {
    if (claim.key.source == source && claim.collection == collection) here.push_back(&claim);
    return false;
  });
  const Less less;
  std::sort(here.begin(), here.end(), [&less](const Claim* a, const Claim* b) { return less(a->key, b->key); });
  std::vector<std::string_view> out;
  for (const Claim* claim : here) {
    // A name lists few locations at one source, so a linear search is enough.
    if (std::find(out.begin(), out.end(), claim->owner) == out.end()) out.push_back(claim->owner);
  }
  return out;
}

std::vector<const ClaimIndex::Claim*> ClaimIndex::ordered() const {
  std::vector<const Claim*> out;
  out.reserve(size());
  for (const auto* slot = claims_.first(); slot != claims_.last(); ++slot) {
    if (slot->node != nullptr) out.push_back(slot->node);
  }
  const Less less;
  std::sort(out.begin(), out.end(), [&less](const Claim* a, const Claim* b) { return less(a->key, b->key); });
  return out;
}

void ClaimIndex::apply(Update&& update) noexcept {
  for (const Claim* dropped : update.dropped) {
    const auto hash = hash_place(dropped->key.source, dropped->key.table);
    claims_.erase(claims_.find(hash, [dropped](const Claim& claim) { return &claim == dropped; }));
  }
  for (std::unique_ptr<Claim>& added : update.added) {
    const auto hash = hash_place(added->key.source, added->key.table);
    if (claims_.find(hash, [&](const Claim& claim) { return claim.key == added->key; }) != nullptr) continue;  // listed twice
    claims_.link(hash, added.release());
  }
}

std::optional<std::string> ordered_claim_conflict(const Catalog& catalog, std::span<const ClaimChange> changes) {
  const std::unordered_set<std::string_view> changed = changed_names(changes);
  std::size_t changed_locations = 0;
  for (const ClaimChange& change : changes) changed_locations += change.locations->size();

  std::vector<LocationClaim> claims;
  claims.reserve(catalog.claims.size() + changed_locations);
  for (const std::string& name : catalog.names) {
    if (changed.contains(name)) continue;
    const Entry& entry = catalog.entries.find(name)->second;
    for (const Location& loc : entry.locations) {
      claims.push_back({name, entry.schema.collection, entry.schema.table, &loc});
    }
  }
  for (const ClaimChange& change : changes) {
    for (const Location& loc : *change.locations) {
      claims.push_back({change.name, change.collection, change.table, &loc});
    }
  }
  if (auto conflict = detect_location_conflict(claims)) return conflict_message(*conflict);
  return std::nullopt;
}

std::optional<std::string> claim_conflict(const Catalog& catalog, std::span<const ClaimChange> changes) {
  // The catalogue never holds a clash (every change passes this check), so
  // the change conflicts exactly when two of its own claims clash or one of
  // them meets a key held by a name it leaves alone. The changed names are
  // gathered only once a claim meets a held key: a batch of thousands of new
  // models meets none.
  std::optional<std::unordered_set<std::string_view>> changed;
  std::size_t count = 0;
  for (const ClaimChange& change : changes) count += change.locations->size();
  std::vector<LocationClaim> own;
  own.reserve(count);
  bool hit = false;
  for (const ClaimChange& change : changes) {
    for (const Location& loc : *change.locations) {
      own.push_back({change.name, change.collection, change.table, &loc});
      const std::string* holder = catalog.claims.owner(ClaimKeyView(loc, change.table));
      if (holder == nullptr || hit) continue;
      if (!changed) changed = changed_names(changes);
      hit = !changed->contains(*holder);
    }
  }
  if (!hit && !detect_location_conflict(own)) return std::nullopt;
  return ordered_claim_conflict(catalog, changes);
}

ClaimIndex::Update claim_update(Catalog& catalog, std::span<const ClaimChange> changes) {
  ClaimIndex::Update update;
  const ClaimIndex& index = catalog.claims;
  std::size_t count = 0;
  for (const ClaimChange& change : changes) count += change.locations->size();
  update.added.reserve(count);
  // A name changed twice keeps its last change.
  const std::vector<bool> last = last_changes(changes);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!last[i]) continue;
    const ClaimChange& change = changes[i];
    if (auto registered = catalog.entries.find(change.name); registered != catalog.entries.end()) {
      const Entry& old = registered->second;
      for (const Location& loc : old.locations) {
        const ClaimIndex::Claim* claim = index.find(ClaimKeyView(loc, old.schema.table));
        if (claim != nullptr && claim->owner == change.name) update.dropped.push_back(claim);
      }
    }
    for (const Location& loc : *change.locations) {
      update.added.push_back(std::make_unique<ClaimIndex::Claim>(ClaimIndex::Claim{
          ClaimIndex::Key{loc.source, std::string(change.table), loc.database, loc.schema}, std::string(change.name),
          std::string(change.collection)}));
    }
  }
  // A name listing one place twice would otherwise be erased twice.
  std::sort(update.dropped.begin(), update.dropped.end(), std::less<const ClaimIndex::Claim*>{});
  update.dropped.erase(std::unique(update.dropped.begin(), update.dropped.end()), update.dropped.end());
  catalog.claims.reserve(catalog.claims.size() + update.added.size());
  return update;
}

}  // namespace orvane::schema::registry
