// Read statements: the helpers the SELECT translators share, the find and
// count statements, and the read dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/ir.hpp"
#include "dialect/locate.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::select {

// The read side's column resolver: every key maps through field_column_ref.
filter::ColumnResolver col_fn(const schema::Schema& model);

// The included keys of a projection in ascending order, or every declared
// field when it includes none.
std::vector<std::string> projection_fields(const schema::Schema& model, const Json* projection);
// Every projection is accepted: an undeclared name reads a column of its
// physical name, which the engine refuses if the table lacks it.
Status check_projection_supported(const schema::Schema& model, const Json* projection);

// The LIMIT/OFFSET tail and its parameters (limit first); `counter` holds
// the placeholders written before it.
struct LimitOffset {
  std::string sql;
  std::vector<Json> params;
};
LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter);

// The field counted by {"$cond": [{"$eq": [{"$ifNull": ["$f", …]}, null]}, 0, 1]}.
std::optional<std::string> count_field_pattern(const Json& expression);

// One SELECT of the model's rows with a row shape (find and findOne).
Result<std::vector<ir::SqlStmt>> translate_find(Backend backend, const LocatedModel& located, const Json& filter,
                                                const Json* projection, std::vector<std::string>& warnings);
// The one column of the count statement, named alike on every engine (each
// would name a bare COUNT(*) its own way).
inline constexpr std::string_view kCountAlias = "count";
// One SELECT COUNT(*) of the rows the filter keeps, under kCountAlias.
Result<std::vector<ir::SqlStmt>> translate_count(Backend backend, const LocatedModel& located, const Json& filter,
                                                 std::vector<std::string>& warnings);

// The read dispatcher: locates the command's model and hands the command to
// the translator of its kind.
Result<std::vector<ir::SqlStmt>> translate_select(Backend backend, const Json& command,
                                                  const schema::registry::Registry& registry,
                                                  std::vector<std::string>& warnings,
                                                  std::vector<ir::UnsupportedEntry>& unsupported);

}  // namespace orvane::dialect::select
