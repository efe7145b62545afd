// Builders of command documents: one MongoDB-style command per kind, each
// naming its collection and the model's declared location.
#pragma once

#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::command::cmd {

using schema::Schema;

// Sets "source" (the declared source or "default"), "database" and "schema"
// (the declared texts, or null) on the document, replacing what was there.
Json with_loc(Json object, const Schema& schema);

// A sort as the array form [[path, direction], …] in its priority (an
// object's is the byte order of its keys), with ["_id", 1] appended unless
// it names "_id": documents its keys leave equal are then picked alike by
// every executor, whose own orders of equals differ. Directions are read
// by types::sort_keys and written as 1 or -1.
Result<Json> sort_with_id(const Json& sort);

// Payload values are taken by value: a caller that has no further use for
// one moves it in; otherwise it is copied, never shared.
Json cmd_find(const Schema& schema, Json filter, const Json* projection);
// A findOne and a findOneAndUpdate take the first matching document in
// their "sort", by "_id" where none is given (the findOneAndUpdate's options
// keep a sort of their own): executors keep documents in different orders,
// and each must pick the same one.
Json cmd_find_one(const Schema& schema, Json filter, const Json* projection);
Json cmd_aggregate(const Schema& schema, Json::array_t stages);
Json cmd_count_documents(const Schema& schema, Json filter);
Json cmd_insert_one(const Schema& schema, Json doc);
Json cmd_insert_many(const Schema& schema, Json::array_t docs);
Json cmd_update_many(const Schema& schema, Json filter, Json update);
Json cmd_delete_many(const Schema& schema, Json filter);
Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options);

}  // namespace orvane::command::cmd
