#include "simulation/species_values.h"

#include <algorithm>
#include <stdexcept>

namespace fernmarch::simulation {
namespace {

// The index of `id` in the sorted `keys`, if it is there.
std::optional<size_t> IndexOf(const std::vector<std::string>& keys, std::string_view id) {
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
  slots_.reserve(entries.size());
  for (const auto& [id, value] : entries) {
    keys->push_back(id);
    slots_.push_back({value, true});
  }
  keys_ = std::move(keys);
  count_ = slots_.size();
}

SpeciesValues::iterator SpeciesValues::begin() { return iterator(this, 0); }
SpeciesValues::iterator SpeciesValues::end() { return iterator(this, slots_.size()); }
SpeciesValues::const_iterator SpeciesValues::begin() const { return const_iterator(this, 0); }
SpeciesValues::const_iterator SpeciesValues::end() const {
  return const_iterator(this, slots_.size());
}

std::optional<size_t> SpeciesValues::SlotOf(std::string_view id) const {
  if (keys_ == nullptr) return std::nullopt;
  return IndexOf(*keys_, id);
}

SpeciesValues::iterator SpeciesValues::find(std::string_view id) {
  const std::optional<size_t> slot = SlotOf(id);
  if (!slot || !slots_[*slot].present) return end();
  return iterator(this, *slot);
}

SpeciesValues::const_iterator SpeciesValues::find(std::string_view id) const {
  const std::optional<size_t> slot = SlotOf(id);
  if (!slot || !slots_[*slot].present) return end();
  return const_iterator(this, *slot);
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
  const size_t slot = slotFor(id);
  if (double* value = ValueAt(slot)) return *value;
  return SetAt(slot, 0);
}

size_t SpeciesValues::erase(std::string_view id) {
  const std::optional<size_t> slot = SlotOf(id);
  if (!slot || !slots_[*slot].present) return 0;
  EraseAt(*slot);
  return 1;
}

SpeciesValues::iterator SpeciesValues::erase(iterator it) {
  EraseAt(it.slot_);
  return ++it;
}

void SpeciesValues::clear() {
  keys_.reset();
  slots_.clear();
  count_ = 0;
}

bool operator==(const SpeciesValues& a, const SpeciesValues& b) {
  if (a.count_ != b.count_) return false;
  if (a.keys_ == b.keys_) {
    for (size_t i = 0; i < a.slots_.size(); ++i) {
      const SpeciesValues::Slot& x = a.slots_[i];
      const SpeciesValues::Slot& y = b.slots_[i];
      if (x.present != y.present || (x.present && x.value != y.value)) return false;
    }
    return true;
  }
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second;
  });
}

bool SpeciesValues::alignSlow(const KeySetPtr& keys) {
  if (keys == nullptr) return false;
  // A layout of its own that already holds every id of `keys` stays.
  if (keys_ != nullptr && keys_->size() > keys->size() &&
      std::includes(keys_->begin(), keys_->end(), keys->begin(), keys->end())) {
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
  merged->reserve(keys->size() + slots_.size());
  std::set_union(keys->begin(), keys->end(), keys_->begin(), keys_->end(),
                 std::back_inserter(*merged));
  relayOut(std::move(merged));
  return false;
}

void SpeciesValues::coverSlow(const SpeciesValues& other) {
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

void SpeciesValues::relayOut(KeySetPtr keys) {
  std::vector<Slot> slots(keys->size());
  if (keys_ != nullptr) {
    // Both lists are sorted: walk them together.
    size_t j = 0;
    for (size_t i = 0; i < keys_->size(); ++i) {
      if (!slots_[i].present) continue;
      const std::string& id = (*keys_)[i];
      while ((*keys)[j] < id) ++j;  // The caller guarantees id is in `keys`.
      slots[j] = slots_[i];
    }
  }
  keys_ = std::move(keys);
  slots_ = std::move(slots);
}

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
