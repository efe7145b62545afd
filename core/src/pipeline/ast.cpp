// Syntax tree: JSON form and parameter resolution.
#include "pipeline/ast.hpp"

#include <string>
#include <unordered_map>

#include "stack.hpp"
#include "text.hpp"

namespace orvane::pipeline::ast {

namespace {

// Members added in ascending key order, as every writer below adds them,
// each go straight to the end of the object.
void append(Json::object_t& object, std::string_view key, Json value) {
  // The end hint lets a key that sorts after every present member go in without a search, and a
  // key out of order still lands in its sorted place. An emplace never replaces a member already
  // present under the same key.
  object.emplace_hint(object.end(), key, std::move(value));
}

// Each parameter becomes a string member. ParamMap orders its keys with std::less, so the keys
// arrive ascending and each append goes straight to the end.
Json params_value(const ParamMap& params) {
  Json out(Json::value_t::object);
  auto& object = out.get_ref<Json::object_t&>();
  // The map iterates in the byte order the object keeps.
  for (const auto& [key, text] : params) append(object, key, Json(text));
  return out;
}

// Field names go into an array in text order, with duplicates kept, so reading them back gives the
// same vector.
Json fields_value(const std::vector<std::string>& fields) {
  Json::array_t out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.emplace_back(f);
  return Json(std::move(out));
}

// operator[] replaces an earlier entry, so relations a→x, a→y write {"a": y}. Members follow the
// object's key order, not list order, so the JSON form cannot record repeats or text order.
Json relations_value(const RelList& relations) {
  Json out(Json::value_t::object);
  // A repeated name keeps its last selection.
  for (const auto& [name, rel] : relations) out[name] = rel.to_value();
  return out;
}

// A missing "params", or one that is not an object, gives an empty map. Members whose value is not
// a string are skipped without failing.
ParamMap read_params(const Json& value) {
  ParamMap out;
  const Json* params = member(value, "params");
  if (params == nullptr || !params->is_object()) return out;
  for (const auto& [key, text] : params->items()) {
    if (text.is_string()) out.emplace(key, text.get<std::string>());
  }
  return out;
}

// An element that is not a string becomes an empty name, so positions are kept: ["a", 1] reads as
// ["a", ""].
std::vector<std::string> read_fields(const Json& value) {
  std::vector<std::string> out;
  const Json* fields = member(value, "fields");
  if (fields == nullptr || !fields->is_array()) return out;
  out.reserve(fields->size());
  for (const auto& f : *fields) out.push_back(f.is_string() ? f.get<std::string>() : std::string());
  return out;
}

// Declared ahead because read_rel and read_relations call each other, one level of nesting per
// call pair.
Result<RelAst> read_rel(const Json& value, std::size_t depth);

// `depth` is the level of the object that holds "relations": the root reads with 0, and each child
// selection is read with depth + 1. The check fires only when there are children to read, so a
// selection at level 64 is accepted as long as its own relations are empty. Entries come in the
// JSON object's key order, so names are ascending and none repeats. The first child that fails
// stops the read.
Result<RelList> read_relations(const Json& value, std::size_t depth) {
  RelList out;
  const Json* relations = member(value, "relations");
  if (relations == nullptr || !relations->is_object()) return out;
  if (!relations->empty() && depth >= kMaxRelationDepth) {
    return fail(fmt("Ast 关系嵌套层级超限（最多 {} 层）", {std::to_string(kMaxRelationDepth)}));
  }
  if (stack::exhausted()) return stack::exhausted_failure();
  out.reserve(relations->size());
  for (const auto& [name, rel] : relations->items()) {
    auto r = read_rel(rel, depth + 1);
    if (!r) return std::move(r).failure();
    out.emplace_back(name, std::move(r).value());
  }
  return out;
}

// Fields and params are read leniently. Only a non-object value, or a failure inside the nested
// relations, makes the read fail.
Result<RelAst> read_rel(const Json& value, std::size_t depth) {
  if (!value.is_object()) return fail("RelAst 必须是对象");
  RelAst out;
  out.fields = read_fields(value);
  out.params = read_params(value);
  auto relations = read_relations(value, depth);
  if (!relations) return std::move(relations).failure();
  out.relations = std::move(relations).value();
  return out;
}

}  // namespace

// Keys are added as fields, params, relations, which is ascending order, as append expects.
// join_keys are left out.
Json RelAst::to_value() const {
  Json out(Json::value_t::object);
  auto& object = out.get_ref<Json::object_t&>();
  append(object, "fields", fields_value(fields));
  append(object, "params", params_value(params));
  append(object, "relations", relations_value(relations));
  return out;
}

// A RelAst read on its own starts at depth 0, so it gets the whole depth budget whatever it sits
// under.
Result<RelAst> RelAst::from_value(const Json& value) { return read_rel(value, 0); }

// The keys fields < model < params < relations are in ascending order. join_keys and hidden_join
// are not written.
Json Ast::to_value() const {
  Json out(Json::value_t::object);
  auto& object = out.get_ref<Json::object_t&>();
  append(object, "fields", fields_value(fields));
  append(object, "model", Json(model));
  append(object, "params", params_value(params));
  append(object, "relations", relations_value(relations));
  return out;
}

// Every member is held by value, so the member-wise copy shares nothing with the source.
Ast Ast::clone() const { return *this; }

Result<Ast> Ast::from_value(const Json& value) {
  if (!value.is_object()) return fail("Ast 必须是对象");
  Ast out;
  const Json* model = member(value, "model");
  // A missing "model", or one that is not a string, leaves the model empty without failing.
  if (model != nullptr && model->is_string()) out.model = model->get<std::string>();
  out.params = read_params(value);
  out.fields = read_fields(value);
  auto relations = read_relations(value, 0);
  if (!relations) return std::move(relations).failure();
  out.relations = std::move(relations).value();
  return out;
}

// The key is found by string_view through the map's transparent comparator. Map {"limit": "@n"}
// with params {"n": 10} yields a pointer to the 10 inside `params`. An empty text yields nullptr.
const Json* resolve_param(const ParamMap& map, std::string_view key, const Json& params) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  const auto name = param_name(it->second);
  return name ? member(params, *name) : nullptr;
}

