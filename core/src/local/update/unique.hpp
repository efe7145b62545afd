// The declared unique indexes of a model, kept by the local evaluator as a
// SQL table or a document store with those indexes keeps them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace orvane::local::update {

// The unique indexes among a model's declared `indexes` ({"keys": {...},
// "options": {"unique": true}}), each as its key paths in declared order.
class UniqueKeys {
 public:
  explicit UniqueKeys(std::span<const Json> indexes);

  bool empty() const { return indexes_.empty(); }

  // How many documents of `rows` hold each key value, per index. A document
  // holding no value or null at one of an index's paths holds no key of it,
  // as a row with a NULL column clashes with no other in a SQL table.
  using Counts = std::vector<std::unordered_map<std::string, std::size_t>>;
  Counts count(const Json& rows) const;

  // Refuses `rows` (a collection after a write) when a key value is held by
  // more than one document and by more than `before` counted: the write
  // stored a second document with it. Naming the index's fields and the
  // value.
  Status check(const Json& rows, const Counts& before) const;

 private:
  std::vector<std::vector<std::string>> indexes_;
};

}  // namespace orvane::local::update
