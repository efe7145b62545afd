// Update paths. The walks are iterative: a path's length never threatens the
// stack.
#include "local/update/paths.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "local/depth.hpp"
#include "local/value/order.hpp"
#include "local/value/path.hpp"
#include "text.hpp"

namespace orvane::local::update {

namespace {

// The element a digits-only segment addresses; a number too large for the
// platform reads as past every limit.
std::optional<std::size_t> array_index(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  if (ec != std::errc() || end != segment.data() + segment.size()) return kMaxUpdateArrayIndex + 1;
  return index;
}

Fail cannot_continue(std::string_view path, const Json& blocker) {
  return fail(fmt("更新路径 \"{}\" 在 {} 上无法继续（拒绝静默覆盖）", {path, value::type_name(blocker)}));
}

}  // namespace

Result<Slot> slot_for_write(Json& root, std::string_view path) {
  const auto segments = value::split_path(path);
  // The empty path would replace the whole document, `_id` included.
  if (segments.empty()) return fail("更新路径不能为空（拒绝静默替换整个文档）");
  if (!path_within_depth(path)) return depth_exceeded();
  Json* current = &root;
  bool existed = true;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const bool last = i + 1 == segments.size();
    if (current->is_object()) {
      auto it = current->find(segment);
      if (it != current->end()) {
        current = &*it;
        continue;
      }
      existed = false;
      Json& made = (*current)[std::string(segment)];
      if (!last) made = Json::object();
      current = &made;
    } else if (current->is_array()) {
      auto index = array_index(segment);
      if (!index) return cannot_continue(path, *current);
      if (*index > kMaxUpdateArrayIndex) {
        return fail(fmt("更新路径 \"{}\" 的数组下标超过上限 {}（拒绝静默补齐）",
                        {path, std::to_string(kMaxUpdateArrayIndex)}));
      }
      auto& items = current->get_ref<Json::array_t&>();
      if (*index >= items.size()) {
        existed = false;
        items.resize(*index + 1);
        if (!last) items[*index] = Json::object();
      }
      current = &items[*index];
    } else {
      return cannot_continue(path, *current);
    }
  }
  return Slot{current, existed};
}

void unset_path(Json& root, std::string_view path) {
  const auto segments = value::split_path(path);
  Json* current = &root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (current->is_object()) {
      auto it = current->find(segments[i]);
      if (it == current->end()) return;
      if (last) {
        current->erase(it);
        return;
      }
      current = &*it;
    } else if (current->is_array()) {
      auto index = array_index(segments[i]);
      if (!index || *index >= current->size()) return;
      Json& element = (*current)[*index];
      if (last) {
        element = nullptr;
        return;
      }
      current = &element;
    } else {
      return;
    }
  }
}

}  // namespace orvane::local::update
