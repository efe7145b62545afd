// Recursive-descent parser of query texts.
#include "pipeline/parse.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "stack.hpp"
#include "text.hpp"

namespace orvane::pipeline::parse {

namespace {

constexpr std::string_view kPrefix = "ERR_GQL_PARSE:";

// Counts one open body for as long as it is being read.
class BodyLevel {
 public:
  // Each open body raises the depth on entry, and the destructor lowers it on every exit, failure
  // returns included. While an entry of the root body is read, depth is 1, and it is 2 inside a
  // relation's body.
  explicit BodyLevel(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~BodyLevel() { --depth_; }
  BodyLevel(const BodyLevel&) = delete;
  BodyLevel& operator=(const BodyLevel&) = delete;

 private:
  std::size_t& depth_;
};

// The text of a token for a message: a malformed byte is written as \xNN, so
// that the message stays text.
std::string shown(std::string_view text) {
  std::string out;
  // Each well-formed code point is copied whole and the loop steps by the decoded length. An
  // ill-formed byte is written in hex, so the loop needs decode_utf8 to give a nonzero length
  // there too.
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text, i);
    if (cp.valid) {
      out.append(text.substr(i, cp.length));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      // The high four bits pick the first digit and the low four the second, so the byte 0xFF is
      // written as "\xFF".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
    i += cp.length;
  }
  return out;
}

// Used to list the allowed arguments in a message, for example {"limit", "skip"} gives "limit /
// skip".
std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += " / ";
    out += name;
  }
  return out;
}

// The first token the text could not read, wherever it stands: skipped, it
// would have joined two names into another or dropped a letter of one.
Status refuse_unread(const std::vector<Token>& tokens) {
  // The whole token list is scanned before parsing begins, so an unreadable token fails with its
  // index even when it stands after text that would otherwise parse.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != token::kUnread) continue;
    return fail(std::string(kPrefix) +
                fmt("无法读取 \"{}\" 位置 {}（名字由字母、数字、_、$、. 组成且不以数字开头；参数值写作 @名字，值放在 params 中）",
                    {shown(tokens[i].text), std::to_string(i)}));
  }
  return ok_status();
}

// The order is fixed: the unread check, the model name, optional arguments, an optional body, and
// then the check for leftover tokens. An empty token list fails at the model name with the message
// that the end was reached.
Result<Ast> run(Parser& p) {
  if (auto st = refuse_unread(p.tokens); !st) return std::move(st).failure();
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
  // A second root ("User { name } Post { title }") or a stray brace would
  // be dropped without a word: one text plans one root.
  if (p.pos < p.tokens.size()) {
    return fail(std::string(kPrefix) + fmt("根查询之后多出 \"{}\" 位置 {}（一个查询文本只含一个根模型）",
                                           {shown(p.tokens[p.pos].text), std::to_string(p.pos)}));
  }
  return out;
}

}  // namespace

bool Parser::next_is(std::string_view kind, std::string_view text) const {
  return pos < tokens.size() && tokens[pos].kind == kind && tokens[pos].text == text;
}

Result<Token> Parser::consume(std::string_view kind, std::optional<std::string_view> expected) {
  // With no expected text, the message shows "undefined" in its place. The position advances only
  // when the token matches.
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

Result<ParamMap> Parser::parse_params(std::string_view relation) {
  ParamMap out;
  // Without "(", there are no arguments: the map comes back empty and pos stays where it was.
  if (!next_is(token::kPunct, "(")) return out;
  ++pos;
  const std::span<const std::string_view> known =
      relation.empty() ? std::span<const std::string_view>(kRootArguments) : std::span<const std::string_view>(kRelationArguments);
  for (;;) {
    // Only the text is compared here, not the kind, so any token whose text is ")" closes the
    // list.
    if (pos < tokens.size() && tokens[pos].text == ")") {
      ++pos;
      return out;
    }
    const std::size_t key_at = pos;
    auto key = consume(token::kId, std::nullopt);
    if (!key) return std::move(key).failure();
    std::string_view name = key->text;
    // Leading '$' signs are stripped, so "$limit" and "limit" name the same argument. A name made
    // only of '$' becomes empty and is refused as unknown.
    name.remove_prefix(std::min(name.find_first_not_of('$'), name.size()));
    if (!relation.empty() && name == "pipeline") {
      return fail(std::string(kPrefix) +
                  fmt("关系 \"{}\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）", {relation}));
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      const std::string where = relation.empty() ? std::string("查询") : fmt("关系 \"{}\"", {relation});
      return fail(std::string(kPrefix) + fmt("{} 没有参数 \"{}\" 位置 {}（可用参数: {}）",
                                             {where, key->text, std::to_string(key_at), joined(known)}));
    }
    if (auto colon = consume(token::kPunct, ":"); !colon) return std::move(colon).failure();
    // A value is a reference to an entry of params; anything else (a bare
    // name, a missing value) would resolve to no value and drop the argument.
    if (pos >= tokens.size()) {
      return fail(std::string(kPrefix) + fmt("参数 {} 缺少值 但已到达末尾（写作 {}: @名字）", {name, name}));
    }
    if (tokens[pos].kind != token::kRef) {
      return fail(std::string(kPrefix) + fmt("参数 {} 的值须写作 @名字（值放在 params 中），实际 {}({}) 位置 {}",
                                             {name, tokens[pos].kind, tokens[pos].text, std::to_string(pos)}));
    }
    // A repeated argument replaces the earlier one, so the last one written wins. The stored value
    // is the reference token's text.
    out.insert_or_assign(std::string(name), std::string(tokens[pos].text));
    ++pos;
    // The comma between arguments is optional, so "(limit: @n skip: @s)" parses.
    if (pos < tokens.size() && tokens[pos].text == ",") ++pos;
  }
}

Result<Body> Parser::parse_body() {
  Body out;
  // A missing "{" gives an empty body. At the root, build_projection then reads every field the
  // context may read.
  if (!next_is(token::kPunct, "{")) return out;
  // The check comes before the depth rises, so with kMaxBodyDepth at 64 the 64th nested body is
  // read and the 65th is refused.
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
    // A name followed by "(" or "{" becomes a relation and any other name becomes a field, so
    // "posts(limit: @n)" is a relation with no body and "title" is a field.
    const bool has_params = next_is(token::kPunct, "(");
    ast::RelAst rel;
    if (has_params) {
      auto params = parse_params(name->text);
      if (!params) return std::move(params).failure();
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
  // The loop also stops when the tokens run out, and in that case consume fails because "}" is
  // missing.
  if (auto close = consume(token::kPunct, "}"); !close) return std::move(close).failure();
  return out;
}

Result<Ast> parse(const std::vector<Token>& tokens) {
  Parser p(tokens);
  return run(p);
}

// parse_gql tokenizes the text itself, while parse takes tokens that were read earlier. Both go
// through the same run.
Result<Ast> parse_gql(std::string_view text) {
  Parser p(token::tokenize(text));
  return run(p);
}

}  // namespace orvane::pipeline::parse
