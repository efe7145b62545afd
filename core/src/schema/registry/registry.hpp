// The core Registry: the catalogue of registered models with their locations,
// shared copy-on-write with policy views, and the access configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "datasource.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/claims.hpp"
#include "schema/registry/entries.hpp"
#include "schema/registry/policy.hpp"
#include "text.hpp"

namespace orvane::schema::load {
struct LoadConfig;
}

namespace orvane::schema::registry {

class StagedBatch;

using orvane::TextHash;

// Where a location stands in read order, smaller first: its role's rank
// (primary, replica, cache, archive, then none), then its priority.
std::pair<int, std::int64_t> read_rank(const Location& location);

struct Catalog {
  std::vector<std::string> names;  // first-registration order
  EntryMap entries;
  ClaimIndex claims;  // every entry's (location, collection) keys, by owning name
  IdAskers id_askers;
};

// A model's locations in the order reads should prefer them, with a warning
// for each location left out because its source is unreachable.
struct ReadLinks {
  std::vector<Location> locations;
  std::vector<std::string> warnings;
};

// One definition with the location where that schema's data lives.
struct LocatedItem {
  Json definition;
  Location location;
};

inline constexpr std::string_view kViewReadOnlyMessage =
    "ERR_POLICY_VIEW_READONLY: 非 base 策略视图禁止注册/清空 schema（目录唯一真源在 base Registry）";

class Registry {
 public:
  Registry();  // a base registry: empty catalogue, default policy bundle

  Result<const Schema*> get(std::string_view name) const;
  Result<const Entry*> get_entry(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> list() const;
  const Catalog& catalog() const { return *catalog_; }

  Status clear();
  // Takes the items by value: the archive twins are made from the parts of
  // their primaries' definitions, which a caller handing over its items does
  // not pay to copy.
  Status register_batch(std::vector<LocatedItem> items, const permission::Context* ctx);
  // register_batch for a batch staged item by item (batch.hpp).
  Status register_staged(StagedBatch batch, const permission::Context* ctx);
  // Takes the definition by value: the batch keeps it, and a caller that
  // hands over a temporary saves a deep copy.
  Status register_with_ctx(Json definition, const permission::Context* ctx);
  Status register_(Json definition) { return register_with_ctx(std::move(definition), nullptr); }

  // Merges the `links` of a load configuration into the registered location
  // lists; all or nothing, refused when it would leave a location claimed by
  // two names.
  Status apply_link_decls(const load::LoadConfig& config);
  // The schema's locations sorted stably by (role rank, priority), without
  // those at the sources listed in `unreachable` when a list is given.
  Result<ReadLinks> resolve_read_links(std::string_view name,
                                       const std::vector<std::string>* unreachable = nullptr) const;
  // The schema whose collection lives at the place; an empty database or
  // schema counts as none.
  Result<const Schema*> get_by_location(std::string_view source, const std::optional<std::string>& database,
                                        const std::optional<std::string>& schema, std::string_view collection) const;
  // The schema a command addresses: the place itself, else the one structural
  // declaration of (source, collection).
  Result<const Schema*> get_for_command(std::string_view source, const std::optional<std::string>& database,
                                        const std::optional<std::string>& schema, std::string_view collection) const;

  // The source a registered schema declares; none means "default".
  Result<std::optional<std::string>> schema_datasource(std::string_view name) const;
  // The kind of store serving a registered schema under the data-source map
  // `sources` ({"sources": {name: kind}}); the schema is looked up first.
  Result<datasource::DataSource> resolve_datasource(std::string_view name, const Json& sources) const;

  bool can_register(const permission::Context* ctx) const;
  // Both refuse an empty role name (permission::check_no_empty_role) and then
  // change nothing.
  Status set_meta_policy(bool closed, std::vector<std::string> roles);
  Status set_exempt_roles(std::vector<std::string> roles);
  void set_deny_write_roles(std::vector<std::string> roles);
  // nullptr clears the RBAC policy; a policy that does not read, or whose
  // grants name a model that is not registered, keeps the previous one.
  Status set_rbac(const Json* policy);
  // Refuses a grant naming a model that is not registered ("*" aside),
  // naming a registered one whose name is close.
  Status check_grant_models(const RbacPolicy& policy) const;

  // A policy view: shares this registry's catalogue, answers under its own
  // bundle. Its RBAC policy, like set_rbac's, passes check_grants.
  Result<Registry> with_policy(const PolicyOverrides& overrides) const;
  // The view of a policy-override object, read (PolicyOverrides::from_value)
  // and made by with_policy.
  Result<Registry> policy_view(const Json& overrides) const;
  // check_grant_models, then refuses a grant whose condition a registered
  // model's columns would compare rounded (rbac::check_grant_numbers).
  Status check_grants(const RbacPolicy& policy) const;

  bool is_base() const { return is_base_; }
  const PolicyBundle& policy() const { return policy_; }
  PolicyBundle& policy() { return policy_; }

 private:
  // A policy view over a shared catalogue.
  Registry(std::shared_ptr<Catalog> catalog, PolicyBundle policy);

  // The catalogue for change: a private copy first when a view shares it.
  Catalog& catalog_for_change();

  // Shared with the views made from this registry; changed in place only
  // while no view holds it.
  std::shared_ptr<Catalog> catalog_;
  PolicyBundle policy_;
  bool is_base_ = true;
};

}  // namespace orvane::schema::registry
