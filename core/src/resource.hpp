// Resource addresses: content paths, external-URL detection and URL
// composition from a small address configuration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::resource {

// Template variables: name to the text that replaces "{name}".
using Vars = std::map<std::string, std::string, std::less<>>;

// objects/<first two bytes>/<reference>. A reference that could leave the
// store or change a URL built from it (a leading ".", or any byte outside
// A-Z a-z 0-9 - _ . ~) is refused, as is one shorter than two bytes.
Result<std::string> content_path(std::string_view reference);
// Whether the reference, white space trimmed and ASCII lower-cased, begins
// with http://, https:// or data:.
bool is_external_url(std::string_view reference);
// Every UTF-8 byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// true/false, compact JSON of a number, a string as it is; "" for the rest.
std::string scalar_to_string(const Json& value);
// Replaces each "{name}" whose name is in vars; others are kept verbatim.
std::string render(std::string_view tmpl, const Vars& vars);
Result<std::string> compose_url(std::string_view reference, const Json& cfg);

}  // namespace orvane::resource
