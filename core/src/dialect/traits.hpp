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
#include "dialect/regex.hpp"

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
  // Appends a second placeholder of the n-th parameter, which names it by
  // its number; null where a placeholder is one value in text order (the
  // drivers' "?" formatted on the client), so the value is bound again.
  void (*placeholder_again)(std::string& out, std::size_t n);
  // Appends the scalar text at already validated `segments` below `column`.
  void (*json_access)(std::string& out, std::string_view column, const std::vector<std::string>& segments);

  // Conditions that hold never / always; PostgreSQL takes only booleans.
  std::string_view always_false, always_true;
  // A bound value in a floating-point context ("{}" is the placeholder);
  // empty where the placeholder stands alone.
  std::string_view float_param;
  // "column differs from value", true when one side is NULL and the other
  // not: negations keep rows whose field is null or missing.
  std::string_view null_safe_ne;
  // Equality of a text with a bound text where "=" alone is not byte for
  // byte: "{}" the text, the placeholder, the text again and the value's
  // placeholder once more (`placeholder_again`, or a second parameter bound
  // to the same value). Empty where "=" already is.
  std::string_view text_equals;
  // Regular-expression match: "{}" the text, then the bound pattern.
  std::string_view regex_match;
  // Where a search past the engine's match limit gives a warning and no
  // match (MariaDB's warning 1139), a pattern ("{}" the rewritten one) that
  // matches exactly where that one matches nowhere: a search stopped by the
  // limit gives no match for both, which no text does otherwise, and fails
  // the statement (`refuse_row`). Empty where the engine fails the
  // statement itself or has no such limit.
  std::string_view regex_nowhere;
  // How a pattern is written for the engine's own regular expressions,
  // which then match what the local evaluator's PCRE matches; null where
  // the match is the host's function (SQLite's REGEXP), which gets the
  // pattern as written, the options as a leading "(?i)" and "(?ms)".
  const regex::Syntax* regex_syntax;
  // The text at a JSON path as compared by "=", "<>", IN and the ranges,
  // "{}" the typed read; empty where the read compares bytes already.
  // MariaDB's JSON type keeps utf8mb4_bin whatever the table's collation, a
  // PAD SPACE collation under which "x " equals "x" and orders as it.
  std::string_view json_text_compared;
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
  // JSON integers below 2^bits in magnitude are read exactly; larger ones as
  // doubles, which tell 2^53 + 1 from 2^53 no more (MariaDB reads every JSON
  // number as a double, SQLite an integer past the signed 64-bit range).
  int json_exact_integer_bits;
  // Whether a JSON double is kept as its shortest decimal and read as that
  // decimal (jsonb's numeric: 2^60 as 1152921504606847000), which an
  // integer of that value could be too: past 2^53 a stored double and a
  // stored integer are then told apart by no reading.
  bool json_double_as_shortest;
  // Where it is: the exact value of the double whose shortest decimal the
  // exact JSON number "{}" (written six times) is, past 2^53; NULL where it
  // is no such decimal. Differing from the number, it may stand for either.
  std::string_view json_shortest_double;
  // Whether the JSON functions end a text value at its first NUL (SQLite's
  // json_extract and json_each do): an operand holding one never equals
  // what they give, whatever is stored.
  bool json_text_ends_at_nul;
  // Whether a JSON path reaches a key that begins with "-": MariaDB's finds
  // none, quoted or not, so {"meta.-1": …} would read nothing there.
  bool json_path_reads_dash_key;
  // Whether the driver hands a JSON column back as the value it holds
  // (psycopg decodes jsonb) rather than as JSON text to parse: a stored
  // JSON string then arrives as a plain text, which read as JSON text would
  // become another value ("[1,2]" an array, "1" a number).
  bool json_cells_decoded;

  // Values a path inside a JSON column reaches through arrays: an array met
  // on the way is read by its objects (and, by a segment that is a
  // position, by its element there), one met at the end by its elements.
  // Where the engine reads SQL/JSON paths in lax mode, which enters arrays
  // so, a path of keys alone is one call, and the values a walk of the
  // path reaches are tested by one each: "{}" the column (or the value
  // reached), then the path text, then (`json_path_match`) the placeholder
  // of the bound variables, a JSON object. Empty elsewhere.
  std::string_view json_path_match, json_path_reach;
  // There too, a FROM item of one row per value a path reaches: "{}" the
  // JSON value, then the path text, then the alias; its column "v" the
  // value, an array reached as itself.
  std::string_view json_path_values;
  // A path through a segment that names a position is walked a step at a
  // time, and elsewhere, and for what a SQL/JSON path cannot test (a
  // regular expression), the values are rows of a subquery too, each step
  // a "spread":
  // `json_spread` appends a FROM item, aliased `alias`, of one row for the
  // JSON value `value` and, where it is an array, one per element (a row
  // for the array itself may stand beside them); `json_spread_type` ("{}"
  // the alias) is the row's JSON type as `json_type_names` and
  // `json_object_type` name it, `json_spread_typed` its value read as a
  // kind, `json_spread_member` the member `segment` of the row's object (a
  // JSON value, NULL where absent).
  void (*json_spread)(std::string& out, std::string_view value, std::string_view alias);
  std::string_view json_spread_type;
  void (*json_spread_typed)(std::string& out, std::string_view alias, int kind);
  void (*json_spread_member)(std::string& out, std::string_view alias, std::string_view segment);
  // A spread of `value` (as `json_spread`'s) with one more row where
  // `value` is an array holding an element at `position`: an object holding
  // that element under `segment`. A segment that names a position is read
  // both ways so, as a key of the objects among the rows.
  void (*json_spread_with_element)(std::string& out, std::string_view value, std::size_t position,
                                   std::string_view segment, std::string_view alias);
  std::string_view json_object_type;
  // A spread row's value as JSON where it is an array or object ("{}" the
  // alias).
  std::string_view json_spread_json;
  // A test that the JSON text "{}" holds no array at all, where a scan of
  // the text answers it at once: such a row reads the path as one value, so
  // the subquery runs only on the rows that hold an array somewhere. Empty
  // where every row takes the subquery (or the SQL/JSON path).
  std::string_view json_text_without_arrays;

  // A bound JSON text "{}" as a value that a JSON column equals ("=") where
  // it would equal it to the local evaluator: numbers by value, an object's
  // members in any order, texts by their characters (jsonb). Empty where
  // "=" of JSON values compares their text, where [1.0] is not [1] nor
  // "\u00e9" "é" (and MariaDB's collation takes "X" for "x"): a whole value
  // is compared part by part there, its type, its size, each scalar by its
  // typed reading, each member of an object found by its key.
  std::string_view json_value;
  // The parts of a JSON value "{}" at a path of positions "{}" (a quoted
  // literal, '$' or '$[0][2]'): its type as `json_type_names`,
  // `json_array_type` and `json_object_type` name it (NULL where the path
  // reaches nothing), its number of elements or members, and
  // (`json_typed_in`) its value read as a kind.
  std::string_view json_type_in, json_size_in;
  void (*json_typed_in)(std::string& out, std::string_view value, std::string_view path, int kind);
  // A FROM item of one row per member of the object at `path` below the
  // JSON `value`, aliased `alias` and read as a spread row is
  // (`json_spread_type`, `json_spread_typed`, `json_spread_json`), and the
  // member's key as its characters ("{}" the alias), escapes undone: a path
  // naming the key would miss a key the stored text writes escaped.
  void (*json_members)(std::string& out, std::string_view value, std::string_view path, std::string_view alias);
  std::string_view json_member_key;
  // The deepest nesting of arrays and objects a stored JSON value may have
  // (0: as deep as the module converts): MariaDB refuses a value nested 32
  // levels, so a write of one is refused before the engine fails it.
  std::size_t json_max_depth;

  // The integer a whole double "{}" (written three times) holds, NULL past
  // the signed 64-bit range; empty where "=" already compares an integer
  // with a double exactly (SQLite). PostgreSQL and MariaDB compare the two
  // as doubles, where 2^53 + 1 equals 2^53.
  std::string_view whole_of_double;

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
  // Which neighbours a placeholder of hand-written text would join into one
  // token: none where a mark stands alone and its value travels apart
  // (SQLite); a name's byte just before it, which "$n" continues
  // (PostgreSQL: "a$1" is one name); anything touching it on either side,
  // where the drivers write the value's text in its place (MySQL).
  enum class MarkJoins : unsigned char { Never, NameBefore, AnyNeighbour } mark_joins;
  // What a hand-written read may call or run without counting as a write.
  const ReadRules* reads;

  // ORDER BY direction words. Nulls come first ascending and last
  // descending on every dialect; PostgreSQL has to be told so.
  std::string_view order_asc, order_desc;
  // The mean of the column "{0}" in floating point. Not AVG
  // where it misleads: PostgreSQL's AVG of doubles also sums their squares,
  // which overflow for values near 1e200 whose mean is in range; MariaDB's
  // AVG compares with a whole number as a decimal of 38 places, so a mean of
  // 1e-40 equals 0.
  std::string_view mean;
  // The mean of a whole-number column as the double nearest its exact sum
  // ("{0}", an integer or a decimal) over its count ("{1}"), rounded once:
  // a sum taken in doubles gives 0 for -2^62, 1 and 2^62.
  std::string_view whole_mean;
  // A sum of whole numbers as a whole number: PostgreSQL and MariaDB sum
  // BIGINT into a decimal, which their drivers hand back as
  // decimal.Decimal. "{}" is the checked sum, within the signed 64-bit range.
  std::string_view whole_total;
  // The column of a field declared a double type as the double each value
  // is, "{}" the column; empty where the column holds doubles. SQLite's
  // NUMERIC keeps 1e16 as the integer 10^16, and a sum of integers would
  // give 10^16 + 1 with 1, a value no double is.
  std::string_view double_column;
  // A SUM or AVG result, refused where no store could hold it, as the local
  // evaluator refuses it: a total past the doubles' range (which MariaDB
  // would give as 0 and SQLite as an infinity, read back as null), or an
  // exact total past the signed 64-bit range (which PostgreSQL and MariaDB
  // would give whole). Every "{}" is the aggregate, which binds nothing.
  std::string_view checked_total;
  // The sum an $inc writes, refused past the doubles' range (SQLite would
  // store an infinity, read back as null); "{}" is the sum, written once.
  std::string_view checked_increment;
  // The same for a whole-number column. SQLite's INTEGER column stores a
  // whole double below 2^63 as an integer, which later $incs add exactly
  // where the local evaluator, holding the double an overflow made, adds
  // doubles: such a double from 2^53 on (below, both add alike) is refused.
  std::string_view whole_increment;
  // The aggregates giving the smallest and largest of boolean values, false
  // before true (PostgreSQL has no MIN or MAX of a boolean).
  std::string_view bool_min, bool_max;
  // Sorts by a path inside a JSON column follow the local evaluator's order:
  // the value at the path, or an array's smallest element. Appends the JSON
  // type (as `json_type_names` and `json_array_type` name them; NULL where
  // the path is missing) and the value at validated `segments` below
  // `column`, read member by member: an array met on the way ends the path.
  void (*sort_type_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  void (*sort_value_at)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  // Appends a FROM item "… AS e" whose rows are the elements of the array
  // at the path, with the type and value of a row.
  void (*sort_elements)(std::string& out, std::string_view column, const std::vector<std::string>& segments);
  std::string_view sort_element_type, sort_element_value;
  std::string_view json_array_type;
  // A value read as its number, its exact number where the first reading
  // rounds integers past 2^53 (empty where it is exact), its text by its
  // bytes and its boolean (`bool_min` takes the least); every "{}" is the
  // value.
  std::string_view sort_number, sort_number_exact, sort_text, sort_bool;
  // An array's exact number where `sort_number_exact` is not empty: "{}"
  // the least of its numbers' first readings, "{}" the least of their exact
  // ones, which is the least element's only where that element has one (a
  // larger element's exact reading says nothing of [256, 2^60]).
  std::string_view sort_least_exact;
  // An integer that fails the statement, with a message of "{}" (a quoted
  // text) followed by "{}" (a text the row gives, so that the engine reads
  // it row by row): what SQL cannot order as the local evaluator does is
  // refused where a row holds it.
  std::string_view refuse_row;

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
// The $avg of `operand`: of a whole-number column (`whole`) its exact sum
// over its count, rounded once (whole_mean); else computed in floating
// point, refused as a sum is.
std::string avg_of(const BackendTraits& traits, std::string_view operand, bool whole);

}  // namespace orvane::dialect
