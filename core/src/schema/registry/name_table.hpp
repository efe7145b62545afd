// A table of values by name whose nodes never move and whose growth reads
// none of them.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "schema/registry/slot_table.hpp"
#include "text.hpp"

namespace orvane::schema::registry {

// Values by name, each in a node of its own (SlotTable), with the interface
// of a standard map for what the catalogue asks of one.
template <class T>
class NameTable {
 public:
  using value_type = std::pair<const std::string, T>;
  using Node = std::unique_ptr<value_type>;

 private:
  using Slots = SlotTable<value_type>;
  using Slot = typename Slots::Slot;

 public:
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

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return size() == 0; }

  iterator begin() { return iterator(next_used(slots_.first(), slots_.last()), slots_.last()); }
  iterator end() { return iterator(slots_.last(), slots_.last()); }
  const_iterator begin() const { return const_iterator(next_used(slots_.first(), slots_.last()), slots_.last()); }
  const_iterator end() const { return const_iterator(slots_.last(), slots_.last()); }

  iterator find(std::string_view name) { return iterator(locate(name), slots_.last()); }
  const_iterator find(std::string_view name) const { return const_iterator(locate(name), slots_.last()); }
  bool contains(std::string_view name) const { return locate(name) != slots_.last(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The value of the name; std::out_of_range when there is none.
  const T& at(std::string_view name) const {
    const Slot* slot = locate(name);
    if (slot == slots_.last()) throw std::out_of_range("NameTable::at");
    return slot->node->second;
  }

  // A node for a name's value, made before anything is linked: linking it
  // later allocates nothing.
  static Node make(std::string name, T value) {
    return std::make_unique<value_type>(std::move(name), std::move(value));
  }
  // Room for `count` names in all; the only call that allocates. Until the
  // size reaches `count`, `insert` cannot fail.
  void reserve(std::size_t count) { slots_.reserve(count); }
  // Links the node under its name, taking it, when the name has no value;
  // otherwise leaves it and returns the name's value with false. The table
  // must have room for one more (`reserve`).
  std::pair<iterator, bool> insert(Node& node) noexcept {
    const std::size_t hash = TextHash{}(node->first);
    if (const Slot* held = slots_.find(hash, [&](const value_type& v) { return v.first == node->first; })) {
      return {iterator(held, slots_.last()), false};
    }
    return {iterator(slots_.link(hash, node.release()), slots_.last()), true};
  }
  // The name's value, linked first with a default value when the name has
  // none; true when it was linked.
  std::pair<iterator, bool> try_emplace(std::string_view name) {
    if (auto found = find(name); found != end()) return {found, false};
    reserve(size() + 1);
    Node node = make(std::string(name), T{});
    return insert(node);
  }
  void clear() noexcept { slots_.clear(); }

 private:
  // The first slot in use at or after `at`, else `last`.
  static const Slot* next_used(const Slot* at, const Slot* last) {
    while (at != last && at->node == nullptr) ++at;
    return at;
  }
  // The name's slot, else `slots_.last()`.
  const Slot* locate(std::string_view name) const {
    const Slot* slot = slots_.find(TextHash{}(name), [name](const value_type& v) { return v.first == name; });
    return slot != nullptr ? slot : slots_.last();
  }

  Slots slots_;
};

}  // namespace orvane::schema::registry
