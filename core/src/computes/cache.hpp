// The per-call view of one model's computed fields and defaults: built from a
// Schema on demand, owned by the operation that asked for it, never kept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "json.hpp"
#include "schema/definition.hpp"

namespace orvane::computes {

// One computed field ready to run.
struct ComputeEntry {
  std::string name;                  // also the document key of its value
  std::string fn_ref;                // the definition's fnRef, else the name
  std::vector<std::string> depends;  // as declared

  bool operator==(const ComputeEntry&) const = default;
};

}  // namespace orvane::computes

namespace orvane::computes::cache {

using Defaults = std::map<std::string, Json, std::less<>>;

struct Cache {
  std::vector<ComputeEntry> sync_entries;   // `fn` set, in compute order
  std::vector<ComputeEntry> async_entries;  // `asyncFn` set, in compute order
  Defaults field_defaults;                  // declared defaults that are not null
  Defaults compute_defaults;                // every computed field: its type's zero value (may be null)
};

Cache ensure_cache(const schema::Schema& schema);
// The entries alone, without the defaults: read from the computed fields,
// never from the fields, so it costs nothing on a wide model without them.
Cache compute_entries(const schema::Schema& schema);

}  // namespace orvane::computes::cache
