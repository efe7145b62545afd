// Relation-aggregate predicates in SQL: reading a "__rp" lookup, its
// accumulators and drill-down conditions, and writing the correlated
// [NOT] EXISTS over the grouped related rows.
#include "dialect/select/relation_agg.hpp"

#include <utility>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/join_key.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "pipeline/relation_filter.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::dialect::select::relation_agg {

namespace {

using pipeline::relation_filter::merge_and;
using pipeline::relation_filter::nested_rel_name_from_as;

// Prefix every predicate lookup's "as" must start with. The text after the next "__" is the
// relation name.
constexpr std::string_view kPredicatePrefix = "__rp";

// The conjunct walks recurse once per "$and" level; the WHERE translation
// that follows refuses anything deeper than its own bound anyway.
constexpr int kMaxConjunctDepth = filter::kMaxFilterDepth;

// Shared by both recursive walks below, so either one fails with the same bound in its message.
Fail too_deep() {
  return fail("关系聚合谓词条件嵌套深度超过上限 " + std::to_string(kMaxConjunctDepth) + "（拒绝继续递归）");
}

// Expands only an object whose sole key is "$and" with an array value; anything else, including
// {"$and": [...], "x": 1}, is one conjunct. Example: {"$and": [{"a": 1}, {"$and": [{"b": 2}]}]}
// gives [{"a": 1}, {"b": 2}]. The pointers refer into `cond`, which must outlive `out`. An empty
// "$and" array adds nothing.
Status flatten_and(const Json& cond, std::vector<const Json*>& out, int depth) {
  if (depth > kMaxConjunctDepth) return too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();
  const Json* all = member(cond, "$and");
  if (all != nullptr && cond.size() == 1 && all->is_array()) {
    for (const Json& c : *all) {
      if (auto st = flatten_and(c, out, depth + 1); !st) return st;
    }
    return ok_status();
  }
  out.push_back(&cond);
  return ok_status();
}

// The nested entry whose "as." begins `key`.
SqlNested* nested_of(std::string_view key, std::vector<SqlNested>& nested) {
  // The first entry in vector order wins. The key must be longer than "as" and have a '.' right
  // after it, so with as "__rn0__tags" the key "__rn0__tags.name" matches and "__rn0__tagsX.name"
  // does not.
  for (SqlNested& n : nested) {
    if (key.size() > n.as.size() && key.starts_with(n.as) && key[n.as.size()] == '.') return &n;
  }
  return nullptr;
}

// The first key anywhere inside `value` that addresses a nested entry.
Result<std::optional<std::string>> find_nested_key(const Json& value, std::vector<SqlNested>& nested, int depth) {
  // Depth-first: each object key is tested before its value is searched, and array elements are
  // searched in order.
  if (depth > kMaxConjunctDepth) return too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (nested_of(key, nested) != nullptr) return std::optional<std::string>(key);
      auto inner = find_nested_key(v, nested, depth + 1);
      // Stops at a failure or at the first key found; an empty optional means keep looking.
      if (!inner || inner->has_value()) return inner;
    }
  } else if (value.is_array()) {
    for (const Json& v : value) {
      auto inner = find_nested_key(v, nested, depth + 1);
      if (!inner || inner->has_value()) return inner;
    }
  }
  return std::optional<std::string>();
}

// The "c." qualifier matches the alias that exists_clause gives the related table in its subquery.
Result<std::string> agg_column(Backend backend, const schema::Schema& target, const std::string& field) {
  std::optional<std::string> col = scalar_column(target, field);
  if (!col) return fail(fmt("关系聚合谓词聚合字段 \"{}\" 无法映射到标量列", {field}));
  auto quoted = checked_pcol(backend, target, *col);
  if (!quoted) return std::move(quoted).failure();
  return "c." + quoted.value();
}

