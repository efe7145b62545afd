// Location lists after registration: merging declared links, the read order
// of a model's locations, and finding the model at a location or behind a
// command.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "naming/canonical.hpp"
#include "schema/load/config.hpp"
#include "schema/registry/registry.hpp"
#include "text.hpp"

namespace orvane::schema::registry {

namespace {

// Exact place: an absent database or schema equals only an absent one.
bool same_place(const Location& a, const Location& b) {
  return a.source == b.source && a.database == b.database && a.schema == b.schema;
}

// Merges the declarations into a copy of the registered list: a known place
// takes the declared role and priority (absent clears them), a new place is
// appended. Places appended by earlier declarations are matched as well, so
// applying the same declarations again changes nothing.
std::vector<Location> merged_locations(const std::vector<Location>& registered,
                                       const std::vector<load::LinkDecl>& decls) {
  std::vector<Location> out = registered;
  for (const load::LinkDecl& decl : decls) {
    auto known = std::find_if(out.begin(), out.end(), [&](const Location& loc) { return same_place(loc, decl); });
    if (known == out.end()) {
      out.push_back(decl);
      continue;
    }
    known->role = decl.role;
    known->priority = decl.priority;
  }
  return out;
}

}  // namespace

std::pair<int, std::int64_t> read_rank(const Location& loc) {
  // No role ranks after archive, and no priority after every priority,
  // tying with the largest one.
  constexpr int kNoRoleRank = 4;
  return {loc.role ? static_cast<int>(*loc.role) : kNoRoleRank,
          loc.priority.value_or(std::numeric_limits<std::int64_t>::max())};
}

Status Registry::apply_link_decls(const load::LoadConfig& config) {
  const auto& links = config.links;
  if (links.empty()) return ok_status();
  if (!is_base_) return fail(std::string(kViewReadOnlyMessage));

  std::unordered_set<std::string_view> linked;
  linked.reserve(links.size());
  for (const auto& [name, decls] : links) linked.insert(name);

  struct Change {
    std::string name;
    std::vector<Location> locations;
  };
  std::vector<Change> changes;
  changes.reserve(links.size() * 2);
  for (const auto& [name, decls] : links) {
    auto registered = catalog_->entries.find(name);
    if (registered == catalog_->entries.end()) {
      return fail(fmt("未注册 schema: {}（config.links 引用了不存在的 schema）", {name}));
    }
    std::vector<Location> merged = merged_locations(registered->second.locations, decls);
    // The archive twin follows its model's locations unless the links give
    // it declarations of its own.
    if (!(name.size() >= kArchiveSuffix.size() && name.ends_with(kArchiveSuffix))) {
      std::string twin = archive_twin_name(name);
      if (!linked.contains(twin) && catalog_->entries.contains(twin)) changes.push_back({std::move(twin), merged});
    }
    changes.push_back({name, std::move(merged)});
  }

  // A declaration must not put a second name's collection at a claimed
  // place: the catalogue would hold a clash that every later registration
  // refuses.
  std::vector<ClaimChange> claims;
  claims.reserve(changes.size());
  for (const Change& change : changes) {
    const Schema& schema = catalog_->entries.find(change.name)->second.schema;
    claims.push_back({change.name, schema.collection, schema.table, &change.locations});
  }
  if (auto conflict = claim_conflict(*catalog_, claims)) return fail(std::move(*conflict));

  Catalog& target = catalog_for_change();
  // `claims` views the collections of the catalogue read above, which the
  // copy made for change left intact in the views' catalogue.
  ClaimIndex::Update update = claim_update(target, claims);
  for (Change& change : changes) target.entries.find(change.name)->second.locations = std::move(change.locations);
  target.claims.apply(std::move(update));
  return ok_status();
}

Result<ReadLinks> Registry::resolve_read_links(std::string_view name,
                                               const std::vector<std::string>* unreachable) const {
  auto entry = get_entry(name);
  if (!entry.ok()) return std::move(entry).failure();
  ReadLinks out;
  out.locations = entry.value()->locations;
  // Only the role and priority decide; equal ranks keep their registered order.
  std::stable_sort(out.locations.begin(), out.locations.end(),
                   [](const Location& a, const Location& b) { return read_rank(a) < read_rank(b); });
  if (unreachable == nullptr) return out;
  auto down = [&](const Location& loc) {
    return std::find(unreachable->begin(), unreachable->end(), loc.source) != unreachable->end();
  };
  for (const Location& loc : out.locations) {
    if (down(loc)) out.warnings.push_back(fmt("读链路跳过不可达数据源: {}（schema {}）", {loc.source, name}));
  }
  std::erase_if(out.locations, down);
  return out;
}

Result<const Schema*> Registry::get_by_location(std::string_view source, const std::optional<std::string>& database,
                                                const std::optional<std::string>& schema,
                                                std::string_view collection) const {
  // The texts themselves, nullptr when absent or empty: looked up in place.
  const std::string* db = database && !database->empty() ? &*database : nullptr;
  const std::string* sc = schema && !schema->empty() ? &*schema : nullptr;
  // A registered location may spell "none" as absent or as the empty text;
  // both answer a request without one.
  static const std::string kEmpty;
  const std::string* const databases[] = {db, &kEmpty};
  const std::string* const schemas[] = {sc, &kEmpty};
  const std::string table = naming::canonical::physical_name(collection);
  for (std::size_t d = 0; d < (db != nullptr ? 1u : 2u); ++d) {
    for (std::size_t s = 0; s < (sc != nullptr ? 1u : 2u); ++s) {
      const ClaimIndex::Claim* claim = catalog_->claims.find(ClaimKeyView(source, table, databases[d], schemas[s]));
      // The place holds one model per table; a command names its collection
      // as that model writes it.
      if (claim != nullptr && claim->collection == collection) {
        return &catalog_->entries.find(claim->owner)->second.schema;
      }
    }
  }
  return fail(fmt("Schema 未定位（source = {}, database = {}, schema = {}, collection = {}）",
                  {source, debug_opt(db), debug_opt(sc), collection}));
}

Result<const Schema*> Registry::get_for_command(std::string_view source, const std::optional<std::string>& database,
                                                const std::optional<std::string>& schema,
                                                std::string_view collection) const {
  auto exact = get_by_location(source, database, schema, collection);
  if (exact.ok()) return exact;
  // A command whose database or schema was overridden for a tenant still
  // reaches its model through the one structural declaration of its source
  // and collection.
  std::vector<std::string_view> candidates = catalog_->claims.owners_at(source, collection);
  if (candidates.empty()) return exact;
  auto schema_of = [&](std::string_view name) { return &catalog_->entries.find(name)->second.schema; };
  if (candidates.size() == 1) return schema_of(candidates.front());
  for (std::string_view name : candidates) {
    const Schema* candidate = schema_of(name);
    if (!candidate->database && !candidate->schema) return candidate;
  }
  return fail(fmt("命令定位 ({}, {}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）",
                  {source, debug_opt(opt_ptr(database)), debug_opt(opt_ptr(schema)), collection}));
}

}  // namespace orvane::schema::registry
