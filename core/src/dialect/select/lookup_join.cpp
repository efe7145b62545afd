// Relation lookups as LEFT JOINs: resolving a lookup to a relation, walking
// nested lookups depth first, and writing each join with its columns.
#include <algorithm>
#include <set>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/ident.hpp"
#include "dialect/join_key.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/traits.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

namespace {

// Nested lookups recurse once per level; real relation chains are a handful
// deep.
constexpr int kMaxLookupDepth = 32;

// Returns the member's text only when `key` is present and holds a string; a missing member or one
// of any other JSON type yields an empty string rather than a failure.
std::string text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Builds the refusal shared by both key checks in collect_at, the local key (by is_local_key) and
// the foreign key (by check_join_key), naming the relation and the field.
Fail join_key_refusal(std::string_view as, std::string_view field) {
  return fail(fmt("$lookup 关系 {} 的连接字段 {} 是 array/object 字段，无法作为 JOIN 键", {as, field}));
}

// A join compares its key columns with "=", which a JSON column cannot take.
Status check_join_key(const schema::Schema& model, const std::string& field, std::string_view as) {
  // Only a plain column passes; anything else is refused through the same message as a bad local
  // key.
  if (is_plain_column(model, field)) return ok_status();
  return join_key_refusal(as, field);
}

// {"$project": {"_id": 0}}: the documents' "_id" taken away after the
// lookup's own projection.
bool drops_id_only(const Json& projection) {
  // Exactly one member is required, so {"_id": 0} returns true while {"_id": 0, "name": 1} and
  // {"_id": 1} return false; a value projection_flag cannot read gives no flag and also returns
  // false.
  if (!projection.is_object() || projection.size() != 1) return false;
  const Json* id = member(projection, "_id");
  if (id == nullptr) return false;
  auto flag = types::projection_flag(*id);
  return flag && !*flag;
}

// Recognises {"$expr": {"$eq" or "$in": ["$<foreign field>", "$$<var>"]}} where <var> is bound in
// `let`. Example: foreign field "userId", let {"uid": "$_id"}, and {"$expr": {"$eq": ["$userId",
// "$$uid"]}} returns true. The foreign field must come first; swapped operands return false.
bool is_correlation(const Json& candidate, std::string_view foreign_field, const Json* let) {
  if (!candidate.is_object() || candidate.size() != 1) return false;
  const Json* expr = member(candidate, "$expr");
  if (expr == nullptr || !expr->is_object() || expr->size() != 1) return false;
  const Json* args = member(*expr, "$eq");
  if (args == nullptr) args = member(*expr, "$in");
  if (args == nullptr || !args->is_array() || args->size() != 2) return false;
  const Json& lhs = (*args)[0];
  const Json& rhs = (*args)[1];
  if (!lhs.is_string()) return false;
  const std::string& field = lhs.get_ref<const std::string&>();
  // The length test rules out longer names sharing the prefix, so "$userIdX" does not match
  // "userId".
  if (field.size() != foreign_field.size() + 1 || !field.starts_with('$') ||
      std::string_view(field).substr(1) != foreign_field) {
    return false;
  }
  if (!rhs.is_string() || let == nullptr || !let->is_object()) return false;
  const std::string& var = rhs.get_ref<const std::string&>();
  // "$$uid" is looked up in `let` as "uid"; an unbound variable returns false.
  return var.starts_with("$$") && member(*let, std::string_view(var).substr(2)) != nullptr;
}

// Whether `lookup` joins by the relation's keys, as its JOIN does: by
// localField and foreignField naming them, or by a let variable bound to
// the local field (bare, or under $ifNull with null, as the builder writes
// it) that a $match of its pipeline compares with the foreign field.
bool joins_by_relation(const Json& lookup, std::string_view local_field, std::string_view foreign_field) {
  // If either localField or foreignField is given, both must be strings naming exactly the
  // relation's keys; the pipeline form is then never tried.
  const Json* local = member(lookup, "localField");
  const Json* foreign = member(lookup, "foreignField");
  if (local != nullptr || foreign != nullptr) {
    return local != nullptr && foreign != nullptr && local->is_string() && foreign->is_string() &&
           local->get_ref<const std::string&>() == local_field &&
           foreign->get_ref<const std::string&>() == foreign_field;
  }
  // Without the field pair, the lookup needs both a `let` object and a pipeline array to correlate
  // at all.
  const Json* let = member(lookup, "let");
  const Json* stages = member(lookup, "pipeline");
  if (let == nullptr || !let->is_object() || stages == nullptr || !stages->is_array()) return false;
  // "$" and the local field, compared where it stands (no text is built).
  auto names_local = [&](const Json& value) {
    if (!value.is_string()) return false;
    const std::string_view text = value.get_ref<const std::string&>();
    return text.size() == local_field.size() + 1 && text.front() == '$' && text.substr(1) == local_field;
  };
  // {"$ifNull": ["$<local field>", null]}
  auto null_guarded = [&](const Json& value) {
    const Json* args = value.is_object() && value.size() == 1 ? member(value, "$ifNull") : nullptr;
    return args != nullptr && args->is_array() && args->size() == 2 && names_local((*args)[0]) && (*args)[1].is_null();
  };
  auto correlates = [&](const Json& candidate) {
    if (!is_correlation(candidate, foreign_field, let)) return false;
    // is_correlation has already checked this shape, so these dereferences are non-null, and
    // testing "$eq" before "$in" picks the same operands it tested.
    const Json& args = *member(*member(candidate, "$expr"), candidate["$expr"].contains("$eq") ? "$eq" : "$in");
    // The `let` entry that the "$$" variable names; it must be the local field itself or its
    // $ifNull-with-null form.
    const Json* bound = member(*let, std::string_view(args[1].get_ref<const std::string&>()).substr(2));
    return bound != nullptr && (names_local(*bound) || null_guarded(*bound));
  };
  // Only a stage's own $match and the members of its top-level $and array are searched; deeper
  // nesting is not.
  for (const Json& stage : *stages) {
    const Json* match = member(stage, "$match");
    if (match == nullptr) continue;
    if (correlates(*match)) return true;
    const Json* all = member(*match, "$and");
    if (all != nullptr && all->is_array() && std::any_of(all->begin(), all->end(), correlates)) return true;
  }
  return false;
}

// Appends the Join for `lookup` to `joins`, then recurses into the pipeline's nested lookups with
// this join's index as their parent. `joins` therefore lists each join before its descendants,
// depth first, and a parent index always points backwards.
Status collect_at(const schema::Schema& model, const schema::registry::Registry& registry, const Json& lookup,
                  std::optional<std::size_t> parent, const std::vector<std::string>& path,
                  const std::vector<bool>& ones, std::vector<Join>& joins, std::vector<std::string>& warnings,
                  int depth) {
  // collect_lookup starts at depth 0, so a chain of 33 nested lookups is accepted and a 34th level
  // fails.
  if (depth > kMaxLookupDepth) {
    return fail(fmt("$lookup 嵌套超过 {} 层，拒绝翻译", {std::to_string(kMaxLookupDepth)}));
  }
  // A second guard beside the depth count; its failure is returned unchanged.
  if (stack::exhausted()) return stack::exhausted_failure();
  const std::string as = text_member(lookup, "as");
  const std::string from = text_member(lookup, "from");
  std::optional<Join> found = resolve_join(model, registry, as, from);
  // An unresolvable lookup only adds a warning: no join is appended, its nested lookups are never
  // visited, and the walk goes on.
  if (!found) {
    warnings.push_back(fmt("$lookup 关系 {} 无法匹配 schema，跳过 JOIN", {as}));
    return ok_status();
  }
  Join join = std::move(*found);
  const Json* stages = member(lookup, "pipeline");
  // A pipeline that is not an array is treated as absent by both stage loops below.
  if (stages != nullptr && !stages->is_array()) stages = nullptr;
  join.parent = parent;
  // The parent's path and to-one flags are extended with this join's own, e.g. parent path
  // ["orders"] and alias "items" give ["orders", "items"]; resolve_join's one-element values are
  // replaced.
  join.path = path;
  join.path.push_back(join.alias);
  join.ones = ones;
  join.ones.push_back(join.is_one);
  // The $match conditions that are not the correlation itself become the join's extra condition.
  auto condition = lookup_extra_condition(lookup, join.foreign_field);
  if (!condition) return std::move(condition).failure();
  join.condition = std::move(condition.value());
  // The window of each parent's related rows keeps the pipeline's order:
  // conditions, then order, then paging composed in order.
  Paging paging;
  // Stages are read in order: $sort keys are merged by order_before, while $limit and $skip
  // accumulate in `paging`. $project, $lookup and $unwind are left to the later passes, and any
  // other stage fails, naming its first key or "?".
  if (stages != nullptr) {
    for (const Json& stage : *stages) {
      if (const Json* s = member(stage, "$sort")) {
        auto keys = sort_stage(*s, paging.pages());
        if (!keys) return std::move(keys).failure();
        order_before(join.sort, std::move(keys).value());
      } else if (const Json* n = member(stage, "$limit")) {
        if (auto st = paging.add_limit(*n); !st) return st;
      } else if (const Json* k = member(stage, "$skip")) {
        if (auto st = paging.add_skip(*k); !st) return st;
      } else if (member(stage, "$match") != nullptr) {
        // A $match after paging would filter the page, but the statement filters the related rows
        // before ranking them.
        if (paging.pages()) {
          return fail(fmt("$lookup {} 的 $skip/$limit 之后还有 $match，SQL 后端拒绝翻译（一条语句先过滤再取页）", {as}));
        }
      } else if (member(stage, "$project") == nullptr && member(stage, "$lookup") == nullptr &&
                 member(stage, "$unwind") == nullptr) {
        return fail(fmt("$lookup {} 含 SQL 后端不支持的阶段 {}（拒绝静默忽略）",
                        {as, stage.is_object() && !stage.empty() ? stage.begin().key() : std::string("?")}));
      }
    }
  }
  // A zero skip stays unset, so whether the join is windowed then depends on the limit alone.
  if (paging.skip > 0) join.skip = paging.skip;
  join.limit = paging.limit;
  // Both keys are checked before the relation test: the local key against this model, the foreign
  // key against the target's schema.
  if (!is_local_key(model, join.local_field)) return join_key_refusal(join.alias, join.local_field);
  auto target = registry.get_entry(join.model);
  if (!target) return std::move(target).failure();
  const schema::Schema& target_model = target.value()->schema;
  if (auto st = check_join_key(target_model, join.foreign_field, join.alias); !st) return st;
  if (!joins_by_relation(lookup, join.local_field, join.foreign_field)) {
    return fail(fmt("$lookup {} 不按关系 {} 的键（{} = {}）连接，SQL 后端只把按关系连接的 $lookup 译为 JOIN",
                    {join.alias, join.relation, join.local_field, join.foreign_field}));
  }
  // The related columns the lookup's $project keeps; it stands after the
  // nested lookups, whose documents it keeps or leaves out too. A second
  // one may only take "_id" away.
  const Json* project = nullptr;
  // Index of the first $project; nested lookups standing before it are subject to its choice of
  // fields.
  std::size_t project_at = 0;
  bool id_dropped = false;
  if (stages != nullptr) {
    for (std::size_t i = 0; i < stages->size(); ++i) {
      const Json* p = member((*stages)[i], "$project");
      if (p == nullptr) continue;
      // After the first $project, a later one is accepted only if it removes "_id" and nothing
      // else; any other later $project fails.
      if (project != nullptr) {
        if (drops_id_only(*p)) {
          id_dropped = true;
          continue;
        }
        return fail(fmt("$lookup {} 含多个 $project 阶段，SQL 后端拒绝只按其中一个投影", {join.alias}));
      }
      project = p;
      project_at = i;
    }
  }
  auto projected = read_projection(target_model, project, true);
  if (!projected) return std::move(projected).failure();
  join.projection = std::move(projected).value();
  // Related rows fold into their elements by "_id", which is still selected
  // where the documents must not carry it.
  if (id_dropped) join.projection.id = false;
  // From here the join is addressed as joins[n], since the local has been moved and recursion
  // appends more joins.
  const std::size_t n = joins.size();
  joins.push_back(std::move(join));
  if (stages == nullptr) return ok_status();
  LevelJoins nested_joins;  // this lookup's own lookups
  // Second pass: a $unwind applies to the nested lookups already met at this level, so one placed
  // before its $lookup finds no to-one alias and fails.
  for (std::size_t i = 0; i < stages->size(); ++i) {
    if (const Json* unwind = member((*stages)[i], "$unwind")) {
      auto unwound = unwound_relation(*unwind, nested_joins.ones);
      if (!unwound) return std::move(unwound).failure();
      nested_joins.unwind(joins, *unwound);
      continue;
    }
    const Json* nested = member((*stages)[i], "$lookup");
    if (nested == nullptr) continue;
    // The index a nested join would take; comparing it with the size afterwards tells whether the
    // nested lookup was skipped with a warning.
    const std::size_t at = joins.size();
    if (auto st = collect_at(target_model, registry, *nested, n, joins[n].path, joins[n].ones, joins, warnings,
                             depth + 1);
        !st) {
      return st;
    }
    // Only the nested lookup's own join at `at` is registered for this level's $unwind; its
    // descendants are not.
    if (joins.size() > at) nested_joins.add(joins, at);
    // A nested lookup placed before the $project and not kept by it is marked hidden: it is still
    // joined but outputs no columns. Lookups after the $project are never hidden this way.
    if (project != nullptr && i < project_at && joins.size() > at && !joins[n].projection.keeps(joins[at].alias)) {
      joins[at].hidden = true;
    }
  }
  return ok_status();
}

// The sort of a lookup over the target's scalar columns under `alias`.
Result<std::vector<std::string>> lookup_sort_items(Backend backend, const schema::Schema& target, const Join& j,
                                                   std::string_view alias, bool& has_id) {
  // Each sort key must map to a scalar column of the target, quoted under `alias` with its
  // direction. has_id is set when a key is "_id", so callers append no second "_id" tie-breaker.
  std::vector<std::string> items;
  has_id = false;
  for (const types::SortKey& key : j.sort) {
    std::optional<std::string> col = scalar_column(target, key.path);
    if (!col) {
      return fail(fmt("$lookup 关系 {} 的子 $sort 字段 {} 无法映射到本层标量列，窗口函数下推不支持", {j.alias, key.path}));
    }
    auto quoted = checked_pcol(backend, target, *col);
    if (!quoted) return std::move(quoted).failure();
    if (*col == "_id") has_id = true;
    items.push_back(std::string(alias) + "." + quoted.value() + std::string(order_word(backend, key.descending)));
  }
  return items;
}

// A join with a limit or a skip is rendered through a ROW_NUMBER subquery instead of the bare
// table.
bool windowed(const Join& j) { return j.limit.has_value() || j.skip.has_value(); }

}  // namespace

