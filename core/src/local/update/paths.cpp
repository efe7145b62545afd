// Update paths. The walks are iterative: a path's length never threatens the
// stack.
#include "local/update/paths.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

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

// "$", "$[]" and "$[name]" pick array elements by the filter or by
// arrayFilters, which this evaluator does not apply: walked as names, $unset
// would change nothing and report success, and $set on a missing field would
// write a member named "$[e]".
Status refuse_positional(std::string_view path, const std::vector<std::string_view>& segments) {
  for (std::string_view segment : segments) {
    if (segment == "$" || (segment.starts_with("$[") && segment.ends_with("]"))) {
      return fail(fmt("更新路径 \"{}\" 含位置段 \"{}\"：本地求值器不支持按位置或 arrayFilters 更新数组元素，拒绝静默跳过",
                      {path, segment}));
    }
  }
  return ok_status();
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
  if (auto st = refuse_positional(path, segments); !st) return std::move(st).failure();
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

Status unset_path(Json& root, std::string_view path) {
  const auto segments = value::split_path(path);
  if (auto st = refuse_positional(path, segments); !st) return st;
  Json* current = &root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (current->is_object()) {
      auto it = current->find(segments[i]);
      if (it == current->end()) return ok_status();
      if (last) {
        current->erase(it);
        return ok_status();
      }
      current = &*it;
    } else if (current->is_array()) {
      auto index = array_index(segments[i]);
      if (!index || *index >= current->size()) return ok_status();
      Json& element = (*current)[*index];
      if (last) {
        element = nullptr;
        return ok_status();
      }
      current = &element;
    } else {
      return ok_status();
    }
  }
  return ok_status();
}

}  // namespace orvane::local::update
