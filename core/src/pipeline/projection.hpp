// The projection a read command carries for a query's root model: what the
// query selects and may read, plus what computed fields and relations need.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "rbac.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::projection {

// Whether a read of `fields` (at the root or in a relation lookup) returns
// every field of the model: it selects no declared field (computes and
// unknown names do not count).
bool reads_every_field(std::span<const std::string> fields, const schema::Schema& schema);

// The declared fields the context may read, schema rules and RBAC
// together, asked name by name; nothing narrows them without a context.
rbac::ReadableNames readable_field_set(const schema::Schema& schema, const permission::Context* ctx,
                                       const schema::registry::Registry& registry);

// Removes from an inclusion projection every key the allowed fields do not
// cover: a declared root outside them, or a key whose SQL column is a field
// outside them under another spelling. "_id", relation and computed-field
// names stay (their contents are judged where they are built).
void keep_readable(Json& projection, const schema::Schema& schema, const rbac::ReadableNames& allowed);

// Whether keep_readable keeps `key`; every key when nothing narrows.
bool is_readable_key(const schema::Schema& schema, const rbac::ReadableNames& allowed, std::string_view key);

// Removes from an inclusion projection every key but "_id" that reaches the
// hidden join field (rbac::hidden_join_field); none when it is empty.
void drop_hidden_join(Json& projection, const schema::Schema& schema, std::string_view hidden);

// Puts back the join keys of a federated unit (or of a lookup inside one)
// after keep_readable: the merge joins through them and then removes them,
// so the caller never receives them.
void add_join_keys(Json& projection, std::span<const std::string> join_keys);

// "Every field" for a context that may read only some: {"_id": 1} and each
// readable declared field. None when nothing narrows the fields, so the
// command stays without a projection and returns whole documents.
std::optional<Json> every_readable_field(const schema::Schema& schema, const rbac::ReadableNames& allowed);
// {"_id": 1} and each declared field `allowed` covers (every one when nothing
// narrows), whether or not that is every field.
Json every_field_listed(const schema::Schema& schema, const rbac::ReadableNames& allowed);

// {field: 1, ...} with "_id" always kept, or none when the query selects no
// declared field and the context may read every field (every field is then
// returned); a context that may read only some fields gets them all listed
// instead. Keys the context may not read are left out. Never fails.
std::optional<Json> build_projection(const ast::Ast& ast, const schema::Schema& schema,
                                     const permission::Context* ctx, const schema::registry::Registry& registry);

// The plain form for a caller-supplied pipeline: "_id" and the requested
// names that are declared fields, less those the context may not read; none
// when no declared field is requested. Never fails.
std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const schema::Schema& schema,
                                              const permission::Context* ctx,
                                              const schema::registry::Registry& registry);

}  // namespace orvane::pipeline::projection
