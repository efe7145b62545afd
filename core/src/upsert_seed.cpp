// Upsert seeds. $and nests are walked with an explicit list, so the depth of
// the filter never threatens the stack.
#include "upsert_seed.hpp"

#include "bson.hpp"
#include "text.hpp"
#include "types.hpp"

namespace orvane::upsert_seed {

namespace {

// A condition of operators ({"$gt": 1}) rather than a value to equal.
bool is_operator_object(const Json& condition) {
  if (!condition.is_object() || condition.empty() || bson::is_extended(condition)) return false;
  for (const auto& item : condition.items()) {
    if (item.key().starts_with('$')) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<Equality>> equalities(const Json& filter) {
  std::vector<Equality> out;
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
      if (!is_operator_object(*it)) {
        out.emplace_back(key, &*it);
      } else if (const Json* eq = member(*it, "$eq")) {
        out.emplace_back(key, eq);
      }
    }
  }
  return out;
}

Result<Json> document(const std::vector<Equality>& equalities) {
  Json seed = Json::object();
  for (std::size_t i = 0; i < equalities.size(); ++i) {
    const std::string_view path = equalities[i].first;
    for (std::size_t j = 0; j < i; ++j) {
      if (types::paths_overlap(equalities[j].first, path)) {
        return fail(fmt("upsert 无法从 filter 推断新文档：路径 \"{}\" 与 \"{}\" 冲突（拒绝静默）",
                        {equalities[j].first, path}));
      }
    }
    // No two paths overlap, so every object on the way is one made here.
    Json* at = &seed;
    for (std::size_t start = 0;;) {
      const std::size_t dot = path.find('.', start);
      const std::string segment(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) {
        (*at)[segment] = *equalities[i].second;
        break;
      }
      Json& next = (*at)[segment];
      if (!next.is_object()) next = Json::object();
      at = &next;
      start = dot + 1;
    }
  }
  return seed;
}

}  // namespace orvane::upsert_seed
