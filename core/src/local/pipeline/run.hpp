// The local aggregation pipeline: the stage loop and its entry over one
// collection of the snapshot.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"

namespace orvane::local::pipeline {

// The documents flowing through a pipeline; each stage takes the list and
// yields the next one.
using Rows = Json::array_t;
// Documents read in place from the snapshot: the stages that only keep,
// drop or reorder documents work on these before anything is copied.
using DocRefs = std::vector<const Json*>;

inline const Json& doc_of(const Json& row) { return row; }
inline const Json& doc_of(const Json* row) { return *row; }

// Runs `stages` over the documents of collection `name`; the result is an
// array. The snapshot is only read: lookups read their foreign collections
// from it as passed.
Result<Json> run(const Json& collections, std::string_view name, std::span<const Json> stages, Env& env);

// The stage loop, entered again by $facet and by the pipeline form of
// $lookup; `scope` holds the variables in force.
Result<Rows> run_stages(const Json& snapshot, Rows rows, std::span<const Json> stages, Scope& scope);

// The same over documents that stay where they are (the snapshot's): the
// leading stages that only keep, drop, reorder or group documents copy
// nothing they drop.
Result<Rows> run_stages_in_place(const Json& snapshot, DocRefs docs, std::span<const Json> stages, Scope& scope);

// The leading stages of `stages` that only keep, drop or reorder documents
// ($match, $sort, $skip, $limit), applied to the documents where they are;
// `stages` is left at the first stage of any other kind or shape.
Result<DocRefs> keep_in_place(DocRefs docs, std::span<const Json>& stages, Scope& scope);

// What follows keep_in_place: a $group at the head of `stages` reads the
// kept documents where they are, otherwise they are copied; then the rest of
// the stages.
Result<Rows> after_in_place(const Json& snapshot, const DocRefs& kept, std::span<const Json> stages, Scope& scope);

// An array value holding `rows`, moved.
Json to_array(Rows rows);

}  // namespace orvane::local::pipeline
