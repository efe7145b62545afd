// Building the compute cache of one model.
#include "computes/cache.hpp"

#include "types.hpp"

namespace orvane::computes::cache {

Cache ensure_cache(const schema::Schema& schema) {
  Cache cache = compute_entries(schema);
  // A declared null counts as no default when results are read back.
  auto add = [&cache](const std::string& name, const schema::FieldDef& field) {
    if (field.default_ && !field.default_->is_null()) cache.field_defaults.emplace_hint(cache.field_defaults.end(), name, *field.default_);
  };
  if (schema.index) {
    for (const std::string& name : schema.index->defaulted_fields) add(name, schema.fields.at(name));
  } else {
    for (const auto& [name, field] : schema.fields) add(name, field);
  }
  for (const auto& [name, def] : schema.computes) cache.compute_defaults.emplace(name, types::get_default(def.type));
  return cache;
}

Cache compute_entries(const schema::Schema& schema) {
  Cache cache;
  auto add = [&cache](const std::string& name, const schema::ComputeDef& def) {
    if (!def.fn && !def.asyncFn) return;
    ComputeEntry entry{name, def.fnRef.value_or(name), def.depends};
    if (def.fn && def.asyncFn) {
      cache.sync_entries.push_back(entry);
      cache.async_entries.push_back(std::move(entry));
    } else {
      (def.fn ? cache.sync_entries : cache.async_entries).push_back(std::move(entry));
    }
  };
  // A model may declare thousands of relation aggregates no host function runs.
  if (schema.index) {
    for (std::size_t at : schema.index->function_computes) add(schema.computes[at].first, schema.computes[at].second);
  } else {
    for (const auto& [name, def] : schema.computes) add(name, def);
  }
  return cache;
}

}  // namespace orvane::computes::cache
