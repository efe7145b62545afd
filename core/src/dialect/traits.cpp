// The rows of the dialect table: MySQL (also read by MariaDB), PostgreSQL,
// SQLite.
#include "dialect/traits.hpp"

#include <array>

#include "dialect/json_path.hpp"
#include "text.hpp"

namespace orvane::dialect {

namespace {

void question_mark(std::string& out, std::size_t) { out.push_back('?'); }

void dollar_number(std::string& out, std::size_t n) {
  // The digits written straight into the text, without a string of their own.
  char digits[20];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.push_back('$');
  out.append(at, static_cast<std::size_t>(end - at));
}

// "?" and its number: SQLite reads it as the n-th parameter, and a later
// bare "?" as the one after the largest number yet, so the bare ones keep
// their places.
void numbered_question_mark(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  dollar_number(out, n);
  out[at] = '?';
}

// open + column + ", '$path'" + close: the call form of MySQL and SQLite.
void dollar_path_call(std::string& out, std::string_view open, std::string_view column,
                      const std::vector<std::string>& segments, std::string_view close) {
  out += open;
  out += column;
  out += ", '";
  append_json_path_dollar(out, segments);
  out += close;
}

void mysql_json_access(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "JSON_UNQUOTE(JSON_EXTRACT(", column, segments, "'))");
}

void pg_json_access(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out.push_back('(');
  out += column;
  out += " #>> '{";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += pg_array_literal_seg(segments[i]);
  }
  out += "}')";
}

void sqlite_json_access(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "json_extract(", column, segments, "')");
}

// MySQL, MariaDB: JSON_EXTRACT gives JSON (text on MariaDB); the type test
// guards each typed read, so a row of another type yields NULL, never an
// error or a quoted-text comparison.
void mysql_json_type_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "JSON_TYPE(JSON_EXTRACT(", column, segments, "'))");
}

// The value at `path` (a quoted literal) read as `kind`.
void mysql_json_typed_in(std::string& out, std::string_view value, std::string_view path, int kind) {
  if (kind == kJsonNumber) {
    out += fmt("(JSON_EXTRACT({}, {}) + 0)", {value, path});
  } else if (kind == kJsonBool) {
    out += fmt("(JSON_UNQUOTE(JSON_EXTRACT({}, {})) = 'true')", {value, path});
  } else {
    out += fmt("JSON_UNQUOTE(JSON_EXTRACT({}, {}))", {value, path});
  }
}

void mysql_json_typed_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                         int kind) {
  std::string path = "'";
  append_json_path_dollar(path, segments);
  path.push_back('\'');
  mysql_json_typed_in(out, column, path, kind);
}

// An object's members, a key beside each value: JSON_TABLE names no key,
// so the keys (JSON_KEYS, whose text column undoes their escapes) and the
// values ('$.*') are paired by their place in the object.
void mysql_json_members(std::string& out, std::string_view value, std::string_view path, std::string_view alias) {
  out += fmt("JSON_TABLE(JSON_KEYS({}, {}), '$[*]' COLUMNS (i FOR ORDINALITY, k TEXT PATH '$')) AS {}_k JOIN "
             "JSON_TABLE(JSON_EXTRACT({}, {}), '$.*' COLUMNS (i FOR ORDINALITY, v JSON PATH '$')) AS {} ON {}_k.i = {}.i",
             {value, path, alias, value, path, alias, alias, alias});
}

void pg_path(std::string& out, std::string_view column, std::string_view op,
             const std::vector<std::string>& segments) {
  out += column;
  out += op;
  out += "'{";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += pg_array_literal_seg(segments[i]);
  }
  out += "}'";
}

void pg_json_type_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out += "jsonb_typeof(";
  pg_path(out, column, " #> ", segments);
  out.push_back(')');
}

void pg_json_typed_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                      int kind) {
  out.push_back('(');
  pg_path(out, column, " #>> ", segments);
  out += kind == kJsonNumber ? ")::numeric" : kind == kJsonBool ? ")::boolean" : ")";
}

void sqlite_json_type_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "json_type(", column, segments, "')");
}

// json_extract already gives SQLite's own integer, real or text.
void sqlite_json_typed_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                          int) {
  sqlite_json_access(out, column, segments);
}

void sqlite_json_typed_in(std::string& out, std::string_view value, std::string_view path, int) {
  out += fmt("json_extract({}, {})", {value, path});
}

// json_each gives an object's keys as their characters.
void sqlite_json_members(std::string& out, std::string_view value, std::string_view path, std::string_view alias) {
  out += fmt("json_each({}, {}) AS {}", {value, path, alias});
}

// The rows of a path's values, a step at a time (BackendTraits::json_spread).
// MariaDB: the value and its elements, by a JSON_TABLE over the list the two
// paths give; a scalar or an object gives itself alone.
void mysql_json_spread(std::string& out, std::string_view value, std::string_view alias) {
  out += fmt("JSON_TABLE(JSON_EXTRACT({}, '$', '$[*]'), '$[*]' COLUMNS (v JSON PATH '$')) AS {}", {value, alias});
}

