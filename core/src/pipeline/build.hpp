// Pipeline assembly: the aggregation pipeline of a parsed query, with its
// helpers for raw pipelines and object-field selections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::build {

// Replaces the first stage that has a member `key` with {key: value}, or
// appends {key: value} when there is none.
void override_or_append(Json::array_t& stages, std::string_view key, Json value);

// Turns each selected relation that names a declared object field with
// nested declarations into "field.sub" entries of `fields`, and removes it
// from `relations`. One level only: the entry's own parameters and nested
// selections are dropped.
void flatten_object_fields_impl(std::vector<std::string>& fields, ast::RelList& relations,
                                const schema::Schema& schema);

// The stages that read the query: a caller's own pipeline when the parameter
// "pipeline" holds an array (raw mode), the grouping's own stages when
// "group" is given, else the match, the relation lookups, the order stages
// and the relation-aggregate computes. Outside grouping, object-field
// selections of `ast` are flattened in place (a caller needing the parsed
// form passes a clone). The read rule of the root model is the caller's
// check; the rights on what the stages touch are checked here.
Result<Json::array_t> build_pipeline(ast::Ast& ast, const Json& params, const schema::registry::Registry& registry,
                                     const permission::Context* ctx);

// Appends the lookup of each relation selected at the root, in order, and
// the $unwind of each "one" relation; stops at the first failure. `hidden`
// is the root's hidden join field (ast::Ast::hidden_join).
Status root_lookup_stages(const ast::RelList& relations, const schema::Schema& schema, std::string_view hidden,
                          const Json& params, Json::array_t& stages, const schema::registry::Registry& registry,
                          const permission::Context* ctx);

}  // namespace orvane::pipeline::build
