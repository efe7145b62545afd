// The rows of the dialect table: MySQL (also read by MariaDB), PostgreSQL,
// SQLite.
#include "dialect/traits.hpp"

#include <array>

#include "dialect/json_path.hpp"

namespace orvane::dialect {

namespace {

void question_mark(std::string& out, std::size_t) { out.push_back('?'); }

void dollar_number(std::string& out, std::size_t n) {
  out.push_back('$');
  out += std::to_string(n);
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

void mysql_json_typed_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                         int kind) {
  if (kind == kJsonNumber) {
    dollar_path_call(out, "(JSON_EXTRACT(", column, segments, "') + 0)");
  } else if (kind == kJsonBool) {
    dollar_path_call(out, "(JSON_UNQUOTE(JSON_EXTRACT(", column, segments, "')) = 'true')");
  } else {
    mysql_json_access(out, column, segments);
  }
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

// MariaDB keeps JSON as text, so a number is read out as one where the value
// is a number; the text of the value orders the rest, a JSON null none.
void mysql_json_order_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                         std::string_view dir) {
  out += "CASE WHEN ";
  mysql_json_type_at(out, column, segments);
  out += " IN ('INTEGER', 'DOUBLE', 'DECIMAL', 'UNSIGNED INTEGER') THEN ";
  mysql_json_typed_at(out, column, segments, kJsonNumber);
  out += " END";
  out += dir;
  // A JSON null orders as a missing path does, not as the text "null".
  out += ", CASE WHEN ";
  mysql_json_type_at(out, column, segments);
  out += " <> 'NULL' THEN ";
  mysql_json_access(out, column, segments);
  out += " END";
  out += dir;
}

// jsonb orders numbers as numbers and strings as text; a JSON null orders
// as a missing path does.
void pg_json_order_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                      std::string_view dir) {
  out += "NULLIF(";
  pg_path(out, column, " #> ", segments);
  out += ", 'null'::jsonb)";
  out += dir;
}

// json_extract gives SQLite's own integer, real or text.
void sqlite_json_order_at(std::string& out, std::string_view column, const std::vector<std::string>& segments,
                          std::string_view dir) {
  sqlite_json_access(out, column, segments);
  out += dir;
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

void values_on_duplicate(std::string& out, std::string_view, const std::vector<std::string>& columns) {
  out += " ON DUPLICATE KEY UPDATE ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += columns[i] + " = VALUES(" + columns[i] + ")";
  }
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
// by a first assignment that leaves the key as it is; every assignment then
// keeps the old value when it does not hold.
void on_duplicate_upsert(std::string& out, const std::vector<std::string>& target,
                         const std::vector<std::pair<std::string, std::string>>& assignments, std::string_view guard) {
  out += " ON DUPLICATE KEY UPDATE ";
  if (guard.empty()) {
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      if (i > 0) out += ", ";
      out += assignments[i].first + " = " + assignments[i].second;
    }
    return;
  }
  const std::string& key = target.front();
  out += key + " = IF((@__ov_guard := IF(" + std::string(guard) + ", 1, 0)) = 1, " + key + ", " + key + ")";
  for (const auto& [column, expression] : assignments) {
    out += ", " + column + " = IF(@__ov_guard = 1, " + expression + ", " + column + ")";
  }
}

using MP = BackendTraits::MembershipParam;
using ORF = BackendTraits::OneRowForm;

constexpr std::array<BackendTraits, 3> kTraits{{
    // MySQL. MariaDB has no JSON cast and keeps JSON as text; JSON_EXTRACT of
    // the whole document parses on both (a JSON value on MySQL, normalised
    // text on MariaDB), so both sides of a comparison go through it.
    // REGEXP follows the column's collation, which ignores case by default
    // on MariaDB, so the case mode goes inside the pattern.
    {"mysql", '`', '`', false, question_mark, mysql_json_access, "JSON_EXTRACT({}, '$')", true,
     "0", "1", "", "NOT ({} <=> {})", "{} REGEXP {}", "{} REGEXP {}", "(?i)", "(?-i)", "JSON_CONTAINS({}, {})", MP::JsonText,
     mysql_json_type_at, mysql_json_typed_at,
     {"'INTEGER', 'DOUBLE', 'DECIMAL', 'UNSIGNED INTEGER'", "'STRING'", "'BOOLEAN'", "'NULL'"},
     " LIMIT 18446744073709551615", 64, true, &kMySqlLexRules,
     " ASC", " DESC", "DOUBLE", mysql_json_order_at,
     "CONCAT({}, {})", " FOR UPDATE", ORF::SessionVariable, false, false, values_on_duplicate, on_duplicate_upsert,
     "DELETE t FROM {} AS t", false, true},  // MariaDB refuses DELETE FROM x AS t
    // PostgreSQL: JSON columns are jsonb already, only the bound text is cast.
    // Identifiers past 63 bytes are truncated without an error.
    {"postgres", '"', '"', true, dollar_number, pg_json_access, "{}::jsonb", false,
     "FALSE", "TRUE", "CAST({} AS double precision)", "{} IS DISTINCT FROM {}", "{} ~ {}", "{} ~* {}", "", "",
     "{} @> {}::jsonb", MP::JsonArrayText, pg_json_type_at, pg_json_typed_at,
     {"'number'", "'string'", "'boolean'", "'null'"}, "", 63, false, &kPostgresLexRules,
     " ASC NULLS FIRST", " DESC NULLS LAST", "DOUBLE PRECISION", pg_json_order_at,
     "{} || {}", " FOR UPDATE", ORF::Subquery, true, true, excluded_on_conflict, on_conflict_upsert,
     "DELETE FROM {} AS t", true, false},
    // SQLite keeps JSON as text; json() minifies both sides. REGEXP is the
    // host's function, which takes no flags: "(?i)" in the pattern asks it to
    // ignore case, as Python's re and PCRE read it.
    {"sqlite", '"', '"', false, question_mark, sqlite_json_access, "json({})", true,
     "0", "1", "", "{} IS NOT {}", "{} REGEXP {}", "{} REGEXP {}", "(?i)", "",
     "EXISTS (SELECT 1 FROM json_each({}) WHERE json_each.value = {})", MP::Value,
     sqlite_json_type_at, sqlite_json_typed_at,
     {"'integer', 'real'", "'text'", "'true', 'false'", "'null'"}, " LIMIT -1", 0, false, &kSqliteLexRules,
     " ASC", " DESC", "REAL", sqlite_json_order_at,
     "{} || {}", "", ORF::Subquery, false, true, excluded_on_conflict, on_conflict_upsert,
     "DELETE FROM {} AS t", true, false},
}};

}  // namespace

const BackendTraits& traits_of(Backend backend) { return kTraits[backend.kind]; }

}  // namespace orvane::dialect
