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
