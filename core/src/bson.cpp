// Extended JSON wrappers and identifier keys.
#include "bson.hpp"

#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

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

Status check_update_paths(const Json& update) {
  if (!update.is_object()) return ok_status();
  std::vector<std::string_view> paths;
  for (const auto& op : update.items()) {
    // Other operators are refused by each executor on its own terms.
    const std::string& name = op.key();
    if (name != "$set" && name != "$inc" && name != "$unset" && name != "$setOnInsert") continue;
    if (!op.value().is_object()) continue;
    for (const auto& field : op.value().items()) paths.push_back(field.key());
  }
  auto conflict = [](std::string_view a, std::string_view b) {
    return fail(fmt("更新路径冲突：\"{}\" 与 \"{}\" 不能在同一更新中同时修改", {a, b}));
  };
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (std::string_view p : paths) {
    if (!seen.insert(p).second) return conflict(p, p);
  }
  for (std::string_view p : paths) {
    for (std::size_t dot = p.find('.'); dot != std::string_view::npos; dot = p.find('.', dot + 1)) {
      if (seen.contains(p.substr(0, dot))) return conflict(p.substr(0, dot), p);
    }
  }
  return ok_status();
}

}  // namespace orvane::bson
