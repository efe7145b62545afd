// Recursive-descent parser of query texts.
#include "pipeline/parse.hpp"

#include <string>

#include "stack.hpp"
#include "text.hpp"

namespace orvane::pipeline::parse {

namespace {

constexpr std::string_view kPrefix = "ERR_GQL_PARSE:";

// Counts one open body for as long as it is being read.
class BodyLevel {
 public:
  explicit BodyLevel(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~BodyLevel() { --depth_; }
  BodyLevel(const BodyLevel&) = delete;
  BodyLevel& operator=(const BodyLevel&) = delete;

 private:
  std::size_t& depth_;
};

Result<Ast> run(Parser& p) {
  auto model = p.consume(token::kId, std::nullopt);
  if (!model) return std::move(model).failure();
  Ast out;
  out.model = model->text;
  auto params = p.parse_params();
  if (!params) return std::move(params).failure();
  out.params = std::move(params).value();
  auto body = p.parse_body();
  if (!body) return std::move(body).failure();
  out.fields = std::move(body->fields);
  out.relations = std::move(body->relations);
  // Whatever follows the root body is not read.
  return out;
}

}  // namespace

bool Parser::next_is(std::string_view kind, std::string_view text) const {
  return pos < tokens.size() && tokens[pos].kind == kind && tokens[pos].text == text;
}

Result<Token> Parser::consume(std::string_view kind, std::optional<std::string_view> expected) {
  const std::string_view shown = expected ? *expected : std::string_view("undefined");
  if (pos >= tokens.size()) {
    return fail(std::string(kPrefix) + fmt("期望 {}({}) 但已到达末尾", {kind, shown}));
  }
  const Token& t = tokens[pos];
  if (t.kind != kind || (expected && t.text != *expected)) {
    return fail(std::string(kPrefix) +
                fmt("期望 {}({}) 实际 {}({}) 位置 {}", {kind, shown, t.kind, t.text, std::to_string(pos)}));
  }
  return tokens[pos++];
}

Result<ParamMap> Parser::parse_params() {
  ParamMap out;
  if (!next_is(token::kPunct, "(")) return out;
  ++pos;
  for (;;) {
    if (pos < tokens.size() && tokens[pos].text == ")") {
      ++pos;
      return out;
    }
    auto key = consume(token::kId, std::nullopt);
    if (!key) return std::move(key).failure();
    if (auto colon = consume(token::kPunct, ":"); !colon) return std::move(colon).failure();
    std::string_view name = key->text;
    name.remove_prefix(std::min(name.find_first_not_of('$'), name.size()));
    // The value position takes exactly one token; only an identifier or a
    // reference is kept, so a stray punctuation mark drops its key.
    if (pos < tokens.size() && (tokens[pos].kind == token::kId || tokens[pos].kind == token::kRef)) {
      out.insert_or_assign(std::string(name), std::string(tokens[pos].text));
    }
    ++pos;
    if (pos < tokens.size() && tokens[pos].text == ",") ++pos;
  }
}

Result<Body> Parser::parse_body() {
  Body out;
  if (!next_is(token::kPunct, "{")) return out;
  if (depth >= kMaxBodyDepth) {
    return fail(std::string(kPrefix) + fmt("嵌套层级超限（最多 {} 层）位置 {}",
                                           {std::to_string(kMaxBodyDepth), std::to_string(pos)}));
  }
  if (stack::exhausted()) return stack::exhausted_failure();
  BodyLevel level(depth);
  ++pos;
  while (pos < tokens.size()) {
    const std::string_view text = tokens[pos].text;
    if (text == ",") {
      ++pos;
      continue;
    }
    if (text == "}") break;
    auto name = consume(token::kId, std::nullopt);
    if (!name) return std::move(name).failure();
    const bool has_params = next_is(token::kPunct, "(");
    ast::RelAst rel;
    if (has_params) {
      auto params = parse_params();
      if (!params) return std::move(params).failure();
      if (params->count("pipeline") != 0) {
        return fail(std::string(kPrefix) +
                    fmt("关系 \"{}\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）", {name->text}));
      }
      rel.params = std::move(params).value();
    }
    const bool has_body = next_is(token::kPunct, "{");
    if (has_body) {
      auto body = parse_body();
      if (!body) return std::move(body).failure();
      rel.fields = std::move(body->fields);
      rel.relations = std::move(body->relations);
    }
    if (has_params || has_body) {
      out.relations.emplace_back(std::string(name->text), std::move(rel));
    } else {
      out.fields.emplace_back(name->text);
    }
    if (pos < tokens.size() && tokens[pos].text == ",") ++pos;
  }
  if (auto close = consume(token::kPunct, "}"); !close) return std::move(close).failure();
  return out;
}

Result<Ast> parse(const std::vector<Token>& tokens) {
  Parser p(tokens);
  return run(p);
}

Result<Ast> parse_gql(std::string_view text) {
  Parser p(token::tokenize(text));
  return run(p);
}

}  // namespace orvane::pipeline::parse
