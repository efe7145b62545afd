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

// Reads "triggers" of the whole definition object for the model `name`,
// whose field map (timestamp fields included) checks "onFields".
Result<TriggerMap> parse_triggers(const Json& definition, std::string_view name,
                                  const FieldMap& fields);

// Refuses "{{root." and "{{before." anywhere in a schedule trigger's value.
Status forbid_root_before_refs(const Json* value, std::string_view label);

// Success, or the reason why the text is not a five-field cron expression.
Status validate_cron(std::string_view text);

}  // namespace orvane::schema::triggers
