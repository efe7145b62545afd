// The index of `_id` values built on the order's equality keys.
#include "local/update/ids.hpp"

#include "local/value/order.hpp"

namespace orvane::local::update {

namespace {

const Json* id_at(const Json& rows, std::size_t position) { return member(rows[position], "_id"); }

}  // namespace

IdIndex::IdIndex(const Json& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const Json* id = id_at(rows, i)) add(*id, i);
  }
}

void IdIndex::add(const Json& id, std::size_t position) {
  if (auto key = value::identity_key(id)) {
    keyed_.try_emplace(std::move(*key), position);
  } else {
    unkeyed_.push_back(position);
  }
}

std::optional<std::size_t> IdIndex::find(const Json& rows, const Json& id) const {
  std::optional<std::size_t> first;
  auto consider = [&](std::size_t position) {
    if (first && position >= *first) return;
    const Json* other = id_at(rows, position);
    if (other != nullptr && value::same_identity(*other, id)) first = position;
  };
  if (auto key = value::identity_key(id)) {
    if (auto it = keyed_.find(*key); it != keyed_.end()) first = it->second;
  } else {
    // An `_id` without a key text is compared with every indexed one.
    for (const auto& entry : keyed_) consider(entry.second);
  }
  for (std::size_t position : unkeyed_) consider(position);
  return first;
}

}  // namespace orvane::local::update
