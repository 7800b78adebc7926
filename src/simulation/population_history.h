#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "simulation/patch_store.h"
#include "simulation/species_values.h"

namespace fernmarch::simulation {

// One patch's populations at one sample, by species id.
struct PatchPopulationSample {
  std::string patchID;
  std::vector<std::pair<std::string, double>> populations;
};

// A population series, oldest sample first: Times[i] (Unix seconds) goes
// with Populations[i]. Both have the same length.
struct PopulationSeries {
  std::vector<double> Times;
  std::vector<double> Populations;
};

// The recent population of every species in every patch, and of every
// species over the whole world, as a fixed-size ring of samples.
//
// Each sample is one row: its time, the layout it was taken over (the
// patches in order and each one's species) and one value per (patch,
// species) pair and per species of the world (the sum over the patches).
// Consecutive samples over the same layout share it, so a sample costs one
// value per pair and no id is compared; a new layout costs one pass over its
// ids. The ring keeps at most `capacity` rows; a new sample past that drops
// the oldest (its buffers are reused). A pair's series is the run of newest
// samples that hold it: a patch or species missing from a sample loses its
// series, so a removed patch or a purged world leaves nothing behind once
// the ring has turned over.
//
// Memory is bounded twice: at most `capacity` rows, and at most `maxBytes`
// of values in all rows together (8 bytes per pair and per world species of
// a row). A world too large for `capacity` rows within `maxBytes` keeps
// fewer, newest first, and never fewer than one; the bound follows the
// newest row's size, so a world that shrinks gets its full ring back.
//
// A sampler that computes most values itself (the engine's tick) fills a
// Draft instead of calling Record: Begin hands it the newest row's layout
// when that was made from the same patch list, and a buffer of one value
// per pair; the sampler writes the values of every patch whose entries it
// finds laid out as the draft says (Take) while it has them at hand; Commit
// copies the patches it did not take, checking them as Record does (and
// laying the row out anew when one differs), sums the world and adds the
// row. The row joins the ring only at Commit; between samples the history
// keeps the buffer of the row that Commit last dropped from the full ring,
// for the next draft, so memory holds one row beyond the rows the ring
// keeps.
//
// Safe for concurrent use: mu_ guards every row. Readers get copies. The
// draft is not guarded: one sampler at a time (the engine's tick, under the
// engine's lock) may use Begin, the Draft and Commit, while any caller reads,
// records or clears.
class PopulationHistory {
 public:
  static constexpr size_t kDefaultCapacity = 360;
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  // `capacity` below 1 is taken as 1.
  explicit PopulationHistory(size_t capacity = kDefaultCapacity,
                             size_t maxBytes = kDefaultMaxBytes);

  // Records one sample taken at `time` (Unix seconds) of every patch there
  // is; a pair given twice keeps its first value.
  void Record(double time, const std::vector<PatchPopulationSample>& patches);
  // The same from the patches themselves, in the list's order: their
  // Populations as they stand. When the list object and every patch's
  // entries are those of the previous sample, the layout is reused. Requires
  // the caller to hold what guards the patches (the engine's lock).
  void Record(double time, const PatchStore::PatchList& patches);
  // Drops every row.
  void Clear();

  class Draft;
  // Starts a sample of `patches` (the list's patches in order); see Draft.
  Draft& Begin(const PatchStore::PatchList& patches);
  // Completes the draft Begin handed out for the same `patches` and records
  // it as taken at `time`: every patch not taken is copied from its
  // Populations. Requires the caller to hold what guards the patches.
  void Commit(double time, const PatchStore::PatchList& patches);

  // The series of one species in one patch; empty when not tracked.
  PopulationSeries Patch(const std::string& patchID, const std::string& speciesID) const;
  // The world total of one species; empty when not tracked.
  PopulationSeries World(const std::string& speciesID) const;

  size_t capacity() const { return capacity_; }
  // Rows the ring holds at most for rows of the newest row's size.
  size_t RowLimit() const;

 private:
  // The pairs of one sample: patch i holds pairs start[i] to start[i + 1]
  // - 1, the species slot[j] of keys[i]; pair j adds to world total
  // worldOf[j], of species worldSpecies[worldOf[j]] (sorted ids).
  struct Layout {
    // The list it was made from, if any; not kept alive by the layout.
    std::weak_ptr<const std::vector<HabitatPatchPtr>> source;
    std::vector<std::string> patchIDs;
    std::vector<SpeciesValues::KeySetPtr> keys;
    std::vector<uint32_t> start;
    std::vector<uint32_t> slot;
    std::vector<uint32_t> worldOf;
    std::vector<std::string> worldSpecies;
    // For a layout made from a patch list: patches laid out alike (same
    // keys, same slots) share a pattern, so that a draft checks a patch
    // against a few slots that stay in cache. Patch i's pairs are the slots
    // patternSlot[patternStart[pattern[i]] ...], of world totals
    // patternWorld[...] (the same range).
    std::vector<uint32_t> pattern;
    std::vector<uint32_t> patternStart;
    std::vector<uint32_t> patternSlot;
    std::vector<uint32_t> patternWorld;

    // The pair of (patch, species), if the layout holds it.
    std::optional<size_t> PairOf(const std::string& patchID, const std::string& speciesID) const;
    std::optional<size_t> WorldOf(const std::string& speciesID) const;
  };
  using LayoutPtr = std::shared_ptr<const Layout>;
  struct Row {
    double time = 0;
    LayoutPtr layout;
    std::vector<double> values;  // By pair.
    std::vector<double> world;   // By world species.
  };

