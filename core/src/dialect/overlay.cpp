// Overlay merging. Names are matched through hash maps, so the cost follows
// the lengths of the two lists, never their product.
#include "dialect/overlay.hpp"

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Puts the element's entries under `key` into the base's object of that key,
// entry by entry. A base without the key receives it only when the element
// brings entries, so definitions written without relations stay so.
void merge_entries(Json& result, const Json& element, const char* key) {
  const Json* add = member(element, key);
  const bool brings = add != nullptr && add->is_object() && !add->empty();
  auto it = result.find(key);
  if (it == result.end()) {
    if (brings) result[key] = *add;
    return;
  }
  if (!it->is_object()) *it = Json::object();
  if (!brings) return;
  for (const auto& [name, entry] : add->items()) (*it)[name] = entry;
}

constexpr std::array<const char*, 6> kWholeKeys{"read", "write", "idPrefix", "collection", "computes", "indexes"};

}  // namespace

Json merge_one(Json base, const Json& element) {
  // A non-object base has no keys to merge into.
  if (!base.is_object() || !element.is_object()) return base;
  merge_entries(base, element, "fields");
  merge_entries(base, element, "relations");
  for (const char* key : kWholeKeys) {
    if (const Json* v = member(element, key)) base[key] = *v;
  }
  return base;
}

Json merge_schema(Json base, Json overlay) {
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
      out.push_back(merge_one(std::move(def), elements[match->second]));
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
