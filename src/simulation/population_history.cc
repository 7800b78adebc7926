/*
 * Keeps a bounded ring of population samples and answers series queries from it. Samples enter
 * through either Record or through Begin, the Draft and Commit; each path gets its row from
 * pushRowLocked, which appends one or recycles the oldest. Rows share layouts through shared
 * pointers, and a layout is reused only while its source is the same list object and the patches'
 * key sets and slots still match. Patch and World walk the rows from newest to oldest and turn ids
 * into an index through each row's layout. Methods ending in Locked rely on the caller holding
 * mu_.
 */
#include "simulation/population_history.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace fernmarch::simulation {

// rowLimit_ reads capacity_, which works because the class declares capacity_ first. The lower
// bound of 1 keeps the modulo by rowLimit_ and the clamp in pushRowLocked valid.
PopulationHistory::PopulationHistory(size_t capacity, size_t maxBytes)
    : capacity_(std::max<size_t>(capacity, 1)), maxBytes_(maxBytes), rowLimit_(capacity_) {}

size_t PopulationHistory::RowLimit() const {
  std::lock_guard lock(mu_);
  return rowLimit_;
}

// Needs k < rows_.size(), or the unsigned subtraction wraps. While the ring fills, the newest row
// is at the back; once full, it sits just before next_. With rowLimit_ 4 and next_ 1, k = 0 gives
// (1 + 4 - 1 - 0) % 4 = 0 and k = 3 gives 1, the oldest.
size_t PopulationHistory::newestLocked(size_t k) const {
  return rows_.size() < rowLimit_ ? rows_.size() - 1 - k : (next_ + rowLimit_ - 1 - k) % rowLimit_;
}

// Example: limit 4, next_ 1 and rows [e, b, c, d] rotate to [b, c, d, e]; a new limit of 2 leaves
// [d, e]. Index 0 is then the oldest, as next_ = 0 says. A larger limit leaves the ring part full,
// and new rows are appended in order.
void PopulationHistory::setRowLimitLocked(size_t limit) {
  if (limit == rowLimit_) return;
  // Oldest first, then drop the oldest beyond the new limit.
  if (rows_.size() == rowLimit_) {
    std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(next_), rows_.end());
  }
  next_ = 0;
  if (rows_.size() > limit) {
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(rows_.size() - limit));
  }
  rowLimit_ = limit;
}

// Finds the patch by a linear scan, the species by binary search in the patch's key set, then its
// slot by binary search among the patch's pairs. Both the keys and each patch's slots must
// therefore ascend. With keys {ant, bee, fox}, slots {0, 2} and start[i] = 5, fox is slot 2 and so
// pair 6, while bee is slot 1 and not held.
std::optional<size_t> PopulationHistory::Layout::PairOf(const std::string& patchID,
                                                        const std::string& speciesID) const {
  const auto patch = std::find(patchIDs.begin(), patchIDs.end(), patchID);
  if (patch == patchIDs.end()) return std::nullopt;
  const size_t i = static_cast<size_t>(patch - patchIDs.begin());
  if (keys[i] == nullptr) return std::nullopt;
  const auto id = std::lower_bound(keys[i]->begin(), keys[i]->end(), speciesID);
  if (id == keys[i]->end() || *id != speciesID) return std::nullopt;
  const auto wanted = static_cast<uint32_t>(id - keys[i]->begin());
  const auto first = slot.begin() + start[i];
  const auto last = slot.begin() + start[i + 1];
  const auto found = std::lower_bound(first, last, wanted);
  if (found == last || *found != wanted) return std::nullopt;
  return static_cast<size_t>(found - slot.begin());
}

std::optional<size_t> PopulationHistory::Layout::WorldOf(const std::string& speciesID) const {
  const auto found = std::lower_bound(worldSpecies.begin(), worldSpecies.end(), speciesID);
  if (found == worldSpecies.end() || *found != speciesID) return std::nullopt;
  return static_cast<size_t>(found - worldSpecies.begin());
}

