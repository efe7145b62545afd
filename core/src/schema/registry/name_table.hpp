// A table of values by name whose nodes never move and whose growth reads
// none of them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "text.hpp"

namespace orvane::schema::registry {

// Values by name, each in a node of its own that never moves, found through a
// flat table of (hash, node) slots probed in order. Growing the table moves
// the slots alone: a catalogue of tens of thousands of models keeps its nodes
// far out of cache, and a table that links its nodes (std::unordered_map)
// reads every one of them, a cache miss each, whenever it grows. A lookup
// reads one slot and the node it finds, where a linked table reads a bucket,
// the node before, the node, and the node after to see where the bucket ends.
template <class T>
class NameTable {
  struct Slot;

 public:
  using value_type = std::pair<const std::string, T>;
  using Node = std::unique_ptr<value_type>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NameTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    // An iterator converts to a const_iterator, as a standard container's.
    operator Iter<true>() const  // NOLINT(google-explicit-constructor)
      requires(!Const)
    {
      return Iter<true>(at_, last_);
    }

    reference operator*() const { return *at_->node; }
    pointer operator->() const { return at_->node; }
    Iter& operator++() {
      at_ = next_used(at_ + 1, last_);
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class NameTable;
    template <bool>
    friend class Iter;
    Iter(const Slot* at, const Slot* last) : at_(at), last_(last) {}

    const Slot* at_ = nullptr;
    const Slot* last_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  NameTable() = default;
  NameTable(const NameTable& other);
  NameTable& operator=(const NameTable& other);
  NameTable(NameTable&& other) noexcept;
  NameTable& operator=(NameTable&& other) noexcept;
  ~NameTable();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(next_used(first(), last()), last()); }
  iterator end() { return iterator(last(), last()); }
  const_iterator begin() const { return const_iterator(next_used(first(), last()), last()); }
  const_iterator end() const { return const_iterator(last(), last()); }

  iterator find(std::string_view name) { return iterator(locate(name), last()); }
  const_iterator find(std::string_view name) const { return const_iterator(locate(name), last()); }
  bool contains(std::string_view name) const { return locate(name) != last(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The value of the name; std::out_of_range when there is none.
  const T& at(std::string_view name) const;

  // A node for a name's value, made before anything is linked: linking it
  // later allocates nothing.
  static Node make(std::string name, T value) {
    return std::make_unique<value_type>(std::move(name), std::move(value));
  }
  // The name's value, linked first with a default value when the name has
  // none; true when it was linked.
  std::pair<iterator, bool> try_emplace(std::string_view name);
  // Room for `count` names in all, grown at least twofold when it grows;
  // the only call that allocates. Until the size reaches `count`, `insert`
  // cannot fail.
  void reserve(std::size_t count);
  // Links the node under its name, taking it, when the name has no entry;
  // otherwise leaves it and returns the name's entry with false. The table
  // must have room for one more (`reserve`).
  std::pair<iterator, bool> insert(Node& node) noexcept;
  void clear() noexcept;

 private:
  struct Slot {
    std::size_t hash = 0;
    value_type* node = nullptr;  // owned; null for a free slot
  };

  // The first slot in use at or after `at`, else `last`.
  static const Slot* next_used(const Slot* at, const Slot* last) {
    while (at != last && at->node == nullptr) ++at;
    return at;
  }
  const Slot* first() const { return slots_.data(); }
  const Slot* last() const { return slots_.data() + slots_.size(); }
  // The name's slot, else `last()`.
  const Slot* locate(std::string_view name) const;
  // The free slot where a hash goes; the table must have one.
  Slot& free_slot(std::size_t hash) noexcept;
  void release() noexcept;

  std::vector<Slot> slots_;  // a power of two in size, at most half in use; or none
  std::size_t size_ = 0;
};

namespace name_table_detail {
inline constexpr std::size_t kMinSlots = 16;
}  // namespace name_table_detail

template <class T>
NameTable<T>::NameTable(const NameTable& other) : slots_(other.slots_.size()), size_(other.size_) {
  // The copy keeps every slot's place, so nothing is hashed again; a node
  // that fails to copy frees the ones made before it.
  try {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& from = other.slots_[i];
      if (from.node == nullptr) continue;
      slots_[i] = Slot{from.hash, new value_type(*from.node)};
    }
  } catch (...) {
    release();
    throw;
  }
}

template <class T>
NameTable<T>& NameTable<T>::operator=(const NameTable& other) {
  if (this != &other) *this = NameTable(other);
  return *this;
}

template <class T>
NameTable<T>::NameTable(NameTable&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
}

template <class T>
NameTable<T>& NameTable<T>::operator=(NameTable&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

template <class T>
NameTable<T>::~NameTable() { release(); }

template <class T>
void NameTable<T>::release() noexcept {
  for (Slot& slot : slots_) {
    delete slot.node;
    slot.node = nullptr;
  }
  size_ = 0;
}

template <class T>
const T& NameTable<T>::at(std::string_view name) const {
  const Slot* slot = locate(name);
  if (slot == last()) throw std::out_of_range("NameTable::at");
  return slot->node->second;
}

template <class T>
const typename NameTable<T>::Slot* NameTable<T>::locate(std::string_view name) const {
  if (size_ == 0) return last();
  const std::size_t hash = TextHash{}(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node == nullptr) return last();
    if (slot.hash == hash && slot.node->first == name) return &slot;
  }
}

template <class T>
typename NameTable<T>::Slot& NameTable<T>::free_slot(std::size_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  return slots_[i];
}

template <class T>
void NameTable<T>::reserve(std::size_t count) {
  if (count <= slots_.size() / 2) return;
  // A power of two past twice the count: at least double the slots.
  std::vector<Slot> grown(std::max(name_table_detail::kMinSlots, std::bit_ceil(2 * count)));
  std::swap(slots_, grown);
  // Only the slots move: each keeps its hash, and no node is read.
  for (const Slot& slot : grown) {
    if (slot.node != nullptr) free_slot(slot.hash) = slot;
  }
}

template <class T>
std::pair<typename NameTable<T>::iterator, bool> NameTable<T>::insert(Node& node) noexcept {
  const std::size_t hash = TextHash{}(node->first);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].node != nullptr; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && slots_[i].node->first == node->first) {
      return {iterator(&slots_[i], last()), false};
    }
  }
  slots_[i] = Slot{hash, node.release()};
  ++size_;
  return {iterator(&slots_[i], last()), true};
}

template <class T>
void NameTable<T>::clear() noexcept {
  release();
  // The slots stay allocated for the names that come next.
}

template <class T>
std::pair<typename NameTable<T>::iterator, bool> NameTable<T>::try_emplace(std::string_view name) {
  if (auto found = find(name); found != end()) return {found, false};
  reserve(size_ + 1);
  Node node = make(std::string(name), T{});
  return insert(node);
}

}  // namespace orvane::schema::registry
