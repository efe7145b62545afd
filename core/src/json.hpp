// The JSON value type shared by every module: objects keep their keys in
// ascending byte order, numbers are int64, uint64 or double.
#pragma once

#include <nlohmann/json.hpp>

namespace orvane {
using Json = nlohmann::json;
}  // namespace orvane