namespace {

// Fills the world totals of a layout whose patches, keys, starts and slots
// are set.
template <typename LayoutT>
void FillWorld(LayoutT& layout) {
  // The world index of every (keys, slot), one table per distinct KeySet.
  std::vector<std::string_view> ids;
  // ids is filled in pair order, so ids[j] names pair j. The views point into the key sets, which
  // layout.keys keeps alive.
  ids.reserve(layout.slot.size());
  for (size_t i = 0; i + 1 < layout.start.size(); ++i) {
    for (uint32_t j = layout.start[i]; j < layout.start[i + 1]; ++j) {
      ids.push_back((*layout.keys[i])[layout.slot[j]]);
    }
  }
  std::vector<std::string_view> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  layout.worldSpecies.assign(sorted.begin(), sorted.end());
  // Patches often share a KeySet, so each of its slots is searched once and remembered; UINT32_MAX
  // marks a slot not looked up yet.
  std::unordered_map<const SpeciesValues::KeySet*, std::vector<uint32_t>> tables;
  layout.worldOf.resize(layout.slot.size());
  for (size_t i = 0; i + 1 < layout.start.size(); ++i) {
    // Stays null for a patch without pairs, whose keys may be null; the inner loop then never
    // runs.
    std::vector<uint32_t>* table = nullptr;
    if (layout.start[i] < layout.start[i + 1]) {
      auto [it, made] = tables.try_emplace(layout.keys[i].get());
      if (made) {
        it->second.assign(layout.keys[i]->size(), UINT32_MAX);
      }
      table = &it->second;
    }
    for (uint32_t j = layout.start[i]; j < layout.start[i + 1]; ++j) {
      uint32_t& world = (*table)[layout.slot[j]];
      if (world == UINT32_MAX) {
        world = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), ids[j]) -
                                      sorted.begin());
      }
      layout.worldOf[j] = world;
    }
  }
}

}  // namespace

PopulationHistory::Row& PopulationHistory::pushRowLocked(double time, LayoutPtr layout,
                                                         bool sized) {
  // The lower bound of 1 avoids dividing by zero for a layout without pairs.
  const size_t rowBytes =
      sizeof(double) * std::max<size_t>(layout->slot.size() + layout->worldSpecies.size(), 1);
  // With 64 MiB, 100000 pairs and 1000 world species, a row takes 808000 bytes and 83 rows fit.
  // This must come before a row is chosen, since it may reorder rows_ and reset next_.
  setRowLimitLocked(std::clamp<size_t>(maxBytes_ / rowBytes, 1, capacity_));
  Row* row;
  if (rows_.size() < rowLimit_) {
    row = &rows_.emplace_back();
  } else {
    // next_ is the oldest row when the ring is full; moving it on makes this row the newest.
    row = &rows_[next_];
    next_ = (next_ + 1) % rowLimit_;
  }
  row->time = time;
  row->layout = std::move(layout);
  if (sized) {
    row->values.resize(row->layout->slot.size());
    row->world.assign(row->layout->worldSpecies.size(), 0);
  }
  return *row;
}

void PopulationHistory::Record(double time, const std::vector<PatchPopulationSample>& patches) {
  // Patch id -> species id -> value, the first of a pair given twice.
  std::map<std::string, std::map<std::string, double>> pairs;
  // Used as a sorted set: walking it yields the key set in the ascending order that the binary
  // searches need.
  std::map<std::string, int> species;
  for (const PatchPopulationSample& patch : patches) {
    auto& values = pairs[patch.patchID];
    for (const auto& [id, population] : patch.populations) {
      values.try_emplace(id, population);
      species.try_emplace(id, 0);
    }
  }
  auto keys = std::make_shared<SpeciesValues::KeySet>();
  for (const auto& [id, unused] : species) keys->push_back(id);
  auto layout = std::make_shared<Layout>();
  // start has one more entry than there are patches, so that start[i + 1] ends patch i, even the
  // last.
  layout->start.push_back(0);
  std::vector<double> values;
  for (const auto& [patchID, entries] : pairs) {
    layout->patchIDs.push_back(patchID);
    layout->keys.push_back(keys);
    for (const auto& [id, population] : entries) {
      layout->slot.push_back(
          static_cast<uint32_t>(std::lower_bound(keys->begin(), keys->end(), id) - keys->begin()));
      values.push_back(population);
    }
    layout->start.push_back(static_cast<uint32_t>(layout->slot.size()));
  }
  // The layout is finished before mu_ is taken, so readers wait only for the row to be filled. Its
  // source stays empty, so neither the other Record nor Begin reuses it, and it needs no patterns.
  FillWorld(*layout);
  std::lock_guard lock(mu_);
  Row& row = pushRowLocked(time, std::move(layout));
  for (size_t j = 0; j < values.size(); ++j) {
    row.values[j] = values[j];
    row.world[row.layout->worldOf[j]] += values[j];
  }
}

PopulationHistory::LayoutPtr PopulationHistory::newestLayoutLocked() const {
  // Also keeps newestLocked from being called on an empty ring.
  if (rows_.empty()) return nullptr;
  return rows_[newestLocked(0)].layout;
}

