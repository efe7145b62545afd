// Update documents: the operators $inc, $set, $setOnInsert and $unset
// applied to one document.
#pragma once

#include "error.hpp"
#include "json.hpp"

namespace orvane::local::update {

// Applies `update` to `doc` in place. `inserting` is on for the document an
// upsert creates: only then does $setOnInsert run, and only then may the
// update give a document its first `_id`. A failure may leave `doc` half
// changed; callers apply updates to a copy.
Status apply_update(Json& doc, const Json& update, bool inserting);

// $set: writes a copy of each value at its path.
Status apply_set(Json& doc, const Json& fields);

}  // namespace orvane::local::update
