// A $group stage as one GROUP BY statement: keys on the model's own scalar
// columns or through to-one relations, accumulators on its own columns,
// HAVING / ORDER BY repeating the key and aggregate expressions.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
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

namespace orvane::dialect::select {

namespace {

// Nested _id objects, and the nested values of a $project after the group,
// recurse once per level.
constexpr int kMaxGroupIdDepth = 32;

Status flatten_at(const Json& value, const std::string& prefix, std::vector<GroupKey>& keys, int depth) {
  if (depth > kMaxGroupIdDepth) {
    return fail(fmt("$group._id 嵌套超过 {} 层，拒绝翻译", {std::to_string(kMaxGroupIdDepth)}));
  }
  if (stack::exhausted()) return stack::exhausted_failure();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.starts_with('$')) return fail(fmt("$group._id 仅支持字段引用，收到 {}", {s}));
    if (auto st = refuse_variable(s); !st) return st;
    keys.push_back(GroupKey{prefix.empty() ? s.substr(1) : prefix, s.substr(1)});
    return ok_status();
  }
  // An empty object, an operator or a dotted name is a value the local
  // evaluator gives otherwise than a place holding a column.
  auto plain_name = [](const auto& item) {
    const std::string& k = item.key();
    return !k.empty() && k.front() != '$' && k.find('.') == std::string::npos;
  };
  if (value.is_object() && !value.empty() && std::all_of(value.items().begin(), value.items().end(), plain_name)) {
    for (const auto& [k, v] : value.items()) {
      if (auto st = flatten_at(v, prefix.empty() ? k : prefix + "." + k, keys, depth + 1); !st) return st;
    }
    return ok_status();
  }
  return fail(fmt("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 {}", {compact(value)}));
}

Result<std::string> field_operand(const Json& operand) {
  const std::string& s = operand.get_ref<const std::string&>();
  if (!s.starts_with('$')) return fail(fmt("$group 累积器仅支持字段引用，收到 {}", {s}));
  if (auto st = refuse_variable(s); !st) return std::move(st).failure();
  return s.substr(1);
}

// The accumulator of a kind that aggregates a field's values; counts are
// written as COUNT and never asked.
std::string_view op_of(GroupAggKind kind) {
  switch (kind) {
    case GroupAggKind::Sum: return "$sum";
    case GroupAggKind::Avg: return "$avg";
    case GroupAggKind::Min: return "$min";
    case GroupAggKind::Max: return "$max";
    case GroupAggKind::Count:
    case GroupAggKind::CountField: break;
  }
  return {};
}

struct Built {
  std::vector<std::pair<std::string, std::string>> keys;  // alias, expression
  std::vector<std::pair<std::string, std::string>> aggs;
  // The JSON kind of each one's values (ColumnRef::Plain::kind): a
  // condition on a group compares only values of its operand's kind, as
  // one on a column does, and PostgreSQL refuses to compare a text with a
  // number.
  std::vector<int> key_kinds, agg_kinds;
  // How each one holds numbers: a whole double is compared with a sum of
  // whole numbers as that integer, and no integer past 2^53 with a mean.
  std::vector<schema::NumberStore> key_numbers, agg_numbers;
};

// HAVING and ORDER BY name keys by their place ("_id", "_id.k") and
// accumulators by name, as the group's documents hold them; both get the
// expression. `b` holds one entry per key and accumulator of `group`.
std::optional<ColumnRef::Plain> group_name(const GroupSpec& group, const Built& b, std::string_view n) {
  // A key's place holds no other key below it, so it is the only one there.
  if (const auto* at = group.keys_at(n); at != nullptr && group.keys[at->front()].alias == n) {
    const std::size_t i = at->front();
    return ColumnRef::Plain{b.keys[i].second, b.key_kinds[i], b.key_numbers[i]};
  }
  if (auto j = group.agg_at(n)) return ColumnRef::Plain{b.aggs[*j].second, b.agg_kinds[*j], b.agg_numbers[*j]};
  return std::nullopt;
}

