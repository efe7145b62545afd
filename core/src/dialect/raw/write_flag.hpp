// Whether a hand-written SQL statement writes: decided by its first keyword,
// and for statements that begin like reads by every keyword outside strings,
// quoted identifiers and comments.
#pragma once

#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "dialect/raw/lexer.hpp"

namespace orvane::dialect::raw {

// Takes the tokens of one text in order; `is_write` holds the verdict once
// the last token has been fed. Fed by the same pass that binds parameters.
class WriteFlagScan {
 public:
  // `text` is the whole scanned text (blanks around it do not matter); its
  // first keyword decides whether the tokens need to be read at all.
  explicit WriteFlagScan(std::string_view text);

  bool needs_tokens() const { return scanning_; }
  void feed(const Token& token);
  bool is_write() const { return write_; }

 private:
  enum class Pragma : unsigned char { None, Name, Done };

  void decide_write() {
    write_ = true;
    scanning_ = false;
  }

  std::string_view text_;
  bool write_ = false;
  bool scanning_ = false;
  bool seen_keyword_ = false;
  Pragma pragma_ = Pragma::None;
  std::string_view pragma_name_;  // the last word after PRAGMA, before "=" or "("
};

// The statement's first keyword: after leading
// blanks and at most one "(", the run of ASCII letters, digits and "_",
// upper-cased; empty when the text starts otherwise (a comment included).
std::string first_keyword(std::string_view trimmed);

// The write flag of a trimmed statement text, lexed by the backend's rules.
bool infer_is_write(Backend backend, std::string_view trimmed);

}  // namespace orvane::dialect::raw