namespace {

// Whether every dialect keeps `label` as written, so that one statement reads
// the same everywhere: 63 bytes is the shortest limit of the three; MariaDB
// refuses a character beyond the Basic Multilingual Plane (a four-byte UTF-8
// sequence, error 1300) and drops blanks and control characters from a
// label's front, where the row shape would then miss its column.
bool every_dialect_keeps(std::string_view label) {
  constexpr std::size_t kMaxAlias = 63;
  if (label.empty() || label.size() > kMaxAlias) return false;
  const auto first = static_cast<unsigned char>(label.front());
  // Blanks, control characters and DEL are refused only in the first byte; later in the label they
  // pass.
  if (first <= 0x20 || first == 0x7F) return false;
  return std::none_of(label.begin(), label.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // 0xF0 and above are the lead bytes of four-byte UTF-8 sequences; a NUL is refused at any
    // position.
    return u == 0 || u >= 0xF0;
  });
}

}  // namespace

// Keeps `wanted` if every dialect accepts it and it is unused; otherwise tries "__c" followed by
// successive seq_ values until one is free. Every returned label is recorded, so one Labels never
// hands out the same label twice.
std::string Labels::take(std::string wanted) {
  if (!every_dialect_keeps(wanted) || taken_.contains(wanted)) {
    do {
      wanted = "__c" + std::to_string(seq_++);
    } while (taken_.contains(wanted));
  }
  taken_.insert(wanted);
  return wanted;
}

