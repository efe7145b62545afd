// The one place where the SQL dialects differ: a constant row of data and
// writer functions per dialect, read by every translator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "json.hpp"
#include "naming/ident_limit.hpp"
#include "dialect/lex_rules.hpp"
#include "dialect/read_rules.hpp"

namespace orvane::dialect {

// The session variable in which MySQL's upsert keeps whether the existing
// row met the guard, read when the row is read back.
inline constexpr std::string_view kUpsertGuardVar = "@__ov_guard";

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
  // Equality of a text with a bound text where "=" alone is not byte for
  // byte: "{}" the text, the placeholder, the text again and a second
  // placeholder bound to the same value. Empty where "=" already is.
  std::string_view text_equals;
  // Regular-expression match, case-sensitive and case-insensitive; an empty
  // insensitive form means the dialect cannot ignore case.
  std::string_view regex_match, regex_match_ci;
  // What goes before the bound pattern when $options holds "i", and when it
  // does not: the case mode travels inside the pattern where the match has
  // no flag of its own (the host's REGEXP function) or where the column's
  // collation would decide it otherwise.
  std::string_view regex_case_on, regex_case_off;
  // Whether the engine reads ".", "^", "$", "\b", "\Z" and the leading
  // "(?m)" and "(?s)" as PCRE does (the local evaluator's engine): MariaDB's
  // PCRE and Python's re (the host's REGEXP) do, and take the "m" and "s"
  // options inside the pattern; PostgreSQL's expressions do not (its "."
  // matches a newline, its "$" no newline before the end, its "\b" is a
  // backspace), so the pattern is rewritten into what PCRE would match.
  bool regex_reads_pcre_lines;
  // The text at a JSON path as compared by "=", "<>", IN and the ranges,
  // "{}" the typed read; empty where the read compares bytes already.
  // MariaDB's JSON type keeps utf8mb4_bin whatever the table's collation, a
  // PAD SPACE collation under which "x " equals "x" and orders as it.
  std::string_view json_text_compared;
  // Membership of a scalar in a JSON array column: "{}" the column, then the
  // placeholder, then the `json_type_names` of the operand's kind (for a
  // dialect that must test the element's type itself); the parameter is
  // bound as `membership_param` says.
  std::string_view json_membership;
  enum class MembershipParam : unsigned char { JsonText, Value } membership_param;
  // Whether the text "{}" holds the bound text "{}" (in that order), byte
  // for byte: no wildcard, no case or accent folding by any collation.
  std::string_view holds_text;