// The field an accumulator's operand names.
Result<std::string> operand_field(const std::string& operand) {
  // Leading '$' signs are stripped after the variable check passes: "$price" gives "price", and an
  // operand made only of '$' gives an empty name.
  if (auto st = refuse_variable(operand); !st) return std::move(st).failure();
  const std::size_t start = operand.find_first_not_of('$');
  return start == std::string::npos ? std::string() : operand.substr(start);
}

// A group whose values are all null or missing sums to 0, as the document
// store's $group does. Its values are numbers, or an extreme's the field's
// own kind.
Result<ColumnRef::Plain> field_aggregate(Backend backend, const schema::Schema& target, std::string_view op,
                                         const std::string& operand) {
  auto field = operand_field(operand);
  if (!field) return std::move(field).failure();
  auto col = agg_column(backend, target, field.value());
  if (!col) return std::move(col).failure();
  return value_aggregate(backend, target, op, field.value(), col.value());
}

// Integer 1 only, signed or unsigned; a floating 1.0 does not take the COUNT(*) form in
// acc_to_sql.
bool is_int_one(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  return v.is_number_integer() && v.get<std::int64_t>() == 1;
}

// Null, false, or any number equal to 0 (0, 0.0 and -0.0 alike); used for the operand of
// "$exists".
bool falsy(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0);
}

// Whether MongoDB reads the test on a looked-up array as "no element …":
// then some element failing it does not make the array fail it, and EXISTS
// over the nested rows would answer the opposite for parents with no or
// several nested rows.
bool reads_as_none(const Json& value) {
  // A bare null tests equality with null, which a field that is absent also meets.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [op, operand] : value.items()) {
    // One such operator is enough, even beside other operators in the same object.
    if (op == "$ne" || op == "$nin" || op == "$not") return true;
    if (op == "$exists" && falsy(operand)) return true;
    if (op == "$eq" && operand.is_null()) return true;
    if (op == "$in" && operand.is_array()) {
      for (const Json& e : operand) {
        if (e.is_null()) return true;
      }
    }
  }
  return false;
}

// An object without any '$' key is an equality on an embedded value and stays one test.
bool has_operator(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [op, operand] : value.items()) {
    if (op.starts_with('$')) return true;
  }
  return false;
}

// The tests of one nested entry, one per operator: MongoDB reads each
// condition on a looked-up array by itself, so {"a": {"$gt": 1, "$lt": 5}}
// holds when one nested row is above 1 and another below 5.
Result<Json::array_t> nested_tests(const SqlRelPredicate& pred, const SqlNested& n) {
  // With no condition the list is empty, and exists_clause then writes no EXISTS for this entry,
  // so its `extra` goes unused as well.
  Json::array_t tests;
  if (!n.cond) return tests;
  std::vector<const Json*> conjuncts;
  if (auto st = flatten_and(*n.cond, conjuncts, 0); !st) return std::move(st).failure();
  for (const Json* c : conjuncts) {
    // $or groups, multi-key objects and non-objects pass through whole as single tests.
    if (!c->is_object() || c->size() != 1 || c->begin().key().starts_with('$')) {
      tests.push_back(*c);
      continue;
    }
    const std::string& key = c->begin().key();
    const Json& value = c->begin().value();
    if (reads_as_none(value)) {
      return fail(fmt("关系聚合谓词 \"{}\" 的嵌套关系条件 \"{}.{}\" 在 Mongo 中按「没有任何嵌套文档满足」求值"
                      "（$ne/$nin/$not/$exists false/等于 null），EXISTS 下推会给出相反结果，拒绝翻译",
                      {pred.rel, n.as, key}));
    }
    if (!has_operator(value)) {
      tests.push_back(*c);
      continue;
    }
    // Example: {"a": {"$gt": 1, "$lt": 5}} yields the two tests {"a": {"$gt": 1}} and {"a":
    // {"$lt": 5}}.
    for (const auto& [op, operand] : value.items()) {
      // "$options" travels inside its "$regex" test rather than becoming a test of its own.
      if (op == "$options" && value.contains("$regex")) continue;
      Json one = Json{{op, operand}};
      if (op == "$regex") {
        if (const Json* options = member(value, "$options")) one["$options"] = *options;
      }
      tests.push_back(Json{{key, std::move(one)}});
    }
  }
  return tests;
}

