// Order stages and having-condition key collection.
#include "pipeline/util.hpp"

namespace orvane::pipeline::util {

namespace {

void append_stage(std::vector<Json>& stages, const char* op, const Json* value) {
  if (value == nullptr || value->is_null()) return;
  Json stage = Json::object();
  stage[op] = *value;
  stages.push_back(std::move(stage));
}

bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

}  // namespace

void append_order(std::vector<Json>& stages, const Json* sort, const Json* skip, const Json* limit) {
  append_stage(stages, "$sort", sort);
  append_stage(stages, "$skip", skip);
  append_stage(stages, "$limit", limit);
}

void collect_having_agg_refs(const Json& having, const std::function<bool(std::string_view)>& test,
                             std::set<std::string, std::less<>>& refs) {
  // An explicit stack instead of recursion: logical groups may nest as deep
  // as the caller's value does. The result is a set, so visiting order is
  // free.
  std::vector<const Json*> pending{&having};
  while (!pending.empty()) {
    const Json* cond = pending.back();
    pending.pop_back();
    if (!cond->is_object()) continue;
    for (const auto& [key, value] : cond->items()) {
      if (is_logical_group(key)) {
        if (value.is_array()) {
          for (const auto& element : value) pending.push_back(&element);
        }
      } else if (!key.empty() && key[0] == '$') {
        continue;
      } else if (test(key)) {
        refs.insert(key);
      }
    }
  }
}

}  // namespace orvane::pipeline::util
