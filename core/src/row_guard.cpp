// The caller's condition behind the row conditions of the access rules.
#include "row_guard.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bson.hpp"

namespace orvane::row_guard {

namespace {

// Row conditions nest at most as an "$or" of grants, each an "$and" of the
// owner part and the grant's condition; anything deeper is no shape the
// rules build.
constexpr int kMaxRowNesting = 4;

bool is_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// {field: value} as a store reads it: the field equals the value, or is an
// array that holds it; a missing field counts as null unless `stored` (the
// stored_null form), where an expression's "$eq" tells the two apart on a
// document store (the local evaluator reads a missing field as null there,
// but runs the row condition first anyway).
Json field_equals(const std::string& field, const Json& value, bool stored) {
  const std::string ref = "$" + field;
  // A text that begins with "$" would read as a field path.
  const bool path_like = value.is_string() && value.get_ref<const std::string&>().starts_with('$');
  Json literal = path_like ? object_of("$literal", value) : value;
  Json scalar = value.is_null() && !stored
                    ? object_of("$eq", array_of(object_of("$ifNull", array_of(ref, nullptr)), nullptr))
                    : object_of("$eq", array_of(ref, literal));
  // The "$cond" keeps "$in" to arrays even on an executor that evaluates
  // both of its branches.
  Json elements = object_of("$cond", array_of(object_of("$isArray", ref), ref, Json::array()));
  Json within = object_of("$in", array_of(std::move(literal), std::move(elements)));
  return object_of("$or", array_of(std::move(scalar), std::move(within)));
}

Json all_of(Json::array_t parts) {
  if (parts.empty()) return Json(true);
  if (parts.size() == 1) return std::move(parts.front());
  return object_of("$and", Json(std::move(parts)));
}

bool add_expression(const Json& condition, int depth, Json::array_t& parts) {
  if (!condition.is_object() || depth > kMaxRowNesting) return false;
  Json::array_t own;
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "$and" || key == "$or") {
      if (!value.is_array() || value.empty()) return false;
      Json::array_t each;
      for (const Json& element : value) {
        Json::array_t inner;
        if (!add_expression(element, depth + 1, inner)) return false;
        each.push_back(all_of(std::move(inner)));
      }
      own.push_back(object_of(key, Json(std::move(each))));
    } else if (key.empty() || key.front() == '$' || key.find('.') != std::string::npos) {
      // A path reads arrays on its way, an operator tests something else:
      // neither has one expression every store reads alike.
      return false;
    } else if (is_stored_null(value)) {
      own.push_back(field_equals(key, nullptr, true));
    } else if (value.is_structured() && !bson::is_extended(value)) {
      return false;
    } else {
      own.push_back(field_equals(key, value, false));
    }
  }
  for (auto& part : own) parts.push_back(std::move(part));
  return true;
}

// Calls `wrap` with each "$expr" value of the condition, at its top and
// inside logical groups; the walk keeps its stack on the heap.
template <class Wrap>
void each_expr(Json& condition, Wrap&& wrap) {
  std::vector<Json*> pending{&condition};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (!current->is_object()) continue;
    for (auto it = current->begin(); it != current->end(); ++it) {
      if (it.key() == "$expr") {
        wrap(it.value());
      } else if (is_group(it.key()) && it.value().is_array()) {
        for (Json& element : it.value()) pending.push_back(&element);
      }
    }
  }
}

Json guarded(const Json& guard, Json expr) { return object_of("$cond", array_of(guard, std::move(expr), false)); }

// Guards the caller's "$expr" by `rows`, whose expression is built at the
// first "$expr" met, if any.
void guard_by(Json& caller, std::span<const Json> rows) {
  std::optional<std::optional<Json>> guard;
  each_expr(caller, [&](Json& expr) {
    if (!guard) guard = expression_of(rows);
    if (*guard) expr = guarded(**guard, std::move(expr));
  });
}

}  // namespace

Json stored_null() { return Json{{"$eq", nullptr}, {"$exists", true}}; }

bool is_stored_null(const Json& value) {
  if (!value.is_object() || value.size() != 2) return false;
  const Json* eq = member(value, "$eq");
  const Json* exists = member(value, "$exists");
  return eq != nullptr && eq->is_null() && exists != nullptr && exists->is_boolean() && exists->get<bool>();
}

std::optional<Json> expression_of(std::span<const Json> rows) {
  Json::array_t parts;
  for (const Json& row : rows) {
    if (!add_expression(row, 0, parts)) return std::nullopt;
  }
  return all_of(std::move(parts));
}

std::vector<std::string> fields_tested(const Json& rows) {
  std::vector<std::string> fields;
  std::vector<std::pair<const Json*, int>> pending{{&rows, 0}};
  while (!pending.empty()) {
    const auto [condition, depth] = pending.back();
    pending.pop_back();
    if (!condition->is_object() || depth > kMaxRowNesting) continue;
    for (auto it = condition->begin(); it != condition->end(); ++it) {
      if ((it.key() == "$and" || it.key() == "$or") && it->is_array()) {
        for (auto element = it->rbegin(); element != it->rend(); ++element) pending.emplace_back(&*element, depth + 1);
      } else if (!it.key().starts_with('$') &&
                 std::find(fields.begin(), fields.end(), it.key()) == fields.end()) {
        fields.push_back(it.key());
      }
    }
  }
  return fields;
}

Json reading(const std::vector<std::string>& fields) {
  // Whether a field holds an array is true or false, never anything else,
  // and no store can fold a test of a field's value into a constant.
  Json::array_t parts;
  parts.reserve(fields.size());
  for (const std::string& field : fields) {
    parts.push_back(object_of("$in", array_of(object_of("$isArray", "$" + field), array_of(true, false))));
  }
  return all_of(std::move(parts));
}

void guard_exprs(Json& condition, const Json& guard) {
  each_expr(condition, [&](Json& expr) { expr = guarded(guard, std::move(expr)); });
}

Json behind(Json::array_t rows, Json caller) {
  guard_by(caller, rows);
  rows.push_back(std::move(caller));
  return object_of("$and", Json(std::move(rows)));
}

Json behind(Json row, Json caller) {
  Json::array_t rows;
  rows.reserve(2);
  rows.push_back(std::move(row));
  return behind(std::move(rows), std::move(caller));
}

Json all_rows(Json::array_t rows) {
  if (rows.size() == 1) return std::move(rows.front());
  return object_of("$and", Json(std::move(rows)));
}

void append_behind(Json::array_t& conditions, std::size_t first_row, Json caller) {
  if (first_row < conditions.size()) {
    guard_by(caller, std::span<const Json>(conditions.data() + first_row, conditions.size() - first_row));
  }
  conditions.push_back(std::move(caller));
}

}  // namespace orvane::row_guard
