// Nodes owned through a flat table of (hash, node) slots: the storage under
// the catalogue's table of names and its index of location claims.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvane::schema::registry {

// Each node lives in an allocation of its own that never moves; a slot holds
// the node's hash and the node, and a hash's nodes are found by probing the
// slots in order from its home slot. Growing the table moves the slots alone:
// a catalogue of tens of thousands of models keeps its nodes far out of
// cache, and a table that links its nodes (std::unordered_map) reads every one
// of them, a cache miss each, whenever it grows. A lookup reads a slot and the
// node it finds, where a linked table reads a bucket, the node before, the
// node, and the node after to see where the bucket ends.
template <class Node>
class SlotTable {
 public:
  struct Slot {
    std::size_t hash = 0;
    Node* node = nullptr;  // owned; null for a free slot
  };

  SlotTable() = default;
  // A deep copy that keeps every slot's place, so nothing is hashed again.
  SlotTable(const SlotTable& other) : slots_(other.slots_.size()), size_(other.size_) {
    try {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& from = other.slots_[i];
        if (from.node != nullptr) slots_[i] = Slot{from.hash, new Node(*from.node)};
      }
    } catch (...) {
      clear();  // frees the nodes made before the one that failed
      throw;
    }
  }
  SlotTable& operator=(const SlotTable& other) {
    if (this != &other) *this = SlotTable(other);
    return *this;
  }
  SlotTable(SlotTable&& other) noexcept : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
    other.slots_.clear();
  }
  SlotTable& operator=(SlotTable&& other) noexcept {
    if (this != &other) {
      clear();
      slots_ = std::move(other.slots_);
      other.slots_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SlotTable() { clear(); }

  std::size_t size() const { return size_; }
  // The slots in table order, free ones included.
  const Slot* first() const { return slots_.data(); }
  const Slot* last() const { return slots_.data() + slots_.size(); }

  // The first slot of the hash whose node `accepts`, probing from the hash's
  // home slot to the first free one; nullptr when none does.
  template <class Accepts>
  const Slot* find(std::size_t hash, Accepts accepts) const {
    if (size_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].node != nullptr; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && accepts(*slots_[i].node)) return &slots_[i];
    }
    return nullptr;
  }

  // Room for `count` nodes in all, at most half the slots, grown at least
  // twofold when it grows; the only call that allocates.
  void reserve(std::size_t count) {
    if (count <= slots_.size() / 2) return;
    std::vector<Slot> grown(std::max<std::size_t>(16, std::bit_ceil(2 * count)));
    std::swap(slots_, grown);
    // Each slot keeps its hash: no node is read.
    for (const Slot& slot : grown) {
      if (slot.node != nullptr) free_slot(slot.hash) = slot;
    }
  }
  // Takes the node into the first free slot of its hash; the table must have
  // room for it (`reserve`).
  const Slot* link(std::size_t hash, Node* node) noexcept {
    Slot& slot = free_slot(hash);
    slot = Slot{hash, node};
    ++size_;
    return &slot;
  }
  // Frees the slot's node and closes the gap: each later slot of the run
  // moves back into it unless its own hash places it after the gap.
  void erase(const Slot* at) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(at - slots_.data());
    delete slots_[i].node;
    --size_;
    for (std::size_t j = i;;) {
      j = (j + 1) & mask;
      if (slots_[j].node == nullptr) break;
      const std::size_t home = slots_[j].hash & mask;
      const bool after_gap = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (after_gap) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = Slot{};
  }
  // Frees every node; the slots stay allocated for the nodes that come next.
  void clear() noexcept {
    for (Slot& slot : slots_) {
      delete slot.node;
      slot.node = nullptr;
    }
    size_ = 0;
  }

 private:
  Slot& free_slot(std::size_t hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    return slots_[i];
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half in use; or none
  std::size_t size_ = 0;
};

}  // namespace orvane::schema::registry
