// The catalogue's entry table.
#include "schema/registry/entries.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "text.hpp"

namespace orvane::schema::registry {

namespace {

constexpr std::size_t kMinSlots = 16;

}  // namespace

EntryMap::EntryMap(const EntryMap& other) : slots_(other.slots_.size()), size_(other.size_) {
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

EntryMap& EntryMap::operator=(const EntryMap& other) {
  if (this != &other) *this = EntryMap(other);
  return *this;
}

EntryMap::EntryMap(EntryMap&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
  other.slots_.clear();
}

EntryMap& EntryMap::operator=(EntryMap&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    other.slots_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

EntryMap::~EntryMap() { release(); }

void EntryMap::release() noexcept {
  for (Slot& slot : slots_) {
    delete slot.node;
    slot.node = nullptr;
  }
  size_ = 0;
}

const Entry& EntryMap::at(std::string_view name) const {
  const Slot* slot = locate(name);
  if (slot == last()) throw std::out_of_range("EntryMap::at");
  return slot->node->second;
}

const EntryMap::Slot* EntryMap::locate(std::string_view name) const {
  if (size_ == 0) return last();
  const std::size_t hash = TextHash{}(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node == nullptr) return last();
    if (slot.hash == hash && slot.node->first == name) return &slot;
  }
}

EntryMap::Slot& EntryMap::free_slot(std::size_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  return slots_[i];
}

void EntryMap::reserve(std::size_t count) {
  if (count <= slots_.size() / 2) return;
  // A power of two past twice the count: at least double the slots.
  std::vector<Slot> grown(std::max(kMinSlots, std::bit_ceil(2 * count)));
  std::swap(slots_, grown);
  // Only the slots move: each keeps its hash, and no node is read.
  for (const Slot& slot : grown) {
    if (slot.node != nullptr) free_slot(slot.hash) = slot;
  }
}

std::pair<EntryMap::iterator, bool> EntryMap::insert(Node& node) noexcept {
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

void EntryMap::clear() noexcept {
  release();
  // The slots stay allocated for the entries that come next.
}

}  // namespace orvane::schema::registry
