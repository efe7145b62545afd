// The small operations every SELECT translator shares: the column resolver,
// the LIMIT/OFFSET tail, the present-and-not-null count.
#include "dialect/select.hpp"

#include "dialect/column.hpp"
#include "dialect/traits.hpp"
#include "schema/reach.hpp"
#include "text.hpp"

namespace orvane::dialect::select {

// Each filter key is resolved through the model's own field-to-column mapping; the lambda holds a
// reference to `model`, so the schema must outlive the returned resolver.
filter::ColumnResolver col_fn(const schema::Schema& model) {
  return [&model](std::string_view key) -> std::optional<ColumnRef> { return field_column_ref(model, key); };
}

// `counter` is shared by the whole statement and each bound value takes the next number, so the
// placeholders here follow those already used by earlier clauses.
LimitOffset limit_offset_sql(Backend backend, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter) {
  LimitOffset out;
  const BackendTraits& t = backend.traits();
  auto mark = [&](std::string_view word, Json value) {
    out.sql += word;
    t.placeholder(out.sql, ++counter);
    out.params.push_back(std::move(value));
  };
  // With a limit, OFFSET is written only for a positive skip: limit 10 and skip 0 give " LIMIT "
  // plus one placeholder and one parameter.
  if (limit) {
    mark(" LIMIT ", *limit);
    if (skip > 0) mark(" OFFSET ", skip);
    return out;
  }
  // Without a limit, a skip of zero or below adds no text and no parameters; a positive skip needs
  // the backend's `no_limit` text before OFFSET.
  if (skip <= 0) return out;
  out.sql += t.no_limit;
  mark(" OFFSET ", skip);
  return out;
}

// Matches only {$cond: [{$eq: [{$ifNull: ["$f", …]}, null]}, 0, 1]}, which counts the documents
// where f is present and not null, and returns "f"; any other shape gives none.
std::optional<std::string> count_field_pattern(const Json& expression) {
  const Json* cond = member(expression, "$cond");
  if (cond == nullptr || !cond->is_array() || cond->size() != 3) return std::nullopt;
  const Json* eq = member((*cond)[0], "$eq");
  if (eq == nullptr || !eq->is_array() || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
  const Json* if_null = member((*eq)[0], "$ifNull");
  if (if_null == nullptr || !if_null->is_array() || if_null->empty() || !(*if_null)[0].is_string()) {
    return std::nullopt;
  }
  // Only integer JSON numbers match, so 0.0 or 1.0 written as doubles fail the pattern.
  auto is_int = [](const Json& v, std::int64_t n) { return v.is_number_integer() && v.get<std::int64_t>() == n; };
  if (!is_int((*cond)[1], 0) || !is_int((*cond)[2], 1)) return std::nullopt;
  const auto& field = (*if_null)[0].get_ref<const std::string&>();
  if (!field.starts_with('$')) return std::nullopt;
  return field.substr(1);
}

// Only the segment before the first dot is checked, and "_id" always passes: "address.city" is
// accepted when "address" is declared.
Status check_declared(const schema::Schema& model, std::string_view name, std::string_view what) {
  const std::string_view head = name.substr(0, name.find('.'));
  if (head == "_id" || model.fields.contains(head)) return ok_status();
  return fail(fmt("SQL 后端不支持{}未声明字段 \"{}\"（模型 {} 没有这一列），拒绝翻译", {what, name, model.name}));
}

Result<ColumnRef::Plain> value_aggregate(Backend backend, const schema::Schema& model, std::string_view op,
                                         std::string_view field, const std::string& column) {
  if (auto st = check_declared(model, field, "聚合"); !st) return std::move(st).failure();
  const BackendTraits& traits = backend.traits();
  auto declared = model.fields.find(field);
  const std::string_view type = declared == model.fields.end() ? std::string_view() : declared->second.type;
  const schema::ScalarKind kind = schema::scalar_kind(type);
  const ColumnRef ref = field_column_ref(model, field);
  const auto* plain = std::get_if<ColumnRef::Plain>(&ref.ref);
  const int field_kind = plain != nullptr ? plain->kind : -1;
  const schema::NumberStore numbers = plain != nullptr ? plain->numbers : schema::NumberStore::Either;
  // Summing or averaging a field declared as a string or a boolean is refused.
  if (op == "$sum" || op == "$avg") {
    if (kind == schema::ScalarKind::String || kind == schema::ScalarKind::Bool) {
      return fail(fmt("SQL 后端不对声明为 {} 的字段 \"{}\" 求 {}（文档库跳过非数值，数据库会把它转成数或报错），拒绝翻译",
                      {type, field, op}));
    }
    // A mean is always reported as a double, whatever the column stores.
    if (op == "$avg") {
      return ColumnRef::Plain{avg_of(traits, column, numbers == schema::NumberStore::Whole), kJsonNumber,
                              schema::NumberStore::Double};
    }
    // The column is cast only when it stores doubles and the backend supplies a cast; a
    // whole-number sum is then wrapped in `whole_total`.
    const bool doubles = numbers == schema::NumberStore::Double && !traits.double_column.empty();
    std::string sum = sum_of(traits, doubles ? fmt(traits.double_column, {column}) : column);
    if (numbers == schema::NumberStore::Whole) sum = fmt(traits.whole_total, {sum});
    return ColumnRef::Plain{std::move(sum), kJsonNumber, numbers};
  }
  // The min or max of a boolean uses the backend's own functions. The result keeps the field's
  // kind and number store.
  const bool bools = kind == schema::ScalarKind::Bool;
  const std::string_view fn = op == "$min" ? (bools ? traits.bool_min : "MIN") : (bools ? traits.bool_max : "MAX");
  return ColumnRef::Plain{std::string(fn) + "(" + column + ")", field_kind, numbers};
}

}  // namespace orvane::dialect::select
