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

// What the character at `at` is to the tokenizer.
enum class Class { Space, Punct, Letter, Digit, Dot, Dollar, At, Other };

struct Char {
  Class cls;
  std::size_t length;  // in bytes
};

// Every character beyond ASCII that is a well-formed character and not
// white space reads as a letter: registration takes any name, so the text
// must read "Ärger" and "tö" whole rather than drop a letter and name
// another model or field.
Char classify(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (static_cast<unsigned char>(c) >= 0x80) {
    const CodePoint cp = decode_utf8(text, at);
    if (!cp.valid) return {Class::Other, cp.length};
    return {is_unicode_space(cp.value) ? Class::Space : Class::Letter, cp.length};
  }
  if (is_punct(c)) return {Class::Punct, 1};
  if (is_ascii_letter(c) || c == '_') return {Class::Letter, 1};
  if (is_ascii_digit(c)) return {Class::Digit, 1};
  if (c == '.') return {Class::Dot, 1};
  if (c == '$') return {Class::Dollar, 1};
  if (c == '@') return {Class::At, 1};
  if (is_unicode_space(static_cast<char32_t>(c))) return {Class::Space, 1};
  return {Class::Other, 1};
}

bool starts_id(Class c) { return c == Class::Letter || c == Class::Dollar; }
bool continues_id(Class c) { return starts_id(c) || c == Class::Digit || c == Class::Dot; }
bool continues_ref(Class c) { return c == Class::Letter || c == Class::Digit; }
// An unreadable run goes on up to what could start or separate a token.
bool continues_unread(Class c) { return c != Class::Space && c != Class::Punct && c != Class::At; }

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const Char first = classify(text, i);
    if (first.cls == Class::Space) {
      i += first.length;
      continue;
    }
    if (first.cls == Class::Punct) {
      out.push_back(Token{text.substr(i, 1), kPunct});
      ++i;
      continue;
    }
    bool (*continues)(Class) = continues_unread;
    std::string_view kind = kUnread;
    if (first.cls == Class::At) {
      continues = continues_ref;
      kind = kRef;
    } else if (starts_id(first.cls)) {
      continues = continues_id;
      kind = kId;
    }
    std::size_t end = i + first.length;
    while (end < n) {
      const Char next = classify(text, end);
      if (!continues(next.cls)) break;
      end += next.length;
    }
    out.push_back(Token{text.substr(i, end - i), kind});
    i = end;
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
