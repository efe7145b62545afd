// Injection of the dependencies of asynchronous computed fields into a query,
// and their stripping from its results.
#include "computes/inject.hpp"

#include <algorithm>
#include <set>

#include "computes/cache.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "text.hpp"

namespace orvane::computes::inject {

namespace {

constexpr std::string_view kAll = "__all__";

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

enum class DepKind { Skip, Selection, Relation, Field };

struct Dep {
  DepKind kind;
  std::string_view text;  // trimmed; points into the cache's entry
};

Dep classify(std::string_view entry, const schema::Schema& schema) {
  const std::string_view text = trim_unicode_space(entry);
  if (text.empty() || text == "_id") return {DepKind::Skip, text};
  if (text.find('{') != std::string_view::npos) return {DepKind::Selection, text};
  if (schema.relations.find(text) != schema.relations.end()) return {DepKind::Relation, text};
  return {DepKind::Field, text};
}

// Calls `visit` with every classified entry of the asynchronous computed
// fields, in compute order and declared order; stops at its first failure.
template <class Visit>
Status for_each_dep(const cache::Cache& cache, const schema::Schema& schema, Visit&& visit) {
  for (const auto& entry : cache.async_entries) {
    for (const auto& raw : entry.depends) {
      if (auto st = visit(classify(raw, schema)); !st) return st;
    }
  }
  return ok_status();
}

const pipeline::ast::RelAst* find_rel(const pipeline::ast::RelList& relations, std::string_view name) {
  for (const auto& rel : relations) {
    if (rel.first == name) return &rel.second;
  }
  return nullptr;
}

// Removes the member at a dotted path, walking objects only.
void erase_path(Json& item, std::string_view path) {
  Json* at = &item;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    auto it = at->find(path.substr(0, dot));
    if (it == at->end() || !it->is_object()) return;
    at = &*it;
    path.remove_prefix(dot + 1);
  }
  at->erase(std::string(path));
}

Json names_to_value(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

}  // namespace

Json RelDep::to_value() const { return Json{{"fields", names_to_value(fields)}, {"name", name}}; }

Json InjectInfo::to_value() const {
  Json inner = Json::object();
  if (!relations.empty()) {
    Json rels = Json::object();
    for (const auto& [name, injected] : relations) {
      rels[name] = injected.kind == Injected::Kind::All ? Json(kAll) : names_to_value(injected.fields);
    }
    inner["relations"] = std::move(rels);
  }
  if (!fields.empty()) inner["fields"] = names_to_value(fields);
  return Json{{"inject", std::move(inner)}};
}

InjectInfo InjectInfo::from_value(const Json& value) {
  InjectInfo info;
  const Json* wrapped = value.is_object() ? member(value, "inject") : nullptr;
  const Json& body = wrapped != nullptr ? *wrapped : value;
  if (!body.is_object()) return info;
  if (const Json* rels = member(body, "relations"); rels != nullptr && rels->is_object()) {
    for (const auto& [name, v] : rels->items()) {
      if (v.is_array()) {
        std::vector<std::string> names;
        names.reserve(v.size());
        for (const auto& e : v) names.push_back(e.is_string() ? e.get<std::string>() : std::string());
        info.relations.emplace_back(name, Injected::of_fields(std::move(names)));
      } else if (v.is_string() && v.get_ref<const std::string&>() == kAll) {
        info.relations.emplace_back(name, Injected::all());
      }
    }
  }
  if (const Json* fields = member(body, "fields"); fields != nullptr && fields->is_array()) {
    for (const auto& e : *fields) {
      if (e.is_string()) info.fields.push_back(e.get<std::string>());
    }
  }
  return info;
}

RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name) {
  for (auto& dep : deps) {
    if (dep.name == name) return dep;
  }
  deps.push_back(RelDep{std::string(name), {}});
  return deps.back();
}

