// Registration's check of the identities of trigger inserts.
#include "schema/registry/trigger_ids.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "schema/triggers.hpp"

namespace orvane::schema::registry {

namespace {

using triggers::id_requests;

// The batch's schemas by name, made only when a check needs them: most
// batches hold no insert trigger and name no target of one.
class BatchSchemas {
 public:
  explicit BatchSchemas(const std::vector<Planned*>& planned) : planned_(planned) {}

  // A name planned twice ends with its later change, as the commit does.
  const Schema* find(std::string_view name) {
    if (!made_) {
      for (const Planned* change : planned_) by_name_[change->name] = &change->entry().schema;
      made_ = true;
    }
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  const std::vector<Planned*>& planned_;
  std::unordered_map<std::string_view, const Schema*> by_name_;
  bool made_ = false;
};

const Schema* registered(const Catalog& catalog, std::string_view name) {
  auto it = catalog.entries.find(name);
  return it == catalog.entries.end() ? nullptr : &it->second.schema;
}

// The refusal naming the trigger of `asker` that writes into `target`.
Fail refusal(std::string_view asker, const Schema& schema, std::string_view target) {
  for (const auto& request : id_requests(schema.triggers)) {
    if (request.target != target) continue;
    return fail(triggers::no_identity_message(triggers::trigger_label(asker, request.event, request.index), target));
  }
  return fail(triggers::no_identity_message(asker, target));
}

void drop_asker(IdAskers& askers, std::string_view target, std::string_view asker) {
  auto it = askers.find(target);
  if (it == askers.end()) return;
  std::erase(it->second, asker);
  if (it->second.empty()) askers.erase(it);
}

void add_asker(IdAskers& askers, std::string_view target, std::string_view asker) {
  auto it = askers.find(target);
  if (it == askers.end()) it = askers.emplace(std::string(target), std::vector<std::string>()).first;
  if (std::find(it->second.begin(), it->second.end(), asker) == it->second.end()) it->second.emplace_back(asker);
}

}  // namespace

Result<std::optional<IdAskers>> check_trigger_ids(const Catalog& catalog, const std::vector<Planned*>& planned) {
  BatchSchemas batch(planned);
  bool changes = false;
  for (const Planned* change : planned) {
    const Schema& schema = change->entry().schema;
    const auto requests = id_requests(schema.triggers);
    const Schema* before = registered(catalog, change->name);
    changes = changes || !requests.empty() || (before != nullptr && !id_requests(before->triggers).empty());
    // The batch's own triggers, against their targets as they will stand.
    for (const auto& request : requests) {
      const Schema* target = batch.find(request.target);
      if (target == nullptr) target = registered(catalog, request.target);
      if (target != nullptr && !triggers::can_give_ids(*target)) {
        return fail(triggers::no_identity_message(triggers::trigger_label(change->name, request.event, request.index),
                                                  request.target));
      }
    }
    // The catalogue's triggers into a model of the batch; an asker the batch
    // registers again was judged above by its new triggers.
    auto askers = catalog.id_askers.find(change->name);
    if (askers == catalog.id_askers.end() || triggers::can_give_ids(schema)) continue;
    for (const std::string& asker : askers->second) {
      if (batch.find(asker) != nullptr) continue;
      if (const Schema* source = registered(catalog, asker)) return refusal(asker, *source, change->name);
    }
  }
  if (!changes) return std::optional<IdAskers>();
  IdAskers after = catalog.id_askers;
  for (const Planned* change : planned) {
    if (const Schema* before = registered(catalog, change->name)) {
      for (const auto& request : id_requests(before->triggers)) drop_asker(after, request.target, change->name);
    }
  }
  for (const Planned* change : planned) {
    const Schema& schema = change->entry().schema;
    if (batch.find(change->name) != &schema) continue;  // replaced later in the batch
    for (const auto& request : id_requests(schema.triggers)) add_asker(after, request.target, change->name);
  }
  return std::optional<IdAskers>(std::move(after));
}

}  // namespace orvane::schema::registry
