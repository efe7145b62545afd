// Computed relation aggregates: the lookup that asks for one, and its LEFT
// JOIN of a subquery that aggregates the related rows per join key.
#include <algorithm>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/ident.hpp"
#include "dialect/join_key.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"

namespace orvane::dialect::select {

namespace {

// A JSON column compared with "=" matches nothing or fails on the engine.
bool plain_column(const schema::Schema& model, std::string_view field) {
  // True only when the field maps to a plain column. The target's foreign field must pass this
  // before it can be the JOIN key, since a JSON column cannot be matched with "=".
  return std::holds_alternative<ColumnRef::Plain>(field_column_ref(model, field).ref);
}

}  // namespace

// A lookup asks for a computed aggregate when its "as" is "_" plus a compute's name, and that
// compute has a non-empty agg object: "_total" looks for compute "total". Every other case gives
// an empty optional rather than an error, so the caller treats the lookup as a relation lookup.
Result<std::optional<ComputeAgg>> resolve_compute_agg(const schema::Schema& model, const Json& lookup) {
  const Json* as_value = member(lookup, "as");
  if (as_value == nullptr || !as_value->is_string()) return std::optional<ComputeAgg>();
  const std::string& as = as_value->get_ref<const std::string&>();
  if (as.empty() || as.front() != '_') return std::optional<ComputeAgg>();
  const std::string_view name = std::string_view(as).substr(1);
  auto compute = std::find_if(model.computes.begin(), model.computes.end(),
                              [&](const auto& c) { return c.first == name; });
  if (compute == model.computes.end() || !compute->second.agg) return std::optional<ComputeAgg>();
  const Json& agg = *compute->second.agg;
  if (!agg.is_object() || agg.empty()) return std::optional<ComputeAgg>();
  ComputeAgg out;
  out.name = std::string(name);
  // The agg object's first member names the operator. Its string value is the relation, then
  // optionally "." and a field: "orders.amount" gives relation "orders" and field "amount", while
  // "orders" alone gives no field. A non-string value leaves the target empty.
  out.op = agg.begin().key();
  const std::string target = agg.begin()->is_string() ? agg.begin()->get<std::string>() : std::string();
  const std::size_t dot = target.find('.');
  out.relation = target.substr(0, dot);
  if (dot != std::string::npos) out.field = target.substr(dot + 1);
  auto rel = model.relations.find(out.relation);
  if (rel == model.relations.end()) return std::optional<ComputeAgg>();
  out.model = rel->second.model;
  out.local_field = rel->second.localField;
  out.foreign_field = rel->second.foreignField;
  // A refused condition is stored rather than returned, so resolution still succeeds and the
  // refusal waits for rendering.
  auto condition = lookup_extra_condition(lookup, out.foreign_field);
  if (condition) {
    out.condition = std::move(condition.value());
  } else {
    out.condition_refusal = std::move(condition).error();
  }
  return std::optional<ComputeAgg>(std::move(out));
}

// The checks run in a fixed order: the target must be registered, then both join keys must be
// plain columns, and only then is a stored condition refusal reported. After that it renders the
// condition, the aggregate value and the grouped subquery.
Result<JoinSql> render_compute_agg(Backend backend, const schema::registry::Registry& registry,
                                   const schema::Schema& model, const ComputeAgg& agg, std::size_t n,
                                   std::size_t& counter, std::vector<std::string>& warnings, Labels& labels) {
  auto entry = registry.get_entry(agg.model);
  if (!entry) {
    return fail(fmt("计算列 \"{}\" 的聚合关系 \"{}\" 目标不可定位: {}", {agg.name, agg.relation, entry.error()}));
  }
  const schema::Schema& target = entry.value()->schema;
  if (!is_local_key(model, agg.local_field) || !plain_column(target, agg.foreign_field)) {
    return fail(fmt("计算列 \"{}\" 的聚合关系 \"{}\" 以 array/object 字段连接（{} → {}），无法作为 JOIN 键",
                    {agg.name, agg.relation, agg.local_field, agg.foreign_field}));
  }
  if (agg.condition_refusal) return fail(*agg.condition_refusal);
  const std::string a = "a" + std::to_string(n);

  filter::WhereClause cond;
  if (agg.condition) {
    // The lookup's condition is compiled against "c", the subquery's rows, and advances the
    // statement's shared counter.
    filter::Ctx ctx{"c", col_fn(target), counter, nullptr, &warnings, backend, target};
    auto c = ctx.root(*agg.condition);
    if (!c) return std::move(c).failure();
    cond = std::move(c.value());
  }
  // The quoted foreign column is both the subquery's grouping column and its "fk" output, which
  // the ON clause compares.
  auto g = checked_pcol(backend, target, agg.foreign_field);
  if (!g) return std::move(g).failure();

  std::string value;
  // Value aggregates need a field that maps to a scalar column of the target. $count needs no
  // field and counts rows with COUNT(*). Any other operator is refused.
  if (agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min" || agg.op == "$max") {
    if (!agg.field) return fail(fmt("计算列 \"{}\" 的 {} 必须引用关系字段", {agg.name, agg.op}));
    std::optional<std::string> col = scalar_column(target, *agg.field);
    if (!col) {
      return fail(fmt("计算列 \"{}\" 的聚合字段 {} 无法映射到关系 {} 的标量列", {agg.name, *agg.field, agg.relation}));
    }
    auto quoted = checked_pcol(backend, target, *col);
    if (!quoted) return std::move(quoted).failure();
    // Related rows whose values are all null or missing sum to 0; only a
    // parent without related rows gets null, from the join that misses.
    auto aggregate = value_aggregate(backend, target, agg.op, *col, "c." + quoted.value());
    if (!aggregate) return std::move(aggregate).failure();
    value = std::move(aggregate->name);
  } else if (agg.op == "$count") {
    value = "COUNT(*)";
  } else {
    return fail(fmt("计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）", {agg.name, agg.op}));
  }

  auto table = checked_table(backend, target.database, target.schema, target.collection);
  if (!table) return std::move(table).failure();
  const std::string fk = backend.quote_ident("fk");
  auto on = join_key_match(backend, model, "t", agg.local_field, target, agg.foreign_field, a + "." + fk);
  if (!on) return std::move(on).failure();
  const std::string v = backend.quote_ident("v");
  // For example, with double-quote quoting: SELECT c."owner" AS "fk", COUNT(*) AS "v" FROM orders
  // c WHERE … GROUP BY c."owner". This yields one row per join key.
  std::string sub = "SELECT c." + g.value() + " AS " + fk + ", " + value + " AS " + v + " FROM " + table.value() + " c";
  if (!cond.sql.empty()) sub += " WHERE " + cond.sql;
  sub += " GROUP BY c." + g.value();

  JoinSql out;
  // LEFT JOIN keeps parents with no related rows, and their "v" comes back NULL.
  out.clause = " LEFT JOIN (" + sub + ") " + a + " ON " + on.value();
  out.params = std::move(cond.params);
  // The column label is the compute's name unless Labels must replace it with a short "__c{n}".
  std::string alias = labels.take(agg.name);
  // Only $count turns a missed join into 0; the other operators leave NULL for a parent without
  // related rows.
  const std::string output = agg.op == "$count" ? "COALESCE(" + a + "." + v + ", 0)" : a + "." + v;
  out.items.push_back(output + " AS " + backend.quote_ident(alias));
  ir::RowCol rc = ir::RowCol::computed(std::move(alias), {agg.name});
  rc.always = true;
  // SQLite and MariaDB give the extremes of booleans as 0 or 1.
  rc.bool_ = (agg.op == "$min" || agg.op == "$max") && agg.field && field_is_bool(target, *agg.field);
  out.columns.push_back(std::move(rc));
  return out;
}

}  // namespace orvane::dialect::select
