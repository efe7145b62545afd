// An index of the `_id` values of a document list, so that a batch insert
// finds clashes without comparing every new `_id` with every stored one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json.hpp"

namespace orvane::local::update {

// Clashes are identities that are one (value::same_identity: equal, and
// numbers of one kind, so 1 and 1.0 do not clash, nor a $numberLong with its
// number). Most `_id` kinds have a key text that is equal exactly when they
// are; the rest (objects, arrays, binary data, patterns, NaN) are kept apart
// and compared one by one.
class IdIndex {
 public:
  // Indexes the `_id` of every document of `rows`.
  explicit IdIndex(const Json& rows);
  IdIndex() = default;

  // The first position whose document's `_id` equals `id`, looked up in
  // `rows`, the list the positions refer to.
  std::optional<std::size_t> find(const Json& rows, const Json& id) const;

  // Records `id` as the `_id` of the document at `position`.
  void add(const Json& id, std::size_t position);

 private:
  std::unordered_map<std::string, std::size_t> keyed_;  // key text -> first position
  std::vector<std::size_t> unkeyed_;                    // positions of `_id`s without a key text, in order
};

}  // namespace orvane::local::update
