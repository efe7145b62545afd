// The catalogue's entries by name: one registered model each, with its
// locations.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/definition.hpp"

namespace orvane::schema::registry {

struct Entry {
  Schema schema;
  std::vector<Location> locations;  // primary first
  // The model whose archive twin this entry is; empty for a model registered
  // from its own definition. Registration never lets one kind replace the
  // other.
  std::string archive_of;
};

// Entries by name, each in a node of its own that never moves, found through
// a flat table of (hash, node) slots probed in order. Growing the table moves
// the slots alone: a catalogue of tens of thousands of models keeps its nodes
// far out of cache, and a table that links its nodes (std::unordered_map)
// reads every one of them, a cache miss each, whenever it grows. A lookup
// reads one slot and the node it finds, where a linked table reads a bucket,
// the node before and the node.
class EntryMap {
  struct Slot;

 public:
  using value_type = std::pair<const std::string, Entry>;
  using Node = std::unique_ptr<value_type>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EntryMap::value_type;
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
    friend class EntryMap;
    template <bool>
    friend class Iter;
    Iter(const Slot* at, const Slot* last) : at_(at), last_(last) {}

    const Slot* at_ = nullptr;
    const Slot* last_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  EntryMap() = default;
  EntryMap(const EntryMap& other);
  EntryMap& operator=(const EntryMap& other);
  EntryMap(EntryMap&& other) noexcept;
  EntryMap& operator=(EntryMap&& other) noexcept;
  ~EntryMap();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(next_used(first(), last()), last()); }
  iterator end() { return iterator(last(), last()); }
  const_iterator begin() const { return const_iterator(next_used(first(), last()), last()); }
  const_iterator end() const { return const_iterator(last(), last()); }

  iterator find(std::string_view name) { return iterator(locate(name), last()); }
  const_iterator find(std::string_view name) const { return const_iterator(locate(name), last()); }
  bool contains(std::string_view name) const { return locate(name) != last(); }
  // The entry of the name; std::out_of_range when there is none.
  const Entry& at(std::string_view name) const;

  // A node for a name's entry, made before anything is linked: linking it
  // later allocates nothing.
  static Node make(std::string name, Entry entry) {
    return std::make_unique<value_type>(std::move(name), std::move(entry));
  }
  // Room for `count` entries in all, grown at least twofold when it grows;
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

}  // namespace orvane::schema::registry
