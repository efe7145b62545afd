// Order stages and having-condition key collection.
#include "pipeline/util.hpp"

#include "types.hpp"

namespace orvane::pipeline::util {

namespace {

void append_stage(Json::array_t& stages, const char* op, const Json* value) {
  if (value == nullptr || value->is_null()) return;
  stages.push_back(object_of(op, *value));
}

}  // namespace

void append_order(Json::array_t& stages, const Json* sort, const Json* skip, const Json* limit) {
  append_stage(stages, "$sort", sort);
  append_stage(stages, "$skip", skip);
  append_stage(stages, "$limit", limit);
}

void collect_having_agg_refs(const Json& having, const std::function<bool(std::string_view)>& test,
                             std::set<std::string, std::less<>>& refs) {
  // Operators other than the logical groups ("$expr" and the like) are not
  // searched.
  types::any_logical_key(having, false, [&](const std::string& key, const Json&) {
    if ((key.empty() || key[0] != '$') && test(key)) refs.insert(key);
    return false;
  });
}

}  // namespace orvane::pipeline::util
