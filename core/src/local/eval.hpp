// The single entry of the local evaluator: one command document run in
// memory over the host's collection snapshot, answered with the local reply
// {"changed", "collections", "result"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::local::eval {

// The most documents a collection may hold after a write.
inline constexpr std::size_t kMaxLocalCollectionDocs = 100000;

// Evaluates `command` over `collections`. The snapshot is taken by value so
// that a read hands it back in the reply without a copy; the caller's own
// values are never changed. `indexes` are the declared indexes of the
// command's model: a write that would store a second document holding the
// value of a unique one is refused.
Result<Json> eval_command(Json collections, const Json& command, std::span<const Json> indexes = {});

// The declared indexes of the model a command addresses (its route, as the
// SQL translation finds it); none where no model is registered for it.
std::span<const Json> declared_indexes(const schema::registry::Registry& registry, const Json& command);

// The collections of the snapshot that evaluating `command` can read: its
// own collection and, for an aggregate, every `from` of a $lookup anywhere in
// its pipeline (sub-pipelines and $facet included). A command the entry
// refuses before reading the snapshot reads none. A caller may leave every
// other collection out of the snapshot: the evaluation is the same.
std::vector<std::string_view> collections_read(const Json& command);

// What an aggregate reads of each document of its collection before it
// needs whole documents, when its leading stages (those that only keep, drop
// or reorder documents) test and sort by named fields only ($match without
// $expr, $sort, $skip, $limit), include a $limit, and no stage reads another
// collection. Those stages treat a document holding just `fields` as they
// treat the whole document, so a caller may run them over such documents
// (positions_kept) and hand in whole only the documents they keep
// (result_of_kept): the reply is eval_command's.
struct FieldsRead {
  std::vector<std::string_view> fields;  // the root members read, sorted, each once
  std::uint64_t most_kept;               // the smallest leading $limit (0 for one the stage refuses)
};
// nullopt for any other command.
std::optional<FieldsRead> fields_read(const Json& command);

// The positions in `rows` (the collection's documents, each whole or
// holding at least the members fields_read names) of the documents the
// leading stages keep, in their order; failures are eval_command's.
Result<std::vector<std::size_t>> positions_kept(const Json& command, const Json::array_t& rows);

// The aggregate's result from the documents the leading stages kept, whole,
// in that order: its later stages run over them as eval_command runs them.
Result<Json> result_of_kept(const Json& command, const Json::array_t& kept);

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