// The kind of a field's values where it is a plain column, else none, and
// how it holds numbers.
void add_plain_values(const schema::Schema& model, std::string_view field, std::vector<int>& kinds,
                      std::vector<schema::NumberStore>& numbers) {
  const ColumnRef ref = field_column_ref(model, field);
  const auto* plain = std::get_if<ColumnRef::Plain>(&ref.ref);
  kinds.push_back(plain != nullptr ? plain->kind : -1);
  numbers.push_back(plain != nullptr ? plain->numbers : schema::NumberStore::Either);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    out.emplace_back(path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

// Calls visit(from, index, below) for each value the group's documents hold
// at `name` ("_id", "_id.k", an accumulator), `below` being the rest of its
// key's place past `name` (none where it is at `name` itself); none where
// they hold nothing (a field the group does not give, a path into a scalar).
template <class Visit>
void for_values_at(const GroupSpec& group, std::string_view name, const Visit& visit) {
  if (name == "_id" && group.keys.empty()) {
    visit(GroupOutput::From::NullId, std::size_t{0}, std::optional<std::string_view>());
    return;
  }
  if (const auto* at = group.keys_at(name)) {
    for (std::size_t i : *at) {
      const std::string_view alias = group.keys[i].alias;
      visit(GroupOutput::From::Key, i,
            alias.size() == name.size() ? std::nullopt : std::optional<std::string_view>(alias.substr(name.size() + 1)));
    }
  }
  if (auto j = group.agg_at(name)) visit(GroupOutput::From::Agg, *j, std::optional<std::string_view>());
}

bool holds_values_at(const GroupSpec& group, std::string_view name) {
  bool any = false;
  for_values_at(group, name, [&any](GroupOutput::From, std::size_t, std::optional<std::string_view>) { any = true; });
  return any;
}

// Adds the values at the group's `name` to `outputs` under `path`.
void place(const GroupSpec& group, std::string_view name, const std::vector<std::string>& path,
           std::vector<GroupOutput>& outputs) {
  for_values_at(group, name, [&](GroupOutput::From from, std::size_t index, std::optional<std::string_view> below) {
    GroupOutput out{from, index, path};
    if (below) {
      for (std::string& segment : split_path(*below)) out.path.push_back(std::move(segment));
    }
    outputs.push_back(std::move(out));
  });
}

// The group's names a $project member's value places, each with its path
// below the member: a reference "$_id" places "_id" where the member is, an
// object of references {"tier": "$_id"} places each one below it. Anything
// else (a literal, an operator, an empty object) is a value the local
// evaluator computes: false.
bool placed_references(const Json& value, std::vector<std::string>& below,
                       std::vector<std::pair<std::vector<std::string>, std::string>>& out, int depth) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.starts_with('$') || s.starts_with("$$")) return false;
    out.emplace_back(below, s.substr(1));
    return true;
  }
  if (!value.is_object() || value.empty() || depth > kMaxGroupIdDepth) return false;
  for (const auto& [k, v] : value.items()) {
    if (k.empty() || k.front() == '$' || k.find('.') != std::string::npos) return false;
    below.push_back(k);
    const bool placed = placed_references(v, below, out, depth + 1);
    below.pop_back();
    if (!placed) return false;
  }
  return true;
}

// The first output, in output order, whose place is another's or lies on
// the way to one; nullptr when each has a place of its own. Places are
// written as their segments, each behind its length, so that a place lies
// on the way to another exactly when its text begins the other's.
const GroupOutput* first_shared_place(const std::vector<GroupOutput>& outputs) {
  std::vector<std::string> texts(outputs.size());
  std::unordered_map<std::string_view, std::size_t> holders;  // each place, by how many outputs are there
  std::unordered_set<std::string> on_the_way;                   // every place some other place lies below
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::string& text = texts[i];
    for (const std::string& segment : outputs[i].path) {
      on_the_way.insert(text);
      text += std::to_string(segment.size());
      text += ':';
      text += segment;
    }
  }
  for (const std::string& text : texts) ++holders[text];
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (holders[texts[i]] > 1 || on_the_way.contains(texts[i])) return &outputs[i];
  }
  return nullptr;
}

