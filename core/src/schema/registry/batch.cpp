// Batch registration: classification of located definitions, location
// conflicts, archive twins, and the all-or-nothing commit into the catalogue.
#include "schema/registry/batch.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "naming/canonical.hpp"
#include "schema/registry/builder.hpp"
#include "schema/registry/trigger_ids.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::schema::registry {

namespace {

// A claim's key (source, database, schema, table), viewing the claim's
// texts so that checking a whole catalogue copies no string.
struct ClaimKey {
  std::string_view source;
  const std::string* database;  // nullptr when absent
  const std::string* schema;    // nullptr when absent
  std::string_view table;

  explicit ClaimKey(const LocationClaim& claim)
      : source(claim.location->source),
        database(opt_ptr(claim.location->database)),
        schema(opt_ptr(claim.location->schema)),
        table(claim.table) {}
};

bool same_opt(const std::string* a, const std::string* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool same_key(const ClaimKey& a, const ClaimKey& b) {
  return a.source == b.source && a.table == b.table && same_opt(a.database, b.database) &&
         same_opt(a.schema, b.schema);
}

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// An absent part hashes apart from the empty string, which is a different key.
std::size_t hash_opt(const std::string* text) {
  return text == nullptr ? 0x51ed270b27b1f4a3ULL : std::hash<std::string_view>{}(*text);
}

std::size_t hash_key(const ClaimKey& key) {
  std::size_t seed = std::hash<std::string_view>{}(key.source);
  mix(seed, std::hash<std::string_view>{}(key.table));
  mix(seed, hash_opt(key.database));
  mix(seed, hash_opt(key.schema));
  return seed;
}

std::string batch_error_message(const BatchError& error) {
  struct Visitor {
    std::string operator()(const BatchError::Message& m) const { return m.text; }
    std::string operator()(const BatchError::DuplicatePrimary& d) const {
      return fmt("同名主定义重复: {}（同一装载批次内 name 必须唯一，从定义请用 replica: true）", {d.name});
    }
    std::string operator()(const BatchError::Conflict& c) const { return conflict_message(c.conflict); }
  };
  return std::visit(Visitor{}, error.detail);
}

// The definition of the archive twin, read back through build_schema like any
// host definition: the primary's fields with deletedAt and without an id
// strategy (the archive keeps the removed documents' ids), its indexes, its
// model-level read and write rules (archived rows are the same data; without
// them anyone could read what only admins could, and a "creator" rule keeps
// its owner condition), and nothing else of the primary. Those parts are
// moved out of the primary's definition, which its schema no longer needs:
// copying them cost a batch of thousands of models a deep copy and a free
// of every definition's fields.
Json twin_definition(Json& primary, std::string_view name, const std::string& collection) {
  auto take = [&primary](std::string_view key) -> std::optional<Json> {
    auto it = primary.find(key);
    if (it == primary.end()) return std::nullopt;
    return std::move(*it);
  };
  std::optional<Json> fields_in = take("fields");
  Json fields = fields_in && fields_in->is_object() ? std::move(*fields_in) : Json::object();
  fields["deletedAt"] = Json::object({{"type", "number"}});
  if (auto id = fields.find("_id"); id != fields.end() && id->is_object()) id->erase("strategy");

  std::optional<Json> indexes = take("indexes");

  Json twin = Json::object();
  twin["name"] = archive_twin_name(name);
  twin["collection"] = archive_twin_collection(collection);
  twin["idPrefix"] = "";
  twin["_isArchive"] = true;
  twin["fields"] = std::move(fields);
  twin["indexes"] = indexes ? std::move(*indexes) : Json::array();
  // Moved as written: absent stays absent and [] stays [], which differ.
  for (const char* rule : {"read", "write"}) {
    if (std::optional<Json> value = take(rule)) twin[rule] = std::move(*value);
  }
  return twin;
}

bool wants_twin(const Json& definition, std::string_view name) {
  if (name.ends_with(kArchiveSuffix)) return false;  // already an archive by name
  const Json* archive = member(definition, "_isArchive");
  return archive == nullptr || !types::is_truthy(*archive);
}

// An archive twin and a model registered from its own definition never
// replace one another: either way one model's location and rules would
// silently become the other's (a generated twin carrying a guest-readable
// rule over an admins-only model, or the other way round).
std::string twin_over_definition(std::string_view primary, std::string_view twin) {
  return fmt("归档表冲突: `{}` 派生的归档表 `{}` 会覆盖按自身定义注册的 schema `{}`", {primary, twin, twin});
}
std::string definition_over_twin(std::string_view name, std::string_view primary) {
  return fmt("归档表冲突: 定义 `{}` 会覆盖 `{}` 派生的归档表 `{}`", {name, primary, name});
}

// Room for `extra` more names, grown geometrically. Reserving the exact new
// size on every commit reallocated the name list each time a model was
// added: registering models one by one grew quadratic. (The entry table
// grows geometrically by itself.)
void reserve_more(std::vector<std::string>& names, std::size_t extra) {
  const std::size_t needed = names.size() + extra;
  if (needed > names.capacity()) names.reserve(std::max(needed, 2 * names.capacity()));
}

}  // namespace

std::string conflict_message(const LocationConflict& c) {
  const std::string* database = opt_ptr(c.database);
  const std::string* schema = opt_ptr(c.schema);
  if (c.owner_collection != c.collection) {
    return fmt("表名冲突: schema `{}`（collection {}）与 schema `{}`（collection {}）在 ({}, {}, {}) 映射到同一 SQL 表 {}",
               {c.claimant, c.collection, c.owner, c.owner_collection, c.source, debug_opt(database), debug_opt(schema),
                c.table});
  }
  return fmt("定位冲突: ({}, {}, {}, {}) 已被 schema `{}` 占用",
             {c.source, debug_opt(database), debug_opt(schema), c.collection, c.owner});
}

std::optional<LocationConflict> detect_location_conflict(const std::vector<LocationClaim>& claims) {
  // A large batch, or the whole catalogue when a refusal needs its ordered
  // message, runs through here: an open-addressing table that points at the
  // claims keeps it to one hash per claim and no allocation per key.
  std::size_t capacity = 16;
  while (capacity < claims.size() * 2) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  struct Slot {
    std::size_t hash = 0;
    const LocationClaim* first = nullptr;  // the claim that took the key first
  };
  std::vector<Slot> slots(capacity);

  for (const LocationClaim& claim : claims) {
    const ClaimKey key(claim);
    const std::size_t hash = hash_key(key);
    std::size_t pos = hash & mask;
    for (;; pos = (pos + 1) & mask) {
      Slot& slot = slots[pos];
      if (slot.first == nullptr) {
        slot = Slot{hash, &claim};
        break;
      }
      if (slot.hash != hash) continue;
      if (!same_key(ClaimKey(*slot.first), key)) continue;
      // One schema may list a place twice, or under several roles.
      if (slot.first->name == claim.name) break;
      const Location& loc = *claim.location;
      return LocationConflict{std::string(claim.collection), std::string(slot.first->name),
                              std::string(claim.name),       loc.source,
                              loc.database,                  loc.schema,
                              std::string(slot.first->collection), std::string(claim.table)};
    }
  }
  return std::nullopt;
}

namespace {

using PrimaryEntry = std::pair<const std::string, PrimaryItem>;

// One step of the classification walk: the item at `position` into `out`.
// Returns the item's entry among the primaries, or nullptr for a replica.
std::variant<const PrimaryEntry*, BatchError> classify_item(BatchClass& out, const LocatedItem& item,
                                                            std::size_t position) {
  const Json& definition = item.definition;
  if (!definition.is_object()) return BatchError{BatchError::Message{"schema 定义必须是对象"}};
  const Json* name_value = member(definition, "name");
  if (name_value == nullptr || !name_value->is_string()) {
    return BatchError{BatchError::Message{"schema 缺少 name"}};
  }
  const std::string& name = name_value->get_ref<const std::string&>();

  // One lookup in the map the item goes to and one in the other: a batch of
  // thousands of models keeps both far out of cache.
  const Json* replica = member(definition, "replica");
  if (replica != nullptr && types::is_truthy(*replica)) {
    auto [slot, added] = out.replicas.try_emplace(name);
    if (added && !out.primaries.contains(name)) out.names.push_back(name);
    slot->second.push_back(position);
    return static_cast<const PrimaryEntry*>(nullptr);
  }

  auto [entry, added] = out.primaries.try_emplace(name);
  if (!added) return BatchError{BatchError::DuplicatePrimary{name, {entry->second.position, position}}};
  if (!out.replicas.contains(name)) out.names.push_back(name);
  const Json* collection = member(definition, "collection");
  bool named = collection != nullptr && collection->is_string() &&
               !collection->get_ref<const std::string&>().empty();
  std::string collection_text = named ? collection->get<std::string>() : name;
  std::string table = naming::canonical::physical_name(collection_text);
  entry->second = PrimaryItem{item.location, std::move(collection_text), position, std::move(table),
                              wants_twin(definition, name)};
  return &*entry;
}

// The batch's own location claims once every item is classified; `items`
// are the batch's items by position, of which only the replicas' locations
// are read. A replica claims its schema name as the collection, whatever the
// primary's collection is. A primary's archive twin claims its table beside
// it: "post" archives into "post_deleted", which may be another model's.
template <class Item>
std::optional<BatchError> batch_claim_conflict(const BatchClass& batch, const std::vector<Item>& items) {
  std::vector<LocationClaim> claims;
  claims.reserve(items.size() * 2);
  // The texts the claims view that no item holds; a deque keeps them in place.
  std::deque<std::string> texts;
  auto keep = [&texts](std::string text) -> std::string_view { return texts.emplace_back(std::move(text)); };
  for (const std::string& name : batch.names) {
    if (auto p = batch.primaries.find(name); p != batch.primaries.end()) {
      const PrimaryItem& primary = p->second;
      claims.push_back({name, primary.collection, primary.table, &primary.location});
      if (primary.twin) {
        const std::string_view collection = keep(archive_twin_collection(primary.collection));
        claims.push_back({keep(archive_twin_name(name)), collection,
                          keep(naming::canonical::physical_name(collection)), &primary.location});
      }
    }
    if (auto r = batch.replicas.find(name); r != batch.replicas.end()) {
      const std::string_view table = keep(naming::canonical::physical_name(name));
      for (std::size_t position : r->second) claims.push_back({name, name, table, &items[position].location});
    }
  }
  if (auto conflict = detect_location_conflict(claims)) return BatchError{BatchError::Conflict{std::move(*conflict)}};
  return std::nullopt;
}

}  // namespace

std::variant<BatchClass, BatchError> classify_batch(const std::vector<LocatedItem>& items) {
  BatchClass out;
  out.primaries.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto classified = classify_item(out, items[i], i);
    if (auto* error = std::get_if<BatchError>(&classified)) return std::move(*error);
  }
  if (auto conflict = batch_claim_conflict(out, items)) return std::move(*conflict);
  return out;
}

