// The document-by-document stages of the local pipeline.
#include "local/pipeline/stages.hpp"

#include <string>
#include <utility>
#include <vector>

#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/value/expr.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "local/value/projection.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::local::pipeline {

namespace {

using value::type_name;

// Builds the refusal for a stage whose argument is not an object, naming the stage and the JSON
// type it received.
Fail needs_object(std::string_view stage, const Json& v) {
  return fail(fmt("{} 需要对象，收到 {}", {stage, type_name(v)}));
}

// $project with computed members: inclusions as in a projection, then each
// computed member evaluated against the input document under its literal
// name.
struct ComputedProjection {
  Json inclusions = Json::object();  // the inclusion paths with the `_id` rule, as a projection object
  bool has_inclusions = false;
  bool keep_id = true;
  // Each pair keeps a view of a key in `spec` and a pointer to its value, so `spec` must outlive
  // this struct; apply_project uses both within one call.
  std::vector<std::pair<std::string_view, const Json*>> computed;
};

// Any value that projection_flag cannot read as a flag becomes a computed member. An `_id` flag
// sets keep_id and goes into inclusions. A true flag on another field adds an inclusion. A false
// flag on another field is only noted, since output without inclusions starts from `_id` alone.
Result<ComputedProjection> read_computed(const Json& spec) {
  ComputedProjection p;
  bool has_exclusions = false;
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    const std::string& key = it.key();
    auto flag = types::projection_flag(*it);
    if (!flag) {
      p.computed.emplace_back(key, &*it);
    } else if (key == "_id") {
      p.keep_id = *flag;
      p.inclusions["_id"] = *flag;
    } else if (*flag) {
      p.inclusions[key] = true;
      p.has_inclusions = true;
    } else {
      has_exclusions = true;
    }
  }
  // For example {a: 1, b: 0} is refused, while {_id: 0, a: 1} passes.
  if (p.has_inclusions && has_exclusions) return fail("投影不允许同时包含与排除字段（`_id` 除外）");
  return p;
}

// Computed members are evaluated against the input `doc`, not against `out`, so one computed
// member never sees another's result. A computed name equal to an included field replaces the
// included value.
Result<Json> project_computed(const Json& doc, const ComputedProjection& p, Scope& scope) {
  Json out = Json::object();
  if (p.has_inclusions) {
    auto included = value::apply_projection(doc, p.inclusions, scope.env);
    if (!included) return included;
    out = std::move(included).value();
  } else if (p.keep_id) {
    if (const Json* id = member(doc, "_id")) out["_id"] = *id;
  }
  for (const auto& [name, expression] : p.computed) {
    auto v = value::eval_expr(*expression, doc, scope);
    if (!v) return v;
    out[std::string(name)] = std::move(v).value();
  }
  return out;
}

}  // namespace

Result<std::uint64_t> usize_of(std::string_view label, const Json& value) {
  auto n = types::stage_count(label, value);
  if (!n) return std::move(n).failure();
  return static_cast<std::uint64_t>(*n);
}

// Compacts in place while keeping order. `kept` trails `i`, and each matching row moves down to
// `kept`. For rows [A, B, C] where only B fails, A stays at 0, C moves to 1, and the resize leaves
// two rows. The first filter failure abandons the whole stage.
template <class List>
Result<List> apply_match(List rows, const Json& filter, Scope& scope) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto m = filter::matches_in(doc_of(rows[i]), filter, scope);
    if (!m) return std::move(m).failure();
    if (!*m) continue;
    // Skipping the move when kept == i avoids moving a row onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

// For five rows, a skip of 2 erases the first two and leaves three; a skip of 7 returns an empty
// list. The cast is in range because it runs only when n is below the size.
template <class List>
Result<List> apply_skip(List rows, const Json& value) {
  auto n = usize_of("$skip", value);
  if (!n) return std::move(n).failure();
  if (*n >= rows.size()) return List{};
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*n));
  return rows;
}

template <class List>
Result<List> apply_limit(List rows, const Json& value) {
  auto n = usize_of("$limit", value);
  if (!n) return std::move(n).failure();
  if (*n < rows.size()) rows.resize(static_cast<std::size_t>(*n));
  return rows;
}

// The templates are defined only here, so these explicit instantiations are the only List types
// callers can link against; another type needs its own lines.
template Result<Rows> apply_match(Rows, const Json&, Scope&);
template Result<DocRefs> apply_match(DocRefs, const Json&, Scope&);
template Result<Rows> apply_skip(Rows, const Json&);
template Result<DocRefs> apply_skip(DocRefs, const Json&);
template Result<Rows> apply_limit(Rows, const Json&);
template Result<DocRefs> apply_limit(DocRefs, const Json&);

