// Extended JSON wrappers, identifier keys and value key texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::bson {

// An object with exactly one key among $oid, $date, $binary, $numberLong and
// $numberDecimal; the member's value is not examined.
bool is_extended(const Json& value);

// {"$oid": 24 hexadecimal digits}, nothing beside it.
bool is_oid(const Json& value);

// Whether a value can be a document's `_id`: not an array, and an object
// only when none of its keys begins with "$", or when it is an Extended JSON
// wrapper (an "$oid" only as is_oid). The stores refuse the others, and a
// planner that copies an `_id` into a filter would hand over an operator:
// {"_id": {"$ne": "~"}} matches every document.
bool is_identifier_value(const Json& value);
// Refuses an `_id` value that is_identifier_value refuses, naming it.
Status check_identifier_value(const Json& value);
// The same for the `_id` of a document an executor stores, when it has
// one, and null is refused too: an SQL primary key cannot hold it (one
// engine refuses the row, another keeps a row no `_id` condition finds),
// while the local evaluator and a document store would keep it.
Status check_document_id(const Json& document);
// Whether a plan may name a new document so: is_identifier_value, and of
// the Extended JSON wrappers only an "$oid". A document store meets any
// other wrapper ({"$date": 1}, {"$numberLong": "1"}) in the owner's later
// filters as an operator it cannot run, so the document could never be
// updated or removed again; an "$oid" is the one wrapper hosts turn into
// their store's own value. A text that is empty or white space alone names
// no document: it is never a new identifier.
bool is_new_identifier(const Json& value);
// Refuses an `_id` that is_new_identifier refuses, naming it.
Status check_new_identifier(const Json& value);

// The refusal of a replacing insert whose `_id` ("{}") another owner's
// document holds ("{}": the owner field).
inline constexpr std::string_view kOtherOwner =
    "insertMany: _id 冲突（{}）：它属于另一所有者的文档（{} 不同），拒绝替换";

// The key by which two join or identifier values meet, one equality for
// every place that matches them (a federated merge's joins, the order a
// two-phase read restores): texts as themselves, an {"$oid"} as its text,
// numbers by value as their text (1, 1.0, -0.0 and 0 meet, and "1" meets 1:
// sources store keys differently; 2^53 + 1 keeps its own), booleans as
// "true" and "false", arrays and other objects by their value apart from
// every text. None for null, which meets only null and a missing value.
std::optional<std::string> join_key(const Json& value);

// The text by which two values are the same key: numbers (JSON numbers and
// the $numberLong and $numberDecimal wrappers) by their exact value, so 1,
// 1.0 and {"$numberLong": "1"} share one and 2^53 + 1 keeps its own; every
// other value by its type and content, object keys written as JSON strings.
// Written without recursion, so any depth is safe.
std::string value_text(const Json& value);

// Refuses an update document two of whose paths, under $set, $inc, $unset
// and $setOnInsert, touch the same place: equal paths, or one inside the other
// ("a" and "a.b"). The store refuses such an update; applied one operator
// after another it would give each executor its own answer.
Status check_update_paths(const Json& update);

}  // namespace orvane::bson
