// Text2query refusals of the command planner.
#include "command/t2q.hpp"

#include "text.hpp"
#include "types.hpp"

namespace orvane::command {

namespace {

// True only when the registry's policy profile is Text2Query; every refusal in this file turns on
// this one test.
bool is_text2query(const schema::registry::Registry& registry) {
  return registry.policy().profile == schema::registry::Profile::Text2Query;
}

}  // namespace

Status forbid_t2q(const schema::registry::Registry& registry, std::string_view label) {
  if (!is_text2query(registry)) return ok_status();
  // The message opens with the ERR_TEXT2QUERY: prefix and names the feature label in brackets.
  return fail(fmt("{}text2query 档禁用 [{}]（功能收缩）", {"ERR_TEXT2QUERY:", label}));
}

Status forbid_t2q_shape(bool text2query, std::string_view label, std::string detail) {
  if (!text2query) return ok_status();
  return fail(types::t2q_shape_refusal(label, detail));
}

Status ensure_route_override_allowed(const schema::registry::Registry& registry, bool present) {
  // Only whether an override was given matters; its contents are never read here.
  if (!present || !is_text2query(registry)) return ok_status();
  return fail("ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

}  // namespace orvane::command
