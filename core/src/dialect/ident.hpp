// Identifiers that come from outside (field keys, projection names,
// collections, qualifiers) checked before they are quoted into SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "error.hpp"

namespace orvane::dialect {

// The quoted physical column of a logical name. Refused when the physical
// name is empty (the name holds only non-ASCII text or separators), holds
// NUL, or is longer than the dialect keeps.
Result<std::string> checked_pcol(Backend backend, std::string_view logical);
// The identifier quoted as it stands (a result alias, a qualifier); refused
// when it is empty, holds NUL, or is longer than the dialect keeps.
Result<std::string> checked_ident(Backend backend, std::string_view ident);
// `Backend::qualified_table` after both checks on the table and the
// qualifier in use.
Result<std::string> checked_table(Backend backend, const std::optional<std::string>& database,
                                  const std::optional<std::string>& schema, std::string_view table);

}  // namespace orvane::dialect
