// The aggregate SELECT: one walk over the pipeline sorts its stages into
// conditions, joins, order and paging; a $group hands the statement to the
// group translation, anything else is assembled here.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

namespace {

std::string first_key(const Json& stage) {
  if (!stage.is_object() || stage.empty()) return "?";
  return stage.begin().key();
}

struct Walk {
  std::vector<RootMatch> matches;
  std::optional<GroupSpec> group;
  std::vector<std::string> order;
  std::vector<std::string> unmappable;
  std::vector<std::size_t> sort_joins;  // joins the root order reads
  std::vector<Join> joins;
  std::vector<ComputeAgg> computes;
  std::vector<relation_agg::SqlRelPredicate> predicates;
  GroupTail tail;
  std::optional<Projection> projection;
  LevelJoins top;  // the joins at the top, for $unwind
  Paging paging, post_paging;
};

// The builder follows a keyless $group with {"$facet": {"__rows": [{"$match":
// {}}]}} and {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt":
// ["$__rows", 0]}, <default>]}}}: the group's one document, or the default
// when no row reaches the group. The default, when the two stages are that
// pair; nullptr otherwise.
const Json* single_group_default(const Json& facet_stage, const Json& next) {
  const Json* facet = member(facet_stage, "$facet");
  if (facet == nullptr || !facet->is_object() || facet->size() != 1) return nullptr;
  static const Json kEveryRow = Json::array({Json{{"$match", Json::object()}}});
  if (*facet->begin() != kEveryRow) return nullptr;
  const Json* root = member(next, "$replaceRoot");
  const Json* if_null = root != nullptr ? member(*root, "newRoot") : nullptr;
  if_null = if_null != nullptr ? member(*if_null, "$ifNull") : nullptr;
  if (if_null == nullptr || !if_null->is_array() || if_null->size() != 2 || !(*if_null)[1].is_object()) return nullptr;
  const Json first = Json{{"$arrayElemAt", Json::array({"$" + facet->begin().key(), 0})}};
  return (*if_null)[0] == first ? &(*if_null)[1] : nullptr;
}

// A count of the documents that the stages before it give, as the planner
// writes one for a list's total: a keyless $group whose one member counts
// them ({"$sum": 1}), then (each optional) the default of a keyless group,
// {"_id": null, <count>: 0}, and a $project of the count alone.
struct CountTail {
  std::size_t at = 0;         // the counting $group's stage
  std::string alias;          // its one member
  bool of_groups = false;     // another $group stands before it: it counts groups
  bool one_document = false;  // the default follows: one document for no group too
  bool id_dropped = false;    // the $project follows
};

std::optional<CountTail> count_tail(const Json& stages) {
  if (!stages.is_array()) return std::nullopt;
  std::optional<std::size_t> at;
  bool grouped_before = false;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (member(stages[i], "$group") == nullptr) continue;
    grouped_before = grouped_before || at.has_value();
    at = i;
  }
  if (!at || stages[*at].size() != 1) return std::nullopt;
  const Json& group = *member(stages[*at], "$group");
  if (!group.is_object() || group.size() != 2 || !group.contains("_id") || !group["_id"].is_null()) {
    return std::nullopt;
  }
  CountTail out;
  out.at = *at;
  out.of_groups = grouped_before;
  for (const auto& item : group.items()) {
    if (item.key() == "_id") continue;
    const Json* sum = member(item.value(), "$sum");
    if (item.value().size() != 1 || sum == nullptr || !sum->is_number_integer() || *sum != 1) return std::nullopt;
    out.alias = item.key();
  }
  std::size_t next = *at + 1;
  if (next + 1 < stages.size()) {
    const Json* d = single_group_default(stages[next], stages[next + 1]);
    if (d != nullptr && *d == Json{{"_id", nullptr}, {out.alias, 0}}) {
      out.one_document = true;
      next += 2;
    }
  }
  if (next < stages.size() && stages[next] == Json{{"$project", Json{{"_id", 0}, {out.alias, 1}}}}) {
    out.id_dropped = true;
    ++next;
  }
  if (next != stages.size()) return std::nullopt;
  return out;
}

