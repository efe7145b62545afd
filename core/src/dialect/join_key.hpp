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

// The SQL value of the local key `field` of `model` (is_local_key holds) on
// the rows `alias`, compared with the column of `foreign` in `target`: the
// key's own column; or, for a path below an object field, the value there
// read as the JSON type the foreign column holds and NULL for a value of any
// other type, since a document store's equality never matches a number with
// its text. A foreign column not declared string, number or boolean gives
// such a path no type to read by: refused.
Result<std::string> local_key_value(Backend backend, const schema::Schema& model, std::string_view alias,
                                    std::string_view field, const schema::Schema& target, std::string_view foreign);

}  // namespace orvane::dialect
