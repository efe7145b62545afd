// The read dispatcher: one translator per read kind.
#include "dialect/locate.hpp"
#include "dialect/select.hpp"
#include "dialect/select/aggregate.hpp"
#include "text.hpp"

namespace orvane::dialect::select {

// The model is located first, so a command naming no known model fails before its kind is read.
// Each kind then goes to its translator, and an unknown kind is refused.
Result<std::vector<ir::SqlStmt>> translate_select(Backend backend, const Json& command,
                                                  const schema::registry::Registry& registry,
                                                  std::vector<std::string>& warnings,
                                                  std::vector<ir::UnsupportedEntry>& unsupported) {
  auto model = locate_model(command, registry);
  if (!model) return std::move(model).failure();
  const std::string& kind = command.at("kind").get_ref<const std::string&>();
  // A command without "filter" is read as the empty object. The static keeps the pointer valid
  // without building a fresh object on every call.
  static const Json kNoFilter = Json::object();
  const Json* filter = member(command, "filter");
  if (filter == nullptr) filter = &kNoFilter;
  // Only a findOne passes its sort on, so a find ignores any sort it carries.
  if (kind == "find" || kind == "findOne") {
    // A findOne's sort picks its one document (the permission probe of a
    // sorted findOneAndUpdate); a find is read whole.
    return translate_find(backend, model.value(), *filter, member(command, "projection"), warnings,
                          kind == "findOne" ? member(command, "sort") : nullptr);
  }
  if (kind == "countDocuments") return translate_count(backend, model.value(), *filter, warnings);
  if (kind == "aggregate") {
    static const Json kNoStages = Json::array();
    const Json* stages = member(command, "pipeline");
    // A missing or non-array "pipeline" is read as a pipeline with no stages.
    if (stages == nullptr || !stages->is_array()) stages = &kNoStages;
    return translate_aggregate(backend, model.value(), *stages, registry, warnings, unsupported);
  }
  return fail(fmt("translate: 未支持的命令 kind = {}", {kind}));
}

}  // namespace orvane::dialect::select
