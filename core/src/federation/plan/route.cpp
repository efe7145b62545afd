// Fetch units and join edges: the walk that cuts relations, join fields, and
// the notices of what a cut gives up.
#include "federation/plan/route.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "pipeline/build.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/projection.hpp"
#include "rbac.hpp"
#include "stack.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::federation::plan::route {

namespace {

using pipeline::ast::RelList;

constexpr std::string_view kRelationsTooDeep = "关系选择嵌套过深";
constexpr std::string_view kPagingArgs[] = {"sort", "skip", "limit"};

// Pops the path's last name however the walk below it ends.
class PathGuard {
 public:
  PathGuard(std::vector<std::string>& path, std::string name) : path_(path) { path_.push_back(std::move(name)); }
  ~PathGuard() { path_.pop_back(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::vector<std::string>& path_;
};

Result<const schema::Location*> chosen_of(const WalkEnv& env, std::string_view model) {
  auto it = env.chosen.find(model);
  if (it == env.chosen.end()) return fail(fmt("联邦链路未选定: {}", {model}));
  return &it->second;
}

void note_child_paging(const WalkEnv& env, std::string_view parent, std::string_view rel,
                       const pipeline::ast::ParamMap& bindings, Json::array_t& degraded) {
  for (std::string_view arg : kPagingArgs) {
    if (!pipeline::ast::is_given(pipeline::ast::resolve_param(bindings, arg, env.params))) continue;
    degraded.push_back(degraded_notice("crossSourceChildPaging",
                                       fmt("跨源关系 {}.{} 的 ${} 无法按父下推", {parent, rel, arg}),
                                       "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"));
  }
}

// Calls `visit` with `path` and every path above it: "a.b.c", then "a.b"
// and "a" (the parts before each dot, longest last). Stops at the first true.
template <class Visit>
bool any_at_or_above(std::string_view path, const Visit& visit) {
  if (visit(path)) return true;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (visit(path.substr(0, dot))) return true;
  }
  return false;
}

std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('.')); }

// A list of fields a read fetches and the names it holds: a level may
// select, and join through, thousands of fields, each asked after by name.
class Fetched {
 public:
  explicit Fetched(std::vector<std::string>& list) : list_(list), names_(list.begin(), list.end()) {}

  bool lists(std::string_view name) const { return names_.contains(name); }
  // Whether the list fetches `name`: holds it or a field it lies inside
  // ("ref" fetches "ref.pid").
  bool holds(std::string_view name) const {
    return any_at_or_above(name, [this](std::string_view p) { return names_.contains(p); });
  }
  void add(std::string_view name) {
    list_.emplace_back(name);
    names_.emplace(name);
  }
  // Appends `name` unless it is empty, "_id", or fetched already.
  void ensure(std::string_view name) {
    if (!name.empty() && name != "_id" && !holds(name)) add(name);
  }

 private:
  std::vector<std::string>& list_;
  rbac::TextSet names_;
};

// What the caller selected at one level, before any join key is added.
struct Own {
  std::vector<std::string> names;  // fields the level's read returns as selected
  bool every_field = false;        // the read returns every field whatever it is given
  rbac::ReadableNames readable;    // what the context may read there
  rbac::TextSet listed;            // the names
  rbac::TextSet at_or_above;       // the names and every path above one ("a.b" and "a" for "a.b.c")

  // Whether the caller selected `name` or a field it lies inside.
  bool selects(std::string_view name) const {
    return any_at_or_above(name, [this](std::string_view p) { return listed.contains(p); });
  }
  // Whether the caller selected `path` or a path inside it.
  bool selects_within(std::string_view path) const { return at_or_above.contains(path); }

  void index() {
    for (const std::string& name : names) {
      listed.insert(name);
      any_at_or_above(name, [this](std::string_view p) {
        at_or_above.emplace(p);
        return false;
      });
    }
  }
};

