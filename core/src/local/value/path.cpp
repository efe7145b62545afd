// Dotted-path operations. Every walk here is iterative, so the depth of a
// document or the length of a path never threatens the stack.
#include "local/value/path.hpp"

#include <optional>
#include <string>
#include <utility>

#include "path_reach.hpp"

namespace orvane::local::value {

namespace {

Json::iterator find_key(Json& object, std::string_view key) { return object.find(key); }

// One merge step of both overloads; `Source` is const Json or Json.
template <class Source>
void merge_impl(Json& target, Source& source) {
  // A non-object source leaves the target untouched, even when the target is not an object.
  // Otherwise the walk keeps its own stack of (target, source) object pairs, so nesting depth does
  // not grow the call stack.
  if (!source.is_object()) return;
  std::vector<std::pair<Json*, Source*>> pending{{&target, &source}};
  while (!pending.empty()) {
    auto [into, from] = pending.back();
    pending.pop_back();
    // A target slot that is not an object, such as a number, becomes an empty object before the
    // source keys land in it.
    if (!into->is_object()) *into = Json::object();
    for (auto it = from->begin(); it != from->end(); ++it) {
      auto existing = into->find(it.key());
      // Only a pair of objects under the same key is deferred for a deeper merge. Any other source
      // value replaces the target's value, and the rvalue overload moves it out of the source.
      if (existing != into->end() && existing->is_object() && it->is_object()) {
        pending.emplace_back(&*existing, &*it);
      } else if constexpr (std::is_const_v<Source>) {
        (*into)[it.key()] = *it;
      } else {
        (*into)[it.key()] = std::move(*it);
      }
    }
  }
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // Every dot makes a cut, so "a..b" gives "a", "", "b" and "a." ends with an empty segment.
  if (path.empty()) return segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

const Json* get_path(const Json& root, std::string_view path) {
  const Json* current = &root;
  // The empty path names the root itself.
  if (path.empty()) return current;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = member(*current, segment);
    // The walk stops at the first segment that reaches nothing. For "a.b.c" on {"a":1}, "b" is
    // missing under 1, so the result is nullptr.
    if (current == nullptr || dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

void set_path(Json& root, std::string_view path, Json value) {
  auto segments = split_path(path);
  set_segments(root, segments, std::move(value));
}

void set_segments(Json& target, std::span<const std::string_view> segments, Json value) {
  Json* current = &target;
  for (std::string_view segment : segments) {
    // Arrays count as non-objects here, so writing "a.0" over {"a":[5]} discards the array and
    // gives {"a":{"0":value}}. With no segments, `value` replaces `target`.
    if (!current->is_object()) *current = Json::object();
    auto it = find_key(*current, segment);
    // Looking the key up first avoids building a std::string for segments that already exist.
    // operator[] then inserts a null that the next step fills.
    current = it != current->end() ? &*it : &(*current)[std::string(segment)];
  }
  *current = std::move(value);
}

void remove_path(Json& root, std::string_view path) {
  auto segments = split_path(path);
  remove_segments(root, segments);
}

void remove_segments(Json& target, std::span<const std::string_view> segments) {
  if (segments.empty()) return;
  // Each entry pairs a value with the index of the segment still to apply. Arrays met on the way
  // push every element at that same index.
  std::vector<std::pair<Json*, std::size_t>> pending{{&target, 0}};
  while (!pending.empty()) {
    auto [current, position] = pending.back();
    pending.pop_back();
    while (current->is_object()) {
      // The final segment erases its key from the object reached. A missing key is ignored.
      if (position + 1 == segments.size()) {
        auto it = find_key(*current, segments[position]);
        if (it != current->end()) current->erase(it);
        current = nullptr;
        break;
      }
      auto it = find_key(*current, segments[position]);
      if (it == current->end()) {
        current = nullptr;
        break;
      }
      current = &*it;
      ++position;
    }
    // Arrays fan out at any depth, including arrays inside arrays. For {"a":[{"b":1},{"b":2}]}
    // with "a.b", both elements lose "b". A scalar reached early ends its branch.
    if (current != nullptr && current->is_array()) {
      for (auto& element : *current) pending.emplace_back(&element, position);
    }
  }
}

Candidates resolve_path_candidates(const Json& doc, std::string_view path) {
  Candidates out;
  // The common case, one field of a document, needs no walk.
  if (doc.is_object() && !path.empty() && path.find('.') == std::string_view::npos) {
    if (const Json* v = member(doc, path)) out.push_back(v);
    return out;
  }
  auto segments = split_path(path);
  collect_candidates(doc, segments, 0, out);
  return out;
}

void collect_candidates(const Json& value, std::span<const std::string_view> segments, std::size_t position,
                        Candidates& out) {
  // `position` must not exceed the segment count. Only the segments from it onward are walked.
  path_reach::each_value(value, segments.subspan(position), [&out](const Json& reached) { out.push_back(&reached); });
}

void merge_into(Json& target, const Json& source) { merge_impl<const Json>(target, source); }

void merge_into(Json& target, Json&& source) { merge_impl<Json>(target, source); }

}  // namespace orvane::local::value
