// Write links: every location a write plan must reach, whether those writes
// can share a transaction, and the write-link policy for models spread over
// several data sources. Also the degraded notice, the form in which a plan
// reports what it gave up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::command::write_links {

using schema::Location;
using schema::registry::WriteLinkPolicy;

// The write links of one model; never returned as such.
struct WriteLinks {
  std::string source;              // the data source of the first target
  std::vector<Location> targets;   // the locations to write
  Json::array_t degraded;      // notices produced while resolving
};

// {code, layer, message, hint}.
Json degraded_notice(std::string_view code, std::string_view layer, std::string message, std::string_view hint);

// Appends the notices to the plan's top-level "degraded": created when
// missing, extended when a list, replaced when anything else. A plan that is
// not an object, or an empty list of notices, changes nothing.
void add_degraded(Json& plan, Json::array_t notices);

// The model's distinct locations (its declared one when it has none), or,
// when they span several data sources, a refusal under "reject" and the
// primary alone with a "writePrimaryOnly" notice under "primaryOnly".
Result<WriteLinks> resolve_write_links(const schema::Schema& schema, const std::vector<Location>& locations,
                                       WriteLinkPolicy policy);

// Adds "writeLinks" (and the notices to "degraded") to the finished plan when
// the written models have two or more distinct locations between them.
Result<Json> attach_write_links(Json plan, const schema::registry::Registry& registry,
                                const std::vector<std::string>& models, WriteLinkPolicy policy);

}  // namespace orvane::command::write_links