void StagedBatch::reserve(std::size_t count) {
  items_.reserve(count);
  class_.names.reserve(count);
  class_.primaries.reserve(count);
}

void StagedBatch::add(LocatedItem item) {
  if (fault_) return;
  const std::size_t position = items_.size();
  auto classified = classify_item(class_, item, position);
  if (auto* error = std::get_if<BatchError>(&classified)) {
    fault_ = std::move(*error);
    return;
  }
  Item& staged = items_.emplace_back(Item{std::move(item.location), std::nullopt, std::nullopt});
  const PrimaryEntry* primary = std::get<const PrimaryEntry*>(classified);
  if (primary == nullptr) return;  // a replica contributes nothing but its location

  const std::string& name = primary->first;
  const PrimaryItem& at = primary->second;
  Json& definition = item.definition;
  auto schema = build_schema(definition, name, at.collection, at.location);
  if (!schema.ok()) {
    staged.primary.emplace(std::move(schema).failure());
    return;
  }
  // The twin holds the same location list as the primary; replicas, which
  // may come later in the batch, are appended to both when it is committed.
  std::vector<Location> locations{at.location};
  if (wants_twin(definition, name)) {
    const std::string& collection = schema.value().collection;
    auto twin = build_schema(twin_definition(definition, name, collection), archive_twin_name(name),
                             archive_twin_collection(collection), at.location);
    if (twin.ok()) {
      std::string twin_name = archive_twin_name(name);
      EntryMap::Node node = EntryMap::make(twin_name, Entry{std::move(twin).value(), locations, name});
      staged.twin.emplace(Planned{std::move(twin_name), std::move(node)});
    } else {
      staged.twin.emplace(std::move(twin).failure());
    }
  }
  staged.primary.emplace(Planned{name, EntryMap::make(name, Entry{std::move(schema).value(), std::move(locations), {}})});
}

