// Refusal texts several suites expect word for word, spelled out here rather
// than taken from the core, so that a changed message fails the tests.
#pragma once

namespace orvane::test {

inline constexpr const char* kNoContext =
    "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）";

}  // namespace orvane::test
