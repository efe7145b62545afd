// Whether hand-written SQL writes: the flag fails closed, so a text reads
// only when every statement in it begins with a read keyword and holds
// nothing that writes; strings, quoted identifiers and comments are skipped.
#pragma once

#include <cstddef>
#include <string_view>

#include "dialect/backend.hpp"
#include "dialect/lex_rules.hpp"
#include "dialect/raw/lexer.hpp"

namespace orvane::dialect::raw {

// Takes the tokens of one text in order; `is_write` holds the verdict once
// the last token has been fed. Fed by the same pass that binds parameters.
class WriteFlagScan {
 public:
  explicit WriteFlagScan(const LexRules& rules) : rules_(rules) {}

  bool needs_tokens() const { return !write_; }
  void feed(const Token& token);
  bool is_write() const;

 private:
  // Where the current statement stands.
  enum class Stage : unsigned char { Start, Paren, Body };
  // What the body of a statement is read for, by its first keyword.
  enum class Kind : unsigned char { Scanned, Show, Explain, Pragma };
  enum class Pragma : unsigned char { Name, Done };

  void decide_write() { write_ = true; }
  void start_body(std::string_view keyword);
  void feed_body(const Token& token);
  void end_statement();

  const LexRules& rules_;
  bool write_ = false;
  std::size_t statements_ = 0;  // statements with a read keyword, ended or not
  Stage stage_ = Stage::Start;
  bool comment_first_ = false;     // a comment came before the statement's keyword
  Kind kind_ = Kind::Scanned;
  bool replace_pending_ = false;   // REPLACE seen; a "(" right after makes it the string function
  bool after_next_ = false;        // the last word was NEXT (NEXT VALUE FOR advances a sequence)
  Pragma pragma_ = Pragma::Done;
  std::string_view pragma_name_;  // the last word after PRAGMA, before "=" or "("
};

// The write flag of a trimmed statement text, lexed by the backend's rules.
bool infer_is_write(Backend backend, std::string_view trimmed);

}  // namespace orvane::dialect::raw
