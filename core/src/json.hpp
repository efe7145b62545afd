// The JSON value type shared by every module: objects keep their keys in
// ascending byte order, numbers are int64, uint64 or double.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The library's own checks, all but one kind. It sets a value's type before
// it makes the container for it (`value["key"]` on a null value), so a value
// whose allocation failed holds no container, which its check of every value
// it touches calls broken; freeing such a value is fine (see
// Json::json_value::destroy below), and running out of memory must not end a
// build that checks.
#ifdef NDEBUG
#define JSON_ASSERT(condition) static_cast<void>(0)
#else
#define JSON_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::orvane::json_free::failed_check(#condition, __FILE__, __LINE__))
namespace orvane::json_free {
// Ends the process like a failed assert(), unless `condition` is the check
// that a container-typed value holds its container.
void failed_check(const char* condition, const char* file, int line) noexcept;
}  // namespace orvane::json_free
#endif
#include <nlohmann/json.hpp>

#include "stack.hpp"

namespace orvane {

// Every request builds and frees a few hundred small JSON nodes (object
// members, arrays of a few values, the containers themselves), most of them
// of a handful of sizes. Each thread keeps the freed blocks of up to
// `kJsonPoolLargest` bytes on lists by size, a bounded number per size, and
// hands them out again before asking the general allocator: a plan is made
// and freed without the general allocator's bookkeeping for most of its
// nodes. Larger blocks go straight to operator new and delete.
// Under AddressSanitizer every block comes from and returns to the general
// allocator, so that a use after free is still seen.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_JSON_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_JSON_POOL_OFF 1
#endif
#endif

namespace json_pool {
#ifdef ORVANE_JSON_POOL_OFF
inline constexpr bool kPooled = false;
#else
inline constexpr bool kPooled = true;
#endif
inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kClasses = 16;
inline constexpr std::size_t kJsonPoolLargest = kGrain * kClasses;

void* take(std::size_t bytes);
void give(void* block, std::size_t bytes) noexcept;
// Lets the calling thread keep blocks from now on. Until a thread is readied
// (thread_ready.hpp) every block it frees goes straight back.
void prepare_thread() noexcept;

// The allocator and key order live in this namespace of their own: it is
// searched by argument-dependent lookup on every call with a `Json`, so it
// holds nothing that such a call could pick up by accident.

template <class T>
struct JsonAllocator {
  using value_type = T;
  JsonAllocator() noexcept = default;
  template <class U>
  JsonAllocator(const JsonAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { give(p, n * sizeof(T)); }
  friend bool operator==(const JsonAllocator&, const JsonAllocator&) noexcept { return true; }
};

// Object keys in ascending byte order, as std::less on strings orders them,
// compared inline: keys are mostly a few bytes long, where a call to the
// library's memcmp costs more than the comparison itself.
struct JsonKeyLess {
  using is_transparent = void;
  static bool less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x) < __builtin_bswap64(y);
        return x < y;
      }
    }
    for (; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
  bool operator()(std::string_view a, std::string_view b) const noexcept { return less(a, b); }
};

template <class Key, class Value, class...>
using JsonObjectMap = std::map<Key, Value, JsonKeyLess, JsonAllocator<std::pair<const Key, Value>>>;

}  // namespace json_pool

using Json = nlohmann::basic_json<json_pool::JsonObjectMap, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, json_pool::JsonAllocator>;

// Freeing a value allocates nothing and recurses only a bounded depth. The
// library's own teardown moves the members of a container onto a vector it
// allocates first (to stay off the stack); but freeing runs in destructors,
// so when that allocation fails the process ends, and it fails most often
// while an earlier allocation failure unwinds and frees what the call had
// built. `Json` replaces that teardown with its own: members that hold
// members are emptied first (json_free), then the container goes as usual.
namespace json_free {
// Empties every member that holds members of its own, so that destroying
// the container afterwards frees only leaves and empty containers: plain
// recursion for the first levels, below them a walk that keeps its way back
// in the value itself. Neither allocates.
void release_members(Json::array_t& members) noexcept;
void release_members(Json::object_t& members) noexcept;
}  // namespace json_free

// Copying a value recurses once per level too (the library copies each
// member through its own copy): where the thread's stack runs short, the
// rest of a copy goes on without recursion.
namespace json_copy {
// Fills the empty `to` with copies of the members of `from`, at any depth,
// in constant stack: each container is made empty, then filled in its turn.
void copy_members(const Json::object_t& from, Json::object_t& to);
void copy_members(const Json::array_t& from, Json::array_t& to);
}  // namespace json_copy

}  // namespace orvane