// Matches a relation named exactly `as` first. Otherwise it takes the first relation, in the map's
// order, whose model equals `from` or whose target's collection equals `from`; a failed registry
// lookup counts as no match. Returns nullopt when nothing matches.
std::optional<Join> resolve_join(const schema::Schema& model, const schema::registry::Registry& registry,
                                 std::string_view as, std::string_view from) {
  const schema::RelationDef* def = nullptr;
  std::string name;
  if (auto it = model.relations.find(as); it != model.relations.end()) {
    name = it->first;
    def = &it->second;
  } else {
    for (const auto& [rel_name, rel] : model.relations) {
      bool hit = rel.model == from;
      if (!hit) {
        auto target = registry.get_entry(rel.model);
        hit = target && target.value()->schema.collection == from;
      }
      if (hit) {
        name = rel_name;
        def = &rel;
        break;
      }
    }
  }
  if (def == nullptr) return std::nullopt;
  Join j;
  j.relation = name;
  j.alias = std::string(as);
  j.model = def->model;
  j.local_field = def->localField;
  j.foreign_field = def->foreignField;
  // Only a type of exactly "one" makes the join to-one; any other value is treated as to-many.
  j.is_one = def->type == "one";
  j.path = {std::string(as)};
  j.ones = {j.is_one};
  return j;
}

