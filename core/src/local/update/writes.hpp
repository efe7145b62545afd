// The five write kinds of a local command over one collection's documents.
// Each changes `rows` in place; on failure the caller drops the list.
#pragma once

#include <span>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "local/scope.hpp"

namespace orvane::local::update {

// null becomes {}, an object is copied, anything else is refused, and so is
// an `_id` that is no value (bson::is_identifier_value), as the stores
// refuse it.
Result<Json> normalize_doc(const Json& value);

// Appends the document; refuses an `_id` already stored. The result is the
// stored document.
Result<Json> insert_one(Json& rows, const Json& doc);

// Appends the batch; without `upsert_by_id` refuses any `_id` already
// stored or repeated in the batch, with it replaces the first document of
// equal `_id`, and with `owner_fields` too only one that holds the new
// document's values in each of them (missing and null alike): a document of
// another owner fails the batch. The result is {"insertedCount": n}.
Result<Json> insert_many(Json& rows, std::span<const Json> docs, bool upsert_by_id,
                         std::span<const std::string_view> owner_fields = {});

// Updates every matching document; {"matchedCount": m, "modifiedCount": n}
// counts those the filter matched and those whose value changed. Whether a
// value changed tells what it held before, so a host shows a caller that may
// not read every field its update names the matched count alone.
Result<Json> update_many(Json& rows, const Json& filter, const Json& update, Env& env);

// Removes every matching document; {"deletedCount": n}.
Result<Json> delete_many(Json& rows, const Json& filter, Env& env);

// Updates the first matching document (first in the order of the options'
// "sort" when given), or with {"upsert": true} inserts one seeded from the
// filter; answers with the document before or after ({"returnDocument":
// "before"} or not), or null. An upsert that would give a new document no
// `_id` is refused, whether or not a document matches.
Result<Json> find_one_and_update(Json& rows, const Json& filter, const Json& update, const Json& options,
                                 Env& env);

}  // namespace orvane::local::update
