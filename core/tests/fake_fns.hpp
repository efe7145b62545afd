// A host stand-in for the suites that run computed fields.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "computes/fn_registry.hpp"
#include "json.hpp"

namespace orvane::test {

// Each key answers with a fixed value, or with the input's member "n" plus one
// (key "inc"), or fails; every call is recorded.
class FakeFns final : public computes::FnRegistry {
 public:
  std::map<std::string, Json, std::less<>> results;
  std::vector<std::pair<std::string, Json>> calls;

  Result<Json> call_sync(std::string_view fn_ref, const Json& input) override {
    calls.emplace_back(std::string(fn_ref), input);
    if (fn_ref == "inc") return Json(input.value("n", 0) + 1);
    auto it = results.find(fn_ref);
    if (it == results.end()) return fail("ValueError: no " + std::string(fn_ref));
    return it->second;
  }
  Status call_async(std::string_view) override { return fail("async"); }

  Json describe_calls() const {
    Json out = Json::array();
    for (const auto& [key, input] : calls) out.push_back({key, input});
    return out;
  }
};

}  // namespace orvane::test
