// The JSON value type shared by every module: objects keep their keys in
// ascending byte order, numbers are int64, uint64 or double.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

using Json = nlohmann::json;

// The member of an object under `key`, or nullptr when absent (or when the
// value is not an object).
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that is a non-empty text, or nullptr.
inline const std::string* non_empty_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

}  // namespace orvane
