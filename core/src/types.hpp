// Small value helpers shared by the whole core: truthiness, the zero value of
// a field type, the declared type of a field path's root, and the checks a
// condition or sort passes before anything is planned from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::schema {
struct Schema;
}

namespace orvane::types {

// null, false, 0 (any numeric zero) and "" are false; arrays and objects,
// empty ones included, are true.
bool is_truthy(const Json& value);

// A value's JSON type as messages name it: "null", "bool", "number",
// "string", "array" or "object".
std::string_view json_type_name(const Json& value);

// The count of a $skip or $limit stage, read alike by every executor so that
// each gives the same rows or the same refusal: an integer, or a number
// without a fraction, not negative; a larger count than the signed 64-bit
// maximum is that maximum. `label` names the stage in the refusal.
Result<std::int64_t> stage_count(std::string_view label, const Json& value);

// One key of a $sort value: the path (a view into the value) and whether it
// orders descending.
struct SortKey {
  std::string_view path;
  bool descending;
};

// The keys of a $sort value, read alike by every executor: an object (the
// keys in their byte order) or an array of [path, direction] pairs (in the
// order listed, the only way to put keys out of byte order). A direction is
// a number, descending when it is below zero after truncation toward zero
// (-1.0 and -1.5 too); any other direction, a path that begins with "$"
// ("$natural"), and any other shape, is refused.
Result<std::vector<SortKey>> sort_keys(const Json& sort);

// The "ownerFields" of an insertMany command, read alike by every executor:
// none when absent or null, else an array of field names (views into the
// command); any other value is refused. A replacing insert replaces only a
// stored document that holds the same values in all of them.
Result<std::vector<std::string_view>> owner_fields(const Json& command);

// Whether a findOneAndUpdate's options ask for the document before the
// update ("returnDocument": "before"), read alike by every executor and the
// planner: "after", null or absent is after; any other value ("Before", 1)
// is refused, which one executor would read as after and another refuse.
Result<bool> returns_before(const Json& options);

// The zero value of a declared field type name (exact, case-sensitive).
Json get_default(std::string_view type_name);

// The declared type of the field named by the path's root segment (the text
// before the first "."), or none when the model declares no such field.
std::optional<std::string> root_field_type(const schema::Schema& schema, std::string_view path);

// The root segment of a field path: the text before the first ".".
std::string_view root_segment(std::string_view path);

// Whether one path lies on the other: equal, or one continues the other
// after a "." (a write of one reaches the other).
bool paths_overlap(std::string_view a, std::string_view b);

// The text2query refusal of a narrowed feature: "ERR_TEXT2QUERY:text2query
// 档功能收缩 [label]：detail". One form for every caller.
std::string t2q_shape_refusal(std::string_view label, std::string_view detail);

// Refuses server-side code operators ("$where", "$function", "$accumulator")
// and empty logical groups anywhere in the value; the first fault met in key
// order is reported.
Status validate_condition(const Json& condition);

// Refuses conditions on index or dotted paths into array fields, under
// text2query conditions on array and object fields, and what
// check_condition_numbers refuses. Keys are judged at the top and inside
// logical-group arrays; under text2query also the field paths an "$expr"
// there reads ("$meta.k", "$$ROOT.tags", a "$getField" of the document), by
// the same rule, and "$$ROOT" or "$$CURRENT" alone, the whole document, is
// refused.
Status validate_condition_shape(const schema::Schema& schema, const Json& condition, bool text2query);

// Refuses an integer beyond ±2^53 compared with a field whose column holds
// doubles (schema::rounds_in_column), naming the field: as a value, an
// operator's operand or an element of "$in"/"$nin", under "$not" too.
Status check_condition_numbers(const schema::Schema& schema, const Json& condition);
// The first integer past ±2^53 among the values a field's condition
// compares (the condition itself, the operands of comparison operators, the
// elements of "$in"/"$nin", under "$not" too), or nullptr. The walk keeps its
// stack on the heap.
const Json* first_rounded_number(const Json& operand);

// The paths a sort orders by, in its order: the keys of an object, or the
// first members of the array form [[path, direction], ...] (which gives a
// priority other than the byte order of keys). A sort of any other shape is
// refused. The views point into `sort`.
Result<std::vector<std::string_view>> sort_paths(const Json& sort);

// A projection member that only includes (true) or excludes (false): a bool,
// or a number equal to 1 or 0; nullopt for any other value. Every executor
// reads a projection by this one rule.
std::optional<bool> projection_flag(const Json& v);

// Refuses a sort that sort_paths refuses and, under text2query, sorting on a
// dotted path into an object field.
Status validate_sort_shape(const schema::Schema& schema, const Json& sort, bool text2query);

// Refuses stages that write ("$out", "$merge" as a stage's own key), at the
// top or inside another stage's pipelines ("$facet", "$lookup", "$unionWith",
// at any nesting), and validates every stage's values as conditions; stages
// in pipeline order.
Status validate_pipeline_stages(const Json::array_t& stages);

// Offers `visit` every key of the condition and of the objects reached
// through "$and"/"$or"/"$nor" arrays (and "$not" values when asked), those
// group keys themselves excepted, until it answers true; says whether it did.
// The walk keeps its stack on the heap and follows no particular order.
bool any_logical_key(const Json& condition, bool through_not,
                     const std::function<bool(const std::string& key, const Json& value)>& visit);

// Whether the condition names one of the model's relations as a key, at the
// top or through logical groups and "$not".
bool has_relation_predicate(const schema::Schema& schema, const Json& condition);

}  // namespace orvane::types
