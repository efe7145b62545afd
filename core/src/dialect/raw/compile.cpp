// Raw statement compilation. One lexer pass both binds ":name" parameters and
// feeds the write-flag scan, so the two never disagree on where a string or
// a comment ends.
#include "dialect/raw/compile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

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

// The index of the character at byte `at`, as the host's string counts it.
std::size_t char_index(std::string_view text, std::size_t at) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++index;
  }
  return index;
}

// A region the text ends inside: the server reads what follows its opener
// otherwise than the scan did, so a value bound there may run as code.
Status unclosed(std::string_view text, std::size_t at, std::string_view opener, std::string_view kind) {
  return fail(fmt(kUnclosedRegion, {std::to_string(char_index(text, at)), opener, kind}));
}

Status unclosed_region(std::string_view text, const Token& token) {
  const std::size_t at = token.end - token.text.size();
  const std::string_view region = token.text;
  if (region.starts_with("/*")) return unclosed(text, at, "/*", "块注释");
  if (region.front() == '$') return unclosed(text, at, region.substr(0, region.find('$', 1) + 1), "美元引号字符串");
  const bool prefixed = region.size() > 1 && region[1] == '\'' && (region[0] == 'E' || region[0] == 'e');  // E'…'
  return unclosed(text, at, region.substr(0, prefixed ? 2 : 1), "字符串或带引号的标识符");
}