Status collect_lookup(const schema::Schema& model, const schema::registry::Registry& registry, const Json& lookup,
                      std::optional<std::size_t> parent, const std::vector<std::string>& path,
                      const std::vector<bool>& ones, std::vector<Join>& joins, std::vector<std::string>& warnings) {
  // Top-level entry of the recursive walk, starting at depth 0.
  return collect_at(model, registry, lookup, parent, path, ones, joins, warnings, 0);
}

// Gathers conditions from the $match stages among the first `stage_count` stages, splitting a
// top-level $and into its members and dropping correlations. Example: a $match {$and:
// [correlation, {status: "a"}]} followed by a $match {qty: {$gt: 1}} gives {"$and": [{status:
// "a"}, {qty: {$gt: 1}}]}.
Result<std::optional<Json>> lookup_extra_condition(const Json& lookup, std::string_view foreign_field,
                                                   std::size_t stage_count) {
  const Json* stages = member(lookup, "pipeline");
  const Json* let = member(lookup, "let");
  Json::array_t kept;
  if (stages != nullptr && stages->is_array()) {
    for (std::size_t i = 0; i < stages->size() && i < stage_count; ++i) {
      const Json& stage = (*stages)[i];
      const Json* match = member(stage, "$match");
      if (match == nullptr) continue;
      const Json* all = member(*match, "$and");
      std::vector<const Json*> candidates;
      if (all != nullptr && all->is_array()) {
        for (const Json& c : *all) candidates.push_back(&c);
      } else {
        candidates.push_back(match);
      }
      for (const Json* c : candidates) {
        if (is_correlation(*c, foreign_field, let)) continue;
        const std::string text = filter::json_text(*c);
        // The test is on the condition's text, so a "$$" anywhere in it refuses the lookup.
        if (text.find("$$") != std::string::npos) {
          return fail(fmt("$lookup {} 的条件引用了 lookup 变量，SQL 后端无法翻译：{}", {text_member(lookup, "as"), text}));
        }
        kept.push_back(*c);
      }
    }
  }
  // No condition yields an empty optional, one yields itself, and more are wrapped in a single
  // $and.
  if (kept.empty()) return std::optional<Json>();
  if (kept.size() == 1) return std::optional<Json>(std::move(kept.front()));
  Json all = Json::array();
  for (Json& c : kept) all.push_back(std::move(c));
  return std::optional<Json>(Json{{"$and", std::move(all)}});
}

