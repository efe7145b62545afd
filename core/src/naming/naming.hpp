// Naming targets (databases and languages) and translation into their style.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace orvane::naming {

enum class Target { MySql, Postgres, Sqlite, Mongo, Node, Java, CSharp, Rust, Go, Python };

Result<Target> target_from_str_or_err(std::string_view text);
std::string translate(std::string_view logical, Target target);
Result<std::string> translate_by_str(std::string_view logical, std::string_view target);

}  // namespace orvane::naming
