// Upsert seeds. $and nests are walked with an explicit list, so the depth of
// the filter never threatens the stack.
#include "local/update/seed.hpp"

#include <string>
#include <utility>
#include <vector>

#include "local/depth.hpp"
#include "local/filter.hpp"
#include "local/value/path.hpp"
#include "text.hpp"

namespace orvane::local::update {

namespace {

// One path lies on the other: equal, or one continues the other after a ".".
bool overlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '.');
}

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
  for (std::size_t i = 0; i < equalities.size(); ++i) {
    if (!path_within_depth(equalities[i].first)) return depth_exceeded();
    for (std::size_t j = 0; j < i; ++j) {
      if (overlaps(equalities[j].first, equalities[i].first)) {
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

}  // namespace orvane::local::update
