// The lexical rules of hand-written SQL per dialect: which character runs are
// strings, quoted identifiers or comments, so that nothing inside them is
// read as a parameter or a keyword.
#pragma once

#include <span>
#include <string_view>

namespace orvane::dialect {

// A region opened by one character and closed by another.
struct QuoteRule {
  char open, close;
  bool doubled;    // two closers in a row stand for one and keep the region open
  bool backslash;  // a backslash takes the next character literally
  // A session setting decides whether a backslash escapes here (MariaDB's
  // NO_BACKSLASH_ESCAPES, PostgreSQL's standard_conforming_strings), so a
  // region holding one may end elsewhere on the server.
  bool backslash_by_session;
};

struct LexRules {
  std::span<const QuoteRule> quotes;  // strings and quoted identifiers
  // A letter (either case) that, starting a word right before a single
  // quote, opens a string taking backslash escapes (E'…'); '\0' for none.
  char escape_string_prefix;
  bool dollar_quotes;             // $$…$$ and $tag$…$tag$ strings
  bool hash_comments;             // "#" comments to the end of the line
  bool dash_comment_needs_blank;  // "--" comments only when a blank or control character follows
  bool nested_block_comments;     // "/*" inside a block comment opens a nested one
  // Openers of block comments whose content the server runs as code
  // ("/*!", "/*M!"); they are scanned as ordinary text.
  std::span<const std::string_view> executable_comments;
  // The characters that end a "--" (or "#") comment: PostgreSQL ends one at
  // a carriage return as well as at a line feed.
  std::string_view line_comment_ends;
  // A parameter ("$", "@", "#" or ":" and a name) goes on through "::" and a
  // "(" up to the next ")" or blank, all one token (SQLite's variables).
  bool variable_suffixes;
};

extern const LexRules kMySqlLexRules;
// MySQL's rules as a server under sql_mode NO_BACKSLASH_ESCAPES reads a text.
extern const LexRules kMySqlLexRulesWithoutEscapes;
extern const LexRules kPostgresLexRules;
extern const LexRules kSqliteLexRules;

}  // namespace orvane::dialect
