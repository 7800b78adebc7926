/*
 * Keeps a map as entries sorted by slot, where a slot is an index into a sorted id list, so slot
 * order is also id order. A lookup by id searches the list for the slot and then the entries for
 * that slot, and can miss at either step. Id lists may be shared between maps, so giving a slot to
 * a new id builds another list and passes it to relayOut, which renumbers the entries. Each
 * entry's slot must index the current list, because iteration reads the id through it.
 */
#include "simulation/species_values.h"

#include <algorithm>
#include <stdexcept>

namespace fernmarch::simulation {
namespace {

// The index of `id` in the sorted `keys`, if it is there.
std::optional<size_t> IndexOf(const std::vector<std::string>& keys, std::string_view id) {
  // The search gives the first key not below id: for "b" in ["a", "c"] it stops at "c", and the
  // comparison after it turns that into a miss.
  auto it = std::lower_bound(keys.begin(), keys.end(), id,
                             [](const std::string& key, std::string_view v) { return key < v; });
  if (it == keys.end() || *it != id) return std::nullopt;
  return static_cast<size_t>(it - keys.begin());
}

}  // namespace

SpeciesValues::SpeciesValues(std::initializer_list<std::pair<const std::string, double>> entries) {
  // Later duplicates are ignored, as a std::map built from the same list
  // would ignore them.
  std::map<std::string, double> sorted(entries);
  *this = SpeciesValues(sorted);
}

SpeciesValues::SpeciesValues(const std::map<std::string, double>& entries) {
  if (entries.empty()) return;
  auto keys = std::make_shared<KeySet>();
  keys->reserve(entries.size());
  entries_.reserve(entries.size());
  for (const auto& [id, value] : entries) {
    // The slot is the list's size before its id is appended, so this must precede the push_back;
    // ids "a" and "c" get slots 0 and 1.
    entries_.push_back({static_cast<uint32_t>(keys->size()), value});
    keys->push_back(id);
  }
  keys_ = std::move(keys);
}

SpeciesValues::iterator SpeciesValues::begin() { return iterator(this, 0); }
SpeciesValues::iterator SpeciesValues::end() { return iterator(this, entries_.size()); }
SpeciesValues::const_iterator SpeciesValues::begin() const { return const_iterator(this, 0); }
SpeciesValues::const_iterator SpeciesValues::end() const {
  return const_iterator(this, entries_.size());
}

std::optional<size_t> SpeciesValues::SlotOf(std::string_view id) const {
  if (keys_ == nullptr) return std::nullopt;
  return IndexOf(*keys_, id);
}

// May return the end or a higher slot: with slots 1, 4 and 7, asking for 5 gives 7. Callers
// compare the slot before using the entry.
std::vector<SpeciesValues::Entry>::iterator SpeciesValues::lowerBound(size_t slot) {
  return std::lower_bound(entries_.begin(), entries_.end(), slot,
                          [](const Entry& e, size_t s) { return e.slot < s; });
}

double* SpeciesValues::ValueAt(size_t slot) {
  auto it = lowerBound(slot);
  return it != entries_.end() && it->slot == slot ? &it->value : nullptr;
}

double& SpeciesValues::SetAt(size_t slot, double value) {
  auto it = lowerBound(slot);
  if (it == entries_.end() || it->slot != slot) {
    it = entries_.insert(it, Entry{static_cast<uint32_t>(slot), value});
  } else {
    it->value = value;
  }
  return it->value;
}

void SpeciesValues::EraseAt(size_t slot) {
  auto it = lowerBound(slot);
  if (it != entries_.end() && it->slot == slot) entries_.erase(it);
}

SpeciesValues::iterator SpeciesValues::find(std::string_view id) {
  const std::optional<size_t> slot = SlotOf(id);
  if (!slot) return end();
  auto it = lowerBound(*slot);
  if (it == entries_.end() || it->slot != *slot) return end();
  return iterator(this, static_cast<size_t>(it - entries_.begin()));
}

SpeciesValues::const_iterator SpeciesValues::find(std::string_view id) const {
  // The cast is sound because the non-const find changes nothing.
  return const_cast<SpeciesValues*>(this)->find(id);
}

double* SpeciesValues::Value(std::string_view id) {
  const std::optional<size_t> slot = SlotOf(id);
  return slot ? ValueAt(*slot) : nullptr;
}

const double* SpeciesValues::Value(std::string_view id) const {
  return const_cast<SpeciesValues*>(this)->Value(id);
}

double& SpeciesValues::at(std::string_view id) {
  double* value = Value(id);
  if (value == nullptr) throw std::out_of_range("no value for species " + std::string(id));
  return *value;
}

const double& SpeciesValues::at(std::string_view id) const {
  return const_cast<SpeciesValues*>(this)->at(id);
}

double& SpeciesValues::operator[](std::string_view id) {
  // Must come first: slotFor may renumber the entries, and the slot it returns refers to the new
  // list.
  const size_t slot = slotFor(id);
  if (double* value = ValueAt(slot)) return *value;
  return SetAt(slot, 0);
}

size_t SpeciesValues::erase(std::string_view id) {
  auto it = find(id);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

SpeciesValues::iterator SpeciesValues::erase(iterator it) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it.index_));
  return it;  // Now at the entry after the erased one.
}

