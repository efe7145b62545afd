// Running the synchronous computed fields of a document through the host's
// functions.
#pragma once

#include "computes/cache.hpp"
#include "computes/fn_registry.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::computes::run::sync {

// Calls each synchronous computed field's function, in order, with the whole
// document as it stands and writes the result under the field's name (only
// when the document is an object). Stops at the first failure; values already
// written stay. Without a registry it fails naming the first such field.
Status call_sync_entries(Json& doc, const cache::Cache& cache, FnRegistry* fns);

// call_sync_entries, then a computed field left missing or null takes its
// type's zero value where that is not null (result documents).
Status run_computes(Json& doc, const cache::Cache& cache, FnRegistry* fns);

}  // namespace orvane::computes::run::sync
