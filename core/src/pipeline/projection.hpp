// The projection a read command carries for a query's root model: what the
// query selects and may read, plus what computed fields and relations need.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::projection {

// Whether a root read of `fields` returns every field of the model: it
// selects no declared field (computes and unknown names do not count).
bool reads_every_field(std::span<const std::string> fields, const schema::Schema& schema);

// {field: 1, ...} with "_id" always kept, or none when the query selects no
// declared field (every field is then returned, `reads_every_field`). With a context, declared
// fields it may not read are left out. Never fails.
std::optional<Json> build_projection(const ast::Ast& ast, const schema::Schema& schema,
                                     const permission::Context* ctx, const schema::registry::Registry& registry);

// The plain form for a caller-supplied pipeline: "_id" and the requested
// names that are declared fields, less those the context may not read; none
// when no declared field is requested. Never fails.
std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const schema::Schema& schema,
                                              const permission::Context* ctx,
                                              const schema::registry::Registry& registry);

}  // namespace orvane::pipeline::projection