Result<std::vector<RelDep>> collect_rel_deps(const schema::Schema& schema) {
  const auto cache = cache::compute_entries(schema);
  std::vector<RelDep> deps;
  auto st = for_each_dep(cache, schema, [&](const Dep& dep) -> Status {
    if (dep.kind == DepKind::Relation) {
      dep_slot(deps, dep.text);
    } else if (dep.kind == DepKind::Selection) {
      auto parsed = pipeline::parse::parse_gql(dep.text);
      if (!parsed) return std::move(parsed).failure();
      // Only the root's own fields count; relations nested in the text are
      // not followed.
      if (schema.relations.find(parsed->model) == schema.relations.end()) return ok_status();
      auto& slot = dep_slot(deps, parsed->model);
      for (auto& f : parsed->fields) {
        if (f != "_id" && !contains(slot.fields, f)) slot.fields.push_back(std::move(f));
      }
    }
    return ok_status();
  });
  if (!st) return std::move(st).failure();
  return deps;
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields,
                                            const pipeline::ast::RelList& relations,
                                            const schema::Schema& schema) {
  const auto cache = cache::compute_entries(schema);
  std::vector<std::string> added;
  if (cache.async_entries.empty()) return added;
  // A selection of every field holds every dependency already; a name added
  // to it would narrow it to that name. Object fields selected in part
  // ("addr { city }") still stand among the relations here.
  const bool selects_object_part = std::any_of(relations.begin(), relations.end(), [&](const auto& rel) {
    return schema.fields.find(rel.first) != schema.fields.end();
  });
  if (!selects_object_part && pipeline::projection::reads_every_field(fields, schema)) return added;
  const std::size_t selected = fields.size();  // the caller's own names come first
  // Fields depended on whole: a sub-field dependency of one of them is
  // already served, and injecting it too would trim the field to it.
  std::set<std::string_view, std::less<>> whole;
  (void)for_each_dep(cache, schema, [&](const Dep& dep) -> Status {
    if (dep.kind == DepKind::Field && dep.text.find('.') == std::string_view::npos) whole.insert(dep.text);
    return ok_status();
  });
  const auto caller_selects_part = [&](std::string_view head) {
    if (find_rel(relations, head) != nullptr) return true;
    return std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(selected),
                       [&](const std::string& f) {
                         return f.size() > head.size() && f.compare(0, head.size(), head) == 0 &&
                                f[head.size()] == '.';
                       });
  };
  (void)for_each_dep(cache, schema, [&](const Dep& dep) -> Status {
    if (dep.kind != DepKind::Field || contains(fields, dep.text)) return ok_status();
    const std::size_t dot = dep.text.find('.');
    if (dot == std::string_view::npos) {
      fields.emplace_back(dep.text);
      added.emplace_back(dep.text);
      return ok_status();
    }
    const std::string_view head = dep.text.substr(0, dot);
    if (contains(fields, head) || whole.contains(head)) return ok_status();
    // A sub-selection of an object field becomes "head.sub" names when the
    // query is flattened, so a sub-field it names is selected already.
    if (const auto* sub = find_rel(relations, head); sub != nullptr && contains(sub->fields, dep.text.substr(dot + 1))) {
      return ok_status();
    }
    fields.emplace_back(dep.text);
    // Where the caller selected other paths of the field, only the injected
    // path may go; where it selected nothing of it, the whole field goes.
    std::string strip(caller_selects_part(head) ? dep.text : head);
    if (!contains(added, strip)) added.push_back(std::move(strip));
    return ok_status();
  });
  return added;
}

InjectInfo inject_into_ast(pipeline::ast::RelList& relations, const std::vector<RelDep>& deps) {
  InjectInfo info;
  for (const auto& dep : deps) {
    auto existing = std::find_if(relations.begin(), relations.end(), [&](const auto& r) { return r.first == dep.name; });
    if (existing != relations.end()) {
      std::vector<std::string> appended;
      auto& selected = existing->second.fields;
      // The relation is read whole already.
      if (selected.empty()) continue;
      for (const auto& f : dep.fields) {
        if (contains(selected, f)) continue;
        selected.push_back(f);
        appended.push_back(f);
      }
      if (!appended.empty()) info.relations.emplace_back(dep.name, Injected::of_fields(std::move(appended)));
      continue;
    }
    pipeline::ast::RelAst rel;
    rel.fields = dep.fields;
    relations.emplace_back(dep.name, std::move(rel));
    info.relations.emplace_back(dep.name, Injected::all());
  }
  return info;
}

Result<InjectInfo> merge_depends_into_ast(pipeline::ast::RelList& relations, const schema::Schema& schema) {
  const bool has_async =
      std::any_of(schema.computes.begin(), schema.computes.end(), [](const auto& c) { return c.second.asyncFn; });
  if (!has_async) return InjectInfo{};
  auto deps = collect_rel_deps(schema);
  if (!deps) return std::move(deps).failure();
  if (deps->empty()) return InjectInfo{};
  return inject_into_ast(relations, *deps);
}

void strip_dep_injected(Json::array_t& items, const InjectInfo& info) {
  if (items.empty() || info.empty()) return;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    for (const auto& name : info.fields) erase_path(item, name);
    for (const auto& [name, injected] : info.relations) {
      if (injected.kind == Injected::Kind::All) {
        item.erase(name);
        continue;
      }
      auto it = item.find(name);
      if (it == item.end()) continue;
      const auto& fields = injected.fields;  // clang 14 cannot capture a structured binding
      const auto strip_from = [&fields](Json& related) {
        if (!related.is_object()) return;
        for (const auto& f : fields) related.erase(f);
      };
      if (it->is_array()) {
        for (auto& element : *it) strip_from(element);
      } else {
        strip_from(*it);
      }
    }
  }
}

}  // namespace orvane::computes::inject