// Reads the caller's selection of a level the way its read will. A unit's
// read turns selections of object fields into dotted fields ("ref { name }"
// is "ref.name") before it projects, so they are turned here first; a
// lookup keeps such a field whole, so its name counts as selected.
Own own_selection(const WalkEnv& env, Level level, std::vector<std::string>& fields, RelList& relations,
                  const schema::Schema& schema) {
  if (level == Level::UnitRead) pipeline::build::flatten_object_fields_impl(fields, relations, schema);
  Own own{fields, false, pipeline::projection::readable_field_set(schema, env.ctx, env.registry), {}, {}};
  if (level == Level::Lookup) {
    for (const auto& selection : relations) {
      if (!schema.relations.contains(selection.first)) own.names.push_back(selection.first);
    }
  }
  own.every_field = pipeline::projection::reads_every_field(fields, schema);
  own.index();
  return own;
}

// Makes the level's read fetch the join key `name`. When the caller's own
// selection did not fetch it, returns what the merge removes once it has
// joined, so the caller gets what one source would have returned: the whole
// top-level field, unless the caller selected something else inside it. A
// key the context may not read is fetched as the plan's own (one source's
// lookup joins through it too) and always removed: the caller never sees it.
// So is a key that reaches the level's hidden join field `hidden`, "_id"
// included, whose field the merge takes away whole.
std::optional<std::string> fetch_join_key(Fetched& fields, Fetched& join_keys, const Own& own,
                                          const schema::Schema& schema, std::string_view name,
                                          std::string_view hidden) {
  if (name.empty()) return std::nullopt;
  const bool hidden_key = rbac::reaches_hidden_join(schema, name, hidden);
  if (name == "_id" && !hidden_key) return std::nullopt;
  if (hidden_key || !pipeline::projection::is_readable_key(schema, own.readable, name)) {
    if (!join_keys.lists(name)) join_keys.add(name);
    const std::string_view top = first_segment(name);
    return std::string(!hidden_key && pipeline::projection::is_readable_key(schema, own.readable, top) ? name : top);
  }
  if (own.every_field || own.selects(name)) return std::nullopt;
  fields.ensure(name);
  // A selected path inside the key ("ref.name" beside the key "ref") comes
  // back whole with the key: removing the key would take it away.
  if (own.selects_within(name)) return std::nullopt;
  // Another field selected inside the key's top-level field stays.
  const std::string_view top = first_segment(name);
  return std::string(own.selects_within(top) ? name : top);
}

}  // namespace

void ensure_field(std::vector<std::string>& fields, std::string_view name) { Fetched(fields).ensure(name); }

