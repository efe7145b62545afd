// Fuzz entry for the raw SQL lexer behind raw statement compilation. The
// first byte picks the dialect, the rest is the statement text. Any text must
// compile positionally unchanged, compile by name once every name it asks
// for is given, and get one write flag from both forms, unless both forms
// refuse the text alike (a mark inside its comments, a region it ends inside,
// a placeholder a backslash moves); nothing may crash, hang or leak.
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
// The text before the first placeholder of each refusal of a text.
std::string_view head_of(std::string_view message) { return message.substr(0, message.find("{}")); }
bool refuses_text(std::string_view message) {
  using namespace orvane::dialect::raw;
  return message.starts_with(head_of(kCommentMark)) || message.starts_with(head_of(kUnclosedRegion)) ||
         message.starts_with(head_of(kBackslashMovesPlaceholder));
}
// Names asked for before the check gives up on a text; each round is linear.
constexpr int kMaxNameRounds = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using dialect::Backend;
  if (size == 0) return 0;
  constexpr Backend kBackends[] = {Backend::MySql, Backend::Postgres, Backend::Sqlite};
  const Backend backend = kBackends[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto positional = dialect::raw::compile_raw_stmt(backend, text, Json(nullptr), std::nullopt);
  const bool text_refused = !positional && refuses_text(positional.error());
  if (!positional && !text_refused) {
    if (positional.error() != kEmpty) fault("positional form failed", positional.error());
    return 0;
  }
  if (!text_refused && (positional->sql != text || !positional->params.empty())) {
    fault("positional form changed the text", text);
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
      // by exactly the number of bound values.
      const char mark = backend == Backend::Postgres ? '$' : '?';
      const auto before = std::count(text.begin(), text.end(), mark);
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
    if (!msg.starts_with(kMissingHead) || !msg.ends_with(kMissingTail)) fault("unexpected named failure", msg);
    const std::string name = msg.substr(kMissingHead.size(), msg.size() - kMissingHead.size() - kMissingTail.size());
    if (name.empty() || params.contains(name)) fault("missing name reported twice or empty", msg);
    params[name] = round;
  }
  return 0;
}
