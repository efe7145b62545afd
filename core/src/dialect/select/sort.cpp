// $sort stages in SQL: each stage's keys read as every executor reads them,
// and the priority of several stages in one ORDER BY.
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"

namespace orvane::dialect::select {

Result<std::vector<types::SortKey>> sort_stage(const Json& value, bool paged) {
  auto keys = types::sort_keys(value);
  if (!keys) return keys;
  // [{$sort: a}, {$limit: 2}, {$sort: b}] keeps the first two by a, then
  // orders them by b: one ORDER BY … LIMIT would keep the first two by b.
  if (paged) return fail("SQL 后端不支持 $skip/$limit 之后的 $sort（一条语句无法先取页再重排，拒绝静默换序）");
  return keys;
}

std::string_view order_word(Backend backend, bool descending) {
  return descending ? backend.traits().order_desc : backend.traits().order_asc;
}

}  // namespace orvane::dialect::select