// The statement that counts the rows of `counted`, one row per document
// (a group's, or a root row's).
ir::SqlStmt count_rows_of(Backend backend, ir::SqlStmt counted, const CountTail& count) {
  ir::SqlStmt stmt;
  stmt.text = "SELECT COUNT(*) AS " + backend.quote_ident(count.alias) + " FROM (" + counted.text + ") g";
  // COUNT(*) gives a row for no group too, where the stages without the
  // default give no document.
  if (!count.one_document) stmt.text += " HAVING COUNT(*) > 0";
  stmt.params = std::move(counted.params);
  ir::RowShape shape;
  if (!count.id_dropped) {
    // No column: a null "_id", as a keyless group's documents hold.
    ir::RowCol id = ir::RowCol::scalar("_id", {"_id"});
    id.always = true;
    shape.columns.push_back(std::move(id));
  }
  shape.columns.push_back(ir::RowCol::scalar(count.alias, {count.alias}));
  stmt.rowShape = std::move(shape);
  return stmt;
}

// Appends the ORDER BY item of one root sort key to `items`, or leaves the
// key to the host.
Status map_sort_key(Backend backend, const schema::Schema& model, const schema::registry::Registry& registry,
                    const types::SortKey& sort_key, Walk& w, std::vector<std::string>& items,
                    std::vector<std::string>& warnings, std::vector<ir::UnsupportedEntry>& unsupported) {
  const std::string_view key = sort_key.path;
  const std::string_view head = types::root_segment(key);
  auto joined = head.size() == key.size()
                    ? w.joins.end()
                    : std::find_if(w.joins.begin(), w.joins.end(), [&](const Join& j) { return j.alias == head; });
  std::string item;
  if (joined != w.joins.end()) {
    auto target = registry.get_entry(joined->model);
    if (!target) return std::move(target).failure();
    const schema::Schema& related = target.value()->schema;
    const std::string_view rest = key.substr(head.size() + 1);
    const std::optional<std::string> col = scalar_column(related, rest);
    // A name is judged whatever it orders.
    std::string quoted;
    if (col) {
      auto checked = checked_pcol(backend, related, *col);
      if (!checked) return std::move(checked).failure();
      quoted = std::move(checked).value();
    }
    // The documents hold what the lookup kept: a to-many relation's
    // documents form an array, which a sort path does not enter, and a
    // field its $project left out is missing. Either orders nothing, as in
    // the local evaluator; the joined column would order the rows by it.
    if (!joined->unwound) return ok_status();
    const Projection::Reach reach = joined->projection.reach(related, rest);
    if (reach == Projection::Reach::None) return ok_status();
    if (reach == Projection::Reach::Part) {
      return fail(fmt("SQL 后端不支持按关系 {} 的投影只保留了一部分的字段 \"{}\" 排序", {head, rest}));
    }
    if (col) {
      const std::size_t n = static_cast<std::size_t>(joined - w.joins.begin());
      item = "r" + std::to_string(n) + "." + quoted + std::string(order_word(backend, sort_key.descending));
      w.sort_joins.push_back(n);
    }
  } else {
    // A path the statement cannot order by is left to the host, which
    // reads it from the documents.
    auto root = root_order_item(backend, model, key, sort_key.descending);
    if (!root) return std::move(root).failure();
    item = std::move(root).value();
  }
  if (!item.empty()) {
    items.push_back(std::move(item));
    return ok_status();
  }
  warnings.push_back(
      fmt("$sort 字段 {} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序", {key}));
  unsupported.push_back(ir::UnsupportedEntry::sort_field(std::string(key)));
  w.unmappable.emplace_back(key);
  return ok_status();
}

