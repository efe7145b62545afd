// The SQL dialect a statement is written for, and the operations whose text
// differs between dialects; every difference is read from the dialect's
// BackendTraits row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "naming/ident_limit.hpp"

namespace orvane::dialect {

struct BackendTraits;

struct Backend {
  enum Kind : std::uint8_t { MySql, Postgres, Sqlite };

  Kind kind;

  constexpr Backend(Kind k) : kind(k) {}  // implicit: Backend::MySql is a Backend
  constexpr bool operator==(const Backend&) const = default;

  // The dialect named by `name` in any letter case: "mysql"; "pg", "postgres"
  // or "postgresql"; "sqlite". Names are not trimmed.
  static Result<Backend> parse(std::string_view name);

  // The name a reply shows: "mysql", "postgres" or "sqlite".
  std::string_view name() const;
  const BackendTraits& traits() const;
  // The longest table or column name the dialect keeps whole.
  naming::IdentLimit ident_limit() const;

  // The identifier in the dialect's quotes, the quote character doubled
  // inside; no physical-name conversion.
  std::string quote_ident(std::string_view ident) const;
  // The quoted physical column of a logical field name.
  std::string pcol(std::string_view logical) const;
  // The quoted physical table, qualified by the schema (PostgreSQL) or the
  // database (MySQL, SQLite) when that qualifier is present and not empty.
  std::string qualified_table(const std::optional<std::string>& database, const std::optional<std::string>& schema,
                              std::string_view table) const;
  // The scalar at `segments` below a JSON column, as text. Fails, writing
  // nothing, on the first segment that is not a valid path segment.
  Result<std::string> json_extract_scalar(std::string_view column, const std::vector<std::string>& segments) const;
  // Appends the placeholder of the n-th (1-based) bound parameter.
  void placeholder(std::string& out, std::size_t n) const;
};

}  // namespace orvane::dialect