// The relation's target model and keys into a predicate or nested entry.
template <class Entry>
void take_relation(const schema::RelationDef& def, Entry& into) {
  // Works for both SqlRelPredicate and SqlNested, which share these four member names.
  into.model = def.model;
  into.localField = def.localField;
  into.foreignField = def.foreignField;
}

// Moves each element across and leaves the moved-from values in `from`.
void take(Json::array_t& into, Json::array_t& from) {
  for (Json& p : from) into.push_back(std::move(p));
}

// `cond` under `alias` over `model`, appended to `parts` when it says
// anything.
Status add_condition(Backend backend, const schema::Schema& model, std::string alias, const Json& cond,
                     std::size_t& counter, std::vector<std::string>* warnings, std::vector<std::string>& parts,
                     Json::array_t& params) {
  // The shared `counter` keeps placeholder numbering running across every condition of one
  // statement. An empty translation adds neither text nor params.
  filter::Ctx ctx{std::move(alias), col_fn(model), counter, nullptr, warnings, backend, model};
  auto c = ctx.root(cond);
  if (!c) return std::move(c).failure();
  if (c->sql.empty()) return ok_status();
  parts.push_back(std::move(c->sql));
  take(params, c->params);
  return ok_status();
}

}  // namespace

// Only "$sum", "$avg", "$min" and "$max" pass. "$sum" takes three forms: integer 1 becomes
// COUNT(*), a "$field" string becomes the field's aggregate, and a count-field pattern becomes
// COUNT(column), which counts non-null values.
Result<ColumnRef::Plain> acc_to_sql(Backend backend, const schema::Schema& target, const Json& accumulator) {
  if (!accumulator.is_object()) return fail("关系聚合谓词累积器必须恰有一个算子键");
  if (accumulator.size() != 1) return fail("关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）");
  const std::string& op = accumulator.begin().key();
  const Json& operand = accumulator.begin().value();
  if (op != "$sum" && op != "$avg" && op != "$min" && op != "$max") {
    return fail(fmt("关系聚合谓词不支持的累积器 {}（白名单 $count/$sum/$avg/$min/$max）", {op}));
  }
  if (op == "$sum") {
    if (is_int_one(operand)) return ColumnRef::Plain{"COUNT(*)", kJsonNumber, schema::NumberStore::Whole};
    if (operand.is_string()) return field_aggregate(backend, target, op, operand.get_ref<const std::string&>());
    if (auto field = count_field_pattern(operand)) {
      auto named = operand_field("$" + *field);
      if (!named) return std::move(named).failure();
      auto col = agg_column(backend, target, named.value());
      if (!col) return std::move(col).failure();
      // The column is resolved first, so a field without a scalar column fails with that message
      // before the declared-field check runs.
      if (auto st = check_declared(target, named.value(), "聚合"); !st) return std::move(st).failure();
      return ColumnRef::Plain{"COUNT(" + col.value() + ")", kJsonNumber, schema::NumberStore::Whole};
    }
    return fail(fmt("关系聚合谓词无法翻译 $sum 累积器 {}", {compact(operand)}));
  }
  // "$avg", "$min" and "$max" accept only a "$field" string operand.
  if (!operand.is_string()) return fail(fmt("关系聚合谓词 {} 累积器必须带字段引用", {op}));
  return field_aggregate(backend, target, op, operand.get_ref<const std::string&>());
}

