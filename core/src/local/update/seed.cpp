// Upsert seeds: the shared seed document, within the evaluator's depth.
#include "local/update/seed.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "local/depth.hpp"
#include "local/filter.hpp"
#include "upsert_seed.hpp"

namespace orvane::local::update {

namespace {

// Only the first segment is compared, so "_id" and "_id.x" count, while "_idx" does not.
bool is_id_path(std::string_view path) { return path.substr(0, path.find('.')) == "_id"; }

}  // namespace

Result<Json> upsert_seed(const Json& filter, Scope& scope) {
  Json seed = Json::object();
  if (filter.is_null()) return seed;
  // If the matcher accepts the non-object filter, the empty seed is returned.
  if (!filter.is_object()) {
    // The matcher's own refusal: with no stored document it never ran.
    auto m = filter::matches_in(seed, filter, scope);
    if (!m) return std::move(m).failure();
    return seed;
  }
  auto found = upsert_seed::equalities(filter);
  if (!found) return std::move(found).failure();
  // All paths are depth-checked before upsert_seed::document builds anything.
  for (const auto& equality : found.value()) {
    if (!path_within_depth(equality.first)) return depth_exceeded();
  }
  return upsert_seed::document(found.value());
}

// The update is checked first, so a key in $set or $setOnInsert that targets `_id` returns true
// even if the filter's equalities would fail. An operator whose value is not an object is passed
// over.
Result<bool> upsert_names_id(const Json& filter, const Json& update) {
  for (const char* op : {"$set", "$setOnInsert"}) {
    const Json* fields = member(update, op);
    if (fields == nullptr || !fields->is_object()) continue;
    for (const auto& item : fields->items()) {
      if (is_id_path(item.key())) return true;
    }
  }
  if (!filter.is_object()) return false;
  auto found = upsert_seed::equalities(filter);
  if (!found) return std::move(found).failure();
  return std::any_of(found->begin(), found->end(), [](const auto& eq) { return is_id_path(eq.first); });
}

}  // namespace orvane::local::update
