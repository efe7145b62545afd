// Trigger expansion: a model's triggers of one event as trigger steps for a
// write plan (callbacks, or commands on other models planned under those
// models' write permissions), the stored fields update triggers refer to,
// and the schedule triggers of the whole registry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::triggers {

// The steps of the model's triggers for the event ("insert", "update" or
// "remove"), in definition order; refused under text2query when there are any.
Result<Json::array_t> expand_triggers(const schema::registry::Registry& registry, const permission::Context* ctx,
                                      std::string_view model, std::string_view event);

// One step: {name, onFields, when} with "callback" or "command".
Result<Json> build_trigger_step(const schema::registry::Registry& registry, const permission::Context* ctx,
                                std::string_view model, std::string_view event, std::size_t index,
                                const schema::TriggerDef& trigger);

// The fields of the stored document the triggers read: their onFields and
// the names of their "{{before.<field>}}" references, distinct, in order of
// first occurrence.
std::vector<std::string> before_probe_fields(const std::vector<schema::TriggerDef>& triggers);

// Adds to `names` the field names of the "{{before.<field>}}" references
// anywhere in the value (cut at the first "." or "["), skipping empty names
// and names already listed.
void collect_before_refs(const Json& value, std::vector<std::string>& names);

// [{schema, name, cron, step}] for every schedule trigger, models in
// registration order.
Result<Json> expand_schedule_triggers(const schema::registry::Registry& registry, const permission::Context* ctx);

}  // namespace orvane::command::triggers
