// Upsert seeds. $and nests are walked with an explicit list, so the depth of
// the filter never threatens the stack.
#include "local/update/seed.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/value/path.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::local::update {

namespace {

// The equalities of a filter (which must be an object) in the order they
// are met, $and members in place.
Result<std::vector<std::pair<std::string_view, const Json*>>> equalities_of(const Json& filter) {
  std::vector<std::pair<std::string_view, const Json*>> equalities;
  std::vector<const Json*> pending{&filter};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    for (auto it = current->begin(); it != current->end(); ++it) {
      const std::string& key = it.key();
      if (key == "$and") {
        if (!it->is_array()) return fail("$and 需要数组");
        for (auto sub = it->crbegin(); sub != it->crend(); ++sub) {
          if (sub->is_object()) pending.push_back(&*sub);
        }
        continue;
      }
      if (key.starts_with('$')) continue;
      if (!filter::is_operator_object(*it)) {
        equalities.emplace_back(key, &*it);
      } else if (const Json* eq = member(*it, "$eq")) {
        equalities.emplace_back(key, eq);
      }
    }
  }
  return equalities;
}

bool is_id_path(std::string_view path) { return path.substr(0, path.find('.')) == "_id"; }

}  // namespace

Result<Json> upsert_seed(const Json& filter, Scope& scope) {
  Json seed = Json::object();
  if (filter.is_null()) return seed;
  if (!filter.is_object()) {
    // The matcher's own refusal: with no stored document it never ran.
    auto m = filter::matches_in(seed, filter, scope);
    if (!m) return std::move(m).failure();
    return seed;
  }
  auto found = equalities_of(filter);
  if (!found) return std::move(found).failure();
  const auto& equalities = found.value();
  for (std::size_t i = 0; i < equalities.size(); ++i) {
    if (!path_within_depth(equalities[i].first)) return depth_exceeded();
    for (std::size_t j = 0; j < i; ++j) {
      if (types::paths_overlap(equalities[j].first, equalities[i].first)) {
        return fail(fmt("upsert 无法从 filter 推断新文档：路径 \"{}\" 与 \"{}\" 冲突（拒绝静默）",
                        {equalities[j].first, equalities[i].first}));
      }
    }
    // The empty key names a member, not the whole document.
    if (equalities[i].first.empty()) {
      seed[""] = *equalities[i].second;
    } else {
      value::set_path(seed, equalities[i].first, *equalities[i].second);
    }
  }
  return seed;
}

Result<bool> upsert_names_id(const Json& filter, const Json& update) {
  for (const char* op : {"$set", "$setOnInsert"}) {
    const Json* fields = member(update, op);
    if (fields == nullptr || !fields->is_object()) continue;
    for (const auto& item : fields->items()) {
      if (is_id_path(item.key())) return true;
    }
  }
  if (!filter.is_object()) return false;
  auto found = equalities_of(filter);
  if (!found) return std::move(found).failure();
  return std::any_of(found->begin(), found->end(), [](const auto& eq) { return is_id_path(eq.first); });
}

}  // namespace orvane::local::update
