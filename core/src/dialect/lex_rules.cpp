// The lexical rules of MySQL (also read by MariaDB), PostgreSQL and SQLite.
#include "dialect/lex_rules.hpp"

namespace orvane::dialect {

namespace {

// With the default sql_mode both quote kinds are strings with backslash
// escapes; backticks quote identifiers.
constexpr QuoteRule kMySqlQuotes[] = {
    {'\'', '\'', true, true},
    {'"', '"', true, true},
    {'`', '`', true, false},
};
constexpr std::string_view kMySqlExecutableComments[] = {"/*!", "/*M!"};

// Standard-conforming strings: backslashes are plain except in E'…'.
constexpr QuoteRule kPostgresQuotes[] = {
    {'\'', '\'', true, false},
    {'"', '"', true, false},
};

// Besides the standard quotes, SQLite takes `…` and […] identifiers; a
// bracket identifier ends at the first "]".
constexpr QuoteRule kSqliteQuotes[] = {
    {'\'', '\'', true, false},
    {'"', '"', true, false},
    {'`', '`', true, false},
    {'[', ']', false, false},
};

// Functions that advance or set a sequence (PostgreSQL, MariaDB) and that
// write large objects or server files (PostgreSQL). One list serves every
// dialect: a name a dialect lacks only fails on its server.
constexpr std::string_view kWriteFunctions[] = {
    "nextval",  "setval",      "lo_creat",    "lo_create",      "lo_from_bytea", "lo_import",
    "lo_export", "lo_put",     "lo_truncate", "lo_truncate64", "lo_unlink",     "lowrite",
};

}  // namespace

const LexRules kMySqlLexRules{kMySqlQuotes, '\0', false, true, true, false, kMySqlExecutableComments, kWriteFunctions};
const LexRules kPostgresLexRules{kPostgresQuotes, 'E', true, false, false, true, {}, kWriteFunctions};
const LexRules kSqliteLexRules{kSqliteQuotes, '\0', false, false, false, false, {}, kWriteFunctions};

}  // namespace orvane::dialect