// A positional mark of hand-written text: where it stands, as written, and
// the value it takes (1-based; 0 for "?0", which takes none).
struct PositionalMark {
  std::size_t at;         // byte offset in the text
  std::string_view text;  // "?", "?3" or "$3"
  std::size_t index;
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a mark; one past any count of values when it does not fit.
std::size_t mark_number(std::string_view digits) {
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return error == std::errc() && end == digits.data() + digits.size() ? n : SIZE_MAX;
}

// ":name" compiled in a text given values by name: a colon and a name that
// begins as the dialect's names do (SQLite's ":30" is a variable, a mark).
bool is_named_param(const Token& token) {
  if (token.kind != TokenKind::Param || token.text.size() < 2 || token.text.front() != ':') return false;
  const char c = token.text[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The positional marks of a text's tokens as the dialect numbers them: a
// bare "?" takes the value after the largest taken so far, "?NNN" and "$n"
// their number; on SQLite a variable ("$name", "@name", "#name", and
// ":name" where the values come by position) takes the next value at its
// first occurrence and the same one again after.
class PositionalScan {
 public:
  using Style = BackendTraits::PositionalMarks;
  // `names_bound`: ":name" is compiled here (the values come by name).
  PositionalScan(Style style, bool names_bound) : style_(style), names_bound_(names_bound) {}

  // Every token of the text, in order.
  void feed(const Token& token) {
    const std::size_t at = token.end - token.text.size();
    if (pending_) {
      const std::size_t from = *pending_;
      pending_.reset();
      if (token.kind == TokenKind::Word && all_digits(token.text)) {
        return add(from, std::string_view(token.text.data() - 1, token.text.size() + 1), mark_number(token.text));
      }
      add(from, "?", largest_ + 1);
    }
    const bool variables = style_ == Style::OrderedNumberedOrNamed;
    if (token.kind == TokenKind::Other && token.text == "?" && style_ != Style::Numbered) {
      if (variables) {
        pending_ = at;  // the next token may number it
      } else {
        add(at, "?", largest_ + 1);
      }
    } else if (style_ == Style::Numbered && token.kind == TokenKind::Word && token.text.size() > 1 &&
               token.text.front() == '$' && all_digits(token.text.substr(1))) {
      add(at, token.text, mark_number(token.text.substr(1)));
    } else if (variables && token.kind == TokenKind::Param && !(names_bound_ && is_named_param(token))) {
      add_variable(at, token.text);
    }
  }

  // After the last token.
  const std::vector<PositionalMark>& marks() {
    if (pending_) add(*pending_, "?", largest_ + 1);
    pending_.reset();
    return marks_;
  }

 private:
  void add(std::size_t at, std::string_view text, std::size_t index) {
    marks_.push_back({at, text, index});
    largest_ = std::max(largest_, index);
  }

  void add_variable(std::size_t at, std::string_view name) {
    for (const PositionalMark& seen : marks_) {
      if (seen.text == name) return add(at, name, seen.index);
    }
    add(at, name, largest_ + 1);
  }

  Style style_;
  bool names_bound_;
  std::vector<PositionalMark> marks_;
  std::size_t largest_ = 0;
  std::optional<std::size_t> pending_;  // a "?" waiting for the digits that may number it
};

// A mark as a message names it: a bare "?" with the value it takes.
std::string mark_label(const PositionalMark& mark) {
  if (mark.text == "?") return fmt("?（第 {} 个）", {std::to_string(mark.index)});
  return std::string(mark.text);
}

// Bytes that, right beside a value a driver writes into the text, make one
// token with it: a name's or number's byte, a quote (two strings side by
// side are one, "'a''x'" reads a'x), "?" (two values side by side, "12"),
// "@" (a variable's name) and "." (a number's fraction).
bool touches_pasted_value(char c) {
  return is_word_byte(c) || c == '?' || c == '\'' || c == '"' || c == '`' || c == '@' || c == '.';
}

// Refuses a placeholder, at bytes [at, end) of the text as written, that
// would join a neighbour into one token: on PostgreSQL "$1" after a name's
// byte continues that name ("a:b" compiled to "a$1" is one identifier); on
// MySQL the drivers put the value's text where the "?" stands, so whatever
// touches it on either side reads on into the value ("1e?" gives 10 for 1,
// "??" 12 for 1 and 2). The value would stand elsewhere than the mark.
Status check_mark_apart(std::string_view text, std::size_t at, std::size_t end, std::string_view mark,
                        const BackendTraits& traits) {
  using Joins = BackendTraits::MarkJoins;
  const char before = at > 0 ? text[at - 1] : ' ';
  const char after = end < text.size() ? text[end] : ' ';
  bool joins = false;
  if (traits.mark_joins == Joins::NameBefore) joins = is_word_byte(before);
  if (traits.mark_joins == Joins::AnyNeighbour) joins = touches_pasted_value(before) || touches_pasted_value(after);
  if (!joins) return ok_status();
  return fail(fmt(kMarkJoinsNeighbour, {std::to_string(char_index(text, at)), mark, traits.name}));
}

// Positional values and the marks that take them, one to one: a mark
// without a value fails in the driver or binds the wrong one, and a value
// no mark takes is a mistake the driver may let pass.
Status check_positional(std::string_view text, const std::vector<PositionalMark>& marks, std::size_t count) {
  std::vector<bool> taken(count + 1, false);
  for (const PositionalMark& mark : marks) {
    if (mark.index == 0 || mark.index > count) {
      return fail(fmt(kMarkWithoutValue, {std::to_string(char_index(text, mark.at)), mark_label(mark),
                                          std::to_string(count)}));
    }
    taken[mark.index] = true;
  }
  for (std::size_t i = 1; i <= count; ++i) {
    if (!taken[i]) return fail(fmt(kValueWithoutMark, {std::to_string(i)}));
  }
  return ok_status();
}

bool is_placeholder(const Token& token) {
  return token.kind == TokenKind::Param ||
         (token.kind == TokenKind::Other && token.text.size() == 1 && token.text.front() == '?');
}

// The offset of the next placeholder ("?" or ":name" read as code), or npos.
std::size_t next_placeholder(Lexer& lexer) {
  Token token;
  while (lexer.next(token)) {
    if (is_placeholder(token)) return token.end - token.text.size();
  }
  return std::string_view::npos;
}

// Whether the text's placeholders stand where they stand when the server
// reads backslashes in strings the other way.
bool placeholders_agree(std::string_view text, const LexRules& rules, const LexRules& other) {
  Lexer as_scanned(text, rules);
  Lexer as_other(text, other);
  for (;;) {
    const std::size_t here = next_placeholder(as_scanned);
    if (here != next_placeholder(as_other)) return false;
    if (here == std::string_view::npos) return true;
  }
}

// One pass over the text: refuses a comment holding a byte the dialect
// refuses there and a region the text ends inside, copies the text into
// `out`, replacing parameters when `named` is given, and feeds `flag` when it
// still needs tokens. Then, where the drivers put values into the text,
// refuses placeholders that a backslash in a string moves.
Status scan(Backend backend, std::string_view text, const Json::object_t* named, NamedSql* out,
            WriteFlagScan* flag, PositionalScan& positional) {
  const BackendTraits& traits = backend.traits();
  Lexer lexer(text, *traits.lex);
  std::unordered_set<std::string_view> used;
  if (named != nullptr) out->sql.reserve(text.size());
  Token token;
  // Inside a versioned executable comment ("/*!50000 …*/"), whose content a
  // server below the version skips as a comment: a placeholder there, the
  // caller's or the one a name becomes, is one inside a comment.
  bool versioned = false;
  // The first string holding a backslash, whose end the server's escape
  // setting decides.
  std::size_t backslash_string = std::string_view::npos;
  while (lexer.next(token)) {
    if (token.open) return unclosed_region(text, token);
    if (token.kind == TokenKind::Other && token.text.size() > 1) {
      versioned = token.text.starts_with("/*") && token.ambiguous;  // the opener, or "*/"
    }
    if (!traits.comment_refused.empty() && (versioned || is_comment_region(token))) {
      if (versioned && token.kind == TokenKind::Param) return fail(fmt(kCommentMark, {token.text, traits.name}));
      if (const std::size_t at = token.text.find_first_of(traits.comment_refused); at != std::string_view::npos) {
        return fail(fmt(kCommentMark, {token.text.substr(at, 1), traits.name}));
      }
    }
    if (backslash_string == std::string_view::npos && token.kind == TokenKind::Region && !is_comment_region(token) &&
        token.text.find('\\') != std::string_view::npos) {
      backslash_string = token.end - token.text.size();
    }
    if (flag != nullptr && flag->needs_tokens()) flag->feed(token);
    positional.feed(token);
    if (named == nullptr) continue;
    // Only ":name" is compiled; SQLite's other variables stay as written,
    // and are refused below as marks in a named text.
    if (!is_named_param(token)) {
      out->sql += token.text;
      continue;
    }
    const std::size_t at = token.end - token.text.size();
    if (auto st = check_mark_apart(text, at, token.end, token.text, traits); !st) return st;
    const std::string_view name = token.text.substr(1);
    const auto it = named->find(name);
    if (it == named->end()) return fail(fmt("原生 SQL 命名参数 :{} 未在 params 中提供", {name}));
    // Every occurrence binds anew, so the same name twice is two values.
    out->params.push_back(it->second);
    backend.placeholder(out->sql, out->params.size());
    used.insert(it->first);
  }
  if (const std::size_t at = lexer.open_executable_comment(); at != std::string_view::npos) {
    return unclosed(text, at, "/*!", "可执行注释");
  }
  if (traits.lex_other_escapes != nullptr && backslash_string != std::string_view::npos &&
      !placeholders_agree(text, *traits.lex, *traits.lex_other_escapes)) {
    return fail(fmt(kBackslashMovesPlaceholder, {std::to_string(char_index(text, backslash_string)), traits.name}));
  }
  if (named == nullptr) return ok_status();
  // A mark written into a named text looks like the placeholders the names
  // become ("SELECT :a, $1" would read "SELECT $1, $1"): it would take
  // another name's value.
  if (const auto& marks = positional.marks(); !marks.empty()) {
    return fail(fmt(kMarkInNamedText, {std::to_string(char_index(text, marks.front().at)), marks.front().text}));
  }
  if (used.size() == named->size()) return ok_status();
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
  PositionalScan positional(backend.traits().positional_marks, true);
  if (auto st = scan(backend, text, named, &out, nullptr, positional); !st) return std::move(st).failure();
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
  PositionalScan positional(backend.traits().positional_marks, params.is_object());
  if (params.is_object()) {
    NamedSql named;
    if (auto st = scan(backend, text, &params.get_ref<const Json::object_t&>(), &named, flag ? &*flag : nullptr,
                       positional);
        !st) {
      return std::move(st).failure();
    }
    stmt.sql = std::move(named.sql);
    stmt.params = std::move(named.params);
  } else {
    // Positional values and their placeholders are the host's own.
    if (auto st = scan(backend, text, nullptr, nullptr, flag ? &*flag : nullptr, positional); !st) {
      return std::move(st).failure();
    }
    stmt.sql = std::string(text);
    if (params.is_array()) stmt.params = std::move(params.get_ref<Json::array_t&>());
  }
  if (auto st = check_bound_params(backend.traits(), stmt.params); !st) return std::move(st).failure();
  if (!params.is_object()) {
    const auto& marks = positional.marks();
    for (const PositionalMark& mark : marks) {
      if (auto st = check_mark_apart(text, mark.at, mark.at + mark.text.size(), mark.text, backend.traits()); !st) {
        return std::move(st).failure();
      }
    }
    if (auto st = check_positional(text, marks, stmt.params.size()); !st) return std::move(st).failure();
  }
  stmt.isWrite = is_write ? *is_write : flag->is_write();
  return stmt;
}

}  // namespace orvane::dialect::raw
