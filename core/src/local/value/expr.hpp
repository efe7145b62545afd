// Aggregation expressions: references, literals, the thirteen operators and
// the accumulations that $sum, $avg, $min and $max share with grouping.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"
#include "number.hpp"

namespace orvane::local::value {

// The value of `expression` for `doc`; `variables` is an object of bound
// names ($$name). $$ROOT and $$CURRENT are `doc`; a variable bound neither
// way is refused. Results are new values, never shared with the document.
Result<Json> eval_expr(const Json& expression, const Json& doc, const Json& variables);
Result<Json> eval_expr(const Json& expression, const Json& doc, Scope& scope);

// What a field reference reads at `path` (at least one segment) in `from`:
// the value the path reaches through objects, or, where it meets an array
// with segments left, the array of what the rest of the path reads in each
// element that is an object, elements where it reads nothing left out (so
// "$l.x" over {l: [{x: 1}, {}, 5]} reads [1]). Nullopt when nothing is read.
Result<std::optional<Json>> read_field_path(const Json& from, std::string_view path, Scope& scope);

// ROOT and CURRENT: the names that read the document being evaluated,
// whatever a stage binds.
bool is_document_variable(std::string_view name);

// What $$`name` reads for `doc`: the document itself for ROOT and CURRENT,
// otherwise the variable of that name in force; nullptr when nothing binds it.
const Json* bound_variable(std::string_view name, const Json& doc, const Scope& scope);

// One operator call; `name` without its "$", `argument` not yet evaluated.
Result<Json> eval_operator(std::string_view name, const Json& argument, const Json& doc, const Json& variables);
Result<Json> eval_operator(std::string_view name, const Json& argument, const Json& doc, Scope& scope);

// "sum", "avg", "min" or "max" over already evaluated values; any other
// name gives null. Fails where sum_result or mean_result does.
Result<Json> accumulate_expr(std::string_view name, std::span<const Json> values);

// The written forms of a numeric total, shared with grouping. A sum of
// integers is exact and is refused past the signed 64-bit range; a sum with
// a double is a double, whole or not, refused when not finite. A mean is
// always a double (Total::mean), null without values, refused when not
// finite. A refused total is what
// every store refuses too, never a null or a rounded number in its place.
Result<Json> sum_result(const number::Total& total);
Result<Json> mean_result(const number::Total& total, std::size_t count);

}  // namespace orvane::local::value
