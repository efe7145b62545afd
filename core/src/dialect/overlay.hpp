// Schema overlays: partial definitions the host keeps beside derived ones,
// merged into them by name one level deep.
#pragma once

#include "json.hpp"

namespace orvane::dialect::overlay {

// The base definitions in their order, each merged with the first overlay
// element of its name, followed by the overlay elements whose name no base
// definition carries. A value that is not an array counts as the empty list.
// Never fails.
Json merge_schema(Json base, Json overlay);

// One base definition with one overlay element: "fields" and "relations"
// entries replace or add whole entries; "read", "write", "idPrefix",
// "collection", "computes" and "indexes" replace or add whole values; every
// other key of the element is ignored.
Json merge_one(Json base, const Json& element);

}  // namespace orvane::dialect::overlay
