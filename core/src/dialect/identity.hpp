// The `_id` values a text key column holds alike on every engine.
#pragma once

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::dialect {

// Whether `model` keeps `_id` in a text column: unless `_id` is declared a
// number (an autoincrement one included).
bool id_is_text(const schema::Schema& model);

// Refuses an `_id` value that a text key column spells differently on each
// engine, or spells as a text `_id` is spelled: a boolean (true is "1" on
// SQLite and MariaDB, "true" on PostgreSQL), a double (1e300 is "1.0e+300",
// "1e+300" or "1e300"; 5.0 is "5.0" beside the integer 5's "5") and an
// integer past the signed 64-bit range. An integer within it is the text of
// its digits on every engine, one key with that text.
Status check_text_identity(const Json& id);

}  // namespace orvane::dialect
