// Reading one relation-aggregate predicate: its form, filter, drill-downs,
// aggregates and having.
#include <algorithm>
#include <set>

#include "command/t2q.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/util.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::pipeline::relation_filter {

namespace {


// The comparisons a shorthand aggregate operand may carry; parse_pred_value accepts exactly one of
// them.
bool is_comparison(std::string_view key) {
  return key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte" || key == "$eq" || key == "$ne";
}

// Keys that mark the shorthand form; parse_shorthand demands exactly one of them, beside an
// optional "$filter".
bool is_shorthand_agg(std::string_view key) {
  return key == "$exists" || key == "$count" || key == "$sum" || key == "$avg" || key == "$min" || key == "$max";
}

// Without a "." find yields npos and substr takes the whole key: "tags.name" gives "tags", "title"
// gives "title".
std::string_view head_of(std::string_view key) { return key.substr(0, key.find('.')); }

const schema::RelationDef* relation_of(const schema::Schema& schema, std::string_view name) {
  auto it = schema.relations.find(name);
  return it == schema.relations.end() ? nullptr : &it->second;
}

// For example, "__rp", 2, "tags" gives "__rp2__tags"; nested_rel_name_from_as reads the relation
// back from such a name.
std::string numbered(std::string_view prefix, std::size_t number, std::string_view relation) {
  return fmt("{}{}__{}", {prefix, std::to_string(number), relation});
}

// What a form yields for the predicate.
struct Parsed {
  // None when no filter was given, or when its keys were all drill-downs.
  std::optional<Json> filter;
  std::vector<NestedRelFilter> nested;
  std::vector<std::pair<std::string, group::AggDef>> aggs;
  // Tests only the aliases present in `aggs`.
  Json having;
  bool flip = false;  // "$exists": false
};

// The having that means "some related document passes": alias "n" counts the filtered related
// documents and must exceed zero.
Json count_at_least_one() { return Json{{"n", Json{{"$gt", 0}}}}; }

// A filter result with no key (all drill-downs) counts as no filter.
std::optional<Json> non_empty(Json filter) {
  if (filter.empty()) return std::nullopt;
  return filter;
}

// Steps in order: refuse unknown keys, require an object having, parse the filter (drill-downs go
// into out.nested), require agg, parse it as a grouped query's "agg", validate having against it,
// then keep only the aggregates having names.
Result<Parsed> parse_main(const schema::Schema& target, const Registry& registry, const std::string& name,
                          const Json& value, bool text2query) {
  for (const auto& item : value.items()) {
    const std::string& k = item.key();
    if (k != "filter" && k != "agg" && k != "having") {
      return fail(fmt("关系聚合谓词 \"{}\" 主形式仅支持 filter/agg/having，收到 \"{}\"", {name, k}));
    }
  }
  const Json* having = member(value, "having");
  if (having == nullptr || having->is_null()) return fail(fmt("关系聚合谓词 \"{}\" 主形式必须提供 having", {name}));
  if (!having->is_object()) return fail(fmt("关系聚合谓词 \"{}\" 的 having 必须是条件对象", {name}));

  Parsed out;
  const Json* filter = member(value, "filter");
  if (filter != nullptr && !filter->is_null()) {
    auto parsed = parse_pred_filter(target, registry, name, *filter, text2query, out.nested, false);
    if (!parsed) return std::move(parsed).failure();
    out.filter = non_empty(std::move(parsed).value());
  }
  const Json* agg = member(value, "agg");
  if (agg == nullptr || agg->is_null()) {
    return fail(fmt("关系聚合谓词 \"{}\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）", {name}));
  }
  auto spec = group::parse(Json{{"agg", *agg}}, target, registry);
  if (!spec) return fail(fmt("关系聚合谓词 \"{}\" 的 agg 非法: {}", {name, spec.error()}));
  if (auto s = group::validate_having(spec.value(), *having, target, registry); !s) {
    return fail(fmt("关系聚合谓词 \"{}\" 的 having 非法: {}", {name, s.error()}));
  }
  // For example, agg {n: count, s: sum} with having {n: {$gt: 2}} keeps only n, so the lookup
  // computes nothing unused. A having that names no alias fails rather than testing nothing.
  std::set<std::string, std::less<>> refs;
  util::collect_having_agg_refs(*having, [&](std::string_view k) { return spec->has_alias(k); }, refs);
  if (refs.empty()) return fail(fmt("关系聚合谓词 \"{}\" 的 having 未引用任何 agg 别名", {name}));
  // Entries are moved out of spec, which is not read again afterwards.
  for (auto& entry : spec->agg) {
    if (refs.contains(entry.first)) out.aggs.push_back(std::move(entry));
  }
  out.having = *having;
  return out;
}

// Traced: {"$sum": {"$of": "price", "$gt": 100}} gives aggregate v, the $sum of price, and having
// {v: {$gt: 100}}. A null "$filter" counts as none.
Result<Parsed> parse_shorthand(const schema::Schema& target, const Registry& registry, const std::string& name,
                               const Json& value, bool text2query) {
  Parsed out;
  std::vector<std::pair<std::string, const Json*>> aggs;
  for (const auto& item : value.items()) {
    const std::string& k = item.key();
    if (k == "$filter") {
      if (item.value().is_null()) continue;
      auto parsed = parse_pred_filter(target, registry, name, item.value(), text2query, out.nested, false);
      if (!parsed) return std::move(parsed).failure();
      out.filter = non_empty(std::move(parsed).value());
    } else if (is_shorthand_agg(k)) {
      aggs.emplace_back(k, &item.value());
    } else {
      return fail(fmt("关系聚合谓词 \"{}\" 简写形式不支持的键 \"{}\"（仅 $filter ＋ 恰好一个聚合谓词）", {name, k}));
    }
  }
  // Checked after the loop, so an unsupported key is reported before a wrong count of aggregate
  // keys; no aggregate key, or two, fails.
  if (aggs.size() != 1) {
    return fail(fmt("关系聚合谓词 \"{}\" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）",
                    {name}));
  }
  const auto& [op, operand] = aggs.front();
  // "$exists" becomes a count with having n > 0; false sets flip, which build_pred combines with
  // the outer negation.
  if (op == "$exists") {
    if (!operand->is_boolean()) return fail(fmt("关系聚合谓词 \"{}\" 的 $exists 必须是布尔", {name}));
    out.aggs.emplace_back("n", group::AggDef{"$count", std::nullopt});
    out.having = count_at_least_one();
    out.flip = !operand->get<bool>();
    return out;
  }
  const bool is_count = op == "$count";
  auto parsed = parse_pred_value(*operand, !is_count, name, op);
  if (!parsed) return std::move(parsed).failure();
  // "$count" alone needs no "$of" and takes alias "n"; every other aggregate takes "v".
  const std::string alias = is_count ? "n" : "v";
  if (parsed->of) {
    if (auto s = validate_scalar_field(target, name, *parsed->of); !s) return std::move(s).failure();
    // The checks an accumulator of the main form meets (a sum of texts).
    auto spec = group::parse(Json{{"agg", Json{{alias, Json{{op, *parsed->of}}}}}}, target, registry);
    if (!spec) return fail(fmt("关系聚合谓词 \"{}\" 的 agg 非法: {}", {name, spec.error()}));
  }
  out.aggs.emplace_back(alias, group::AggDef{op, parsed->of});
  out.having = cond_obj(alias, parsed->op, parsed->value);
  // A group spec with no keys and just these aggregates meets the same having check as the main
  // form.
  if (auto s = group::validate_having(group::GroupSpec{{}, out.aggs}, out.having, target, registry); !s) {
    return fail(fmt("关系聚合谓词 \"{}\" 的 having 非法: {}", {name, s.error()}));
  }
  return out;
}

// A plain field condition: the predicate holds when at least one related document passes it. An
// empty result fails, and that includes a condition whose keys were all drill-downs, since
// parse_pred_filter moves those into `nested`.
Result<Parsed> parse_condition_object(const schema::Schema& target, const Registry& registry, const std::string& name,
                                      const Json& value, bool text2query) {
  Parsed out;
  auto parsed = parse_pred_filter(target, registry, name, value, text2query, out.nested, false);
  if (!parsed) return std::move(parsed).failure();
  if (parsed->empty()) return fail(fmt("关系聚合谓词 \"{}\" 的条件对象不能为空", {name}));
  out.filter = std::move(parsed).value();
  out.aggs.emplace_back("n", group::AggDef{"$count", std::nullopt});
  out.having = count_at_least_one();
  return out;
}

// A drill-down path `key` (relation.field) of a predicate filter: checked and
// merged into the drill-down of its relation.
Status add_drill_down(const Registry& registry, const std::string& name,
                      const std::string& key, const schema::RelationDef& rel, const Json& value, bool text2query,
                      std::vector<NestedRelFilter>& nested, bool in_or) {
  // The text2query refusal comes first, then the refusal inside "$or"/"$nor", then the
  // relation.field shape; the field is then validated with text2query false, since that case was
  // already refused above.
  const std::string_view head = head_of(key);
  if (auto s = command::forbid_t2q_shape(text2query, "8c-2 嵌套关系路径",
                                         fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（8c-2）", {name, key}));
      !s) {
    return s;
  }
  if (in_or) {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）",
                    {name, key}));
  }
  if (head.size() == key.size()) {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是关系引用（须写成 关系名.字段 形式，如 \"{}.<字段>\"）", {name, key, head}));
  }
  // For example, "tags.name" with head "tags" gives "name".
  const std::string rest = key.substr(head.size() + 1);
  auto entry = registry.get_entry(rel.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& inner = entry.value()->schema;
  if (relation_of(inner, head_of(rest)) != nullptr) {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）", {name, key}));
  }
  if (auto s = validate_pred_field(inner, name, rest, false); !s) return s;

  // Conditions on the same relation share one drill-down: "tags.name" and then "tags.kind" give
  // {"$and": [{name: ...}, {kind: ...}]}. The lookup name stays empty here, and build_pred numbers
  // it later.
  Json condition = Json{{rest, value}};
  auto found = std::find_if(nested.begin(), nested.end(), [&](const auto& n) { return n.relation == head; });
  if (found != nested.end()) {
    found->filter = merge_and(found->filter, condition);
  } else {
    nested.push_back(NestedRelFilter{std::string(head), "", rel.model, rel.localField, rel.foreignField,
                                     std::move(condition)});
  }
  return ok_status();
}

}  // namespace

