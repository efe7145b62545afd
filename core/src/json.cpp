// The JSON value type's per-thread block lists, and the teardown that frees
// a value without allocating.
#include "json.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

namespace orvane::json_pool {

#ifdef ORVANE_JSON_POOL_OFF
void* take(std::size_t bytes) { return ::operator new(bytes); }
void give(void* block, std::size_t) noexcept { ::operator delete(block); }
void prepare_thread() noexcept {}
#else
namespace {

struct Block {
  Block* next;
};

// Blocks kept per size, per thread: 16 KiB of each size at most (256 KiB in
// all). That covers what one request frees; keeping more makes a large value
// (a whole collection converted in) slower to build and walk, because its
// nodes then come from blocks scattered by the last value freed instead of
// from memory the general allocator hands out in one stretch.
constexpr std::size_t kKeepBytes = 16 * 1024;

// A count no list reaches: the thread has ended and its lists are empty for
// good, so every block freed later goes straight back.
constexpr std::uint32_t kClosed = UINT32_MAX;

// Trivially destructible, so that it stays usable while the thread's other
// objects are destroyed; `Drain` empties it when the thread ends.
struct Lists {
  Block* head[kClasses];
  std::uint32_t count[kClasses];
  bool drained;  // the thread's `Drain` exists: only then are blocks kept
};
thread_local constinit Lists lists{};

struct Drain {
  bool armed = false;  // set on the first use, which makes the object
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (Block* b = lists.head[c]) {
        lists.head[c] = b->next;
        ::operator delete(b, (c + 1) * kGrain);
      }
      lists.count[c] = kClosed;
    }
  }
};
thread_local Drain drain;

constexpr std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kGrain; }

// How many blocks of each size a thread keeps (a table: no division on the
// way back).
constexpr auto kKeep = [] {
  std::array<std::uint32_t, kClasses> keep{};
  for (std::size_t c = 0; c < kClasses; ++c) keep[c] = static_cast<std::uint32_t>(kKeepBytes / ((c + 1) * kGrain));
  return keep;
}();

void push(Lists& l, void* block, std::size_t c) noexcept {
  Block* b = static_cast<Block*>(block);
  b->next = l.head[c];
  l.head[c] = b;
  ++l.count[c];
}

// The first block of its size that a thread would keep. Making the thread's
// `Drain` registers its destructor with the C runtime, which allocates and
// ends the process when it cannot, so it is made when the thread is readied
// (prepare_thread), never while freeing: until then blocks go straight back.
[[gnu::noinline]] void keep_first(void* block, std::size_t c) noexcept {
  if (!lists.drained) {
    ::operator delete(block, (c + 1) * kGrain);
    return;
  }
  push(lists, block, c);
}

}  // namespace

void prepare_thread() noexcept {
  if (lists.drained) return;
  drain.armed = true;
  lists.drained = true;
}

void* take(std::size_t bytes) {
  if (bytes - 1 >= kJsonPoolLargest) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  Lists& l = lists;
  if (Block* b = l.head[c]) {
    l.head[c] = b->next;
    --l.count[c];
    return b;
  }
  return ::operator new((c + 1) * kGrain);
}

void give(void* block, std::size_t bytes) noexcept {
  if (bytes - 1 >= kJsonPoolLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(bytes);
  Lists& l = lists;
  const std::uint32_t n = l.count[c];
  // Between one block and a full list: the common case.
  if (n - 1 < kKeep[c] - 1) [[likely]] {
    push(l, block, c);
    return;
  }
  if (n == 0) {
    keep_first(block, c);
    return;
  }
  ::operator delete(block, (c + 1) * kGrain);  // a full list, or the thread has ended
}
#endif

}  // namespace orvane::json_pool

