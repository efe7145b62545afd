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

  // Conditions that hold never / always; PostgreSQL takes only booleans.
  std::string_view always_false, always_true;
  // A bound value in a floating-point context ("{}" is the placeholder);
  // empty where the placeholder stands alone.
  std::string_view float_param;
  // "column differs from value", true when one side is NULL and the other
  // not: negations keep rows whose field is null or missing.
  std::string_view null_safe_ne;
  // Regular-expression match, case-sensitive and case-insensitive; an empty
  // insensitive form means the dialect cannot ignore case.
  std::string_view regex_match, regex_match_ci;
  // Whether the case mode travels inside the bound pattern ("(?i)" or
  // "(?-i)"), so the column's collation cannot decide it.
  bool regex_inline_case;
  // Membership of a scalar in a JSON array column: "{}" the column, then the
  // placeholder; the parameter is bound as `membership_param` says.
  std::string_view json_membership;
  enum class MembershipParam : unsigned char { JsonText, JsonArrayText, Value } membership_param;

  // Paths inside JSON columns. `json_type_at` writes the type name of the
  // value at the path (SQL NULL where the path is missing); `json_typed_at`
  // the value read as the given kind; `json_text_at` the JSON text of the
  // value, which row restoration parses.
  void (*json_type_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  void (*json_typed_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                        int kind);
  void (*json_text_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  // The type names `json_type_at` gives, as SQL literals, per JsonKind.
  std::string_view json_type_names[4];

  // The LIMIT that stands for "no limit" before an OFFSET (empty where
  // OFFSET stands alone).
  std::string_view no_limit;

  // Longest identifier the dialect keeps whole (0: no limit), counted in
  // bytes or in characters; longer names would be cut silently.
  std::size_t ident_limit;
  bool ident_limit_in_chars;

  // How hand-written SQL text is lexed (strings, identifiers, comments).
  const LexRules* lex;

  // ORDER BY direction words. Nulls come first ascending and last
  // descending on every dialect; PostgreSQL has to be told so.
  std::string_view order_asc, order_desc;
  // The floating-point type AVG casts its operand to.
  std::string_view avg_float_type;
  // Appends the ORDER BY item(s) for the value at validated `segments` below
  // `column`, numbers ordered as numbers; `dir` is `order_asc` or `order_desc`.
  void (*json_order_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                        std::string_view dir);
};

// The kinds a value inside a JSON column is compared as; indexes
// `json_type_names`.
enum JsonKind : int { kJsonNumber = 0, kJsonString = 1, kJsonBool = 2, kJsonNull = 3 };

const BackendTraits& traits_of(Backend backend);

}  // namespace orvane::dialect
