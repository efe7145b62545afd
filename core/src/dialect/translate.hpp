// The one entry of SQL translation: a command document becomes the reply
// with its statements, warnings and parts left to the host.
#pragma once

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "error.hpp"
#include "json.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::dialect::translate {

// The reply's records, or the first failure of the translation; never a
// partial reply.
Result<ir::TranslationReply> translate_reply(Backend backend, const Json& command,
                                             const schema::registry::Registry& registry);
// The reply's JSON form: {"backend", "stmts", "warnings", "unsupported"}.
Result<Json> translate(Backend backend, const Json& command, const schema::registry::Registry& registry);

}  // namespace orvane::dialect::translate
