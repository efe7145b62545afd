// The write flag of hand-written SQL. A statement that begins like a read can
// still write (a CTE ending in DELETE, SELECT … INTO, SELECT … FOR UPDATE,
// EXPLAIN ANALYZE of a write, a second statement), and a false "read" sends
// writes past read-only gates, so such statements are scanned and any doubt
// counts as a write.
#include "dialect/raw/write_flag.hpp"

#include <array>

#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::raw {

namespace {

// First keywords of statements that may read; only SHOW and TABLE never write.
constexpr std::array<std::string_view, 4> kScannedReads{"SELECT", "WITH", "PRAGMA", "EXPLAIN"};
constexpr std::array<std::string_view, 2> kPlainReads{"SHOW", "TABLE"};

// Keywords that make a read-looking statement a write wherever they stand.
constexpr std::array<std::string_view, 11> kWriteWords{"INSERT", "UPDATE", "DELETE", "MERGE",    "UPSERT", "CREATE",
                                                       "DROP",   "ALTER",  "TRUNCATE", "INTO", "REPLACE"};

// Pragmas that only read the catalogue, even with an argument.
constexpr std::array<std::string_view, 6> kCataloguePragmas{"table_info",  "table_xinfo",      "index_list",
                                                            "index_info",  "index_xinfo", "foreign_key_list"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (ascii_iequals(word, w)) return true;
  }
  return false;
}

// Skips Unicode white space from `at`.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const CodePoint cp = decode_utf8(text, at);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    at += cp.length;
  }
  return at;
}

}  // namespace

std::string first_keyword(std::string_view trimmed) {
  std::size_t at = skip_blanks(trimmed, 0);
  if (at < trimmed.size() && trimmed[at] == '(') at = skip_blanks(trimmed, at + 1);
  std::string keyword;
  while (at < trimmed.size()) {
    const char c = trimmed[at];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') break;
    keyword.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    ++at;
  }
  return keyword;
}

WriteFlagScan::WriteFlagScan(std::string_view text) : text_(text) {
  const std::string keyword = first_keyword(text);
  if (is_one_of(keyword, kScannedReads)) {
    scanning_ = true;
    if (keyword == "PRAGMA") pragma_ = Pragma::Name;
  } else if (!is_one_of(keyword, kPlainReads)) {
    write_ = true;  // every other keyword, the empty one included
  }
}

void WriteFlagScan::feed(const Token& token) {
  if (!scanning_) return;
  if (token.kind == TokenKind::Word) {
    if (!seen_keyword_) {
      // The first word is the keyword the constructor read.
      seen_keyword_ = true;
      return;
    }
    if (pragma_ == Pragma::Name) pragma_name_ = token.text;
    if (is_one_of(token.text, kWriteWords)) {
      // REPLACE( is the string function; REPLACE followed by anything else
      // (a blank included) may be the statement.
      const bool function_call = ascii_iequals(token.text, "REPLACE") && token.end < text_.size() &&
                                 text_[token.end] == '(';
      if (!function_call) decide_write();
    }
    return;
  }
  if (token.kind != TokenKind::Other || pragma_ != Pragma::Name) return;
  // PRAGMA name = value and PRAGMA name(value) set something, except the
  // catalogue pragmas whose argument only names what to read.
  const char c = token.text.front();
  if (c == '=') {
    decide_write();
  } else if (c == '(') {
    if (!is_one_of(pragma_name_, kCataloguePragmas)) decide_write();
    pragma_ = Pragma::Done;
  } else if (c == ';') {
    pragma_ = Pragma::Done;
  }
}

bool infer_is_write(Backend backend, std::string_view trimmed) {
  WriteFlagScan scan(trimmed);
  Lexer lexer(trimmed, *backend.traits().lex);
  Token token;
  while (scan.needs_tokens() && lexer.next(token)) scan.feed(token);
  return scan.is_write();
}

}  // namespace orvane::dialect::raw