  // The layout of the newest row; null when there is none.
  LayoutPtr newestLayoutLocked() const;
  // A fresh row to fill (the oldest one's buffers when the ring is full),
  // after fitting the ring to the byte bound for a row of this layout. With
  // `sized`, its values are sized for the layout and its world totals 0;
  // otherwise they hold whatever the reused row held.
  Row& pushRowLocked(double time, LayoutPtr layout, bool sized = true);
  // The layout of `patches` as their Populations stand.
  static std::shared_ptr<Layout> layoutOf(const PatchStore::PatchList& patches);
  // Sets the ring's row limit, dropping the oldest rows beyond it.
  void setRowLimitLocked(size_t limit);
  // Index in rows_ of the k-th newest row.
  size_t newestLocked(size_t k) const;
  // The series of item `index` as `find` locates it in each row's layout,
  // newest rows first, until a row lacks it.
  template <typename Find>
  PopulationSeries seriesLocked(Find find, bool world) const;

  // The draft handed out by Begin (see the class comment for who uses it).
  std::unique_ptr<Draft> draft_;

  // Constant after construction.
  const size_t capacity_;
  const size_t maxBytes_;

  mutable std::mutex mu_;
  std::vector<Row> rows_;  // guarded by mu_; a ring, oldest at next_ once full
  size_t next_ = 0;        // guarded by mu_
  size_t rowLimit_;        // guarded by mu_; 1 to capacity_, the ring's size when full
};

// A sample being taken: one value per pair of the newest row's layout, for
// the patches of the list it was begun with.
class PopulationHistory::Draft {
 public:
  // Takes patch i's values, if `populations` (patch i's Populations as they
  // now stand) is laid out as the draft expects; false otherwise, when the
  // patch counts as not taken (Commit then copies, or lays out, the patch).
  // Taking a patch again replaces its values.
  bool Take(size_t i, const SpeciesValues& populations) {
    const bool again = i < taken_.size() && taken_[i];
    if (!copy(i, populations)) return false;
    // Taken in pair order, each patch once: the world totals are summed as
    // Commit would sum them.
    if (inOrder_ && i == nextInOrder_ && !again) {
      sum(i);
      ++nextInOrder_;
    } else {
      inOrder_ = false;
    }
    return true;
  }
  // Forgets that patch i was taken: its values changed since.
  void Drop(size_t i) {
    if (i < taken_.size() && taken_[i]) {
      taken_[i] = 0;
      inOrder_ = false;
    }
  }
  // Forgets every patch taken.
  void DropAll() {
    std::fill(taken_.begin(), taken_.end(), uint8_t{0});
    inOrder_ = false;
  }

 private:
  friend class PopulationHistory;

  // Copies patch i's values and counts it taken, if its entries are laid out
  // as the draft expects; otherwise counts it not taken.
  bool copy(size_t i, const SpeciesValues& populations) {
    if (layout_ == nullptr || i >= taken_.size()) return false;
    const Layout& layout = *layout_;
    const uint32_t first = layout.start[i];
    const std::span<const SpeciesValues::Entry> entries = populations.Entries();
    if (populations.Keys() != layout.keys[i] || entries.size() != layout.start[i + 1] - first) {
      Drop(i);
      return false;
    }
    const uint32_t* slot = layout.patternSlot.data() + layout.patternStart[layout.pattern[i]];
    double* values = values_.data() + first;
    bool same = true;
    for (size_t k = 0; k < entries.size(); ++k) {
      same &= entries[k].slot == slot[k];
      values[k] = entries[k].value;
    }
    if (!same) {
      Drop(i);
      return false;
    }
    taken_[i] = 1;
    return true;
  }
  // Adds patch i's values to the world totals. Patches of one pattern in a
  // row add to running totals kept by pattern position (`run_`), which the
  // processor can add to without waiting on the world totals' addresses;
  // the sums are the same, in the same order.
  void sum(size_t i) {
    const Layout& layout = *layout_;
    const uint32_t pattern = layout.pattern[i];
    if (pattern != runPattern_) {
      endRun();
      runPattern_ = pattern;
      const uint32_t* world = layout.patternWorld.data() + layout.patternStart[pattern];
      run_.resize(layout.patternStart[pattern + 1] - layout.patternStart[pattern]);
      for (size_t k = 0; k < run_.size(); ++k) run_[k] = world_[world[k]];
    }
    const double* values = values_.data() + layout.start[i];
    double* run = run_.data();
    for (size_t k = 0; k < run_.size(); ++k) run[k] += values[k];
  }
  // Puts the running totals back into the world totals.
  void endRun() {
    if (runPattern_ == kNoRun) return;
    const Layout& layout = *layout_;
    const uint32_t* world = layout.patternWorld.data() + layout.patternStart[runPattern_];
    for (size_t k = 0; k < run_.size(); ++k) world_[world[k]] = run_[k];
    runPattern_ = kNoRun;
  }

  LayoutPtr layout_;            // Null when the sample must be laid out anew.
  std::vector<double> values_;  // By pair of layout_.
  std::vector<double> world_;   // By world species of layout_.
  // The world totals of the pattern runPattern_'s species while patches of
  // that pattern are summed (world_ then lacks them).
  static constexpr uint32_t kNoRun = UINT32_MAX;
  uint32_t runPattern_ = kNoRun;
  std::vector<double> run_;
  std::vector<uint8_t> taken_;  // By patch.
  // Whether world_ sums exactly the patches before nextInOrder_, taken in
  // order.
  bool inOrder_ = true;
  size_t nextInOrder_ = 0;
};

}  // namespace fernmarch::simulation
