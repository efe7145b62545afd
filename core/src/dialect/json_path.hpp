// JSON path segments: which segments are accepted, and how a list of them is
// written as a "$" path and as a PostgreSQL text-array element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "error.hpp"

namespace orvane::dialect {

// A segment may hold only ASCII letters and digits, "_", "-" and CJK
// ideographs (U+4E00..U+9FFF); paths land inside SQL string literals, so
// nothing else is let through.
Status validate_json_path_seg(std::string_view segment);

// Every segment of the path below a JSON column that `key` names (as the
// caller wrote it, for messages), validated, and readable by the backend's
// JSON paths.
Status validate_json_path(Backend backend, std::string_view key, const std::vector<std::string>& segments);

// "$" followed by ".segment" per segment, each validated first. A segment
// that is not a plain identifier (leading digit, "-", non-ASCII) is written
// as a double-quoted key, the form every dialect reads as a member name.
Result<std::string> json_path_dollar(const std::vector<std::string>& segments);
void append_json_path_dollar(std::string& out, const std::vector<std::string>& segments);  // segments pre-validated

// One element of a PostgreSQL array literal: bare when that is unambiguous,
// otherwise double-quoted with quotes and backslashes escaped.
std::string pg_array_literal_seg(std::string_view segment);

}  // namespace orvane::dialect
