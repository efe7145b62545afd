// $sort. Each document's sort values are found once, then the positions are
// sorted stably and the documents moved into their new order.
#include "local/pipeline/sort.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "local/value/order.hpp"
#include "local/value/path.hpp"

namespace orvane::local::pipeline {

namespace {

std::weak_ordering directed(std::weak_ordering order, bool descending) {
  if (!descending || order == 0) return order;
  return order < 0 ? std::weak_ordering::greater : std::weak_ordering::less;
}

}  // namespace

bool fields_sorted(const Json& value, std::vector<std::string_view>& roots) {
  auto keys = types::sort_keys(value);
  if (!keys) return false;
  for (const SortKey& key : keys.value()) {
    if (key.path.empty()) return false;
    roots.push_back(key.path.substr(0, key.path.find('.')));
  }
  return true;
}

const Json& sort_value(const Json& doc, std::string_view path) {
  const Json* v = value::get_path(doc, path);
  if (v == nullptr) return value::null_value();
  if (!v->is_array()) return *v;
  if (v->empty()) return value::null_value();
  const Json* smallest = &(*v)[0];
  for (const Json& element : *v) {
    if (value::compare(element, *smallest) < 0) smallest = &element;
  }
  return *smallest;
}

std::weak_ordering compare_rows(const Json& a, const Json& b, std::span<const SortKey> keys) {
  for (const SortKey& key : keys) {
    auto order = value::compare(sort_value(a, key.path), sort_value(b, key.path));
    if (order != 0) return directed(order, key.descending);
  }
  return std::weak_ordering::equivalent;
}

template <class List>
Result<List> apply_sort(List rows, const Json& value, std::size_t keep) {
  auto keys = types::sort_keys(value);
  if (!keys) return std::move(keys).failure();
  const std::size_t k = keys->size();
  if (rows.size() < 2 || k == 0) {
    if (keep < rows.size()) rows.resize(keep);
    return rows;
  }
  // values[i * k + j]: document i's value for key j, pointing into the document.
  std::vector<const Json*> values(rows.size() * k);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < k; ++j) values[i * k + j] = &sort_value(doc_of(rows[i]), (*keys)[j].path);
  }
  auto by_keys = [&](std::size_t x, std::size_t y) {
    for (std::size_t j = 0; j < k; ++j) {
      auto o = value::compare(*values[x * k + j], *values[y * k + j]);
      if (o != 0) return directed(o, (*keys)[j].descending);
    }
    return std::weak_ordering::equivalent;
  };
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (keep < rows.size()) {
    // Ties broken by input position give the stable order's first `keep`.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t x, std::size_t y) {
                        auto o = by_keys(x, y);
                        return o != 0 ? o < 0 : x < y;
                      });
    order.resize(keep);
  } else {
    // A stable merge sort only ever compares within bounds, so even values
    // that the order holds equal to everything (NaN) cannot take it astray.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return by_keys(x, y) < 0; });
  }
  List sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

template Result<Rows> apply_sort(Rows, const Json&, std::size_t);
template Result<DocRefs> apply_sort(DocRefs, const Json&, std::size_t);

}  // namespace orvane::local::pipeline
