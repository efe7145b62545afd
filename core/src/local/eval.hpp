// The single entry of the local evaluator: one command document run in
// memory over the host's collection snapshot, answered with the local reply
// {"changed", "collections", "result"}.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"

namespace orvane::local::eval {

// The most documents a collection may hold after a write.
inline constexpr std::size_t kMaxLocalCollectionDocs = 100000;

// Evaluates `command` over `collections`. The snapshot is taken by value so
// that a read hands it back in the reply without a copy; the caller's own
// values are never changed.
Result<Json> eval_command(Json collections, const Json& command);

// The collections of the snapshot that evaluating `command` can read: its
// own collection and, for an aggregate, every `from` of a $lookup anywhere in
// its pipeline (sub-pipelines and $facet included). A command the entry
// refuses before reading the snapshot reads none. A caller may leave every
// other collection out of the snapshot: the evaluation is the same.
std::vector<std::string_view> collections_read(const Json& command);

// The documents of one collection: the snapshot's array itself (an empty
// array when the collection is absent), or "集合 "{}" 必须是文档数组，收到 {}".
Result<const Json*> rows_in(const Json& collections, std::string_view name);
// The same as a new list, for a write to change.
Result<Json> rows_of(const Json& collections, std::string_view name);

// A copy of `doc` for a null projection, else the projected document.
Result<Json> project(const Json& doc, const Json& projection, Env& env);

// Refuses a collection of more than kMaxLocalCollectionDocs documents.
Status guard_docs(std::string_view name, std::size_t count);

// The local reply from its three parts.
Json envelope(Json result, Json changed, Json collections);

}  // namespace orvane::local::eval
