// Building the compute cache of one model.
#include "computes/cache.hpp"

#include "types.hpp"

namespace orvane::computes::cache {

Cache ensure_cache(const schema::Schema& schema) {
  Cache cache = compute_entries(schema);
  for (const auto& [name, field] : schema.fields) {
    // A declared null counts as no default when results are read back.
    if (field.default_ && !field.default_->is_null()) cache.field_defaults.emplace(name, *field.default_);
  }
  for (const auto& [name, def] : schema.computes) cache.compute_defaults.emplace(name, types::get_default(def.type));
  return cache;
}

Cache compute_entries(const schema::Schema& schema) {
  Cache cache;
  for (const auto& [name, def] : schema.computes) {
    if (!def.fn && !def.asyncFn) continue;
    ComputeEntry entry{name, def.fnRef.value_or(name), def.depends};
    if (def.fn && def.asyncFn) {
      cache.sync_entries.push_back(entry);
      cache.async_entries.push_back(std::move(entry));
    } else {
      (def.fn ? cache.sync_entries : cache.async_entries).push_back(std::move(entry));
    }
  }
  return cache;
}

}  // namespace orvane::computes::cache