void mysql_json_spread_typed(std::string& out, std::string_view alias, int kind) {
  mysql_json_typed_at(out, std::string(alias) + ".v", {}, kind);
}

void mysql_json_spread_member(std::string& out, std::string_view alias, std::string_view segment) {
  dollar_path_call(out, "JSON_EXTRACT(", std::string(alias) + ".v", {std::string(segment)}, "')");
}

// The segment lands in a SQL string literal: a validated one holds no quote.
void mysql_json_spread_with_element(std::string& out, std::string_view value, std::size_t position,
                                    std::string_view segment, std::string_view alias) {
  const std::string at = "JSON_EXTRACT(" + std::string(value) + ", '$[" + std::to_string(position) + "]')";
  const std::string both = "JSON_EXTRACT(" + std::string(value) + ", '$', '$[*]')";
  out += fmt("JSON_TABLE(CASE WHEN JSON_TYPE({}) = 'ARRAY' AND {} IS NOT NULL THEN JSON_ARRAY_APPEND({}, '$', "
             "JSON_OBJECT('{}', {})) ELSE {} END, '$[*]' COLUMNS (v JSON PATH '$')) AS {}",
             {value, at, both, segment, at, both, alias});
}

// PostgreSQL: a lax "$[*]" gives an array's elements, and any other value
// itself.
void pg_json_spread(std::string& out, std::string_view value, std::string_view alias) {
  out += fmt("jsonb_path_query({}, 'lax $[*]') AS {}(v)", {value, alias});
}

// CASE, not AND: jsonb_array_length fails on anything but an array.
void pg_json_spread_with_element(std::string& out, std::string_view value, std::size_t position,
                                 std::string_view segment, std::string_view alias) {
  const std::string p = std::to_string(position);
  out += fmt("jsonb_path_query(CASE WHEN jsonb_typeof({}) <> 'array' THEN {} WHEN jsonb_array_length({}) > {} THEN {} || "
             "jsonb_build_array(jsonb_build_object('{}', {} -> {})) ELSE {} END, 'lax $[*]') AS {}(v)",
             {value, value, value, p, value, segment, value, p, value, alias});
}

void pg_json_spread_typed(std::string& out, std::string_view alias, int kind) {
  pg_json_typed_at(out, std::string(alias) + ".v", {}, kind);
}

// A validated segment holds no quote.
void pg_json_spread_member(std::string& out, std::string_view alias, std::string_view segment) {
  out += fmt("({}.v -> '{}')", {alias, segment});
}

// SQLite: json_each of an array gives its elements, of an object its
// members, which are no values of the path: anything but an array is
// wrapped in one first. Its rows hold a text as the bare text and true as
// 1, with the JSON type beside.
void sqlite_json_spread(std::string& out, std::string_view value, std::string_view alias) {
  out += fmt("json_each(CASE WHEN json_type({}) = 'array' THEN {} WHEN {} IS NOT NULL THEN json_array(json({})) END) AS {}",
             {value, value, value, value, alias});
}

// "->" reads no position of an object or a scalar here.
void sqlite_json_spread_with_element(std::string& out, std::string_view value, std::size_t position,
                                     std::string_view segment, std::string_view alias) {
  const std::string at = "(" + std::string(value) + " -> '$[" + std::to_string(position) + "]')";
  const std::string listed = fmt("CASE WHEN json_type({}) = 'array' THEN {} WHEN {} IS NOT NULL THEN json_array(json({})) END",
                                 {value, value, value, value});
  out += fmt("json_each(CASE WHEN {} IS NOT NULL THEN json_insert({}, '$[#]', json_object('{}', {})) ELSE {} END) AS {}",
             {at, listed, segment, at, listed, alias});
}

void sqlite_json_spread_typed(std::string& out, std::string_view alias, int) {
  out += alias;
  out += ".value";
}

void sqlite_json_spread_member(std::string& out, std::string_view alias, std::string_view segment) {
  std::string path;
  append_json_path_dollar(path, {std::string(segment)});
  out += fmt("({}.value -> '{}')", {alias, path});
}

// MariaDB and SQLite read "$.a.b" member by member already: an array on the
// way gives nothing, as the local evaluator's sort reads a path.
void mysql_sort_value_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "JSON_EXTRACT(", column, segments, "')");
}

void mysql_sort_elements(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out += "JSON_TABLE(";
  out += column;
  out += ", '";
  append_json_path_dollar(out, segments);
  out += "[*]' COLUMNS (v JSON PATH '$')) AS e";
}

// #> would take a segment of digits for a position in an array.
void pg_sort_value_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out += "jsonb_path_query_first(";
  out += column;
  out += ", 'strict $";
  for (const std::string& segment : segments) {
    // Valid segments hold no quote or backslash.
    out += ".\"";
    out += segment;
    out += '"';
  }
  out += "', '{}', true)";
}

