// Refusal of names that normalise alike or onto a reserved declaration key.
#include "naming/conflict.hpp"

#include <array>
#include <unordered_map>

#include "text.hpp"

namespace orvane::naming::conflict {

namespace {

// Normalised forms of the keys that field, relation and computed-field
// declarations use: a name with one of them would be read as that key.
constexpr std::array<std::string_view, 15> kReservedKeys{
    "type",     "read",   "write",        "model",      "default", "asyncfn", "required", "strategy",
    "fields",   "foreignfield", "localfield", "fn", "fnref", "agg", "depends",
};

bool is_reserved(std::string_view key) {
  for (auto r : kReservedKeys) {
    if (r == key) return true;
  }
  return false;
}

}  // namespace

// The canonical words joined without a separator are exactly the name's ASCII
// letters and digits, lower-cased: every one of them lands in some word and
// everything else only separates words. So no word list is built.
std::string norm_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

Status detect_conflicts(const std::vector<std::string>& names) {
  std::unordered_map<std::string, const std::string*> kept;
  kept.reserve(names.size());
  for (const auto& name : names) {
    if (name == "_id") continue;
    std::string key = norm_key(name);
    if (key.empty()) continue;
    if (auto it = kept.find(key); it != kept.end()) {
      return fail(fmt("ERR_NAME_CONFLICT:名称 \"{}\" 与 \"{}\" 归一后相同（{}）", {name, *it->second, key}));
    }
    if (is_reserved(key)) {
      return fail(fmt("ERR_NAME_CONFLICT:名称 \"{}\" 归一后命中契约保留键 \"{}\"", {name, key}));
    }
    kept.emplace(std::move(key), &name);
  }
  return ok_status();
}

}  // namespace orvane::naming::conflict