Status Registry::register_batch(std::vector<LocatedItem> items, const permission::Context* ctx) {
  if (!is_base_) return fail(std::string(kViewReadOnlyMessage));  // before any item is built
  StagedBatch batch;
  batch.reserve(items.size());
  for (LocatedItem& item : items) batch.add(std::move(item));
  return register_staged(std::move(batch), ctx);
}

Status Registry::register_staged(StagedBatch batch, const permission::Context* ctx) {
  if (!is_base_) return fail(std::string(kViewReadOnlyMessage));
  if (batch.fault_) return fail(batch_error_message(*batch.fault_));
  if (auto conflict = batch_claim_conflict(batch.class_, batch.items_)) return fail(batch_error_message(*conflict));
  const BatchClass& classes = batch.class_;

  // The gate does not depend on the item, so the first item is the one
  // named; its name is the first of the batch's names.
  if (!batch.items_.empty() && !can_register(ctx)) {
    return fail(fmt("ERR_PERMISSION: 无权注册或覆盖定义 {}", {classes.names.front()}));
  }

  // The changes in catalogue order: a primary's entry and its twin's as the
  // batch staged them, a replica-only name's entry made here.
  std::vector<Planned*> planned;
  planned.reserve(classes.names.size() * 2);
  std::vector<Planned> replica_only;
  replica_only.reserve(classes.names.size() - classes.primaries.size());
  for (const std::string& name : classes.names) {
    std::vector<Location> replica_locations;
    if (auto r = classes.replicas.find(name); r != classes.replicas.end()) {
      replica_locations.reserve(r->second.size());
      for (std::size_t position : r->second) replica_locations.push_back(batch.items_[position].location);
    }
    auto append_replicas = [&replica_locations](Planned& change) {
      std::vector<Location>& locations = change.entry().locations;
      locations.insert(locations.end(), replica_locations.begin(), replica_locations.end());
    };

    auto p = classes.primaries.find(name);
    if (p == classes.primaries.end()) {
      auto registered = catalog_->entries.find(name);
      if (registered == catalog_->entries.end()) {
        return fail(fmt("未找到主 schema: {}（从定义 `replica` 必须伴随同批主定义，或该 name 已注册）", {name}));
      }
      // Duplicates are kept: registering the same replica twice lists it twice.
      Planned& change = replica_only.emplace_back(Planned{name, EntryMap::make(name, registered->second)});
      append_replicas(change);
      planned.push_back(&change);
      continue;
    }

    if (auto registered = catalog_->entries.find(name);
        registered != catalog_->entries.end() && !registered->second.archive_of.empty()) {
      return fail(definition_over_twin(name, registered->second.archive_of));
    }
    StagedBatch::Item& staged = batch.items_[p->second.position];
    if (!staged.primary->ok()) return std::move(*staged.primary).failure();
    Planned& primary = staged.primary->value();
    append_replicas(primary);
    planned.push_back(&primary);

    if (!staged.twin) continue;  // an archive itself, or named like one
    const std::string twin_name = archive_twin_name(name);
    if (classes.primaries.contains(twin_name)) return fail(twin_over_definition(name, twin_name));
    if (auto registered = catalog_->entries.find(twin_name);
        registered != catalog_->entries.end() && registered->second.archive_of != name) {
      return fail(twin_over_definition(name, twin_name));
    }
    if (!staged.twin->ok()) return std::move(*staged.twin).failure();
    Planned& twin = staged.twin->value();
    append_replicas(twin);
    planned.push_back(&twin);
  }

  // The catalogue as it would be after the commit must not claim one
  // location for two names.
  std::vector<ClaimChange> changes;
  changes.reserve(planned.size());
  for (const Planned* change : planned) {
    const Schema& schema = change->entry().schema;
    changes.push_back({change->name, schema.collection, schema.table, &change->entry().locations});
  }
  if (auto conflict = claim_conflict(*catalog_, changes)) return fail(std::move(*conflict));

  // A grant already set must not compare a new model's fields rounded.
  if (policy_.rbac) {
    for (const Planned* change : planned) {
      if (auto st = rbac::check_grant_numbers(*policy_.rbac, change->entry().schema); !st) return st;
    }
  }
  auto id_askers = check_trigger_ids(*catalog_, planned);
  if (!id_askers) return std::move(id_askers).failure();
  if (planned.empty()) return ok_status();  // nothing to write; a shared catalogue stays shared
  Catalog& target = catalog_for_change();
  // Prepared before the entries move out of `planned`, which `changes` views;
  // applying it allocates nothing.
  ClaimIndex::Update claims = claim_update(target, changes);
  // Everything the commit allocates is allocated before the catalogue is
  // touched: running out of memory half-way must not leave half a batch
  // registered. A new name's node, made whole when the batch was staged, is
  // linked in; a known name's entry is replaced in place and keeps its place
  // in the name list.
  std::size_t new_names = 0;
  for (const Planned* change : planned) new_names += target.entries.contains(change->name) ? 0 : 1;
  reserve_more(target.names, new_names);
  target.entries.reserve(target.entries.size() + new_names);
  target.claims.apply(std::move(claims));
  if (id_askers.value()) target.id_askers = std::move(*id_askers.value());
  for (Planned* change : planned) {
    auto [entry, linked] = target.entries.insert(change->node);
    if (linked) {
      target.names.push_back(std::move(change->name));
    } else {
      entry->second = std::move(change->entry());  // a name planned twice ends with its later change
    }
  }
  return ok_status();
}

Status Registry::register_with_ctx(Json definition, const permission::Context* ctx) {
  std::vector<LocatedItem> items;
  items.push_back(LocatedItem{std::move(definition), Location{}});  // the "default" source, nothing else set
  return register_batch(std::move(items), ctx);
}

}  // namespace orvane::schema::registry