void pg_sort_type_at(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out += "jsonb_typeof(";
  pg_sort_value_at(out, column, segments);
  out += ')';
}

void pg_sort_elements(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  out += "jsonb_array_elements(";
  pg_sort_value_at(out, column, segments);
  out += ") AS e(v)";
}

void sqlite_sort_elements(std::string& out, std::string_view column, const std::vector<std::string>& segments) {
  dollar_path_call(out, "json_each(", column, segments, "') AS e");
}

// INSERT … ON CONFLICT ("_id") DO UPDATE SET c = excluded.c: the row is
// updated in place, so children under ON DELETE CASCADE survive and columns
// the insert does not list keep their values.
void excluded_on_conflict(std::string& out, std::string_view id, const std::vector<std::string>& columns) {
  out += " ON CONFLICT (";
  out += id;
  out += ") DO UPDATE SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += columns[i] + " = excluded." + columns[i];
  }
}

// ON DUPLICATE KEY UPDATE takes a conflict on any unique key, where the
// other engines update only on the key the statement names and raise on any
// other: a first assignment keeps the key as it is when the row found holds
// the new row's values of `key`, and otherwise fails the statement before
// anything is written (an unsigned overflow raises whatever the SQL mode;
// the text inside tells the reader why).
void append_key_check(std::string& out, const std::vector<std::string>& key) {
  std::string same;
  for (const std::string& column : key) {
    if (!same.empty()) same += " AND ";
    same += column + " = VALUES(" + column + ")";
  }
  const std::string& first = key.front();
  out += first + " = IF(" + same + ", " + first +
         ", 18446744073709551615 + CHAR_LENGTH('冲突发生在语句所指唯一键之外的另一唯一键上，拒绝改写那一行'))";
}

void values_on_duplicate(std::string& out, std::string_view id, const std::vector<std::string>& columns) {
  out += " ON DUPLICATE KEY UPDATE ";
  append_key_check(out, {std::string(id)});
  for (const std::string& column : columns) out += ", " + column + " = VALUES(" + column + ")";
}

void on_conflict_upsert(std::string& out, const std::vector<std::string>& target,
                        const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view guard) {
  out += " ON CONFLICT (";
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (i > 0) out += ", ";
    out += target[i];
  }
  out += ") DO UPDATE SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) out += ", ";
    out += assignments[i].first + " = " + assignments[i].second;
  }
  if (!guard.empty()) {
    out += " WHERE ";
    out += guard;
  }
}

// MySQL has no WHERE on the conflict update, and its assignments run left to
// right, each seeing the columns the earlier ones wrote. The guard is
// therefore read once, before any column changes, into a session variable
// by an assignment (after the key check) that leaves the key as it is;
// every assignment then keeps the old value when it does not hold.
void on_duplicate_upsert(std::string& out, const std::vector<std::string>& target,
                         const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view guard) {
  out += " ON DUPLICATE KEY UPDATE ";
  append_key_check(out, target);
  if (guard.empty()) {
    for (const auto& [column, expression] : assignments) out += ", " + column + " = " + expression;
    return;
  }
  const std::string& key = target.front();
  const std::string held = std::string(kUpsertGuardVar) + " = 1";
  out += ", " + key + " = IF((" + std::string(kUpsertGuardVar) + " := IF(" + std::string(guard) + ", 1, 0)) = 1, " +
         key + ", " + key + ")";
  for (const auto& [column, expression] : assignments) {
    out += ", " + column + " = IF(" + held + ", " + expression + ", " + column + ")";
  }
}

using ORF = BackendTraits::OneRowForm;

