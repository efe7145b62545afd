// Finishing result documents: synchronous computed fields through the host's
// functions, inside the per-document processing that result reads go through.
#pragma once

#include <string>
#include <vector>

#include "computes/cache.hpp"
#include "computes/fn_registry.hpp"
#include "computes/run/fn_input.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::run::sync {

// Calls each synchronous computed field's function, in order, with the
// document as it stands and writes the result under the field's name (only
// when the document is an object). With a `reader` that narrows, a function
// is handed only what the reader's context may read of the document (and of
// the related documents in it), computed fields it may not read included:
// a host function sees for a caller what a read shows that caller. Stops at
// the first failure; values already written stay. Without a registry it
// fails naming the first such field.
Status call_sync_entries(Json& doc, const cache::Cache& cache, FnRegistry* fns,
                         const fn_input::Reader* reader = nullptr);

// call_sync_entries, then a computed field left missing or null takes its
// type's zero value where that is not null (result documents).
Status run_computes(Json& doc, const cache::Cache& cache, FnRegistry* fns, const fn_input::Reader* reader = nullptr);

// Related documents are processed one selection level deeper each; a
// selection nested deeper than a syntax tree may be is refused.
inline constexpr std::size_t kMaxProcessDepth = pipeline::ast::kMaxRelationDepth;

// Brings one result document into the selected shape that the context may
// see: defaults of selected fields, synchronous computed fields (handed what
// the context may read, call_sync_entries), the selected
// relations (each related document processed with its own model), then
// pruning, with "creator" decided against the document. `fields` and
// `relations` are flattened in place (object-field sub-selections become
// dotted names). Fails with a host function's message or the lookup of an
// unregistered related model; what was done before stays in the document.
Status process_node(Json& doc, std::vector<std::string>& fields, pipeline::ast::RelList& relations,
                    const schema::Schema& schema, const permission::Context* ctx,
                    const schema::registry::Registry& registry, FnRegistry* fns);

// A document a write hands back (an insert's `returns`, the document of a
// findOneAndUpdate) cut to what the context may read, judged as a result
// document's fields are: `_id` always; a declared field or computed field only
// when the context may read it (RBAC overlays included, "creator" decided
// against this document); nothing else when it may not read the model at all.
// Keys the model does not declare stay. Without a context, or for an internal
// one, the document stays whole.
void keep_readable_written(Json& doc, const schema::Schema& schema, const permission::Context* ctx,
                           const schema::registry::Registry& registry);

}  // namespace orvane::computes::run::sync