// Over no rows, what each accumulator's SQL gives: counts and sums (which
// COALESCE to 0) give 0, the others NULL. A keyless group's default
// document must say the same, or say null where SQL gives 0; the CASE then
// gives null only when no row reached the group, keeping the 0 of a group
// whose values are all null.
Status default_when_empty(const GroupSpec& group, const Json& defaults, Built& b) {
  for (std::size_t j = 0; j < group.aggs.size(); ++j) {
    const GroupAggCol& agg = group.aggs[j];
    const bool gives_zero =
        agg.kind == GroupAggKind::Count || agg.kind == GroupAggKind::CountField || agg.kind == GroupAggKind::Sum;
    const Json* d = member(defaults, agg.alias);
    if (d != nullptr && d->is_null()) {
      if (gives_zero) b.aggs[j].second = "CASE WHEN COUNT(*) = 0 THEN NULL ELSE " + b.aggs[j].second + " END";
      continue;
    }
    if (d != nullptr && gives_zero && d->is_number() && d->get<double>() == 0) continue;
    return fail(fmt("SQL 后端无法给出无行时 $group 累积器 \"{}\" 的默认值 {}", {agg.alias, d ? compact(*d) : "（缺失）"}));
  }
  return ok_status();
}

}  // namespace

Status refuse_variable(std::string_view reference) {
  if (!reference.starts_with("$$")) return ok_status();
  return fail(fmt("SQL 后端不支持 $group 中的变量 {}（只按字段分组与聚合：$$ROOT、$$CURRENT 是整个文档，"
                  "其余变量没有绑定，拒绝静默当作字段列）",
                  {reference}));
}

Status flatten_id(const Json& value, const std::string& prefix, std::vector<GroupKey>& keys) {
  return flatten_at(value, prefix, keys, 0);
}

const std::vector<std::size_t>* GroupSpec::keys_at(std::string_view name) const {
  auto it = keys_under.find(name);
  return it == keys_under.end() ? nullptr : &it->second;
}

std::optional<std::size_t> GroupSpec::agg_at(std::string_view alias) const {
  auto it = std::lower_bound(aggs.begin(), aggs.end(), alias,
                             [](const GroupAggCol& col, std::string_view a) { return col.alias < a; });
  if (it == aggs.end() || it->alias != alias) return std::nullopt;
  return static_cast<std::size_t>(it - aggs.begin());
}

std::optional<std::string> GroupShape::group_name_of(std::string_view name) const {
  if (!projected) return std::string(name);
  // The first rename, in their order, of the name or of a path above it.
  std::optional<std::size_t> first;
  for (std::size_t end = name.find('.');; end = name.find('.', end + 1)) {
    auto it = rename_of.find(name.substr(0, end));
    if (it != rename_of.end() && (!first || it->second < *first)) first = it->second;
    if (end == std::string_view::npos) break;
  }
  if (!first) return std::nullopt;
  const auto& [out, own] = renames[*first];
  return own + std::string(name.substr(out.size()));
}

