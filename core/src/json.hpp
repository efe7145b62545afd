// The JSON value type shared by every module: objects keep their keys in
// ascending byte order, numbers are int64, uint64 or double.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// An object of one member. Built directly: an initializer list
// (Json{{key, value}}) makes, copies and frees a two-element array for every
// member, which costs several allocations where one does.
inline Json object_of(std::string key, Json value) {
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().emplace(std::move(key), std::move(value));
  return out;
}

// An array of the given values, built without an initializer list's copies.
template <class... Values>
Json array_of(Values&&... values) {
  Json::array_t out;
  out.reserve(sizeof...(Values));
  (out.emplace_back(std::forward<Values>(values)), ...);
  return Json(std::move(out));
}

}  // namespace orvane