Status walk(const WalkEnv& env, std::string_view model, Level level, std::vector<std::string>& fields,
            RelList& relations, std::vector<std::string>& join_keys, std::string_view hidden,
            std::vector<std::string>& path, Cuts& out) {
  if (path.size() > pipeline::ast::kMaxRelationDepth) return fail(std::string(kRelationsTooDeep));
  if (stack::exhausted()) return stack::exhausted_failure();
  auto entry = env.registry.get_entry(model);
  if (!entry) return std::move(entry).failure();
  const schema::Schema& schema = entry.value()->schema;
  auto parent_at = chosen_of(env, schema.name);
  if (!parent_at) return std::move(parent_at).failure();
  const schema::Location& parent_location = *parent_at.value();
  const Own own = own_selection(env, level, fields, relations, schema);
  Fetched fetched(fields);
  Fetched fetched_anyway(join_keys);
  // Cut or not, a shadowed selection's documents would be overwritten.
  pipeline::ast::drop_shadowed(relations);

  // The selections that stay close up behind the ones cut, in one pass: a
  // level may cut thousands.
  std::size_t kept = 0;
  auto keep = [&relations, &kept](std::size_t i) {
    if (kept != i) relations[kept] = std::move(relations[i]);
    ++kept;
  };
  for (std::size_t i = 0; i < relations.size(); ++i) {
    auto def = schema.relations.find(relations[i].first);
    if (def == schema.relations.end() || def->second.model.empty()) {
      keep(i);
      continue;
    }
    const schema::RelationDef& rel = def->second;
    auto target = env.registry.get_entry(rel.model);
    if (!target) return std::move(target).failure();
    auto child_at = chosen_of(env, rel.model);
    if (!child_at) return std::move(child_at).failure();
    const schema::Location& child_location = *child_at.value();

    pipeline::ast::RelAst& sub = relations[i].second;
    const bool cut = !select::compatible(parent_location, child_location, env.sources);
    const std::string_view child_hidden = rbac::hidden_join_field(env.registry.policy(), schema, env.ctx,
                                                                  rel.localField, rel.foreignField, hidden);
    // A cut relation's selection becomes a unit's read.
    const schema::Schema& target_schema = target.value()->schema;
    std::optional<Own> child_own;
    if (cut) child_own.emplace(own_selection(env, Level::UnitRead, sub.fields, sub.relations, target_schema));
    {
      // Everything below is cut before this relation is decided, so its
      // units and edges come first.
      PathGuard guard(path, relations[i].first);
      const Level below = cut ? Level::UnitRead : Level::Lookup;
      if (auto s = walk(env, rel.model, below, sub.fields, sub.relations, sub.join_keys, child_hidden, path, out);
          !s) {
        return s;
      }
    }
    if (!cut) {
      keep(i);
      continue;
    }
    if (rel.type != "one" && rel.type != "many") {
      return fail(fmt("跨源关系 {}.{} 的 cardinality 非法（须为 one/many，实际 {}）",
                      {schema.name, relations[i].first, debug_str(rel.type)}));
    }

    std::string name = std::move(relations[i].first);
    pipeline::ast::RelAst cut_rel = std::move(sub);
    EdgeSpec edge;
    edge.drop_local = fetch_join_key(fetched, fetched_anyway, own, schema, rel.localField, hidden);
    edge.local_array = pipeline::lookup::is_array_local_field(schema, rel.localField);

    note_child_paging(env, schema.name, name, cut_rel.params, out.degraded);
    UnitSpec unit;
    unit.key = std::to_string(out.units.size() + 1);
    unit.location = child_location;
    unit.location.role.reset();
    unit.location.priority.reset();
    unit.model = rel.model;
    unit.ast.model = rel.model;
    unit.ast.fields = std::move(cut_rel.fields);
    unit.ast.relations = std::move(cut_rel.relations);
    unit.ast.params = std::move(cut_rel.params);
    unit.ast.join_keys = std::move(cut_rel.join_keys);
    unit.ast.hidden_join = std::string(child_hidden);
    // A foreign key the context may not read through this link is dropped
    // even where the selection names it.
    Fetched unit_fields(unit.ast.fields);
    Fetched unit_anyway(unit.ast.join_keys);
    edge.drop_foreign =
        fetch_join_key(unit_fields, unit_anyway, *child_own, target_schema, rel.foreignField, child_hidden);
    unit.depth = path.size();

    edge.parent = schema.name;
    edge.rel = std::move(name);
    edge.local = rel.localField;
    edge.foreign = rel.foreignField;
    edge.cardinality = rel.type;
    edge.path = path;
    edge.key = unit.key;
    out.units.push_back(std::move(unit));
    out.edges.push_back(std::move(edge));
  }
  relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(kept), relations.end());
  return ok_status();
}

void detect_cross_source_sort(const pipeline::ast::Ast& root, const Json& params, const std::vector<EdgeSpec>& edges,
                              Json::array_t& degraded) {
  std::unordered_set<std::string_view> cut;
  for (const auto& edge : edges) {
    if (edge.path.empty()) cut.insert(edge.rel);
  }
  if (cut.empty()) return;
  const Json* sort = pipeline::ast::resolve_param(root.params, "sort", params);
  if (sort == nullptr) return;
  // The array form names its keys as the object form does; a sort of another
  // shape the planner refuses.
  auto keys = types::sort_paths(*sort);
  if (!keys) return;
  for (const std::string_view key : keys.value()) {
    const std::string_view first = key.substr(0, key.find('.'));
    if (!cut.contains(first)) continue;
    degraded.push_back(degraded_notice("crossSourceSort", fmt("跨源排序无法下推: {}", {key}),
                                       "排序改用本源字段，或由 Host 在内存 join 后自行排序"));
  }
}

}  // namespace orvane::federation::plan::route
