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

constexpr std::array<BackendTraits, 3> kTraits{{
    // MySQL. MariaDB has no JSON cast and keeps JSON as text; JSON_EXTRACT of
    // the whole document parses on both (a JSON value on MySQL, normalised
    // text on MariaDB), so both sides of a comparison go through it.
    {"mysql", '`', '`', false, question_mark, mysql_json_access, "JSON_EXTRACT({}, '$')", true, &kMySqlLexRules},
    // PostgreSQL: JSON columns are jsonb already, only the bound text is cast.
    {"postgres", '"', '"', true, dollar_number, pg_json_access, "{}::jsonb", false, &kPostgresLexRules},
    // SQLite keeps JSON as text; json() minifies both sides.
    {"sqlite", '"', '"', false, question_mark, sqlite_json_access, "json({})", true, &kSqliteLexRules},
}};

}  // namespace

const BackendTraits& traits_of(Backend backend) { return kTraits[backend.kind]; }

}  // namespace orvane::dialect
