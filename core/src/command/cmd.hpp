// Builders of command documents: one MongoDB-style command per kind, each
// naming its collection and the model's declared location.
#pragma once

#include <vector>

#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::command::cmd {

using schema::Schema;

// Sets "source" (the declared source or "default"), "database" and "schema"
// (the declared texts, or null) on the document, replacing what was there.
Json with_loc(Json object, const Schema& schema);

// Payload values are taken by value: a caller that has no further use for
// one moves it in; otherwise it is copied, never shared.
Json cmd_find(const Schema& schema, Json filter, const Json* projection);
Json cmd_find_one(const Schema& schema, Json filter, const Json* projection);
Json cmd_aggregate(const Schema& schema, Json::array_t stages);
Json cmd_count_documents(const Schema& schema, Json filter);
Json cmd_insert_one(const Schema& schema, Json doc);
Json cmd_insert_many(const Schema& schema, Json::array_t docs);
Json cmd_update_many(const Schema& schema, Json filter, Json update);
Json cmd_delete_many(const Schema& schema, Json filter);
Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options);

}  // namespace orvane::command::cmd