// Several joins can share an alias, so each alias keeps a list of indices; to-one aliases also go
// to `ones`, which unwound_relation checks.
void LevelJoins::add(const std::vector<Join>& joins, std::size_t n) {
  by_alias[joins[n].alias].push_back(n);
  if (joins[n].is_one) ones.insert(joins[n].alias);
}

// Marks every join of the alias at this level as unwound; an unknown alias changes nothing.
void LevelJoins::unwind(std::vector<Join>& joins, std::string_view alias) const {
  auto found = by_alias.find(alias);
  if (found == by_alias.end()) return;
  for (std::size_t n : found->second) joins[n].unwound = true;
}

// Returns the relation a $unwind targets, e.g. {"path": "$owner", "preserveNullAndEmptyArrays":
// true} gives "owner". The path must name a to-one lookup already registered at this level.
Result<std::string> unwound_relation(const Json& unwind, const std::set<std::string, std::less<>>& ones) {
  std::string path;
  if (const Json* p = member(unwind, "path"); p != nullptr && p->is_string()) {
    path = p->get<std::string>();
    if (path.starts_with('$')) path.erase(0, 1);
  }
  if (!ones.contains(path)) return fail(fmt("SQL 后端不支持的 $unwind 路径 {}（非 one 关系 $lookup 产物）", {path}));
  const Json* keep = member(unwind, "preserveNullAndEmptyArrays");
  const bool keeps = keep != nullptr && keep->is_boolean() && keep->get<bool>();
  // Exactly two members, so any other option alongside path and preserveNullAndEmptyArrays is
  // refused, as is a false or missing flag.
  if (!keeps || unwind.size() != 2) {
    return fail(fmt("SQL 后端只翻译 {\"path\", \"preserveNullAndEmptyArrays\": true} 形态的 $unwind {}（丢掉没有关联文档的文档或给元素编号，"
                    "LEFT JOIN 不做）",
                    {path}));
  }
  return path;
}

