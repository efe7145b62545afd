// Fuzz entry for the query-text tokenizer and parser. Any input must either
// parse into a tree whose JSON form reads back to the same form, or fail
// with a parse message; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "command/query.hpp"
#include "pipeline/ast.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/token.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "query_text_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto tokens = pipeline::token::tokenize(text);
  for (const auto& t : tokens) {
    if (t.text.empty()) fault("empty token", t.kind);
    // An unreadable run may hold malformed bytes, which no JSON text holds;
    // the parser refuses every such token, so none is ever written out.
    if (t.kind == pipeline::token::kUnread) continue;
    (void)pipeline::token::token_to_value(t).dump();
  }

  auto parsed = pipeline::parse::parse(tokens);
  auto from_text = pipeline::parse::parse_gql(text);
  if (parsed.ok() != from_text.ok()) fault("parse and parse_gql disagree", text);
  if (!parsed) {
    if (!parsed.error().starts_with("ERR_GQL_PARSE:")) fault("failure without the parse prefix", parsed.error());
    if (parsed.error() != from_text.error()) fault("parse and parse_gql report differently", parsed.error());
    return 0;
  }

  const Json written = parsed->to_value();
  auto back = pipeline::ast::Ast::from_value(written);
  if (!back) fault("written tree does not read back", back.error());
  if (back->to_value() != written) fault("tree changes on a round trip", written.dump());

  // Paging reads the tree's parameters against params naming every kind of
  // value; it must never fail or crash.
  static const Json params = Json::parse(
      R"({"s": "1e3", "l": "-inf", "n": null, "c": {"a": 1}, "": 7, "imit": 2.5, "kip": "0x10"})");
  (void)command::query::resolve_page(*parsed, params).to_value().dump();
  return 0;
}
