// Write-time completion of documents: declared defaults, type zero values,
// nested declarations, then the synchronous computed fields.
#pragma once

#include <optional>

#include "computes/fn_registry.hpp"
#include "computes/run/fn_input.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::computes::defaults {

// The declared default (a declared null included), else the type's zero
// value when that is not null.
std::optional<Json> field_default(const schema::FieldDef& field);

// The default of a raw nested declaration: a type name, or an object with
// `default` (null falls back to its `type`) and `type`.
std::optional<Json> raw_field_default(const Json& decl);

// Fills the missing or null sub-fields of `target` from the nested
// declarations, descending into sub-fields declared as objects, to any depth.
void fill_nested_defaults(Json& target, const Json& decls);

// A copy of `doc` with every declared field's default filled in (never a
// database-generated `_id`), then each synchronous computed field set to its
// function's result, in compute order. A document that is not an object comes
// back unchanged and runs nothing. With a `reader` that narrows, the
// functions are handed only what its context may read
// (run::sync::call_sync_entries).
Result<Json> apply_defaults_and_computes(Json doc, const schema::Schema& schema, FnRegistry* fns,
                                         const run::fn_input::Reader* reader = nullptr);

// apply_defaults_and_computes on a document handed back to `ctx` (an
// insert's `returns`, a document a write returned), then cut to what the
// context may read: a field hidden from it shows neither a made-up default
// nor a stored value. The computed fields are handed only what the context
// may read of the filled document. Without a context, or for an internal
// one, the same as apply_defaults_and_computes.
Result<Json> apply_write_defaults(Json doc, const schema::Schema& schema, const schema::registry::Registry& registry,
                                  const permission::Context* ctx, FnRegistry* fns);

}  // namespace orvane::computes::defaults
