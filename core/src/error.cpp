// Classification of core failure messages by their code prefix.
#include "error.hpp"

namespace orvane {

namespace {
constexpr std::string_view kPermissionPrefix = "ERR_PERMISSION:";
constexpr std::string_view kText2QueryPrefix = "ERR_TEXT2QUERY:";
}  // namespace

CoreError CoreError::from_message(std::string message) {
  std::string_view m = message;
  CoreErrorKind kind = CoreErrorKind::Other;
  if (m.starts_with(kPermissionPrefix)) {
    kind = CoreErrorKind::Permission;
  } else if (m.starts_with(kNoContextMessage)) {
    // Only the whole require-context refusal counts; another ERR_NO_CONTEXT:
    // text is an ordinary failure.
    kind = CoreErrorKind::NoContext;
  } else if (m.starts_with(kText2QueryPrefix)) {
    kind = CoreErrorKind::Text2Query;
  } else if (m == kStackExhaustedMessage) {
    kind = CoreErrorKind::StackExhausted;
  }
  return CoreError{kind, std::move(message)};
}

}  // namespace orvane