Result<GroupShape> group_shape(const GroupSpec& group, const Json* project) {
  GroupShape shape;
  if (project == nullptr) {
    place(group, "_id", {"_id"}, shape.outputs);
    for (const GroupAggCol& agg : group.aggs) place(group, agg.alias, {agg.alias}, shape.outputs);
    return shape;
  }
  if (!project->is_object() || project->empty()) {
    return fail(fmt("SQL 后端不支持 $group 之后的 $project {}", {compact(*project)}));
  }
  shape.projected = true;
  // Read as the local evaluator reads a $project: flags include or
  // exclude (never both, "_id" aside), a "$name" names a value to place.
  std::optional<bool> id_flag;
  bool includes = false;
  bool excludes = false;
  using Placed = std::vector<std::pair<std::vector<std::string>, std::string>>;
  std::vector<Placed> placed(project->size());
  std::size_t at = 0;
  for (const auto& [k, v] : project->items()) {
    const std::optional<bool> flag = types::projection_flag(v);
    std::vector<std::string> below;
    Placed& refs = placed[at++];
    const bool reference = !flag && placed_references(v, below, refs, 0);
    if (!flag && !reference) {
      return fail(fmt("SQL 后端不支持 $group 之后 $project 的成员 \"{}\"：{}（只能包含、排除或改名分组的值）",
                      {k, compact(v)}));
    }
    // The local evaluator writes a value under a dotted name as one field,
    // a document store along the path; the nested form reads alike.
    if (reference && k.find('.') != std::string::npos) {
      return fail(fmt("SQL 后端不支持 $group 之后 $project 的带点成员名 \"{}\"（各执行器对它的读法不一；请写成嵌套对象）",
                      {k}));
    }
    // A place inside "_id" would keep part of it, which no column gives.
    if (flag && k.starts_with("_id.")) {
      return fail(fmt("SQL 后端不支持 $group 之后 $project 的成员 \"{}\"（只取 _id 的一部分）", {k}));
    }
    if (k == "_id" && flag) {
      id_flag = flag;
    } else if (reference || *flag) {
      includes = true;
    } else {
      excludes = true;
    }
  }
  if (includes && excludes) return fail("投影不允许同时包含与排除字段（`_id` 除外）");
  const bool inclusion = includes || (!excludes && id_flag.value_or(false));
  at = 0;
  for (const auto& [k, v] : project->items()) {
    const std::optional<bool> flag = types::projection_flag(v);
    const Placed& refs = placed[at++];
    if (k == "_id" && flag) continue;
    if (flag) {
      if (*flag) {
        place(group, k, split_path(k), shape.outputs);
        shape.renames.emplace_back(k, k);
      }
      continue;
    }
    for (const auto& [below, own] : refs) {
      std::vector<std::string> path{k};
      path.insert(path.end(), below.begin(), below.end());
      place(group, own, path, shape.outputs);
      shape.renames.emplace_back(join_texts(path, "."), own);
    }
  }
  // "_id" stays unless it is excluded or replaced.
  const bool id_replaced = std::any_of(shape.renames.begin(), shape.renames.end(),
                                       [](const auto& r) { return r.first == "_id"; });
  if (!id_replaced && id_flag.value_or(true)) {
    place(group, "_id", {"_id"}, shape.outputs);
    shape.renames.emplace_back("_id", "_id");
  }
  if (!inclusion) {
    // An exclusion keeps every accumulator it does not name.
    for (const GroupAggCol& agg : group.aggs) {
      if (member(*project, agg.alias) != nullptr) continue;
      place(group, agg.alias, {agg.alias}, shape.outputs);
      shape.renames.emplace_back(agg.alias, agg.alias);
    }
  }
  for (std::size_t i = 0; i < shape.renames.size(); ++i) shape.rename_of.emplace(shape.renames[i].first, i);
  if (const GroupOutput* shared = first_shared_place(shape.outputs)) {
    return fail(fmt("SQL 后端不支持 $group 之后 $project 把两个值放在同一处 \"{}\"", {join_texts(shared->path, ".")}));
  }
  return shape;
}

