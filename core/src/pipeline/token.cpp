// Tokenizer of query texts.
#include "pipeline/token.hpp"

#include "text.hpp"

namespace orvane::pipeline::token {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_punct(char c) {
  return c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ':';
}
bool starts_id(char c) { return is_ascii_letter(c) || c == '$' || c == '_'; }
bool continues_id(char c) { return starts_id(c) || is_ascii_digit(c) || c == '.'; }
bool continues_ref(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_punct(c)) {
      out.push_back(Token{text.substr(i, 1), kPunct});
      ++i;
    } else if (starts_id(c) || c == '@') {
      const bool ref = c == '@';
      std::size_t end = i + 1;
      while (end < n && (ref ? continues_ref(text[end]) : continues_id(text[end]))) ++end;
      out.push_back(Token{text.substr(i, end - i), ref ? kRef : kId});
      i = end;
    } else {
      // White space, digits, quotes, other punctuation and every non-ASCII
      // character (letters included) separate tokens and are dropped. A
      // malformed byte decodes as one byte and goes the same way.
      i += decode_utf8(text, i).length;
    }
  }
  return out;
}

Json token_to_value(const Token& token) {
  Json out = Json::object();
  out["t"] = token.kind;
  out["v"] = token.text;
  return out;
}

}  // namespace orvane::pipeline::token
