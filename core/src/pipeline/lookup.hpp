// Relation lookups: the $lookup stage of each selected relation (nested
// relations inside it), the expression builders every $lookup of the
// pipeline builder shares, and the stages of relation-aggregate computes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::lookup {

using permission::Context;
using schema::registry::Registry;

// Relations may nest this many levels below the root model; the recursion of
// build_lookup is bounded by it.
inline constexpr std::size_t kMaxDepth = 10;
// The same under the text2query profile, whose callers are not trusted.
inline constexpr std::size_t kMaxDepthT2q = 3;
// Paged relations stacked on one path multiply the rows a read touches.
inline constexpr std::size_t kMaxPagingDepth = 4;
// The let variable of a relation lookup is this prefix and the local field.
inline constexpr std::string_view kLetPrefix = "rel_";

// The let variable named by `prefix` and a field or relation name, each
// character a variable name may not hold written as "_": "$$rel_refs.id"
// would read the member "id" of a variable "rel_refs", so the local field
// refs.id gives "rel_refs_id". One lookup binds one such variable, so two
// names that meet in one spelling never share a scope.
std::string let_variable(std::string_view prefix, std::string_view name);

// Where one relation of a query sits: the relation it selects, its
// definition and the models on both sides.
struct LookupSite {
  std::string_view name;              // as selected; the stage's "as"
  const ast::RelAst& rel;             // the relation's selection
  const schema::RelationDef& def;     // as declared on the parent
  const schema::registry::Entry& target;  // the related model
  const schema::Schema& parent;       // the model declaring the relation
  // The parent documents' hidden join field (rbac::hidden_join_field) where
  // they came through a link whose key the context may not read.
  std::string_view parent_hidden = {};
};

// The $lookup stage of one selected relation, its nested relations built
// recursively below it. `depth` is 0 for a relation of the root model;
// `paging_depth` counts the paged relations above this one.
Result<Json> build_lookup(const LookupSite& site, const Json& params, std::size_t depth, std::size_t paging_depth,
                          const Registry& registry, const Context* ctx);

// {"$unwind": {"path": "$name", "preserveNullAndEmptyArrays": true}}: a "one"
// relation's array becomes its single document, or disappears when empty.
Json unwind_stage(std::string_view name);

// The let expression handing the local field to the sub-pipeline: the array
// (or []) for an array field, else the value or null.
Json rel_let_expr(std::string_view field, bool is_array);

// {"$expr": {"$in"|"$eq": ["$field", "$$variable"]}}.
Json rel_match_expr(std::string_view field, std::string_view variable, bool is_array);

// Appends the model's owner condition, then its RBAC "read" row condition,
// each when it applies.
void push_row_conditions(Json::array_t& conditions, const schema::Schema& schema, const Registry& registry,
                         const Context* ctx);

// Whether the model declares `field` (exact name, no path) with type "array".
bool is_array_local_field(const schema::Schema& schema, std::string_view field);

// The names of the stages of relation-aggregate computes that a query asks
// for by name.
using ComputeNames = permission::Names;

// A $lookup per requested relation-aggregate compute the context may read, in
// the model's order, then one $addFields turning each joined array into its
// aggregate; empty when none applies. An aggregate of a related field the
// context may not read is refused, the hidden join field included (`hidden`
// is the model's own, ast::Ast::hidden_join).
Result<Json::array_t> build_agg_stages(const schema::Schema& schema, std::string_view hidden,
                                       const Registry& registry, const Context* ctx, const ComputeNames& names);

}  // namespace orvane::pipeline::lookup