void SpeciesValues::clear() {
  keys_.reset();
  entries_.clear();
}

bool operator==(const SpeciesValues& a, const SpeciesValues& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  if (a.keys_ == b.keys_) return a.entries_ == b.entries_;
  // Slots from different lists cannot be compared: "c" is slot 1 in ["a", "c"] but slot 2 in ["a",
  // "b", "c"].
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second;
  });
}

bool SpeciesValues::alignSlow(const KeySetPtr& keys) {
  if (keys == nullptr) return false;
  // A layout of its own that already holds every id of `keys` stays.
  if (keys_ != nullptr && keys_->size() > keys->size() &&
      std::includes(keys_->begin(), keys_->end(), keys->begin(), keys->end())) {
    // Because the size test is strict, a separate list with the same ids falls through and is
    // replaced by the shared one.
    return false;
  }
  // Every id with a value here must stay; any that `keys` lacks makes the
  // new layout a union of the two.
  bool covered = true;
  for (auto it = begin(); it != end() && covered; ++it) {
    covered = IndexOf(*keys, (*it).first).has_value();
  }
  if (covered) {
    relayOut(keys);
    return true;
  }
  auto merged = std::make_shared<KeySet>();
  merged->reserve(keys->size() + entries_.size());
  // keys_ is not null here, since an id with a value was found uncovered. Given ["a", "b"] and an
  // own list ["a", "c"], the union is ["a", "b", "c"].
  std::set_union(keys->begin(), keys->end(), keys_->begin(), keys_->end(),
                 std::back_inserter(*merged));
  relayOut(std::move(merged));
  return false;
}

void SpeciesValues::coverSlow(const SpeciesValues& other) {
  // Iteration is in ascending id order, so this list comes out sorted, as set_union requires.
  std::vector<std::string> missing;
  for (const auto& [id, value] : other) {
    if (!SlotOf(id)) missing.push_back(id);
  }
  if (missing.empty()) return;
  auto merged = std::make_shared<KeySet>();
  if (keys_ != nullptr) {
    merged->reserve(keys_->size() + missing.size());
    std::set_union(keys_->begin(), keys_->end(), missing.begin(), missing.end(),
                   std::back_inserter(*merged));
  } else {
    *merged = std::move(missing);
  }
  relayOut(std::move(merged));
}

// Entries keep their order, so only slot numbers change: going from ["b", "d"] to ["a", "b", "c",
// "d"] turns slots 0 and 1 into 1 and 3.
void SpeciesValues::relayOut(KeySetPtr keys) {
  if (keys_ != nullptr) {
    // Both lists are sorted: walk them together, searching ahead in `keys`
    // from the previous id's place (the entries may be few among many keys).
    auto from = keys->begin();
    for (Entry& entry : entries_) {
      const std::string& id = (*keys_)[entry.slot];
      // The caller guarantees id is in `keys`.
      from = std::lower_bound(from, keys->end(), id);
      entry.slot = static_cast<uint32_t>(from - keys->begin());
    }
  }
  // The old list is needed to translate slots, so it is released after the loop.
  keys_ = std::move(keys);
}

// Copies the whole list for each new id, so adding many ids at once is cheaper through coverSlow's
// single merge.
size_t SpeciesValues::slotFor(std::string_view id) {
  if (std::optional<size_t> slot = SlotOf(id)) return *slot;
  auto merged = std::make_shared<KeySet>();
  if (keys_ != nullptr) {
    merged->reserve(keys_->size() + 1);
    merged->assign(keys_->begin(), keys_->end());
  }
  merged->insert(
      std::lower_bound(merged->begin(), merged->end(), id,
                       [](const std::string& key, std::string_view v) { return key < v; }),
      std::string(id));
  relayOut(std::move(merged));
  return *SlotOf(id);
}

}  // namespace fernmarch::simulation