// Only top-level conjuncts with a single key can move. Example: {"__rn0__tags.name": "x"} becomes
// {"name": "x"} in that entry's cond, ANDed via merge_and with any earlier one. A nested key found
// anywhere inside the remaining conjuncts fails the call.
Result<std::optional<Json>> split_nested_keys(const std::optional<Json>& cond, std::vector<SqlNested>& nested) {
  if (!cond) return std::optional<Json>();
  std::vector<const Json*> conjuncts;
  if (auto st = flatten_and(*cond, conjuncts, 0); !st) return std::move(st).failure();
  Json::array_t remaining;
  for (const Json* c : conjuncts) {
    if (c->is_object() && c->size() == 1) {
      const std::string& key = c->begin().key();
      if (SqlNested* n = nested_of(key, nested)) {
        Json moved = Json{{key.substr(n->as.size() + 1), c->begin().value()}};
        n->cond = n->cond ? merge_and(*n->cond, moved) : std::move(moved);
        continue;
      }
    }
    auto inner = find_nested_key(*c, nested, 0);
    if (!inner) return std::move(inner).failure();
    if (inner->has_value()) {
      return fail(fmt("嵌套关系条件 \"{}\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）",
                      {**inner}));
    }
    remaining.push_back(*c);
  }
  // None left gives no condition, one is returned as itself, and several are wrapped again in
  // "$and".
  if (remaining.empty()) return std::optional<Json>();
  if (remaining.size() == 1) return std::optional<Json>(std::move(remaining.front()));
  return std::optional<Json>(Json{{"$and", Json(std::move(remaining))}});
}

// The order matters: the relation, then the target model, the first "$group", the nested lookups
// before it, the conditions split against those nested entries, the HAVING "$match", and finally
// the accumulators.
Result<SqlRelPredicate> parse(const Json& lookup, const schema::Schema& model,
                              const schema::registry::Registry& registry, Backend backend) {
  const Json* as_value = member(lookup, "as");
  if (as_value == nullptr || !as_value->is_string()) return fail("关系聚合谓词 $lookup 缺少 as");
  SqlRelPredicate pred;
  pred.as = as_value->get<std::string>();
  // Example: "__rp3__orders" starts with "__rp", the next "__" from index 4 sits at 5, so rel is
  // "orders".
  const std::size_t sep =
      pred.as.starts_with(kPredicatePrefix) ? pred.as.find("__", kPredicatePrefix.size()) : std::string::npos;
  if (sep == std::string::npos) return fail(fmt("关系聚合谓词 $lookup.as \"{}\" 形态非法", {pred.as}));
  pred.rel = pred.as.substr(sep + 2);
  auto rel = model.relations.find(pred.rel);
  if (rel == model.relations.end()) {
    return fail(fmt("关系聚合谓词引用的关系 \"{}\" 未在 schema \"{}\" 中定义", {pred.rel, model.name}));
  }
  take_relation(rel->second, pred);
  auto entry = registry.get_entry(pred.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& target = entry.value()->schema;

  // A static empty array keeps the reference valid when "pipeline" is absent or not an array.
  static const Json kNoStages = Json::array();
  const Json* stages_value = member(lookup, "pipeline");
  const Json& stages = stages_value != nullptr && stages_value->is_array() ? *stages_value : kNoStages;
  std::size_t group_at = stages.size();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (member(stages[i], "$group") != nullptr) {
      group_at = i;
      break;
    }
  }
  if (group_at == stages.size()) return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group");

  // Only "$lookup" stages before the "$group" become nested entries. Their order sets the index i
  // behind the alias "n{i}" in exists_clause.
  for (std::size_t i = 0; i < group_at; ++i) {
    const Json* inner = member(stages[i], "$lookup");
    if (inner == nullptr) continue;
    const Json* inner_as = member(*inner, "as");
    SqlNested n;
    n.as = inner_as != nullptr && inner_as->is_string() ? inner_as->get<std::string>() : std::string();
    std::optional<std::string> name = nested_rel_name_from_as(n.as);
    if (!name) return fail(fmt("关系聚合谓词内层 $lookup.as \"{}\" 形态非法（应为 __rn{序号}__{关系名}）", {n.as}));
    n.rel = std::move(*name);
    auto nested_rel = target.relations.find(n.rel);
    if (nested_rel == target.relations.end()) {
      return fail(fmt("关系聚合谓词嵌套关系 \"{}\" 未在 schema \"{}\" 中定义", {n.rel, target.name}));
    }
    take_relation(nested_rel->second, n);
    auto extra = lookup_extra_condition(*inner, n.foreignField);
    if (!extra) return std::move(extra).failure();
    n.extra = std::move(extra.value());
    pred.nested.push_back(std::move(n));
  }

  // This must follow the nested loop, since split_nested_keys needs pred.nested filled in to
  // recognise "as." keys.
  auto cond = lookup_extra_condition(lookup, pred.foreignField, group_at);
  if (!cond) return std::move(cond).failure();
  auto remaining = split_nested_keys(cond.value(), pred.nested);
  if (!remaining) return std::move(remaining).failure();
  pred.cond = std::move(remaining.value());

  const Json* having = nullptr;
  // The first "$match" after the "$group" is the HAVING; any later ones are not read.
  for (std::size_t i = group_at + 1; i < stages.size() && having == nullptr; ++i) having = member(stages[i], "$match");
  if (having == nullptr) return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");
  pred.having = *having;

  // Not null here, since group_at was chosen by finding this member.
  const Json& group = *member(stages[group_at], "$group");
  if (!group.is_object()) return fail("关系聚合谓词 $group 阶段必须是对象");
  for (const auto& [alias, acc] : group.items()) {
    // The group key is skipped; every other member is an accumulator, kept in the group object's
    // iteration order.
    if (alias == "_id") continue;
    auto sql = acc_to_sql(backend, target, acc);
    if (!sql) return std::move(sql).failure();
    pred.aggs.emplace_back(alias, std::move(sql).value());
  }
  if (pred.aggs.empty()) return fail("关系聚合谓词 $group 没有聚合列");
  return pred;
}

