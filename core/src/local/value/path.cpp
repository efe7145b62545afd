// Dotted-path operations. Every walk here is iterative, so the depth of a
// document or the length of a path never threatens the stack.
#include "local/value/path.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace orvane::local::value {

namespace {

Json::iterator find_key(Json& object, std::string_view key) { return object.find(key); }

// The array position a segment names: a non-negative decimal integer
// written as the store writes positions, without a sign or leading zeros.
// A number too large for any array names none.
std::optional<std::size_t> array_position(std::string_view segment) {
  if (segment.empty() || (segment.size() > 1 && segment.front() == '0')) return std::nullopt;
  std::size_t position = 0;
  const char* end = segment.data() + segment.size();
  auto [stop, error] = std::from_chars(segment.data(), end, position);
  if (error != std::errc() || stop != end) return std::nullopt;
  return position;
}

// One merge step of both overloads; `Source` is const Json or Json.
template <class Source>
void merge_impl(Json& target, Source& source) {
  if (!source.is_object()) return;
  std::vector<std::pair<Json*, Source*>> pending{{&target, &source}};
  while (!pending.empty()) {
    auto [into, from] = pending.back();
    pending.pop_back();
    if (!into->is_object()) *into = Json::object();
    for (auto it = from->begin(); it != from->end(); ++it) {
      auto existing = into->find(it.key());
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
  if (path.empty()) return current;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    current = member(*current, segment);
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
    if (!current->is_object()) *current = Json::object();
    auto it = find_key(*current, segment);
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
  std::vector<std::pair<Json*, std::size_t>> pending{{&target, 0}};
  while (!pending.empty()) {
    auto [current, position] = pending.back();
    pending.pop_back();
    while (current->is_object()) {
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
  // Last in, first out: array elements are pushed in reverse so that they
  // come out in document order.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, position}};
  while (!pending.empty()) {
    auto [current, at] = pending.back();
    pending.pop_back();
    if (at == segments.size()) {
      out.push_back(current);
    } else if (current->is_object()) {
      if (const Json* next = member(*current, segments[at])) pending.emplace_back(next, at + 1);
    } else if (current->is_array()) {
      for (auto it = current->crbegin(); it != current->crend(); ++it) pending.emplace_back(&*it, at);
      // A segment such as "0" also names that element, as the store reads
      // "a.0"; pushed last, it comes out ahead of the fan-out.
      if (auto p = array_position(segments[at]); p && *p < current->size()) {
        pending.emplace_back(&(*current)[*p], at + 1);
      }
    }
  }
}

void merge_into(Json& target, const Json& source) { merge_impl<const Json>(target, source); }

void merge_into(Json& target, Json&& source) { merge_impl<Json>(target, source); }

}  // namespace orvane::local::value
