// The refusals of operators no executor runs, in one wording on every
// executor: what is refused and what to write instead.
#pragma once

#include <string>
#include <string_view>

namespace orvane::refusal {

// A filter operator on `field`, and what to write instead of it.
std::string filter_operator(std::string_view op, std::string_view field);
std::string filter_operator_instead(std::string_view op, std::string_view field);

// A key at the top of a condition other than "$and", "$or", "$nor" and field
// names ("$expr" too, where the executor does not evaluate expressions).
std::string top_operator(std::string_view op);

// An update operator, or a field name where an operator belongs.
std::string update_operator(std::string_view op);

}  // namespace orvane::refusal
