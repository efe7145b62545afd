// The SQL lexer: one pass over the bytes, every region rule read from the
// dialect's LexRules.
#include "dialect/raw/lexer.hpp"

#include "text.hpp"

namespace orvane::dialect::raw {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}
// A dollar-quote tag follows identifier rules, beyond ASCII included, but
// holds no "$".
bool is_tag_start(char c) { return is_name_start(c) || static_cast<unsigned char>(c) >= 0x80; }
bool is_tag_byte(char c) { return is_name_byte(c) || static_cast<unsigned char>(c) >= 0x80; }

}  // namespace

std::size_t Lexer::line_comment_end(std::size_t from) const {
  const std::size_t nl = text_.find_first_of(rules_.line_comment_ends, from);
  return nl == std::string_view::npos ? text_.size() : nl;  // the line end stays ordinary text
}

std::size_t Lexer::block_comment_end(std::size_t from) {
  std::size_t depth = 1;
  std::size_t i = from;
  while (i < text_.size()) {
    if (text_[i] == '*' && i + 1 < text_.size() && text_[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else if (rules_.nested_block_comments && text_[i] == '/' && i + 1 < text_.size() && text_[i + 1] == '*') {
      i += 2;
      ++depth;
    } else {
      ++i;
    }
  }
  ran_off_ = true;
  return text_.size();
}

std::size_t Lexer::quoted_end(std::size_t from, const QuoteRule& rule) {
  std::size_t i = from;
  while (i < text_.size()) {
    const char c = text_[i];
    if (rule.backslash && c == '\\') {
      i += 2;
      continue;
    }
    if (c == rule.close) {
      if (rule.doubled && i + 1 < text_.size() && text_[i + 1] == rule.close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  ran_off_ = true;
  return text_.size();
}

std::size_t Lexer::dollar_quote_end(std::size_t at) {
  std::size_t j = at + 1;
  if (j < text_.size() && is_tag_start(text_[j])) {
    while (j < text_.size() && is_tag_byte(text_[j])) ++j;
  }
  if (j >= text_.size() || text_[j] != '$') return 0;  // "$1" and a lone "$" open nothing
  const std::string_view tag = text_.substr(at + 1, j - at - 1);
  // The tag holds no "$", so a comparison started at one "$" fails before
  // the next one: the search stays linear however long the tag is.
  for (std::size_t i = j + 1; i < text_.size(); ++i) {
    if (text_[i] != '$') continue;
    const std::string_view rest = text_.substr(i + 1);
    if (rest.size() > tag.size() && rest.starts_with(tag) && rest[tag.size()] == '$') return i + tag.size() + 2;
  }
  ran_off_ = true;
  return text_.size();
}

std::size_t Lexer::variable_end(std::size_t at, bool& parens) const {
  std::size_t i = at + 1;
  bool named = false;
  while (i < text_.size()) {
    if (is_word_byte(text_[i])) {
      named = true;
      ++i;
    } else if (text_[i] == ':' && i + 1 < text_.size() && text_[i + 1] == ':') {
      i += 2;
    } else if (text_[i] == '(' && named) {
      ++i;
      while (i < text_.size() && !is_blank_or_control(text_[i]) && text_[i] != ')') ++i;
      parens = true;
      return i < text_.size() && text_[i] == ')' ? i + 1 : i;
    } else {
      break;
    }
  }
  return named ? i : 0;
}

std::size_t Lexer::executable_comment_opener(std::size_t at) const {
  const std::string_view rest = text_.substr(at);
  for (std::string_view opener : rules_.executable_comments) {
    if (rest.starts_with(opener)) return opener.size();
  }
  return 0;
}

bool Lexer::emit(Token& out, TokenKind kind, std::size_t end, bool ambiguous) {
  const std::string_view text = text_.substr(pos_, end - pos_);
  // A server that skips the executable comment ends it at the first "*/",
  // even inside what the code would read as a string or a comment.
  if (in_executable_comment_ && kind == TokenKind::Region && text.find("*/") != std::string_view::npos) {
    ambiguous = true;
  }
  out = Token{kind, text, end, ran_off_, ambiguous};
  ran_off_ = false;
  pos_ = end;
  return true;
}

bool Lexer::next(Token& out) {
  const std::size_t n = text_.size();
  if (pos_ >= n) return false;
  const std::size_t at = pos_;
  const char c = text_[at];
  const char c1 = at + 1 < n ? text_[at + 1] : '\0';

  if (in_executable_comment_ && c == '*' && c1 == '/') {
    in_executable_comment_ = false;
    return emit(out, TokenKind::Other, at + 2);
  }
  if (c == '-' && c1 == '-' && (!rules_.dash_comment_needs_blank || at + 2 >= n || is_blank_or_control(text_[at + 2]))) {
    return emit(out, TokenKind::Region, line_comment_end(at + 2));
  }
  if (c == '#' && rules_.hash_comments) return emit(out, TokenKind::Region, line_comment_end(at + 1));
  if (c == '/' && c1 == '*') {
    // The content of an executable comment is code: only its opener, with
    // the version a server must reach to run it, is skipped. Whether a
    // versioned one runs depends on the server.
    if (std::size_t end = at + executable_comment_opener(at); end > at && !in_executable_comment_) {
      const std::size_t digits = end;
      while (end < n && text_[end] >= '0' && text_[end] <= '9') ++end;
      in_executable_comment_ = true;
      executable_comment_at_ = at;
      return emit(out, TokenKind::Other, end, end > digits);
    }
    return emit(out, TokenKind::Region, block_comment_end(at + 2));
  }
  for (const QuoteRule& q : rules_.quotes) {
    if (c != q.open) continue;
    const std::size_t end = quoted_end(at + 1, q);
    return emit(out, TokenKind::Region, end,
                q.backslash_by_session && text_.substr(at, end - at).find('\\') != std::string_view::npos);
  }
  // A SQLite variable is one token as SQLite reads it, so that it takes one
  // value as there: its name runs over every identifier byte (beyond ASCII
  // too) and on through "::", and a "(" right after the name, with whatever
  // follows up to a ")" or a blank, quotes included, belongs to it (no read
  // writes that, so the server's reading is left to it).
  if (rules_.variable_suffixes && (c == '$' || c == '@' || c == '#' || c == ':')) {
    bool parens = false;
    if (const std::size_t end = variable_end(at, parens)) return emit(out, TokenKind::Param, end, parens);
  }
  // A letter after a word byte belongs to that word (a parameter name takes
  // letters too), so an E seen here begins a word, as the prefix must.
  if (rules_.escape_string_prefix != '\0' && ascii_lower(c) == ascii_lower(rules_.escape_string_prefix) &&
      c1 == '\'') {
    return emit(out, TokenKind::Region, quoted_end(at + 2, QuoteRule{'\'', '\'', true, true, false}));
  }
  // "$" inside an identifier (a$b, or right after a parameter name) opens nothing.
  if (c == '$' && rules_.dollar_quotes && (at == 0 || !is_word_byte(text_[at - 1]))) {
    if (const std::size_t end = dollar_quote_end(at)) return emit(out, TokenKind::Region, end);
  }
  if (c == ':') {
    if (c1 == ':') return emit(out, TokenKind::Cast, at + 2);
    // The name runs as far as the dialect's own names do: a name cut short
    // would leave its rest glued to the placeholder it becomes (":aé" as
    // "$1é").
    if (is_name_start(c1) || static_cast<unsigned char>(c1) >= 0x80) {
      std::size_t j = at + 2;
      while (j < n && is_word_byte(text_[j])) ++j;
      return emit(out, TokenKind::Param, j);
    }
    return emit(out, TokenKind::Other, at + 1);
  }
  if (is_word_byte(c)) {
    std::size_t j = at + 1;
    while (j < n && is_word_byte(text_[j])) ++j;
    return emit(out, TokenKind::Word, j);
  }
  return emit(out, TokenKind::Other, at + 1);
}

}  // namespace orvane::dialect::raw