// The form is chosen by key: any of filter/agg/having selects the main form; otherwise an empty
// object or any "$" key selects the shorthand; anything else is a condition object. An empty
// object therefore fails in the shorthand for lack of an aggregate.
Status build_pred(const schema::Schema& schema, const Registry& registry, const std::string& key, const Json& value,
                  bool negated, std::vector<RelPredicate>& predicates) {
  const schema::RelationDef* rel = relation_of(schema, key);
  if (rel == nullptr) return fail(fmt("关系 \"{}\" 未在 schema \"{}\" 中定义", {key, schema.name}));
  auto entry = registry.get_entry(rel->model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& target = entry.value()->schema;
  if (!value.is_object()) {
    return fail(fmt("关系聚合谓词 \"{}\" 必须是对象（主形式 filter/agg/having 或简写形式）", {key}));
  }
  const bool text2query = registry.policy().profile == schema::registry::Profile::Text2Query;
  const bool main_form = member(value, "filter") != nullptr || member(value, "agg") != nullptr ||
                         member(value, "having") != nullptr;
  const bool shorthand = value.empty() || std::any_of(value.items().begin(), value.items().end(), [](const auto& item) {
                           return !item.key().empty() && item.key().front() == '$';
                         });
  auto parsed = main_form   ? parse_main(target, registry, key, value, text2query)
                : shorthand ? parse_shorthand(target, registry, key, value, text2query)
                            : parse_condition_object(target, registry, key, value, text2query);
  if (!parsed) return std::move(parsed).failure();
  Parsed& p = parsed.value();
  // Drill-down numbering restarts at 0 for each predicate, while predicate names count the
  // predicates already collected, so each "__rp" name is unique within the list.
  for (std::size_t i = 0; i < p.nested.size(); ++i) {
    p.nested[i].lookup_as = numbered(kDrillDownPrefix, i, p.nested[i].relation);
  }
  RelPredicate pred;
  pred.relation = key;
  pred.lookup_as = numbered(kPredicatePrefix, predicates.size(), key);
  pred.model = rel->model;
  pred.local_field = rel->localField;
  pred.foreign_field = rel->foreignField;
  pred.filter = std::move(p.filter);
  pred.nested = std::move(p.nested);
  pred.aggs = std::move(p.aggs);
  pred.having = std::move(p.having);
  // Exclusive or: "$exists": false (flip true) under an outer negation gives negated false.
  pred.negated = p.flip != negated;
  predicates.push_back(std::move(pred));
  return ok_status();
}

// Depth and stack are checked before any recursion. Logical groups are rebuilt from their parsed
// parts, other "$" keys are refused, keys headed by a relation become drill-downs and leave the
// output, and the remaining keys are validated and copied.
Result<Json> parse_pred_filter(const schema::Schema& target, const Registry& registry, const std::string& name,
                               const Json& filter, bool text2query, std::vector<NestedRelFilter>& nested, bool in_or,
                               std::size_t depth) {
  if (!filter.is_object()) return fail(fmt("关系聚合谓词 \"{}\" 的 filter 必须是对象", {name}));
  if (depth >= kMaxConditionDepth) {
    return fail(fmt("条件嵌套过深（超过 {} 层）", {std::to_string(kMaxConditionDepth)}));
  }
  if (stack::exhausted()) return stack::exhausted_failure();
  Json out = Json::object();
  for (const auto& item : filter.items()) {
    const std::string& key = item.key();
    if (util::is_logical_group(key)) {
      if (!item.value().is_array()) return fail(fmt("关系聚合谓词 \"{}\" 的 filter 中 {} 需要数组", {name, key}));
      // Only "$and" keeps the flag as it was; any other group marks its whole subtree, so
      // drill-downs anywhere below it fail.
      const bool under_or = in_or || key != "$and";
      Json parts = Json::array();
      for (const auto& element : item.value()) {
        auto part = parse_pred_filter(target, registry, name, element, text2query, nested, under_or, depth + 1);
        // Drill-downs added by earlier parts stay in `nested`; on failure the caller discards the
        // whole Parsed value.
        if (!part) return part;
        parts.push_back(std::move(part).value());
      }
      out[key] = std::move(parts);
      continue;
    }
    if (!key.empty() && key.front() == '$') {
      return fail(fmt("关系聚合谓词 \"{}\" 的 filter 不支持操作符 \"{}\"（仅字段条件）", {name, key}));
    }
    if (const auto* rel = relation_of(target, head_of(key))) {
      if (auto s = add_drill_down(registry, name, key, *rel, item.value(), text2query, nested, in_or); !s) {
        return std::move(s).failure();
      }
      continue;
    }
    if (auto s = validate_pred_field(target, name, key, text2query); !s) return std::move(s).failure();
    out[key] = item.value();
  }
  return out;
}

// Traced: {"$of": "price", "$gte": 10} gives op "$gte", value 10, of "price". A second comparison,
// or any other key, fails.
Result<PredValue> parse_pred_value(const Json& value, bool needs_of, const std::string& name, const std::string& op) {
  if (!value.is_object()) return fail(fmt("关系聚合谓词 \"{}\" 的 {} 值必须是对象", {name, op}));
  PredValue out;
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    if (key == "$of") {
      if (!item.value().is_string()) return fail(fmt("关系聚合谓词 \"{}\" 的 $of 必须是字段名", {name}));
      out.of = item.value().get<std::string>();
    } else if (is_comparison(key)) {
      if (!out.op.empty()) {
        return fail(fmt("关系聚合谓词 \"{}\" 的 {} 仅允许一个比较算子（多谓词请用主形式 having）", {name, op}));
      }
      out.op = key;
      out.value = item.value();
    } else {
      return fail(fmt("关系聚合谓词 \"{}\" 的 {} 不支持的键 \"{}\"（仅 $of ＋ 一个比较算子）", {name, op, key}));
    }
  }
  // Every aggregate except "$count" must say which field it reads.
  if (needs_of && !out.of) return fail(fmt("关系聚合谓词 \"{}\" 的 {} 必须带 $of 字段", {name, op}));
  if (out.op.empty()) {
    return fail(fmt("关系聚合谓词 \"{}\" 的 {} 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）", {name, op}));
  }
  return out;
}

