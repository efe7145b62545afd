// The walk over a filter document: logical groups, then field keys in key
// order, each handed to its field condition.
#include <utility>

#include "dialect/filter.hpp"
#include "dialect/filter/op.hpp"
#include "dialect/ident.hpp"
#include "dialect/json_path.hpp"
#include "dialect/traits.hpp"
#include "refusal.hpp"
#include "stack.hpp"
#include "text.hpp"

namespace orvane::dialect::filter {

namespace {

std::string_view type_name(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

WhereClause fixed(std::string_view sql) { return WhereClause{std::string(sql), {}}; }

// A field key whose condition came out as no text. Among the conjuncts of a
// filter an empty clause means "every row", so a key that says anything at
// all and yields none would widen a read, an update or a delete to the whole
// table: whatever path produced it, it is refused here, where every
// statement's condition passes.
Fail dropped(std::string_view key) {
  return fail(fmt("字段 \"{}\" 的条件没有翻译出任何 SQL 条件（拒绝静默丢弃，否则该条件会放行全表）", {key}));
}

}  // namespace

Fail Ctx::too_deep() {
  return fail("过滤条件嵌套深度超过上限 MAX_FILTER_DEPTH=" + std::to_string(kMaxFilterDepth) + "（拒绝继续递归）");
}

std::string json_text(const Json& value) { return compact(value); }

namespace {

// Clauses [from, to) as one balanced group; the left half takes the middle
// clause, so three clauses read ((a J b) J c).
void write_group(std::string& out, std::vector<WhereClause>& clauses, std::size_t from, std::size_t to,
                 std::string_view joiner) {
  if (to - from == 1) {
    out += clauses[from].sql;
    return;
  }
  const std::size_t mid = from + (to - from + 1) / 2;
  out.push_back('(');
  write_group(out, clauses, from, mid, joiner);
  out.push_back(' ');
  out += joiner;
  out.push_back(' ');
  write_group(out, clauses, mid, to, joiner);
  out.push_back(')');
}

}  // namespace

WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner) {
  std::size_t kept = 0, length = 0, params = 0;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i].sql.empty()) continue;
    length += clauses[i].sql.size() + joiner.size() + 4;
    params += clauses[i].params.size();
    if (kept != i) clauses[kept] = std::move(clauses[i]);
    ++kept;
  }
  clauses.resize(kept);
  if (kept == 0) return WhereClause{};
  if (kept == 1) return std::move(clauses.front());
  WhereClause out;
  out.sql.reserve(length);
  out.params.reserve(params);
  write_group(out.sql, clauses, 0, kept, joiner);
  // Parameters in text order: the tree keeps the clauses' order.
  for (WhereClause& c : clauses) {
    for (Json& p : c.params) out.params.push_back(std::move(p));
  }
  return out;
}

Result<std::string> Ctx::ident_of(std::string_view name) const {
  if (alias.empty()) return std::string(name);
  auto col = checked_pcol(backend, model, name);
  if (!col) return std::move(col).failure();
  std::string out;
  out.reserve(alias.size() + 1 + col->size());
  out += alias;
  out += '.';
  out += col.value();
  return out;
}

Result<WhereClause> Ctx::root(const Json& filter) {
  if (filter.is_null() || (filter.is_object() && filter.empty())) return WhereClause{};
  if (!filter.is_object()) {
    return fail(fmt("filter 必须是对象或 null，收到 {}（拒绝静默按「无过滤」处理）", {type_name(filter)}));
  }
  const int outer = depth;
  struct Restore {
    int& d;
    int v;
    ~Restore() { d = v; }
  } restore{depth, outer};
  if (++depth > kMaxFilterDepth) return too_deep();
  if (stack::exhausted()) return stack::exhausted_failure();

  const BackendTraits& traits = backend.traits();
  std::vector<WhereClause> clauses;
  for (std::string_view op : {"$and", "$or", "$nor"}) {
    const Json* list = member(filter, op);
    if (list == nullptr) continue;
    if (!list->is_array()) return fail(fmt("{} 需要数组", {op}));
    if (op == "$nor" && list->empty()) return fail("$nor 需要非空数组");
    const std::size_t counter_before = counter;
    std::vector<WhereClause> parts;
    bool any_empty = false;
    for (const Json& element : *list) {
      auto part = root(element);
      if (!part) return std::move(part).failure();
      any_empty = any_empty || part->sql.empty();
      parts.push_back(std::move(part.value()));
    }
    if (op == "$and") {
      clauses.push_back(and_group(std::move(parts), "AND"));
      continue;
    }
    // An empty element matches every row: it makes "$or" always true and
    // "$nor" always false, and the other elements' parameters are dropped
    // with their text.
    if (any_empty && !list->empty()) {
      counter = counter_before;
      if (op == "$nor") clauses.push_back(fixed(traits.always_false));
      continue;
    }
    WhereClause group = and_group(std::move(parts), "OR");
    if (op == "$nor") group.sql = "(" + group.sql + ") IS NOT TRUE";
    clauses.push_back(std::move(group));
  }

  for (const auto& [key, value] : filter.items()) {
    if (key.starts_with('$')) {
      if (key == "$and" || key == "$or" || key == "$nor") continue;
      return fail(refusal::top_operator(key));
    }
    if (rel_pred != nullptr) {
      auto resolved = rel_pred->resolve(key, value, counter, warnings);
      if (!resolved) return std::move(resolved).failure();
      if (resolved->has_value()) {
        if ((*resolved)->sql.empty()) return dropped(key);
        clauses.push_back(std::move(**resolved));
        continue;
      }
    }
    std::optional<ColumnRef> ref = columns ? columns(key) : std::nullopt;
    if (!ref) {
      return fail(fmt("SQL 后端无法翻译字段 \"{}\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表", {key}));
    }
    op::Target target;
    target.key = key;
    Result<WhereClause> clause = WhereClause{};
    if (const auto* plain = std::get_if<ColumnRef::Plain>(&ref->ref)) {
      // A name that reaches no column is tested in the presence list alone.
      if (auto st = check_listable_name(key); !st) return std::move(st).failure();
      auto col = ident_of(plain->name);
      if (!col) return std::move(col).failure();
      target.column = std::move(col.value());
      target.kind = plain->kind;
      target.numbers = plain->numbers;
      clause = op::cond_clause(*this, value, target);
    } else if (const auto* path = std::get_if<ColumnRef::JsonPath>(&ref->ref)) {
      auto col = ident_of(path->column);
      if (!col) return std::move(col).failure();
      if (auto st = validate_json_path(backend, key, path->path); !st) return std::move(st).failure();
      // What the messages name: the path as the caller wrote it.
      target.column = std::string(key);
      target.json_column = std::move(col.value());
      target.path = &path->path;
      clause = op::cond_clause(*this, value, target);
    } else {
      const auto& json = std::get<ColumnRef::Json>(ref->ref);
      auto col = ident_of(json.name);
      if (!col) return std::move(col).failure();
      target.column = std::move(col.value());
      clause = op::json_cond(*this, value, target, json.is_array);
    }
    if (!clause) return std::move(clause).failure();
    if (clause->sql.empty()) return dropped(key);
    clauses.push_back(std::move(clause.value()));
  }
  return and_group(std::move(clauses), "AND");
}

}  // namespace orvane::dialect::filter
