// Trigger declarations of a definition, read and checked (nothing here runs
// or expands a trigger), and five-field cron validation.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::schema::triggers {

using TriggerMap = std::map<std::string, std::vector<TriggerDef>, std::less<>>;

// "<model>.triggers.<event>[<index>]", which begins every message about
// one trigger of a definition.
std::string trigger_label(std::string_view model, std::string_view event, std::size_t index);

// An insert trigger whose data names no `_id`: its rows get one from the
// target, which must be able to give it (can_give_ids).
struct IdRequest {
  std::string_view event;
  std::size_t index = 0;   // the trigger's position in the event's list
  std::string_view target;  // the trigger's `into`
};
std::vector<IdRequest> id_requests(const TriggerMap& triggers);

// Whether a row inserted without an `_id` gets one: from the host, as the
// model's idPrefix says, or from the database (an autoincrement `_id`).
bool can_give_ids(const Schema& target);

// The refusal of an insert trigger (named by `trigger`) whose target cannot
// give its rows an `_id`.
std::string no_identity_message(std::string_view trigger, std::string_view target);

// Reads "triggers" of the whole definition object for the model `name`,
// whose field map (timestamp fields included) checks "onFields".
Result<TriggerMap> parse_triggers(const Json& definition, std::string_view name,
                                  const FieldMap& fields);

// Whether a text of a trigger definition is a value the host fills in when
// the trigger fires: exactly "{{now}}", "{{root.<field>}}" or
// "{{before.<field>}}". A text that only contains one is data, as every
// other value is.
bool is_placeholder(std::string_view text);

// Refuses "{{root." and "{{before." anywhere in a schedule trigger's value.
Status forbid_root_before_refs(const Json* value, std::string_view label);

// Success, or the reason why the text is not a five-field cron expression.
Status validate_cron(std::string_view text);

}  // namespace orvane::schema::triggers