std::optional<std::string_view> param_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Whatever the first character is, it is dropped; one that takes several
  // bytes leaves the empty name rather than a broken one.
  if (static_cast<unsigned char>(text[0]) < 0x80) return text.substr(1);
  return std::string_view();
}

namespace {

// Whether each selection is the last of its name.
std::vector<bool> last_flags(const RelList& relations) {
  // Everything starts as last. With fewer than two selections nothing can be shadowed.
  std::vector<bool> out(relations.size(), true);
  if (relations.size() < 2) return out;
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(relations.size());
  // A later index overwrites an earlier one. Names a, b, a leave {a: 2, b: 1}, so the flags become
  // false, true, true.
  for (std::size_t i = 0; i < relations.size(); ++i) last[relations[i].first] = i;
  for (std::size_t i = 0; i < relations.size(); ++i) out[i] = last.at(relations[i].first) == i;
  return out;
}

}  // namespace

// The pointers point into `relations` and become invalid once the vector changes, for example
// through drop_shadowed.
std::vector<const NamedRel*> last_of_each(const RelList& relations) {
  const std::vector<bool> last = last_flags(relations);
  std::vector<const NamedRel*> out;
  out.reserve(relations.size());
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (last[i]) out.push_back(&relations[i]);
  }
  return out;
}

// Flags are computed before any move, then kept entries are compacted forward stably. For a, b, a:
// entry 0 is skipped, 1 moves to 0, 2 moves to 1, kept = 2, and the tail is erased.
void drop_shadowed(RelList& relations) {
  const std::vector<bool> last = last_flags(relations);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (!last[i]) continue;
    if (kept != i) relations[kept] = std::move(relations[i]);
    ++kept;
  }
  relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(kept), relations.end());
}

}  // namespace orvane::pipeline::ast