namespace {

// Copies the patches' populations into `values` and their sums into `world`
// over `layout`; false, part way, as soon as a patch's entries are not
// those of the layout.
template <typename LayoutT>
bool CopyOver(const LayoutT& layout, const std::vector<HabitatPatchPtr>& patches, double* values,
              double* world) {
  if (layout.start.size() != patches.size() + 1) return false;
  const uint32_t* slot = layout.slot.data();
  const uint32_t* worldOf = layout.worldOf.data();
  size_t j = 0;
  for (size_t i = 0; i < patches.size(); ++i) {
    PrefetchPatchesAhead(patches, i);
    const SpeciesValues& populations = patches[i]->Populations;
    // Key sets are compared by address, not content: equal ids in another KeySet object count as a
    // different layout.
    if (populations.Keys() != layout.keys[i] ||
        populations.size() != layout.start[i + 1] - layout.start[i]) {
      return false;
    }
    for (const SpeciesValues::Entry& entry : populations.Entries()) {
      if (entry.slot != slot[j]) return false;
      values[j] = entry.value;
      world[worldOf[j]] += entry.value;
      ++j;
    }
  }
  return true;
}

}  // namespace

void PopulationHistory::Record(double time, const PatchStore::PatchList& patches) {
  if (patches == nullptr) return;
  std::lock_guard lock(mu_);
  LayoutPtr previous = newestLayoutLocked();
  // An expired source locks to null and cannot equal the non-null list, so a new list at a
  // recycled address is not mistaken for the old one.
  const bool reuse = previous != nullptr && previous->source.lock() == patches;
  // Most samples share the previous one's layout: copy, checking it as the
  // copy goes.
  Row& row = pushRowLocked(time, reuse ? std::move(previous) : std::make_shared<const Layout>());
  if (reuse && CopyOver(*row.layout, *patches, row.values.data(), row.world.data())) return;

  row.layout = layoutOf(patches);
  row.values.resize(row.layout->slot.size());
  // A copy that stopped part way has already added to these totals, so they restart from 0 for the
  // new layout.
  row.world.assign(row.layout->worldSpecies.size(), 0);
  CopyOver(*row.layout, *patches, row.values.data(), row.world.data());
}

std::shared_ptr<PopulationHistory::Layout> PopulationHistory::layoutOf(
    const PatchStore::PatchList& patches) {
  auto made = std::make_shared<Layout>();
  made->source = patches;
  made->start.push_back(0);
  for (const HabitatPatchPtr& patch : *patches) {
    made->patchIDs.push_back(patch->ID);
    made->keys.push_back(patch->Populations.Keys());
    for (const SpeciesValues::Entry& entry : patch->Populations.Entries()) {
      made->slot.push_back(entry.slot);
    }
    made->start.push_back(static_cast<uint32_t>(made->slot.size()));
  }
  // Must run before the patterns are built, since they copy ranges of worldOf.
  FillWorld(*made);
  // The patterns, keyed by the keys' address and the slots.
  std::unordered_map<std::string, uint32_t> patterns;
  std::string key;
  made->patternStart.assign(1, 0);
  made->pattern.reserve(patches->size());
  for (size_t i = 0; i < patches->size(); ++i) {
    const SpeciesValues::KeySet* keys = made->keys[i].get();
    const uint32_t first = made->start[i];
    const uint32_t count = made->start[i + 1] - first;
    // made->keys holds the key sets, so an address cannot come to mean another set during the
    // loop. Slots {0, 2}, {0, 2} and {1} over one KeySet give pattern {0, 0, 1}, patternStart {0,
    // 2, 3} and patternSlot {0, 2, 1}.
    key.assign(reinterpret_cast<const char*>(&keys), sizeof keys);
    key.append(reinterpret_cast<const char*>(made->slot.data() + first), count * sizeof(uint32_t));
    const auto [it, fresh] =
        patterns.try_emplace(key, static_cast<uint32_t>(made->patternStart.size() - 1));
    if (fresh) {
      made->patternSlot.insert(made->patternSlot.end(), made->slot.begin() + first,
                               made->slot.begin() + first + count);
      made->patternWorld.insert(made->patternWorld.end(), made->worldOf.begin() + first,
                                made->worldOf.begin() + first + count);
      made->patternStart.push_back(static_cast<uint32_t>(made->patternSlot.size()));
    }
    made->pattern.push_back(it->second);
  }
  return made;
}

