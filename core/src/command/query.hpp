// Paging of list queries: the page a query's parameters ask for.
#pragma once

#include "json.hpp"
#include "pipeline/ast.hpp"

namespace orvane::command::query {

inline constexpr double kDefaultPageSize = 50;
// Larger pages are cut down to this size.
inline constexpr double kMaxPageSize = 5000;

struct Page {
  double page = 0;  // zero-based
  double pageSize = kDefaultPageSize;

  // {"page", "pageSize"} by the number rule: non-finite as 0, an integral
  // value of magnitude at most 2^53 as an integer, anything else as a double.
  Json to_value() const;
};

// The number rule of Page::to_value for any paging value.
Json page_number_value(double value);

// Page mode when `params` has "page" or "pageSize"; otherwise offset mode
// from the root parameters "skip" and "limit". The size always ends in
// [1, kMaxPageSize] (50 for a size that is not a positive finite number) and
// the page is a whole number >= 0. Never fails.
Page resolve_page(const pipeline::ast::Ast& ast, const Json& params);

}  // namespace orvane::command::query