// A character in a PCRE pattern: "\x{e9}".
void pcre_code_point(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\x{";
  out += digits;
  out.push_back('}');
}

// A character in a PostgreSQL pattern: "\u00e9", or "\U0001f600" past the
// first plane.
void pg_code_point(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  const int width = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

constexpr regex::Syntax kMariaDbRegex{
    // REGEXP ignores case under a case-insensitive collation (the server's
    // default) unless the pattern turns that off; the rewritten pattern
    // writes out every case variant itself.
    .prefix = "(?-i)",
    .text_end = "\\z",
    .code_point = pcre_code_point,
    .lowest = 0,
    .max_repeat = 65535,
    .max_expansion = 0,
    // "\b" would read Unicode letters as word characters.
    .word_boundary = "",
    .not_word_boundary = "",
    .max_word_boundaries = 0,
    // MariaDB's REGEXP is PCRE2, with Unicode properties on.
    .is_pcre = true,
    // The pattern is searched inside `regex_nowhere` too.
    .whole_calls = false,
};

constexpr regex::Syntax kPostgresRegex{
    .prefix = "",
    .text_end = "\\Z",
    .code_point = pg_code_point,
    .lowest = 1,
    .max_repeat = 255,
    // "regular expression is too complex" comes at about 44,000 for
    // simple items, sooner for nested optional counts and loops.
    .max_expansion = 16000,
    // Under the "C" collation the match is put under, PostgreSQL's word
    // characters are ASCII letters, digits and "_", as the local
    // evaluator's are.
    .word_boundary = "\\y",
    .not_word_boundary = "\\Y",
    // Thirteen "(?:\y)?" in a row are "too complex" already.
    .max_word_boundaries = 12,
    .is_pcre = false,
    .whole_calls = false,
};

constexpr std::array<BackendTraits, 3> kTraits{{
    {
        .name = "mysql",
        .quote_open = '`',
        .quote_close = '`',
        .qualify_by_schema = false,
        .placeholder = question_mark,
        .placeholder_again = nullptr,
        .json_access = mysql_json_access,
        .always_false = "0",
        .always_true = "1",
        .float_param = "",
        .null_safe_ne = "NOT ({} <=> {})",
        // A PAD SPACE collation (utf8mb4_bin among them) ignores trailing
        // blanks, a case-insensitive one case: 'u1' = 'u1 ' holds, so an
        // owner "u1 " would read u1's rows. Binary operands compare bytes,
        // blanks included; the "=" beside them keeps the index.
        .text_equals = "({} = {} AND CAST({} AS BINARY) = CAST({} AS BINARY))",
        .regex_match = "{} REGEXP {}",
        // The lookahead runs the pattern from every position within one
        // search, whose count of steps does not restart there: it meets
        // the limit wherever the pattern's own search does.
        .regex_nowhere = "\\A(?!(?s:.*?)(?:{}))",
        .regex_syntax = &kMariaDbRegex,
        .json_text_compared = "CAST({} AS BINARY)",
        // A binary operand makes the search compare bytes whatever the
        // column's collation.
        .holds_text = "INSTR({}, CAST({} AS BINARY)) > 0",
        .json_type_at = mysql_json_type_at,
        .json_typed_at = mysql_json_typed_at,
        .json_type_names = {"'INTEGER', 'DOUBLE', 'DECIMAL', 'UNSIGNED INTEGER'", "'STRING'", "'BOOLEAN'", "'NULL'"},
        // JSON_EXTRACT(…) + 0 reads numbers as doubles.
        .json_exact_integer_bits = 53,
        .json_double_as_shortest = false,
        .json_shortest_double = "",
        .json_text_ends_at_nul = false,
        .json_path_reads_dash_key = false,
        .json_cells_decoded = false,
        .json_path_match = "",
        .json_path_reach = "",
        .json_path_values = "",
        .json_spread = mysql_json_spread,
        .json_spread_type = "JSON_TYPE({}.v)",
        .json_spread_typed = mysql_json_spread_typed,
        .json_spread_member = mysql_json_spread_member,
        .json_spread_with_element = mysql_json_spread_with_element,
        .json_object_type = "'OBJECT'",
        .json_spread_json = "{}.v",
        .json_text_without_arrays = "INSTR({}, '[') = 0",
        .json_value = "",
        .json_type_in = "JSON_TYPE(JSON_EXTRACT({}, {}))",
        .json_size_in = "JSON_LENGTH({}, {})",
        .json_typed_in = mysql_json_typed_in,
        .json_members = mysql_json_members,
        .json_member_key = "{}_k.k",
        // JSON_VALID, which the JSON type checks, fails a value nested 32
        // levels.
        .json_max_depth = 31,
        .whole_of_double =
            "CASE WHEN {} >= -9223372036854775808e0 AND {} < 9223372036854775808e0 THEN CAST({} AS SIGNED) END",
        .no_limit = " LIMIT 18446744073709551615",
        // PyMySQL and mysqlclient write the values into the text on the
        // client: what bounds a statement is the server's max_allowed_packet,
        // in bytes, which the translation does not know.
        .max_params = 0,
        // The drivers write an unsigned 64-bit integer into the text whole.
        .max_param_integer = UINT64_MAX,
        .ident_limit = {.max = 64, .in_chars = true},
        .lex = &kMySqlLexRules,
        .comment_refused = "?%",
        .lex_other_escapes = &kMySqlLexRulesWithoutEscapes,
        .positional_marks = BackendTraits::PositionalMarks::Ordered,
        .mark_joins = BackendTraits::MarkJoins::AnyNeighbour,
        .reads = &kMySqlReadRules,
        .order_asc = " ASC",
        .order_desc = " DESC",
        // Division by a count of 0 gives NULL.
        .mean = "SUM(CAST({0} AS DOUBLE)) / COUNT({0})",
        // A BIGINT sums into an exact DECIMAL; divided with 34 places, far
        // more than any double's nearest neighbour needs, and read as the
        // double nearest that text.
        .whole_mean = "CAST(CAST({0} AS DECIMAL(65, 30)) / {1} AS DOUBLE)",
        .whole_total = "CAST({} AS SIGNED)",
        .double_column = "",
        // A DOUBLE total past the range reads as 0 until it takes part in
        // arithmetic, which raises; an exact (DECIMAL) total, which a double
        // total of that size is not (adding 1 changes it), raises as a
        // BIGINT past the range.
        .checked_total = "CASE WHEN ({} + 0) + 1 <> {} AND {} NOT BETWEEN -9223372036854775808 AND "
                         "9223372036854775807 THEN {} DIV 1 ELSE {} END",
        .checked_increment = "{}",
        // A BIGINT column refuses a sum past its range itself.
        .whole_increment = "{}",
        .bool_min = "MIN",
        .bool_max = "MAX",
        .sort_type_at = mysql_json_type_at,
        .sort_value_at = mysql_sort_value_at,
        .sort_elements = mysql_sort_elements,
        .sort_element_type = "JSON_TYPE(e.v)",
        .sort_element_value = "e.v",
        .json_array_type = "'ARRAY'",
        // A JSON number read as a number is a double: past 2^53 the exact
        // value orders integers and a double between them, a double read
        // whole (a CAST to DECIMAL would round it to 17 digits).
        .sort_number = "({} + 0)",
        .sort_number_exact =
            "CASE WHEN ABS({} + 0) < 9007199254740992e0 THEN NULL "
            "WHEN JSON_TYPE({}) IN ('INTEGER', 'UNSIGNED INTEGER') THEN CAST({} AS DECIMAL(65, 0)) "
            "WHEN {} + 0 >= -9223372036854775808e0 AND {} + 0 < 9223372036854775808e0 "
            "THEN CAST(CAST({} + 0 AS SIGNED) AS DECIMAL(65, 0)) "
            "WHEN {} + 0 >= 0 AND {} + 0 < 18446744073709551616e0 THEN CAST(CAST({} + 0 AS UNSIGNED) AS DECIMAL(65, 0)) "
            "ELSE CAST({} + 0 AS DECIMAL(65, 0)) END",
        // The JSON type keeps a PAD SPACE collation: bytes order "x" before "x ".
        .sort_text = "CAST(JSON_UNQUOTE({}) AS BINARY)",
        .sort_bool = "(JSON_UNQUOTE({}) = 'true')",
        .sort_least_exact = "CASE WHEN ABS({}) >= 9007199254740992e0 THEN {} END",
        // An unsigned overflow raises whatever the SQL mode, quoting the
        // expression and so the message.
        .refuse_row = "18446744073709551615 + CHAR_LENGTH(CONCAT({}, {}))",
        .text_concat = "CONCAT({}, {})",
        .lock_suffix = " FOR UPDATE",
        .one_row_form = ORF::SessionVariable,
        .before_in_cte = false,
        .insert_alias = false,
        .replace_on_conflict = values_on_duplicate,
        .upsert_clause = on_duplicate_upsert,
        .delete_head = "DELETE t FROM {} AS t",  // MariaDB refuses DELETE FROM x AS t
        .has_returning = false,
        .upsert_guard_first = true,
    },
    {
        .name = "postgres",
        .quote_open = '"',
        .quote_close = '"',
        .qualify_by_schema = true,
        .placeholder = dollar_number,
        .placeholder_again = dollar_number,
        .json_access = pg_json_access,
        .always_false = "FALSE",
        .always_true = "TRUE",
        .float_param = "CAST({} AS double precision)",
        .null_safe_ne = "{} IS DISTINCT FROM {}",
        // A nondeterministic collation (a case-insensitive ICU one) makes
        // 'alice' = 'Alice' hold, so an owner "alice" would read Alice's
        // rows. "C" compares bytes, and the "=" beside it keeps an index on
        // the column usable; the cast lets any column type take the
        // collation.
        .text_equals = "({} = {} AND CAST({} AS TEXT) = {} COLLATE \"C\")",
        // A nondeterministic collation (a case-insensitive ICU one) takes no
        // regular expression at all; the rewritten pattern does not depend
        // on the collation.
        .regex_match = "{} COLLATE \"C\" ~ {}",
        .regex_nowhere = "",
        .regex_syntax = &kPostgresRegex,
        .json_text_compared = "",
        .holds_text = "strpos({}, {}) > 0",
        .json_type_at = pg_json_type_at,
        .json_typed_at = pg_json_typed_at,
        .json_type_names = {"'number'", "'string'", "'boolean'", "'null'"},
        // jsonb keeps numbers as numeric, exact; only the unsigned integers
        // just below 2^64 meet a double 2^64 rounded.
        .json_exact_integer_bits = 64,
        .json_double_as_shortest = true,
        // float8's text is its shortest decimal (extra_float_digits 1, the
        // default); a double from 2^63 on is a multiple of 4.
        .json_shortest_double =
            "CASE WHEN ABS({}) > 9007199254740992 AND CAST(CAST({} AS float8) AS text)::numeric = {} THEN "
            "CASE WHEN ABS(CAST({} AS float8)) < 9223372036854775808::float8 THEN CAST(CAST({} AS float8) AS bigint)::numeric "
            "ELSE CAST(CAST({} AS float8) / 4 AS bigint)::numeric * 4 END END",
        // jsonb refuses NUL itself, with an error of its own.
        .json_text_ends_at_nul = false,
        .json_path_reads_dash_key = true,
        .json_cells_decoded = true,
        // The variables go in as one jsonb value: its numbers are exact.
        .json_path_match = "jsonb_path_exists({}, '{}', {}::jsonb)",
        .json_path_reach = "jsonb_path_exists({}, '{}')",
        .json_path_values = "jsonb_path_query({}, '{}') AS {}(v)",
        .json_spread = pg_json_spread,
        .json_spread_type = "jsonb_typeof({}.v)",
        .json_spread_typed = pg_json_spread_typed,
        .json_spread_member = pg_json_spread_member,
        .json_spread_with_element = pg_json_spread_with_element,
        .json_object_type = "'object'",
        .json_spread_json = "{}.v",
        .json_text_without_arrays = "",
        // jsonb's "=" compares numbers as numeric, exactly, and members by key.
        .json_value = "{}::jsonb",
        .json_type_in = "",
        .json_size_in = "",
        .json_typed_in = nullptr,
        .json_members = nullptr,
        .json_member_key = "",
        .json_max_depth = 0,
        .whole_of_double = "CASE WHEN {} >= -9223372036854775808::float8 AND {} < 9223372036854775808::float8 "
                           "THEN CAST({} AS BIGINT) END",
        .no_limit = "",
        // The protocol counts a statement's parameters in 16 bits; libpq
        // refuses more before anything is sent.
        .max_params = 65535,
        // psycopg binds an integer past BIGINT as numeric.
        .max_param_integer = UINT64_MAX,
        // Identifiers past 63 bytes are truncated without an error.
        .ident_limit = {.max = 63, .in_chars = false},
        .lex = &kPostgresLexRules,
        // The drivers hand the text and its values to the server apart.
        .comment_refused = "",
        .lex_other_escapes = nullptr,
        .positional_marks = BackendTraits::PositionalMarks::Numbered,
        .mark_joins = BackendTraits::MarkJoins::NameBefore,
        .reads = &kPostgresReadRules,
        .order_asc = " ASC NULLS FIRST",
        .order_desc = " DESC NULLS LAST",
        // A quotient that rounds to 0 raises "underflow" on PostgreSQL: it is
        // 0 (of the sum's sign) where the sum, below the smallest normal
        // double, is at most half the smallest double times the count.
        .mean = "CASE WHEN ABS(SUM(CAST({0} AS DOUBLE PRECISION))) >= CAST('2.2250738585072014e-308' AS DOUBLE "
                "PRECISION) THEN SUM(CAST({0} AS DOUBLE PRECISION)) / COUNT({0}) "
                "WHEN ABS(SUM(CAST({0} AS DOUBLE PRECISION))) * CAST('4.49423283715579e307' AS DOUBLE PRECISION) * "
                "CAST('9007199254740992' AS DOUBLE PRECISION) <= COUNT({0}) THEN SUM(CAST({0} AS DOUBLE PRECISION)) * 0 "
                "ELSE SUM(CAST({0} AS DOUBLE PRECISION)) / NULLIF(COUNT({0}), 0) END",
        // A BIGINT sums into an exact numeric; divided with 70 places, far
        // more than any double's nearest neighbour needs, and read as the
        // double nearest that text.
        .whole_mean = "CAST(ROUND({0}, 70) / NULLIF({1}, 0) AS DOUBLE PRECISION)",
        .whole_total = "CAST({} AS BIGINT)",
        .double_column = "",
        // A double total past the range raises by itself; an exact (numeric)
        // total, which a double total of that size is not (adding 1 changes
        // it), raises as a BIGINT past the range.
        .checked_total = "CASE WHEN {} + 1 <> {} AND {} NOT BETWEEN -9223372036854775808 AND "
                         "9223372036854775807 THEN CAST({} AS BIGINT) ELSE {} END",
        .checked_increment = "{}",
        // A BIGINT column refuses a sum past its range itself.
        .whole_increment = "{}",
        .bool_min = "BOOL_AND",
        .bool_max = "BOOL_OR",
        .sort_type_at = pg_sort_type_at,
        .sort_value_at = pg_sort_value_at,
        .sort_elements = pg_sort_elements,
        .sort_element_type = "jsonb_typeof(e.v)",
        .sort_element_value = "e.v",
        .json_array_type = "'array'",
        .sort_number = "({})::numeric",
        .sort_number_exact = "",
        .sort_text = "({} #>> ARRAY[]::text[]) COLLATE \"C\"",
        .sort_bool = "({})::boolean",
        .sort_least_exact = "",
        .refuse_row = "CAST({} || {} AS INTEGER)",
        .text_concat = "{} || {}",
        .lock_suffix = " FOR UPDATE",
        .one_row_form = ORF::Subquery,
        .before_in_cte = true,
        .insert_alias = true,
        .replace_on_conflict = excluded_on_conflict,
        .upsert_clause = on_conflict_upsert,
        .delete_head = "DELETE FROM {} AS t",
        .has_returning = true,
        .upsert_guard_first = false,
    },
    {
        .name = "sqlite",
        .quote_open = '"',
        .quote_close = '"',
        .qualify_by_schema = false,
        .placeholder = question_mark,
        .placeholder_again = numbered_question_mark,
        .json_access = sqlite_json_access,
        .always_false = "0",
        .always_true = "1",
        .float_param = "",
        .null_safe_ne = "{} IS NOT {}",
        // A COLLATE NOCASE column makes 'alice' = 'Alice' hold. An explicit
        // BINARY on the operand wins over the column's collation; the "="
        // beside it keeps a NOCASE index usable.
        .text_equals = "({} = {} AND {} = {} COLLATE BINARY)",
        .regex_match = "{} REGEXP {}",
        .regex_nowhere = "",
        .regex_syntax = nullptr,
        .json_text_compared = "",
        .holds_text = "instr({}, {}) > 0",
        .json_type_at = sqlite_json_type_at,
        .json_typed_at = sqlite_json_typed_at,
        .json_type_names = {"'integer', 'real'", "'text'", "'true', 'false'", "'null'"},
        // json_extract and json_each give an integer past the signed 64-bit
        // range as a real.
        .json_exact_integer_bits = 63,
        .json_double_as_shortest = false,
        .json_shortest_double = "",
        .json_text_ends_at_nul = true,
        .json_path_reads_dash_key = true,
        .json_cells_decoded = false,
        .json_path_match = "",
        .json_path_reach = "",
        .json_path_values = "",
        .json_spread = sqlite_json_spread,
        .json_spread_type = "{}.type",
        .json_spread_typed = sqlite_json_spread_typed,
        .json_spread_member = sqlite_json_spread_member,
        .json_spread_with_element = sqlite_json_spread_with_element,
        .json_object_type = "'object'",
        .json_spread_json = "{}.value",
        // LIKE scans the bytes, where instr counts characters.
        .json_text_without_arrays = "{} NOT LIKE '%[%'",
        .json_value = "",
        .json_type_in = "json_type({}, {})",
        .json_size_in = "(SELECT COUNT(*) FROM json_each({}, {}))",
        .json_typed_in = sqlite_json_typed_in,
        .json_members = sqlite_json_members,
        .json_member_key = "{}.key",
        .json_max_depth = 0,
        .whole_of_double = "",
        .no_limit = " LIMIT -1",
        // SQLITE_MAX_VARIABLE_NUMBER is fixed when the library is built
        // (32,766 by default, often more): only the host can ask it.
        .max_params = 0,
        // SQLite's integers are signed 64-bit; the driver refuses a larger one.
        .max_param_integer = INT64_MAX,
        .ident_limit = {.max = 0, .in_chars = false},
        .lex = &kSqliteLexRules,
        // The drivers hand the text and its values to the server apart.
        .comment_refused = "",
        .lex_other_escapes = nullptr,
        .positional_marks = BackendTraits::PositionalMarks::OrderedNumberedOrNamed,
        .mark_joins = BackendTraits::MarkJoins::Never,
        .reads = &kSqliteReadRules,
        .order_asc = " ASC",
        .order_desc = " DESC",
        .mean = "AVG(CAST({0} AS REAL))",
        // The sum is an exact 64-bit integer (SUM raises past the range):
        // within 2^53 it is a double as it is, and its quotient by the count
        // is rounded once. Past it the quotient's integer part keeps every
        // digit and the remainder decides the last one: from 2^53 on only
        // whether there is one matters (a double holds no fraction there);
        // below 2^53 the part gains the remainder's fraction, itself rounded,
        // which rounds the mean otherwise only where the count passes twice
        // the mean (with a sum past 2^53, more than 2^26 rows).
        .whole_mean = "CASE WHEN {1} = 1 OR {0} BETWEEN -9007199254740992 AND "
                      "9007199254740992 THEN CAST({0} AS REAL) / {1} ELSE (CASE WHEN {0} < 0 THEN -1 ELSE 1 END) * "
                      "(CASE WHEN {0} % {1} = 0 THEN CAST(ABS({0} / {1}) AS REAL) "
                      "WHEN ABS({0} / {1}) >= 18014398509481984 THEN CAST((ABS({0} / {1}) | 1) AS REAL) "
                      "WHEN ABS({0} / {1}) >= 9007199254740992 THEN CAST(ABS({0} / {1}) + (ABS({0} / {1}) & 1) AS REAL) "
                      "ELSE ABS({0} / {1}) + CAST(ABS({0} % {1}) AS REAL) / {1} END) END",
        .whole_total = "{}",
        .double_column = "CAST({} AS REAL)",
        // An integer SUM past the range raises by itself; a real one is an
        // infinity, which becomes part of a JSON path that is none: the
        // error json_extract raises quotes it, and so says why.
        .checked_total = "CASE WHEN {} NOT BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308 THEN "
                         "json_extract('[]', '求和或均值超出双精度浮点数范围：' || {}) ELSE {} END",
        // Written once, since it binds the increment: read once in a subquery.
        .checked_increment = "(SELECT CASE WHEN v NOT BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308 "
                             "THEN json_extract('[]', '自增结果超出双精度浮点数范围：' || v) ELSE v END "
                             "FROM (SELECT {} AS v))",
        // A sum made in doubles (after an overflow) is a REAL: whole from
        // 2^53 on, and kept as one only from 2^63.
        .whole_increment = "(SELECT CASE WHEN v NOT BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308 "
                           "THEN json_extract('[]', '自增结果超出双精度浮点数范围：' || v) "
                           "WHEN typeof(v) = 'real' AND ABS(v) >= 9007199254740992.0 AND v > -9223372036854775808.0 "
                           "AND v < 9223372036854775808.0 THEN json_extract('[]', '自增结果由双精度浮点数算出（字段越过过 64 位"
                           "整数范围），落在 ±2^53 与 ±2^63 之间：INTEGER 列会把它存成整数，之后的 $inc 按整数精确相加，"
                           "而本地求值器按双精度浮点数相加，拒绝写入：' || v) ELSE v END "
                           "FROM (SELECT {} AS v))",
        .bool_min = "MIN",
        .bool_max = "MAX",
        .sort_type_at = sqlite_json_type_at,
        .sort_value_at = sqlite_json_access,
        .sort_elements = sqlite_sort_elements,
        .sort_element_type = "e.type",
        .sort_element_value = "e.value",
        .json_array_type = "'array'",
        // Integers and reals compare exactly, texts by BINARY, and a
        // boolean is 1 or 0.
        .sort_number = "{}",
        .sort_number_exact = "",
        .sort_text = "{}",
        .sort_bool = "{}",
        .sort_least_exact = "",
        // The path error quotes the path, and so the message.
        .refuse_row = "json_extract('[]', {} || {})",
        .text_concat = "{} || {}",
        .lock_suffix = "",
        .one_row_form = ORF::Subquery,
        .before_in_cte = false,
        .insert_alias = true,
        .replace_on_conflict = excluded_on_conflict,
        .upsert_clause = on_conflict_upsert,
        .delete_head = "DELETE FROM {} AS t",
        .has_returning = true,
        .upsert_guard_first = false,
    },
}};

}  // namespace

const BackendTraits& traits_of(Backend backend) { return kTraits[backend.kind]; }

void append_json_scalar_of_kind(const BackendTraits& traits, std::string& out, std::string_view column,
                                const std::vector<std::string>& segments, int kind) {
  out += "CASE WHEN ";
  traits.json_type_at(out, column, segments);
  out += " IN (";
  out += traits.json_type_names[kind];
  out += ") THEN ";
  traits.json_typed_at(out, column, segments, kind);
  out += " END";
}

namespace {

// Each "{<n>}" of the template filled with the n-th argument.
std::string fill_numbered(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = tmpl.find('{', at);
    if (open == std::string_view::npos || open + 2 >= tmpl.size() || tmpl[open + 2] != '}' ||
        tmpl[open + 1] < '0' || static_cast<std::size_t>(tmpl[open + 1] - '0') >= args.size()) {
      if (open == std::string_view::npos) break;
      out.append(tmpl.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(tmpl.substr(at, open - at));
    out.append(args.begin()[tmpl[open + 1] - '0']);
    at = open + 3;
  }
  out.append(tmpl.substr(at));
  return out;
}

std::string checked_total(const BackendTraits& traits, const std::string& total) {
  return fmt(traits.checked_total, {total, total, total, total, total});
}

}  // namespace

Status check_bound_params(const BackendTraits& traits, const Json::array_t& params) {
  if (traits.max_params != 0 && params.size() > traits.max_params) {
    return fail(fmt("语句要绑定 {} 个参数，超过 {} 一条语句最多 {} 个参数的上限，拒绝翻译（缩短 $in 列表或分批执行）",
                    {std::to_string(params.size()), traits.name, std::to_string(traits.max_params)}));
  }
  for (const Json& param : params) {
    if (!param.is_number_unsigned() || param.get<std::uint64_t>() <= traits.max_param_integer) continue;
    return fail(fmt("整数参数 {} 超出 {} 可绑定的整数范围（最大 {}），拒绝翻译",
                    {std::to_string(param.get<std::uint64_t>()), traits.name, std::to_string(traits.max_param_integer)}));
  }
  return ok_status();
}

std::string sum_of(const BackendTraits& traits, std::string_view operand) {
  // A group without a number sums to 0, not NULL.
  return checked_total(traits, "COALESCE(SUM(" + std::string(operand) + "), 0)");
}

std::string avg_of(const BackendTraits& traits, std::string_view operand, bool whole) {
  if (whole) {
    // A mean lies between the least and the greatest value: within range.
    const std::string sum = "SUM(" + std::string(operand) + ")";
    const std::string count = "COUNT(" + std::string(operand) + ")";
    return fill_numbered(traits.whole_mean, {sum, count});
  }
  return checked_total(traits, fill_numbered(traits.mean, {operand}));
}

}  // namespace orvane::dialect
