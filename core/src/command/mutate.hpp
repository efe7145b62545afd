// Shared pieces of the write planners that act on existing documents.
#pragma once

#include "json.hpp"

namespace orvane::command::mutate {

// Whether the condition selects every document: null, an empty array, or an
// object that is empty or whose every value is an empty array ({"a": []}).
// Booleans, numbers and strings are not blank.
bool is_blank_condition(const Json& condition);

}  // namespace orvane::command::mutate
