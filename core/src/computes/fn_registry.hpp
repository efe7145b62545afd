// The interface through which the core calls functions that only the host
// has; the core receives an implementation per call and never owns it.
#pragma once

#include <memory>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::computes {

// The failure of a synchronous computed field whose function cannot be found:
// the core's when it has no registry at all (the field's name), the
// registry's when the key is not registered (the function key).
inline constexpr std::string_view kSyncFnMissingMessage = "计算列 {} 未注册同步实现";

// What the functions run in turn on one document are handed: the document
// as it stands before each call. The core tells the input each member it
// sets or takes out between calls, so that an implementation may build its
// own form of the document once and change it member by member: n functions
// then cost what changed, not n conversions of the whole document.
class FnInput {
 public:
  virtual ~FnInput() = default;
  // Runs the function registered under `fn_ref` on the document as it stands.
  virtual Result<Json> call(std::string_view fn_ref) = 0;
  // The document's member `key` now holds `value`, added or replaced.
  virtual Status set(std::string_view key, const Json& value) = 0;
  // The document no longer holds a member `key` (nothing when it held none).
  virtual Status erase(std::string_view key) = 0;
};

class FnRegistry {
 public:
  virtual ~FnRegistry() = default;
  // Runs the function registered under `fn_ref` on `input`.
  virtual Result<Json> call_sync(std::string_view fn_ref, const Json& input) = 0;
  // Asynchronous functions are run by the host itself; nothing in the core
  // calls this.
  virtual Status call_async(std::string_view fn_ref) = 0;
  // The input of the functions run on `doc`, which outlives it and changes
  // only as the input is told meanwhile. By default each call hands `doc`
  // itself to call_sync.
  virtual std::unique_ptr<FnInput> input_of(const Json& doc);
};

}  // namespace orvane::computes
