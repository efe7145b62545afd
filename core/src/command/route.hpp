// The route override: sending every command document of a finished plan to
// another data source, database or database schema.
#pragma once

#include <string>

#include "error.hpp"
#include "json.hpp"

namespace orvane::command::cmd {

// An override is an object of "source" (a text), "database" and "schema"
// (a text, or null for none). Anything else is a host's mistake that would
// otherwise pass unnoticed: a context handed to a method that takes none
// (plan_exists, plan_archive_docs) lands here, and is refused rather than
// read as "no permission check asked for".
Status check_route_override(const Json& override_value);

// Reads "source" (only a text counts), "database" and "schema" (whenever
// the key is present) from an override check_route_override passed and writes
// them into every command document of the plan. An override that is not an
// object, or is empty, changes nothing.
void apply_route_override(Json& plan, const Json& override_value);

// Sets the given location keys on every command document reached from
// `value`: the value itself and the commands held under the plan and command
// keys that hold commands. Payloads (filters, documents, updates, pipelines,
// options) and plan data (returns, sort, postprocess) are never entered, so a
// stored document or a filter that happens to have "kind" and "collection"
// keeps them untouched. nullptr leaves that key alone.
void override_walk(Json& value, const std::string* source, const Json* database, const Json* schema);

}  // namespace orvane::command::cmd
