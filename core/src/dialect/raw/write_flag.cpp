// The write flag of hand-written SQL. A host routes statements by it, and a
// write taken for a read goes past read-only gates, so every doubt counts as
// a write: a statement that begins like a read can still write (a CTE ending
// in DELETE, SELECT … INTO, SELECT … FOR UPDATE, EXPLAIN ANALYZE of a write,
// a call of a function that advances a sequence), and any statement that
// begins otherwise is a write.
#include "dialect/raw/write_flag.hpp"

#include <array>

#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::raw {

namespace {

// First keywords of the statements that may read; SHOW statements are never
// scanned further (SHOW CREATE TABLE names CREATE and reads).
constexpr std::array<std::string_view, 7> kScannedReads{"SELECT", "WITH",     "VALUES", "TABLE",
                                                        "PRAGMA", "EXPLAIN", "DESCRIBE"};

// Keywords that make a read-looking statement a write wherever they stand.
constexpr std::array<std::string_view, 11> kWriteWords{"INSERT", "UPDATE", "DELETE", "MERGE",    "UPSERT", "CREATE",
                                                       "DROP",   "ALTER",  "TRUNCATE", "INTO", "REPLACE"};

// EXPLAIN and DESCRIBE run the statement they explain with ANALYZE.
constexpr std::array<std::string_view, 2> kAnalyze{"ANALYZE", "ANALYSE"};

// Pragmas that only read the catalogue, even with an argument.
constexpr std::array<std::string_view, 6> kCataloguePragmas{"table_info",  "table_xinfo",      "index_list",
                                                            "index_info",  "index_xinfo", "foreign_key_list"};

template <class Words>
bool is_one_of(std::string_view word, const Words& words) {
  for (std::string_view w : words) {
    if (ascii_iequals(word, w)) return true;
  }
  return false;
}

bool is_blank(const Token& token) {
  if (token.kind != TokenKind::Other) return false;
  const char c = token.text.front();
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_other(const Token& token, char c) { return token.kind == TokenKind::Other && token.text.front() == c; }

bool is_comment(const Token& token) {
  if (token.kind != TokenKind::Region) return false;
  const char c = token.text.front();
  return c == '-' || c == '#' || c == '/';
}

// The name inside a quoted identifier ("nextval", `nextval`, [nextval]); a
// function may be called by it. Strings and comments give nothing.
std::string_view quoted_name(const Token& token) {
  if (token.kind != TokenKind::Region || token.text.size() < 2) return {};
  const char c = token.text.front();
  if (c != '"' && c != '`' && c != '[') return {};
  return token.text.substr(1, token.text.size() - 2);
}

}  // namespace

void WriteFlagScan::start_body(std::string_view keyword) {
  stage_ = Stage::Body;
  ++statements_;
  kind_ = Kind::Scanned;
  if (ascii_iequals(keyword, "SHOW")) {
    kind_ = Kind::Show;
  } else if (ascii_iequals(keyword, "EXPLAIN") || ascii_iequals(keyword, "DESCRIBE")) {
    kind_ = Kind::Explain;
  } else if (ascii_iequals(keyword, "PRAGMA")) {
    kind_ = Kind::Pragma;
    pragma_ = Pragma::Name;
    pragma_name_ = {};
  } else if (!is_one_of(keyword, kScannedReads)) {
    decide_write();  // every other keyword
  }
}

void WriteFlagScan::end_statement() {
  // A "(" with nothing after it is no read; a statement of blanks and
  // comments is empty and ignored.
  if (stage_ == Stage::Paren) decide_write();
  stage_ = Stage::Start;
  comment_first_ = false;
  after_next_ = false;
}

void WriteFlagScan::feed_body(const Token& token) {
  if (kind_ == Kind::Show) return;
  if (is_blank(token) || is_comment(token)) return;
  if (token.kind == TokenKind::Word) {
    const bool after_next = after_next_;
    after_next_ = ascii_iequals(token.text, "NEXT");
    if (kind_ == Kind::Pragma && pragma_ == Pragma::Name) pragma_name_ = token.text;
    if (ascii_iequals(token.text, "REPLACE")) {
      replace_pending_ = true;
    } else if (is_one_of(token.text, kWriteWords) || is_one_of(token.text, rules_.write_functions) ||
               (after_next && ascii_iequals(token.text, "VALUE")) ||
               (kind_ == Kind::Explain && is_one_of(token.text, kAnalyze))) {
      decide_write();
    }
    return;
  }
  after_next_ = false;
  if (const std::string_view name = quoted_name(token); !name.empty()) {
    if (is_one_of(name, rules_.write_functions)) decide_write();
    return;
  }
  if (kind_ != Kind::Pragma || pragma_ != Pragma::Name || token.kind != TokenKind::Other) return;
  // PRAGMA name = value and PRAGMA name(value) set something, except the
  // catalogue pragmas whose argument only names what to read.
  if (is_other(token, '=')) {
    decide_write();
  } else if (is_other(token, '(')) {
    if (!is_one_of(pragma_name_, kCataloguePragmas)) decide_write();
    pragma_ = Pragma::Done;
  }
}

void WriteFlagScan::feed(const Token& token) {
  if (write_) return;
  // The lexer ran off the end inside a string or comment: the server reads
  // the text some other way.
  if (token.open) return decide_write();
  if (replace_pending_) {
    // REPLACE( is the string function; REPLACE followed by anything else
    // (a blank included) may be the statement.
    replace_pending_ = false;
    if (!is_other(token, '(')) return decide_write();
  }
  if (is_other(token, ';')) return end_statement();
  switch (stage_) {
    case Stage::Body:
      return feed_body(token);
    case Stage::Start:
      if (is_blank(token)) return;
      if (is_comment(token)) {
        comment_first_ = true;
        return;
      }
      if (is_other(token, '(') && !comment_first_) {
        stage_ = Stage::Paren;
        return;
      }
      break;
    case Stage::Paren:
      if (is_blank(token)) return;
      break;
  }
  // The statement's first keyword, after at most one "(" and never after a
  // comment.
  if (token.kind != TokenKind::Word || comment_first_) return decide_write();
  start_body(token.text);
}

bool WriteFlagScan::is_write() const {
  // A text without any statement (comments only) is no read either.
  return write_ || replace_pending_ || stage_ == Stage::Paren || statements_ == 0;
}

bool infer_is_write(Backend backend, std::string_view trimmed) {
  const LexRules& rules = *backend.traits().lex;
  WriteFlagScan scan(rules);
  Lexer lexer(trimmed, rules);
  Token token;
  while (scan.needs_tokens() && lexer.next(token)) scan.feed(token);
  return scan.is_write();
}

}  // namespace orvane::dialect::raw