Result<GroupSpec> parse_group(const Json& stage) {
  if (!stage.is_object()) return fail("$group 阶段必须是对象");
  GroupSpec spec;
  const Json* id = member(stage, "_id");
  if (id == nullptr) return fail("$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）");
  if (!id->is_null()) {
    if (auto st = flatten_id(*id, "_id", spec.keys); !st) return std::move(st).failure();
  }
  for (std::size_t i = 0; i < spec.keys.size(); ++i) {
    const std::string& alias = spec.keys[i].alias;
    for (std::size_t dot = alias.find('.'); dot != std::string::npos; dot = alias.find('.', dot + 1)) {
      spec.keys_under[alias.substr(0, dot)].push_back(i);
    }
    spec.keys_under[alias].push_back(i);
  }
  spec.aggs.reserve(stage.size());
  for (const auto& [alias, acc] : stage.items()) {
    if (alias == "_id") continue;
    if (alias.empty() || alias.front() == '$' || alias.find('.') != std::string::npos) {
      return fail(fmt("$group 累积器名 \"{}\" 不能为空、以 $ 开头或含 .", {alias}));
    }
    if (!acc.is_object() || acc.size() != 1) return fail("$group 累积器必须恰有一个算子键");
    const std::string& op = acc.begin().key();
    const Json& operand = acc.begin().value();
    GroupAggCol col{alias, std::nullopt, GroupAggKind::Count};
    if (op == "$sum") {
      if (operand.is_number_integer() && !operand.is_number_unsigned() && operand.get<std::int64_t>() == 1) {
        col.kind = GroupAggKind::Count;
      } else if (operand.is_number_unsigned() && operand.get<std::uint64_t>() == 1) {
        col.kind = GroupAggKind::Count;
      } else if (operand.is_string()) {
        auto f = field_operand(operand);
        if (!f) return std::move(f).failure();
        col.kind = GroupAggKind::Sum;
        col.field = std::move(f.value());
      } else if (auto f = count_field_pattern(operand)) {
        if (auto st = refuse_variable("$" + *f); !st) return std::move(st).failure();
        col.kind = GroupAggKind::CountField;
        col.field = std::move(*f);
      } else {
        return fail(fmt("SQL 后端无法翻译 $group 的 $sum 累积器 {}", {compact(operand)}));
      }
    } else if (op == "$avg" || op == "$min" || op == "$max") {
      if (!operand.is_string()) return fail(fmt("$group 的 {} 累积器必须带字段引用", {op}));
      auto f = field_operand(operand);
      if (!f) return std::move(f).failure();
      col.field = std::move(f.value());
      col.kind = op == "$avg" ? GroupAggKind::Avg : op == "$min" ? GroupAggKind::Min : GroupAggKind::Max;
    } else {
      return fail(fmt("SQL 后端不支持的 $group 累积器 {}（白名单 $count/$sum/$avg/$min/$max）", {op}));
    }
    spec.aggs.push_back(std::move(col));
  }
  return spec;
}

