// What a fetch unit's own commands read beyond its selections: the models
// that its condition's relation predicates, its relation-aggregate computes
// and its grouping keys through a relation join in. A unit runs at one link,
// so every such model must be readable there.
#pragma once

#include "datasource.hpp"
#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::federation::plan::reach {

// Refuses the unit reading `ast` (its model, fields and parameter bindings,
// resolved in `params`) at `at` when something its read joins in lives only
// where `at` cannot reach it, naming the relation and both places. What the
// read planner will refuse anyway (an unknown relation, a malformed
// predicate or grouping) is left for it to refuse.
Status check_unit(const schema::registry::Registry& registry, const datasource::DataSourceConfig& sources,
                  const schema::Location& at, const pipeline::ast::Ast& ast, const Json& params,
                  const permission::Context* ctx);

}  // namespace orvane::federation::plan::reach
