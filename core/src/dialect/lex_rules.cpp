// The lexical rules of MySQL (also read by MariaDB), PostgreSQL and SQLite.
#include "dialect/lex_rules.hpp"

namespace orvane::dialect {

namespace {

// With the default sql_mode both quote kinds are strings with backslash
// escapes (NO_BACKSLASH_ESCAPES turns them off, ANSI_QUOTES makes "…" an
// identifier); backticks quote identifiers.
constexpr QuoteRule kMySqlQuotes[] = {
    {'\'', '\'', true, true, true},
    {'"', '"', true, true, true},
    {'`', '`', true, false, false},
};
constexpr std::string_view kMySqlExecutableComments[] = {"/*!", "/*M!"};
// The same under NO_BACKSLASH_ESCAPES: a backslash is a plain character.
constexpr QuoteRule kMySqlQuotesWithoutEscapes[] = {
    {'\'', '\'', true, false, false},
    {'"', '"', true, false, false},
    {'`', '`', true, false, false},
};

// Standard-conforming strings: backslashes are plain except in E'…', unless
// the session turns standard_conforming_strings off.
constexpr QuoteRule kPostgresQuotes[] = {
    {'\'', '\'', true, false, true},
    {'"', '"', true, false, false},
};

// Besides the standard quotes, SQLite takes `…` and […] identifiers; a
// bracket identifier ends at the first "]".
constexpr QuoteRule kSqliteQuotes[] = {
    {'\'', '\'', true, false, false},
    {'"', '"', true, false, false},
    {'`', '`', true, false, false},
    {'[', ']', false, false, false},
};

}  // namespace

const LexRules kMySqlLexRules{kMySqlQuotes, '\0', false, true, true, false, kMySqlExecutableComments, "\n", false};
const LexRules kMySqlLexRulesWithoutEscapes{
    kMySqlQuotesWithoutEscapes, '\0', false, true, true, false, kMySqlExecutableComments, "\n", false};
const LexRules kPostgresLexRules{kPostgresQuotes, 'E', true, false, false, true, {}, "\n\r", false};
const LexRules kSqliteLexRules{kSqliteQuotes, '\0', false, false, false, false, {}, "\n", true};

}  // namespace orvane::dialect
