// The names a hand-written read may call and the pragmas it may run, one
// table for the three dialects. A row names the dialects whose engine reads
// the name that way; a name missing for a dialect counts there as a write.
// A call of a name not listed makes the text a write, so leaving a harmless
// name out only costs a read its flag, while listing a name that changes
// anything would let a write through: every function here is one the engine
// itself defines and that changes no data, sequence, lock or setting.
#include "dialect/read_rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "text.hpp"

namespace orvane::dialect {

namespace {

enum : unsigned { My = 1, Pg = 2, Lite = 4, All = My | Pg | Lite };

struct NameRow {
  std::string_view name;   // lower case
  unsigned dialects;
  // What must stand just before the name for its "(" to call nothing: ""
  // anywhere, ")" a closing parenthesis, else a key word. Where an engine
  // would call a function of the same name elsewhere, the row says where.
  std::string_view after = {};
};

// clang-format off
// Key words that a subquery, a list or a parenthesised expression follows.
constexpr NameRow kKeyWords[] = {
    // None of these can name a function where it stands.
    {"all", All}, {"and", All}, {"as", All}, {"between", All}, {"case", All}, {"distinct", All}, {"else", All},
    {"except", All}, {"exists", All}, {"from", All}, {"group", All}, {"having", All}, {"in", All},
    {"intersect", All}, {"limit", All}, {"not", All}, {"on", All}, {"or", All}, {"select", All}, {"then", All},
    {"to", All}, {"union", All}, {"using", All}, {"values", All}, {"when", All}, {"where", All},
    {"any", My | Pg}, {"for", My | Pg}, {"interval", My | Pg}, {"offset", My | Pg}, {"row", My | Pg},
    {"some", My | Pg},
    {"array", Pg}, {"lateral", Pg},
    {"binary", My}, {"div", My}, {"index", My}, {"join", My | Lite}, {"key", My}, {"like", My}, {"match", My},
    {"partition", My}, {"regexp", My}, {"rlike", My}, {"xor", My},
    // Key words that an engine also takes for the name of a function where
    // an expression may start, listed only after what they belong to.
    {"against", My, ")"}, {"filter", Pg | Lite, ")"}, {"over", All, ")"}, {"overlaps", Pg, ")"},
    {"by", All, "group"}, {"by", All, "order"}, {"by", All, "partition"},
    {"join", Pg, "cross"}, {"join", Pg, "full"}, {"join", Pg, "inner"}, {"join", Pg, "left"},
    {"join", Pg, "natural"}, {"join", Pg, "outer"}, {"join", Pg, "right"},
    {"sets", Pg, "grouping"},
    {"varying", Pg, "bit"}, {"varying", Pg, "char"}, {"varying", Pg, "character"},
};

// Type names with modifiers, as casts write them ("::numeric(10,2)",
// "CONVERT(x, DECIMAL(10,2))"); after AS every name is a type or an alias.
constexpr NameRow kTypeNames[] = {
    {"bigint", My}, {"bit", My | Pg}, {"bpchar", Pg}, {"char", Pg}, {"character", Pg},
    {"datetime", My | Lite}, {"dec", My}, {"decimal", My | Pg}, {"double", My}, {"fixed", My}, {"float", My | Pg},
    {"int", My}, {"integer", My}, {"mediumint", My}, {"nchar", My}, {"numeric", My | Pg}, {"smallint", My},
    {"time", All}, {"timestamp", My | Pg}, {"timestamptz", Pg}, {"timetz", Pg}, {"tinyint", My},
    {"varbinary", My}, {"varbit", Pg}, {"varchar", My | Pg}, {"year", My},
};

// Functions the engines define that change nothing.
constexpr NameRow kFunctions[] = {
    // ---- Scalar functions: numbers.
    {"abs", All}, {"acos", All}, {"asin", All}, {"atan", All}, {"atan2", All}, {"cbrt", Pg}, {"ceil", All},
    {"ceiling", All}, {"cos", All}, {"cot", My | Pg}, {"degrees", All}, {"exp", All}, {"floor", All},
    {"gcd", Pg}, {"lcm", Pg}, {"ln", All}, {"log", All}, {"log10", All}, {"log2", My | Lite}, {"mod", All},
    {"pi", All}, {"pow", My | Lite}, {"power", All}, {"radians", All}, {"rand", My}, {"random", Pg | Lite},
    {"round", All}, {"sign", All}, {"sin", All}, {"sqrt", All}, {"tan", All}, {"trunc", Pg | Lite},
    {"truncate", My}, {"width_bucket", Pg}, {"div", Pg}, {"conv", My}, {"bin", My}, {"oct", My},
    {"crc32", My}, {"format", My | Pg | Lite}, {"to_number", Pg},
    // Text.
    {"ascii", My | Pg}, {"bit_length", My | Pg}, {"btrim", Pg}, {"char_length", My | Pg},
    {"character_length", My | Pg}, {"chr", Pg}, {"concat", All}, {"concat_ws", All}, {"elt", My},
    {"field", My}, {"find_in_set", My}, {"glob", Lite}, {"hex", My | Lite}, {"initcap", Pg}, {"instr", My | Lite},
    {"lcase", My}, {"left", My | Pg}, {"length", All}, {"like", Pg | Lite}, {"locate", My}, {"lower", All},
    {"lpad", My | Pg}, {"ltrim", All}, {"md5", My | Pg}, {"mid", My}, {"octet_length", All}, {"ord", My},
    {"overlay", Pg}, {"position", My | Pg}, {"printf", Lite}, {"quote", My | Lite}, {"quote_ident", Pg},
    {"quote_literal", Pg}, {"quote_nullable", Pg}, {"regexp_instr", My}, {"regexp_match", Pg},
    {"regexp_matches", Pg}, {"regexp_replace", My | Pg}, {"regexp_split_to_array", Pg},
    {"regexp_split_to_table", Pg}, {"regexp_substr", My}, {"repeat", My | Pg}, {"replace", All},
    {"reverse", My | Pg}, {"right", My | Pg}, {"rpad", My | Pg}, {"rtrim", All}, {"sha1", My}, {"sha2", My},
    {"soundex", My}, {"space", My}, {"split_part", Pg}, {"starts_with", Pg}, {"strcmp", My}, {"strpos", Pg},
    {"substr", All}, {"substring", All}, {"substring_index", My}, {"to_hex", Pg}, {"translate", Pg},
    {"trim", All}, {"ucase", My}, {"unhex", My}, {"unicode", Lite}, {"upper", All}, {"to_base64", My},
    {"from_base64", My}, {"encode", Pg}, {"decode", Pg}, {"char", My | Lite},
    // Conditions, conversions and types.
    {"cast", All}, {"coalesce", All}, {"convert", My}, {"greatest", My | Pg}, {"if", My}, {"ifnull", My | Lite},
    {"iif", Lite}, {"isnull", My}, {"least", My | Pg}, {"nullif", All}, {"num_nonnulls", Pg},
    {"num_nulls", Pg}, {"pg_typeof", Pg}, {"typeof", Lite}, {"likely", Lite},
    {"unlikely", Lite}, {"likelihood", Lite}, {"randomblob", Lite}, {"zeroblob", Lite},
    {"gen_random_uuid", Pg}, {"uuid", My}, {"inet_aton", My}, {"inet_ntoa", My},

    // ---- Aggregates and window functions.
    {"array_agg", Pg}, {"avg", All}, {"bit_and", My | Pg}, {"bit_or", My | Pg}, {"bit_xor", My},
    {"bool_and", Pg}, {"bool_or", Pg}, {"corr", Pg}, {"count", All}, {"covar_pop", Pg}, {"covar_samp", Pg},
    {"every", Pg}, {"group_concat", My | Lite}, {"grouping", Pg}, {"max", All}, {"min", All},
    {"mode", Pg}, {"percentile_cont", My | Pg}, {"percentile_disc", My | Pg}, {"median", My},
    {"std", My}, {"stddev", My | Pg}, {"stddev_pop", My | Pg}, {"stddev_samp", My | Pg},
    {"string_agg", Pg}, {"sum", All}, {"total", Lite}, {"var_pop", My | Pg}, {"var_samp", My | Pg},
    {"variance", My | Pg},
    {"cume_dist", All}, {"dense_rank", All}, {"first_value", All}, {"lag", All}, {"last_value", All},
    {"lead", All}, {"nth_value", All}, {"ntile", All}, {"percent_rank", All}, {"rank", All},
    {"row_number", All},

    // ---- Dates and times.
    {"adddate", My}, {"addtime", My}, {"age", Pg}, {"clock_timestamp", Pg}, {"convert_tz", My},
    {"curdate", My}, {"current_time", My | Pg}, {"current_timestamp", My | Pg}, {"curtime", My},
    {"date", My | Lite}, {"date_add", My}, {"date_bin", Pg}, {"date_format", My}, {"date_part", Pg},
    {"date_sub", My}, {"date_trunc", Pg}, {"datediff", My}, {"day", My}, {"dayname", My},
    {"dayofmonth", My}, {"dayofweek", My}, {"dayofyear", My}, {"extract", My | Pg}, {"from_days", My},
    {"from_unixtime", My}, {"hour", My}, {"isfinite", Pg}, {"julianday", Lite}, {"justify_days", Pg},
    {"justify_hours", Pg}, {"justify_interval", Pg}, {"last_day", My}, {"localtime", My | Pg},
    {"localtimestamp", My | Pg}, {"make_date", Pg}, {"make_interval", Pg}, {"make_time", Pg},
    {"make_timestamp", Pg}, {"make_timestamptz", Pg}, {"makedate", My}, {"maketime", My},
    {"microsecond", My}, {"minute", My}, {"month", My}, {"monthname", My}, {"now", My | Pg},
    {"period_add", My}, {"period_diff", My}, {"quarter", My}, {"sec_to_time", My}, {"second", My},
    {"statement_timestamp", Pg}, {"str_to_date", My}, {"strftime", Lite}, {"subdate", My},
    {"subtime", My}, {"sysdate", My}, {"time_format", My}, {"time_to_sec", My}, {"timediff", My},
    {"timeofday", Pg}, {"timestampadd", My}, {"timestampdiff", My}, {"to_char", Pg}, {"to_date", Pg},
    {"to_days", My}, {"to_seconds", My}, {"to_timestamp", Pg}, {"transaction_timestamp", Pg},
    {"unix_timestamp", My}, {"unixepoch", Lite}, {"utc_date", My}, {"utc_time", My},
    {"utc_timestamp", My}, {"week", My}, {"weekday", My}, {"weekofyear", My}, {"yearweek", My},

    // ---- JSON.
    {"json", Lite}, {"json_array", My | Lite}, {"json_array_append", My}, {"json_array_elements", Pg},
    {"json_array_elements_text", Pg}, {"json_array_insert", My}, {"json_array_length", Pg | Lite},
    {"json_arrayagg", My}, {"json_agg", Pg}, {"json_build_array", Pg}, {"json_build_object", Pg},
    {"json_compact", My}, {"json_contains", My}, {"json_contains_path", My}, {"json_depth", My},
    {"json_detailed", My}, {"json_each", Pg | Lite}, {"json_each_text", Pg}, {"json_exists", My},
    {"json_extract", My | Lite}, {"json_extract_path", Pg}, {"json_extract_path_text", Pg},
    {"json_group_array", Lite}, {"json_group_object", Lite}, {"json_insert", My | Lite}, {"json_keys", My},
    {"json_length", My}, {"json_loose", My}, {"json_merge", My}, {"json_merge_patch", My},
    {"json_merge_preserve", My}, {"json_object", All}, {"json_object_agg", Pg}, {"json_object_keys", Pg},
    {"json_objectagg", My}, {"json_patch", Lite}, {"json_populate_record", Pg},
    {"json_populate_recordset", Pg}, {"json_pretty", My}, {"json_query", My}, {"json_quote", My | Lite},
    {"json_remove", My | Lite}, {"json_replace", My | Lite}, {"json_search", My}, {"json_set", My | Lite},
    {"json_strip_nulls", Pg}, {"json_to_record", Pg}, {"json_to_recordset", Pg}, {"json_tree", Lite},
    {"json_type", My | Lite}, {"json_typeof", Pg}, {"json_unquote", My}, {"json_valid", My | Lite},
    {"json_value", My}, {"jsonb_agg", Pg}, {"jsonb_array_elements", Pg}, {"jsonb_array_elements_text", Pg},
    {"jsonb_array_length", Pg}, {"jsonb_build_array", Pg}, {"jsonb_build_object", Pg}, {"jsonb_each", Pg},
    {"jsonb_each_text", Pg}, {"jsonb_extract_path", Pg}, {"jsonb_extract_path_text", Pg},
    {"jsonb_insert", Pg}, {"jsonb_object", Pg}, {"jsonb_object_agg", Pg}, {"jsonb_object_keys", Pg},
    {"jsonb_path_exists", Pg}, {"jsonb_path_match", Pg}, {"jsonb_path_query", Pg},
    {"jsonb_path_query_array", Pg}, {"jsonb_path_query_first", Pg}, {"jsonb_populate_record", Pg},
    {"jsonb_pretty", Pg}, {"jsonb_set", Pg}, {"jsonb_strip_nulls", Pg}, {"jsonb_to_record", Pg},
    {"jsonb_to_recordset", Pg}, {"jsonb_typeof", Pg}, {"row_to_json", Pg}, {"to_json", Pg}, {"to_jsonb", Pg},
    {"array_to_json", Pg},

    // ---- Arrays and sets (PostgreSQL).
    {"array_append", Pg}, {"array_cat", Pg}, {"array_length", Pg}, {"array_lower", Pg}, {"array_position", Pg},
    {"array_positions", Pg}, {"array_prepend", Pg}, {"array_remove", Pg}, {"array_replace", Pg},
    {"array_to_string", Pg}, {"array_upper", Pg}, {"cardinality", Pg}, {"generate_series", Pg},
    {"generate_subscripts", Pg}, {"string_to_array", Pg}, {"unnest", Pg},

    // ---- The session and the catalogue, read.
    {"changes", Lite}, {"connection_id", My}, {"currval", Pg}, {"current_database", Pg}, {"current_schema", Pg},
    {"current_schemas", Pg}, {"current_setting", Pg}, {"current_user", My}, {"database", My},
    {"format_type", Pg}, {"found_rows", My}, {"last_insert_rowid", Lite}, {"lastval", My | Pg},
    {"pg_get_constraintdef", Pg}, {"pg_get_indexdef", Pg}, {"pg_get_viewdef", Pg}, {"row_count", My},
    {"schema", My}, {"session_user", My}, {"sqlite_version", Lite}, {"system_user", My}, {"to_regclass", Pg},
    {"total_changes", Lite}, {"user", My}, {"version", My | Pg},

    // ---- Files on the database server: they change nothing, so they read,
    // but only for a role the server lets read its files.
    {"load_file", My}, {"pg_read_binary_file", Pg}, {"pg_read_file", Pg},
};

// Functions that MySQL's and MariaDB's parsers read as the engine's own only
// when "(" follows the name at once; "count (1)" and "count/**/(1)" call a
// function named count that the database defines.
constexpr NameRow kParenRightAfter[] = {
    {"adddate", My}, {"bit_and", My}, {"bit_or", My}, {"bit_xor", My}, {"cast", My}, {"count", My},
    {"cume_dist", My}, {"curdate", My}, {"curtime", My}, {"date_add", My}, {"date_sub", My}, {"dense_rank", My},
    {"extract", My}, {"first_value", My}, {"group_concat", My}, {"json_arrayagg", My}, {"json_objectagg", My},
    {"lag", My}, {"lead", My}, {"max", My}, {"median", My}, {"mid", My}, {"min", My}, {"now", My},
    {"nth_value", My}, {"ntile", My}, {"percent_rank", My}, {"percentile_cont", My}, {"percentile_disc", My},
    {"position", My}, {"rank", My}, {"session_user", My}, {"std", My}, {"stddev", My}, {"stddev_pop", My},
    {"stddev_samp", My}, {"subdate", My}, {"substr", My}, {"substring", My}, {"sum", My}, {"sysdate", My},
    {"system_user", My}, {"trim", My}, {"var_pop", My}, {"var_samp", My}, {"variance", My},
};

// Words that begin an item of a FROM list whose value PostgreSQL names
// otherwise than the text: "FROM CAST(1 AS bigint)" is int8, "FROM trim(x)"
// btrim, "FROM COLLATION FOR (x)" pg_collation_for, and a value key word
// needs no "(". After one, "name.f" may call f of that value.
constexpr NameRow kUnnamedValues[] = {
    {"cast", Pg}, {"collation", Pg}, {"current_catalog", Pg}, {"current_date", Pg}, {"current_role", Pg},
    {"current_schema", Pg}, {"current_time", Pg}, {"current_timestamp", Pg}, {"current_user", Pg},
    {"localtime", Pg}, {"localtimestamp", Pg}, {"session_user", Pg}, {"system_user", Pg}, {"trim", Pg},
    {"user", Pg},
};

struct ValueColumns {
  std::string_view function;
  std::string_view columns;  // blank-separated; "*" for a row
};

// The columns of a listed PostgreSQL function's value, beside the one named
// after its alias: after "alias." they are no calls. A row ("*") has only
// columns and functions of rows, none of which the engine defines to change
// anything.
constexpr ValueColumns kValueColumns[] = {
    {"json_array_elements", "value"}, {"json_array_elements_text", "value"}, {"jsonb_array_elements", "value"},
    {"jsonb_array_elements_text", "value"}, {"json_each", "*"}, {"json_each_text", "*"}, {"jsonb_each", "*"},
    {"jsonb_each_text", "*"}, {"json_populate_record", "*"}, {"json_populate_recordset", "*"},
    {"json_to_record", "*"}, {"json_to_recordset", "*"}, {"jsonb_populate_record", "*"},
    {"jsonb_to_record", "*"}, {"jsonb_to_recordset", "*"},
};

struct PragmaRow {
  std::string_view name;
  bool with_argument;  // the argument only names what to read (else it sets a value)
};

// SQLite pragmas that change nothing when queried bare; those marked take an
// argument that names what they read. A value after "=" always sets one. A
// query runs them as well through their tables ("pragma_table_info").
constexpr PragmaRow kReadPragmas[] = {
    {"application_id", false}, {"auto_vacuum", false}, {"automatic_index", false}, {"busy_timeout", false},
    {"cache_size", false}, {"cache_spill", false}, {"cell_size_check", false}, {"collation_list", false},
    {"compile_options", false}, {"data_version", false}, {"database_list", false}, {"defer_foreign_keys", false},
    {"encoding", false}, {"foreign_key_check", true}, {"foreign_key_list", true}, {"foreign_keys", false},
    {"freelist_count", false}, {"function_list", false}, {"index_info", true}, {"index_list", true},
    {"index_xinfo", true}, {"integrity_check", true}, {"journal_mode", false}, {"journal_size_limit", false},
    {"locking_mode", false}, {"max_page_count", false}, {"mmap_size", false}, {"module_list", false},
    {"page_count", false}, {"page_size", false}, {"pragma_list", false}, {"query_only", false},
    {"quick_check", true}, {"read_uncommitted", false}, {"recursive_triggers", false},
    {"schema_version", false}, {"secure_delete", false}, {"synchronous", false}, {"table_info", true},
    {"table_list", true}, {"table_xinfo", true}, {"temp_store", false}, {"user_version", false},
};
// clang-format on

bool iless(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

struct IndexEntry {
  const NameRow* row;
  Listed listed;
};

// The rows of one dialect in name order, built once.
std::vector<IndexEntry> rows_of(unsigned dialect) {
  std::vector<IndexEntry> rows;
  auto add = [&](const auto& table, Listed listed) {
    for (const NameRow& row : table) {
      if ((row.dialects & dialect) != 0) rows.push_back({&row, listed});
    }
  };
  add(kKeyWords, Listed::KeyWord);
  add(kTypeNames, Listed::Value);
  add(kFunctions, Listed::Value);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.row->name < b.row->name; });
  return rows;
}

const std::vector<IndexEntry>& index_of(unsigned dialect) {
  static const std::array<std::vector<IndexEntry>, 3> kIndex{rows_of(My), rows_of(Pg), rows_of(Lite)};
  return kIndex[std::countr_zero(dialect)];
}

template <std::size_t N>
bool holds_name(const NameRow (&table)[N], unsigned dialect, std::string_view name) {
  for (const NameRow& row : table) {
    if ((row.dialects & dialect) != 0 && ascii_iequals(row.name, name)) return true;
  }
  return false;
}

}  // namespace

