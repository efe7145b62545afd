// The $sort stage: sort keys, the value a document sorts by, and the stable
// order of documents.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local/pipeline/run.hpp"
#include "types.hpp"

namespace orvane::local::pipeline {

// The keys of a $sort value are read by types::sort_keys, as every executor
// reads them.
using types::SortKey;

// Adds to `roots` the first segment of every sort key's path; false for a
// value the stage refuses or an empty path, which sorts by the whole document.
bool fields_sorted(const Json& value, std::vector<std::string_view>& roots);

// The value `doc` sorts by at `path`: missing and [] read as null, a
// non-empty array as its smallest element, in either direction.
const Json& sort_value(const Json& doc, std::string_view path);

// The first key that tells the documents apart decides.
std::weak_ordering compare_rows(const Json& a, const Json& b, std::span<const SortKey> keys);

// The position of the document findOne and findOneAndUpdate act on: the
// first that `matches` accepts, in the order of `sort` when it is not null
// (the earliest of equals), or none. `matches(doc)` gives Result<bool>.
template <class Matches>
Result<std::optional<std::size_t>> first_in_order(const Json& rows, const Json& sort, Matches&& matches) {
  std::vector<SortKey> keys;
  if (!sort.is_null()) {
    auto parsed = types::sort_keys(sort);
    if (!parsed) return std::move(parsed).failure();
    keys = std::move(parsed).value();
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto m = matches(rows[i]);
    if (!m) return std::move(m).failure();
    if (!*m) continue;
    if (keys.empty()) return std::optional<std::size_t>(i);
    if (!best || compare_rows(rows[i], rows[*best], keys) < 0) best = i;
  }
  return best;
}

// Stable: documents equal under every key keep their input order. `List`
// is Rows or DocRefs.
// With `keep`, only the first `keep` documents of that order are returned
// (a $sort followed by a $limit), found without sorting the rest.
template <class List>
Result<List> apply_sort(List rows, const Json& value, std::size_t keep = static_cast<std::size_t>(-1));

}  // namespace orvane::local::pipeline
