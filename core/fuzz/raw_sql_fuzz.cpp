// Fuzz entry for the raw SQL lexer behind raw statement compilation. The
// first byte picks the dialect, the rest is the statement text. Any text must
// compile positionally unchanged once each of its marks takes a value,
// compile by name once every name it asks for is given (unless it marks
// positional values), and get one write flag from both forms, unless both
// forms refuse the text alike (a mark inside its comments, a region it ends
// inside, a placeholder a backslash moves); nothing may crash, hang or leak.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "dialect/raw/compile.hpp"
#include "json.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "raw_sql_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kEmpty = "原生 SQL 文本为空";
constexpr std::string_view kMissingHead = "原生 SQL 命名参数 :";
constexpr std::string_view kMissingTail = " 未在 params 中提供";
// Whether a message is the refusal of a template: its fixed pieces, in order.
bool is(std::string_view message, std::string_view refusal) {
  std::size_t at = 0;
  for (std::size_t from = 0;;) {
    const std::size_t hole = refusal.find("{}", from);
    const std::string_view piece = refusal.substr(from, hole == std::string_view::npos ? hole : hole - from);
    const std::size_t found = message.find(piece, at);
    if (found == std::string_view::npos || (from == 0 && found != 0)) return false;
    at = found + piece.size();
    if (hole == std::string_view::npos) return piece.empty() || at == message.size();
    from = hole + 2;
  }
}
bool refuses_text(std::string_view message) {
  using namespace orvane::dialect::raw;
  return is(message, kCommentMark) || is(message, kUnclosedRegion) || is(message, kBackslashMovesPlaceholder);
}
// Names (or positional values) asked for before the check gives up on a
// text; each round is linear.
constexpr int kMaxNameRounds = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using dialect::Backend;
  if (size == 0) return 0;
  constexpr Backend kBackends[] = {Backend::MySql, Backend::Postgres, Backend::Sqlite};
  const Backend backend = kBackends[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Give positional values until every mark of the text takes one.
  Json values = Json::array();
  auto positional = dialect::raw::compile_raw_stmt(backend, text, Json(nullptr), std::nullopt);
  for (int round = 0; !positional && is(positional.error(), dialect::raw::kMarkWithoutValue); ++round) {
    if (round == kMaxNameRounds) return 0;
    values.push_back(round);
    positional = dialect::raw::compile_raw_stmt(backend, text, values, std::nullopt);
  }
  const bool text_refused = !positional && refuses_text(positional.error());
  // Numbered marks may leave a value no mark takes: the text holds marks.
  const bool marked = !values.empty() || (!positional && is(positional.error(), dialect::raw::kValueWithoutMark));
  if (!positional && !text_refused) {
    // A mark glued to its neighbour is refused, never compiled.
    const bool glued = is(positional.error(), dialect::raw::kMarkJoinsNeighbour);
    if (positional.error() != kEmpty && !marked && !glued) fault("positional form failed", positional.error());
    return 0;
  }
  if (!text_refused && (positional->sql != text || Json(positional->params) != values)) {
    fault("positional form changed the text or the values", text);
  }

  // Ask for names until the text is satisfied, giving each a distinct value.
  Json params = Json::object();
  for (int round = 0; round < kMaxNameRounds; ++round) {
    auto named = dialect::raw::compile_raw_stmt(backend, text, params, std::nullopt);
    if (named && text_refused) fault("the named form took what the positional form refused", text);
    if (!named && refuses_text(named.error())) {
      if (!text_refused) fault("the named form refused what the positional form took", text);
      if (named.error() != positional.error()) fault("the two forms refuse the text differently", named.error());
      return 0;
    }
    if (named) {
      if (named->isWrite != positional->isWrite) fault("named and positional forms disagree on writing", text);
      // Only ":name" turns into a placeholder, so the placeholder marks grow
      // by exactly the number of bound values, less the marks the names
      // themselves held (a PostgreSQL name may hold "$": ":a$b"). Each name
      // was given its own value, which tells which name each one bound.
      const char mark = backend == Backend::Postgres ? '$' : '?';
      auto before = std::count(text.begin(), text.end(), mark);
      for (const Json& bound : named->params) {
        for (const auto& [name, value] : params.items()) {
          if (value == bound) before -= std::count(name.begin(), name.end(), mark);
        }
      }
      const auto after = std::count(named->sql.begin(), named->sql.end(), mark);
      if (after - before != static_cast<std::ptrdiff_t>(named->params.size())) {
        fault("placeholders do not match the bound values", named->sql);
      }
      if (named->params.size() < params.size()) fault("fewer values than names", named->sql);
      auto forced = dialect::raw::compile_raw_stmt(backend, text, params, !positional->isWrite);
      if (!forced || forced->sql != named->sql || forced->isWrite == positional->isWrite) {
        fault("an explicit flag changed the compilation", text);
      }
      return 0;
    }
    const std::string& msg = named.error();
    // A text that marks positional values cannot take named ones.
    if (is(msg, dialect::raw::kMarkInNamedText)) {
      if (!marked) fault("the named form found a mark the positional form did not", msg);
      return 0;
    }
    // A name glued to its neighbour (":n" in "1:n") would be read by the
    // engine as one token with it: refused, as the lexer means to.
    if (is(msg, dialect::raw::kMarkJoinsNeighbour)) return 0;
    if (!msg.starts_with(kMissingHead) || !msg.ends_with(kMissingTail)) fault("unexpected named failure", msg);
    const std::string name = msg.substr(kMissingHead.size(), msg.size() - kMissingHead.size() - kMissingTail.size());
    if (name.empty() || params.contains(name)) fault("missing name reported twice or empty", msg);
    params[name] = round;
  }
  return 0;
}
