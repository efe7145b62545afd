// The one entry of SQL translation: a command document becomes the reply
// with its statements, warnings and parts left to the host.
#pragma once

#include "dialect/backend.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::translate {

// {"backend", "stmts", "warnings", "unsupported"}, or the first failure of
// the translation; never a partial reply.
Result<Json> translate(Backend backend, const Json& command, const schema::registry::Registry& registry);

}  // namespace orvane::dialect::translate
