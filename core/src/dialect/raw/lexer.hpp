// The lexer of hand-written SQL: splits a text into tokens by the dialect's
// lexical rules, so that strings, quoted identifiers and comments are never
// read as parameters or keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dialect/lex_rules.hpp"

namespace orvane::dialect::raw {

enum class TokenKind : std::uint8_t {
  Region,  // a string, quoted identifier or comment, copied as it stands
  Word,    // a run of letters, digits, "_", "$" and bytes beyond ASCII
  Param,   // ":" and a name; on SQLite also "$", "@" or "#" and a name (its variables)
  Cast,    // "::"
  Other,   // any other single byte
};

struct Token {
  TokenKind kind;
  std::string_view text;  // a view into the scanned text; the tokens cover it without gaps
  std::size_t end;        // offset just past the token
  bool open = false;      // a region the text ends inside, its closer missing
  // The server may read this token otherwise: a string holding a backslash
  // whose meaning a session setting decides, an executable comment that only
  // some server versions run, or a region inside an executable comment that
  // holds the comment's "*/".
  bool ambiguous = false;
};

// Reads one token at a time; every step is linear in the bytes it consumes,
// so hostile text costs no more than its length.
class Lexer {
 public:
  Lexer(std::string_view text, const LexRules& rules) : text_(text), rules_(rules) {}

  // The next token, or false at the end of the text.
  bool next(Token& out);
  // Where an executable comment opens that the text ends inside, its "*/"
  // missing; npos for none.
  std::size_t open_executable_comment() const {
    return in_executable_comment_ ? executable_comment_at_ : std::string_view::npos;
  }

 private:
  std::size_t line_comment_end(std::size_t from) const;
  std::size_t block_comment_end(std::size_t from);
  std::size_t quoted_end(std::size_t from, const QuoteRule& rule);
  // The end of a dollar-quoted string opened at `at`, or 0 when no tag opens there.
  std::size_t dollar_quote_end(std::size_t at);
  // The end of a SQLite variable opened at `at` (its name, "::" and a "("
  // suffix as SQLite reads them), or 0 when no name follows the sigil;
  // `parens` tells whether a "(" suffix is part of it.
  std::size_t variable_end(std::size_t at, bool& parens) const;
  // The length of the opener of a block comment the server runs as code, or 0.
  std::size_t executable_comment_opener(std::size_t at) const;
  bool emit(Token& out, TokenKind kind, std::size_t end, bool ambiguous = false);

  std::string_view text_;
  const LexRules& rules_;
  std::size_t pos_ = 0;
  bool ran_off_ = false;  // the last region scanned ended with the text, unclosed
  bool in_executable_comment_ = false;  // its opener seen, its "*/" not yet
  std::size_t executable_comment_at_ = 0;
};

// Whether a region token is a comment ("--", "#" or "/*" opened); strings
// and quoted identifiers open otherwise.
inline bool is_comment_region(const Token& token) {
  if (token.kind != TokenKind::Region) return false;
  const char c = token.text.front();
  return c == '-' || c == '#' || c == '/';
}

// Bytes that continue an identifier or a keyword in any of the dialects.
inline bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

}  // namespace orvane::dialect::raw
