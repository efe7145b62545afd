// Catalogue rows to schema definitions. Column types are read by substring
// of the upper-cased type name, so every dialect's spelling maps without a
// per-dialect table; the host may reshape rows it wants read otherwise.
#include "dialect/catalogue.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "naming/canonical.hpp"

namespace orvane::dialect::catalogue {

namespace {

// Reverse relations wait in the referencing definition under this prefix
// until every definition exists.
constexpr std::string_view kReversePrefix = "__rev_";

const Json& list_of(const Json& rows, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = member(rows, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

// A member that is a string, or the empty string.
std::string_view text_of(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// A flag column ("notnull", "pk"): set only by a non-zero integer that fits
// a signed 64-bit integer.
bool flag_of(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  if (v == nullptr) return false;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v->is_number_integer() && v->get<std::int64_t>() != 0;
}

bool contains_any(std::string_view type, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (type.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view field_type(std::string_view column, std::string_view db_type) {
  std::string upper(db_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (column.ends_with("_object") || contains_any(upper, {"JSON", "OBJECT"})) return "object";
  if (column.ends_with("_list") || contains_any(upper, {"ARRAY"})) return "array";
  if (contains_any(upper, {"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"})) return "number";
  if (contains_any(upper, {"BOOL"})) return "boolean";
  if (contains_any(upper, {"DATE", "TIME"})) return "date";  // TIMESTAMP contains TIME
  return "string";
}

using RowsByTable = std::unordered_map<std::string_view, std::vector<const Json*>>;

// Rows grouped by their "table" text, each group in input order; rows whose
// "table" is not a string are never looked up.
RowsByTable group_by_table(const Json& list) {
  RowsByTable out;
  for (const Json& row : list) {
    const Json* t = member(row, "table");
    if (t != nullptr && t->is_string()) out[t->get_ref<const std::string&>()].push_back(&row);
  }
  return out;
}

const std::vector<const Json*>& rows_of(const RowsByTable& by_table, std::string_view table) {
  static const std::vector<const Json*> kNone;
  auto it = by_table.find(table);
  return it == by_table.end() ? kNone : it->second;
}

Json definition_of(const std::string& table, const std::vector<const Json*>& columns,
                   const std::vector<const Json*>& fks) {
  Json fields = Json::object();
  for (const Json* col : columns) {
    const std::string_view name = text_of(*col, "name");
    // Every table of this system carries the presence column; made a field,
    // in any letter case, registration would refuse the definition.
    if (naming::canonical::names_presence_column(name)) continue;
    if (flag_of(*col, "pk")) {
      // Every primary-key column, composite keys included, is the document id.
      fields["_id"] = Json{{"required", true}, {"type", "string"}};
      continue;
    }
    fields[std::string(name)] =
        Json{{"required", flag_of(*col, "notnull")}, {"type", field_type(name, text_of(*col, "type"))}};
  }
  Json relations = Json::object();
  for (const Json* fk : fks) {
    const std::string_view column = text_of(*fk, "column");
    const std::string_view ref_table = text_of(*fk, "refTable");
    if (column.empty() || ref_table.empty()) continue;
    const Json* rc = member(*fk, "refColumn");
    const std::string_view ref_column =
        rc != nullptr && rc->is_string() ? std::string_view(rc->get_ref<const std::string&>()) : "_id";
    relations[std::string(ref_table)] =
        Json{{"foreignField", ref_column}, {"localField", column}, {"model", ref_table}, {"type", "one"}};
    relations[std::string(kReversePrefix) + std::string(ref_table)] =
        Json{{"foreignField", column}, {"localField", ref_column}, {"model", table}, {"type", "many"}};
  }
  return Json{{"collection", table}, {"fields", std::move(fields)}, {"idPrefix", ""},
              {"name", table},       {"relations", std::move(relations)}, {"timestamps", false}};
}

}  // namespace

Json schema_def_from_rows(const Json& rows, Backend) {
  const RowsByTable columns = group_by_table(list_of(rows, "columns"));
  const RowsByTable fks = group_by_table(list_of(rows, "fks"));

  Json::array_t built;
  for (const Json& t : list_of(rows, "tables")) {
    const Json* name = member(t, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    const std::string& table = name->get_ref<const std::string&>();
    built.push_back(definition_of(table, rows_of(columns, table), rows_of(fks, table)));
  }

  // A later table row of the same name is the one kept; std::map gives the
  // output its byte order.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < built.size(); ++i) index[built[i]["name"].get<std::string>()] = i;

  // Carriers of every built definition, shadowed ones included, are
  // collected before any is moved, so a moved relation never moves again.
  struct Carrier {
    std::string target;
    const std::string* owner;
    Json relation;
  };
  std::vector<Carrier> carriers;
  for (const Json& def : built) {
    const Json::object_t& rels = def["relations"].get_ref<const Json::object_t&>();
    for (auto it = rels.lower_bound(kReversePrefix); it != rels.end() && it->first.starts_with(kReversePrefix); ++it) {
      carriers.push_back({it->first.substr(kReversePrefix.size()), &def["name"].get_ref<const std::string&>(),
                          it->second});
    }
  }
  for (Carrier& c : carriers) {
    auto target = index.find(c.target);
    if (target == index.end()) continue;  // a table outside the input keeps only the forward relation
    built[target->second]["relations"][*c.owner] = std::move(c.relation);
  }

  Json out = Json::array();
  for (const auto& [name, i] : index) {
    Json& def = built[i];
    Json::object_t& rels = def["relations"].get_ref<Json::object_t&>();
    auto first = rels.lower_bound(kReversePrefix);
    auto last = first;
    while (last != rels.end() && last->first.starts_with(kReversePrefix)) ++last;
    rels.erase(first, last);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace orvane::dialect::catalogue
