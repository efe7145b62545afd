// Projections of a query's root model.
#include "pipeline/projection.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rbac.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::pipeline::projection {

namespace {

using Names = std::set<std::string, std::less<>>;

bool is_declared(const schema::Schema& schema, std::string_view name) {
  return schema.fields.find(name) != schema.fields.end();
}

const schema::ComputeDef* compute_named(const schema::Schema& schema, std::string_view name) {
  for (const auto& [compute, def] : schema.computes) {
    if (compute == name) return &def;
  }
  return nullptr;
}

// Drops the declared fields the context may not read; "_id", relation names,
// computes and undeclared names stay.
void remove_unreadable(Json& projection, const schema::Schema& schema, const permission::Context* ctx,
                       const schema::registry::Registry& registry) {
  if (ctx == nullptr) return;
  const auto& policy = registry.policy();
  const permission::NameSet allowed = rbac::overlay_readable_fields(
      policy, schema.name, ctx, permission::get_readable_fields(policy.roleRules, schema, ctx));
  if (!allowed) return;
  for (auto it = projection.begin(); it != projection.end();) {
    const std::string_view root = types::root_segment(it.key());
    if (it.key() != "_id" && is_declared(schema, root) && !allowed->contains(root)) {
      it = projection.erase(it);
    } else {
      ++it;
    }
  }
}

// The name a dependency contributes: a relation written with a nested
// selection ("author { name }") contributes the relation's name.
std::string_view dependency_name(std::string_view dep) {
  const auto brace = dep.find('{');
  if (brace == std::string_view::npos) return dep;
  return trim_unicode_space(dep.substr(0, brace));
}

}  // namespace

bool reads_every_field(std::span<const std::string> fields, const schema::Schema& schema) {
  for (const auto& f : fields) {
    if (compute_named(schema, f) == nullptr && is_declared(schema, types::root_segment(f))) return false;
  }
  return true;
}

std::optional<Json> build_projection(const ast::Ast& ast, const schema::Schema& schema,
                                     const permission::Context* ctx, const schema::registry::Registry& registry) {
  if (reads_every_field(ast.fields, schema)) return std::nullopt;

  Names plain, parents;
  // Requested keys in the order taken; a whole field later drops its paths.
  std::vector<std::string> selected;
  for (const auto& f : ast.fields) {
    if (compute_named(schema, f) != nullptr) continue;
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

  Json p = Json::object();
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
    const auto* def = compute_named(schema, f);
    if (def != nullptr && def->agg && !def->fn && !def->asyncFn) p.emplace(f, 1);
  }
  for (const auto& rel : ast.relations) p.emplace(rel.first, 1);

  remove_unreadable(p, schema, ctx, registry);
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
  remove_unreadable(p, schema, ctx, registry);
  return p;
}

}  // namespace orvane::pipeline::projection
