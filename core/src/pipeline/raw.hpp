// Raw mode of pipeline assembly: a caller's own stages with the query's
// condition and sort put into them and its page cut after them, behind the
// access condition of the context.
#pragma once

#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::pipeline::raw {

// The root parameters raw mode reads; nullptr where not given.
struct RawParams {
  const Json& pipeline;  // the caller's stages, an array
  const Json* condition;
  const Json* sort;
  const Json* skip;
  const Json* limit;
};

// A caller stage may hide these anywhere inside it (a $facet sub-pipeline
// too); they read other models with no read check.
inline constexpr std::string_view kCrossCollectionStages[] = {"$lookup", "$unionWith", "$graphLookup"};

// Builds the raw pipeline; flattens the object-field selections of `ast`.
Result<Json::array_t> build_raw(ast::Ast& ast, const schema::Schema& schema, const RawParams& raw,
                                const schema::registry::Registry& registry, const permission::Context* ctx);

}  // namespace orvane::pipeline::raw
