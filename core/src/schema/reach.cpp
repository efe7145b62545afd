// The declared field a field reference reaches on a SQL source.
#include "schema/reach.hpp"

#include <cmath>
#include <cstdint>

#include "naming/canonical.hpp"
#include "text.hpp"

namespace orvane::schema {

namespace {

// Lowers the canonical physical name by ASCII case, so a reference and a field name compare the
// way SQLite and MySQL compare column names.
std::string lower_physical(std::string_view name) {
  std::string out = naming::canonical::physical_name(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

bool is_json_type(std::string_view type) { return type == "array" || type == "object"; }

bool is_bool_type(std::string_view type) { return ascii_iequals(type, "bool") || ascii_iequals(type, "boolean"); }

ScalarKind scalar_kind(std::string_view type) {
  if (type == "string") return ScalarKind::String;
  // Every type the column table gives a numeric column ("long" and "double"
  // as much as "int" and "float").
  if (number_store(type) != NumberStore::Either) return ScalarKind::Number;
  if (is_bool_type(type)) return ScalarKind::Bool;
  return ScalarKind::Mixed;
}

NumberStore number_store(std::string_view type) {
  if (type == "int" || type == "long") return NumberStore::Whole;
  if (type == "number" || type == "float" || type == "double") return NumberStore::Double;
  return NumberStore::Either;
}

bool rounds_in_column(std::string_view type, const Json& value) {
  return number_store(type) == NumberStore::Double && rounds_in_double(value);
}

// The limit is strict: 2^53 itself is exact and returns false, while 2^53 + 1 returns true.
// Floating-point values always return false.
bool rounds_in_double(const Json& value) {
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > kExactLimit;
  if (!value.is_number_integer()) return false;
  const std::int64_t v = value.get<std::int64_t>();
  return v > static_cast<std::int64_t>(kExactLimit) || v < -static_cast<std::int64_t>(kExactLimit);
}

TypeFit fit_to_declared_type(std::string_view type, const Json& value) {
  // Null is checked first, so it fits every declared type, including "string" and the boolean
  // types.
  if (value.is_null()) return TypeFit::Fits;
  if (type == "string") return value.is_string() ? TypeFit::Fits : TypeFit::Contradicts;
  const NumberStore numbers = number_store(type);
  if (numbers == NumberStore::Double) {
    if (!value.is_number()) return TypeFit::Contradicts;
    return rounds_in_column(type, value) ? TypeFit::Contradicts : TypeFit::Fits;
  }
  if (numbers == NumberStore::Whole) {
    // A BIGINT column holds the signed 64-bit integers; PostgreSQL and
    // MariaDB raise on 2^63 and beyond, SQLite cannot bind it, and the local
    // evaluator would store it.
    if (value.is_number_unsigned()) {
      // An unsigned value fits only up to INT64_MAX: 9223372036854775807 fits, 9223372036854775808
      // contradicts.
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? TypeFit::Fits
                                                                                  : TypeFit::Contradicts;
    }
    if (value.is_number_integer()) return TypeFit::Fits;
    if (!value.is_number_float()) return TypeFit::Contradicts;
    const double d = value.get<double>();
    // [-2^63, 2^63): the range a signed 64-bit integer holds.
    constexpr double kLimit = 9223372036854775808.0;
    // 3.0 yields WholeNumber and 3.5 yields Contradicts. -2^63 passes, but 2^63 fails the strict
    // upper bound. Both bounds are exact doubles, so the comparison does not round.
    return std::isfinite(d) && std::trunc(d) == d && d >= -kLimit && d < kLimit ? TypeFit::WholeNumber
                                                                                 : TypeFit::Contradicts;
  }
  if (is_bool_type(type)) return value.is_boolean() ? TypeFit::Fits : TypeFit::Contradicts;
  // Any type not matched above ("array", "object", "date", …) takes every non-null value.
  return TypeFit::Fits;
}

Status check_inc_target(const Schema& model, std::string_view path) {
  const std::string* field = column_field(model, path);
  // A path that reaches no declared field's column is not refused here.
  if (field == nullptr) return ok_status();
  const std::string& type = model.fields.find(*field)->second.type;
  // A path below a JSON field increments a value inside it.
  const bool whole = !is_json_type(type) || path == *field;
  if (whole && (type == "string" || is_bool_type(type) || is_json_type(type))) {
    return fail(fmt("$inc 目标字段 \"{}\" 声明为 {}（非数值）：只有数值字段可以自增", {path, type}));
  }
  return ok_status();
}

const std::string* column_field(const Schema& model, std::string_view ref) {
  if (auto own = model.fields.find(ref); own != model.fields.end()) return &own->first;
  // Only the first dot splits the reference, so "a.b.c" looks up the head "a".
  const auto dot = ref.find('.');
  if (dot != std::string_view::npos) {
    auto head = model.fields.find(ref.substr(0, dot));
    if (head != model.fields.end() && is_json_type(head->second.type)) return &head->first;
  }
  // When the model opts out, "_id" never falls through to a physical-name match.
  if (model.id_reaches_no_field && ref == "_id") return nullptr;
  const std::string physical = lower_physical(ref);
  // A reference whose physical name is empty reaches no field, so it cannot match a field by
  // accident.
  if (physical.empty()) return nullptr;
  // Both branches match on the lowered physical name; the index only avoids scanning every field.
  if (model.fields.columns_indexed()) {
    const auto hit = model.fields.find_column(physical);
    return hit == model.fields.end() ? nullptr : &hit->first;
  }
  for (const auto& [name, def] : model.fields) {
    if (naming::canonical::lower_physical_is(name, physical)) return &name;
  }
  return nullptr;
}

const std::string* aliased_field(const Schema& model, std::string_view ref) {
  return aliased_field(model, ref, column_field(model, ref));
}

const std::string* aliased_field(const Schema& model, std::string_view ref, const std::string* field) {
  // A nullptr field, or a reference equal to the field's own name, is read the same way by both
  // kinds of store.
  if (field == nullptr || *field == ref) return nullptr;
  // "meta.x" reaching the JSON field "meta" is a path into its column, so it returns nullptr,
  // while "EMAIL" reaching "email" returns "email".
  if (ref.size() > field->size() && ref.starts_with(*field) && ref[field->size()] == '.' &&
      is_json_type(model.fields.find(*field)->second.type)) {
    return nullptr;
  }
  return field;
}

}  // namespace orvane::schema
