// Schema definitions derived from database catalogue rows: one definition per
// table, its columns as fields, its foreign keys as to-one relations and
// their reverses as to-many relations of the referenced tables.
#pragma once

#include "dialect/backend.hpp"
#include "json.hpp"

namespace orvane::dialect::catalogue {

// `rows` holds the lists "tables", "columns", "fks" (and "indexes", unused);
// a missing or non-array list is empty. The result is an array of
// definitions in ascending byte order of table name. Never fails; the
// backend does not change the result.
Json schema_def_from_rows(const Json& rows, Backend backend);

}  // namespace orvane::dialect::catalogue
