// Projection. Included paths are gathered into one tree and walked together,
// so two paths through the same array keep both of their fields in every
// element instead of the later path's array replacing the earlier one.
#include "local/value/projection.hpp"

#include <map>
#include <string>
#include <vector>

#include "local/depth.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "text.hpp"

namespace orvane::local::value {

namespace {

// The included paths below one point of the document.
struct PathTree {
  bool whole = false;  // a path ends here: everything below is included
  // std::less<> lets lookups use string_view. The keys are views into the path texts, which must
  // outlive the tree.
  std::map<std::string_view, PathTree, std::less<>> children;

  void add(std::span<const std::string_view> segments) {
    PathTree* node = this;
    // Adding "a" and "a.b" marks "a" whole, and the whole mark wins over its children.
    for (std::string_view s : segments) node = &node->children[s];
    node->whole = true;
  }
};

Result<std::optional<Json>> project_tree(const Json& value, const PathTree& tree, Env& env) {
  DepthGuard guard(env.depth);
  // Too deep a document fails instead of recursing further.
  if (guard.exceeded()) return guard.failure();
  if (tree.whole) return std::optional<Json>(value);
  // The same tree applies to each element, and elements yielding nothing are dropped. The array
  // itself is always kept: {"a":[1]} with "a.b" gives {"a":[]}.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      auto part = project_tree(element, tree, env);
      if (!part) return part;
      if (*part) out.push_back(std::move(**part));
    }
    return std::optional<Json>(std::move(out));
  }
  // A scalar met before the path ends yields nothing.
  if (!value.is_object()) return std::optional<Json>();
  Json out = Json::object();
  for (const auto& [segment, child] : tree.children) {
    const Json* next = member(value, segment);
    if (next == nullptr) continue;
    auto part = project_tree(*next, child, env);
    if (!part) return part;
    if (*part) out[std::string(segment)] = std::move(**part);
  }
  // An object with no reached field yields nothing, so its parent drops the key.
  if (out.empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(out));
}

enum class IdRule { Unset, Include, Exclude };

}  // namespace

Result<Json> apply_projection(const Json& doc, const Json& projection) {
  Env env;
  return apply_projection(doc, projection, env);
}

Result<Json> apply_projection(const Json& doc, const Json& projection, Env& env) {
  if (!projection.is_object()) return fail(fmt("投影必须是对象，收到 {}", {type_name(projection)}));
  // An empty projection returns the document unchanged.
  if (projection.empty()) return doc;
  IdRule id_rule = IdRule::Unset;
  std::vector<std::string_view> included, excluded;
  for (auto it = projection.begin(); it != projection.end(); ++it) {
    const Json& v = *it;
    bool include;
    if (v.is_boolean()) {
      include = v.get<bool>();
    } else if (v.is_number()) {
      const double n = v.get<double>();
      // Numbers must be exactly 0 or 1, so 2 and 0.5 are rejected.
      if (n != 0.0 && n != 1.0) return fail(fmt("投影值必须是 0/1 或 false/true，收到 {}", {compact(v)}));
      include = n == 1.0;
    } else {
      return fail(fmt("不支持的投影形态: {}（本地求值器仅支持包含/排除，拒绝静默）", {compact(v)}));
    }
    const std::string& key = it.key();
    if (key == "_id") {
      id_rule = include ? IdRule::Include : IdRule::Exclude;
    } else {
      (include ? included : excluded).push_back(key);
    }
  }
  // `_id` may differ from the other fields, but the other fields must all include or all exclude.
  if (!included.empty() && !excluded.empty()) return fail("投影不允许同时包含与排除字段（`_id` 除外）");

  // Inclusion applies when fields are included, or when `_id` alone is included: {"_id":1} keeps
  // only `_id`.
  if (!included.empty() || (excluded.empty() && id_rule == IdRule::Include)) {
    Json out = Json::object();
    // `_id` is kept unless explicitly excluded, and it goes first in the result.
    if (id_rule != IdRule::Exclude) {
      if (const Json* id = member(doc, "_id")) out["_id"] = *id;
    }
    PathTree tree;
    for (std::string_view path : included) tree.add(split_path(path));
    if (!included.empty()) {
      auto part = project_tree(doc, tree, env);
      if (!part) return std::move(part).failure();
      if (*part) merge_into(out, std::move(**part));
    }
    return out;
  }

  // Exclusion copies the document and removes each path, entering arrays. An unset `_id` stays.
  Json out = doc;
  for (std::string_view path : excluded) remove_path(out, path);
  if (id_rule == IdRule::Exclude && out.is_object()) out.erase("_id");
  return out;
}

Result<std::optional<Json>> project_include(const Json& value, std::string_view path, Env& env) {
  return project_included(value, split_path(path), env);
}

Result<std::optional<Json>> project_included(const Json& value, std::span<const std::string_view> segments,
                                             Env& env) {
  PathTree tree;
  tree.add(segments);
  // The single-path and multi-path variants share one tree walk with the projection, so they cut
  // values the same way.
  return project_tree(value, tree, env);
}

Result<std::optional<Json>> project_paths(const Json& value, std::span<const std::string> paths, Env& env) {
  PathTree tree;
  for (const std::string& path : paths) tree.add(split_path(path));
  return project_tree(value, tree, env);
}

}  // namespace orvane::local::value
