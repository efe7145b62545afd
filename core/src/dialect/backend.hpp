// The SQL dialects that plans can be translated into, and their names.
#pragma once

#include <string_view>

#include "error.hpp"

namespace orvane::dialect {

enum class Backend { MySql, Postgres, Sqlite };

// The dialect named by the text in any letter case ("pg", "postgres" and
// "postgresql" all name PostgreSQL); a refusal shows the text as given.
Result<Backend> parse_backend(std::string_view text);
// The name a backend is shown by: "mysql", "postgres" or "sqlite".
std::string_view backend_name(Backend backend);

}  // namespace orvane::dialect
