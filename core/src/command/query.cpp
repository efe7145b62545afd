// Page resolution and its JSON form.
#include "command/query.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "command/number.hpp"
#include "types.hpp"

namespace orvane::command::query {

namespace {

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

}  // namespace

Json page_number_value(double value) {
  if (!std::isfinite(value)) return Json(std::int64_t{0});
  if (std::trunc(value) == value && std::fabs(value) <= kMaxExactInteger) {
    return Json(static_cast<std::int64_t>(value));  // -0 becomes 0 here
  }
  return Json(value);
}

Json Page::to_value() const {
  Json out = Json::object();
  out["page"] = page_number_value(page);
  out["pageSize"] = page_number_value(pageSize);
  return out;
}

Page resolve_page(const pipeline::ast::Ast& ast, const Json& params) {
  using cmd::to_number;
  double page = 0;
  double size = kDefaultPageSize;
  const Json* page_value = member(params, "page");
  const Json* size_value = member(params, "pageSize");
  if (page_value != nullptr || size_value != nullptr) {
    if (page_value != nullptr && !page_value->is_null()) page = std::floor(std::max(to_number(page_value), 0.0));
    if (size_value != nullptr && !size_value->is_null()) size = to_number(size_value);
  } else if (!ast.params.empty()) {
    const Json* skip = pipeline::ast::resolve_param(ast.params, "skip", params);
    const Json* limit = pipeline::ast::resolve_param(ast.params, "limit", params);
    if (skip != nullptr && !skip->is_null() && limit != nullptr && types::is_truthy(*limit)) {
      page = std::floor(to_number(skip) / to_number(limit));
    }
    if (limit != nullptr && !limit->is_null()) size = to_number(limit);
  }
  // A size of 0 reads as "no limit" on a document store, and a negative size
  // or page gives a skip or limit that engines refuse; both fall back to the
  // defaults instead.
  if (!std::isfinite(size) || size <= 0) {
    size = kDefaultPageSize;
  } else {
    size = std::clamp(std::floor(size), 1.0, kMaxPageSize);
  }
  page = std::isfinite(page) && page >= 0 ? std::floor(page) : 0;
  return Page{page, size};
}

}  // namespace orvane::command::query
