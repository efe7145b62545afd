// Shared pieces of the write planners on existing documents.
#include "command/mutate.hpp"

#include <algorithm>

namespace orvane::command::mutate {

bool is_blank_condition(const Json& condition) {
  if (condition.is_null()) return true;
  if (condition.is_array()) return condition.empty();
  if (!condition.is_object()) return false;
  return std::all_of(condition.begin(), condition.end(),
                     [](const Json& value) { return value.is_array() && value.empty(); });
}

}  // namespace orvane::command::mutate
