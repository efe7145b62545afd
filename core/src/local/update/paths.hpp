// Dotted paths as updates resolve them: a segment of digits addresses an
// array element, and a path that cannot go on is refused rather than
// overwriting what stands in its way.
#pragma once

#include <cstddef>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace orvane::local::update {

// Padding an array up to a far index would build a document of any size from
// one short path; no real update reaches past this index.
inline constexpr std::size_t kMaxUpdateArrayIndex = 1500000;

// Where a write lands: the value at the path (null when it was just made)
// and whether it was there before.
struct Slot {
  Json* value;
  bool existed;
};

// Walks `root` along `path` for a write, creating missing object members
// and padding arrays with null up to a numbered element. Fails naming the
// path when a segment meets a scalar, null, or an array with a key that is
// not a number, and for the empty path.
Result<Slot> slot_for_write(Json& root, std::string_view path);

// Removes what the path names: an object member is removed, an array
// element becomes null. A path that leads nowhere changes nothing. Both
// walks refuse a positional segment ("$", "$[]", "$[name]").
Status unset_path(Json& root, std::string_view path);

}  // namespace orvane::local::update