namespace orvane::json_free {

#ifndef NDEBUG
void failed_check(const char* condition, const char* file, int line) noexcept {
  const std::string_view text(condition);
  if (text.find("m_type != value_t::") != std::string_view::npos && text.ends_with("!= nullptr")) return;
  std::fprintf(stderr, "%s:%d: JSON check failed: %s\n", file, line, condition);
  std::abort();
}
#endif

namespace {

// Levels below the value being freed that are emptied by plain recursion, a
// small frame each; deeper levels are taken apart by `dismantle`, which
// needs no stack per level. Values this deep are rare: the walk is slower.
constexpr int kRecursiveLevels = 32;

// A container that was never made (see Json::json_value::destroy) holds none.
bool has_members(const Json& value) noexcept {
  if (const auto* array = value.get_ptr<const Json::array_t*>()) return !array->empty();
  if (const auto* object = value.get_ptr<const Json::object_t*>()) return !object->empty();
  return false;
}

// The last member of a container that has members, and its removal.
Json& last_member(Json& value) noexcept {
  if (auto* array = value.get_ptr<Json::array_t*>()) return array->back();
  return std::prev(value.get_ptr<Json::object_t*>()->end())->second;
}
void drop_last_member(Json& value) noexcept {
  if (auto* array = value.get_ptr<Json::array_t*>()) {
    array->pop_back();
  } else {
    auto* object = value.get_ptr<Json::object_t*>();
    object->erase(std::prev(object->end()));
  }
}

// Empties `top` at any depth, in constant stack and without allocating. It
// goes down through the last member that has members; the way back up is a
// chain through the values themselves: the slot a walk went down from holds
// the chain of the levels above it, and it is taken back and dropped on the
// way up. Every assignment below replaces a null or an empty value, whose
// freeing does nothing further.
void dismantle(Json& top) noexcept {
  Json current = std::move(top);
  Json above;  // null: `current` is the top
  for (;;) {
    if (has_members(current)) {
      Json& last = last_member(current);
      if (!has_members(last)) {
        drop_last_member(current);
        continue;
      }
      Json below = std::move(last);
      last = std::move(above);
      above = std::move(current);
      current = std::move(below);
      continue;
    }
    if (above.is_null()) return;
    current = std::move(above);
    above = std::move(last_member(current));
    drop_last_member(current);
  }
}

// Empties `value`, which has members, `depth` levels below the value being
// freed.
void release(Json& value, int depth) noexcept {
  if (depth > kRecursiveLevels) {
    dismantle(value);
  } else if (auto* array = value.get_ptr<Json::array_t*>()) {
    for (Json& member : *array) {
      if (has_members(member)) release(member, depth + 1);
    }
    array->clear();
  } else if (auto* object = value.get_ptr<Json::object_t*>()) {
    for (auto& member : *object) {
      if (has_members(member.second)) release(member.second, depth + 1);
    }
    object->clear();
  }
}

}  // namespace

void release_members(Json::array_t& members) noexcept {
  for (Json& member : members) {
    if (has_members(member)) release(member, 1);
  }
}

void release_members(Json::object_t& members) noexcept {
  for (auto& member : members) {
    if (has_members(member.second)) release(member.second, 1);
  }
}

}  // namespace orvane::json_free

namespace orvane::json_copy {

namespace {

// A container whose members are still to be copied, and its empty copy.
struct Pending {
  const Json* from;
  Json* to;
};

// Copies one member: a leaf or an empty container at once, one with members
// as an empty container of its kind whose members wait in `pending`.
template <class Put>
void copy_member(const Json& member, std::vector<Pending>& pending, Put&& put) {
  if ((member.is_object() || member.is_array()) && !member.empty()) {
    pending.push_back({&member, &put(Json(member.type()))});
  } else {
    put(Json(member));
  }
}

void fill(std::vector<Pending>& pending, const Json::object_t& from, Json::object_t& to) {
  for (const auto& member : from) {
    copy_member(member.second, pending, [&](Json&& made) -> Json& {
      return to.emplace_hint(to.end(), member.first, std::move(made))->second;
    });
  }
}

void fill(std::vector<Pending>& pending, const Json::array_t& from, Json::array_t& to) {
  // Room for all first: the pending copies point into `to`.
  to.reserve(from.size());
  for (const Json& member : from) {
    copy_member(member, pending, [&](Json&& made) -> Json& { return to.emplace_back(std::move(made)); });
  }
}

template <class Container>
void copy_all(const Container& from, Container& to) {
  std::vector<Pending> pending;
  fill(pending, from, to);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.from->is_object()) {
      fill(pending, next.from->get_ref<const Json::object_t&>(), next.to->get_ref<Json::object_t&>());
    } else {
      fill(pending, next.from->get_ref<const Json::array_t&>(), next.to->get_ref<Json::array_t&>());
    }
  }
}

}  // namespace

void copy_members(const Json::object_t& from, Json::object_t& to) { copy_all(from, to); }
void copy_members(const Json::array_t& from, Json::array_t& to) { copy_all(from, to); }

}  // namespace orvane::json_copy

namespace orvane {

std::size_t nesting_depth(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending;  // a container and its own depth
  if (value.is_structured()) pending.emplace_back(&value, 1);
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (depth > limit) return depth;
    for (const Json& member : *at) {
      if (member.is_structured()) pending.emplace_back(&member, depth + 1);
    }
  }
  return deepest;
}

bool nests_within(const Json& value, std::size_t limit) { return nesting_depth(value, limit) <= limit; }

}  // namespace orvane
