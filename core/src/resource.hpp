// Resource addresses: content paths, external-URL detection and URL
// composition from a small address configuration.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::resource {

Result<std::string> content_path(std::string_view reference);
bool is_external_url(std::string_view reference);
std::string percent_encode(std::string_view text);
std::string scalar_to_string(const Json& value);
std::string render(std::string_view tmpl, const std::map<std::string, std::string>& vars);
Result<std::string> compose_url(std::string_view reference, const Json& cfg);

}  // namespace orvane::resource