// A member of the library's class: specialised outside every namespace of
// ours, before any code frees a `Json`.
template <>
inline void orvane::Json::json_value::destroy(orvane::Json::value_t t) {
  // A null pointer is a container that was never made: the library sets a
  // value's type before it allocates the container (`value["key"]` on a null
  // value), and that allocation may have failed.
  auto free = [](auto* held) {
    if (held == nullptr) return;
    orvane::json_pool::JsonAllocator<std::remove_pointer_t<decltype(held)>> alloc;
    std::allocator_traits<decltype(alloc)>::destroy(alloc, held);
    std::allocator_traits<decltype(alloc)>::deallocate(alloc, held, 1);
  };
  switch (t) {
    case value_t::object:
      if (object != nullptr && !object->empty()) orvane::json_free::release_members(*object);
      free(object);
      break;
    case value_t::array:
      if (array != nullptr && !array->empty()) orvane::json_free::release_members(*array);
      free(array);
      break;
    case value_t::string: free(string); break;
    case value_t::binary: free(binary); break;
    default: break;
  }
}

// The copy of an object or an array, the one place where copying a value
// recurses: as the library makes it while the stack has room, else made
// without recursion into a value that frees it if a member cannot be made.
template <>
inline orvane::Json::json_value::json_value(const object_t& value) {
  if (!orvane::stack::exhausted()) [[likely]] {
    object = create<object_t>(value);
    return;
  }
  basic_json copy(value_t::object);
  orvane::json_copy::copy_members(value, copy.get_ref<object_t&>());
  object = create<object_t>(std::move(copy.get_ref<object_t&>()));
}

template <>
inline orvane::Json::json_value::json_value(const array_t& value) {
  if (!orvane::stack::exhausted()) [[likely]] {
    array = create<array_t>(value);
    return;
  }
  basic_json copy(value_t::array);
  orvane::json_copy::copy_members(value, copy.get_ref<array_t&>());
  array = create<array_t>(std::move(copy.get_ref<array_t&>()));
}

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && \
    (NLOHMANN_JSON_VERSION_MINOR < 11 || (NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH < 3))
// An object from an initializer list (`Json{{"key", value}}`), as the
// library makes it, but its members are gathered before the value takes
// them: the library's own gives the value its object first and fills it in
// place, so a member that cannot be made (out of memory) throws out of the
// constructor and the object is never freed. Later versions of the library
// free it themselves.
template <>
inline orvane::Json::basic_json(initializer_list_t init, bool type_deduction, value_t manual_type) {
  bool is_an_object = std::all_of(init.begin(), init.end(), [](const nlohmann::detail::json_ref<basic_json>& e) {
    return e->is_array() && e->size() == 2 && (*e)[0].is_string();
  });
  if (!type_deduction) {
    if (manual_type == value_t::array) is_an_object = false;
    if (manual_type == value_t::object && !is_an_object) {
      throw type_error::create(301, "cannot create object from initializer list", nullptr);
    }
  }
  if (is_an_object) {
    object_t members;
    for (auto& element_ref : init) {
      auto element = element_ref.moved_or_copied();
      members.emplace(std::move(*((*element.m_value.array)[0].m_value.string)),
                      std::move((*element.m_value.array)[1]));
    }
    m_value.object = create<object_t>(std::move(members));
    m_type = value_t::object;
  } else {
    m_value.array = create<array_t>(init.begin(), init.end());
    m_type = value_t::array;
  }
  set_parents();
  assert_invariant();
}
#endif

namespace orvane {

// The deepest nesting of containers a value handed to the module may have,
// counted from the argument itself (a scalar nests 0 deep, [] 1): the
// binding refuses deeper input. Values the module hands back that the host
// passes in again (restored documents to finish, to merge, to evaluate)
// keep within it, so one limit holds on the whole read path.
inline constexpr std::size_t kMaxValueDepth = 1000;

// How deep the containers of `value` nest (a scalar is 0 deep, [] 1), or
// the first depth past `limit` it meets. Walks with a stack of its own.
std::size_t nesting_depth(const Json& value, std::size_t limit = kMaxValueDepth);
// Whether the containers of `value` nest at most `limit` deep; stops at the
// first level past it.
bool nests_within(const Json& value, std::size_t limit);

// The member of an object under `key`, or nullptr when absent (or when the
// value is not an object).
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value at a dotted path ("meta.team") through objects only, or nullptr
// when something on the way is missing or no object.
inline const Json* member_at_path(const Json& object, std::string_view path) {
  const Json* at = &object;
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    at = member(*at, path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (at == nullptr || dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

// A member that is a non-empty text, or nullptr.
inline const std::string* non_empty_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// An object of one member. Built directly: an initializer list
// (Json{{key, value}}) makes, copies and frees a two-element array for every
// member, which costs several allocations where one does.
inline Json object_of(std::string key, Json value) {
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().emplace(std::move(key), std::move(value));
  return out;
}

// An array of the given values, built without an initializer list's copies.
template <class... Values>
Json array_of(Values&&... values) {
  Json::array_t out;
  out.reserve(sizeof...(Values));
  (out.emplace_back(std::forward<Values>(values)), ...);
  return Json(std::move(out));
}

}  // namespace orvane
