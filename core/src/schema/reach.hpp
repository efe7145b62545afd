// Which declared field a field reference reaches. A document store reads a
// reference by its own keys; a SQL source reads the column that the
// reference's physical name maps to, so "EMAIL", "email " and "e-mail" all
// land on the column of a field "email". Access checks and the SQL
// translation both ask here, so no name is judged by one field and read
// from another.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "schema/definition.hpp"

namespace orvane::schema {

// Whether fields of a declared type live in one JSON column: "array" and
// "object", compared exactly ("Object" is a plain column).
bool is_json_type(std::string_view type);

// Whether a declared type is bool/boolean (any ASCII case).
bool is_bool_type(std::string_view type);

// The one JSON kind that every stored value of a declared scalar type has:
// texts for "string", numbers for "number", "int" and "float", booleans for
// bool/boolean. Any other type fixes none.
enum class ScalarKind { Mixed, Number, String, Bool };
ScalarKind scalar_kind(std::string_view type);

// How the column of a declared type holds numbers: whole numbers only ("int"
// and "long", a BIGINT column), doubles ("number", "float", "double"), or
// whatever the host chose (any other type).
enum class NumberStore { Either, Whole, Double };
NumberStore number_store(std::string_view type);

// Whether the column of a field of the declared type would hold `value`
// rounded: "number", "float" and "double" fields live in a double column,
// exact for integers up to 2^53 only, where 2^53 + 1 reads as 2^53. A
// comparison with such an integer would match a neighbour on the engines
// that convert it and nothing on the stores that keep it whole.
bool rounds_in_column(std::string_view type, const Json& value);
// Whether `value` is an integer past ±2^53, which a double holds rounded.
bool rounds_in_double(const Json& value);

// How a written value meets a field's declared scalar type, where the
// column table maps that type to one kind of column: "string" takes texts;
// "number", "float" and "double" numbers that a double holds exactly (none
// that rounds_in_column); "int" and "long" integers, and a float without a
// fraction as that integer (WholeNumber);
// bool/boolean booleans. A boolean is no number. Null fits every type, and
// any other type name ("array", "object", "date", …) takes every value.
enum class TypeFit { Fits, WholeNumber, Contradicts };
TypeFit fit_to_declared_type(std::string_view type, const Json& value);

// Refuses "$inc" of `path` when the field it reaches is declared as text, a
// boolean, or (as a whole) an array or object: every store refuses the
// increment of such a value once it holds one, and the SQL engines would
// turn "12" into 13 or true into 2 instead.
Status check_inc_target(const Schema& model, std::string_view path);

// The declared field whose column a reference names on a SQL source: the
// head of a path into a JSON field, the field itself for its own name, and
// otherwise the field whose physical name the whole reference shares (ASCII
// case aside: SQLite and MySQL compare column names that way). nullptr when
// the reference reaches no declared field's column.
const std::string* column_field(const Schema& model, std::string_view ref);

// The field a reference reaches on a SQL source when that is not what a
// document store reads: the reference is neither the field's own name nor a
// path into its JSON column. nullptr for every other reference.
const std::string* aliased_field(const Schema& model, std::string_view ref);
// The same with column_field(model, ref) at hand.
const std::string* aliased_field(const Schema& model, std::string_view ref, const std::string* field);

}  // namespace orvane::schema
