// The index of location claims and the conflict check of a catalogue change.
#include "schema/registry/claims.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>
#include <utility>

#include "schema/registry/batch.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::schema::registry {

namespace {

// Absent sorts before every text, the empty one included.
int compare_opt(const std::string* a, const std::string* b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return a->compare(*b);
}

std::optional<std::string> opt_text(const std::string* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

// Names that `changes` give a new location list; their registered claims no
// longer count.
std::unordered_set<std::string_view> changed_names(std::span<const ClaimChange> changes) {
  std::unordered_set<std::string_view> out;
  out.reserve(changes.size());
  for (const ClaimChange& change : changes) out.insert(change.name);
  return out;
}

}  // namespace

bool ClaimIndex::Less::operator()(const ClaimKeyView& a, const ClaimKeyView& b) const {
  if (int c = a.source.compare(b.source); c != 0) return c < 0;
  if (int c = a.collection.compare(b.collection); c != 0) return c < 0;
  if (int c = compare_opt(a.database, b.database); c != 0) return c < 0;
  return compare_opt(a.schema, b.schema) < 0;
}

const std::string* ClaimIndex::owner(const ClaimKeyView& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> ClaimIndex::owners_at(std::string_view source, std::string_view collection) const {
  std::vector<std::string_view> out;
  for (auto it = map_.lower_bound(ClaimKeyView(source, collection, nullptr, nullptr));
       it != map_.end() && it->first.source == source && it->first.collection == collection; ++it) {
    // A name lists few locations at one source, so a linear search is enough.
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

void ClaimIndex::apply(Update&& update) noexcept {
  for (Map::const_iterator dropped : update.dropped) map_.erase(dropped);
  // Splices the prepared nodes in, in key order: no allocation, no copy, and
  // each node offered the place after the one before it, which is right
  // whenever no registered key falls between the two (a batch of new
  // collections at one source) and costs one search when it is not.
  Map::iterator hint = map_.begin();
  while (!update.added.empty()) {
    hint = std::next(map_.insert(hint, update.added.extract(update.added.begin())));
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

ClaimIndex::Update claim_update(const Catalog& catalog, std::span<const ClaimChange> changes) {
  ClaimIndex::Update update;
  const ClaimIndex::Map& index = catalog.claims.keys();
  std::unordered_set<std::string_view> seen;
  seen.reserve(changes.size());
  // The new claims, gathered and sorted before the map is built: built in key
  // order, every node goes in at the end without a search, and a batch of
  // thousands of models does not pay a tree walk for each of its claims. The
  // keys are copied out first, as the map's nodes need them anyway: sorted
  // through views, every comparison of a large batch read its texts from the
  // batch's staged models, far apart in memory and long out of cache.
  struct Added {
    ClaimIndex::Key key;
    std::string_view name;
  };
  std::vector<Added> added;
  std::size_t count = 0;
  for (const ClaimChange& change : changes) count += change.locations->size();
  added.reserve(count);
  // Walked backwards: a name changed twice keeps its last change.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    if (!seen.insert(change->name).second) continue;
    if (auto registered = catalog.entries.find(change->name); registered != catalog.entries.end()) {
      const Entry& old = registered->second;
      for (const Location& loc : old.locations) {
        auto it = index.find(ClaimKeyView(loc, old.schema.collection));
        if (it != index.end() && it->second == change->name) update.dropped.push_back(it);
      }
    }
    for (const Location& loc : *change->locations) {
      added.push_back({ClaimIndex::Key{loc.source, std::string(change->collection), loc.database, loc.schema},
                       change->name});
    }
  }
  const ClaimIndex::Less less;
  std::vector<Added*> order;
  order.reserve(added.size());
  for (Added& claim : added) order.push_back(&claim);
  // Stable: of one key listed twice by a name, the first stays, as before.
  std::stable_sort(order.begin(), order.end(), [&less](const Added* a, const Added* b) { return less(a->key, b->key); });
  for (Added* claim : order) {
    if (!update.added.empty() && !less(std::prev(update.added.end())->first, claim->key)) continue;  // listed twice
    update.added.emplace_hint(update.added.end(), std::move(claim->key), std::string(claim->name));
  }
  // A name listing one place twice would otherwise be erased twice.
  std::sort(update.dropped.begin(), update.dropped.end(),
            [](auto a, auto b) { return std::less<const void*>{}(&*a, &*b); });
  update.dropped.erase(std::unique(update.dropped.begin(), update.dropped.end()), update.dropped.end());
  return update;
}

}  // namespace orvane::schema::registry