// Refusal for a to-one lookup that no $unwind flattens.
Fail not_unwound(std::string_view alias) {
  return fail(fmt("SQL 后端不支持没有 $unwind 的 to-one 关系 $lookup {}（文档里它是数组，JOIN 给的是一个文档）", {alias}));
}

// A join is hidden if it or any of its ancestors is, walking parent indices up to the root.
bool join_hidden(const std::vector<Join>& joins, std::size_t n) {
  for (std::optional<std::size_t> at = n; at; at = joins[*at].parent) {
    if (joins[*at].hidden) return true;
  }
  return false;
}

// Writes joins[n] as a LEFT JOIN aliased r<n> against its parent's alias r<parent>, or "t" for the
// root model. Unless the join is hidden, it also emits the select items and row columns that
// restoration reads; `counter` and `labels` are shared across all joins of one statement.
Result<JoinSql> render_join(Backend backend, const schema::Schema& root, const schema::registry::Registry& registry,
                            const std::vector<Join>& joins, std::size_t n, std::size_t& counter,
                            std::vector<std::string>& warnings, Labels& labels) {
  const Join& j = joins[n];
  const std::string r = "r" + std::to_string(n);
  const std::string parent = j.parent ? "r" + std::to_string(*j.parent) : "t";
  auto entry = registry.get_entry(j.model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& target = entry.value()->schema;
  const schema::Schema* parent_model = &root;
  if (j.parent) {
    auto p = registry.get_entry(joins[*j.parent].model);
    if (!p) return std::move(p).failure();
    parent_model = &p.value()->schema;
  }
  const bool window = windowed(j);
  JoinSql out;

  filter::WhereClause cond;
  if (j.condition) {
    // Inside a window the condition is written against the inner alias "c"; otherwise against
    // r<n>, for the ON clause.
    filter::Ctx ctx{window ? "c" : r, col_fn(target), counter, nullptr, &warnings, backend, target};
    auto c = ctx.root(*j.condition);
    if (!c) return std::move(c).failure();
    cond = std::move(c.value());
  }
  auto table = checked_table(backend, target.database, target.schema, target.collection);
  if (!table) return std::move(table).failure();
  auto fk = checked_pcol(backend, target, j.foreign_field);
  if (!fk) return std::move(fk).failure();
  auto on = join_key_match(backend, *parent_model, parent, j.local_field, target, j.foreign_field, r + "." + fk.value());
  if (!on) return std::move(on).failure();

  std::string source;
  // Ranks target rows within each foreign key value by the lookup's sort, then "_id", after the
  // condition has filtered them, and keeps ranks in (skip, skip + limit]. Example: skip 2 and
  // limit 3 give __rn > 2 AND __rn <= 5.
  if (window) {
    bool has_id = false;
    auto items = lookup_sort_items(backend, target, j, "c", has_id);
    if (!items) return std::move(items).failure();
    // The _id closes the order so each parent's page is one fixed set.
    if (!has_id) items->push_back("c." + backend.quote_ident("_id") + std::string(backend.traits().order_asc));
    std::string inner = "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c." + fk.value() + " ORDER BY " +
                        join_texts(items.value(), ", ") + ") AS " + backend.quote_ident("__rn") + " FROM " +
                        table.value() + " c";
    if (!cond.sql.empty()) inner += " WHERE " + cond.sql;
    // A skip below 1 counts as none.
    const std::int64_t s = j.skip && *j.skip >= 1 ? *j.skip : 0;
    std::vector<std::string> bounds;
    if (s >= 1) bounds.push_back("w." + backend.quote_ident("__rn") + " > " + std::to_string(s));
    if (j.limit) {
      // limit + skip saturates at INT64_MAX instead of overflowing.
      const std::int64_t last = *j.limit > INT64_MAX - s ? INT64_MAX : *j.limit + s;
      bounds.push_back("w." + backend.quote_ident("__rn") + " <= " + std::to_string(last));
    }
    // With no bounds, the ranked subquery stands alone in parentheses.
    source = bounds.empty() ? "(" + inner + ")"
                            : "(SELECT * FROM (" + inner + ") w WHERE " + join_texts(bounds, " AND ") + ")";
  } else {
    source = table.value();
  }
  std::string& clause = out.clause;
  clause.reserve(source.size() + r.size() + on->size() + cond.sql.size() + 24);
  clause += " LEFT JOIN ";
  clause += source;
  clause += ' ';
  clause += r;
  clause += " ON ";
  clause += on.value();
  // Without a window the condition goes into ON, so parent rows without a matching related row
  // still appear; with a window it already sits in the inner WHERE.
  if (!window && !cond.sql.empty()) {
    clause += " AND ";
    clause += cond.sql;
  }
  if (!cond.sql.empty()) out.params = std::move(cond.params);

  // A relation a $project left out is joined for the order that reads it,
  // and outputs nothing.
  if (join_hidden(joins, n)) return out;
  // The _id always comes first: restoration tells related rows apart by it.
  const std::string alias_head = j.alias + "_" + std::to_string(n) + "_";
  out.items.reserve(j.projection.fields.size() + 2);
  out.columns.reserve(j.projection.fields.size() + 2);
  // Emits "r<n>.<column> AS <label>" and a RowCol whose path is the join's path plus `name`. Every
  // related column is an array element, and `one` takes the first join's to-one flag.
  auto related_column = [&](std::string_view name, const std::string& column, ir::RowCol rc) {
    std::string alias = alias_head;
    alias += name;
    alias = labels.take(std::move(alias));
    std::string item;
    item.reserve(r.size() + column.size() + alias.size() + 8);
    item += r;
    item += '.';
    item += column;
    item += " AS ";
    item += backend.quote_ident(alias);
    out.items.push_back(std::move(item));
    rc.alias = std::move(alias);
    rc.path.reserve(j.path.size() + 1);
    rc.path = j.path;
    rc.path.emplace_back(name);
    rc.ones = j.ones;
    rc.isArray = true;
    rc.one = j.ones.front();
    out.columns.push_back(std::move(rc));
  };
  ir::RowCol identity;
  // When the projection drops "_id", it is still selected so related rows fold, but marked
  // fold-only.
  identity.foldOnly = !j.projection.id;
  related_column("_id", backend.quote_ident("_id"), std::move(identity));
  // Each projected field is checked against the target before its item is written; one failure
  // fails the whole join.
  for (const OutputField& f : j.projection.fields) {
    auto col = checked_pcol(backend, target, f.name);
    if (!col) return std::move(col).failure();
    related_column(f.name, col.value(), field_row_col(target, f, "", {}));
  }
  // The related row's presence list, so that restoration tells its stored
  // nulls from the fields it never had.
  related_column(std::string(kPresentColumn), backend.quote_ident(kPresentColumn), ir::RowCol{});
  return out;
}

// Orders the related rows of joins[n] for restoration. A windowed join uses its row number alone;
// otherwise it uses the lookup's sort with "_id" appended, unless the sort already includes it.
Result<std::vector<std::string>> join_order_items(Backend backend, const schema::registry::Registry& registry,
                                                  const std::vector<Join>& joins, std::size_t n) {
  const Join& j = joins[n];
  const std::string r = "r" + std::to_string(n);
  std::vector<std::string> items;
  const std::string id = r + "." + backend.quote_ident("_id") + std::string(backend.traits().order_asc);
  if (windowed(j)) {
    // The row number already holds the lookup's order and ends on _id.
    items.push_back(r + "." + backend.quote_ident("__rn") + std::string(backend.traits().order_asc));
    return items;
  }
  auto entry = registry.get_entry(j.model);
  if (!entry) return std::move(entry).failure();
  bool has_id = false;
  auto sorted = lookup_sort_items(backend, entry.value()->schema, j, r, has_id);
  if (!sorted) return std::move(sorted).failure();
  items = std::move(sorted.value());
  if (!has_id) items.push_back(id);
  return items;
}

}  // namespace orvane::dialect::select
