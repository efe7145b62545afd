// The caller's condition put behind the row conditions that the access rules
// add (owner, RBAC row condition, the document a probe judged), so that no
// executor runs it on a row those conditions leave out.
//
// An executor that reads "$and" in order and stops at the first false
// operand (the local evaluator, mongomock) never reaches the caller's part on
// such a row once the row conditions come first. A store whose optimizer may
// reorder "$and" could still evaluate a caller's "$expr" there, and an
// expression that fails fails the whole read; so each "$expr" of the caller
// becomes {"$cond": [<row conditions as an expression>, <expr>, false]},
// which no executor evaluates past a false test.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json.hpp"

namespace orvane::row_guard {

// An aggregation expression that holds exactly on the documents that meet
// every condition of `rows` under a document store's query rules: flat
// equalities on top-level fields (a stored null included), combined by
// "$and" and "$or", as the owner and RBAC row conditions are built. nullopt for any other shape (a dotted
// key, an operator, a structured value), whose query reading an expression
// cannot mirror on every store.
std::optional<Json> expression_of(std::span<const Json> rows);

// A row condition's test that a field holds a stored null:
// {"$eq": null, "$exists": true}. {field: null} alone matches a missing field
// too on a document store, and only a stored null on the local evaluator and
// SQL; with "$exists" every executor reads it alike.
Json stored_null();
bool is_stored_null(const Json& value);

// The top-level fields the row conditions test (keys outside "$and" and
// "$or"), each once.
std::vector<std::string> fields_tested(const Json& rows);

// An expression true on every document that reads each of `fields`: a
// "$match" guarded by it cannot be moved ahead of a stage that rewrites one
// of them, on any store, while the caller's expression keeps its answer there.
Json reading(const std::vector<std::string>& fields);

// Turns each "$expr" of the condition, at its top and inside "$and", "$or"
// and "$nor", into {"$cond": [guard, <expr>, false]}.
void guard_exprs(Json& condition, const Json& guard);

// {"$and": [rows..., caller]}, the caller's "$expr" guarded by the rows when
// they have an expression form. `rows` is not empty.
Json behind(Json::array_t rows, Json caller);
Json behind(Json row, Json caller);

// The row conditions as one: alone, or under "$and". `rows` is not empty.
Json all_rows(Json::array_t rows);

// Appends the caller's condition to a list whose elements from `first_row`
// on are row conditions, its "$expr" guarded by them.
void append_behind(Json::array_t& conditions, std::size_t first_row, Json caller);

}  // namespace orvane::row_guard
