// `_id` key texts and the index built on them.
#include "local/update/ids.hpp"

#include <charconv>
#include <cmath>

#include "local/value/order.hpp"

namespace orvane::local::update {

namespace {

const Json& inner_of(const Json& wrapper) { return wrapper.begin().value(); }

// A text equal for two `_id`s exactly when `compare` finds them equal, by
// rank: numbers by their double value, texts and $oid texts by their bytes,
// dates by their milliseconds, timestamps by their parts, and every null,
// boolean, $minKey and $maxKey alike. Nothing for the other ranks and NaN.
std::optional<std::string> key_text(const Json& id) {
  const int rank = value::bson_rank(id);
  std::string key(1, static_cast<char>('A' + rank));
  switch (rank) {
    case 1:
    case 2:
    case 13: return key;
    case 3: {
      double d = value::as_number(id).value_or(0.0);
      if (std::isnan(d)) return std::nullopt;  // equal to every number
      if (d == 0.0) d = 0.0;
      char buffer[32];
      auto written = std::to_chars(buffer, buffer + sizeof buffer, d);
      key.append(buffer, written.ptr);
      return key;
    }
    case 4: return key + id.get_ref<const std::string&>();
    case 8: {
      const Json& inner = inner_of(id);
      if (inner.is_string()) key += inner.get_ref<const std::string&>();
      return key;
    }
    case 9: return key + (id.get<bool>() ? "1" : "0");
    case 10: return key + std::to_string(value::date_millis(inner_of(id)));
    case 11: {
      auto parts = value::ts_parts(inner_of(id));
      return key + std::to_string(parts.t) + "," + std::to_string(parts.i);
    }
    default: return std::nullopt;
  }
}

const Json* id_at(const Json& rows, std::size_t position) { return member(rows[position], "_id"); }

}  // namespace

IdIndex::IdIndex(const Json& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const Json* id = id_at(rows, i)) add(*id, i);
  }
}

void IdIndex::add(const Json& id, std::size_t position) {
  if (auto key = key_text(id)) {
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
    if (other != nullptr && value::compare(*other, id) == 0) first = position;
  };
  if (auto key = key_text(id)) {
    if (auto it = keyed_.find(*key); it != keyed_.end()) first = it->second;
  } else {
    // An `_id` without a key text is compared with every indexed one.
    for (const auto& entry : keyed_) consider(entry.second);
  }
  for (std::size_t position : unkeyed_) consider(position);
  return first;
}

}  // namespace orvane::local::update
