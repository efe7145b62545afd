// The $lookup stage: each document receives the documents of a foreign
// collection that join it, by equal values or through a sub-pipeline.
#pragma once

#include "error.hpp"
#include "json.hpp"
#include "local/pipeline/run.hpp"
#include "local/scope.hpp"

namespace orvane::local::pipeline {

// `snapshot` is the collection snapshot as the caller passed it; foreign
// documents come from it, never from the working list.
Result<Rows> apply_lookup(const Json& snapshot, Rows rows, const Json& spec, Scope& scope);

}  // namespace orvane::local::pipeline
