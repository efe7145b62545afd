// Names that normalise alike, or to a reserved declaration key, are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace orvane::naming::conflict {

// The canonical words joined without a separator.
std::string norm_key(std::string_view name);
Status detect_conflicts(const std::vector<std::string>& names);

}  // namespace orvane::naming::conflict
