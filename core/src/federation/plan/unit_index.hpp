// Where each fetch unit of a federated plan sits among the plan's units.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "json.hpp"
#include "text.hpp"

namespace orvane::federation::plan {

// Unit key → position in `sources`. Units without a string `key` are left
// out; when two units share a key the later one wins. A non-array gives an
// empty map.
using UnitIndex = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;
UnitIndex unit_index(const Json& sources);

}  // namespace orvane::federation::plan
