// Projections of a query's root model.
#include "pipeline/projection.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/query_checks.hpp"
#include "rbac.hpp"
#include "schema/reach.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::projection {

namespace {

using Names = std::set<std::string, std::less<>>;

bool is_declared(const schema::Schema& schema, std::string_view name) {
  return schema.fields.find(name) != schema.fields.end();
}


bool is_relation_or_compute(const schema::Schema& schema, std::string_view root) {
  return schema.relations.find(root) != schema.relations.end() || schema.compute(root) != nullptr;
}

// The name a dependency contributes: a relation written with a nested
// selection ("author { name }") contributes the relation's name.
std::string_view dependency_name(std::string_view dep) {
  const auto brace = dep.find('{');
  if (brace == std::string_view::npos) return dep;
  return trim_unicode_space(dep.substr(0, brace));
}

// Whether a selected relation-aggregate compute joins related documents that
// hold something the context may not read: its lookup keeps them whole under
// a working name ("_<compute>") beside the root's fields, and only a
// projection takes that out of the documents returned.
bool compute_joins_unreadable(const ast::Ast& ast, const schema::Schema& schema, const permission::Context* ctx,
                              const schema::registry::Registry& registry) {
  if (ctx == nullptr || ctx->internal) return false;
  for (std::string_view name : checks::computes_named(schema, ast.fields)) {
    const schema::ComputeDef& def = *schema.compute(name);
    if (!def.agg || !def.agg->is_object() || def.agg->empty() || !def.agg->begin()->is_string()) continue;
    const std::string& path = def.agg->begin()->get_ref<const std::string&>();
    if (checks::joins_unreadable(registry, schema, ctx, path, ast.hidden_join)) return true;
  }
  return false;
}

}  // namespace

rbac::ReadableNames readable_field_set(const schema::Schema& schema, const permission::Context* ctx,
                                       const schema::registry::Registry& registry) {
  return rbac::ReadableNames(registry.policy(), schema, ctx);
}

bool is_readable_key(const schema::Schema& schema, const rbac::ReadableNames& allowed, std::string_view key) {
  if (!allowed.narrows() || key == "_id") return true;
  const std::string_view root = types::root_segment(key);
  if (is_relation_or_compute(schema, root)) return true;
  // A declared root must be readable, and so must the field whose SQL
  // column the whole key reaches under another spelling.
  const std::string* column = schema::column_field(schema, key);
  return (!is_declared(schema, root) || allowed.field(root)) && (column == nullptr || allowed.field(*column));
}

void keep_readable(Json& projection, const schema::Schema& schema, const rbac::ReadableNames& allowed) {
  if (!allowed.narrows()) return;
  for (auto it = projection.begin(); it != projection.end();) {
    it = is_readable_key(schema, allowed, it.key()) ? std::next(it) : projection.erase(it);
  }
}

void drop_hidden_join(Json& projection, const schema::Schema& schema, std::string_view hidden) {
  if (hidden.empty()) return;
  for (auto it = projection.begin(); it != projection.end();) {
    it = it.key() != "_id" && rbac::reaches_hidden_join(schema, it.key(), hidden) ? projection.erase(it)
                                                                                   : std::next(it);
  }
}

void add_join_keys(Json& projection, std::span<const std::string> join_keys) {
  for (const auto& key : join_keys) projection[key] = 1;
}

std::optional<Json> every_readable_field(const schema::Schema& schema, const rbac::ReadableNames& allowed) {
  if (allowed.every_field()) return std::nullopt;
  return every_field_listed(schema, allowed);
}

Json every_field_listed(const schema::Schema& schema, const rbac::ReadableNames& allowed) {
  Json p = Json::object();
  p["_id"] = 1;
  for (const auto& [name, def] : schema.fields) {
    if (allowed.field(name)) p[name] = 1;
  }
  return p;
}

bool reads_every_field(std::span<const std::string> fields, const schema::Schema& schema) {
  for (const auto& f : fields) {
    if (schema.compute(f) == nullptr && is_declared(schema, types::root_segment(f))) return false;
  }
  return true;
}

std::optional<Json> build_projection(const ast::Ast& ast, const schema::Schema& schema,
                                     const permission::Context* ctx, const schema::registry::Registry& registry) {
  const rbac::ReadableNames allowed = readable_field_set(schema, ctx, registry);
  Names plain, parents;
  // Requested keys in the order taken; a whole field later drops its paths.
  std::vector<std::string> selected;
  for (const auto& f : ast.fields) {
    if (schema.compute(f) != nullptr) continue;
    const auto dot = f.find('.');
    if (dot == std::string::npos) {
      if (!is_declared(schema, f)) continue;
      selected.push_back(f);
      plain.insert(f);
      continue;
    }
    const std::string_view root = std::string_view(f).substr(0, dot);
    if (!is_declared(schema, root)) continue;
    parents.emplace(root);
    if (!plain.contains(root)) selected.push_back(f);
  }
  // A selection without a declared field means every field: for a context
  // that may read only some, every field it may read.
  std::optional<Json> every;
  if (selected.empty()) {
    every = every_readable_field(schema, allowed);
    // A unit reached through a hidden link reads in part whatever the rules
    // say, so its documents carry no more than the fields listed.
    if (!every && !ast.hidden_join.empty()) every = every_field_listed(schema, allowed);
    if (!every && compute_joins_unreadable(ast, schema, ctx, registry)) every = every_field_listed(schema, allowed);
    if (!every) return std::nullopt;
  }

  Json p = every ? std::move(*every) : Json::object();
  p["_id"] = 1;
  for (const auto& key : selected) {
    const std::string_view root = types::root_segment(key);
    // A whole field requested before or after its paths wins over them.
    if (key.size() != root.size() && plain.contains(root)) continue;
    p[key] = 1;
  }

  for (const auto& [name, def] : schema.computes) {
    if (!def.fn && !def.asyncFn) continue;
    for (const auto& dep : def.depends) {
      // Widening a requested path to its whole object field is not needed.
      if (parents.contains(dep)) continue;
      const std::string_view contributed = dependency_name(dep);
      if (contributed.empty()) continue;
      p.emplace(std::string(contributed), 1);
    }
  }
  for (const auto& f : ast.fields) {
    const auto* def = schema.compute(f);
    if (def != nullptr && def->agg && !def->fn && !def->asyncFn) p.emplace(f, 1);
  }
  for (const auto& rel : ast.relations) p.emplace(rel.first, 1);

  keep_readable(p, schema, allowed);
  // The hidden join field is one of the unit's join keys, put back below
  // for the merge, which removes it.
  drop_hidden_join(p, schema, ast.hidden_join);
  add_join_keys(p, ast.join_keys);
  return p;
}

std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const schema::Schema& schema,
                                              const permission::Context* ctx,
                                              const schema::registry::Registry& registry) {
  Json p = Json::object();
  p["_id"] = 1;
  bool added = false;
  for (const auto& f : ast.fields) {
    if (f == "_id" || !is_declared(schema, f)) continue;
    p[f] = 1;
    added = true;
  }
  if (!added) return std::nullopt;
  keep_readable(p, schema, readable_field_set(schema, ctx, registry));
  return p;
}

}  // namespace orvane::pipeline::projection
