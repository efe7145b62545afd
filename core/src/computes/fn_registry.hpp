// The interface through which the core calls functions that only the host
// has; the core receives an implementation per call and never owns it.
#pragma once

#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::computes {

// The failure of a synchronous computed field whose function cannot be found:
// the core's when it has no registry at all (the field's name), the
// registry's when the key is not registered (the function key).
inline constexpr std::string_view kSyncFnMissingMessage = "计算列 {} 未注册同步实现";

class FnRegistry {
 public:
  virtual ~FnRegistry() = default;
  // Runs the function registered under `fn_ref` on `input`.
  virtual Result<Json> call_sync(std::string_view fn_ref, const Json& input) = 0;
  // Asynchronous functions are run by the host itself; nothing in the core
  // calls this.
  virtual Status call_async(std::string_view fn_ref) = 0;
};

}  // namespace orvane::computes
