// The value a join compares for a relation's local key: a column, or the
// scalar at a path inside an object field ("refs.id").
#pragma once

#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "error.hpp"
#include "schema/definition.hpp"

namespace orvane::dialect {

// Whether one scalar stands for the local key `field` of `model`: its own
// column, or a path below an object field. Not a whole array or object
// field, nor a path through an array field, which reads every element.
bool is_local_key(const schema::Schema& model, std::string_view field);

// The join condition of a relation: the foreign column's value
// `foreign_sql` (the column of `foreign` in `target`, or a value read from
// it) equal to the local key `field` of `model` (is_local_key holds) on the
// rows `alias`. The local key is its own column; or, for a path below an
// object field, the value there read as the JSON type the foreign column
// holds and NULL for a value of any other type, since a document store's
// equality never matches a number with its text. A foreign column not
// declared string, number or boolean gives such a path no type to read by:
// refused. Numbers are equal as the local evaluator compares them, exactly:
// where the engine would compare an integer with a double as two doubles
// (a BIGINT and a DOUBLE column, a JSON number read as a double), values
// past 2^53 are compared as the integers they are.
Result<std::string> join_key_match(Backend backend, const schema::Schema& model, std::string_view alias,
                                   std::string_view field, const schema::Schema& target, std::string_view foreign,
                                   std::string_view foreign_sql);

}  // namespace orvane::dialect
