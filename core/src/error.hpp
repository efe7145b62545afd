// Failure values of the core: a Result carries a value or a failure message,
// and CoreError classifies a message by its code prefix at the Python boundary.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvane {

// A failure message on its way out of a core operation. Nothing inside the
// core throws; every operation that can fail returns a Result.
struct Fail {
  std::string message;
};

inline Fail fail(std::string message) { return Fail{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Fail f) : v_(std::in_place_index<1>, std::move(f.message)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }
  // Re-wraps the failure for a caller whose result type differs.
  Fail failure() && { return Fail{std::get<1>(std::move(v_))}; }
  Fail failure() const& { return Fail{std::get<1>(v_)}; }

 private:
  std::variant<T, std::string> v_;
};

// Success or a failure message, for operations with nothing to return.
using Status = Result<std::monostate>;
inline Status ok_status() { return Status(std::monostate{}); }

enum class CoreErrorKind { Permission, NoContext, Text2Query, StackExhausted, Other };

// The refusal of a missing user context while requireContext is on; the whole
// text, not just its prefix, marks a NoContext failure.
inline constexpr std::string_view kNoContextMessage =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

// The refusal of a recursive walk that ran short of stack (stack.hpp); the
// whole text marks it, and the binding raises it as RecursionError.
inline constexpr std::string_view kStackExhaustedMessage = "栈空间不足（嵌套过深），拒绝继续递归";

struct CoreError {
  CoreErrorKind kind;
  std::string message;

  static CoreError from_message(std::string message);
};

}  // namespace orvane