Result<ir::SqlStmt> translate_group(Backend backend, const LocatedModel& located,
                                    const schema::registry::Registry& registry, const GroupSpec& group,
                                    const std::vector<RootMatch>& matches, const Projection* projection,
                                    const std::vector<Join>& joins, const GroupTail& tail, std::size_t& counter,
                                    std::vector<std::string>* warnings, const filter::RelPredResolver* rel_pred) {
  const schema::Schema& model = located.model;
  const BackendTraits& traits = backend.traits();
  // A root $project before the group leaves it only what it keeps.
  if (projection != nullptr) {
    auto gone = [&](const std::string& path) { return projection->reach(model, path) != Projection::Reach::Whole; };
    for (const GroupKey& key : group.keys) {
      if (gone(key.path)) {
        return fail(fmt("SQL 后端不支持按 $project 未保留的字段 \"{}\" 分组或聚合（文档里已没有该值）", {key.path}));
      }
    }
    for (const GroupAggCol& agg : group.aggs) {
      if (agg.field && gone(*agg.field)) {
        return fail(fmt("SQL 后端不支持按 $project 未保留的字段 \"{}\" 分组或聚合（文档里已没有该值）", {*agg.field}));
      }
    }
  }
  Built b;
  std::string join_text;
  Json::array_t params;
  std::vector<std::string> joined;
  // 1. keys
  for (const GroupKey& key : group.keys) {
    const std::size_t dot = key.path.find('.');
    const std::string head = dot == std::string::npos ? std::string() : key.path.substr(0, dot);
    auto rel = head.empty() ? model.relations.end() : model.relations.find(head);
    if (rel != model.relations.end()) {
      const schema::RelationDef& def = rel->second;
      if (def.type != "one") {
        return fail(fmt("SQL 后端不支持 $group 的 by 键 \"{}\"（many 关系路径扇出会破坏聚合语义）", {key.path}));
      }
      // The documents hold the related one only after its $lookup and
      // $unwind; without them the path reads nothing there.
      if (std::none_of(joins.begin(), joins.end(),
                       [&](const Join& j) { return !j.parent && j.relation == head && j.alias == head && j.unwound; })) {
        return fail(fmt("SQL 后端不支持 $group 的 by 键 \"{}\"：文档里没有经 $lookup 与 $unwind 得到的关系 {}", {key.path, head}));
      }
      auto target = registry.get_entry(def.model);
      if (!target) return std::move(target).failure();
      const schema::Schema& t = target.value()->schema;
      auto col = scalar_column(t, key.path.substr(dot + 1));
      if (!col) return fail(fmt("SQL 后端无法把 $group 的 by 键 \"{}\" 映射到关系 \"{}\" 的标量列", {key.path, head}));
      auto quoted = checked_pcol(backend, t, *col);
      if (!quoted) return std::move(quoted).failure();
      if (auto st = check_declared(t, *col, "分组键使用"); !st) return std::move(st).failure();
      auto alias = checked_ident(backend, "g_" + head);
      if (!alias) return std::move(alias).failure();
      if (std::find(joined.begin(), joined.end(), head) == joined.end()) {
        if (!is_local_key(model, def.localField) ||
            !std::holds_alternative<ColumnRef::Plain>(field_column_ref(t, def.foreignField).ref)) {
          return fail(fmt("$group 的 by 键 \"{}\" 经过的关系 {} 以 array/object 字段连接，无法 JOIN", {key.path, head}));
        }
        auto table = checked_table(backend, t.database, t.schema, t.collection);
        if (!table) return std::move(table).failure();
        auto fk = checked_pcol(backend, t, def.foreignField);
        if (!fk) return std::move(fk).failure();
        auto on = join_key_match(backend, model, "t", def.localField, t, def.foreignField,
                                 alias.value() + "." + fk.value());
        if (!on) return std::move(on).failure();
        join_text += " LEFT JOIN " + table.value() + " " + alias.value() + " ON " + on.value();
        // The lookup's own conditions (owner, row rules of the related
        // model) keep unreadable rows from supplying a key.
        for (const Join& j : joins) {
          if (j.parent || j.relation != head || !j.condition) continue;
          filter::Ctx ctx{alias.value(), col_fn(t), counter, nullptr, warnings, backend, t};
          auto c = ctx.root(*j.condition);
          if (!c) return std::move(c).failure();
          if (c->sql.empty()) continue;
          join_text += " AND " + c->sql;
          for (Json& p : c->params) params.push_back(std::move(p));
        }
        joined.push_back(head);
      }
      b.keys.emplace_back(key.alias, alias.value() + "." + quoted.value());
      add_plain_values(t, *col, b.key_kinds, b.key_numbers);
      continue;
    }
    auto col = scalar_column(model, key.path);
    if (!col || !std::holds_alternative<ColumnRef::Plain>(field_column_ref(model, key.path).ref)) {
      return fail(fmt("SQL 后端无法把 $group 的 by 键 \"{}\" 映射到本表标量列（object/array 点号路径未映射为列）",
                      {key.path}));
    }
    auto quoted = checked_pcol(backend, model, *col);
    if (!quoted) return std::move(quoted).failure();
    if (auto st = check_declared(model, key.path, "分组键使用"); !st) return std::move(st).failure();
    b.keys.emplace_back(key.alias, "t." + quoted.value());
    add_plain_values(model, key.path, b.key_kinds, b.key_numbers);
  }
  // 2. accumulators
  for (const GroupAggCol& agg : group.aggs) {
    if (agg.kind == GroupAggKind::Count) {
      b.aggs.emplace_back(agg.alias, "COUNT(*)");
      b.agg_kinds.push_back(kJsonNumber);
      b.agg_numbers.push_back(schema::NumberStore::Whole);
      continue;
    }
    if (!agg.field) return fail(fmt("$group 聚合列 \"{}\" 缺少字段", {agg.alias}));
    auto col = scalar_column(model, *agg.field);
    if (!col || !std::holds_alternative<ColumnRef::Plain>(field_column_ref(model, *agg.field).ref)) {
      return fail(fmt("$group 聚合字段 \"{}\" 无法映射到本表标量列（\"{}\"）", {*agg.field, agg.alias}));
    }
    auto quoted = checked_pcol(backend, model, *col);
    if (!quoted) return std::move(quoted).failure();
    if (auto st = check_declared(model, *agg.field, "聚合"); !st) return std::move(st).failure();
    const std::string e = "t." + quoted.value();
    auto expr = agg.kind == GroupAggKind::CountField
                    ? Result<ColumnRef::Plain>(ColumnRef::Plain{"COUNT(" + e + ")", kJsonNumber, schema::NumberStore::Whole})
                    : value_aggregate(backend, model, op_of(agg.kind), *agg.field, e);
    if (!expr) return std::move(expr).failure();
    b.aggs.emplace_back(agg.alias, std::move(expr->name));
    b.agg_kinds.push_back(expr->kind);
    b.agg_numbers.push_back(expr->numbers);
  }
  if (group.keys.empty() && tail.empty_default != nullptr) {
    if (auto st = default_when_empty(group, *tail.empty_default, b); !st) return std::move(st).failure();
  }
  // 3. the documents' values, as the group gives them or its $project
  // leaves them
  Result<GroupShape> own_shape = GroupShape{};
  if (!tail.shape) {
    own_shape = group_shape(group, nullptr);
    if (!own_shape) return std::move(own_shape).failure();
  }
  const GroupShape& outputs = tail.shape ? *tail.shape : own_shape.value();
  // 4. select items, one a value placed; the null "_id" of a group without
  // keys needs no column, since a row that lacks one reads as null.
  std::vector<std::string> items;
  ir::RowShape shape;
  std::vector<bool> key_placed(group.keys.size());
  std::vector<bool> agg_placed(group.aggs.size());
  bool null_placed = false;
  for (std::size_t n = 0; n < outputs.outputs.size(); ++n) {
    const GroupOutput& out = outputs.outputs[n];
    std::string label;
    bool seen = false;
    if (out.from == GroupOutput::From::Key) {
      label = "b" + std::to_string(out.index);
      seen = key_placed[out.index];
      key_placed[out.index] = true;
    } else if (out.from == GroupOutput::From::Agg) {
      label = "a" + std::to_string(out.index);
      seen = agg_placed[out.index];
      agg_placed[out.index] = true;
    } else {
      label = "__null_id";
      seen = std::exchange(null_placed, true);
    }
    // A value placed twice is selected twice, under a label of its own.
    if (seen) label += "_" + std::to_string(n);
    if (out.from != GroupOutput::From::NullId) {
      const std::string& expr = out.from == GroupOutput::From::Key ? b.keys[out.index].second : b.aggs[out.index].second;
      items.push_back(expr + " AS " + backend.quote_ident(label));
    }
    ir::RowCol rc = ir::RowCol::scalar(label, out.path);
    rc.always = true;
    // Booleans (a key, through a relation too, or an extreme) come back as
    // 0 or 1 from SQLite and MariaDB.
    const int kind = out.from == GroupOutput::From::Key   ? b.key_kinds[out.index]
                     : out.from == GroupOutput::From::Agg ? b.agg_kinds[out.index]
                                                          : -1;
    rc.bool_ = kind == kJsonBool;
    shape.columns.push_back(std::move(rc));
  }
  // Documents with nothing in them are still one a group. The filler is an
  // aggregate: a keyless group's "HAVING COUNT(*) > 0" is refused by SQLite
  // on a statement that selects none ("HAVING clause on a non-aggregate
  // query"), and COUNT(*) is one value per group on every engine.
  if (items.empty()) items.push_back("COUNT(*) AS " + backend.quote_ident("__one"));
  // 6. WHERE
  std::vector<filter::WhereClause> conditions;
  for (const RootMatch& m : matches) {
    filter::Ctx ctx{"t", readable_columns(model, m.projected ? projection : nullptr), counter, rel_pred, warnings,
                    backend, model};
    auto c = ctx.root(*m.filter);
    if (!c) return std::move(c).failure();
    conditions.push_back(std::move(c.value()));
  }
  filter::WhereClause where = filter::and_group(std::move(conditions), "AND");
  const std::string where_text = where.sql.empty() ? "" : " WHERE " + where.sql;
  for (Json& p : where.params) params.push_back(std::move(p));
  // 7. GROUP BY
  std::string group_text;
  std::vector<std::string> key_exprs;
  for (const auto& [alias, expr] : b.keys) key_exprs.push_back(expr);
  if (!key_exprs.empty()) group_text = " GROUP BY " + join_texts(key_exprs, ", ");
  // 8. HAVING. A keyless group is one row even over no rows, where the
  // local evaluator (and MongoDB) give no document unless a default follows.
  std::string having_text;
  if (group.keys.empty() && tail.empty_default == nullptr) having_text = " HAVING COUNT(*) > 0";
  for (const GroupTail::Having& h : tail.having) {
    if (h.filter == nullptr || h.filter->is_null()) continue;
    filter::ColumnResolver names = [&group, &b, &h, &tail](std::string_view n) -> std::optional<ColumnRef> {
      const std::optional<std::string> own =
          h.projected && tail.shape ? tail.shape->group_name_of(n) : std::optional<std::string>(n);
      if (!own) return std::nullopt;
      auto e = group_name(group, b, *own);
      if (!e) return std::nullopt;
      return ColumnRef{std::move(*e)};
    };
    filter::Ctx ctx{"", std::move(names), counter, nullptr, warnings, backend, model};
    ctx.group_values = true;
    auto c = ctx.root(*h.filter);
    if (!c) return std::move(c).failure();
    if (!c->sql.empty()) {
      having_text = having_text.empty() ? " HAVING " + c->sql : having_text + " AND (" + c->sql + ")";
      for (Json& p : c->params) params.push_back(std::move(p));
    }
  }
  // 9. ORDER BY, closed by every key when rows are paged. A key the
  // documents hold nothing at orders nothing, as in the local evaluator.
  std::vector<std::string> order;
  for (const GroupSortKey& key : tail.sort) {
    if (!holds_values_at(group, key.name)) continue;
    auto e = group_name(group, b, key.name);
    if (!e) return fail(fmt("$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内", {key.name}));
    order.push_back(e->name + std::string(order_word(backend, key.descending)));
  }
  if (tail.limit || tail.skip > 0) {
    for (const std::string& e : key_exprs) order.push_back(e + std::string(traits.order_asc));
  }
  const std::string order_text = order.empty() ? "" : " ORDER BY " + join_texts(order, ", ");
  // 10. tail
  auto lo = limit_offset_sql(backend, tail.limit, tail.skip, counter);
  for (Json& p : lo.params) params.push_back(std::move(p));
  auto table = checked_table(backend, located.database, located.schema, model.collection);
  if (!table) return std::move(table).failure();
  ir::SqlStmt stmt;
  stmt.text = select_text(items, {" FROM ", table.value(), " t", join_text, where_text, group_text, having_text,
                                  order_text, lo.sql});
  stmt.params = std::move(params);
  stmt.rowShape = std::move(shape);
  return stmt;
}

}  // namespace orvane::dialect::select
