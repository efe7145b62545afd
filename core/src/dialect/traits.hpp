// The one place where the SQL dialects differ: a constant row of data and
// writer functions per dialect, read by every translator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/lex_rules.hpp"

namespace orvane::dialect {

struct BackendTraits {
  std::string_view name;             // the name a reply shows
  char quote_open, quote_close;      // identifier quotes; quote_close is doubled inside
  bool qualify_by_schema;            // tables are qualified by schema (else by database)
  // Appends the placeholder of the n-th (1-based) parameter.
  void (*placeholder)(std::string& out, std::size_t n);
  // Appends the scalar text at already validated `segments` below `column`.
  void (*json_access)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  // Turns SQL text holding JSON text (a column or a placeholder) into a value
  // the dialect compares as JSON: "{}" is replaced by the operand.
  std::string_view json_value;
  // Whether both sides of a JSON comparison go through `json_value`; where
  // the column type already compares as JSON only the right side does.
  bool json_value_both_sides;
  // How hand-written SQL text is lexed (strings, identifiers, comments).
  const LexRules* lex;
};

const BackendTraits& traits_of(Backend backend);

}  // namespace orvane::dialect