// Params are appended in the same order their placeholders appear in the text: the target's
// conditions, then per nested test its extra and the test itself, then the HAVING.
Result<filter::WhereClause> exists_clause(Backend backend, std::string_view outer_alias, const schema::Schema& model,
                                          const schema::registry::Registry& registry, const SqlRelPredicate& pred,
                                          bool negate, std::size_t& counter, std::vector<std::string>* warnings) {
  auto entry = registry.get_entry(pred.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& target = entry.value()->schema;
  if (!is_local_key(model, pred.localField)) {
    return fail(fmt("关系聚合谓词 \"{}\" 的本地键 \"{}\" 无法映射到根表标量列", {pred.rel, pred.localField}));
  }
  std::optional<std::string> foreign = scalar_column(target, pred.foreignField);
  if (!foreign) {
    return fail(fmt("关系聚合谓词 \"{}\" 的外键 \"{}\" 无法映射到子表标量列", {pred.rel, pred.foreignField}));
  }
  auto fk = checked_pcol(backend, target, *foreign);
  if (!fk) return std::move(fk).failure();
  // The ON text compares the outer row's local key under `outer_alias` with the related row's key
  // "c.<fk>".
  auto on = join_key_match(backend, model, outer_alias, pred.localField, target, *foreign, "c." + fk.value());
  if (!on) return std::move(on).failure();
  auto table = checked_table(backend, target.database, target.schema, target.collection);
  if (!table) return std::move(table).failure();

  filter::WhereClause out;
  std::vector<std::string> conditions;
  if (pred.cond) {
    if (auto st = add_condition(backend, target, "c", *pred.cond, counter, warnings, conditions, out.params); !st) {
      return std::move(st).failure();
    }
  }
  for (std::size_t i = 0; i < pred.nested.size(); ++i) {
    const SqlNested& n = pred.nested[i];
    auto nested_entry = registry.get_entry(n.model);
    if (!nested_entry) return std::move(nested_entry).failure();
    const schema::Schema& nested_model = nested_entry.value()->schema;
    if (!is_local_key(target, n.localField)) {
      return fail(fmt("关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 本地键 \"{}\" 无法映射到子表标量列",
                      {pred.rel, n.rel, n.localField}));
    }
    std::optional<std::string> nested_foreign = scalar_column(nested_model, n.foreignField);
    if (!nested_foreign) {
      return fail(fmt("关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 外键 \"{}\" 无法映射到孙表标量列",
                      {pred.rel, n.rel, n.foreignField}));
    }
    auto nfk = checked_pcol(backend, nested_model, *nested_foreign);
    if (!nfk) return std::move(nfk).failure();
    auto nested_table = checked_table(backend, nested_model.database, nested_model.schema, nested_model.collection);
    if (!nested_table) return std::move(nested_table).failure();
    // Each nested entry gets its own alias, "n0", "n1" and so on, so the EXISTS texts do not
    // clash.
    const std::string alias = "n" + std::to_string(i);
    auto nested_on =
        join_key_match(backend, target, "c", n.localField, nested_model, *nested_foreign, alias + "." + nfk.value());
    if (!nested_on) return std::move(nested_on).failure();
    auto tests = nested_tests(pred, n);
    if (!tests) return std::move(tests).failure();
    // One EXISTS per test: each may hold on another nested row.
    for (const Json& test : tests.value()) {
      // Every test repeats the join and the extra condition, whose params are appended again
      // because their placeholders appear again.
      std::vector<std::string> parts{nested_on.value()};
      if (n.extra) {
        if (auto st = add_condition(backend, nested_model, alias, *n.extra, counter, warnings, parts, out.params);
            !st) {
          return std::move(st).failure();
        }
      }
      if (auto st = add_condition(backend, nested_model, alias, test, counter, warnings, parts, out.params); !st) {
        return std::move(st).failure();
      }
      conditions.push_back("EXISTS (SELECT 1 FROM " + nested_table.value() + " " + alias + " WHERE " +
                           join_texts(parts, " AND ") + ")");
    }
  }

  // HAVING names accumulators only, and repeats their expressions: not
  // every dialect reads a select alias there.
  filter::ColumnResolver aggs = [&pred](std::string_view name) -> std::optional<ColumnRef> {
    // Only accumulator aliases resolve; any other name in the HAVING yields no column.
    for (const auto& [alias, aggregate] : pred.aggs) {
      if (alias == name) return ColumnRef{aggregate};
    }
    return std::nullopt;
  };
  // No row alias, since the HAVING names aggregates only.
  filter::Ctx having_ctx{"", std::move(aggs), counter, nullptr, warnings, backend, target};
  having_ctx.group_values = true;
  auto having = having_ctx.root(pred.having);
  if (!having) return std::move(having).failure();
  // Refused rather than written as an empty HAVING, which would be invalid SQL.
  if (having->sql.empty()) {
    return fail(fmt("关系聚合谓词 \"{}\" 的 having 未翻译出任何条件（规划与翻译口径不一致）", {pred.rel}));
  }
  take(out.params, having->params);

  std::string cond_text;
  // Each condition follows the ON text after " AND ".
  for (const std::string& c : conditions) cond_text += " AND " + c;
  // Example shape: "EXISTS (SELECT 1 FROM t c WHERE <on> AND <cond> GROUP BY c.fk HAVING
  // <having>)". The grouping collects the related rows of one parent key, so the HAVING tests one
  // parent's group.
  out.sql = std::string(negate ? "NOT " : "") + "EXISTS (SELECT 1 FROM " + table.value() + " c WHERE " + on.value() +
            cond_text + " GROUP BY c." + fk.value() +
            " HAVING " + having->sql + ")";
  return out;
}

}  // namespace orvane::dialect::select::relation_agg
