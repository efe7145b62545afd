// Schema overlays: partial definitions the host keeps beside derived ones,
// merged into them by name one level deep.
#pragma once

#include "error.hpp"
#include "json.hpp"

namespace orvane::dialect::overlay {

// The base definitions in their order, each merged with the first overlay
// element of its name, followed by the overlay elements whose name no base
// definition carries. A value that is not an array counts as the empty list.
// Fails as merge_one does.
Result<Json> merge_schema(Json base, Json overlay);

// One base definition with one overlay element: "fields" and "relations"
// entries replace or add whole entries, but an entry that replaces one of the
// base keeps the base entry's rules ("read", "write" of a field, "read" of a
// relation) where it does not name them; "read", "write", "idPrefix",
// "collection", "computes" (each computed field of the base keeping its
// "read" the same way) and "indexes" replace or add whole values; every other
// key of the element is ignored. An element that sets a rule the base holds
// to null, or a read rule to [] (which reads as none), or replaces an entry
// holding rules with something that is no definition object, is refused,
// naming the model and the field, relation or computed field.
Result<Json> merge_one(Json base, const Json& element);

}  // namespace orvane::dialect::overlay