PopulationHistory::Draft& PopulationHistory::Begin(const PatchStore::PatchList& patches) {
  // One Draft object is kept and reset by each Begin, so its buffers are reused and an unfinished
  // earlier draft is discarded.
  if (draft_ == nullptr) draft_ = std::make_unique<Draft>();
  Draft& draft = *draft_;
  {
    std::lock_guard lock(mu_);
    LayoutPtr newest = newestLayoutLocked();
    draft.layout_ = newest != nullptr && patches != nullptr && newest->source.lock() == patches
                        ? std::move(newest)
                        : nullptr;
  }
  // Old values may remain here; Commit overwrites those of every patch not taken. Without a
  // layout, Take refuses every patch and Commit lays the sample out anew.
  draft.values_.resize(draft.layout_ != nullptr ? draft.layout_->slot.size() : 0);
  draft.world_.assign(draft.layout_ != nullptr ? draft.layout_->worldSpecies.size() : 0, 0);
  draft.taken_.assign(patches != nullptr ? patches->size() : 0, 0);
  draft.inOrder_ = true;
  draft.nextInOrder_ = 0;
  draft.runPattern_ = Draft::kNoRun;
  return draft;
}

void PopulationHistory::Commit(double time, const PatchStore::PatchList& patches) {
  if (patches == nullptr || draft_ == nullptr) return;
  Draft& draft = *draft_;
  // Copy what the sampler did not take, as long as the layout holds, and
  // sum the world totals in pair order as Record sums them (those of the
  // patches taken in order, before nextInOrder_, are summed already).
  bool complete = draft.layout_ != nullptr && draft.taken_.size() == patches->size() &&
                  draft.layout_->source.lock() == patches;
  // Floating-point sums depend on order, so patches taken out of order, retaken or dropped force a
  // new sum from patch 0. The values already taken are kept.
  if (complete && !draft.inOrder_) {
    draft.runPattern_ = Draft::kNoRun;
    std::fill(draft.world_.begin(), draft.world_.end(), 0.0);
    draft.nextInOrder_ = 0;
  }
  // If patches 0 and 1 of 5 were taken in order, nextInOrder_ is 2 and only patches 2 to 4 are
  // copied and summed here.
  for (size_t i = complete ? draft.nextInOrder_ : 0; complete && i < patches->size(); ++i) {
    if (!draft.taken_[i]) {
      PrefetchPatchesAhead(*patches, i);
      complete = draft.copy(i, (*patches)[i]->Populations);
    }
    if (complete) draft.sum(i);
  }
  // The last pattern's totals are still only in run_; without this, world_ would miss them.
  if (complete) draft.endRun();
  if (!complete) {
    draft.layout_ = layoutOf(patches);
    draft.values_.resize(draft.layout_->slot.size());
    // Drops the running totals, whose pattern number belongs to the old layout.
    draft.runPattern_ = Draft::kNoRun;
    draft.world_.assign(draft.layout_->worldSpecies.size(), 0);
    CopyOver(*draft.layout_, *patches, draft.values_.data(), draft.world_.data());
  }
  std::lock_guard lock(mu_);
  // Copying and summing are done by now, so mu_ is held only to place the row and swap buffers.
  Row& row = pushRowLocked(time, draft.layout_, false);
  // The row takes the draft's buffers; the draft keeps those of the row
  // dropped, if any, for the next sample.
  row.values.swap(draft.values_);
  row.world.swap(draft.world_);
  // The buffers now belong to another row, so a Commit without a new Begin must lay out afresh.
  draft.layout_ = nullptr;
}

void PopulationHistory::Clear() {
  std::lock_guard lock(mu_);
  rows_.clear();
  // An empty ring fills by appending, so the oldest row is at 0 again. A draft under way is
  // unaffected, as it holds its own reference to its layout.
  next_ = 0;
}

template <typename Find>
PopulationSeries PopulationHistory::seriesLocked(Find find, bool world) const {
  PopulationSeries series;
  const Layout* last = nullptr;
  std::optional<size_t> index;
  for (size_t k = 0; k < rows_.size(); ++k) {
    // Newest first.
    const Row& row = rows_[newestLocked(k)];
    // Rows in a run share a layout, so find runs once per change of layout rather than once per
    // row.
    if (row.layout.get() != last) {
      last = row.layout.get();
      index = find(*last);
    }
    // Stops at the first gap: a species held in samples 1, 2, 4 and 5 but not in 3 yields only 4
    // and 5.
    if (!index) break;
    series.Times.push_back(row.time);
    series.Populations.push_back(world ? row.world[*index] : row.values[*index]);
  }
  std::reverse(series.Times.begin(), series.Times.end());
  std::reverse(series.Populations.begin(), series.Populations.end());
  return series;
}

PopulationSeries PopulationHistory::Patch(const std::string& patchID,
                                          const std::string& speciesID) const {
  std::lock_guard lock(mu_);
  return seriesLocked([&](const Layout& layout) { return layout.PairOf(patchID, speciesID); },
                      false);
}

PopulationSeries PopulationHistory::World(const std::string& speciesID) const {
  std::lock_guard lock(mu_);
  return seriesLocked([&](const Layout& layout) { return layout.WorldOf(speciesID); }, true);
}

}  // namespace fernmarch::simulation
