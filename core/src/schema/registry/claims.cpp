// The index of location claims and the conflict check of a catalogue change.
#include "schema/registry/claims.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>
#include <utility>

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
  if (int c = a.collection.compare(b.collection); c != 0) return c < 0;
  if (int c = compare_opt(a.database, b.database); c != 0) return c < 0;
  return compare_opt(a.schema, b.schema) < 0;
}

ClaimIndex::ClaimIndex(const ClaimIndex& other) : slots_(other.slots_.size()), size_(other.size_) {
  // The copy keeps every slot's place, so nothing is hashed again; a claim
  // that fails to copy frees the ones made before it.
  try {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& from = other.slots_[i];
      if (from.claim != nullptr) slots_[i] = Slot{from.hash, new Claim(*from.claim)};
    }
  } catch (...) {
    release();
    throw;
  }
}

ClaimIndex& ClaimIndex::operator=(const ClaimIndex& other) {
  if (this != &other) *this = ClaimIndex(other);
  return *this;
}

ClaimIndex::ClaimIndex(ClaimIndex&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
}

ClaimIndex& ClaimIndex::operator=(ClaimIndex&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ClaimIndex::~ClaimIndex() { release(); }

void ClaimIndex::release() noexcept {
  for (Slot& slot : slots_) {
    delete slot.claim;
    slot.claim = nullptr;
  }
  size_ = 0;
}

void ClaimIndex::clear() noexcept { release(); }

std::size_t ClaimIndex::hash_place(std::string_view source, std::string_view collection) {
  const std::size_t a = TextHash{}(source);
  const std::size_t b = TextHash{}(collection);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const ClaimIndex::Claim* ClaimIndex::find(const ClaimKeyView& key) const {
  if (size_ == 0) return nullptr;
  const std::size_t hash = hash_place(key.source, key.collection);
  const std::size_t mask = slots_.size() - 1;
  const ClaimIndex::Less less;
  for (std::size_t i = hash & mask; slots_[i].claim != nullptr; i = (i + 1) & mask) {
    const Claim& claim = *slots_[i].claim;
    if (slots_[i].hash == hash && !less(claim.key, key) && !less(key, claim.key)) return &claim;
  }
  return nullptr;
}

const std::string* ClaimIndex::owner(const ClaimKeyView& key) const {
  const Claim* claim = find(key);
  return claim == nullptr ? nullptr : &claim->owner;
}

std::vector<std::string_view> ClaimIndex::owners_at(std::string_view source, std::string_view collection) const {
  std::vector<const Claim*> here;
  if (size_ != 0) {
    const std::size_t hash = hash_place(source, collection);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].claim != nullptr; i = (i + 1) & mask) {
      const Claim* claim = slots_[i].claim;
      if (slots_[i].hash == hash && claim->key.source == source && claim->key.collection == collection) {
        here.push_back(claim);
      }
    }
  }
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
  out.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.claim != nullptr) out.push_back(slot.claim);
  }
  const Less less;
  std::sort(out.begin(), out.end(), [&less](const Claim* a, const Claim* b) { return less(a->key, b->key); });
  return out;
}

void ClaimIndex::reserve(std::size_t count) {
  if (count <= slots_.size() / 2) return;
  // A power of two past twice the count: at least double the slots.
  std::vector<Slot> grown(std::max<std::size_t>(16, std::bit_ceil(2 * count)));
  std::swap(slots_, grown);
  // Only the slots move: each keeps its hash, and no claim is read.
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : grown) {
    if (slot.claim == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].claim != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ClaimIndex::erase(const Claim* claim) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_place(claim->key.source, claim->key.collection) & mask;
  while (slots_[i].claim != claim) i = (i + 1) & mask;
  delete slots_[i].claim;
  --size_;
  // Closes the gap: each later slot of the run moves back into it unless
  // its own hash places it after the gap.
  for (std::size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j].claim == nullptr) break;
    const std::size_t home = slots_[j].hash & mask;
    const bool after_gap = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (after_gap) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
}

void ClaimIndex::apply(Update&& update) noexcept {
  for (const Claim* dropped : update.dropped) erase(dropped);
  const std::size_t mask = slots_.size() - 1;
  for (std::unique_ptr<Claim>& added : update.added) {
    const std::size_t hash = hash_place(added->key.source, added->key.collection);
    std::size_t i = hash & mask;
    bool listed_twice = false;
    for (; slots_[i].claim != nullptr; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && slots_[i].claim->key == added->key) {
        listed_twice = true;
        break;
      }
    }
    if (listed_twice) continue;
    slots_[i] = Slot{hash, added.release()};
    ++size_;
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
    for (const Location& loc : entry.locations) claims.push_back({name, entry.schema.collection, &loc});
  }
  for (const ClaimChange& change : changes) {
    for (const Location& loc : *change.locations) claims.push_back({change.name, change.collection, &loc});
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
      own.push_back({change.name, change.collection, &loc});
      const std::string* holder = catalog.claims.owner(ClaimKeyView(loc, change.collection));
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
  // Walked backwards: a name changed twice keeps its last change.
  const std::vector<bool> last = last_changes(changes);
  for (std::size_t i = changes.size(); i-- > 0;) {
    if (!last[i]) continue;
    const ClaimChange& change = changes[i];
    if (auto registered = catalog.entries.find(change.name); registered != catalog.entries.end()) {
      const Entry& old = registered->second;
      for (const Location& loc : old.locations) {
        const ClaimIndex::Claim* claim = index.find(ClaimKeyView(loc, old.schema.collection));
        if (claim != nullptr && claim->owner == change.name) update.dropped.push_back(claim);
      }
    }
    for (const Location& loc : *change.locations) {
      update.added.push_back(std::make_unique<ClaimIndex::Claim>(ClaimIndex::Claim{
          ClaimIndex::Key{loc.source, std::string(change.collection), loc.database, loc.schema},
          std::string(change.name)}));
    }
  }
  // A name listing one place twice would otherwise be erased twice.
  std::sort(update.dropped.begin(), update.dropped.end(), std::less<const ClaimIndex::Claim*>{});
  update.dropped.erase(std::unique(update.dropped.begin(), update.dropped.end()), update.dropped.end());
  catalog.claims.reserve(catalog.claims.size() + update.added.size());
  return update;
}

}  // namespace orvane::schema::registry
