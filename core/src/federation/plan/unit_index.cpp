// Where each fetch unit of a federated plan sits among the plan's units.
#include "federation/plan/unit_index.hpp"

namespace orvane::federation::plan {

UnitIndex unit_index(const Json& sources) {
  UnitIndex index;
  if (!sources.is_array()) return index;
  index.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Json* key = member(sources[i], "key");
    if (key != nullptr && key->is_string()) index.insert_or_assign(key->get_ref<const std::string&>(), i);
  }
  return index;
}

}  // namespace orvane::federation::plan
