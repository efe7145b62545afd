// What a hand-written read may hold, per dialect: the names that may stand
// before "(" and change nothing (key words, type names and functions), the
// pragmas that only read, and the syntax that calls a function without
// naming it before "(". Anything not listed counts as a write.
#pragma once

#include <string_view>

namespace orvane::dialect {

// What a name before "(" is to a read.
enum class Listed : unsigned char {
  No,       // unlisted: the call may change anything
  KeyWord,  // its "(" opens a subquery, a list or an expression
  Value,    // a function or a cast that changes nothing and gives a value
};

struct ReadRules {
  unsigned dialect;  // this dialect's bit in the table of names
  // The schema that holds the engine's own functions, the one qualifier
  // under which a listed name still is the engine's own ("" for none).
  std::string_view catalog_schema;
  // A name after "." that follows a value calls a function of that value:
  // "(x).f", "$1.f", and "g.f" where g names the value of a call in FROM.
  bool attribute_calls;
  // EXPLAIN and DESCRIBE followed by a name describe that table (MySQL);
  // elsewhere they take only a statement.
  bool explain_names_table;

  // What `name` followed by "(" is here, given the token just before the
  // name (a key word, ")", or empty for none that matters).
  Listed listed(std::string_view name, std::string_view before) const;
  // The columns, blank-separated, that the value of the listed function has
  // beside the one named after its alias; "*" for a row, whose attributes
  // are columns or functions of rows.
  std::string_view value_columns(std::string_view function) const;
  // Whether the listed function `name` is the engine's own only with its "("
  // right after the name: with a blank or a comment between, MySQL and
  // MariaDB call a function of that name that the database defines.
  bool needs_paren_right_after(std::string_view name) const;
  // Whether an item of a FROM list that begins with `word` gives a value a
  // name the text does not show ("FROM CAST(1 AS bigint)" is named int8).
  bool hides_value_name(std::string_view word) const;
  // Whether PRAGMA `name`, bare or with an argument in parentheses, reads.
  bool pragma_reads(std::string_view name, bool with_argument) const;
  // The pragma that a table of that name runs when a query reads it
  // ("pragma_table_info", with or without arguments), or empty.
  std::string_view pragma_of_table(std::string_view name) const;
};

extern const ReadRules kMySqlReadRules;
extern const ReadRules kPostgresReadRules;
extern const ReadRules kSqliteReadRules;

}  // namespace orvane::dialect
