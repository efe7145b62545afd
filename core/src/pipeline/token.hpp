// The tokens of a query text: punctuation, identifiers and "@" references.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace orvane::pipeline::token {

inline constexpr std::string_view kPunct = "p";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kRef = "ref";
// Characters that start no token (a digit, a quote, "-", a malformed byte)
// up to the next white space, punctuation or "@": the parser refuses them
// where they stand, rather than skip them and read another name.
inline constexpr std::string_view kUnread = "?";

// A view into the text it was read from, which must outlive it: a query text
// becomes dozens of tokens, and copying each into strings of its own cost
// more than the rest of parsing.
struct Token {
  std::string_view text;  // the characters as written (UTF-8)
  std::string_view kind;  // kPunct, kId or kRef
};

// Never fails: characters that start no token become kUnread tokens. Every
// well-formed character beyond ASCII that is not white space is a letter.
std::vector<Token> tokenize(std::string_view text);

// {"t": kind, "v": text}
Json token_to_value(const Token& token);

}  // namespace orvane::pipeline::token