Status walk_stage(Backend backend, const schema::Schema& model, const schema::registry::Registry& registry,
                  const Json& stage, Walk& w, std::vector<std::string>& warnings,
                  std::vector<ir::UnsupportedEntry>& unsupported) {
  const bool after = w.group.has_value();
  // A stage holds one member almost always: its key is compared with each
  // operator rather than searched for once per operator.
  const bool single = stage.is_object() && stage.size() == 1;
  const std::string_view only_key = single ? std::string_view(stage.begin().key()) : std::string_view();
  auto op = [&](std::string_view key) -> const Json* {
    if (single) return only_key == key ? &*stage.begin() : nullptr;
    return member(stage, key);
  };
  // One statement keeps the pipeline's order only where its clauses do:
  // conditions, then grouping, then conditions on groups, order and paging.
  if (const Json* v = op("$group")) {
    if (after) return fail("SQL 后端不支持第二个 $group 阶段（一条语句只分组一次，拒绝静默只按其中一个分组）");
    if (w.paging.pages()) return fail("SQL 后端不支持 $skip/$limit 之后的 $group（一条语句先分组再取页，拒绝静默换序）");
    auto g = parse_group(*v);
    if (!g) return std::move(g).failure();
    w.group = std::move(g.value());
    return ok_status();
  }
  if (const Json* v = op("$match")) {
    if ((after ? w.post_paging : w.paging).pages()) {
      return fail("SQL 后端不支持 $skip/$limit 之后的 $match（一条语句先过滤再取页，拒绝静默换序）");
    }
    if (after) {
      w.tail.having.push_back(GroupTail::Having{v, w.tail.shape.has_value()});
    } else {
      w.matches.push_back(RootMatch{v, w.projection.has_value()});
    }
    return ok_status();
  }
  if (after && op("$sort") == nullptr && op("$skip") == nullptr && op("$limit") == nullptr &&
      op("$project") == nullptr && op("$facet") == nullptr && op("$replaceRoot") == nullptr) {
    // Stages that would read or add fields of the grouped documents.
    return fail(fmt("SQL 后端不支持 $group 之后的 {} 阶段（拒绝静默忽略）", {first_key(stage)}));
  }
  if (const Json* v = op("$lookup")) {
    const Json* as_value = member(*v, "as");
    const std::string as = as_value != nullptr && as_value->is_string() ? as_value->get<std::string>() : "";
    // After the root's $project a lookup joins by what that keeps: a key it
    // left out joins nothing in the documents.
    auto key_gone = [&](std::string_view local_field) -> Status {
      if (!w.projection || w.projection->reach(model, local_field) == Projection::Reach::Whole) return ok_status();
      return fail(fmt("SQL 后端不支持 $project 之后以它未保留的字段 \"{}\" 连接的 $lookup {}", {local_field, as}));
    };
    if (as.size() >= 4 && as.starts_with("__rp")) {
      auto pred = relation_agg::parse(*v, model, registry, backend);
      if (!pred) return std::move(pred).failure();
      if (auto st = key_gone(pred->localField); !st) return st;
      w.predicates.push_back(std::move(pred.value()));
      return ok_status();
    }
    if (!as.empty() && as.front() == '_') {
      auto agg = resolve_compute_agg(model, *v);
      if (!agg) return std::move(agg).failure();
      if (agg->has_value()) {
        if (auto st = key_gone((*agg)->local_field); !st) return st;
        w.computes.push_back(std::move(**agg));
        return ok_status();
      }
    }
    const std::size_t before = w.joins.size();
    if (auto st = collect_lookup(model, registry, *v, std::nullopt, {}, {}, w.joins, warnings); !st) return st;
    if (w.joins.size() > before) {
      if (auto st = key_gone(w.joins[before].local_field); !st) return st;
      w.top.add(w.joins, before);
    }
    return ok_status();
  }
  if (const Json* v = op("$sort")) {
    auto keys = sort_stage(*v, (after ? w.post_paging : w.paging).pages());
    if (!keys) return std::move(keys).failure();
    if (after) {
      // After the group's $project the keys name its documents' fields; a
      // key they hold nothing at orders nothing.
      std::vector<GroupSortKey> own;
      for (const types::SortKey& key : keys.value()) {
        std::optional<std::string> name =
            w.tail.shape ? w.tail.shape->group_name_of(key.path) : std::optional<std::string>(key.path);
        if (name) own.push_back(GroupSortKey{std::move(*name), key.descending});
      }
      order_before(w.tail.sort, std::move(own));
      return ok_status();
    }
    // Each key is mapped now, against the joins collected so far. After the
    // root's $project a key the documents lost orders nothing, as in the
    // local evaluator.
    std::vector<std::string> items;
    for (const types::SortKey& key : keys.value()) {
      if (w.projection) {
        const Projection::Reach reach = w.projection->reach(model, key.path);
        if (reach == Projection::Reach::None) continue;
        if (reach == Projection::Reach::Part) {
          return fail(fmt("SQL 后端不支持按 $project 只保留了一部分的字段 \"{}\" 排序", {key.path}));
        }
      }
      if (auto st = map_sort_key(backend, model, registry, key, w, items, warnings, unsupported); !st) return st;
    }
    order_before(w.order, std::move(items));
    return ok_status();
  }
  if (const Json* v = op("$skip")) return (after ? w.post_paging : w.paging).add_skip(*v);
  if (const Json* v = op("$limit")) return (after ? w.post_paging : w.paging).add_limit(*v);
  if (const Json* v = op("$project")) {
    if (after) {
      if (w.tail.shape) return fail("SQL 后端不支持 $group 之后的多个 $project 阶段（拒绝只按其中一个投影）");
      auto shape = group_shape(*w.group, v);
      if (!shape) return std::move(shape).failure();
      w.tail.shape = std::move(shape).value();
      return ok_status();
    }
    // The local evaluator applies each $project to the output of the one
    // before; the statement selects once.
    if (w.projection) return fail("SQL 后端不支持 $group 之前的多个 $project 阶段（拒绝只按其中一个投影）");
    auto projected = read_projection(model, v, true);
    if (!projected) return std::move(projected).failure();
    // Relations and computed values joined so far stay in the documents
    // only when the projection keeps them; later ones are added after it.
    for (Join& j : w.joins) {
      if (!j.parent && !projected->keeps(j.alias)) j.hidden = true;
    }
    for (ComputeAgg& c : w.computes) {
      if (!projected->keeps(c.name)) c.hidden = true;
    }
    w.projection = std::move(projected).value();
    return ok_status();
  }
  if (op("$facet") != nullptr || op("$replaceRoot") != nullptr) {
    // Only the pair that follows a keyless $group is understood, and
    // translate_aggregate takes it before the walk sees it.
    return fail(fmt("SQL 后端暂不支持的聚合阶段 {}", {op("$facet") != nullptr ? "$facet" : "$replaceRoot"}));
  }
  if (const Json* v = op("$unwind")) {
    auto path = unwound_relation(*v, w.top.ones);
    if (!path) return std::move(path).failure();
    w.top.unwind(w.joins, *path);
    return ok_status();
  }
  if (const Json* v = op("$addFields")) {
    // Only the values of the computed aggregates collected so far, which
    // their joins already give.
    auto collected = [&](const std::string& name) {
      return std::any_of(w.computes.begin(), w.computes.end(), [&](const ComputeAgg& c) { return c.name == name; });
    };
    const bool computed = v->is_object() && !v->empty() &&
                          std::all_of(v->items().begin(), v->items().end(),
                                      [&](const auto& item) { return collected(item.key()); });
    if (computed) return ok_status();
    return fail("SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
  }
  return fail(fmt("SQL 后端暂不支持的聚合阶段 {}：拒绝静默忽略后返回未聚合的原始行", {first_key(stage)}));
}

// The root's own columns: _id first unless projected out, then the
// projected or declared fields.
Status root_columns(Backend backend, const schema::Schema& model, const Walk& w, std::vector<std::string>& items,
                    std::vector<ir::RowCol>& columns) {
  Projection every;
  const Projection* projection = w.projection ? &*w.projection : nullptr;
  if (projection == nullptr) {
    auto all = read_projection(model, nullptr, true);
    if (!all) return std::move(all).failure();
    every = std::move(all).value();
    projection = &every;
  }
  if (projection->id) {
    items.push_back("t." + backend.quote_ident("_id"));
    columns.push_back(ir::RowCol::computed("_id", {"_id"}));
  }
  for (const OutputField& f : projection->fields) {
    if (model.relations.contains(f.name)) continue;
    if (std::any_of(w.computes.begin(), w.computes.end(), [&](const ComputeAgg& c) { return c.name == f.name; })) {
      continue;
    }
    auto col = checked_pcol(backend, model, f.name);
    if (!col) return std::move(col).failure();
    items.push_back("t." + col.value());
    columns.push_back(field_row_col(model, f, physical_of(model, f.name), {f.name}));
  }
  return ok_status();
}

bool to_many(const Join& j) { return std::find(j.ones.begin(), j.ones.end(), false) != j.ones.end(); }

// The joins the statement holds: a relation a $project left out is joined
// only where the root's order reads it (its chain of parents included).
std::vector<bool> rendered_joins(const Walk& w) {
  std::vector<bool> out(w.joins.size());
  for (std::size_t n = 0; n < w.joins.size(); ++n) out[n] = !join_hidden(w.joins, n);
  for (std::size_t n : w.sort_joins) {
    for (std::optional<std::size_t> at = n; at; at = w.joins[*at].parent) out[*at] = true;
  }
  return out;
}

bool to_many_joined(const Walk& w, const std::vector<bool>& rendered) {
  for (std::size_t n = 0; n < w.joins.size(); ++n) {
    if (rendered[n] && to_many(w.joins[n])) return true;
  }
  return false;
}

Result<filter::WhereClause> where_of(Backend backend, const schema::Schema& model,
                                     const schema::registry::Registry& registry, const Walk& w,
                                     std::size_t& counter, std::vector<std::string>& warnings) {
  std::vector<filter::WhereClause> clauses;
  const PredResolver predicates(w.predicates, model, registry, backend);
  for (const RootMatch& m : w.matches) {
    filter::Ctx ctx{"t", readable_columns(model, m.projected && w.projection ? &*w.projection : nullptr), counter,
                    &predicates, &warnings, backend, model};
    auto c = ctx.root(*m.filter);
    if (!c) return std::move(c).failure();
    clauses.push_back(std::move(c.value()));
  }
  return filter::and_group(std::move(clauses), "AND");
}

void take(Json::array_t& into, Json::array_t& from) {
  for (Json& p : from) into.push_back(std::move(p));
}

Result<ir::SqlStmt> assemble(Backend backend, const LocatedModel& located, const schema::registry::Registry& registry,
                             Walk& w, std::vector<std::string>& warnings) {
  const schema::Schema& model = located.model;
  const BackendTraits& traits = backend.traits();
  if (w.paging.pages() && !w.unmappable.empty()) {
    return fail(fmt("$sort 字段 {} 无法映射到有效列，分页语句无法由 Host 兜底排序，拒绝翻译", {w.unmappable.front()}));
  }
  // Room for the root's columns and each join's, so that no column moves
  // while the list grows.
  std::size_t expected = model.fields.size() + 2;
  for (const Join& j : w.joins) expected += j.projection.fields.size() + 2;
  std::vector<std::string> items;
  std::vector<ir::RowCol> columns;
  items.reserve(expected);
  columns.reserve(expected);
  if (auto st = root_columns(backend, model, w, items, columns); !st) return std::move(st).failure();
  // The joins' labels keep clear of the root's.
  Labels labels;
  for (const ir::RowCol& c : columns) labels.reserve(c.alias);
  labels.reserve(std::string(kPresentColumn));
  const std::vector<bool> rendered = rendered_joins(w);
  const bool any_join = std::find(rendered.begin(), rendered.end(), true) != rendered.end();
  // Rows of a to-many join fold into their document by its _id.
  if (w.projection && !w.projection->id && to_many_joined(w, rendered)) {
    return fail("SQL 后端在 to-many 关系 JOIN 下不能投影去掉 _id（结果行按 _id 折叠成文档）");
  }
  auto table = checked_table(backend, located.database, located.schema, model.collection);
  if (!table) return std::move(table).failure();

  // Order: the root's items, then _id whenever rows are paged or related
  // rows need an order inside their parent, then each join's own order.
  std::vector<std::string> order = w.order;
  const std::string root_id = "t." + backend.quote_ident("_id") + std::string(traits.order_asc);
  if (w.paging.pages() || any_join) order.push_back(root_id);
  std::vector<std::string> root_order = order;
  for (std::size_t n = 0; n < w.joins.size(); ++n) {
    if (!rendered[n]) continue;
    auto more = join_order_items(backend, registry, w.joins, n);
    if (!more) return std::move(more).failure();
    for (std::string& item : more.value()) order.push_back(std::move(item));
  }

  std::size_t counter = 0;
  Json::array_t params;
  std::string from;
  std::string tail_text;
  const bool derived = w.paging.pages() && to_many_joined(w, rendered);
  if (derived) {
    // Page the documents, not the joined rows: the root rows are cut in a
    // derived table with the to-one joins its order reads.
    std::vector<std::size_t> needed;
    for (std::size_t n : w.sort_joins) {
      for (std::optional<std::size_t> at = n; at; at = w.joins[*at].parent) needed.push_back(*at);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    std::string inner = "SELECT t.* FROM " + table.value() + " t";
    for (std::size_t n : needed) {
      const Join& j = w.joins[n];
      if (to_many(j)) {
        return fail(fmt("SQL 后端无法分页：$sort 依赖 to-many 关系 {}，分页会切断文档", {j.alias}));
      }
      // The inner table selects t.* alone; these columns are not output.
      Labels unused;
      auto js = render_join(backend, model, registry, w.joins, n, counter, warnings, unused);
      if (!js) return std::move(js).failure();
      inner += js->clause;
      take(params, js->params);
    }
    auto where = where_of(backend, model, registry, w, counter, warnings);
    if (!where) return std::move(where).failure();
    if (!where->sql.empty()) inner += " WHERE " + where->sql;
    take(params, where->params);
    inner += " ORDER BY " + join_texts(root_order, ", ");
    auto tail = limit_offset_sql(backend, w.paging.limit, w.paging.skip, counter);
    inner += tail.sql;
    take(params, tail.params);
    from = "(" + inner + ") t";
  } else {
    from = table.value() + " t";
  }
  auto add_join = [&](JoinSql& js) {
    from += js.clause;
    take(params, js.params);
    for (std::string& item : js.items) items.push_back(std::move(item));
    for (ir::RowCol& rc : js.columns) columns.push_back(std::move(rc));
  };
  for (std::size_t n = 0; n < w.joins.size(); ++n) {
    if (!rendered[n]) continue;
    auto js = render_join(backend, model, registry, w.joins, n, counter, warnings, labels);
    if (!js) return std::move(js).failure();
    add_join(js.value());
  }
  // The computed aggregates' joins follow every relation join.
  for (std::size_t n = 0; n < w.computes.size(); ++n) {
    if (w.computes[n].hidden) continue;
    auto js = render_compute_agg(backend, registry, model, w.computes[n], n, counter, warnings, labels);
    if (!js) return std::move(js).failure();
    add_join(js.value());
  }
  std::string where_text;
  if (!derived) {
    auto where = where_of(backend, model, registry, w, counter, warnings);
    if (!where) return std::move(where).failure();
    if (!where->sql.empty()) where_text = " WHERE " + where->sql;
    take(params, where->params);
  }
  const std::string order_text = order.empty() ? "" : " ORDER BY " + join_texts(order, ", ");
  if (!derived) {
    auto tail = limit_offset_sql(backend, w.paging.limit, w.paging.skip, counter);
    tail_text = std::move(tail.sql);
    take(params, tail.params);
  }
  items.push_back("t." + backend.quote_ident(kPresentColumn) + " AS " + std::string(kPresentColumn));

  ir::SqlStmt stmt;
  const std::string select_list = join_texts(items, ", ");
  stmt.text.reserve(select_list.size() + from.size() + where_text.size() + order_text.size() + tail_text.size() + 13);
  stmt.text += "SELECT ";
  stmt.text += select_list;
  stmt.text += " FROM ";
  stmt.text += from;
  stmt.text += where_text;
  stmt.text += order_text;
  stmt.text += tail_text;
  stmt.params = std::move(params);
  ir::RowShape shape;
  shape.columns = std::move(columns);
  shape.present = "__present";
  stmt.rowShape = std::move(shape);
  return stmt;
}

// The rows of the walk's statement, one per document, for a count of them:
// the root rows its conditions keep, cut by its page. A join adds no
// document (a to-many join's rows fold into theirs) and drops none (LEFT
// JOIN), and no order changes how many rows a page holds, so neither is
// read; the statement's own refusals stand for the count too.
Result<ir::SqlStmt> counted_rows(Backend backend, const LocatedModel& located,
                                 const schema::registry::Registry& registry, Walk& w,
                                 std::vector<std::string>& warnings) {
  std::vector<std::string> listed_warnings;
  if (auto listed = assemble(backend, located, registry, w, listed_warnings); !listed) {
    return std::move(listed).failure();
  }
  auto table = checked_table(backend, located.database, located.schema, located.model.collection);
  if (!table) return std::move(table).failure();
  std::size_t counter = 0;
  auto where = where_of(backend, located.model, registry, w, counter, warnings);
  if (!where) return std::move(where).failure();
  ir::SqlStmt stmt;
  stmt.text = "SELECT 1 AS " + backend.quote_ident("__one") + " FROM " + table.value() + " t";
  if (!where->sql.empty()) stmt.text += " WHERE " + where->sql;
  Json::array_t params = std::move(where->params);
  auto tail = limit_offset_sql(backend, w.paging.limit, w.paging.skip, counter);
  stmt.text += tail.sql;
  take(params, tail.params);
  stmt.params = std::move(params);
  return stmt;
}

}  // namespace

PredResolver::PredResolver(const std::vector<relation_agg::SqlRelPredicate>& preds, const schema::Schema& model,
                           const schema::registry::Registry& registry, Backend backend)
    : model_(model), registry_(registry), backend_(backend) {
  if (preds.empty()) return;
  by_as_.reserve(preds.size());
  for (const relation_agg::SqlRelPredicate& p : preds) by_as_.emplace(p.as, &p);
}

Result<std::optional<filter::WhereClause>> PredResolver::resolve(std::string_view key, const Json& cond,
                                                                 std::size_t& counter,
                                                                 std::vector<std::string>* warnings) const {
  if (key.size() < 4 || !key.starts_with("__rp")) return std::optional<filter::WhereClause>();
  const std::size_t dot = key.rfind('.');
  const std::string_view prefix = dot == std::string_view::npos ? key : key.substr(0, dot);
  const auto pred = by_as_.find(prefix);
  if (pred == by_as_.end()) return fail(fmt("关系聚合谓词代理字段 \"{}\" 没有对应的 $lookup", {key}));
  const Json* exists = member(cond, "$exists");
  if (exists == nullptr || !exists->is_boolean()) {
    return fail(fmt("关系聚合谓词代理字段 \"{}\" 的条件非法（须为 {\"$exists\": bool}）", {key}));
  }
  auto clause = relation_agg::exists_clause(backend_, "t", model_, registry_, *pred->second, !exists->get<bool>(),
                                            counter, warnings);
  if (!clause) return std::move(clause).failure();
  return std::optional<filter::WhereClause>(std::move(clause.value()));
}

Result<std::vector<ir::SqlStmt>> translate_aggregate(Backend backend, const LocatedModel& located,
                                                     const Json& stages, const schema::registry::Registry& registry,
                                                     std::vector<std::string>& warnings,
                                                     std::vector<ir::UnsupportedEntry>& unsupported) {
  Walk w;
  std::optional<CountTail> count = count_tail(stages);
  auto walk = [&](std::size_t from, std::size_t to) -> Status {
    for (std::size_t i = from; i < to; ++i) {
      const Json& stage = stages[i];
      if (w.group && w.group->keys.empty() && w.tail.empty_default == nullptr && i + 1 < to) {
        if (const Json* d = single_group_default(stage, stages[i + 1])) {
          w.tail.empty_default = d;
          ++i;
          continue;
        }
      }
      if (auto st = walk_stage(backend, located.model, registry, stage, w, warnings, unsupported); !st) return st;
    }
    return ok_status();
  };
  if (stages.is_array()) {
    if (auto st = walk(0, count ? count->at : stages.size()); !st) return std::move(st).failure();
    // A count of root rows that are not paged is the statement's one keyless
    // group; paged rows cannot be grouped in the statement that pages them,
    // so the count is taken around it.
    if (count && !count->of_groups && !w.paging.pages()) {
      if (auto st = walk(count->at, stages.size()); !st) return std::move(st).failure();
      count.reset();
    }
  }
  // A to-one lookup that no $unwind follows leaves an array in the documents,
  // which its join does not give; one the documents leave out is only read
  // by an order.
  for (std::size_t n = 0; n < w.joins.size(); ++n) {
    if (w.joins[n].is_one && !w.joins[n].unwound && !join_hidden(w.joins, n)) return not_unwound(w.joins[n].alias);
  }
  std::vector<ir::SqlStmt> out;
  if (w.group) {
    w.tail.skip = w.post_paging.skip;
    w.tail.limit = w.post_paging.limit;
    std::size_t counter = 0;
    // A condition on related rows still filters the grouped rows.
    const PredResolver predicates(w.predicates, located.model, registry, backend);
    auto stmt = translate_group(backend, located, registry, *w.group, w.matches,
                                w.projection ? &*w.projection : nullptr, w.joins, w.tail, counter, &warnings,
                                &predicates);
    if (!stmt) return std::move(stmt).failure();
    out.push_back(count ? count_rows_of(backend, std::move(stmt).value(), *count) : std::move(stmt).value());
    return out;
  }
  if (count) {
    auto rows = counted_rows(backend, located, registry, w, warnings);
    if (!rows) return std::move(rows).failure();
    out.push_back(count_rows_of(backend, std::move(rows).value(), *count));
    return out;
  }
  auto stmt = assemble(backend, located, registry, w, warnings);
  if (!stmt) return std::move(stmt).failure();
  out.push_back(std::move(stmt.value()));
  return out;
}

}  // namespace orvane::dialect::select
