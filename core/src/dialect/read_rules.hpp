// What a hand-written read may hold, per dialect: the names that may stand
// before "(" and change nothing (key words, type names and functions), the
// pragmas that only read, and the syntax that calls a function without
// naming it before "(". Anything not listed counts as a write.
#pragma once

#include <string_view>

namespace orvane::dialect {

struct ReadRules {
  unsigned dialect;  // this dialect's bit in the table of names
  // The schema that holds the engine's own functions, the one qualifier
  // under which a listed name still is the engine's own ("" for none).
  std::string_view catalog_schema;
  // A name after "." that follows a value ("(x).f", "$1.f") calls f(x), so
  // such a name counts as a call.
  bool attribute_calls;

  // Whether `name` followed by "(" changes nothing here, given the token
  // just before the name (a key word, ")", or empty for none that matters).
  bool call_changes_nothing(std::string_view name, std::string_view before) const;
  // Whether PRAGMA `name`, bare or with an argument in parentheses, reads.
  bool pragma_reads(std::string_view name, bool with_argument) const;
};

extern const ReadRules kMySqlReadRules;
extern const ReadRules kPostgresReadRules;
extern const ReadRules kSqliteReadRules;

}  // namespace orvane::dialect
