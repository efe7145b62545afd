// The values a dotted path reaches in a document, read as every executor's
// filter reads the path.
//
// Through an object the path goes on by key. An array met with segments
// left is entered one level deep: each element that is an object goes on
// with the same segment, and where the segment names a position ("0", "12":
// no sign, no leading zero) the element at that position goes on with the
// next one. An array inside an array is never entered by a key, so
// {"a.b": 1} does not reach {a: [[{b: 1}]]}, as a document store reads it.
// The reader of what is reached decides about an array at the end (a filter's
// equality reads it and its elements).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace orvane::path_reach {

// No store's array holds this many elements (a jsonb array at most 2^28),
// so a larger number names no position, only a key: PostgreSQL reads no
// subscript past 2^31 - 1, and SQLite and MariaDB would wrap 2^32 round to
// the first element.
inline constexpr std::size_t kArrayPositionEnd = std::size_t{1} << 31;

// The array position a segment names, or none.
inline std::optional<std::size_t> array_position(std::string_view segment) {
  if (segment.empty() || (segment.size() > 1 && segment.front() == '0')) return std::nullopt;
  std::size_t position = 0;
  const char* end = segment.data() + segment.size();
  auto [stop, error] = std::from_chars(segment.data(), end, position);
  if (error != std::errc() || stop != end || position >= kArrayPositionEnd) return std::nullopt;
  return position;
}

// Whether a segment of a written path may pick array elements: digits
// (any of them: a store reads "01" or a position past every array as it
// likes) or a positional operator ("$", "$[]", "$[name]").
inline bool picks_elements(std::string_view segment) {
  if (segment == "$" || (segment.starts_with("$[") && segment.ends_with(']'))) return true;
  return !segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether two dotted paths name one place, or one lies inside the other,
// once every segment past the first that may pick array elements is read
// as "any element" and so passed over: "meta.0.desk" and "meta.$[].desk"
// reach "meta.desk", and "meta.1" reaches it as the array it lies in. A
// write at such a path writes what a condition on the other reads in some
// stored row. Walks both paths in place.
inline bool reach_through_elements(std::string_view a, std::string_view b) {
  // The next segment of `path` from `at`, past elements; `at` moves past it.
  auto next = [](std::string_view path, std::size_t& at, bool first) -> std::optional<std::string_view> {
    while (at <= path.size()) {
      const std::size_t dot = std::min(path.find('.', at), path.size());
      const std::string_view segment = path.substr(at, dot - at);
      at = dot + 1;
      if (first || !picks_elements(segment)) return segment;
    }
    return std::nullopt;
  };
  std::size_t at_a = 0;
  std::size_t at_b = 0;
  for (bool first = true;; first = false) {
    const auto sa = next(a, at_a, first);
    const auto sb = next(b, at_b, first);
    if (!sa || !sb) return true;
    if (*sa != *sb) return false;
  }
}

// Calls `visit(const Json&)` with each value `segments` reach below `value`,
// in document order. Iterative: neither the document's depth nor the path's
// length reaches the stack.
template <class Visit>
void each_value(const Json& value, std::span<const std::string_view> segments, Visit&& visit) {
  // Last in, first out: array elements are pushed in reverse so that they
  // come out in document order.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, at] = pending.back();
    pending.pop_back();
    if (at == segments.size()) {
      visit(*current);
    } else if (current->is_object()) {
      if (const Json* next = member(*current, segments[at])) pending.emplace_back(next, at + 1);
    } else if (current->is_array()) {
      for (auto it = current->crbegin(); it != current->crend(); ++it) {
        if (it->is_object()) pending.emplace_back(&*it, at);
      }
      // Pushed last, the positional element comes out ahead of the fan-out.
      if (auto p = array_position(segments[at]); p && *p < current->size()) {
        pending.emplace_back(&(*current)[*p], at + 1);
      }
    }
  }
}

// The same for a dotted path ("a.b"; the empty text is the value itself).
template <class Visit>
void each_value(const Json& value, std::string_view path, Visit&& visit) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; !path.empty();) {
    const std::size_t dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  each_value(value, std::span<const std::string_view>(segments), std::forward<Visit>(visit));
}

// Whether `test` holds for a value reached, or for an element of an array
// reached: what a filter's equality with a scalar reads.
template <class Test>
bool read_by_equality(const Json& reached, Test&& test) {
  if (test(reached)) return true;
  if (!reached.is_array()) return false;
  for (const Json& element : reached) {
    if (test(element)) return true;
  }
  return false;
}

}  // namespace orvane::path_reach
