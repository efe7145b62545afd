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

// A view into the text it was read from, which must outlive it: a query text
// becomes dozens of tokens, and copying each into strings of its own cost
// more than the rest of parsing.
struct Token {
  std::string_view text;  // the characters as written (UTF-8)
  std::string_view kind;  // kPunct, kId or kRef
};

// Never fails: characters that start no token are skipped one at a time, a
// malformed UTF-8 byte among them.
std::vector<Token> tokenize(std::string_view text);

// {"t": kind, "v": text}
Json token_to_value(const Token& token);

}  // namespace orvane::pipeline::token