  // Paths inside JSON columns. `json_type_at` writes the type name of the
  // value at the path (SQL NULL where the path is missing); `json_typed_at`
  // the value read as the given kind.
  void (*json_type_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  void (*json_typed_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                        int kind);
  // The type names `json_type_at` gives, as SQL literals, per JsonKind.
  std::string_view json_type_names[4];
  // Whether the JSON functions end a text value at its first NUL (SQLite's
  // json_extract and json_each do): an operand holding one never equals
  // what they give, whatever is stored.
  bool json_text_ends_at_nul;

  // The LIMIT that stands for "no limit" before an OFFSET (empty where
  // OFFSET stands alone).
  std::string_view no_limit;

  // The most parameters one statement may bind (0: none the translation
  // can know of); a statement past it is refused, naming the limit, rather
  // than failing in the driver.
  std::size_t max_params;
  // The largest integer a parameter may hold; a larger one is refused,
  // naming the limit, rather than failing in the driver.
  std::uint64_t max_param_integer;

  // Longest identifier the dialect keeps whole; longer names would be cut
  // silently.
  naming::IdentLimit ident_limit;

  // How hand-written SQL text is lexed (strings, identifiers, comments).
  const LexRules* lex;
  // Bytes a comment of hand-written SQL may not hold. The dialect's common
  // drivers format the whole text on the client ("?" becomes "%s", "%"
  // starts a format), reading comments as they read code: a value put into
  // a comment there would end it and run as code.
  std::string_view comment_refused;
  // Where those drivers format the text on the client, the lexical rules of
  // a server session that reads backslashes in strings the other way: a
  // placeholder that reading finds elsewhere (or not at all) would take its
  // value as code. Null where values travel apart from the text.
  const LexRules* lex_other_escapes;
  // How hand-written text marks its positional values: "?" in order
  // (MySQL); "?" in order, "?NNN" by number or a variable ("$a", "@a",
  // ":a") by its first place (SQLite); or "$n" by number (PostgreSQL, where
  // "?" is an operator).
  enum class PositionalMarks : unsigned char { Ordered, OrderedNumberedOrNamed, Numbered } positional_marks;
  // What a hand-written read may call or run without counting as a write.
  const ReadRules* reads;

  // ORDER BY direction words. Nulls come first ascending and last
  // descending on every dialect; PostgreSQL has to be told so.
  std::string_view order_asc, order_desc;
  // The floating-point type AVG casts its operand to.
  std::string_view avg_float_type;
  // A SUM or AVG result, refused where no store could hold it, as the local
  // evaluator refuses it: a total past the doubles' range (which MariaDB
  // would give as 0 and SQLite as an infinity, read back as null), or an
  // exact total past the signed 64-bit range (which PostgreSQL and MariaDB
  // would give whole). Every "{}" is the aggregate, which binds nothing.
  std::string_view checked_total;
  // The sum an $inc writes, refused past the doubles' range (SQLite would
  // store an infinity, read back as null); "{}" is the sum, written once.
  std::string_view checked_increment;
  // The aggregates giving the smallest and largest of boolean values, false
  // before true (PostgreSQL has no MIN or MAX of a boolean).
  std::string_view bool_min, bool_max;
  // Appends the ORDER BY item(s) for the value at validated `segments` below
  // `column`, numbers ordered as numbers; `dir` is `order_asc` or `order_desc`.
  void (*json_order_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                        std::string_view dir);

  // ---- writes
  // Text concatenation: "{}" the left operand, then the right one.
  std::string_view text_concat;
  // The row lock a read-before-write takes (empty where the whole database
  // is locked by the writing transaction).
  std::string_view lock_suffix;
  // How findOneAndUpdate reaches its one row: a RETURNING UPDATE over an
  // "_id = (SELECT … LIMIT 1)" scalar subquery, evaluated once, or (where
  // UPDATE cannot read its own table in a subquery) the "_id" kept in a
  // session variable.
  enum class OneRowForm : unsigned char { Subquery, SessionVariable } one_row_form;
  // Whether the row as it was comes back from one statement (a CTE beside
  // the write); otherwise from a SELECT that runs just before it.
  bool before_in_cte;
  // Whether an INSERT may alias its table ("INSERT INTO x AS t"), which the
  // conflict clause then reads the existing row through.
  bool insert_alias;
  // Appends the clause that replaces the listed columns of an existing row
  // by the inserted ones (quoted names; `id` the quoted key column).
  void (*replace_on_conflict)(std::string& out, std::string_view id, const std::vector<std::string>& columns);
  // Appends the conflict clause of an upsert: `target` the quoted key
  // columns, `assignments` (column, expression) pairs, `guard` a condition
  // on the existing row that must hold for it to change (empty: none). A
  // clause that cannot skip the update keeps the guard's outcome, 1 or 0, in
  // kUpsertGuardVar.
  void (*upsert_clause)(std::string& out, const std::vector<std::string>& target,
                        const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view guard);
  // DELETE of the table "{}" under the alias t.
  std::string_view delete_head;
  // Whether a write statement can hand back rows (RETURNING).
  bool has_returning;
  // Whether `upsert_clause` writes the guard before the assignments.
  bool upsert_guard_first;
};

// The kinds a value inside a JSON column is compared as; indexes
// `json_type_names`.
enum JsonKind : int { kJsonNumber = 0, kJsonString = 1, kJsonBool = 2, kJsonNull = 3 };

const BackendTraits& traits_of(Backend backend);

// Appends the value at validated `segments` below the JSON `column` read as
// `kind`, SQL NULL for a value of any other JSON type:
// "CASE WHEN <type> IN (<names>) THEN <typed value> END".
void append_json_scalar_of_kind(const BackendTraits& traits, std::string& out, std::string_view column,
                                const std::vector<std::string>& segments, int kind);

// Whether one statement's values are within what the dialect binds: their
// number (max_params) and the integers they hold (max_param_integer). The
// same for planned and hand-written statements.
Status check_bound_params(const BackendTraits& traits, const Json::array_t& params);

// The $sum of `operand` (a column): 0 where no value is a number, refused
// past the range every store holds (checked_total).
std::string sum_of(const BackendTraits& traits, std::string_view operand);
// The $avg of `operand`, computed in floating point, likewise.
std::string avg_of(const BackendTraits& traits, std::string_view operand);

}  // namespace orvane::dialect
