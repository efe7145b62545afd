// Raw statement compilation. One lexer pass both binds ":name" parameters and
// feeds the write-flag scan, so the two never disagree on where a string or
// a comment ends.
#include "dialect/raw/compile.hpp"

#include <unordered_set>

#include "dialect/raw/lexer.hpp"
#include "dialect/raw/write_flag.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::raw {

namespace {

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = decode_utf8(text, begin);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const CodePoint cp = decode_utf8(text, start);
    if (!cp.valid || start + cp.length != end || !is_unicode_space(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view json_kind(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "string";
}

// One pass over the text: refuses a comment holding a byte the dialect
// refuses there, copies the text into `out`, replacing parameters when
// `named` is given, and feeds `flag` when it still needs tokens.
Status scan(Backend backend, std::string_view text, const Json::object_t* named, NamedSql* out,
            WriteFlagScan* flag) {
  const BackendTraits& traits = backend.traits();
  Lexer lexer(text, *traits.lex);
  std::unordered_set<std::string_view> used;
  if (named != nullptr) out->sql.reserve(text.size());
  Token token;
  // Inside a versioned executable comment ("/*!50000 …*/"), whose content a
  // server below the version skips as a comment: a placeholder there, the
  // caller's or the one a name becomes, is one inside a comment.
  bool versioned = false;
  while (lexer.next(token)) {
    if (token.kind == TokenKind::Other && token.text.size() > 1) {
      versioned = token.text.starts_with("/*") && token.ambiguous;  // the opener, or "*/"
    }
    if (!traits.comment_refused.empty() && (versioned || is_comment_region(token))) {
      if (versioned && token.kind == TokenKind::Param) return fail(fmt(kCommentMark, {token.text, traits.name}));
      if (const std::size_t at = token.text.find_first_of(traits.comment_refused); at != std::string_view::npos) {
        return fail(fmt(kCommentMark, {token.text.substr(at, 1), traits.name}));
      }
    }
    if (flag != nullptr && flag->needs_tokens()) flag->feed(token);
    if (named == nullptr) {
      if ((flag == nullptr || !flag->needs_tokens()) && traits.comment_refused.empty()) break;
      continue;
    }
    if (token.kind != TokenKind::Param) {
      out->sql += token.text;
      continue;
    }
    const std::string_view name = token.text.substr(1);
    const auto it = named->find(name);
    if (it == named->end()) return fail(fmt("原生 SQL 命名参数 :{} 未在 params 中提供", {name}));
    // Every occurrence binds anew, so the same name twice is two values.
    out->params.push_back(it->second);
    backend.placeholder(out->sql, out->params.size());
    used.insert(it->first);
  }
  if (named == nullptr || used.size() == named->size()) return ok_status();
  std::string unused;
  for (const auto& [key, value] : *named) {  // keys come in ascending byte order
    if (used.contains(key)) continue;
    if (!unused.empty()) unused += ", ";
    unused += ':';
    unused += key;
  }
  return fail(fmt("原生 SQL params 中存在未使用的命名参数: {}", {unused}));
}

}  // namespace

Json RawStmt::to_value() && {
  Json values = Json::array();
  values.get_ref<Json::array_t&>() = std::move(params);
  return Json{{"isWrite", isWrite}, {"params", std::move(values)}, {"sql", std::move(sql)}};
}

Result<NamedSql> compile_named(Backend backend, std::string_view text, const Json& params) {
  NamedSql out;
  const Json::object_t empty;
  const Json::object_t* named = params.is_object() ? &params.get_ref<const Json::object_t&>() : &empty;
  if (auto st = scan(backend, text, named, &out, nullptr); !st) return std::move(st).failure();
  return out;
}

Result<RawStmt> compile_raw_stmt(Backend backend, std::string_view text, Json params, std::optional<bool> is_write) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return fail("原生 SQL 文本为空");
  if (!params.is_null() && !params.is_array() && !params.is_object()) {
    return fail(fmt("原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 {}", {json_kind(params)}));
  }

  // An explicit flag wins and the text is not read for it.
  std::optional<WriteFlagScan> flag;
  if (!is_write) flag.emplace(backend);

  RawStmt stmt;
  if (params.is_object()) {
    NamedSql named;
    if (auto st = scan(backend, text, &params.get_ref<const Json::object_t&>(), &named, flag ? &*flag : nullptr); !st) {
      return std::move(st).failure();
    }
    stmt.sql = std::move(named.sql);
    stmt.params = std::move(named.params);
  } else {
    // Positional values and their placeholders are the host's own.
    if (auto st = scan(backend, text, nullptr, nullptr, flag ? &*flag : nullptr); !st) {
      return std::move(st).failure();
    }
    stmt.sql = std::string(text);
    if (params.is_array()) stmt.params = std::move(params.get_ref<Json::array_t&>());
  }
  stmt.isWrite = is_write ? *is_write : flag->is_write();
  return stmt;
}

}  // namespace orvane::dialect::raw
