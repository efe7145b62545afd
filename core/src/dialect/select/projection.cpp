// Projections of SQL reads (a find's, a $project stage's, a relation
// lookup's), read as the local evaluator reads them: which declared columns
// a statement selects and what row restoration keeps of their values.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "dialect/column.hpp"
#include "dialect/ident.hpp"
#include "dialect/select.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::select {

namespace {

Fail not_a_flag(const std::string& key, const Json& v, bool stage) {
  if (stage) return fail(fmt("SQL 后端不支持 $project 的计算成员 \"{}\"：{}（拒绝静默忽略）", {key, compact(v)}));
  if (v.is_number()) return fail(fmt("投影值必须是 0/1 或 false/true，收到 {}", {compact(v)}));
  return fail(fmt("不支持的投影形态: {}（本地求值器仅支持包含/排除，拒绝静默）", {compact(v)}));
}

bool is_compute(const schema::Schema& model, std::string_view name) {
  for (const auto& [compute, def] : model.computes) {
    if (compute == name) return true;
  }
  return false;
}

}  // namespace

bool Projection::keeps(std::string_view name) const {
  const bool listed = names.find(name) != names.end();
  return inclusion ? listed : !listed;
}

namespace {

// How much of the value at `rest` (below a field) paths kept or dropped
// leave: a kept path at or above it keeps it whole, one below keeps a part.
Projection::Reach reach_below(std::string_view rest, const std::vector<std::string>& paths, bool kept) {
  Projection::Reach out = kept ? Projection::Reach::None : Projection::Reach::Whole;
  for (const std::string& p : paths) {
    const bool above = rest == p || (rest.size() > p.size() && rest.starts_with(p) && rest[p.size()] == '.');
    const bool below = p.size() > rest.size() && p.starts_with(rest) && p[rest.size()] == '.';
    if (above) return kept ? Projection::Reach::Whole : Projection::Reach::None;
    if (below) out = Projection::Reach::Part;
  }
  return out;
}

}  // namespace

Projection::Reach Projection::reach(const schema::Schema& model, std::string_view path) const {
  const std::string_view head = types::root_segment(path);
  if (head == "_id") return id ? Reach::Whole : Reach::None;
  for (const OutputField& f : fields) {
    if (f.name != head) continue;
    if (f.keep.empty() && f.drop.empty()) return Reach::Whole;
    if (head.size() == path.size()) return Reach::Part;
    const std::string_view rest = path.substr(head.size() + 1);
    return f.keep.empty() ? reach_below(rest, f.drop, false) : reach_below(rest, f.keep, true);
  }
  // A declared field the projection does not output is gone.
  if (model.fields.find(head) != model.fields.end()) return Reach::None;
  return keeps(head) ? Reach::Whole : Reach::None;
}

filter::ColumnResolver readable_columns(const schema::Schema& model, const Projection* projection) {
  if (projection == nullptr) return col_fn(model);
  return [&model, projection](std::string_view key) -> std::optional<ColumnRef> {
    if (projection->reach(model, key) != Projection::Reach::Whole) return std::nullopt;
    return field_column_ref(model, key);
  };
}

Result<Projection> read_projection(const schema::Schema& model, const Json* projection, bool stage) {
  Projection out;
  if (projection == nullptr || projection->is_null()) {
    out.fields.reserve(model.fields.size());
    for (const auto& [name, def] : model.fields) {
      if (name != "_id") out.fields.push_back(OutputField{name, {}, {}});
    }
    return out;
  }
  if (!projection->is_object()) {
    if (stage) return fail(fmt("$project 需要对象，收到 {}", {types::json_type_name(*projection)}));
    return fail(fmt("投影必须是对象，收到 {}", {types::json_type_name(*projection)}));
  }
  std::optional<bool> id_rule;
  std::vector<const std::string*> included, excluded;
  included.reserve(projection->size());
  for (auto it = projection->begin(); it != projection->end(); ++it) {
    auto flag = types::projection_flag(*it);
    if (!flag) return not_a_flag(it.key(), *it, stage);
    if (it.key() == "_id") {
      id_rule = *flag;
    } else {
      (*flag ? included : excluded).push_back(&it.key());
    }
  }
  if (!included.empty() && !excluded.empty()) return fail("投影不允许同时包含与排除字段（`_id` 除外）");
  out.inclusion = !included.empty() || (excluded.empty() && id_rule.value_or(false));
  out.id = id_rule.value_or(true);

  // Per declared field: listed whole, or the paths below its JSON value.
  // The keys come in ascending order, so the whole ones do too.
  std::vector<std::string_view> whole;
  std::map<std::string_view, std::vector<std::string>, std::less<>> paths;
  for (const std::string* key : out.inclusion ? included : excluded) {
    if (auto st = check_field_name(model, *key); !st) return std::move(st).failure();
    const std::string_view head = types::root_segment(*key);
    auto field = model.fields.find(head);
    if (field != model.fields.end() && head != "_id") {
      if (head.size() == key->size()) {
        whole.push_back(head);
      } else if (schema::is_json_type(field->second.type)) {
        paths[head].push_back(key->substr(head.size() + 1));
      }
      // A path below a scalar field reaches nothing in a stored row.
      continue;
    }
    if (head.size() == key->size() && (model.relations.contains(*key) || is_compute(model, *key))) {
      out.names.insert(*key);
      continue;
    }
    return fail(fmt("SQL 后端不支持投影字段 \"{}\"（未声明字段；D2：绝不静默返回残缺结果）", {*key}));
  }
  if (out.inclusion) {
    // The listed fields alone, merged in the field map's (ascending) order:
    // no walk over every field of a wide model. A field listed whole keeps
    // it whole, whatever paths below it are listed too.
    out.fields.reserve(whole.size() + paths.size());
    auto w = whole.begin();
    auto p = paths.begin();
    while (w != whole.end() || p != paths.end()) {
      if (p == paths.end() || (w != whole.end() && *w <= p->first)) {
        if (p != paths.end() && *w == p->first) ++p;
        out.fields.push_back(OutputField{std::string(*w++), {}, {}});
      } else {
        out.fields.push_back(OutputField{std::string(p->first), std::move(p->second), {}});
        ++p;
      }
    }
    return out;
  }
  out.fields.reserve(model.fields.size());
  for (const auto& [name, def] : model.fields) {
    if (name == "_id") continue;
    const bool listed = std::binary_search(whole.begin(), whole.end(), std::string_view(name));
    auto sub = paths.empty() ? paths.end() : paths.find(name);
    if (!listed) {
      out.fields.push_back(OutputField{name, {}, sub != paths.end() ? std::move(sub->second) : std::vector<std::string>{}});
    }
  }
  return out;
}

ir::RowCol field_row_col(const schema::Schema& model, const OutputField& field, std::string alias,
                         std::vector<std::string> path) {
  ir::RowCol rc = ir::RowCol::scalar(std::move(alias), std::move(path));
  auto def = model.fields.find(field.name);
  if (def == model.fields.end()) return rc;
  const std::string& type = def->second.type;
  if (schema::is_json_type(type)) {
    rc.json = true;
    rc.keep = field.keep;
    rc.drop = field.drop;
  } else {
    rc.bool_ = is_bool_type(type);
  }
  return rc;
}

}  // namespace orvane::dialect::select
