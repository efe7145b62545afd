// Projection of found documents: inclusion and exclusion by dotted paths,
// with the special rule for `_id`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"

namespace orvane::local::value {

// The document shaped by the projection object; `doc` is only read.
Result<Json> apply_projection(const Json& doc, const Json& projection);
Result<Json> apply_projection(const Json& doc, const Json& projection, Env& env);

// The part of `value` that one dotted path reaches, nested as in `value`:
// arrays keep the elements that yield something; nothing when the path
// reaches nothing. The empty path gives a copy of `value`.
Result<std::optional<Json>> project_include(const Json& value, std::string_view path, Env& env);
Result<std::optional<Json>> project_included(const Json& value, std::span<const std::string_view> segments,
                                             Env& env);
// The part of `value` that the dotted paths reach together, cut as an
// inclusion projection of all of them cuts it; nothing when they reach
// nothing.
Result<std::optional<Json>> project_paths(const Json& value, std::span<const std::string> paths, Env& env);

}  // namespace orvane::local::value
