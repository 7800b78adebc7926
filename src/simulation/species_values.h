#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernmarch::simulation {

// A patch's per-species numbers (populations, capacities, hunting pressure):
// an ordered map from species id to double, with the ids kept apart from the
// values.
//
// The ids live in a KeySet, a sorted list of distinct ids that is never
// changed once made and is shared by every map laid out over it. The map
// holds one entry (slot in its KeySet, value) per id that has a value, sorted
// by slot, and nothing for the other ids of its KeySet: a map costs its
// entries, whatever the KeySet's size (16 bytes each, plus the KeySet when it
// is the map's own). The simulation tick lays every patch's maps out over the
// KeySet of the registered species (AlignTo), after which an entry's slot is
// the species' index among the registered species and no id is compared at
// all; everyone else uses the map operations below.
//
// Iteration visits the ids with a value, in ascending order, as pairs of
// references (bind them with `const auto& [id, value]` or `auto&& [...]`).
// A value's address stays valid until an id is given a value or erased, or
// the map is laid out anew (AlignTo, CoverKeysOf, operator[] / Insert of an
// id its KeySet lacks). Not safe for concurrent use; patches guard it with
// the engine's lock.
class SpeciesValues {
 public:
  using KeySet = std::vector<std::string>;
  using KeySetPtr = std::shared_ptr<const KeySet>;

  template <bool kConst>
  class Iterator;
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  using value_type = std::pair<const std::string&, double&>;

  SpeciesValues() = default;
  SpeciesValues(const SpeciesValues&) = default;
  SpeciesValues& operator=(const SpeciesValues&) = default;
  // A moved-from map is empty, as a moved-from std::map is.
  SpeciesValues(SpeciesValues&& other) noexcept
      : keys_(std::move(other.keys_)), entries_(std::move(other.entries_)) {
    other.clear();
  }
  SpeciesValues& operator=(SpeciesValues&& other) noexcept {
    if (this != &other) {
      keys_ = std::move(other.keys_);
      entries_ = std::move(other.entries_);
      other.clear();
    }
    return *this;
  }
  SpeciesValues(std::initializer_list<std::pair<const std::string, double>> entries);
  // NOLINTNEXTLINE(google-explicit-constructor): reads as the map it stands for.
  SpeciesValues(const std::map<std::string, double>& entries);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  iterator find(std::string_view id);
  const_iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return Value(id) != nullptr; }
  size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  // The value of `id`, which must have one; throws std::out_of_range
  // otherwise, as std::map::at does (for tests and checked callers).
  double& at(std::string_view id);
  const double& at(std::string_view id) const;
  // The value of `id`, made 0 first if it has none.
  double& operator[](std::string_view id);
  // Removes the value of `id`; returns how many were removed (0 or 1).
  size_t erase(std::string_view id);
  iterator erase(iterator it);
  void clear();

  // The value of `id`, or null if it has none.
  double* Value(std::string_view id);
  const double* Value(std::string_view id) const;

  friend bool operator==(const SpeciesValues& a, const SpeciesValues& b);

  // --- Slots, for the simulation tick.

  // One value and the slot of its id in Keys().
  struct Entry {
    uint32_t slot = 0;
    double value = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The ids this map is laid out over; null for a map that never held one.
  const KeySetPtr& Keys() const { return keys_; }
  // The slot of `id` in Keys(), if it has one.
  std::optional<size_t> SlotOf(std::string_view id) const;
  // The value in `slot`, or null if it is empty. Costs a binary search over
  // the entries.
  double* ValueAt(size_t slot);
  // Sets the value in `slot` (< Keys()->size()).
  double& SetAt(size_t slot, double value);
  // Empties `slot`.
  void EraseAt(size_t slot);

  // The entries, sorted by slot. The values may be changed in place; the
  // slots must not be.
  std::span<const Entry> Entries() const { return entries_; }
  std::span<Entry> MutableEntries() { return entries_; }
  // Replaces the entries with `entries`, which must be sorted by slot,
  // distinct, and each below Keys()->size(); the map keeps its buffer when it
  // has room (the tick rebuilds a map's entries this way).
  void AssignEntries(const std::vector<Entry>& entries) {
    entries_.assign(entries.begin(), entries.end());
  }
  // Moves the entries to a new buffer with room for `capacity` of them (a
  // pass that lays many maps out anew this way, in the order it walks them,
  // leaves them close together in memory).
  void Repack(size_t capacity) {
    std::vector<Entry> fresh;
    fresh.reserve(std::max(capacity, entries_.size()));
    fresh.assign(entries_.begin(), entries_.end());
    entries_.swap(fresh);
  }

  // Lays the map out so that every id of `keys` (sorted, distinct) has a
  // slot. When `keys` holds every id that has a value here, the map shares
  // `keys` and an entry's slot is the index of its id in `keys`; otherwise
  // it takes a KeySet of its own, the union of both. Returns whether it now
  // shares `keys`. Nothing is done when it already does.
  bool AlignTo(const KeySetPtr& keys) { return keys_ == keys || alignSlow(keys); }
  // Gives a slot to every id that has a value in `other`.
  void CoverKeysOf(const SpeciesValues& other) {
    if (other.keys_ != keys_ && other.keys_ != nullptr) coverSlow(other);
  }

 private:
  bool alignSlow(const KeySetPtr& keys);
  void coverSlow(const SpeciesValues& other);
  // Re-lays the values over `keys`, which must hold every id with a value.
  void relayOut(KeySetPtr keys);
  // The slot of `id`, giving it one first if needed.
  size_t slotFor(std::string_view id);
  // The first entry whose slot is not below `slot`.
  std::vector<Entry>::iterator lowerBound(size_t slot);

  KeySetPtr keys_;
  std::vector<Entry> entries_;  // Sorted by slot.
};

template <bool kConst>
class SpeciesValues::Iterator {
 public:
  using Owner = std::conditional_t<kConst, const SpeciesValues, SpeciesValues>;
  using Value = std::conditional_t<kConst, const double, double>;
  using value_type = std::pair<const std::string&, Value&>;
  using reference = value_type;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::forward_iterator_tag;

  // Lets it->first and it->second work on the pair handed out by value.
  struct Arrow {
    value_type pair;
    const value_type* operator->() const { return &pair; }
  };

  Iterator() = default;
  Iterator(Owner* map, size_t index) : map_(map), index_(index) {}
  // A mutable iterator converts to a const one.
  template <bool kOther, typename = std::enable_if_t<kConst && !kOther>>
  Iterator(const Iterator<kOther>& other) : map_(other.map_), index_(other.index_) {}

  value_type operator*() const {
    auto& entry = map_->entries_[index_];
    return {(*map_->keys_)[entry.slot], entry.value};
  }
  Arrow operator->() const { return Arrow{**this}; }
  Iterator& operator++() {
    ++index_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

 private:
  friend class SpeciesValues;
  template <bool>
  friend class Iterator;

  Owner* map_ = nullptr;
  size_t index_ = 0;  // Into the entries.
};

}  // namespace fernmarch::simulation
