// The registration check that every row an insert trigger writes can get an
// `_id`, whichever of the trigger's model and its target comes first.
#pragma once

#include <optional>
#include <vector>

#include "error.hpp"
#include "schema/registry/batch.hpp"
#include "schema/registry/registry.hpp"

namespace orvane::schema::registry {

// Refuses a batch after which an insert trigger whose data names no `_id`
// would write into a registered model that has neither an idPrefix nor an
// autoincrement `_id`: a trigger of the batch into such a model (of the batch
// or of the catalogue), or such a model of the batch that a registered
// trigger writes into. A target not yet registered is checked when it is.
// Gives the catalogue's IdAskers as they stand after the batch, or nullopt
// when the batch leaves them as they are.
Result<std::optional<IdAskers>> check_trigger_ids(const Catalog& catalog, const std::vector<Planned*>& planned);

}  // namespace orvane::schema::registry