// Only the head must be a declared field. A dotted path into an array is refused always; a whole
// array, or an object dotted or not, is refused only under text2query, each with its own shape
// label.
Status validate_pred_field(const schema::Schema& target, const std::string& name, const std::string& field,
                           bool text2query) {
  const std::string_view head = head_of(field);
  const bool dotted = head.size() != field.size();
  auto it = target.fields.find(head);
  if (it == target.fields.end()) return fail(fmt("关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"", {name, field}));
  const std::string& type = it->second.type;
  if (type == "array") {
    if (dotted) {
      return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）",
                      {name, field}));
    }
    return command::forbid_t2q_shape(text2query, "U1 数组字段条件",
                                     fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2）", {name, field}));
  }
  if (type == "object") {
    if (dotted) {
      return command::forbid_t2q_shape(text2query, "U3 对象点号路径条件",
                                       fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象点号路径（U3/D2）", {name, field}));
    }
    return command::forbid_t2q_shape(text2query, "U2 对象字段条件",
                                     fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2）", {name, field}));
  }
  return ok_status();
}

// Stricter than validate_pred_field, for "$of": a declared field that is not a relation name, not
// dotted, and neither an array nor an object.
Status validate_scalar_field(const schema::Schema& target, const std::string& name, const std::string& field) {
  if (relation_of(target, field) != nullptr) {
    return fail(fmt("关系聚合谓词 \"{}\" 引用了关系字段 \"{}\"（仅支持一级关系的标量字段；二级路径首批不支持）", {name, field}));
  }
  if (field.find('.') != std::string::npos) {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 不可为点号路径（仅支持标量字段）", {name, field}));
  }
  auto it = target.fields.find(field);
  if (it == target.fields.end()) return fail(fmt("关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"", {name, field}));
  if (it->second.type == "array") {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段：$of 只取标量字段", {name, field}));
  }
  if (it->second.type == "object") {
    return fail(fmt("关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段：$of 只取标量字段", {name, field}));
  }
  return ok_status();
}

// For example, ("v", "$gt", 100) gives {"v": {"$gt": 100}}.
Json cond_obj(std::string_view alias, std::string_view op, const Json& value) {
  return Json{{std::string(alias), Json{{std::string(op), value}}}};
}

// Traced: a = {"$and": [x, y]} with b = z gives {"$and": [x, y, z]}, while a = {name: 1} gives
// {"$and": [{name: 1}, z]}. An "$and" that has other keys beside it is kept whole, as a single
// item.
Json merge_and(const Json& a, const Json& b) {
  Json items = Json::array();
  const Json* existing = member(a, "$and");
  if (a.is_object() && a.size() == 1 && existing != nullptr && existing->is_array()) {
    items = *existing;
  } else {
    items.push_back(a);
  }
  items.push_back(b);
  return Json{{"$and", std::move(items)}};
}

// "__rn0__tags" leaves "0__tags"; the first "__" sits at 1, so "tags" follows. A name with no "__"
// after the prefix gives none.
std::optional<std::string> nested_rel_name_from_as(std::string_view name) {
  if (!name.starts_with(kDrillDownPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kDrillDownPrefix.size());
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(sep + 2));
}

}  // namespace orvane::pipeline::relation_filter
