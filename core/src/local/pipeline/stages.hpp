// The stages of the local pipeline that work document by document: $match,
// $skip, $limit, $project, $unwind, $addFields/$set and $replaceRoot.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "local/pipeline/run.hpp"
#include "local/scope.hpp"

namespace orvane::local::pipeline {

// A stage's argument read as a count: integers, and floats without a
// fraction, saturating at the signed 64-bit maximum; `label` names the stage.
Result<std::uint64_t> usize_of(std::string_view label, const Json& value);

// Keep, drop or reorder documents; `List` is Rows or DocRefs.
template <class List>
Result<List> apply_match(List rows, const Json& filter, Scope& scope);
template <class List>
Result<List> apply_skip(List rows, const Json& value);
template <class List>
Result<List> apply_limit(List rows, const Json& value);
Result<Rows> apply_project(Rows rows, const Json& spec, Scope& scope);
Result<Rows> apply_unwind(Rows rows, const Json& spec);
// `key` is the stage's name as written ("$addFields" or "$set").
Result<Rows> apply_add_fields(Rows rows, const Json& fields, std::string_view key, Scope& scope);
Result<Rows> apply_replace_root(Rows rows, const Json& spec, Scope& scope);

}  // namespace orvane::local::pipeline
