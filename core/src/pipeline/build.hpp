// Pipeline assembly helpers: replacing a stage of a caller's raw pipeline and
// flattening object-field selections into dotted field names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

namespace orvane::pipeline::build {

// Replaces the first stage that has a member `key` with {key: value}, or
// appends {key: value} when there is none.
void override_or_append(std::vector<Json>& stages, std::string_view key, Json value);

// Turns each selected relation that names a declared object field with
// nested declarations into "field.sub" entries of `fields`, and removes it
// from `relations`. One level only: the entry's own parameters and nested
// selections are dropped.
void flatten_object_fields_impl(std::vector<std::string>& fields, ast::RelList& relations,
                                const schema::Schema& schema);

}  // namespace orvane::pipeline::build
