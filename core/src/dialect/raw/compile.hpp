// Compilation of hand-written SQL: positional parameters pass through,
// ":name" parameters become the backend's placeholders, and the statement
// gets its write flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "json.hpp"

namespace orvane::dialect::raw {

// The refusal of a comment holding a byte the dialect refuses there
// (BackendTraits::comment_refused), or of a parameter inside a versioned
// executable comment: the mark, then the dialect's name.
inline constexpr std::string_view kCommentMark =
    "原生 SQL 的注释中含有 \"{}\"：{} 的常用驱动在客户端格式化整段文本（? 变为 %s，% 开始格式符），"
    "注释里的参数值会结束注释并作为代码执行（拒绝；请删去注释中的 ? 与 %）";

// The refusal of a text that ends inside a region (its "--" or "#" comment
// aside): the opener's index among the text's characters, the opener, and
// what it opens.
inline constexpr std::string_view kUnclosedRegion =
    "原生 SQL 文本下标 {} 处以 {} 开始的{}直到文本末尾都未闭合：服务器会以另一种方式读其后的文本，"
    "绑定到那里的参数值可能被当作代码执行（拒绝；请补全闭合符）";

// The refusal of a string whose backslash moves a placeholder: where the
// server reads backslashes otherwise (NO_BACKSLASH_ESCAPES), a placeholder
// the scan saw inside a string is code, or the reverse. The string's index
// among the text's characters, then the dialect's name.
inline constexpr std::string_view kBackslashMovesPlaceholder =
    "原生 SQL 文本下标 {} 处的字符串含反斜杠：{} 服务器的 sql_mode 含与不含 NO_BACKSLASH_ESCAPES 时，"
    "其后的占位符位置不同，客户端填入的参数值可能被当作代码执行（拒绝；请把该字符串也作为参数传入，或不在字符串中用反斜杠）";

// The refusal of a positional mark that takes no value: the mark's index
// among the text's characters, the mark (a bare "?" with its place), and
// the number of values given.
inline constexpr std::string_view kMarkWithoutValue =
    "原生 SQL 文本下标 {} 处的位置参数 {} 没有对应的值：params 只有 {} 个（拒绝；位置参数须与 params 的值一一对应）";

// The refusal of a positional value that no mark takes: its place (1-based).
inline constexpr std::string_view kValueWithoutMark =
    "原生 SQL params 的第 {} 个值在文本中没有对应的位置参数（拒绝；位置参数须与 params 的值一一对应）";

// The refusal of a positional mark in a text given named values: the mark's
// index among the text's characters, then the mark.
inline constexpr std::string_view kMarkInNamedText =
    "原生 SQL 文本下标 {} 处的位置参数 {} 出现在命名参数的文本中：它与 :name 编译成的占位符同形，"
    "会取到别的值（拒绝；请全部改用 :name，或以数组传 params 并全部使用位置参数）";

// The refusal of a placeholder that would join a neighbour into one token
// (the dialect's reading of "a$1", a driver's "?" pasted as "12" for "??"):
// its index in the text, the mark as written and the dialect's name.
inline constexpr std::string_view kMarkJoinsNeighbour =
    "原生 SQL 文本下标 {} 处的占位符 {} 紧挨着相邻的名字、数字、字符串或占位符：{} 会把它与相邻内容读成一个记号，"
    "值不在占位符的位置上（拒绝；请用空格或运算符把占位符与相邻内容隔开）";

// A compiled raw statement, ready for the host's driver.
struct RawStmt {
  std::string sql;          // the statement to run
  Json::array_t params; // values in placeholder order
  bool isWrite = false;

  // {"isWrite", "params", "sql"}; the values are moved out.
  Json to_value() &&;
};

// The text with each ":name" outside strings, quoted identifiers and comments
// replaced by a placeholder, and the bound values in placeholder order.
struct NamedSql {
  std::string sql;
  Json::array_t params;
};

// Compiles `text` with `params` (null, an array of positional values or an
// object of named ones) and the write flag, inferred when absent.
Result<RawStmt> compile_raw_stmt(Backend backend, std::string_view text, Json params, std::optional<bool> is_write);

// The named form alone: fails on a name missing from `params` (the first in
// text order) or on keys of `params` that the text never uses.
Result<NamedSql> compile_named(Backend backend, std::string_view text, const Json& params);

}  // namespace orvane::dialect::raw
