// The $group stage: documents collected by the text of their group key, and
// the accumulators $sum, $avg, $min and $max of each group.
#pragma once

#include <string>

#include "error.hpp"
#include "json.hpp"
#include "local/pipeline/run.hpp"
#include "local/scope.hpp"

namespace orvane::local::pipeline {

// One output document per group, keys alike by `bson::value_text`, in order
// of first appearance. Grouping only reads its input, so it takes the
// documents in place as well.
Result<Rows> apply_group(Rows rows, const Json& spec, Scope& scope);
Result<Rows> apply_group(const DocRefs& docs, const Json& spec, Scope& scope);

}  // namespace orvane::local::pipeline
