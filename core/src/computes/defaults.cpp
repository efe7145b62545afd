// Field defaults and write-time computed fields.
#include "computes/defaults.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "computes/cache.hpp"
#include "computes/run/sync.hpp"
#include "types.hpp"

namespace orvane::computes::defaults {

namespace {

std::optional<Json> zero_value(std::string_view type) {
  Json zero = types::get_default(type);
  if (zero.is_null()) return std::nullopt;
  return zero;
}

bool missing_or_null(const Json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// The nested declarations under a declaration of type "object", or nullptr.
const Json* object_fields(const Json& decl) {
  const Json* type = member(decl, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "object") return nullptr;
  const Json* fields = member(decl, "fields");
  return fields != nullptr && !fields->is_null() ? fields : nullptr;
}

}  // namespace

std::optional<Json> field_default(const schema::FieldDef& field) {
  if (field.default_) return *field.default_;
  return zero_value(field.type);
}

std::optional<Json> raw_field_default(const Json& decl) {
  if (decl.is_string()) return zero_value(decl.get_ref<const std::string&>());
  if (!decl.is_object()) return std::nullopt;
  if (const Json* d = member(decl, "default"); d != nullptr && !d->is_null()) return *d;
  const Json* type = member(decl, "type");
  if (type != nullptr && type->is_string()) return zero_value(type->get_ref<const std::string&>());
  return std::nullopt;
}

void fill_nested_defaults(Json& target, const Json& decls) {
  // Declarations nest as deep as the definition does, so the descent keeps
  // its own stack rather than recursing. Sub-objects are disjoint, so the
  // order in which they are filled does not show in the result, and object
  // members keep their address while siblings are added.
  std::vector<std::pair<Json*, const Json*>> pending{{&target, &decls}};
  while (!pending.empty()) {
    auto [object, declared] = pending.back();
    pending.pop_back();
    if (!object->is_object() || !declared->is_object() || declared->empty()) continue;
    for (const auto& [name, decl] : declared->items()) {
      if (missing_or_null(*object, name)) {
        if (auto d = raw_field_default(decl)) (*object)[name] = std::move(*d);
      }
      // A missing object field has just become {} and now takes its own
      // nested defaults.
      if (const Json* sub = object_fields(decl)) {
        auto it = object->find(name);
        if (it != object->end() && it->is_object()) pending.emplace_back(&*it, sub);
      }
    }
  }
}

Result<Json> apply_defaults_and_computes(Json doc, const schema::Schema& schema, FnRegistry* fns,
                                         const run::fn_input::Reader* reader) {
  if (!doc.is_object()) return doc;
  const bool id_from_database = schema.id_is_autoincrement();
  auto fill = [&](const std::string& name, const schema::FieldDef& field) {
    if (missing_or_null(doc, name) && !(id_from_database && name == "_id")) {
      if (auto d = field_default(field)) doc[name] = std::move(*d);
    }
    if (field.type == "object" && field.fields && !field.fields->is_null()) {
      auto it = doc.find(name);
      if (it != doc.end() && it->is_object()) fill_nested_defaults(*it, *field.fields);
    }
  };
  // The other fields give a document nothing; a wide model has few that do.
  if (schema.index) {
    for (const std::string& name : schema.index->filled_fields) fill(name, schema.fields.at(name));
  } else {
    for (const auto& [name, field] : schema.fields) fill(name, field);
  }
  // Unlike result documents, a computed field whose function gave null stays
  // null here: no zero value is filled afterwards.
  const cache::Cache cache = cache::compute_entries(schema);
  if (auto st = run::sync::call_sync_entries(doc, cache, fns, reader); !st) return std::move(st).failure();
  return doc;
}

Result<Json> apply_write_defaults(Json doc, const schema::Schema& schema, const schema::registry::Registry& registry,
                                  const permission::Context* ctx, FnRegistry* fns) {
  const run::fn_input::Reader reader{registry, schema, ctx, {}};
  auto done = apply_defaults_and_computes(std::move(doc), schema, fns, &reader);
  if (done) run::sync::keep_readable_written(done.value(), schema, ctx, registry);
  return done;
}

}  // namespace orvane::computes::defaults
