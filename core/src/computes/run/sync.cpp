// Running the synchronous computed fields of one document.
#include "computes/run/sync.hpp"

#include "text.hpp"

namespace orvane::computes::run::sync {

Status call_sync_entries(Json& doc, const cache::Cache& cache, FnRegistry* fns) {
  if (cache.sync_entries.empty()) return ok_status();
  if (fns == nullptr) return fail(fmt(kSyncFnMissingMessage, {cache.sync_entries.front().name}));
  for (const auto& entry : cache.sync_entries) {
    auto value = fns->call_sync(entry.fn_ref, doc);
    if (!value) return std::move(value).failure();
    // The host function runs for a document of any shape; only an object
    // can hold its result.
    if (doc.is_object()) doc[entry.name] = std::move(value).value();
  }
  return ok_status();
}

Status run_computes(Json& doc, const cache::Cache& cache, FnRegistry* fns) {
  if (auto st = call_sync_entries(doc, cache, fns); !st) return st;
  if (!doc.is_object()) return ok_status();
  for (const auto& entry : cache.sync_entries) {
    auto zero = cache.compute_defaults.find(entry.name);
    if (zero == cache.compute_defaults.end() || zero->second.is_null()) continue;
    auto it = doc.find(entry.name);
    if (it == doc.end() || it->is_null()) doc[entry.name] = zero->second;
  }
  return ok_status();
}

}  // namespace orvane::computes::run::sync