Result<Rows> apply_project(Rows rows, const Json& spec, Scope& scope) {
  // The shape is judged when a document reaches the stage.
  if (rows.empty()) return rows;
  if (!spec.is_object()) return needs_object("$project", spec);
  // An empty spec object leaves every document unchanged.
  if (spec.empty()) return rows;
  // The spec is classified once for all documents. If every value is a flag, it goes to
  // apply_projection as written; otherwise read_computed splits it.
  bool only_flags = true;
  for (const Json& v : spec) {
    if (!types::projection_flag(v)) only_flags = false;
  }
  if (only_flags) {
    for (Json& doc : rows) {
      auto shaped = value::apply_projection(doc, spec, scope.env);
      if (!shaped) return std::move(shaped).failure();
      doc = std::move(shaped).value();
    }
    return rows;
  }
  auto p = read_computed(spec);
  if (!p) return std::move(p).failure();
  for (Json& doc : rows) {
    auto shaped = project_computed(doc, *p, scope);
    if (!shaped) return std::move(shaped).failure();
    doc = std::move(shaped).value();
  }
  return rows;
}

// A leading '$' is dropped, so "$tags" and "tags" name the same field.
Result<Rows> apply_unwind(Rows rows, const Json& spec) {
  if (!spec.is_object()) return needs_object("$unwind", spec);
  const Json* path_value = member(spec, "path");
  if (path_value == nullptr || !path_value->is_string()) return fail("$unwind 缺少 path");
  std::string_view path = path_value->get_ref<const std::string&>();
  if (path.starts_with('$')) path.remove_prefix(1);
  bool preserve = false;
  if (const Json* p = member(spec, "preserveNullAndEmptyArrays")) {
    if (!p->is_boolean()) {
      return fail(fmt("$unwind.preserveNullAndEmptyArrays 必须是布尔，收到 {}", {type_name(*p)}));
    }
    preserve = p->get<bool>();
  }
  Rows out;
  // The output can hold more documents than the input, since each array element yields one
  // document.
  out.reserve(rows.size());
  for (Json& doc : rows) {
    // Three cases. A non-empty array yields one document per element, for example {tags: [1, 2]}
    // becomes {tags: 1} and {tags: 2}. A missing field, null or an empty array drops the document
    // unless preserve is set, in which case the path is removed. Any other value passes the
    // document through unchanged.
    const Json* at = value::get_path(doc, path);
    if (at != nullptr && at->is_array() && !at->empty()) {
      // Take the array out once, so each copy of the document leaves it behind.
      Json items = std::move(*const_cast<Json*>(at));
      for (Json& item : items) {
        Json copy = doc;
        value::set_path(copy, path, std::move(item));
        out.push_back(std::move(copy));
      }
    } else if (at == nullptr || at->is_null() || at->is_array()) {
      if (preserve) {
        value::remove_path(doc, path);
        out.push_back(std::move(doc));
      }
    } else {
      out.push_back(std::move(doc));
    }
  }
  return out;
}

// Every key is depth-checked before any document changes. Fields are then evaluated in key order,
// and each is written before the next is evaluated, so a later expression sees an earlier field's
// new value.
Result<Rows> apply_add_fields(Rows rows, const Json& fields, std::string_view key, Scope& scope) {
  if (!fields.is_object()) return needs_object(key, fields);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!path_within_depth(it.key())) return depth_exceeded();
  }
  for (Json& doc : rows) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      auto v = value::eval_expr(*it, doc, scope);
      if (!v) return std::move(v).failure();
      value::set_path(doc, it.key(), std::move(v).value());
    }
  }
  return rows;
}

Result<Rows> apply_replace_root(Rows rows, const Json& spec, Scope& scope) {
  // The spec and newRoot are checked even when no documents arrive, unlike $project.
  if (!spec.is_object()) return needs_object("$replaceRoot", spec);
  const Json* root = member(spec, "newRoot");
  if (root == nullptr) return fail("$replaceRoot 缺少 newRoot");
  for (Json& doc : rows) {
    auto v = value::eval_expr(*root, doc, scope);
    if (!v) return std::move(v).failure();
    // One document whose newRoot is not an object refuses the whole stage.
    if (!v->is_object()) return fail(fmt("$replaceRoot.newRoot 求值结果必须是文档，收到 {}", {type_name(*v)}));
    doc = std::move(v).value();
  }
  return rows;
}

}  // namespace orvane::local::pipeline
