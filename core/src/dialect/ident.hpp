// Identifiers that come from outside (field keys, projection names,
// collections, qualifiers) checked before they are quoted into SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "naming/canonical.hpp"
#include "schema/definition.hpp"

namespace orvane::dialect {

using naming::canonical::kPresenceColumn;
inline constexpr std::string_view kPresentColumn = kPresenceColumn;

// The quoted physical column of a field name of `model`. Refused when the
// physical name is empty (the name holds only non-ASCII text or
// separators), holds NUL, or is longer than the dialect keeps; and when the
// name reaches a column that is not what a document store would read under
// it: a declared field's column under another spelling ("EMAIL", "email ",
// "secret_key" for secretKey), or the presence column in any case (SQLite
// and MariaDB compare column names without regard to case). A declared
// field whose name holds "," is refused too: the presence list, a
// comma-separated text, cannot record it.
Result<std::string> checked_pcol(Backend backend, const schema::Schema& model, std::string_view logical);
// Refuses a name holding ",": the presence list, a comma-separated text,
// can neither record it nor be searched for it.
Status check_listable_name(std::string_view name);
// Refuses a caller's name that SQL would read from another column than a
// document store reads under it: a declared field's column under another
// spelling, or the presence column. Names that reach no column pass.
Status check_field_name(const schema::Schema& model, std::string_view logical);
// The identifier quoted as it stands (a result alias, a qualifier); refused
// when it is empty, holds NUL, or is longer than the dialect keeps.
Result<std::string> checked_ident(Backend backend, std::string_view ident);
// `Backend::qualified_table` after both checks on the table and the
// qualifier in use.
Result<std::string> checked_table(Backend backend, const std::optional<std::string>& database,
                                  const std::optional<std::string>& schema, std::string_view table);

}  // namespace orvane::dialect
