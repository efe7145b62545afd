// Extended JSON wrappers and identifier keys.
#include "bson.hpp"

#include <array>
#include <string_view>

#include "text.hpp"

namespace orvane::bson {

namespace {
constexpr std::array<std::string_view, 5> kExtendedKeys{"$oid", "$date", "$binary", "$numberLong",
                                                        "$numberDecimal"};
}  // namespace

bool is_extended(const Json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const std::string& key = value.begin().key();
  for (auto k : kExtendedKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string id_key(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::object: {
      // {"$oid": "x"} and the plain string "x" are the same identifier.
      auto it = value.find("$oid");
      if (it != value.end() && it->is_string()) return it->get_ref<const std::string&>();
      return compact(value);
    }
    default: return compact(value);  // numbers, arrays
  }
}

}  // namespace orvane::bson
