// The write dispatcher: one translator per write kind.
#include "bson.hpp"
#include "dialect/write.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::dialect::write {

namespace {

// Hands back a static empty object when the key is absent, so callers always get a valid reference
// and treat a missing "filter" or "update" as {}.
const Json& member_or_empty(const Json& command, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = member(command, key);
  return v == nullptr ? kEmpty : *v;
}

std::vector<ir::SqlStmt> one(ir::SqlStmt stmt) {
  std::vector<ir::SqlStmt> out;
  out.push_back(std::move(stmt));
  return out;
}

}  // namespace

// Finds the model first, then picks the translator by the exact "kind" text; any other kind fails
// with its name.
Result<std::vector<ir::SqlStmt>> translate_write(Backend backend, const Json& command,
                                                 const schema::registry::Registry& registry) {
  auto model = locate_model(command, registry);
  if (!model) return std::move(model).failure();
  const std::string& kind = command.at("kind").get_ref<const std::string&>();
  const Json& filter = member_or_empty(command, "filter");
  // Runs for every kind, before the branches, so an insert with no "update" checks an empty
  // object.
  if (auto st = bson::check_update_paths(member_or_empty(command, "update")); !st) return std::move(st).failure();
  if (kind == "insertOne") {
    auto stmt = insert::build_insert(backend, model.value(), member_or_empty(command, "doc"));
    if (!stmt) return std::move(stmt).failure();
    return one(std::move(stmt.value()));
  }
  if (kind == "insertMany") {
    // Only a JSON true turns on replacing by `_id`: 1 or "true" give a plain insert.
    const Json* upsert_by_id = member(command, "upsertById");
    const Json* docs = member(command, "docs");
    // Only a missing "docs" is refused here; build_insert_many refuses a non-array or an empty
    // one.
    if (docs == nullptr) return fail("insertMany 无文档");
    auto owners = types::owner_fields(command);
    if (!owners) return std::move(owners).failure();
    return insert::build_insert_many(backend, model.value(), *docs,
                                     upsert_by_id != nullptr && *upsert_by_id == Json(true), owners.value());
  }
  if (kind == "updateMany") {
    return update::translate_update_many(backend, model.value(), filter, member_or_empty(command, "update"));
  }
  if (kind == "deleteMany") return translate_delete(backend, model.value(), filter);
  if (kind == "findOneAndUpdate") {
    const Json& options = member_or_empty(command, "options");
    const Json* upsert = member(options, "upsert");
    // As with upsertById, only a literal true picks the upsert translator; otherwise the row is
    // only updated.
    if (upsert != nullptr && *upsert == Json(true)) {
      return upsert::translate_upsert(backend, model.value(), filter, member_or_empty(command, "update"), options);
    }
    return update::translate_find_one_and_update(backend, model.value(), filter,
                                                 member_or_empty(command, "update"), options);
  }
  return fail(fmt("translate: 未支持的命令 kind = {}", {kind}));
}

}  // namespace orvane::dialect::write
