// The total order over local values: type names, type ranks, numeric and
// integer readings of values, the parts of Extended JSON wrappers, and
// `compare`.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "number.hpp"

namespace orvane::local::value {

// "null", "bool", "number", "string", "array" or "object".
std::string_view type_name(const Json& v);

// 1 ($minKey) .. 13 ($maxKey); a one-key object is ranked by its key alone.
int bson_rank(const Json& v);

// Rank first, then value (numbers by their exact value, so integers past
// 2^53 keep apart and meet a double only at its exact value). Never fails and never recurses: nested arrays and
// objects are walked with an explicit stack, so any depth of input is safe.
std::weak_ordering compare(const Json& a, const Json& b);

// The numeric reading: numbers, and objects holding a parseable $numberLong or
// $numberDecimal text; an integer keeps every digit.
std::optional<number::Number> as_number(const Json& v);

// Whole-text number parsing (`number::parse_double`).
std::optional<double> parse_number(std::string_view text);

// A number held as an integer within the signed 64-bit range.
std::optional<std::int64_t> read_int64(const Json& v);

// The inner value of a $date wrapper as epoch milliseconds: an integer, a
// {"$numberLong": text}, or an ISO-8601 text; anything else is 0.
std::int64_t date_millis(const Json& inner);
// An ISO-8601 date-time "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)" as
// epoch milliseconds (the fraction truncated to milliseconds).
std::optional<std::int64_t> parse_iso_date(std::string_view text);

// Wrapper parts, read from the wrapper's inner object; a part that is missing
// or not of its type takes its default. The views refer into the value.
struct BinaryParts {
  std::string_view base64, sub_type;
};
struct RegexParts {
  std::string_view pattern, options;
};
struct TimestampParts {
  std::int64_t t, i;
};
BinaryParts binary_parts(const Json& inner);
RegexParts regex_parts(const Json& inner);
TimestampParts ts_parts(const Json& inner);

// A text that two values share exactly when `compare` holds them equal, for
// the kinds where one exists: nulls, numbers (by their exact value; not
// NaN, which the order holds equal to every number), texts, booleans, $oid,
// $date, $timestamp, $minKey and $maxKey. Nothing for objects, arrays,
// $binary, $regularExpression and NaN, which callers compare one by one.
std::optional<std::string> equality_key(const Json& v);

// Identities (`_id` values) are one when they are equal and every number in
// them (inside objects and arrays at any depth) is of one kind as well: an
// integer, a double, a $numberLong, a $numberDecimal.
// The SQL engines keep 1 and 1.0, or 7 and {"$numberLong": "7"}, as two
// keys; an evaluator that held them one would let a write bound to one
// document's `_id` reach another's. `identity_key` is `equality_key` with
// the number's kind, for the same kinds.
bool same_identity(const Json& a, const Json& b);
std::optional<std::string> identity_key(const Json& v);

// Expression truth: null, false and numbers equal to 0 are false; everything
// else is true, the empty text, empty containers and NaN included.
bool truthy(const Json& v);

}  // namespace orvane::local::value
