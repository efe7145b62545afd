// The empty variable map of a command's top level.
#include "local/scope.hpp"

namespace orvane::local {

const Json& no_vars() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace orvane::local
