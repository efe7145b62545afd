// Marked placeholders while a plan is built, and the list of their places.
#include "command/placeholders.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane::command::placeholders {

namespace {

// 0xFF never occurs in UTF-8, and every text reaching the core is UTF-8
// (the binding encodes Python texts strictly, the JSON reader validates).
constexpr char kMarker = '\xFF';
// After the marker: the place holds an identity. 0xFE never occurs in UTF-8 either.
constexpr char kIdentity = '\xFE';

bool marked_text(const std::string& text) { return !text.empty() && text.front() == kMarker; }

// One container on the walk: where it stands and how far it is read.
struct Frame {
  Json* node;
  Json::iterator it;
  std::size_t index;  // of `it` in an array
};

Json step_of(const Frame& frame) {
  if (frame.node->is_array()) return Json(static_cast<std::uint64_t>(frame.index));
  return Json(frame.it.key());
}

}  // namespace

Json mark(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out += kMarker;
  out += text;
  return Json(std::move(out));
}

bool is_marked(const Json& value) { return value.is_string() && marked_text(value.get_ref<const std::string&>()); }

void mark_as_identity(Json& value) {
  if (!is_marked(value)) return;
  std::string& text = value.get_ref<std::string&>();
  if (text.size() < 2 || text[1] != kIdentity) text.insert(1, 1, kIdentity);
}

Json entry(Json path, std::string_view text, bool identity) {
  Json out = Json::object();
  if (identity) out["identity"] = true;
  out["path"] = std::move(path);
  out["text"] = text;
  return out;
}

void settle(Json& holder) {
  if (!holder.is_object()) return;
  Json::array_t found;
  // The walk keeps its stack on the heap: a plan holds the caller's values,
  // of any depth the conversion admitted.
  std::vector<Frame> pending{{&holder, holder.begin(), 0}};
  Json::array_t path;
  while (!pending.empty()) {
    Frame& top = pending.back();
    if (top.it == top.node->end()) {
      pending.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    Frame here = top;
    ++top.it;
    ++top.index;
    if (pending.size() == 1 && !here.node->is_array() && here.it.key() == kKey) continue;
    Json& value = *here.it;
    if (value.is_string()) {
      std::string& text = value.get_ref<std::string&>();
      if (!marked_text(text)) continue;
      const bool identity = text.size() > 1 && text[1] == kIdentity;
      text.erase(0, identity ? 2 : 1);
      Json at = Json(path);
      at.push_back(step_of(here));
      found.push_back(entry(std::move(at), text, identity));
    } else if (value.is_structured() && !value.empty()) {
      path.push_back(step_of(here));
      pending.push_back({&value, value.begin(), 0});
    }
  }
  if (found.empty()) return;
  Json& list = holder[std::string(kKey)];
  if (!list.is_array()) list = Json::array();
  for (auto& item : found) list.push_back(std::move(item));
}

std::string readable(std::string message) {
  message.erase(std::remove_if(message.begin(), message.end(), [](char c) { return c == kMarker || c == kIdentity; }),
                message.end());
  return message;
}

}  // namespace orvane::command::placeholders
