// Dotted paths: reading, writing, removing, the candidate values a path
// reaches through arrays (where a segment such as "0" also names an array
// element), and the deep merge. Only the candidates know array positions.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace orvane::local::value {

// A path split at every "." (empty pieces included); the empty text has no
// segments. The segments refer into `path`.
std::vector<std::string_view> split_path(std::string_view path);

// The null a missing value reads as, for places that hand out a pointer.
inline const Json& null_value() {
  static const Json null;
  return null;
}

// The value at the path, or nullptr when absent. Arrays are never entered.
const Json* get_path(const Json& root, std::string_view path);

// Writes `value` at the path, turning non-objects met on the way into empty
// objects; the empty path replaces `root`.
void set_path(Json& root, std::string_view path, Json value);
void set_segments(Json& target, std::span<const std::string_view> segments, Json value);

// Removes what the path reaches, entering every array met on the way; the
// empty path removes nothing.
void remove_path(Json& root, std::string_view path);
void remove_segments(Json& target, std::span<const std::string_view> segments);

// The values the path reaches as a filter reads it (path_reach.hpp): arrays
// entered one level deep, never an array inside an array, and the element at
// a position a segment names, ahead of the fan-out. Pointers into `doc`;
// nothing is copied. A filter resolves a path per field per document, and
// nearly every path reaches one value: the first few are held in place.
class Candidates {
 public:
  void push_back(const Json* value) {
    if (size_ < kInPlace) {
      in_place_[size_] = value;
    } else {
      if (size_ == kInPlace) spilled_.assign(in_place_, in_place_ + kInPlace);
      spilled_.push_back(value);
    }
    ++size_;
  }
  const Json* const* begin() const { return size_ <= kInPlace ? in_place_ : spilled_.data(); }
  const Json* const* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::size_t kInPlace = 4;
  const Json* in_place_[kInPlace] = {};
  std::vector<const Json*> spilled_;  // every value, once there are more than kInPlace
  std::size_t size_ = 0;
};
Candidates resolve_path_candidates(const Json& doc, std::string_view path);
void collect_candidates(const Json& value, std::span<const std::string_view> segments, std::size_t position,
                        Candidates& out);

// Merges the object `source` into `target`: objects under the same key merge
// recursively, anything else replaces. A non-object `source` changes nothing.
void merge_into(Json& target, const Json& source);
void merge_into(Json& target, Json&& source);

}  // namespace orvane::local::value
