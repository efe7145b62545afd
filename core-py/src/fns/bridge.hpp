// PyFnBridge: the core's road to the host's functions, over the registry's
// host-function map held for the whole call.
#pragma once

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "binding/pyref.hpp"
#include "computes/fn_registry.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "fns/lock.hpp"
#include "json.hpp"

namespace orvane::py {

class PyFnBridge final : public computes::FnRegistry {
 public:
  // Holds the map from here until the bridge is dropped, which the method
  // does only after its result or exception is built.
  explicit PyFnBridge(PyRef map) : lock_(std::move(map)) {}

  // Looks the key up exactly and calls its object with the input as the one
  // positional argument. An Exception raised on the way becomes the failure
  // text "<class qualname>: <str(exc)>"; anything else (KeyboardInterrupt,
  // SystemExit, MemoryError, an internal fault) is kept for `unwrap` to
  // re-raise, and the core operation is abandoned.
  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override;
  Status call_async(std::string_view fn_ref) override;
  // One dict for every function run on the document: converted at the first
  // call, then changed member by member as the core changes the document.
  std::unique_ptr<computes::FnInput> input_of(const Json& doc) override;

  // The core operation's value, or its failure raised: a kept exception
  // first, else the failure message with its code.
  template <class T>
  T unwrap(Result<T> result) {
    raise_kept();
    if (!result) err(std::move(result).error());
    return std::move(result).value();
  }

 private:
  friend class DictInput;

  // The function under `fn_ref` called with the argument `make_arg` makes,
  // read back; what either raises handled as call_sync says.
  template <class MakeArg>
  Result<Json> call_with(std::string_view fn_ref, MakeArg&& make_arg);
  // `change` run on Python objects; what it raises handled as call_sync's.
  template <class Change>
  Status guarded(Change&& change);
  Fail keep_python_exception(PyRef exc);
  Fail failure_from_python();
  void raise_kept();

  FnMapLock lock_;
  PyRef kept_python_;               // a BaseException to re-raise unchanged
  std::exception_ptr kept_native_;  // a C++ fault met inside a host call
};

}  // namespace orvane::py
