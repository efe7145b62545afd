// Finding the registered model behind a data-source location or a command's
// route.
#include "schema/registry/registry.hpp"

namespace orvane::schema::registry {

namespace {

std::optional<std::string> none_if_empty(const std::optional<std::string>& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

const std::string* opt_ptr(const std::optional<std::string>& value) { return value ? &*value : nullptr; }

// Absent and empty both mean "none"; none equals only none.
bool same_qualifier(const std::optional<std::string>& stored, const std::optional<std::string>& wanted) {
  const bool stored_none = !stored || stored->empty();
  if (!wanted) return stored_none;
  return !stored_none && *stored == *wanted;
}

}  // namespace

Result<const Schema*> Registry::get_by_location(std::string_view source, const std::optional<std::string>& database,
                                                const std::optional<std::string>& schema,
                                                std::string_view collection) const {
  const std::optional<std::string> db = none_if_empty(database);
  const std::optional<std::string> sc = none_if_empty(schema);
  // Walked in registration order, so the answer does not depend on hashing.
  for (const std::string& name : catalog_->names) {
    const Entry& entry = catalog_->entries.find(name)->second;
    if (entry.schema.collection != collection) continue;
    for (const Location& loc : entry.locations) {
      if (loc.source == source && same_qualifier(loc.database, db) && same_qualifier(loc.schema, sc)) {
        return &entry.schema;
      }
    }
  }
  return fail(fmt("Schema 未定位（source = {}, database = {}, schema = {}, collection = {}）",
                  {source, debug_opt(opt_ptr(db)), debug_opt(opt_ptr(sc)), collection}));
}

Result<const Schema*> Registry::get_for_command(std::string_view source, const std::optional<std::string>& database,
                                                const std::optional<std::string>& schema,
                                                std::string_view collection) const {
  auto exact = get_by_location(source, database, schema, collection);
  if (exact.ok()) return exact;
  // A command whose database or schema was overridden for a tenant still
  // reaches its model through the one structural declaration of its source
  // and collection.
  std::vector<const Schema*> candidates;
  for (const std::string& name : catalog_->names) {
    const Entry& entry = catalog_->entries.find(name)->second;
    if (entry.schema.collection != collection) continue;
    for (const Location& loc : entry.locations) {
      if (loc.source == source) {
        candidates.push_back(&entry.schema);
        break;
      }
    }
  }
  if (candidates.empty()) return exact;
  if (candidates.size() == 1) return candidates.front();
  for (const Schema* candidate : candidates) {
    if (!candidate->database && !candidate->schema) return candidate;
  }
  return fail(fmt("命令定位 ({}, {}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）",
                  {source, debug_opt(opt_ptr(database)), debug_opt(opt_ptr(schema)), collection}));
}

}  // namespace orvane::schema::registry
