// The parser of query texts: tokens to an Ast.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/token.hpp"

namespace orvane::pipeline::parse {

using ast::Ast;
using ast::ParamMap;
using ast::RelList;
using token::Token;

// Selection bodies nest at most this deep, the root body counting as the
// first. Bodies are read recursively and query texts may come from untrusted
// writers; the builder accepts far fewer relation levels anyway.
inline constexpr std::size_t kMaxBodyDepth = 64;

// The arguments the query text knows: the root's, and a relation's, whose
// selection the builder pages and filters but does not group. Any other
// argument name is refused: one read as no argument would drop a condition
// and read every row.
inline constexpr std::string_view kRootArguments[] = {"condition", "group", "having", "limit",
                                                      "pipeline",  "skip",  "sort"};
inline constexpr std::string_view kRelationArguments[] = {"condition", "limit", "skip", "sort"};

// The fields and relations of one selection body.
struct Body {
  std::vector<std::string> fields;
  RelList relations;
};

struct Parser {
  std::vector<Token> tokens;
  std::size_t pos = 0;    // next unread token; only grows
  std::size_t depth = 0;  // bodies open around the one being read

  explicit Parser(std::vector<Token> toks) : tokens(std::move(toks)) {}

  // The next token when it has `kind` and, when given, exactly the text
  // `expected`.
  Result<Token> consume(std::string_view kind, std::optional<std::string_view> expected);
  // The parameters of the root (`relation` empty) or of the relation so
  // named.
  Result<ParamMap> parse_params(std::string_view relation = {});
  Result<Body> parse_body();

 private:
  bool next_is(std::string_view kind, std::string_view text) const;
};

Result<Ast> parse(const std::vector<Token>& tokens);
Result<Ast> parse_gql(std::string_view text);

}  // namespace orvane::pipeline::parse
