// Small pipeline helpers shared by the builders: the order stages and the
// field keys of a having condition.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace orvane::pipeline::util {

// "$and", "$or" and "$nor": the keys whose array holds conditions.
inline bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// Appends {"$sort": sort}, {"$skip": skip}, {"$limit": limit}, always in that
// order, each only when given (non-null pointer) and not null. Values are
// copied unchecked.
void append_order(Json::array_t& stages, const Json* sort, const Json* skip, const Json* limit);

// Adds to `refs` every field key of the having condition that `test` accepts:
// top-level keys and those inside "$and"/"$or"/"$nor" arrays; other "$" keys
// and the values under field keys are not searched.
void collect_having_agg_refs(const Json& having, const std::function<bool(std::string_view)>& test,
                             std::set<std::string, std::less<>>& refs);

}  // namespace orvane::pipeline::util
