// Overlay merging. Names are matched through hash maps, so the cost follows
// the lengths of the two lists, never their product. An overlay refines a
// derived definition; it never takes a rule away without saying so.
#include "dialect/overlay.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "schema/definition.hpp"
#include "text.hpp"

namespace orvane::dialect::overlay {

namespace {

// The name a definition is matched by: its "name" when a string, else "".
std::string_view name_of(const Json& def) {
  const Json* n = member(def, "name");
  return n != nullptr && n->is_string() ? std::string_view(n->get_ref<const std::string&>()) : std::string_view();
}

// Whether the definition's "name" is a string.
bool has_string_name(const Json& def) {
  const Json* n = member(def, "name");
  return n != nullptr && n->is_string();
}

// What a merge may not do to a rule of the base: set it to null, or a read
// rule to [], which reads as no rule: either opens what the rule closed. A
// write rule of [] (nobody writes) only closes more.
bool has_rule(std::string_view key, const Json& value) {
  if (value.is_null()) return false;
  return key != "read" || !value.is_array() || !value.empty();
}
bool drops_rule(std::string_view key, const Json& value) {
  return value.is_null() || (key == "read" && value.is_array() && value.empty());
}

Fail dropped(const schema::RuleOwner& owner, std::string_view key, const Json& value) {
  return fail(fmt("{} 的覆盖项把 {} 规则设为 {}：合并后该规则不再生效，它对每个调用方开放"
                  "（拒绝；保留原规则请不写该键，改规则请写出角色列表）",
                  {owner.label(), key, compact(value)}));
}

// The overlay's entry for a base entry that holds rules under `keys`: each
// rule the overlay does not name is the base's; one it sets to null (or a
// read rule to []) is refused. An entry in the brief form (a type name)
// becomes {"type": …} with the base's rules beside it.
Result<Json> keep_rules(const Json& base_entry, Json entry, std::span<const std::string_view> keys,
                        const schema::RuleOwner& owner) {
  if (!base_entry.is_object()) return entry;
  if (entry.is_string()) entry = object_of("type", std::move(entry));
  for (std::string_view key : keys) {
    const Json* rule = member(base_entry, key);
    if (rule == nullptr || !has_rule(key, *rule)) continue;
    if (!entry.is_object()) {
      return fail(fmt("{} 的覆盖项是 {}，不是定义对象：合并后它的 {} 规则不再生效（拒绝；请写出定义对象，规则可不写，沿用原规则）",
                      {owner.label(), compact(entry), key}));
    }
    const Json* given = member(entry, key);
    if (given == nullptr) {
      entry[std::string(key)] = *rule;
    } else if (drops_rule(key, *given)) {
      return dropped(owner, key, *given);
    }
  }
  return entry;
}

constexpr std::string_view kFieldRules[] = {"read", "write"};
constexpr std::string_view kReadRule[] = {"read"};

// Puts the element's entries under `key` into the base's object of that key,
// entry by entry, each keeping the rules of the base entry it replaces. A
// base without the key receives it only when the element brings entries, so
// definitions written without relations stay so.
Status merge_entries(Json& result, const Json& element, const char* key, std::string_view model,
                     std::string_view kind, std::span<const std::string_view> rules) {
  const Json* add = member(element, key);
  const bool brings = add != nullptr && add->is_object() && !add->empty();
  auto it = result.find(key);
  if (it == result.end()) {
    if (brings) result[key] = *add;
    return ok_status();
  }
  if (!it->is_object()) *it = Json::object();
  if (!brings) return ok_status();
  for (const auto& [name, entry] : add->items()) {
    auto held = it->find(name);
    if (held == it->end()) {
      (*it)[name] = entry;
      continue;
    }
    auto kept = keep_rules(*held, entry, rules, schema::RuleOwner{model, kind, name});
    if (!kept) return std::move(kept).failure();
    *held = std::move(kept).value();
  }
  return ok_status();
}

// The element's "computes", which replaces the base's whole, each computed
// field the base declares too keeping its read rule.
Result<Json> merged_computes(const Json& result, const Json& given, std::string_view model) {
  const Json* base = member(result, "computes");
  if (base == nullptr || !base->is_object() || !given.is_object()) return given;
  Json out = Json::object();
  for (const auto& [name, entry] : given.items()) {
    const Json* held = member(*base, name);
    if (held == nullptr) {
      out[name] = entry;
      continue;
    }
    auto kept = keep_rules(*held, entry, kReadRule, schema::RuleOwner{model, "计算列", name});
    if (!kept) return kept;
    out[name] = std::move(kept).value();
  }
  return out;
}

constexpr std::array<const char*, 4> kWholeKeys{"idPrefix", "collection", "indexes", "computes"};

}  // namespace

Result<Json> merge_one(Json base, const Json& element) {
  // A non-object base has no keys to merge into.
  if (!base.is_object() || !element.is_object()) return base;
  const std::string model(name_of(base));
  if (auto st = merge_entries(base, element, "fields", model, "字段", kFieldRules); !st) return std::move(st).failure();
  if (auto st = merge_entries(base, element, "relations", model, "关系", kReadRule); !st) {
    return std::move(st).failure();
  }
  for (std::string_view key : kFieldRules) {
    const Json* v = member(element, key);
    if (v == nullptr) continue;
    const Json* held = member(base, key);
    if (held != nullptr && has_rule(key, *held) && drops_rule(key, *v)) {
      return dropped(schema::RuleOwner{model, "", ""}, key, *v);
    }
    base[std::string(key)] = *v;
  }
  for (const char* key : kWholeKeys) {
    const Json* v = member(element, key);
    if (v == nullptr) continue;
    if (std::string_view(key) == "computes") {
      auto computes = merged_computes(base, *v, model);
      if (!computes) return computes;
      base[key] = std::move(computes).value();
    } else {
      base[key] = *v;
    }
  }
  return base;
}

Result<Json> merge_schema(Json base, Json overlay) {
  Json out = Json::array();
  Json::array_t no_items;
  Json::array_t& bases = base.is_array() ? base.get_ref<Json::array_t&>() : no_items;
  Json::array_t no_overlay;
  Json::array_t& elements = overlay.is_array() ? overlay.get_ref<Json::array_t&>() : no_overlay;

  // The first element of each name; later ones of the same name are never used.
  std::unordered_map<std::string_view, std::size_t> first_of;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (has_string_name(elements[i])) first_of.try_emplace(name_of(elements[i]), i);
  }

  std::unordered_set<std::string, TextHash, std::equal_to<>> base_names;
  for (const Json& def : bases) {
    if (has_string_name(def)) base_names.emplace(name_of(def));
  }

  for (Json& def : bases) {
    // A base definition without a string name goes by "", and so matches
    // only an element whose name is the string "".
    auto match = first_of.find(name_of(def));
    if (match != first_of.end()) {
      auto merged = merge_one(std::move(def), elements[match->second]);
      if (!merged) return merged;
      out.push_back(std::move(merged).value());
    } else {
      out.push_back(std::move(def));
    }
  }
  for (Json& element : elements) {
    // An element without a string name also goes by "" here.
    if (!base_names.contains(name_of(element))) {
      out.push_back(std::move(element));
    }
  }
  return out;
}

}  // namespace orvane::dialect::overlay
