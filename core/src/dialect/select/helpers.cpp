// The small operations every SELECT translator shares: the column resolver,
// the LIMIT/OFFSET tail, the present-and-not-null count.
#include "dialect/select.hpp"

#include "dialect/traits.hpp"

namespace orvane::dialect::select {

filter::ColumnResolver col_fn(const schema::Schema& model) {
  return [&model](std::string_view key) -> std::optional<ColumnRef> { return field_column_ref(model, key); };
}

LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter) {
  LimitOffset out;
  const BackendTraits& t = backend.traits();
  auto mark = [&](std::string_view word, Json value) {
    out.sql += word;
    t.placeholder(out.sql, ++counter);
    out.params.push_back(std::move(value));
  };
  if (limit) {
    mark(" LIMIT ", *limit);
    if (skip > 0) mark(" OFFSET ", skip);
    return out;
  }
  if (skip <= 0) return out;
  out.sql += t.no_limit;
  mark(" OFFSET ", skip);
  return out;
}

std::optional<std::string> count_field_pattern(const Json& expression) {
  const Json* cond = member(expression, "$cond");
  if (cond == nullptr || !cond->is_array() || cond->size() != 3) return std::nullopt;
  const Json* eq = member((*cond)[0], "$eq");
  if (eq == nullptr || !eq->is_array() || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
  const Json* if_null = member((*eq)[0], "$ifNull");
  if (if_null == nullptr || !if_null->is_array() || if_null->empty() || !(*if_null)[0].is_string()) {
    return std::nullopt;
  }
  auto is_int = [](const Json& v, std::int64_t n) { return v.is_number_integer() && v.get<std::int64_t>() == n; };
  if (!is_int((*cond)[1], 0) || !is_int((*cond)[2], 1)) return std::nullopt;
  const auto& field = (*if_null)[0].get_ref<const std::string&>();
  if (!field.starts_with('$')) return std::nullopt;
  return field.substr(1);
}

}  // namespace orvane::dialect::select