Listed ReadRules::listed(std::string_view name, std::string_view before) const {
  const auto& rows = index_of(dialect);
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const IndexEntry& e, std::string_view n) { return iless(e.row->name, n); });
  for (; it != rows.end() && ascii_iequals(it->row->name, name); ++it) {
    if (it->row->after.empty() || ascii_iequals(it->row->after, before)) return it->listed;
  }
  return Listed::No;
}

std::string_view ReadRules::value_columns(std::string_view function) const {
  if ((dialect & Pg) == 0) return {};
  for (const ValueColumns& row : kValueColumns) {
    if (ascii_iequals(row.function, function)) return row.columns;
  }
  return {};
}

bool ReadRules::needs_paren_right_after(std::string_view name) const {
  return holds_name(kParenRightAfter, dialect, name);
}

bool ReadRules::hides_value_name(std::string_view word) const { return holds_name(kUnnamedValues, dialect, word); }

std::string_view ReadRules::pragma_of_table(std::string_view name) const {
  constexpr std::string_view kPrefix = "pragma_";
  const bool prefixed = name.size() > kPrefix.size() && ascii_iequals(name.substr(0, kPrefix.size()), kPrefix);
  if ((dialect & Lite) == 0 || !prefixed) return {};
  return name.substr(kPrefix.size());
}

bool ReadRules::pragma_reads(std::string_view name, bool with_argument) const {
  if ((dialect & Lite) == 0) return false;
  for (const PragmaRow& row : kReadPragmas) {
    if (ascii_iequals(row.name, name)) return row.with_argument || !with_argument;
  }
  return false;
}

const ReadRules kMySqlReadRules{My, "", false, true};
const ReadRules kPostgresReadRules{Pg, "pg_catalog", true, false};
const ReadRules kSqliteReadRules{Lite, "", false, false};

}  // namespace orvane::dialect
